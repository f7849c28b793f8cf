/*
 * Helpers shared by the tool families. The control_args readers turn the loosely typed JSON
 * arguments a model sends into strings, ints, bools and doubles, treating a missing or null key as
 * absent and throwing invalid_argument where a present value cannot be read. guard_path makes a
 * raw path absolute and refuses system directories, both as written and after a final link is
 * followed. The tools section builds parameter schemas, wraps _register_tool in an adder, and
 * offers small text and file helpers.
 */
#include "layer4ai/tools/tool_support.h"

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace lumora::ai {

namespace fs = std::filesystem;

// ---- Arguments ------------------------------------------------------------------------------

namespace control_args {

std::string str(const json& a, const char* key, const std::string& fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    // Non-string values are rendered with py_str, so a number or object still yields text instead
    // of the fallback.
    return v.is_string() ? v.get<std::string>() : py_str(v);
}

std::optional<std::string> opt_str(const json& a, const char* key) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return std::nullopt;
    // Null counts as absent, while any present value, even an empty string, is returned.
    return str(a, key);
}

namespace {
// A model may send any size of number; a value past int's range means "as much as possible" (or as
// little), never a wrapped-around small one.
int saturate(double d) {
    if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    // Floor, not truncation: 3.7 gives 3 and -3.2 gives -4; infinities saturate to the int limits.
    return static_cast<int>(std::floor(d));
}
}  // namespace

std::optional<int> opt_integer(const json& a, const char* key) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return std::nullopt;
    const json& v = a[key];
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        // Unsigned values above INT_MAX clamp to it, so 3000000000 becomes 2147483647.
        return u > static_cast<unsigned long long>(std::numeric_limits<int>::max())
                   ? std::numeric_limits<int>::max()
                   : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const long long n = v.get<long long>();
        return static_cast<int>(
            std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    if (v.is_number()) {
        const double d = v.get<double>();
        // NaN falls through to the invalid_argument at the end.
        if (!std::isnan(d)) return saturate(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const QString text = QString::fromStdString(v.get<std::string>()).trimmed();
        bool ok = false;
        // Strings are trimmed, parsed as 64-bit integers and clamped, so " 42 " gives 42.
        const qlonglong n = text.toLongLong(&ok);
        if (ok)
            return static_cast<int>(
                std::clamp<qlonglong>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        // A digit string too long for toLongLong still counts as huge: "-99999999999999999999"
        // gives INT_MIN and its positive form INT_MAX, while "4.5" or "abc" throws.
        const bool digits =
            !text.isEmpty() && QRegularExpression(QStringLiteral("^[+-]?\\d+$")).match(text).hasMatch();
        if (digits)
            return text.startsWith('-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    }
    throw std::invalid_argument("参数 " + std::string(key) + " 应为整数: " + py_repr(v));
}

int integer(const json& a, const char* key, int fallback) {
    // The fallback covers only a missing or null key; an unreadable value still throws.
    return opt_integer(a, key).value_or(fallback);
}

bool boolean(const json& a, const char* key, bool fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const QString s = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        // Only "true", "1" and "yes", in any case, read as true; any other string, such as "no" or
        // "2", is false rather than the fallback, while arrays and objects give the fallback.
        return s == "true" || s == "1" || s == "yes";
    }
    return fallback;
}

double number(const json& a, const char* key, double fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    // Booleans, arrays and objects are not accepted as numbers and throw.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
        if (ok) return d;
    }
    throw std::invalid_argument("参数 " + std::string(key) + " 应为数字: " + py_repr(v));
}

}  // namespace control_args

// ---- Path guard ------------------------------------------------------------------------------

GuardedPath guard_path(const std::string& raw, const std::string& home_in, const std::string& cwd_in) {
    // Windows prefixes are compared as leading text, POSIX prefixes only as whole path parts.
    static const char* const kWindows[] = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"};
    static const char* const kPosix[] = {"/bin",   "/boot", "/dev",  "/etc", "/lib",
                                         "/lib64", "/proc", "/sbin", "/sys", "/usr"};
    GuardedPath out;
    // Quotes are then stripped repeatedly from both ends, so a path wrapped in both double and
    // single quotes loses all of them.
    QString p = QString::fromStdString(raw).trimmed();
    while (!p.isEmpty() && (p.front() == '"' || p.front() == '\'')) p.remove(0, 1);
    while (!p.isEmpty() && (p.back() == '"' || p.back() == '\'')) p.chop(1);
    p = p.trimmed();
    const std::string home = home_in.empty() ? QDir::homePath().toStdString() : home_in;
    // Only "~" alone or followed by a separator is expanded; "~user/x" stays as written.
    if (p == "~" || p.startsWith("~/") || p.startsWith("~\\")) p = QString::fromStdString(home) + p.mid(1);

    // Windows-form paths are matched on their text, whatever system this is.
    const QString win = QString(p).replace('/', '\\');
    // With slashes turned to backslashes and case ignored, "c:/windows/temp" is refused on any
    // system; this runs before the empty check.
    for (const char* prefix : kWindows) {
        if (win.startsWith(QString::fromUtf8(prefix), Qt::CaseInsensitive)) {
            out.error = std::string("安全限制：不允许操作 ") + prefix;
            return out;
        }
    }
    if (p.isEmpty()) {
        out.error = "路径不能为空";
        return out;
    }

    std::error_code ec;
    // An empty cwd_in uses the process's current directory; if that lookup fails, the error code
    // leaves an empty base.
    const fs::path cwd = cwd_in.empty() ? fs::current_path(ec) : fs::u8path(cwd_in);
    fs::path abs = fs::u8path(p.toStdString());
    if (abs.is_relative()) abs = cwd / abs;
    abs = abs.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename, so "/tmp/dir/" is cut to
    // "/tmp/dir", while the root "/" is left alone.
    if (abs.has_filename() == false && abs.has_parent_path() && abs != abs.root_path())
        abs = abs.parent_path();  // "dir/" names dir itself
    // The directories are resolved; the last part stays itself, so a link is acted on as a
    // link. What it points to is checked too, so a link into a protected tree is refused.
    const fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
    // If the parent cannot be resolved, the normalised but unresolved parent is used.
    const fs::path acted = (ec ? abs.parent_path() : parent) / abs.filename();
    // target follows a final link; ec now reflects only this call.
    const fs::path target = fs::weakly_canonical(acted, ec);
    auto protected_prefix = [](const fs::path& path) -> const char* {
        const std::string s = path.generic_string();
        for (const char* prefix : kPosix) {
            const std::string pre = prefix;
            if (s == pre || s.rfind(pre + "/", 0) == 0) return prefix;
        }
        return nullptr;
    };
    // A link "/tmp/l" to "/etc/passwd" passes as abs and acted but is refused through target with
    // "/etc"; when target failed to resolve, acted stands in. "/usr/lib" is refused, "/usrdata" is
    // not.
    for (const fs::path& candidate : {abs, acted, ec ? acted : target}) {
        if (const char* prefix = protected_prefix(candidate)) {
            out.error = std::string("安全限制：不允许操作 ") + prefix;
            return out;
        }
    }
    out.allowed = true;
    // The path handed back is acted, not target, so tools act on a link itself.
    out.path = acted.u8string();
    return out;
}

namespace tools {

json prop(const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
}
json prop(const char* type, const char* description, json default_value) {
    json p = prop(type, description);
    // The default is stored in the schema, where get_tool_parameters_template prints it.
    p["default"] = std::move(default_value);
    return p;
}

// The adder holds layer by reference and must not outlive it; required goes both into the schema
// and separately to _register_tool.
ToolAdder tool_adder(AIControlLayer& layer) {
    return
        [&layer](const char* name, ToolCategory category, json properties, std::vector<std::string> required,
                 const char* description, std::vector<std::string> examples, ToolFunc func) {
            layer._register_tool(name, description, std::move(func), make_parameters(properties, required),
                                 required, category, std::move(examples));
        };
}

std::string trim(const std::string& text) {
    // trimmed removes Unicode whitespace at both ends, not just ASCII spaces.
    return QString::fromStdString(text).trimmed().toStdString();
}

std::string cut(const std::string& text, int limit, const std::string& note) {
    const QString t = QString::fromStdString(text);
    // The limit counts QString UTF-16 units, not bytes: "abcdefg" cut at 5 gives "abcde" plus the
    // note, and text within the limit returns unchanged, without the note.
    if (t.size() <= limit) return text;
    return t.left(limit).toStdString() + note;
}

bool ends_with_ci(const std::string& text, const std::string& suffix) {
    return QString::fromStdString(text).endsWith(QString::fromStdString(suffix), Qt::CaseInsensitive);
}

std::string read_all(const std::string& path) {
    // Binary mode keeps the bytes as stored, with no newline translation.
    std::ifstream in(fs::u8path(path), std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tools

}  // namespace lumora::ai
