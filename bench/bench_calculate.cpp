// The calculator on a 200-token expression, and the file tools' walk over a generated tree of
// 50,000 files (list_files with "**/*.md", search_files by name) side by side with find -name.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cctype>
#include <memory>
#include <string>

#include "utilities/calculate_util.h"
#include "utilities/file_util.h"

using namespace lumora::utilities;

namespace {

// Counts tokens by the benchmark's own rule: whitespace separates, a run of digits and dots is one
// number, a letter and the letters or digits after it form one name, and any other character is
// one token. For example, "sqrt(16) * 2" gives sqrt, (, 16, ), * and 2, six in all.
int count_tokens(const std::string& e) {
    int n = 0;
    for (size_t i = 0; i < e.size();) {
        const char c = e[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            while (i < e.size() && (std::isdigit(static_cast<unsigned char>(e[i])) || e[i] == '.')) ++i;
            ++n;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            while (i < e.size() && std::isalnum(static_cast<unsigned char>(e[i]))) ++i;
            ++n;
        } else {
            // "**" and "//" count as one token each, so "7 // 3" is three tokens, not four.
            i += (e.compare(i, 2, "**") == 0 || e.compare(i, 2, "//") == 0) ? 2 : 1;
            ++n;
        }
    }
    return n;
}

std::string expression_of_200_tokens() {
    const char* const units[] = {"sqrt(16) * 2.5 - 7 // 3 + ", "(12 % 5) ** 2 - 3.5 / 7 + ",
                                 "max(1, 2, 3) * 4 - ", "round(2.675, 2) + abs(-3) * ",
                                 "sum([1, 2, 3]) - 2 ** 3 + "};
    std::string e;
    // Whole units are added only while the result stays at 198 tokens or fewer, so at least two
    // tokens are left for padding.
    for (int k = 0; count_tokens(e + units[k % 5]) <= 198; ++k) e += units[k % 5];
    // Because the unit loop stops at 198 or fewer, rest is always 2 or more here.
    const int rest = 200 - count_tokens(e);
    // Each "1 + " adds two tokens. A final "1" adds one and "-1" adds two. For rest = 5: two pads
    // add 4, then "1" adds 1. For rest = 4: one pad adds 2, then "-1" adds 2.
    for (int k = 0; k < (rest - 1) / 2; ++k) e += "1 + ";
    return e + (rest % 2 ? "1" : "-1");
}

void BM_Calculate200Tokens(benchmark::State& state) {
    const std::string e = expression_of_200_tokens();
    // One untimed call first, so a result that starts with the calculator's error prefix skips the
    // benchmark with that text as its message.
    const std::string first = calculate(e);
    if (first.rfind("错误", 0) == 0) state.SkipWithError(first.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(calculate(e));
    // Records the count that was actually built, which should read 200.
    state.counters["tokens"] = count_tokens(e);
}
BENCHMARK(BM_Calculate200Tokens)->Unit(benchmark::kMicrosecond);

constexpr int kFiles = 50000;

// 50 top folders x 10 sub-folders x 100 files; every tenth file is a Markdown note.
struct Tree {
    QTemporaryDir dir;
    std::string root;
    Tree() {
        root = dir.path().toStdString() + "/tree";
        int made = 0;
        for (int a = 0; a < 50; ++a)
            for (int b = 0; b < 10; ++b) {
                const QString folder = QString::fromStdString(root) + QString("/top%1/sub%2").arg(a).arg(b);
                QDir().mkpath(folder);
                for (int f = 0; f < 100; ++f, ++made) {
                    QFile file(folder + QString("/file%1.%2").arg(f).arg(f % 10 == 0 ? "md" : "txt"));
                    file.open(QIODevice::WriteOnly);
                    file.write("x");
                }
            }
    }
};

// The tree is built on first use and shared by the four file benchmarks. Each of them calls this
// before its timed loop, so building the tree is never timed.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_ListFilesRecursiveMd(benchmark::State& state) {
    const std::string root = tree().root;
    for (auto _ : state) benchmark::DoNotOptimize(list_files(root, "**/*.md", 50));
    // An invariant rate divides kFiles per iteration by the measured time, giving files of the
    // tree covered per second.
    state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListFilesRecursiveMd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFilesByName(benchmark::State& state) {
    const std::string root = tree().root;
    // A name no file has, so the whole tree is walked (and each file's head is read).
    for (auto _ : state) benchmark::DoNotOptimize(search_files(root, "absent-name", 20));
    state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SearchFilesByName)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindName(benchmark::State& state) {
    const QString root = QString::fromStdString(tree().root);
    for (auto _ : state) {
        QProcess find;
        // Each iteration starts a new find process, so process start-up is part of every timing.
        find.start(QStringLiteral("find"), {root, QStringLiteral("-name"), QStringLiteral("*.md")});
        // A run that takes more than 60 s marks the benchmark as failed and does not hang it.
        if (!find.waitForFinished(60000)) state.SkipWithError("find did not finish");
        benchmark::DoNotOptimize(find.readAllStandardOutput());
    }
    state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond)->UseRealTime();

// Content search of every file, the way search_files reads them (for a keyword no file holds).
void BM_GrepRecursive(benchmark::State& state) {
    const QString root = QString::fromStdString(tree().root);
    for (auto _ : state) {
        QProcess grep;
        // -F matches the word as fixed text, and -l lists only the names of files that match.
        grep.start(QStringLiteral("grep"), {QStringLiteral("-r"), QStringLiteral("-l"), QStringLiteral("-F"),
                                            QStringLiteral("absent-name"), root});
        if (!grep.waitForFinished(60000)) state.SkipWithError("grep did not finish");
        benchmark::DoNotOptimize(grep.readAllStandardOutput());
    }
    state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GrepRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The application object is created before any benchmark runs and outlives every Qt object
    // they make.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
