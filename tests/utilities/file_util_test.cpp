// The file tools on temporary trees, with a stub in place of the desktop's opener.
#include "utilities/file_util.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace lumora::utilities;
using lumora::test::temp_root;
using lumora::test::write_file;

namespace {

// Every helper below works inside this tree under the test's temporary root.
std::string root_path() {
    return temp_root().toStdString() + "/tree";
}

// Content defaults to a single byte, so a file's size is 1 unless a test passes data.
void put(const std::string& rel, const QByteArray& data = "x") {
    write_file(QString::fromStdString(root_path() + "/" + rel), data);
}

// setFileTime needs an open file, hence ReadWrite. A failing ASSERT here returns only from this
// helper.
void set_mtime(const std::string& rel, const QDateTime& when) {
    QFile f(QString::fromStdString(root_path() + "/" + rel));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// On Windows, "/d/…" and "/mnt/c/…" become drive paths and "//server" becomes a UNC path. Other
// absolute paths land on the working folder's drive, and drive paths get forward slashes. On
// Linux, drive paths map to /mnt/<lower-case letter> and backslashes become slashes. A bare "D:"
// and "~other" stay as given.
TEST(ConvertPath, WindowsAndLinuxRules) {
    const PathContext win{Os::Windows, "C:\\work", "C:\\Users\\me"};
    const PathContext lin{Os::Linux, "/home/me/work", "/home/me"};
    const std::vector<std::pair<std::pair<const PathContext*, const char*>, std::string>> cases = {
        {{&win, ""}, "C:\\work"},
        {{&win, "."}, "C:\\work"},
        {{&win, "~"}, "C:\\Users\\me"},
        {{&win, "~/docs"}, "C:\\Users\\me/docs"},
        {{&win, "/d/work/a.txt"}, "D:\\work\\a.txt"},
        {{&win, "/d"}, "D:"},
        {{&win, "/mnt/c/Users"}, "C:\\Users"},
        {{&win, "/mnt/c"}, "C:"},
        {{&win, "//server/share"}, "\\\\server\\share"},
        {{&win, "/data/x"}, "C:\\data\\x"},
        {{&win, "/"}, "/"},
        {{&win, "C:\\Users\\me"}, "C:/Users/me"},
        {{&win, "C:x"}, "C:x"},
        {{&win, "docs\\a.txt"}, "docs\\a.txt"},
        {{&lin, ""}, "/home/me/work"},
        {{&lin, "~/notes"}, "/home/me/notes"},
        {{&lin, "~other"}, "~other"},
        {{&lin, "D:\\work\\a.txt"}, "/mnt/d/work/a.txt"},
        {{&lin, "c:/Users/a"}, "/mnt/c/Users/a"},
        {{&lin, "docs/a.txt"}, "docs/a.txt"},
        {{&lin, "/srv\\x"}, "/srv/x"},
        {{&lin, "D:"}, "D:"},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(convert_path(in.second, *in.first), expected) << in.second;
}

TEST(Wildcard, ShellStyleByCodePoint) {
    EXPECT_TRUE(wildcard_match("笔记.md", "??.md"));
    EXPECT_TRUE(wildcard_match("a1.txt", "a[0-9].txt"));
    EXPECT_FALSE(wildcard_match("ab.txt", "a[!b].txt"));
    EXPECT_TRUE(wildcard_match("x[1", "x[1"));
    EXPECT_TRUE(wildcard_match("anything", "*"));
    EXPECT_FALSE(wildcard_match("A.MD", "*.md"));
    EXPECT_TRUE(wildcard_match("a.b.c", "*.*.*"));
}

// 1023 bytes prints in B while 1536 prints as 1.5 KB. Folders come before files, and files are in
// name order. The sub count covers only direct entries, so inner/three.md is left out. "*" skips
// the dot file, which ".*" finds.
TEST(ListFiles, ListingTextWithFoldersFirstSizesAndTimes) {
    put("small.txt", QByteArray(1023, 'a'));
    put("half.bin", QByteArray(1536, 'b'));
    put("sub/one.md");
    put("sub/two.md");
    put("sub/inner/three.md");
    put(".hidden");
    const QDateTime when(QDate(2024, 5, 1), QTime(9, 30));
    set_mtime("small.txt", when);
    set_mtime("half.bin", when);
    const std::string root = root_path();
    const std::string out = list_files(root, "*", 50);
    // The separator is 60 dashes, both above the listing and above the totals.
    const std::string rule(60, '-');
    EXPECT_EQ(out, "当前目录: " + root + "\n操作系统: Linux\n搜索模式: *\n" + rule +
                       "\n\n📁 文件夹 (1):\n  📂 sub (2文件, 1文件夹)\n\n📄 文件 (2):\n"
                       "  📄 half.bin (1.5 KB, 修改: 2024-05-01 09:30)\n  📄 small.txt (1023 B, 修改: "
                       "2024-05-01 09:30)\n" +
                       rule + "\n总计: 1个文件夹, 2个文件");
    EXPECT_NE(list_files(root, ".*").find("📄 .hidden ("), std::string::npos);
    EXPECT_EQ(list_files(root, "*.none"), "目录 " + root + " 中没有匹配 '*.none' 的内容");
}

TEST(ListFiles, RecursivePatternAndItsRetry) {
    put("a.md");
    put("sub/b.md");
    put("sub/deep/c.md");
    put(".git/d.md");
    const std::string all = list_files(root_path(), "**/*.md");
    for (const char* name : {"a.md (", "b.md (", "c.md ("})
        EXPECT_NE(all.find(name), std::string::npos) << name;
    EXPECT_EQ(all.find("d.md"), std::string::npos) << all;
    EXPECT_NE(all.find("总计: 0个文件夹, 3个文件"), std::string::npos) << all;

    // A linked folder is not entered by "**", so the pattern finds nothing and "*/*.md" is tried:
    // one level deep, through the link, but no deeper.
    const std::string other = temp_root().toStdString() + "/other";
    write_file(QString::fromStdString(other + "/real/x.md"), "x");
    write_file(QString::fromStdString(other + "/real/deeper/y.md"), "y");
    QDir().mkpath(QString::fromStdString(other + "/top"));
    ASSERT_TRUE(
        QFile::link(QString::fromStdString(other + "/real"), QString::fromStdString(other + "/top/link")));
    // The header still shows the pattern as asked, although the results come from the one-level
    // retry.
    const std::string retried = list_files(other + "/top", "**/*.md");
    EXPECT_NE(retried.find("搜索模式: **/*.md"), std::string::npos) << retried;
    EXPECT_NE(retried.find("📄 x.md ("), std::string::npos) << retried;
    EXPECT_EQ(retried.find("y.md"), std::string::npos) << retried;
}

// f00…f69 sorted by name: the first 50 (f00–f49) are shown, and the tail states 50 of 70.
TEST(ListFiles, SeventyMatchesWithMaxFifty) {
    for (int i = 0; i < 70; ++i) put(QString::asprintf("f%02d.txt", i).toStdString());
    const std::string out = list_files(root_path(), "*.txt", 50);
    EXPECT_NE(out.find("📄 文件 (50):"), std::string::npos);
    EXPECT_NE(out.find("📄 f49.txt"), std::string::npos);
    EXPECT_EQ(out.find("f50.txt"), std::string::npos);
    const std::string tail =
        "总计: 0个文件夹, 50个文件\n提示: 只显示前50项，共找到70项\n使用 max_files 参数查看更多文件";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// For a missing folder with an existing parent, the first 10 of the parent's 12 entries are
// listed. That gives 2 header line breaks + 9 between entries + 1 before the count = 12.
TEST(ListFiles, MissingFolderNamesTheParentsEntries) {
    for (int i = 0; i < 12; ++i) put("e" + std::to_string(i));
    const std::string missing = root_path() + "/nope";
    const std::string out = list_files(missing);
    ASSERT_EQ(out.rfind("错误：目录不存在 - " + missing + "\n父目录 " + root_path() + " 包含:\n", 0), 0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 12);
    const std::string tail = "\n(显示前10项，共12项)";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // When the parent is missing too, only the error line is returned.
    EXPECT_EQ(list_files(root_path() + "/nope/deeper"), "错误：目录不存在 - " + root_path() + "/nope/deeper");
}

// The name match ignores case, since KEY is found by key, and is reported with the file's size.
TEST(SearchFiles, NameThenContentWithinTheFirst5120Characters) {
    put("Report-KEY.txt", "nothing");
    put("sub/notes.txt", "first line\nthe key is here");
    // 5117 three-byte characters then "abc": the keyword ends at character 5120.
    put("sub/inside.txt", QString(5117, QChar(0x4E2D)).toUtf8() + "abc");
    put("sub/outside.txt", QString(5118, QChar(0x4E2D)).toUtf8() + "abc");
    // Invalid UTF-8 bytes do not stop the content check, and ABC matches abc, so content matching
    // ignores case too.
    put("sub/broken.txt", QByteArray("\xff\xfe") + "ABC");
    const std::string root = root_path();
    const std::string key = search_files(root, "key");
    EXPECT_NE(key.find("  - [文件名] " + root + "/Report-KEY.txt (7 bytes)\n"), std::string::npos) << key;
    EXPECT_NE(key.find("  - [内容] " + root + "/sub/notes.txt (26 bytes)\n"), std::string::npos) << key;
    EXPECT_EQ(key.rfind("找到 2 个包含 'key' 的文件：\n", 0), 0u) << key;
    // Files of a folder come before its sub-folders.
    EXPECT_LT(key.find("Report-KEY"), key.find("notes.txt"));

    const std::string abc = search_files(root, "abc");
    EXPECT_NE(abc.find("inside.txt"), std::string::npos) << abc;
    EXPECT_NE(abc.find("broken.txt"), std::string::npos) << abc;
    EXPECT_EQ(abc.find("outside.txt"), std::string::npos) << abc;

    // A missing folder gives the same message as a search with no matches.
    EXPECT_EQ(search_files(root, "zzz"), "在目录 " + root + " 中未找到包含 'zzz' 的文件");
    EXPECT_EQ(search_files(root + "/missing", "key"),
              "在目录 " + root + "/missing 中未找到包含 'key' 的文件");
}

// With 30 matching files and a cap of 20, the output is a header plus 20 lines, so there are 21
// line breaks.
TEST(SearchFiles, StopsAtMaxResultsAndDoesNotFollowLinks) {
    for (int i = 0; i < 30; ++i) put("m" + std::to_string(i) + ".log", "match");
    const std::string out = search_files(root_path(), "match", 20);
    EXPECT_EQ(out.rfind("找到 20 个包含 'match' 的文件：\n", 0), 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);

    const std::string other = temp_root().toStdString() + "/linked";
    write_file(QString::fromStdString(other + "/target/secret.txt"), "needle");
    QDir().mkpath(QString::fromStdString(other + "/walk"));
    ASSERT_TRUE(
        QFile::link(QString::fromStdString(other + "/target"), QString::fromStdString(other + "/walk/l")));
    // The file behind the link is not found, because the walk does not enter linked folders.
    EXPECT_EQ(search_files(other + "/walk", "needle"),
              "在目录 " + other + "/walk 中未找到包含 'needle' 的文件");
}

// Replaces the desktop opener with a stub that records each path and, when fail is set, reports an
// error.
class OpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_opener([this](const std::string& path, std::string* error) {
            opened.push_back(path);
            if (fail) *error = "no handler";
            return !fail;
        });
    }
    // Clearing the stub lets other tests use the default opener again.
    void TearDown() override { set_opener(nullptr); }
    std::vector<std::string> opened;
    bool fail = false;
};

// Opening a folder as a file, or a file as a folder, is rejected without calling the opener, so
// only the two valid paths are recorded at 670.
TEST_F(OpenTest, FolderAndFileThroughTheOpener) {
    put("docs/a.txt");
    const std::string docs = root_path() + "/docs";
    EXPECT_EQ(open_file_explorer(docs), "已打开资源管理器：" + docs);
    EXPECT_EQ(open_file(docs + "/a.txt"), "已打开文件：" + docs + "/a.txt");
    EXPECT_EQ(opened, (std::vector<std::string>{docs, docs + "/a.txt"}));

    EXPECT_EQ(open_file_explorer(docs + "/a.txt"), "错误：目录不存在 - " + docs + "/a.txt");
    EXPECT_EQ(open_file(docs), "错误：文件不存在 - " + docs);
    EXPECT_EQ(open_file("missing.txt"), "错误：文件不存在 - missing.txt");
    EXPECT_EQ(opened.size(), 2u);

    // On failure, the returned text carries the opener's own error.
    fail = true;
    EXPECT_EQ(open_file_explorer(docs), "错误：打开资源管理器失败 - no handler");
    EXPECT_EQ(open_file(docs + "/a.txt"), "错误：打开文件失败 - no handler");
}

// The default folder is Desktop under HOME. HOME is restored before the checks, so a failing check
// cannot leave it changed.
TEST_F(OpenTest, NoArgumentOpensTheDesktopFolder) {
    const QByteArray old_home = qgetenv("HOME");
    const std::string home = temp_root().toStdString() + "/user";
    QDir().mkpath(QString::fromStdString(home + "/Desktop"));
    qputenv("HOME", QByteArray::fromStdString(home));
    const std::string out = open_file_explorer();
    qputenv("HOME", old_home);
    EXPECT_EQ(out, "已打开资源管理器：" + home + "/Desktop");
    EXPECT_EQ(opened, (std::vector<std::string>{home + "/Desktop"}));
}

// By default the first 50 lines are shown with a note. A window that reaches the end shows no
// note. Ranges are inclusive. A limit of 0 returns all 200 lines, whose size is the file's minus
// its last line break. A start past the end gives the header and an empty body.
TEST(ReadFileContent, LineWindowsAndTheirNote) {
    QByteArray lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + QByteArray::number(i) + "\n";
    put("long.txt", lines);
    const std::string path = root_path() + "/long.txt";
    const std::string head = "文件: " + path + " (" + std::to_string(lines.size()) + " bytes)";

    std::string expected = head + "\n(仅显示前 50 行)\n\n";
    for (int i = 1; i <= 50; ++i) expected += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(read_file_content(path), expected);

    expected = head + "\n\n";
    for (int i = 190; i <= 200; ++i) expected += (i > 190 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(read_file_content(path, 190), expected);

    EXPECT_EQ(read_file_content(path, 10, 12), head + "\n\nline 10\nline 11\nline 12");
    EXPECT_EQ(read_file_content(path, 1, std::nullopt, 0).size(), head.size() + 2 + lines.size() - 1);
    EXPECT_EQ(read_file_content(path, 300), head + "\n\n");
}

// \r\n and lone \r both end lines, and the invalid 0xff byte between the two characters is
// dropped. The size still counts all 27 raw bytes.
TEST(ReadFileContent, LineEndsBytesAndGuards) {
    put("mixed.txt", QByteArray("one\r\ntwo\rthree\n\xe4\xb8\xad\xff\xe6\x96\x87\nlast"));
    const std::string path = root_path() + "/mixed.txt";
    EXPECT_EQ(read_file_content(path), "文件: " + path + " (27 bytes)\n\none\ntwo\nthree\n中文\nlast");
    put("pic.PNG", "\x89PNG");
    // Binary files are recognised by extension regardless of case, and the message names the
    // extension in lower case.
    EXPECT_EQ(read_file_content(root_path() + "/pic.PNG"), "警告：.png 是二进制文件，无法读取文本内容");
    EXPECT_EQ(read_file_content(root_path() + "/none.txt"),
              "错误：文件不存在 - " + root_path() + "/none.txt");
    // A folder passed as a file is reported as a missing file.
    EXPECT_EQ(read_file_content(root_path()), "错误：文件不存在 - " + root_path());
}

// Looks for .md notes under knowledge_files/command-shell; the .txt file does not count.
TEST(SearchKeywordContent, ThirdsOfTheMatchingNote) {
    const QString folder = lumora::test::home() + "/knowledge_files/command-shell";
    EXPECT_EQ(search_keyword_content("git", "top"), "错误：目录不存在 - " + folder.toStdString());
    QDir().mkpath(folder);
    write_file(folder + "/readme.txt", "not a note");
    EXPECT_EQ(search_keyword_content("git", "top"), "错误：目录下没有 .md 文件");
    QByteArray text;
    for (int i = 1; i <= 30; ++i) text += "git " + QByteArray::number(i) + "\n";
    // The upper-case .MD file is still found, and so is the keyword inside "常用 GIT 命令", so both
    // matches ignore case.
    write_file(folder + "/Git.MD", text);
    const std::string path = (folder + "/Git.MD").toStdString();
    const std::string head = "文件: " + path + " (" + std::to_string(text.size()) + " bytes)";
    auto lines = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + ("git " + std::to_string(i));
        return s;
    };
    EXPECT_EQ(search_keyword_content("常用 GIT 命令", "top"), head + "\n\n" + lines(1, 10));
    EXPECT_EQ(search_keyword_content("git", "top", 4), head + "\n(仅显示前 4 行)\n\n" + lines(1, 4));
    EXPECT_EQ(search_keyword_content("git", "mid"), head + "\n\n" + lines(10, 20));
    EXPECT_EQ(search_keyword_content("git", "mid", 6), head + "\n\n" + lines(12, 18));
    EXPECT_EQ(search_keyword_content("git", "bottom"), head + "\n\n" + lines(20, 30));
    EXPECT_EQ(search_keyword_content("docker", "top"), "错误：没有与关键词 'docker' 对应的命令笔记");
}

}  // namespace
