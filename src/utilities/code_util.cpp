/*
 * Implements the agent's code tools: each public function checks its input, then either works on
 * files through atomic writes or runs a child process, and turns the outcome into one Chinese text
 * for the model, catching exceptions so none escape. The runners share one path. Snippets are
 * first written by write_temp_script. run then starts the child in the base directory, with the
 * timeout clamped and secrets removed from the environment. The caller formats standard output,
 * standard error and the exit code. Structure analysis runs an embedded Python script and formats
 * its JSON reply. Error texts follow Python's OSError and codec wording.
 */
#include "utilities/code_util.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "platform/env_table.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcCodeUtil, "code_util")

namespace lumora::code_util {
namespace {

// Output longer than this many code points is cut by cut(); counting code points instead of bytes
// keeps a multibyte character whole.
constexpr int kOutputCut = 2000;
// Fixed limits in seconds for the installer, the package list and the analysis. They ignore the
// model's timeout but still pass through bounded_timeout, so they must stay within 1…3600 to take
// effect unchanged.
constexpr int kInstallTimeoutS = 120;
constexpr int kListTimeoutS = 120;
constexpr int kAnalyzeTimeoutS = 30;

using lumora::text::q;
std::string s(const QString& q) {
    return q.toStdString();
}
std::string n(long long v) {
    return std::to_string(v);
}

// Python's text for an OSError, which is what the model used to see for these failures.
std::string os_error(int err, const std::string& path) {
    // Example: err ENOENT and path "a.py" give "[Errno 2] No such file or directory: 'a.py'" on
    // glibc; the middle text is whatever strerror returns on the platform.
    return "[Errno " + n(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Returns the empty string when the bytes are valid UTF-8, so callers only test for emptiness.
// Otherwise it builds the text of Python's UnicodeDecodeError, with the offending byte as
// two-digit hex, such as "0xff".
std::string decode_error(const std::string& bytes) {
    const auto fault = text::first_utf8_fault(bytes);
    if (!fault) return std::string();
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", fault->byte);
    return "'utf-8' codec can't decode byte " + std::string(hex) + " in position " + n(fault->position) +
           ": " + fault->reason;
}

// Python's universal newlines on reading: "\r\n" and a lone "\r" both become "\n".
std::string universal_newlines(const std::string& t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r') {
            out += '\n';
            // Example: "a\r\nb\rc" becomes "a\nb\nc"; skipping the \n after a \r makes a CRLF pair
            // yield one newline, not two.
            if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        } else {
            out += t[i];
        }
    }
    return out;
}

// Keeps empty pieces: "a\n\nb\n" yields "a", "", "b", "", and an empty input yields one empty
// piece. Callers that count lines must drop a trailing empty piece themselves.
std::vector<std::string> split(const std::string& t, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const size_t next = t.find(sep, pos);
        if (next == std::string::npos) {
            out.push_back(t.substr(pos));
            return out;
        }
        out.push_back(t.substr(pos, next - pos));
        pos = next + 1;
    }
}

using lumora::text::join;

// Trims trailing whitespace by QString's Unicode rules, so non-ASCII spaces go as well; leading
// indentation is kept.
std::string rstrip(const std::string& line) {
    QString l = q(line);
    int end = l.size();
    while (end > 0 && l[end - 1].isSpace()) --end;
    return s(l.left(end));
}

// rfind anchored at position 0 only tests the start of the text and never scans the rest.
bool starts_with(const std::string& t, const char* prefix) {
    return t.rfind(prefix, 0) == 0;
}

// Cuts to the first `limit` characters, followed by the note on a line of its own.
std::string cut(const std::string& text, const char* note) {
    // Texts within the limit are returned unchanged, so the note appears only when something was
    // dropped.
    if (static_cast<int>(text::code_point_count(text)) <= kOutputCut) return text;
    return text::left(text, kOutputCut) + "\n" + note;
}

std::string absolute(const std::string& path) {
    return s(QFileInfo(q(path)).absoluteFilePath());
}

// Every child runs in the configured base directory; mkpath creates it first so that a missing
// folder does not make the start fail.
std::string working_dir() {
    const QString dir = config::get_base_dir();
    QDir().mkpath(dir);
    return s(dir);
}

std::string start_failure(const proc::RunResult& r, const std::string& program) {
    // When the launcher reports no errno, ENOENT is assumed, so a missing interpreter reads like
    // Python's FileNotFoundError.
    return os_error(r.start_errno ? r.start_errno : ENOENT, program);
}

// The model chooses the time limit: it is held to 1 s … 1 h, and the child never sees the
// program's keys and passwords.
int bounded_timeout(int timeout_s) {
    // Example: 0 becomes 1 and 7200 becomes 3600; timeout messages report this clamped value, not
    // the requested one.
    return std::clamp(timeout_s, kMinTimeoutSeconds, kMaxTimeoutSeconds);
}

proc::RunResult run(std::vector<std::string> argv, int timeout_s) {
    proc::RunOptions o;
    o.argv = std::move(argv);
    o.working_dir = working_dir();
    // Clamping before the multiplication keeps the value at no more than 3,600,000 ms, well within
    // int.
    o.timeout_ms = bounded_timeout(timeout_s) * 1000;
    o.environment = proc::environment_without_secrets();
    return proc::run(o);
}

// Writes `code` to a fresh "<tmp>/lumora_*.py" file that is kept; returns its path.
bool write_temp_script(const std::string& code, std::string* path, std::string* error) {
    // Qt replaces XXXXXX with a unique suffix. Auto-removal is off because the file must outlive
    // this QTemporaryFile object so the interpreter can open it.
    QTemporaryFile f(QDir::tempPath() + QStringLiteral("/lumora_XXXXXX.py"));
    f.setAutoRemove(false);
    if (!f.open()) {
        *error = s(f.errorString());
        return false;
    }
    // The code goes through sanitize_utf8 before writing, so the script holds well-formed UTF-8
    // that the interpreter can decode.
    const std::string bytes = text::sanitize_utf8(code);
    // After a short write the partial file is removed, so no truncated script is left behind.
    if (f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
        *error = s(f.errorString());
        f.remove();
        return false;
    }
    f.close();
    *path = s(f.fileName());
    return true;
}

// Prints the structure of one Python file as JSON. The standard library's parser is the only
// one whose syntax-error texts match what users see from their interpreter. ast.walk visits
// breadth-first.
const char* kAnalyzeScript = R"PY(
import ast, json, sys
def main(path):
    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except Exception as e:
        return {"error": str(e)}
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        return {"syntax_error": str(e)}
    except Exception as e:
        return {"error": str(e)}
    imports, functions, classes, variables = [], [], [], []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            imports.extend("import " + a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            imports.extend("from %s import %s" % (node.module or "", a.name) for a in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            functions.append("%s(%s)" % (node.name, ", ".join(a.arg for a in node.args.args)))
        elif isinstance(node, ast.ClassDef):
            bases = ", ".join(ast.unparse(b) for b in node.bases)
            classes.append(node.name + ("(%s)" % bases if node.bases else ""))
        elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            variables.append(node.targets[0].id)
    return {"imports": imports, "functions": functions, "classes": classes, "variables": variables}
print(json.dumps(main(sys.argv[1])))
)PY";

// Missing keys count as empty lists, and when all four lists are empty one note replaces the
// sections. A group appears only when it has items. Imports and functions are capped at 20 lines
// and variables at 10, and classes are uncapped because their limit is their own count. Each group
// ends with a blank line. Example: 25 imports show 20 lines, then "... 共 25 个导入".
std::string format_structure(const std::string& file_path, const json& r) {
    std::vector<std::string> lines = {"[代码结构分析] " + file_path, ""};
    auto list = [&](const char* key) {
        std::vector<std::string> out;
        // get<std::string> throws on a non-string element; the catch in analyze_code_structure
        // turns that into an analysis error.
        for (const auto& v : r.value(key, json::array())) out.push_back(v.get<std::string>());
        return out;
    };
    const auto imports = list("imports"), vars = list("variables"), funcs = list("functions"),
               classes = list("classes");
    if (imports.empty() && vars.empty() && funcs.empty() && classes.empty()) {
        lines.push_back("（未识别到明显的代码结构）");
        return join(lines, "\n");
    }
    auto group = [&](const char* title, const std::vector<std::string>& items, size_t limit,
                     const char* prefix, const std::string& more) {
        if (items.empty()) return;
        lines.push_back(title);
        for (size_t i = 0; i < items.size() && i < limit; ++i)
            lines.push_back(std::string("  ") + prefix + items[i]);
        if (items.size() > limit) lines.push_back(more);
        lines.push_back("");
    };
    group("[导入]", imports, 20, "", "  ... 共 " + n(imports.size()) + " 个导入");
    group("[全局变量]", vars, 10, "", "  ... 共 " + n(vars.size()) + " 个");
    group("[函数]", funcs, 20, "def ", "  ... 共 " + n(funcs.size()) + " 个函数");
    group("[类]", classes, classes.size(), "class ", "");
    return join(lines, "\n");
}

// Extensions that read_code_file refuses. They are compared with extension()'s lower-cased result,
// so ".PNG" is refused too.
const char* const kBinaryExtensions[] = {".bmp", ".dll", ".exe", ".gif", ".ico", ".jpg", ".jpeg",
                                         ".pdf", ".png", ".pyc", ".pyd", ".rar", ".whl", ".zip"};

// Python's os.path.splitext: the last dot of the base name, unless the name only starts with dots.
std::string extension(const std::string& path) {
    // Examples: "a/b.tar.gz" gives ".gz"; ".bashrc" and "x/..v" give nothing, because their last
    // dot lies among the leading dots; "x/file." gives ".".
    const std::string base = s(QFileInfo(q(path)).fileName());
    size_t first = base.find_first_not_of('.');
    if (first == std::string::npos) return std::string();
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot < first) return std::string();
    return s(q(base.substr(dot)).toLower());
}

}  // namespace

std::string python_interpreter() {
    // An empty LUMORA_PYTHON counts as unset, so python3 is then looked up on PATH.
    const std::string configured = env::value("LUMORA_PYTHON");
    return configured.empty() ? std::string("python3") : configured;
}

// A plain substring search: any one marker anywhere in the text, including comments or strings,
// sends the snippet to the detached GUI path instead of the timed run.
bool is_gui_code(const std::string& code) {
    static const char* const markers[] = {"mainloop()",   "mainloop(",     ".mainloop()",  "import tkinter",
                                          "from tkinter", "import PyQt",   "from PyQt",    "import PySide",
                                          "from PySide",  "import pygame", "from pygame",  "import turtle",
                                          "from turtle",  "app.exec_()",   "QApplication", "pgzrun.run()"};
    for (const char* m : markers)
        if (code.find(m) != std::string::npos) return true;
    return false;
}

// The path is resolved against the current working directory and missing parent folders are
// created. An existing path is refused unless overwrite is set, and a directory is refused even
// then. The content is written atomically, and the reply gives the resulting size in bytes.
std::string create_code_file(const std::string& file_path, const std::string& code_content, bool overwrite) {
    try {
        const std::string path = absolute(file_path);
        const QString dir = QFileInfo(q(path)).absolutePath();
        if (!QFileInfo(dir).isDir()) {
            if (!QDir().mkpath(dir)) return "错误：创建文件失败 - 无法创建目录: " + s(dir);
            qCInfo(lcCodeUtil).noquote() << "已创建目录:" << dir;
        }
        if (QFileInfo::exists(q(path)) && !overwrite)
            return "错误：文件已存在 - " + path + "\n如需覆盖，请设置 overwrite=True";
        // Reached only with overwrite set, because without it an existing directory already failed
        // the exists check above.
        if (QFileInfo(q(path)).isDir()) return "错误：创建文件失败 - " + os_error(EISDIR, path);
        QString error;
        if (!files::write_atomic(q(path), QByteArray::fromStdString(code_content), &error))
            return "错误：创建文件失败 - " + s(error);
        return "成功创建文件：" + path + " (" + n(QFileInfo(q(path)).size()) + " bytes)";
    } catch (const std::exception& e) {
        return std::string("错误：创建文件失败 - ") + e.what();
    }
}

std::string edit_code_file(const std::string& file_path, const std::string& old_code,
                           const std::string& new_code) {
    try {
        if (!QFileInfo(q(file_path)).isFile()) return "错误：文件不存在 - " + file_path;
        QByteArray raw;
        QString error;
        if (!files::read_all(q(file_path), &raw, &error)) return "错误：编辑文件失败 - " + s(error);
        const std::string original = raw.toStdString();
        // A file that is not valid UTF-8 is refused rather than rewritten, so an edit never alters
        // bytes it cannot read as text.
        if (const std::string bad = decode_error(original); !bad.empty())
            return "错误：编辑文件失败 - " + bad;
        // The model writes its pieces with "\n"; a file kept with "\r\n" gets them back.
        const bool crlf = original.find("\r\n") != std::string::npos;
        // Matching runs on text with \n line ends only, so an old_code written with \n also
        // matches inside a CRLF file.
        const std::string content = universal_newlines(original);

        const std::string not_found =
            "错误：未在文件中找到匹配的代码段 '" + text::left(old_code, 50) + "...'";
        const std::string key = text::strip(old_code);
        // An empty piece would "occur" everywhere and match every line.
        if (key.empty()) return not_found;

        std::string updated;
        // Only the first occurrence is replaced; later copies stay as they are.
        if (const size_t at = content.find(old_code); at != std::string::npos) {
            updated = content;
            updated.replace(at, old_code.size(), new_code);
        } else {
            // Fallback: a line that contains the trimmed piece is replaced by new_code and opens a
            // block. Inside the block, blank and comment lines are kept, other lines are dropped,
            // and the next line starting with def, class or @ is kept and closes the block.
            // Example: matching "def f():" drops f's body up to "def g():". Later matching lines
            // open new blocks.
            std::vector<std::string> out;
            bool in_block = false, found = false;
            for (const std::string& line : split(content, '\n')) {
                const std::string trimmed = text::strip(line);
                if (in_block) {
                    if (trimmed.empty() || starts_with(trimmed, "#")) {
                        out.push_back(line);
                    } else if (starts_with(trimmed, "def ") || starts_with(trimmed, "class ") ||
                               starts_with(trimmed, "@")) {
                        out.push_back(line);
                        in_block = false;
                    }
                    continue;
                }
                if (line.find(key) != std::string::npos) {
                    out.push_back(new_code);
                    in_block = found = true;
                } else {
                    out.push_back(line);
                }
            }
            if (!found) return not_found;
            // split kept an empty last piece for a final newline, so joining brings that newline
            // back.
            updated = join(out, "\n");
        }
        if (crlf) {
            std::string with_cr;
            with_cr.reserve(updated.size() + updated.size() / 20);
            // Normalizing again first turns any \r\n that the new code brought in into \n, so each
            // line then ends in exactly one \r\n.
            for (char c : universal_newlines(updated)) {
                if (c == '\n') with_cr += '\r';
                with_cr += c;
            }
            updated = std::move(with_cr);
        }
        const std::string backup = file_path + ".bak";
        // The backup holds the untouched original bytes and is written first; if that write fails,
        // the file itself is left unchanged.
        if (!files::write_atomic(q(backup), raw, &error)) return "错误：编辑文件失败 - " + s(error);
        if (!files::write_atomic(q(file_path), QByteArray::fromStdString(updated), &error))
            return "错误：编辑文件失败 - " + s(error);
        return "成功编辑文件：" + file_path + "\n备份已保存至：" + backup;
    } catch (const std::exception& e) {
        return std::string("错误：编辑文件失败 - ") + e.what();
    }
}

std::string read_code_file(const std::string& file_path, int start_line, std::optional<int> end_line,
                           int max_lines) {
    try {
        if (!QFileInfo(q(file_path)).isFile()) return "错误：文件不存在 - " + file_path;
        const std::string ext = extension(file_path);
        for (const char* b : kBinaryExtensions)
            if (ext == b) return "警告：" + ext + " 是二进制文件，无法读取文本内容";
        QByteArray raw;
        QString error;
        if (!files::read_all(q(file_path), &raw, &error)) return "错误：读取文件失败 - " + s(error);
        // Invalid bytes are dropped rather than refused, unlike in edit_code_file, because reading
        // writes nothing back.
        const std::string content = universal_newlines(text::drop_invalid_utf8(raw.toStdString()));
        std::vector<std::string> lines;
        if (!content.empty()) {
            lines = split(content, '\n');
            // Without this, a final newline would add an empty last line to the count.
            if (content.back() == '\n') lines.pop_back();
        }
        const int total = static_cast<int>(lines.size());
        // Line numbers start at 1; a smaller start would number the first line 0.
        if (start_line < 1) start_line = 1;
        const int start = start_line - 1;
        const int end = (end_line && *end_line != 0) ? std::min(*end_line, total)
                                                     : std::min(start + std::max(max_lines, 0), total);
        // Also catches an empty file, whose total is 0.
        if (start >= total) return "错误：起始行号超出文件范围（文件共 " + n(total) + " 行）";
        std::vector<std::string> numbered;
        for (int i = start; i < end; ++i)
            numbered.push_back(s(QStringLiteral("%1").arg(start_line + (i - start), 4)) + " | " +
                               rstrip(lines[i]));
        const int shown = static_cast<int>(numbered.size());
        std::string result = "文件：" + file_path + " (第 " + n(start_line) + "-" +
                             n(start_line + shown - 1) + " 行，共 " + n(total) + " 行)\n\n" +
                             join(numbered, "\n");
        if (end < total)
            result +=
                "\n\n... (还有 " + n(total - end) + " 行未显示，使用更大的 end_line 或调整 max_lines 查看)";
        return result;
    } catch (const std::exception& e) {
        return std::string("错误：读取文件失败 - ") + e.what();
    }
}

// GUI snippets are written to a kept temporary file, started detached, and the call returns at
// once. Other snippets run under the clamped timeout, and their file is removed right after the
// run, or in the catch if an exception interrupted it. The reply echoes the code, then standard
// output and standard error, each cut to 2000 characters, then success or the exit code.
std::string execute_python_code(const std::string& code, int timeout) {
    const std::string python = python_interpreter();
    if (is_gui_code(code)) {
        try {
            std::string path, error;
            if (!write_temp_script(code, &path, &error)) return "错误：启动GUI程序失败 - " + error;
            // The window outlives this call: the program runs in a session of its own and nobody waits.
            if (!proc::start_detached({python, path}, working_dir(), &error))
                return "错误：启动GUI程序失败 - " + error + ": '" + python + "'";
            qCInfo(lcCodeUtil).noquote() << "GUI程序已启动:" << q(path);
            return "[GUI程序已启动，运行在独立窗口]\n文件路径: " + path +
                   "\n\n请在打开的窗口中操作，完成后关闭该窗口即可。";
        } catch (const std::exception& e) {
            return std::string("错误：启动GUI程序失败 - ") + e.what();
        }
    }
    std::string path;
    try {
        std::string error;
        if (!write_temp_script(code, &path, &error)) return "错误：执行失败 - " + error;
        const proc::RunResult r = run({python, path}, timeout);
        // The script is removed before the result is inspected, so none of the returns below
        // leaves it behind.
        QFile::remove(q(path));
        if (!r.started) return "错误：执行失败 - " + start_failure(r, python);
        if (r.timed_out) return "错误：代码执行超时（" + n(bounded_timeout(timeout)) + "秒）";
        const std::string out = text::drop_invalid_utf8(r.out), err = text::drop_invalid_utf8(r.err);
        std::vector<std::string> parts = {"[执行代码]\n" + code + "\n", "[开始执行...]"};
        if (!out.empty()) parts.push_back("\n[标准输出]\n" + cut(out, "... (输出已截断)"));
        if (!err.empty()) parts.push_back("\n[错误输出]\n" + cut(err, "... (错误输出已截断)"));
        parts.push_back(r.exit_code == 0 ? std::string("\n[执行成功]") : "\n[退出码] " + n(r.exit_code));
        return join(parts, "\n");
    } catch (const std::exception& e) {
        if (!path.empty()) QFile::remove(q(path));
        return std::string("错误：执行失败 - ") + e.what();
    }
}

std::string execute_cmd_command(const std::string& command, int timeout) {
    try {
        // Running the text as a shell command is this tool's whole job.
        const proc::RunResult r = run({"/bin/sh", "-c", command}, timeout);
        if (!r.started) return "错误：命令执行失败 - " + start_failure(r, "/bin/sh");
        if (r.timed_out) return "错误：命令执行超时（" + n(bounded_timeout(timeout)) + "秒）";
        // Standard error is appended after standard output rather than interleaved, because the
        // two are captured separately.
        std::string output = text::sanitize_utf8(r.out);
        const std::string err = text::sanitize_utf8(r.err);
        if (!err.empty()) output += (output.empty() ? "" : "\n") + err;
        // Unlike the Python runners, a non-zero exit status is not reported here; only the output
        // text is returned.
        if (output.empty()) return "执行成功，无输出";
        return cut(output, "... (输出已截断)");
    } catch (const std::exception& e) {
        return std::string("错误：命令执行失败 - ") + e.what();
    }
}

std::string execute_code_file(const std::string& file_path, int timeout) {
    try {
        // The file that was checked is the file that runs, whatever the working directory.
        const std::string path = absolute(file_path);
        if (!QFileInfo(q(path)).isFile()) return "错误：文件不存在 - " + file_path;
        // Only a lower-case ".py" suffix passes. Output is returned uncut here, unlike in
        // execute_python_code.
        if (path.size() < 3 || path.compare(path.size() - 3, 3, ".py") != 0)
            return "警告：文件可能不是 Python 文件 - " + file_path;
        const std::string python = python_interpreter();
        const proc::RunResult r = run({python, path}, timeout);
        if (!r.started) return "错误：执行失败 - " + start_failure(r, python);
        if (r.timed_out) return "错误：执行超时（" + n(bounded_timeout(timeout)) + "秒）";
        const std::string out = text::drop_invalid_utf8(r.out), err = text::drop_invalid_utf8(r.err);
        std::vector<std::string> parts = {"[执行文件] " + file_path};
        if (!out.empty()) parts.push_back("\n[标准输出]\n" + out);
        if (!err.empty()) parts.push_back("\n[错误输出]\n" + err);
        parts.push_back(r.exit_code == 0 ? std::string("\n[执行成功]")
                                         : "\n[执行失败] 退出码: " + n(r.exit_code));
        return join(parts, "\n");
    } catch (const std::exception& e) {
        return std::string("错误：执行失败 - ") + e.what();
    }
}

std::string install_package(const std::string& package_name, bool use_pip) {
    try {
        // A name that starts with "-" would be read by the installer as an option (another index, a
        // requirements file, ...), not as a package.
        if (text::strip(package_name).empty() || starts_with(text::strip(package_name), "-"))
            return "错误：安装失败 - 无效的包名: '" + package_name + "'";
        std::vector<std::string> argv =
            use_pip ? std::vector<std::string>{python_interpreter(), "-m", "pip", "install", package_name}
                    : std::vector<std::string>{"conda", "install", "-y", package_name};
        // The model's timeout does not apply; installs always get the fixed 120 s.
        const proc::RunResult r = run(argv, kInstallTimeoutS);
        if (!r.started) return "错误：安装失败 - " + start_failure(r, argv[0]);
        if (r.timed_out) return "错误：安装超时（120秒）";
        std::vector<std::string> lines = {"[安装包] " + package_name};
        if (r.exit_code == 0) {
            lines.push_back("[安装成功] " + package_name);
            const std::string out = text::strip(text::sanitize_utf8(r.out));
            if (!out.empty()) {
                const auto all = split(out, '\n');
                for (size_t i = all.size() > 5 ? all.size() - 5 : 0; i < all.size(); ++i)
                    lines.push_back(all[i]);
            }
        } else {
            lines.push_back("[安装失败]");
            const QString err = QString::fromStdString(text::sanitize_utf8(r.err));
            // right(500) keeps the last 500 UTF-16 units of the error text.
            if (!err.isEmpty()) lines.push_back(s(err.right(500)));
        }
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("错误：安装失败 - ") + e.what();
    }
}

std::string list_installed_packages() {
    try {
        const std::string python = python_interpreter();
        // A hung installer must not hold the agent's thread for ever.
        const proc::RunResult r = run({python, "-m", "pip", "list"}, kListTimeoutS);
        if (!r.started) return "错误：" + start_failure(r, python);
        if (r.timed_out) return "错误：获取包列表失败 - 超时（" + n(kListTimeoutS) + "秒）";
        if (r.exit_code != 0) return "错误：获取包列表失败 - " + text::sanitize_utf8(r.err);
        const std::string out = text::sanitize_utf8(r.out);
        // Subtracts the two heading lines that pip list prints, the column titles and the dashes.
        // Example: 12 lines of output report 10 packages.
        const long long total = static_cast<long long>(split(text::strip(out), '\n').size()) - 2;
        return "[已安装包] 共 " + n(total) + " 个\n\n" + out;
    } catch (const std::exception& e) {
        return std::string("错误：") + e.what();
    }
}

std::string analyze_code_structure(const std::string& file_path) {
    try {
        if (!QFileInfo(q(file_path)).isFile()) return "错误：文件不存在 - " + file_path;
        const std::string python = python_interpreter();
        // -I: the user's folder and PYTHON* variables must not change which "ast" module runs.
        const proc::RunResult r =
            run({python, "-I", "-c", kAnalyzeScript, absolute(file_path)}, kAnalyzeTimeoutS);
        if (!r.started) return "错误：分析失败 - " + start_failure(r, python);
        if (r.timed_out) return "错误：分析失败 - 超时（" + n(kAnalyzeTimeoutS) + "秒）";
        const auto parsed = jsonfile::parse(text::strip(r.out));
        // Anything other than a clean exit with one JSON object on standard output is reported
        // with the child's standard error.
        if (r.exit_code != 0 || !parsed || !parsed->is_object())
            return "错误：分析失败 - " + text::strip(text::sanitize_utf8(r.err));
        const json& result = *parsed;
        // The script reports syntax errors and read failures as keys rather than as exit codes, so
        // these keys are checked before formatting.
        if (result.contains("syntax_error")) return "语法错误：" + result["syntax_error"].get<std::string>();
        if (result.contains("error")) return "错误：分析失败 - " + result["error"].get<std::string>();
        return format_structure(file_path, result);
    } catch (const std::exception& e) {
        return std::string("错误：分析失败 - ") + e.what();
    }
}

}  // namespace lumora::code_util
