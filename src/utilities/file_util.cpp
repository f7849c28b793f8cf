/*
 * Answers file-system requests with ready-to-show text: listing a folder by a glob pattern,
 * searching file names and contents for a keyword, reading a line range of a text file, picking a
 * section of a command note, and opening a path with the desktop's handler. Incoming folder paths
 * first pass through convert_path, which maps between Windows drive paths and the /c/ and /mnt/c
 * forms for the running system. Globs are split on '/' and matched one component at a time by
 * match_u32 over code points, so a '?' in a non-ASCII name stands for one character, not one byte.
 * Each public call turns an exception into a returned error message. The only shared state is the
 * replaceable opener, which sits behind its own mutex.
 */
#include "utilities/file_util.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "config/app_config.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcFileUtil, "file_util")

namespace lumora::utilities {

namespace fs = std::filesystem;

namespace {

// Compared against the lower-cased, dot-prefixed suffix in read_file_content, so "IMG.PNG" is
// refused as ".png".
const char* const kBinaryExtensions[] = {".bmp", ".dll", ".exe", ".gif", ".ico", ".jpg", ".jpeg",
                                         ".pdf", ".png", ".pyc", ".pyd", ".rar", ".whl", ".zip"};

// Guards g_opener only; set_opener writes it and run_opener copies it.
std::mutex g_opener_mutex;
// An empty opener means default_open is used.
Opener g_opener;

using lumora::text::q;
// Counterpart of text::q: QString to std::string, as UTF-8.
std::string s(const QString& q) {
    return q.toStdString();
}

// An empty path counts as neither a folder nor a file, and errors are read as "no" through the
// error_code overloads instead of throwing.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(fs::u8path(p), ec);
}
bool is_file(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(fs::u8path(p), ec);
}

// Joins with exactly one '/' when dir has none at its end: join("a/", "b") and join("a", "b") both
// give "a/b", and join("", "b") gives "b".
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Splits on '/' only; a path without a slash is its own basename.
std::string basename_of(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/x" gives "/", and a bare name gives "" so callers can tell that there is no parent.
std::string dirname_of(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string absolute(const std::string& p) {
    // Resolves against the process's current folder and folds "." and "..": "a/../b" becomes
    // "<cwd>/b".
    return s(QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(q(p))));
}

// Entry names of a folder in the order the file system lists them; false when unreadable.
bool list_dir(const std::string& dir, std::vector<std::string>& names) {
    // An error partway through the listing also returns false, with the names read so far left in
    // `names`.
    std::error_code ec;
    fs::directory_iterator it(fs::u8path(dir), ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        names.push_back(it->path().filename().u8string());
    }
    return true;
}

// Entries with the types readdir reports, so a walk needs no extra stat for plain entries.
struct Entry {
    std::string name;
    bool dir = false;   // a folder, or a link to one
    bool link = false;  // a symbolic link
};

// The error codes of is_symlink and is_directory are not checked; an entry whose type cannot be
// read is then treated as neither a link nor a folder.
bool list_entries(const std::string& dir, std::vector<Entry>& out) {
    std::error_code ec;
    fs::directory_iterator it(fs::u8path(dir), ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code e2;
        Entry entry;
        entry.name = it->path().filename().u8string();
        entry.link = it->is_symlink(e2);
        entry.dir = it->is_directory(e2);
        out.push_back(std::move(entry));
    }
    return true;
}

// Code points of UTF-8 text; a stray byte stands for itself.
std::u32string to_u32(const std::string& utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
        // 3 and 11110xxx is 4, and anything else (such as a lone continuation byte) gets 0, which
        // marks it as stray.
        const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence is used only when every following byte is 10xxxxxx and it fits inside the
        // string; otherwise just the lead byte is pushed and the scan moves on by one byte.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (!ok) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte, then shifts in 6 bits per continuation byte:
        // 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Glob match of a whole name against a pattern: '*' matches any run, '?' one code point, and
// "[...]" a set, with a leading '!' to negate and "a-z" ranges. When a step fails, it backtracks
// to the last '*' and lets it swallow one more character. For example, "a.txt" against "*.t?t":
// '.' fails on 'a', the star takes 'a', and the rest then matches.
bool match_u32(const std::u32string& n, const std::u32string& p) {
    size_t ni = 0, pi = 0, star_p = std::u32string::npos, star_n = 0;
    auto class_match = [&](size_t& pos, char32_t c, bool& valid) {
        // pos at '['; returns whether c matches and moves pos past ']'
        size_t k = pos + 1;
        bool negate = false;
        // "[!abc]" inverts the set; the '!' is not itself a member.
        if (k < p.size() && p[k] == U'!') {
            negate = true;
            ++k;
        }
        size_t close = k;
        // A ']' right after '[' or "[!" is a literal member, so "[]a]" is the set {']', 'a'}.
        if (close < p.size() && p[close] == U']') ++close;
        while (close < p.size() && p[close] != U']') ++close;
        // Without a closing ']', the '[' is not a set; the caller then matches it as a literal
        // '['.
        if (close >= p.size()) {
            valid = false;
            return false;
        }
        valid = true;
        bool hit = false;
        for (size_t j = k; j < close; ++j) {
            // A range needs a character on both sides of '-'; for "[a-]", the '-' is the last
            // member and counts as a literal. Example: "[!a-c]" with 'd' finds no hit, and the
            // negation turns that into a match.
            if (j + 2 < close && p[j + 1] == U'-') {
                if (p[j] <= c && c <= p[j + 2]) hit = true;
                j += 2;
            } else if (p[j] == c) {
                hit = true;
            }
        }
        pos = close + 1;
        return hit != negate;
    };
    while (ni < n.size()) {
        if (pi < p.size()) {
            const char32_t pc = p[pi];
            if (pc == U'*') {
                star_p = pi++;
                star_n = ni;
                continue;
            }
            if (pc == U'?') {
                ++pi;
                ++ni;
                continue;
            }
            if (pc == U'[') {
                size_t pos = pi;
                bool valid = false;
                const bool hit = class_match(pos, n[ni], valid);
                // A valid set that misses falls through to the star backtrack below, just as a
                // literal that differs does.
                if (valid) {
                    if (hit) {
                        pi = pos;
                        ++ni;
                        continue;
                    }
                } else if (n[ni] == U'[') {
                    ++pi;
                    ++ni;
                    continue;
                }
            } else if (pc == n[ni]) {
                ++pi;
                ++ni;
                continue;
            }
        }
        // No '*' seen yet, so nothing can absorb the mismatch.
        if (star_p == std::u32string::npos) return false;
        pi = star_p + 1;
        // Retries the pattern after the last star, one name character further on.
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

// A component without any of these characters is looked up as a literal name in glob_in, with no
// listing.
bool has_magic(const std::string& s) {
    return s.find_first_of("*?[") != std::string::npos;
}

// Entries below `dir` (relative paths), recursively, hidden names skipped, symbolic links to
// folders listed but not entered (a link cycle cannot trap the walk).
void walk_all(const std::string& root, const std::string& rel, bool dirs_only,
              std::vector<std::string>& out) {
    std::vector<Entry> entries;
    if (!list_entries(join(root, rel), entries)) return;
    for (const Entry& e : entries) {
        // Hidden names (a leading '.') are neither listed nor entered, just as a plain '*' skips
        // them.
        if (!e.name.empty() && e.name[0] == '.') continue;
        const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (!dirs_only || e.dir) out.push_back(r);
        // A link to a folder is listed (e.dir is true) but not descended into.
        if (e.dir && !e.link) walk_all(root, r, dirs_only, out);
    }
}

// Glob of `pattern` (components separated by '/') inside `root`; "**" matches any number of
// folders when `recursive`. Returns the matches as root-joined paths.
std::vector<std::string> glob_in(const std::string& root, const std::string& pattern, bool recursive) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = pattern.find('/', start);
        parts.push_back(
            pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The matches so far, as paths relative to root; "" stands for root itself.
    std::vector<std::string> current = {""};
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        const bool last = k + 1 == parts.size();
        std::vector<std::string> next;
        for (const std::string& rel : current) {
            const std::string base = join(root, rel);
            // An empty part is skipped in the middle of the pattern, but as the last part it keeps
            // nothing, so a pattern ending in '/' matches nothing.
            if (part.empty()) {
                if (!last) next.push_back(rel);
                continue;
            }
            // "**" matches zero folders (rel itself is kept when more parts follow) or any depth
            // below; in the middle only folders are kept, while at the end files come too.
            if (recursive && part == "**") {
                if (!last) next.push_back(rel);
                std::vector<std::string> below;
                walk_all(base, "", !last, below);
                for (const std::string& b : below) next.push_back(rel.empty() ? b : rel + "/" + b);
                continue;
            }
            if (has_magic(part)) {
                std::vector<Entry> entries;
                if (!list_entries(base.empty() ? "." : base, entries)) continue;
                const std::u32string pat = to_u32(part);
                // Hidden entries take part only when the pattern component itself starts with '.',
                // so "*" skips ".git" but ".g*" finds it.
                const bool dot_ok = part[0] == '.';
                std::u32string name32;
                for (const Entry& e : entries) {
                    if (e.name[0] == '.' && !dot_ok) continue;
                    // A middle component can only continue through a folder.
                    if (!last && !e.dir) continue;
                    name32 = to_u32(e.name);
                    if (!match_u32(name32, pat)) continue;
                    next.push_back(rel.empty() ? e.name : rel + "/" + e.name);
                }
                continue;
            }
            const std::string r = rel.empty() ? part : rel + "/" + part;
            std::error_code ec;
            const fs::path full = fs::u8path(join(root, r));
            // The last component only has to exist; symlink_status also counts a link whose target
            // is gone. A middle component must be a folder, with links followed.
            if (last ? fs::exists(fs::symlink_status(full, ec)) : fs::is_directory(full, ec))
                next.push_back(r);
        }
        current = std::move(next);
    }
    std::vector<std::string> out;
    for (const std::string& rel : current)
        if (!rel.empty()) out.push_back(join(root, rel));
    return out;
}

// Binary units with one decimal place: 1536 gives "1.5 KB", and anything below 1024 is shown as
// whole bytes.
std::string size_text(qint64 size) {
    char buf[64];
    if (size < 1024) return std::to_string(size) + " B";
    if (size < 1048576)
        std::snprintf(buf, sizeof buf, "%.1f KB", size / 1024.0);
    else if (size < 1073741824)
        std::snprintf(buf, sizeof buf, "%.1f MB", size / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f GB", size / 1073741824.0);
    return buf;
}

// Reads lines the way a text-mode reader does: "\n", "\r\n" and "\r" all end a line.
class LineReader {
  public:
    explicit LineReader(const std::string& path) : in_(fs::u8path(path), std::ios::binary) {}
    bool ok() const { return static_cast<bool>(in_); }
    // Gives back false only at the end of input with nothing collected, so a final line without a
    // line end is still returned, while "a\n" yields just "a".
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ >= len_ && !fill()) return !line.empty();
            while (pos_ < len_) {
                const char c = buf_[pos_++];
                // The '\n' of a "\r\n" is dropped even when the two bytes fall into different
                // buffer fills, because skip_lf_ outlives the fill.
                if (skip_lf_) {
                    skip_lf_ = false;
                    if (c == '\n') continue;
                }
                if (c == '\n' || c == '\r') {
                    skip_lf_ = c == '\r';
                    return true;
                }
                line += c;
            }
        }
    }

  private:
    bool fill() {
        if (!in_) return false;
        in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        len_ = static_cast<size_t>(in_.gcount());
        pos_ = 0;
        return len_ > 0;
    }

    std::ifstream in_;
    std::vector<char> buf_ = std::vector<char>(65536);
    size_t len_ = 0, pos_ = 0;
    bool skip_lf_ = false;
};

// Counts every byte that is not a 10xxxxxx continuation byte, which is one per code point in valid
// UTF-8.
size_t code_points(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// Text-mode reading: "\r\n" and "\r" are one line feed each.
void normalise_line_ends(std::string& s) {
    // Leaves the string untouched, with no copy, when it holds no '\r'.
    if (s.find('\r') == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    s.swap(out);
}

// The first `limit` characters of a file read as UTF-8 with undecodable bytes dropped.
QString head_characters(const fs::path& path, size_t limit, bool* opened) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    *opened = in != nullptr;
    std::string bytes, text;
    char chunk[16384];
    while (in) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
        bytes.append(chunk, got);
        // A short read means the end of the file, so no further chunk is needed.
        if (got < sizeof chunk) break;
        text = lumora::text::drop_invalid_utf8(bytes);
        normalise_line_ends(text);
        // A sequence or a "\r\n" cut at the chunk's end only counts once the next read completes it.
        if (code_points(text) > limit + 1) break;
    }
    text = lumora::text::drop_invalid_utf8(bytes);
    normalise_line_ends(text);
    // Stops at the first byte of code point number limit+1: with limit 2 and "abc", end stops at 2
    // and gives "ab".
    size_t count = 0, end = 0;
    for (; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && count++ == limit) break;
    }
    return QString::fromUtf8(text.data(), static_cast<int>(end));
}

bool default_open(const std::string& path, std::string* error) {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // The desktop's handler, started without a shell; the path is absolute, so it can never be
    // read as an option.
    qint64 pid = 0;
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {q(path)}, QString(), &pid)) return true;
    if (error) *error = "无法启动 xdg-open";
    return false;
#else
    // On other systems the path goes to the platform's handler as a file URL.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)))) return true;
    if (error) *error = "系统无法打开该路径";
    return false;
#endif
}

bool run_opener(const std::string& path, std::string* error) {
    // The opener is copied under the lock and called after it is released, so a slow opener does
    // not hold up set_opener or other callers.
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(g_opener_mutex);
        opener = g_opener;
    }
    return opener ? opener(path, error) : default_open(path, error);
}

}  // namespace

// Chosen at compile time, so the answer never changes while the program runs.
Os current_os() {
#if defined(Q_OS_WIN)
    static const Os os = Os::Windows;
#elif defined(Q_OS_MACOS)
    static const Os os = Os::Darwin;
#else
    static const Os os = Os::Linux;
#endif
    return os;
}

const char* os_name(Os os) {
    switch (os) {
        case Os::Windows:
            return "Windows";
        case Os::Darwin:
            return "Darwin";
        case Os::Linux:
            break;
    }
    return "Linux";
}

// Current folder and home folder with native separators, which convert_path uses for '~', '.' and
// the drive of "/tmp"-style paths on Windows.
PathContext PathContext::system() {
    return {current_os(), s(QDir::toNativeSeparators(QDir::currentPath())),
            s(QDir::toNativeSeparators(QDir::homePath()))};
}

std::string convert_path(const std::string& input, const PathContext& ctx) {
    // An empty input and "." both mean the current folder of ctx.
    if (input.empty() || input == ".") return ctx.cwd;
    // Only a bare "~" or "~/" ("~\" on Windows) is expanded; "~user" is returned unchanged.
    if (input[0] == '~' &&
        (input.size() == 1 || input[1] == '/' || (ctx.os == Os::Windows && input[1] == '\\')))
        return ctx.home + input.substr(1);
    auto replace_all = [](std::string p, char from, char to) {
        std::replace(p.begin(), p.end(), from, to);
        return p;
    };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    if (ctx.os == Os::Windows) {
        // Windows: "/c/Users" gives "C:\Users", and "/c" alone gives "C:".
        if (input.size() >= 2 && input[0] == '/' && is_letter(input[1]) &&
            (input.size() == 2 || input[2] == '/'))
            return std::string(1, upper(input[1])) + ":" + replace_all(input.substr(2), '/', '\\');
        // Windows: "/mnt/d/x" gives "D:\x".
        if (input.size() >= 6 && input.compare(0, 5, "/mnt/") == 0 && is_letter(input[5]) &&
            (input.size() == 6 || input[6] == '/'))
            return std::string(1, upper(input[5])) + ":" + replace_all(input.substr(6), '/', '\\');
        // A UNC share: "//server/share" gives "\\server\share".
        if (input.compare(0, 2, "//") == 0) return replace_all(input, '/', '\\');
        // Other rooted paths get the drive of ctx.cwd: "/tmp" with cwd "C:\work" gives "C:\tmp",
        // and with no drive in cwd just "\tmp".
        if (input[0] == '/' && input.size() > 1) {
            const std::string drive =
                ctx.cwd.size() >= 2 && is_letter(ctx.cwd[0]) && ctx.cwd[1] == ':' ? ctx.cwd.substr(0, 2) : "";
            return drive + replace_all(input, '/', '\\');
        }
        // Only the first three characters, with '/' taken as '\', decide whether the path is
        // rooted or starts with a drive such as "C:\".
        const std::string head = replace_all(input.substr(0, 3), '/', '\\');
        const bool absolute = head[0] == '\\' || (head.size() >= 3 && head[1] == ':' && head[2] == '\\');
        // Relative paths are returned exactly as given.
        if (!absolute) return input;
        return replace_all(input, '\\', '/');
    }
    // Non-Windows: "C:\x\y" gives "/mnt/c/x/y".
    if (input.size() >= 3 && is_letter(input[0]) && input[1] == ':' && (input[2] == '/' || input[2] == '\\'))
        return "/mnt/" + std::string(1, lower(input[0])) + "/" + replace_all(input.substr(3), '\\', '/');
    if (input[0] != '/') return input;
    return replace_all(input, '\\', '/');
}

// Public entry to the glob matcher, with the same rules as glob_in uses for one path component.
bool wildcard_match(const std::string& name, const std::string& pattern) {
    return match_u32(to_u32(name), to_u32(pattern));
}

std::string list_files(const std::string& directory, const std::string& pattern, int max_files) {
    std::string normalized;
    bool converted = false;
    try {
        normalized = convert_path(directory);
        converted = true;
        // For a missing folder, the message also shows up to 10 entries of its parent when the
        // parent can be listed.
        if (!is_dir(normalized)) {
            const std::string missing = "错误：目录不存在 - " + normalized;
            const std::string parent = dirname_of(normalized);
            std::vector<std::string> items;
            if (parent.empty() || !is_dir(parent) || !list_dir(parent, items)) return missing;
            std::string out = missing + "\n父目录 " + parent + " 包含:\n";
            for (size_t i = 0; i < items.size() && i < 10; ++i) out += "  - " + items[i] + "\n";
            return out + "(显示前10项，共" + std::to_string(items.size()) + "项)";
        }
        // "**" anywhere in the pattern switches on recursive matching; a pattern without it
        // matches only at the depths it spells out.
        const bool recursive = pattern.find("**") != std::string::npos;
        std::vector<std::string> found = glob_in(normalized, pattern, recursive);
        if (found.empty() && recursive) {
            std::string flat = pattern;
            for (size_t at; (at = flat.find("**")) != std::string::npos;) flat.replace(at, 2, "*");
            found = glob_in(normalized, flat, false);
        }
        std::sort(found.begin(), found.end());
        const size_t total = found.size();
        // A negative max_files counts as 0. The cap applies to the sorted matches before vanished
        // entries are skipped, so fewer than max_files may be shown.
        const size_t keep = std::min(total, static_cast<size_t>(std::max(0, max_files)));
        std::vector<std::string> dirs, files;
        for (size_t i = 0; i < keep; ++i) {
            const std::string& f = found[i];
            const QFileInfo info(q(f));
            if (!info.exists()) continue;
            const std::string name = basename_of(f);
            if (info.isDir()) {
                std::vector<std::string> items;
                if (!list_dir(f, items)) {
                    dirs.push_back(name + " (无法访问)");
                    continue;
                }
                int file_count = 0, dir_count = 0;
                // The counts follow links, so a link to a file counts as a file and a link to a
                // folder as a folder.
                for (const std::string& item : items) {
                    const std::string p = join(f, item);
                    if (is_file(p)) ++file_count;
                    if (is_dir(p)) ++dir_count;
                }
                dirs.push_back(name + " (" + std::to_string(file_count) + "文件, " +
                               std::to_string(dir_count) + "文件夹)");
            } else {
                files.push_back(name + " (" + size_text(info.size()) + ", 修改: " +
                                s(info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"))) + ")");
            }
        }
        if (dirs.empty() && files.empty())
            return "目录 " + normalized + " 中没有匹配 '" + pattern + "' 的内容";
        const std::string rule(60, '-');
        std::string out = "当前目录: " + absolute(normalized) + "\n操作系统: " + os_name(current_os()) +
                          "\n搜索模式: " + pattern + "\n" + rule;
        if (!dirs.empty()) {
            out += "\n\n📁 文件夹 (" + std::to_string(dirs.size()) + "):";
            for (const std::string& d : dirs) out += "\n  📂 " + d;
        }
        if (!files.empty()) {
            out += "\n\n📄 文件 (" + std::to_string(files.size()) + "):";
            for (const std::string& f : files) out += "\n  📄 " + f;
        }
        out += "\n" + rule + "\n总计: " + std::to_string(dirs.size()) + "个文件夹, " +
               std::to_string(files.size()) + "个文件";
        // The hint appears only when matches were cut off by max_files.
        if (total > keep)
            out += "\n提示: 只显示前" + std::to_string(max_files) + "项，共找到" + std::to_string(total) +
                   "项\n使用 max_files 参数查看更多文件";
        return out;
    } catch (const std::exception& e) {
        qCWarning(lcFileUtil) << "list_files failed:" << e.what();
        return std::string("错误：列出文件失败 - ") + e.what() + "\n输入路径: " + directory +
               "\n转换后: " + (converted ? normalized : "N/A") + "\n详细错误:\n" + e.what();
    }
}

std::string search_files(const std::string& directory, const std::string& keyword, int max_results) {
    try {
        const std::string root = convert_path(directory);
        // Lower-cased through QString, so the match ignores case for non-ASCII letters too.
        const QString needle = q(keyword).toLower();
        struct Hit {
            std::string path, kind;
            uintmax_t size;
        };
        std::vector<Hit> hits;
        // A negative max_results counts as 0, which returns "not found" without walking.
        const size_t limit = static_cast<size_t>(std::max(0, max_results));
        // Top-down walk: a folder's files, then its sub-folders in listing order; links are not entered.
        std::vector<std::string> pending = {root};
        while (!pending.empty() && hits.size() < limit) {
            // Folders are taken from the front of the queue, and each folder's subfolders are put
            // back at the front in listing order.
            const std::string dir = pending.front();
            pending.erase(pending.begin());
            std::error_code ec;
            fs::directory_iterator it(fs::u8path(dir), ec), end;
            if (ec) continue;
            std::vector<std::string> subdirs;
            for (; it != end && hits.size() < limit; it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().u8string();
                const std::string path = join(dir, name);
                std::error_code e2;
                // is_directory follows links, so a link to a folder is neither entered nor checked
                // as a file.
                if (it->is_directory(e2)) {
                    if (!it->is_symlink(e2)) subdirs.push_back(path);
                    continue;
                }
                std::string kind;
                // A name match is enough; only when the name misses are the first 5120 characters
                // of the content read.
                if (q(name).toLower().contains(needle)) {
                    kind = "文件名";
                } else {
                    bool opened = false;
                    const QString head = head_characters(it->path(), 5120, &opened);
                    // Files that cannot be opened are left out silently.
                    if (!opened) continue;
                    if (!head.toLower().contains(needle)) continue;
                    kind = "内容";
                }
                std::error_code e3;
                uintmax_t size = fs::file_size(it->path(), e3);
                // A size that cannot be read is reported as 0 bytes.
                if (e3) size = 0;
                hits.push_back({path, kind, size});
            }
            // Sub-folders are walked before the folders queued after this one (depth first).
            pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
        }
        // The messages show the folder as given, not the converted path.
        if (hits.empty()) return "在目录 " + directory + " 中未找到包含 '" + keyword + "' 的文件";
        std::string out = "找到 " + std::to_string(hits.size()) + " 个包含 '" + keyword + "' 的文件：\n";
        for (const Hit& h : hits)
            out += "  - [" + h.kind + "] " + h.path + " (" + std::to_string(h.size) + " bytes)\n";
        return out;
    } catch (const std::exception& e) {
        qCWarning(lcFileUtil) << "search_files failed:" << e.what();
        return std::string("错误：搜索失败 - ") + e.what();
    }
}

std::string open_file_explorer(const std::string& directory) {
    try {
        const std::string dir =
            directory.empty() ? join(PathContext::system().home, "Desktop") : convert_path(directory);
        if (!is_dir(dir)) return "错误：目录不存在 - " + dir;
        const std::string abs = absolute(dir);
        std::string error;
        if (!run_opener(abs, &error)) return "错误：打开资源管理器失败 - " + error;
        return "已打开资源管理器：" + abs;
    } catch (const std::exception& e) {
        return std::string("错误：打开资源管理器失败 - ") + e.what();
    }
}

std::string open_file(const std::string& file_path) {
    try {
        // file_path is checked as given; unlike the folder calls, it does not pass through
        // convert_path.
        if (!is_file(file_path)) return "错误：文件不存在 - " + file_path;
        std::string error;
        if (!run_opener(absolute(file_path), &error)) return "错误：打开文件失败 - " + error;
        return "已打开文件：" + file_path;
    } catch (const std::exception& e) {
        return std::string("错误：打开文件失败 - ") + e.what();
    }
}

std::string read_file_content(const std::string& file_path, int start_line, std::optional<int> end_line,
                              int max_lines) {
    try {
        if (!is_file(file_path)) return "错误：文件不存在 - " + file_path;
        std::string ext = s(QFileInfo(q(basename_of(file_path))).suffix().toLower());
        if (!ext.empty()) {
            ext = "." + ext;
            for (const char* bin : kBinaryExtensions)
                if (ext == bin) return "警告：" + ext + " 是二进制文件，无法读取文本内容";
        }
        LineReader reader(file_path);
        if (!reader.ok()) return "错误：读取文件失败 - 无法打开文件 " + file_path;
        std::vector<std::string> lines;
        std::string line;
        // Lines are numbered from 1; start_line is the first line kept, and end_line is the last
        // one, inclusive.
        for (int i = 1; reader.next(line); ++i) {
            if (i < start_line) continue;
            if (end_line && i > *end_line) break;
            lines.push_back(lumora::text::drop_invalid_utf8(line));
            // max_lines 0 means no cap on the number of lines.
            if (max_lines != 0 && static_cast<int>(lines.size()) >= max_lines) break;
        }
        std::error_code ec;
        const uintmax_t size = fs::file_size(fs::u8path(file_path), ec);
        std::string out = "文件: " + file_path + " (" + std::to_string(ec ? 0 : size) + " bytes)";
        // The notice shows whenever exactly max_lines lines were collected.
        if (max_lines > 0 && static_cast<int>(lines.size()) == max_lines)
            out += "\n(仅显示前 " + std::to_string(max_lines) + " 行)";
        out += "\n\n";
        // Lines are joined with '\n', so there is no line end after the last one.
        for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    } catch (const std::exception& e) {
        return std::string("错误：读取文件失败 - ") + e.what();
    }
}

std::string search_keyword_content(const std::string& keyword, const std::string& space, int max_lines) {
    const std::string root =
        s(QDir(config::get_base_dir()).filePath(QStringLiteral("knowledge_files/command-shell")));
    if (!is_dir(root)) return "错误：目录不存在 - " + root;
    std::vector<std::string> names, candidates;
    list_dir(root, names);
    for (const std::string& n : names)
        if (q(n).endsWith(QStringLiteral(".md"), Qt::CaseInsensitive) && is_file(join(root, n)))
            candidates.push_back(n);
    if (candidates.empty()) return "错误：目录下没有 .md 文件";
    const QString key = q(keyword).toLower();
    std::string target;
    for (const std::string& n : candidates) {
        // The stem is the name without its three-character ".md"; the first note whose lower-cased
        // stem appears in the keyword is chosen, in listing order. For example, "git rebase" picks
        // "git.md".
        const QString stem = q(n).left(q(n).size() - 3).toLower();
        if (key.contains(stem)) {
            target = join(root, n);
            break;
        }
    }
    if (target.empty()) return "错误：没有与关键词 '" + keyword + "' 对应的命令笔记";
    LineReader counter(target);
    std::string line;
    int total = 0;
    while (counter.next(line)) ++total;
    const int third = total / 3;
    if (space == "top") return read_file_content(target, 1, third, max_lines);
    if (space == "mid") {
        if (max_lines > third) return read_file_content(target, third, 2 * total / 3, 50);
        return read_file_content(target, (total - max_lines) / 2, (total + max_lines) / 2, 50);
    }
    // Any other space value reads from two-thirds of the way in to the end.
    return read_file_content(target, 2 * total / 3, std::nullopt, max_lines);
}

// Replaces the opener for all later open calls; passing an empty Opener returns to default_open.
void set_opener(Opener opener) {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    g_opener = std::move(opener);
}

}  // namespace lumora::utilities
