/*
 * Exercises the code utilities end to end against real files under the test temp root and, where
 * python3 is found, a real interpreter. It covers creating, editing, block-editing and reading
 * code files; running snippets, files and shell commands with output cuts and time limits;
 * installing and listing packages through whatever interpreter LUMORA_PYTHON names; and
 * summarising a Python file's structure. Each test compares the exact returned text, so the
 * wording and line breaks of the messages are part of what is checked. Helpers at the top build
 * temp paths, skip tests without python3, count surviving processes of a group from /proc, and
 * plant a shell script as the interpreter.
 */
#include "utilities/code_util.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <string>

#include "platform/env_table.h"
#include "support/test_support.h"

namespace cu = lumora::code_util;
using lumora::test::read_file;
using lumora::test::temp_root;
using lumora::test::write_file;

namespace {

// Joins a name onto temp_root(). Names may hold subfolders, which create_code_file is expected to
// make.
std::string path_in_temp(const QString& name) {
    return (temp_root() + "/" + name).toStdString();
}
// Converts back for the Qt file helpers, which take QString.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Looks up python3 on PATH. Tests that need the real interpreter skip when it is absent.
bool has_python() {
    return !QStandardPaths::findExecutable("python3").isEmpty();
}

// Expands to a skip statement followed by a no-op static_assert, so each call site must end in a
// semicolon like an ordinary statement.
#define REQUIRE_PYTHON()                                                           \
    if (!has_python()) GTEST_SKIP() << "python3 is not installed on this machine"; \
    static_assert(true)

// Processes (not zombies) whose process group is `pgid`.
int live_members(long pgid) {
    // Walks the /proc entries, reads each stat line and counts the matching ones. An entry that
    // vanishes between listing and open is skipped by the failed open.
    int count = 0;
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool ok = false;
        // Non-numeric entries, such as self or sys, are not processes.
        it.fileName().toLong(&ok);
        if (!ok) continue;
        QFile f(it.filePath() + "/stat");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString stat = QString::fromUtf8(f.readAll());
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so split after the last ')'.
        const QStringList rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // After the ')' and its following space, rest[0] is the state letter and rest[2] is pgrp.
        // Zombies have already exited, so they are not counted.
        if (rest.size() > 2 && rest[0] != "Z" && rest[2].toLong() == pgid) ++count;
    }
    return count;
}

// A stand-in interpreter: a shell script that answers the installer's commands.
void fake_interpreter(const QString& script) {
    // The script gets a shebang, is made executable for its owner only, and is named by
    // LUMORA_PYTHON, so later install and run calls in the same test use it instead of python3.
    const QString path = temp_root() + "/fake_python";
    write_file(path, ("#!/bin/sh\n" + script).toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    lumora::env::set("LUMORA_PYTHON", path.toStdString());
}

}  // namespace

TEST(CodeFiles, CreateRefusesAnExistingFileUnlessOverwriting) {
    // The two missing folders are made by the create call.
    const std::string p = path_in_temp("new/deeper/a.py");
    // The reported size is the UTF-8 byte count: "print(1)\n" is 9 bytes, and later "名 = 2\n" is 3
    // bytes for the character plus 5 ASCII bytes, giving 8.
    EXPECT_EQ(cu::create_code_file(p, "print(1)\n"), "成功创建文件：" + p + " (9 bytes)");
    // A second call without overwrite fails, and the file keeps its first content.
    EXPECT_EQ(cu::create_code_file(p, "x = 2\n"),
              "错误：文件已存在 - " + p + "\n如需覆盖，请设置 overwrite=True");
    EXPECT_EQ(read_file(qs(p)), "print(1)\n");
    EXPECT_EQ(cu::create_code_file(p, "名 = 2\n", true), "成功创建文件：" + p + " (8 bytes)");
    EXPECT_EQ(read_file(qs(p)), "名 = 2\n");
}

TEST(CodeFiles, EditReplacesTheFirstExactOccurrenceAndKeepsABackup) {
    const std::string p = path_in_temp("e.py");
    write_file(qs(p), "a = 1\nb = 2\na = 1\n");
    // Only the first of the two identical lines changes, and the .bak file holds the text from
    // before the edit.
    EXPECT_EQ(cu::edit_code_file(p, "a = 1", "a = 9"),
              "成功编辑文件：" + p + "\n备份已保存至：" + p + ".bak");
    EXPECT_EQ(read_file(qs(p)), "a = 9\nb = 2\na = 1\n");
    EXPECT_EQ(read_file(qs(p + ".bak")), "a = 1\nb = 2\na = 1\n");
}

TEST(CodeFiles, BlockEditReplacesAFunctionBodyKeepingCommentsAndTheNextDefinition) {
    const std::string p = path_in_temp("b.py");
    write_file(qs(p),
               "import json\n\ndef load(path):\n    # read it\n    with open(path) as f:\n\n        return "
               "json.load(f)\n\ndef save(path, data):\n    pass\n");
    // Not verbatim in the file, so the block rule applies.
    EXPECT_EQ(cu::edit_code_file(p, "def load\n", "def load(path):\n    return {}"),
              "成功编辑文件：" + p + "\n备份已保存至：" + p + ".bak");
    // The body of load is replaced by the new text; its comment line is carried over below the new
    // body, and the next def is left as it was.
    EXPECT_EQ(read_file(qs(p)),
              "import json\n\ndef load(path):\n    return {}\n    # read it\n\n\ndef save(path, data):\n    "
              "pass\n");
}

TEST(CodeFiles, EditThatFindsNothingLeavesTheFileAlone) {
    const std::string p = path_in_temp("n.py");
    write_file(qs(p), "x = 1\r\ny = 2\r\n");
    // A missing snippet, an empty one and one of only whitespace all count as no match. The error
    // echoes the searched text.
    for (const char* old : {"zzz", "", "  \n\t"}) {
        SCOPED_TRACE(old);
        EXPECT_EQ(cu::edit_code_file(p, old, "boom"),
                  "错误：未在文件中找到匹配的代码段 '" + std::string(old) + "...'");
    }
    EXPECT_EQ(read_file(qs(p)), "x = 1\r\ny = 2\r\n");
    // A failed edit writes no backup.
    EXPECT_FALSE(QFile::exists(qs(p + ".bak")));
    // A file kept with CRLF keeps it after an edit made with "\n".
    EXPECT_NE(cu::edit_code_file(p, "x = 1\ny = 2", "x = 3\ny = 4").find("成功编辑文件"), std::string::npos);
    EXPECT_EQ(read_file(qs(p)), "x = 3\r\ny = 4\r\n");
    // A missing file is reported before any search.
    EXPECT_EQ(cu::edit_code_file(path_in_temp("none.py"), "a", "b"),
              "错误：文件不存在 - " + path_in_temp("none.py"));
}

TEST(CodeFiles, ReadNumbersLinesAndReportsRanges) {
    const std::string three = path_in_temp("three.py");
    // Trailing spaces on a line are dropped in the numbered output, and numbers are right-aligned
    // to four columns.
    write_file(qs(three), "one  \ntwo\nthree\n");
    EXPECT_EQ(cu::read_code_file(three, 1, 10),
              "文件：" + three + " (第 1-3 行，共 3 行)\n\n   1 | one\n   2 | two\n   3 | three");
    // A start line past the last line is an error that reports the line count.
    EXPECT_EQ(cu::read_code_file(three, 5), "错误：起始行号超出文件范围（文件共 3 行）");

    const std::string many = path_in_temp("many.txt");
    QByteArray body;
    for (int i = 1; i <= 250; ++i) body += "line " + QByteArray::number(i) + "\n";
    write_file(qs(many), body);
    const std::string r = cu::read_code_file(many, 120, std::nullopt, 2);
    EXPECT_EQ(r, "文件：" + many +
                     " (第 120-121 行，共 250 行)\n\n 120 | line 120\n 121 | line 121\n\n"
                     "... (还有 129 行未显示，使用更大的 end_line 或调整 max_lines 查看)");
    // With no range, the default shows the first 100 lines.
    EXPECT_NE(cu::read_code_file(many).find("第 1-100 行"), std::string::npos);

    write_file(temp_root() + "/p.PNG", "\x89PNG");
    // The upper-case extension is reported in lower case, and no text is returned.
    EXPECT_EQ(cu::read_code_file(path_in_temp("p.PNG")), "警告：.png 是二进制文件，无法读取文本内容");
}

TEST(CodeRun, SnippetOutputIsCutAndExitCodesReported) {
    REQUIRE_PYTHON();
    const std::string code = "print('x' * 5000)";
    const std::string r = cu::execute_python_code(code);
    // 5000 characters of output come back cut to the first 2000, followed by a truncation note.
    EXPECT_EQ(r, "[执行代码]\n" + code + "\n\n[开始执行...]\n\n[标准输出]\n" + std::string(2000, 'x') +
                     "\n... (输出已截断)\n\n[执行成功]");

    const std::string fail = "import sys\nprint('中文')\nsys.stderr.write('bad')\nsys.exit(3)";
    // A non-zero exit still returns both streams in their own sections, and the exit code replaces
    // the success line.
    EXPECT_EQ(
        cu::execute_python_code(fail),
        "[执行代码]\n" + fail + "\n\n[开始执行...]\n\n[标准输出]\n中文\n\n\n[错误输出]\nbad\n\n[退出码] 3");
}

TEST(CodeRun, GuiSnippetStartsDetachedAndKeepsItsFile) {
    REQUIRE_PYTHON();
    // The word tkinter, even inside a comment, is enough to start the snippet detached. The reply
    // carries the path of the written script, which the test cuts out between the fixed head and
    // tail and then removes.
    const std::string r = cu::execute_python_code("# import tkinter would open a window\nx = 1\n");
    const std::string head = "[GUI程序已启动，运行在独立窗口]\n文件路径: ";
    ASSERT_EQ(r.rfind(head, 0), 0u) << r;
    const std::string tail = "\n\n请在打开的窗口中操作，完成后关闭该窗口即可。";
    const std::string path = r.substr(head.size(), r.size() - head.size() - tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    EXPECT_TRUE(QFile::exists(qs(path)));
    QFile::remove(qs(path));
}

TEST(CodeRun, ShellCommandOutputAndTimeOut) {
    // Empty output gets a fixed message.
    EXPECT_EQ(cu::execute_cmd_command("true"), "执行成功，无输出");
    // Stdout comes first, then a blank line, then stderr.
    EXPECT_EQ(cu::execute_cmd_command("echo out; echo err >&2"), "out\n\nerr\n");
    // 3000 bytes are cut to 2000, and the exit status 4 does not appear in the text.
    EXPECT_EQ(cu::execute_cmd_command("head -c 3000 /dev/zero | tr '\\0' y; exit 4"),
              std::string(2000, 'y') + "\n... (输出已截断)");

    // The command writes its own process group id (field 5 of /proc/$$/stat) to pid_file, so the
    // group can be looked up after the time-out.
    const QString pid_file = temp_root() + "/pid";
    QElapsedTimer timer;
    timer.start();
    const QString escaped_file = temp_root() + "/escaped";
    // One background sleep stays in the group; another leaves it for a session of its own and
    // is orphaned when the subshell that started it ends.
    const std::string r = cu::execute_cmd_command(
        ("cut -d' ' -f5 /proc/$$/stat > '" + pid_file + "'; sleep 30 & (setsid sh -c 'echo $$ > \"" +
         escaped_file + "\"; exec sleep 30' &); sleep 30")
            .toStdString(),
        1);
    // The 1-second limit must end all three 30-second sleeps, so the call returns far sooner than
    // they would.
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_EQ(r, "错误：命令执行超时（1秒）");
    const long pgid = read_file(pid_file).trimmed().toLong();
    ASSERT_GT(pgid, 0);
    // No non-zombie member of the group may remain after the time-out.
    EXPECT_EQ(live_members(pgid), 0) << "a process of the timed-out command is still running";
    const long escaped = read_file(escaped_file).trimmed().toLong();
    ASSERT_GT(escaped, 0);
    // The setsid process is in another group, so it is checked by its own pid; its /proc entry
    // must be gone.
    EXPECT_FALSE(QFileInfo::exists(QString("/proc/%1").arg(escaped)))
        << "a process that left for its own session outlived the time-out";
}

// The model picks the time limit: a negative or huge one is held to 1 s … 1 h, and a child
// never sees the program's keys, tokens or passwords.
TEST(CodeRun, LimitsAreBoundedAndSecretsStayHome) {
    QElapsedTimer timer;
    timer.start();
    // -1 is raised to the 1-second floor, which the message reports.
    EXPECT_EQ(cu::execute_cmd_command("sleep 30", -1), "错误：命令执行超时（1秒）");
    EXPECT_LT(timer.elapsed(), 5000);
    // INT_MAX seconds must not overflow inside the call; "true" ends at once either way.
    EXPECT_EQ(cu::execute_cmd_command("true", 2147483647), "执行成功，无输出") << "no overflow";

    const char* secrets[] = {"CUSTOM_API_KEY", "LUMORA_TEST_SECRET", "GITHUB_TOKEN", "MAIL_PASSWORD",
                             "EUDIC_AUTHORIZATION"};
    // Names that look like keys, tokens, passwords or authorization are left out of the child's
    // environment, while an ordinary variable passes through.
    for (const char* name : secrets) ::setenv(name, "s3cr3t", 1);
    ::setenv("LUMORA_TEST_PLAIN", "visible", 1);
    const std::string env = cu::execute_cmd_command("env");
    for (const char* name : secrets) {
        EXPECT_EQ(env.find(name), std::string::npos) << name;
        ::unsetenv(name);
    }
    // The value must not appear under any other name either.
    EXPECT_EQ(env.find("s3cr3t"), std::string::npos);
    EXPECT_NE(env.find("LUMORA_TEST_PLAIN=visible"), std::string::npos);
    ::unsetenv("LUMORA_TEST_PLAIN");
}

TEST(CodeRun, CodeFileRunsTheCheckedPathAndRefusesOtherFiles) {
    REQUIRE_PYTHON();
    write_file(temp_root() + "/notes.txt", "print('no')");
    // A file without a .py extension is refused with a warning before anything runs.
    EXPECT_EQ(cu::execute_code_file(path_in_temp("notes.txt")),
              "警告：文件可能不是 Python 文件 - " + path_in_temp("notes.txt"));
    EXPECT_EQ(cu::execute_code_file("missing.py"), "错误：文件不存在 - missing.py");

    // Relative to the caller's folder, not the application folder the interpreter runs in.
    write_file(temp_root() + "/rel.py", "import os\nprint(os.getcwd())\n");
    // The test moves its own working directory to temp_root so the relative name resolves there,
    // then restores it before checking.
    const QString before = QDir::currentPath();
    QDir::setCurrent(temp_root());
    const std::string r = cu::execute_code_file("rel.py");
    QDir::setCurrent(before);
    QDir().mkpath(lumora::test::home());
    // The script prints its working directory, which must be the canonical home folder rather than
    // temp_root.
    EXPECT_EQ(r, "[执行文件] rel.py\n\n[标准输出]\n" +
                     QDir(lumora::test::home()).canonicalPath().toStdString() + "\n\n\n[执行成功]");

    write_file(temp_root() + "/slow.py", "import time\ntime.sleep(20)\n");
    // Time-outs of the file runner and the snippet runner use different wording.
    EXPECT_EQ(cu::execute_code_file(path_in_temp("slow.py"), 1), "错误：执行超时（1秒）");
    EXPECT_EQ(cu::execute_python_code("import time\ntime.sleep(20)", 1), "错误：代码执行超时（1秒）");
}

TEST(CodeRun, InstallerResultsThroughTheInterpreter) {
    // The script answers "list" in its third argument with a two-package table. For installs it
    // switches on the fourth argument: good prints 1 to 8, and bad fails with a message on stderr.
    fake_interpreter(
        "if [ \"$3\" = list ]; then printf 'Package Version\\n------- -------\\nnumpy 1.26\\nrich 13\\n'; "
        "exit 0; fi\n"
        "case \"$4\" in good) seq 1 8;; bad) echo 'no such package' >&2; exit 1;; esac\n");
    // Only the last five lines of a successful install, 4 to 8, are returned.
    EXPECT_EQ(cu::install_package("good"), "[安装包] good\n[安装成功] good\n4\n5\n6\n7\n8");
    EXPECT_EQ(cu::install_package("bad"), "[安装包] bad\n[安装失败]\nno such package\n");
    // A name that starts like an option or holds a space is rejected before the interpreter is
    // called.
    EXPECT_EQ(cu::install_package("--index-url=http://x/ evil"),
              "错误：安装失败 - 无效的包名: '--index-url=http://x/ evil'");
    // The count of 2 leaves out the header line and the dashed line of the table.
    EXPECT_EQ(cu::list_installed_packages(),
              "[已安装包] 共 2 个\n\nPackage Version\n------- -------\nnumpy 1.26\nrich 13\n");
    // With LUMORA_PYTHON pointing at a missing file, the snippet runner reports the OS error text.
    lumora::env::set("LUMORA_PYTHON", (temp_root() + "/no_such_python").toStdString());
    EXPECT_EQ(
        cu::execute_python_code("print(1)").rfind("错误：执行失败 - [Errno 2] No such file or directory", 0),
        0u);
}

TEST(CodeStructure, ListsImportsVariablesFunctionsAndClasses) {
    REQUIRE_PYTHON();
    const std::string two = path_in_temp("two.py");
    write_file(qs(two), "import os\nfrom . import sibling as s\n");
    // The relative import is listed with an empty module and without its alias.
    EXPECT_EQ(cu::analyze_code_structure(two),
              "[代码结构分析] " + two + "\n\n[导入]\n  import os\n  from  import sibling\n");

    const std::string empty = path_in_temp("empty.py");
    write_file(qs(empty), "");
    // An empty file gets the no-structure note instead of empty sections.
    EXPECT_EQ(cu::analyze_code_structure(empty),
              "[代码结构分析] " + empty + "\n\n（未识别到明显的代码结构）");

    const std::string full = path_in_temp("full.py");
    write_file(
        qs(full),
        "X = 1\nclass A(Base, mod.Mixin):\n    y = 2\n    async def run(self, a, /, b, *c, d=1, **e):\n"
        "        z = 3\ndef top(p, q=2):\n    pass\nX = 4\n");
    // Assignments are listed in file order at every depth, so X appears twice and the class
    // attribute y and the local z are included. Only ordinary parameters are shown, without
    // defaults: positional-only self and a, *c, keyword-only d and **e are dropped. The top-level
    // top is listed before the method run.
    EXPECT_EQ(cu::analyze_code_structure(full),
              "[代码结构分析] " + full +
                  "\n\n[全局变量]\n  X\n  X\n  y\n  z\n\n[函数]\n  def top(p, q)\n"
                  "  def run(b)\n\n[类]\n  class A(Base, mod.Mixin)\n");

    const std::string broken = path_in_temp("broken.py");
    write_file(qs(broken), "x = 1\ndef (:\n");
    const std::string r = cu::analyze_code_structure(broken);
    // A syntax error replaces the summary with a message that names the failing line.
    EXPECT_EQ(r.rfind("语法错误：", 0), 0u) << r;
    EXPECT_NE(r.find("line 2"), std::string::npos) << r;
}
