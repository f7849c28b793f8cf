/*
 * Converts between the settings dialog's form and MCP server records, and keeps the JSON file that
 * holds those records. mcp_form_from_record flattens a record into text fields.
 * mcp_record_from_form checks every field, gathering all errors, and builds the new record on top
 * of the old one, so keys the form does not show survive; it writes a default-valued key only when
 * the record already had it. McpServersFile reads the whole document into doc_, changes only its
 * mcpServers map through put, remove and set_enabled, and writes doc_ back whole. Call load before
 * any edit: until then doc_ is an empty object, and save writes whatever doc_ holds.
 */
#include "config/mcp_servers_file.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <cmath>

#include "config/app_config.h"
#include "platform/atomic_file.h"

namespace lumora::config {
namespace {

// Upper limit for toolTimeout in seconds, one day (24 × 3600). The lower limit is zero, itself
// excluded.
constexpr double kMaxTimeoutS = 86400;

// Gives an empty string when obj is not an object, the key is missing, or its value is not a
// string, so callers cannot tell an absent member from an empty one.
std::string str_member(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Strips spaces, tabs, CR and LF from both ends. An all-blank string gives an empty result, and "
// x y \n" gives "x y".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits on '\n', keeps empty lines and drops one trailing '\r' per line, so an index here is the
// line the user typed. "a\r\nb\n" gives "a", "b", "" because the loop runs once more when start
// reaches the size. Empty text gives a single empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Matches any byte below 0x20, tab and newline included, and DEL. Every byte of a UTF-8 multibyte
// sequence is 0x80 or above, so such text passes.
bool has_control(const std::string& s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// "PATH_2" passes; "2PATH", "MY-VAR" and "" fail. Only ASCII letters, digits and '_' are allowed.
bool is_env_name(const std::string& s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (const char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// An HTTP header name is a token (RFC 9110).
bool is_header_name(const std::string& s) {
    // Token characters allowed besides ASCII letters and digits.
    static const std::string extra = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    for (const char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string::npos))
            return false;
    return true;
}

// The number is 1-based, as the caller passes i + 1.
std::string line_error(std::size_t line, const char* what) {
    return "第 " + std::to_string(line) + " 行" + what;
}

// Writes one "key<separator>value" line per entry of an object member. Values that are not strings
// are dumped as compact JSON (indent -1). {"A":"1","B":2} with "=" gives "A=1\nB=2". A missing or
// non-object member gives "".
std::string map_text(const json& record, const char* key, const char* separator) {
    std::string out;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_object()) return out;
    for (const auto& [k, v] : it->items()) {
        if (!out.empty()) out += '\n';
        out += k + separator + (v.is_string() ? v.get<std::string>() : jsonfile::dump(v, -1));
    }
    return out;
}

// Erasing a key the record lacks changes nothing, so callers can list keys without checking first.
void erase_keys(json& record, std::initializer_list<const char*> keys) {
    for (const char* k : keys) record.erase(k);
}

}  // namespace

// Built on get_base_dir, so the file moves along with the application directory.
QString mcp_config_path() {
    return QDir(get_base_dir()).filePath(QStringLiteral("layer4ai/mcp_server_config.json"));
}

// An explicit type counts only when the member it needs is present: {"type":"sse"} without a url
// falls through to inference.
std::string mcp_transport_of(const json& record) {
    const std::string type = str_member(record, "type");
    if (type == "stdio" && !str_member(record, "command").empty()) return type;
    if ((type == "sse" || type == "streamable_http") && !str_member(record, "url").empty()) return type;
    const std::string url = str_member(record, "url");
    if (!url.empty()) {
        std::string trimmed = url;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        return ends_with(trimmed, "/sse") ? "sse" : "streamable_http";
    }
    // A record with neither url nor command gives "", whatever its type says.
    return str_member(record, "command").empty() ? "" : "stdio";
}

// A server is disabled only when enabled is exactly the boolean false. A non-object record, a
// missing key, or a value such as "no" all count as enabled.
bool mcp_server_enabled(const json& record) {
    const auto it = record.is_object() ? record.find("enabled") : record.end();
    return !record.is_object() || it == record.end() || !it->is_boolean() || it->get<bool>();
}

McpServerForm mcp_form_from_record(const std::string& name, const json& record) {
    McpServerForm f;
    f.name = name;
    const std::string transport = mcp_transport_of(record);
    // A record whose transport cannot be inferred opens as stdio, so the form always has a valid
    // choice.
    f.transport = transport.empty() ? "stdio" : transport;
    f.enabled = mcp_server_enabled(record);
    f.command = str_member(record, "command");
    // Arguments that are not strings show as JSON text, one per line. Saving the form stores every
    // argument line as a string.
    if (record.is_object() && record.contains("args") && record["args"].is_array())
        for (const auto& a : record["args"]) {
            if (!f.args_text.empty()) f.args_text += '\n';
            f.args_text += a.is_string() ? a.get<std::string>() : jsonfile::dump(a, -1);
        }
    if (record.is_object()) {
        f.env_text = map_text(record, "env", "=");
        f.headers_text = map_text(record, "headers", ": ");
    }
    f.cwd = str_member(record, "cwd");
    f.url = str_member(record, "url");
    // A non-numeric toolTimeout leaves the form's default of 30.
    if (record.is_object() && record.contains("toolTimeout") && record["toolTimeout"].is_number())
        f.timeout_s = record["toolTimeout"].get<double>();
    return f;
}

// Every check runs, so the dialog can mark all bad fields at once. *record is replaced only when
// no error was found, so on failure it keeps what it held.
std::vector<FieldError> mcp_record_from_form(const McpServerForm& form, const json& base, const json& servers,
                                             const std::string& old_name, json* record) {
    std::vector<FieldError> errors;
    const auto fail = [&](const char* field, std::string message) {
        errors.push_back({field, std::move(message)});
    };
    // The name is trimmed before every check. The duplicate check skips old_name, so keeping a
    // server's own name does not count as a clash.
    const std::string name = trim(form.name);
    if (name.empty())
        fail("name", "请填写服务器名称");
    else if (has_control(name))
        fail("name", "名称不能含控制字符");
    else if (name != old_name && servers.is_object() && servers.contains(name))
        fail("name", "已有同名的服务器");

    // Starting from base keeps keys the form does not show, such as enabledTools or unknown ones.
    // A base that is not an object starts empty.
    json r = base.is_object() ? base : json::object();
    if (form.transport == "stdio") {
        const std::string command = trim(form.command);
        if (command.empty())
            fail("command", "请填写要启动的命令");
        else if (has_control(command))
            fail("command", "命令不能含控制字符");
        // Blank argument lines are dropped and the others trimmed, so no argument keeps leading or
        // trailing spaces.
        json args = json::array();
        for (const std::string& line : lines_of(form.args_text))
            if (!trim(line).empty()) args.push_back(trim(line));
        json env = json::object();
        const auto env_lines = lines_of(form.env_text);
        for (std::size_t i = 0; i < env_lines.size(); ++i) {
            if (trim(env_lines[i]).empty()) continue;
            // Only the name is trimmed; the value keeps its spaces. "A = b" gives the key "A" and
            // the value " b". A line with no '=' is an error.
            const auto eq = env_lines[i].find('=');
            const std::string key =
                eq == std::string::npos ? std::string() : trim(env_lines[i].substr(0, eq));
            if (eq == std::string::npos || key.empty())
                fail("env_text", line_error(i + 1, "应写成 名称=值"));
            else if (!is_env_name(key))
                fail("env_text", line_error(i + 1, "的变量名只能含字母、数字和下划线，且不以数字开头"));
            else
                env[key] = env_lines[i].substr(eq + 1);
        }
        const std::string cwd = trim(form.cwd);
        // The folder must exist on this machine at edit time. An empty cwd is allowed and removes
        // the key.
        if (!cwd.empty() && !QFileInfo(QString::fromStdString(cwd)).isDir()) fail("cwd", "工作目录不存在");
        // Switching to stdio drops the HTTP keys and the type, because a command alone already
        // selects stdio.
        erase_keys(r, {"url", "headers", "type"});
        r["command"] = command;
        // An empty args array is written only when the record already had args. A hand-written
        // "args": [] survives, and a new record gets no key.
        if (!args.empty() || r.contains("args")) r["args"] = args;
        if (!env.empty())
            r["env"] = env;
        else
            r.erase("env");
        if (!cwd.empty())
            r["cwd"] = cwd;
        else
            r.erase("cwd");
    } else if (form.transport == "sse" || form.transport == "streamable_http") {
        const std::string url = trim(form.url);
        // StrictMode rejects a URL with characters it would otherwise repair, so the address saved
        // is the one checked.
        const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
        if (url.empty() || has_control(url) || !parsed.isValid() ||
            (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")) ||
            parsed.host().isEmpty())
            fail("url", "请填写以 http:// 或 https:// 开头的完整地址");
        json headers = json::object();
        const auto header_lines = lines_of(form.headers_text);
        for (std::size_t i = 0; i < header_lines.size(); ++i) {
            if (trim(header_lines[i]).empty()) continue;
            const auto colon = header_lines[i].find(':');
            const std::string key =
                colon == std::string::npos ? std::string() : trim(header_lines[i].substr(0, colon));
            const std::string value =
                colon == std::string::npos ? std::string() : trim(header_lines[i].substr(colon + 1));
            // Unlike environment values, header values are trimmed on both sides.
            if (colon == std::string::npos || key.empty())
                fail("headers_text", line_error(i + 1, "应写成 名称: 值"));
            else if (!is_header_name(key))
                fail("headers_text", line_error(i + 1, "的名称含有不允许的字符"));
            else if (has_control(value))
                fail("headers_text", line_error(i + 1, "的值含有控制字符"));
            else
                headers[key] = value;
        }
        erase_keys(r, {"command", "args", "env", "cwd"});
        r["url"] = url;
        if (!headers.empty())
            r["headers"] = headers;
        else
            r.erase("headers");
        // The URL alone picks the transport; `type` is written only where it would pick the other.
        r.erase("type");
        if (mcp_transport_of(json{{"url", url}}) != form.transport) r["type"] = form.transport;
    } else {
        fail("transport", "未知的连接方式");
    }

    // Accepts the range (0, 86400]. NaN fails every comparison and is refused as well.
    if (!(form.timeout_s > 0 && form.timeout_s <= kMaxTimeoutS))
        fail("timeout_s", "超时应在 1 到 86400 秒之间");
    else if (form.timeout_s != 30 || r.contains("toolTimeout")) {
        const double whole = std::floor(form.timeout_s);
        if (whole == form.timeout_s)
            r["toolTimeout"] = static_cast<long long>(whole);
        else
            r["toolTimeout"] = form.timeout_s;
    }
    // Same rule as the timeout: false is always written, but true only replaces an enabled key
    // that already exists.
    if (!form.enabled)
        r["enabled"] = false;
    else if (r.contains("enabled"))
        r["enabled"] = true;

    if (errors.empty() && record) *record = std::move(r);
    return errors;
}

// ---- the file ---------------------------------------------------------------------------

McpServersFile::McpServersFile(QString path) : path_(path.isEmpty() ? mcp_config_path() : std::move(path)) {}

// doc_ is reset first, so a failed load leaves an empty document rather than the previous one. A
// missing file counts as success with no servers.
bool McpServersFile::load(QString* error) {
    doc_ = json::object();
    if (!QFileInfo::exists(path_)) return true;
    const jsonfile::ReadResult r = jsonfile::read(path_);
    if (r.status == jsonfile::ReadStatus::Ok && r.value.is_object()) {
        const auto it = r.value.find("mcpServers");
        // A file with no mcpServers key is accepted, and servers() then returns an empty map. Only
        // an mcpServers value that is not an object rejects the file.
        if (it == r.value.end() || it->is_object()) {
            doc_ = r.value;
            return true;
        }
    }
    // jsonfile::read kept a file it could not parse; one of the wrong shape is kept here.
    QString kept = r.kept_as;
    // When the read succeeded but the shape is wrong, the file is copied aside here, so a later
    // save cannot destroy the original.
    if (kept.isEmpty() && r.status == jsonfile::ReadStatus::Ok) kept = jsonfile::keep_aside_once(path_);
    if (error)
        *error = kept.isEmpty() ? QStringLiteral("无法读取 %1").arg(path_)
                                : QStringLiteral("%1 无法识别，原文件已另存为 %2").arg(path_, kept);
    return false;
}

// The static empty object gives a reference that stays valid when doc_ has no map.
const json& McpServersFile::servers() const {
    static const json empty = json::object();
    const auto it = doc_.find("mcpServers");
    return it != doc_.end() && it->is_object() ? *it : empty;
}

void McpServersFile::put(const std::string& old_name, const std::string& name, const json& record) {
    if (!doc_.contains("mcpServers") || !doc_["mcpServers"].is_object()) doc_["mcpServers"] = json::object();
    json& servers = doc_["mcpServers"];
    // This branch covers adding a server, an old_name that is absent, and an unchanged name: the
    // record is simply set under name.
    if (old_name.empty() || !servers.contains(old_name) || old_name == name) {
        servers[name] = record;
        return;
    }
    // A rename keeps the server's place in the file.
    json renamed = json::object();
    // The map is rebuilt in order, with record placed where old_name was. An existing entry
    // already called name is dropped, and the edited record takes its name.
    for (auto& [k, v] : servers.items()) {
        if (k == old_name)
            renamed[name] = record;
        else if (k != name)
            renamed[k] = v;
    }
    servers = std::move(renamed);
}

// A missing map or name leaves the document unchanged.
void McpServersFile::remove(const std::string& name) {
    if (doc_.contains("mcpServers") && doc_["mcpServers"].is_object()) doc_["mcpServers"].erase(name);
}

// Uses the same enabled rule as mcp_record_from_form. A missing server or a record that is not an
// object is ignored.
void McpServersFile::set_enabled(const std::string& name, bool enabled) {
    if (!doc_.contains("mcpServers") || !doc_["mcpServers"].contains(name)) return;
    json& record = doc_["mcpServers"][name];
    if (!record.is_object()) return;
    if (!enabled)
        record["enabled"] = false;
    else if (record.contains("enabled"))
        record["enabled"] = true;
}

// Adds an empty mcpServers map if there is none and creates the folder, then writes all of doc_,
// including top-level keys the dialog never reads.
bool McpServersFile::save(QString* error) {
    if (!doc_.contains("mcpServers")) doc_["mcpServers"] = json::object();
    QDir().mkpath(QFileInfo(path_).absolutePath());
    return files::write_private(path_, QByteArray::fromStdString(jsonfile::dump(doc_, 2)), error);
}

}  // namespace lumora::config
