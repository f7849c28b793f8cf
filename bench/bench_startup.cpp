// Start-up of the program, from process start to the ball's first paint, side by side with
// a bare C++ Qt ball (bench/bare_ball, Qt Widgets alone) and a bare PyQt5 window, and the
// program's start with an empty application folder against one holding 10,000 knowledge
// cards (the store is read after the first paint; "store_ready_ms" says when it is open).
//
// Each measured run spawns a fresh process: the program's own executable (as installed,
// with its modules beside it), the bare ball, or Debian's /usr/bin/python3 with the PyQt5
// peer. The parent reads the monotonic clock just before spawning and hands it over in
// LUMORA_STARTUP_T0; the child reports the time of its first paint and its peak RSS (the
// kernel's VmHWM of the new image: wait4's ru_maxrss would include the spawning parent's
// pages, which the child shares until exec). CPU time (user + system, the whole run) comes
// from wait4; it says more than the clock when other work shares the machine. The Qt
// platform is whatever QT_QPA_PLATFORM says (offscreen, or xcb under Xvfb) and applies to all.
//
//   bench_startup --benchmark_repetitions=30 --benchmark_enable_random_interleaving=true
// bench/startup_compare.sh runs it and prints the medians and their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fsrs/fsrs.h"
#include "platform/json_file.h"
#include "storage/storage.h"

extern char** environ;

namespace {

constexpr const char* kStartVar = "LUMORA_STARTUP_T0";

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char* kPyQtPeer = R"PY(
import os, sys, time
from PyQt5.QtCore import Qt, QTimer
from PyQt5.QtWidgets import QApplication, QWidget

t0 = int(os.environ["LUMORA_STARTUP_T0"])
app = QApplication([])

class Peer(QWidget):
    painted = False

    def paintEvent(self, event):
        if not Peer.painted:
            Peer.painted = True
            QTimer.singleShot(0, self.report)

    def report(self):
        rss = [l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
        print("first_paint_ns=%d" % (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - t0), flush=True)
        print("peak_rss_kb=%s" % rss, flush=True)
        app.quit()

w = Peer()
w.setWindowFlags(Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.Tool)
w.setAttribute(Qt.WA_TranslucentBackground)
w.setFixedSize(140, 140)
w.show()
sys.exit(app.exec_())
)PY";

struct RunResult {
    double first_paint_s = 0;
    double store_ready_s = 0;  // 0 when the child does not report it
    double peak_rss_mb = 0;
    double cpu_ms = 0;  // user + system time of the whole child run, exit included
};

// Spawns argv with the extra variables, waits, and returns what the child reported.
RunResult spawn_and_measure(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        if (kv.rfind(std::string(kStartVar) + "=", 0) == 0 || kv.rfind("LUMORA_STARTUP_STORE=", 0) == 0)
            continue;
        env_store.push_back(kv);
    }
    for (const auto& kv : extra_env) env_store.push_back(kv);
    const long long t0 = monotonic_ns();
    env_store.push_back(std::string(kStartVar) + "=" + std::to_string(t0));
    std::vector<char*> envp;
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot start ") + argp[0] + ": " + std::strerror(rc));
    }
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " ended abnormally (status " + std::to_string(status) + ")");
    const auto at = output.find("first_paint_ns=");
    if (at == std::string::npos) throw std::runtime_error(argv[0] + " reported no first paint");
    RunResult r;
    r.first_paint_s = std::atoll(output.c_str() + at + std::strlen("first_paint_ns=")) / 1e9;
    const auto number = [&output](const char* key) {
        const auto at = output.find(key);
        return at == std::string::npos ? 0LL : std::atoll(output.c_str() + at + std::strlen(key));
    };
    r.store_ready_s = number("store_ready_ns=") / 1e9;
    const long long store_rss = number("store_peak_rss_kb=");
    r.peak_rss_mb = (store_rss ? store_rss : number("peak_rss_kb=")) / 1024.0;
    if (r.peak_rss_mb <= 0) throw std::runtime_error(argv[0] + " reported no peak RSS");
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    r.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    return r;
}

// A program home for the measured runs: a folder with the pictures, as beside the
// installed executable.
void copy_pictures(const QString& home) {
    const QString assets = QStringLiteral(LUMORA_SOURCE_DIR "/asset");
    const QStringList names = QDir(assets).entryList({QStringLiteral("*.svg")}, QDir::Files);
    if (names.isEmpty()) throw std::runtime_error("no pictures found in the source tree's asset folder");
    QDir().mkpath(home + QStringLiteral("/asset"));
    for (const QString& name : names)
        QFile::copy(assets + QLatin1Char('/') + name, home + QStringLiteral("/asset/") + name);
}

// Kept for the whole benchmark so every run after the first finds the data folders made.
const std::string& program_home() {
    static QTemporaryDir dir;
    static const std::string home = [] {
        copy_pictures(dir.path());
        return dir.path().toStdString();
    }();
    return home;
}

// A home whose card list holds `count` cards (as the store writes them) and whose staging
// file holds a few records, none expired.
const std::string& program_home_with_cards(int count) {
    static QTemporaryDir dir;
    static const std::string home = [count] {
        copy_pictures(dir.path());
        const QString kf = dir.path() + QStringLiteral("/knowledge_files");
        QDir().mkpath(kf + QStringLiteral("/textfile"));
        QDir().mkpath(kf + QStringLiteral("/codefile"));
        const lumora::fsrs::TimeMs now = lumora::clock::now().toMSecsSinceEpoch();
        const std::string stamp =
            lumora::clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        lumora::json cards = lumora::json::array();
        for (int i = 0; i < count; ++i) {
            lumora::storage::KnowledgeCard c;
            c.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
            c.file_name = "标签_" + c.id + ".txt";
            c.title = "第 " + std::to_string(i) + " 张卡片的问题";
            c.tag = "标签" + std::to_string(i % 40);
            c.create_time = stamp;
            c.update_time = stamp;
            c.fsrs_data = lumora::fsrs::to_json(lumora::fsrs::Scheduler::initial(now));
            cards.push_back(c.to_json());
        }
        QFile meta(kf + QStringLiteral("/知识库元信息.json"));
        if (!meta.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the card list");
        meta.write(QByteArray::fromStdString(lumora::jsonfile::dump(cards, 2)));
        QFile staging(kf + QStringLiteral("/暂存区.txt"));
        if (!staging.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the staging file");
        for (int i = 0; i < 20; ++i) {
            lumora::storage::TXTLog r;
            r.id = "log-" + std::to_string(i);
            r.text = r.title = "暂存记录 " + std::to_string(i);
            r.tag = "t";
            r.create_time = r.update_time = stamp;
            staging.write(
                QByteArray::fromStdString(lumora::jsonfile::dump_python_compact(r.to_json()) + "\n"));
        }
        return dir.path().toStdString();
    }();
    return home;
}

void run_startup(benchmark::State& state, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
    try {
        // One unmeasured run per program warms the page cache and the font caches.
        static std::set<std::string> warmed;
        if (warmed.insert(argv.back()).second) spawn_and_measure(argv, env);
        RunResult last;
        for (auto _ : state) {
            last = spawn_and_measure(argv, env);
            state.SetIterationTime(last.first_paint_s);
        }
        state.counters["peak_rss_MB"] = last.peak_rss_mb;
        state.counters["cpu_ms"] = last.cpu_ms;
        if (last.store_ready_s > 0) state.counters["store_ready_ms"] = last.store_ready_s * 1e3;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_Startup_Lumora(benchmark::State& state) {
    std::string home;
    try {
        home = program_home();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    run_startup(state, {LUMORA_PROGRAM}, {"LUMORA_HOME=" + home});
}

void BM_Startup_Lumora10kCards(benchmark::State& state) {
    std::string home;
    try {
        home = program_home_with_cards(10000);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    run_startup(state, {LUMORA_PROGRAM, "10k"}, {"LUMORA_HOME=" + home, "LUMORA_STARTUP_STORE=1"});
}

void BM_Startup_BareBall(benchmark::State& state) {
    run_startup(state, {BARE_BALL_PROGRAM}, {});
}

void BM_Startup_PyQt5(benchmark::State& state) {
    run_startup(state, {"/usr/bin/python3", "-c", kPyQtPeer}, {});
}

BENCHMARK(BM_Startup_Lumora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup_Lumora10kCards)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup_BareBall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup_PyQt5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
