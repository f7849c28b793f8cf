/*
 * Keeps the program's own copy of the environment in a map behind one mutex, seeded lazily from
 * environ. Changes made by set, unset and dotenv loading show in get() but are not written back to
 * the process. A value stored sealed is opened on its first read, and its plain text replaces the
 * sealed one. reseed_from_process() discards every change and copies environ again.
 */
#include "platform/env_table.h"

#include <QFile>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/secret.h"

extern char** environ;

namespace lumora::env {
namespace {

std::mutex g_mutex;
bool g_seeded = false;
std::map<std::string, std::string> g_table;

// The caller holds g_mutex. Each entry is split at its first '=', so A=b=c gives A → b=c. Entries
// with no '=' are skipped, and a repeated name keeps the later value.
void seed_locked() {
    g_table.clear();
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        g_table[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    g_seeded = true;
}

void ensure_seeded() {
    if (!g_seeded) seed_locked();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
    std::string stored;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ensure_seeded();
        auto it = g_table.find(name);
        // A plain value is returned under the lock; a sealed one is copied out so the unsealing
        // runs unlocked.
        if (it == g_table.end()) return std::nullopt;
        if (!secret::is_protected(it->second)) return it->second;
        stored = it->second;
    }
    // A credential the settings hand over still sealed is opened on its first read (not at
    // start); one that cannot be opened is no usable value.
    std::string plain;
    if (!secret::unprotect(stored, &plain)) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(name);
    // Another thread may have changed the entry meanwhile, so the plain text is stored only if the
    // sealed text is still there.
    if (it != g_table.end() && it->second == stored) it->second = plain;
    return plain;
}

std::string value(const std::string& name, const std::string& fallback) {
    auto v = get(name);
    return v ? *v : fallback;
}

bool contains(const std::string& name) {
    return get(name).has_value();
}

void set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_seeded();
    g_table[name] = value;
}

void unset(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_seeded();
    g_table.erase(name);
}

std::map<std::string, std::string> snapshot() {
    std::vector<std::string> sealed;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ensure_seeded();
        for (const auto& [name, value] : g_table)
            if (secret::is_protected(value)) sealed.push_back(name);
    }
    // Opens each sealed value; those that fail stay sealed and are dropped below.
    for (const auto& name : sealed) (void)get(name);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::map<std::string, std::string> out = g_table;
    for (auto it = out.begin(); it != out.end();)
        it = secret::is_protected(it->second) ? out.erase(it) : std::next(it);
    return out;
}

void reseed_from_process() {
    std::lock_guard<std::mutex> lock(g_mutex);
    seed_locked();
}

std::map<std::string, std::string> parse_dotenv(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // The <= also parses a last line that has no newline; after it, pos lies past the text.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string val = trim(line.substr(eq + 1));
        if (key.empty()) continue;
        // A quoted value ends at the matching quote. Only double quotes take backslash escapes: in
        // double quotes a\nb gives a newline, while single quotes keep the backslash.
        if (!val.empty() && (val[0] == '"' || val[0] == '\'')) {
            const char q = val[0];
            std::string unq;
            size_t i = 1;
            for (; i < val.size() && val[i] != q; ++i) {
                if (q == '"' && val[i] == '\\' && i + 1 < val.size()) {
                    const char n = val[++i];
                    unq += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                } else {
                    unq += val[i];
                }
            }
            val = unq;
        } else {
            // An unquoted value loses a comment only when # follows a space, so a#b stays whole.
            const auto hash = val.find(" #");
            if (hash != std::string::npos) val = trim(val.substr(0, hash));
        }
        out[key] = val;
    }
    return out;
}

int load_dotenv(const QString& path, bool override) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const auto pairs = parse_dotenv(f.readAll().toStdString());
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_seeded();
    for (const auto& [k, v] : pairs) {
        // Without override, names already present, whether from environ or earlier sets, keep
        // their values.
        if (override || g_table.find(k) == g_table.end()) g_table[k] = v;
    }
    // Counts parsed pairs whether applied or not; an unreadable file gives 0.
    return static_cast<int>(pairs.size());
}

}  // namespace lumora::env
