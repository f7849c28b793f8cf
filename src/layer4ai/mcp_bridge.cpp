/*
 * Connects the configured MCP servers and turns what each one offers into entries of a
 * ToolRegistry. connect_all starts open_server for every enabled record on its own async thread,
 * then waits for the results in record order. open_server builds a transport from the record,
 * opens a session and lists tools, resources and prompts under one shared deadline, turning any
 * failure into a Chinese message for the user. register_listing wraps each listed item as a
 * ToolDefinition whose function calls back into the shared session, then stores that session and a
 * per-server state under mutex_. disconnect_all takes the sessions out under the lock and closes
 * them outside it, and test_mcp_server runs the same connect once without registering anything.
 */
#include "layer4ai/mcp_bridge.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

#include "config/app_config.h"
#include "config/mcp_servers_file.h"
#include "platform/env_table.h"
#include "platform/mcp/mcp_client.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcMcpBridge, "mcp_bridge")

namespace lumora::ai {
namespace {

using lumora::text::q;

// Empty when obj is not an object, the key is absent or its value is not a string, so a caller
// cannot tell a missing key from an empty one.
std::string str_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::string();
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lowercases ASCII letters only; every other byte, including each byte of a multibyte UTF-8
// character, passes through unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The record's time limit: its number as the texts print it, and as a duration.
struct TimeLimit {
    // The defaults stay when toolTimeout is missing, is not a number, is zero or negative, or is
    // 1e7 or more.
    std::string text = "30";
    std::chrono::milliseconds ms{30000};
};
TimeLimit time_limit(const json& record) {
    TimeLimit t;
    const auto it = record.find("toolTimeout");
    if (it != record.end() && it->is_number() && it->get<double>() > 0 && it->get<double>() < 1e7) {
        t.text = py_str(*it);
        // The number of seconds is scaled to milliseconds and any fraction of a millisecond is
        // dropped, e.g. toolTimeout 2.5 gives 2500 ms, while the text comes from py_str.
        t.ms = std::chrono::milliseconds(static_cast<long long>(it->get<double>() * 1000));
    }
    return t;
}

// An McpError reports its own kind; any other exception is named by exception_kind_name.
std::string failure_kind(const std::exception& e) {
    if (const auto* m = dynamic_cast<const mcp::McpError*>(&e)) return m->kind();
    return exception_kind_name(e);
}

// The text of a list of content blocks: a text block's text, any other block printed whole.
std::string blocks_text(const json& blocks) {
    // A non-array gives an empty string. For example,
    // [{"type":"text","text":"a"},{"type":"image"}] becomes "a" and the dumped image object,
    // joined by one newline.
    std::vector<std::string> parts;
    if (blocks.is_array()) {
        for (const auto& b : blocks) {
            if (b.is_object() && str_member(b, "type") == "text" && b.contains("text") &&
                b["text"].is_string())
                parts.push_back(b["text"].get<std::string>());
            else
                parts.push_back(jsonfile::dump(b, -1));
        }
    }
    std::string out;
    // The separator goes before every part except the first, so there is no leading or trailing
    // newline.
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
}

// Keeps a tool result from ever being an empty string.
std::string or_no_output(const std::string& text) {
    return text.empty() ? "(无输出)" : text;
}

// Non-string elements are dropped, and a non-array gives an empty list.
std::vector<std::string> string_list(const json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// nullopt when the key is absent or not an object, which windows_launch treats differently from an
// empty map. Non-string values are converted with py_str.
std::optional<std::map<std::string, std::string>> string_map(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : it->items()) out[k] = v.is_string() ? v.get<std::string>() : py_str(v);
    return out;
}

}  // namespace

// ---- pure rules ----

std::string choose_transport(const json& record) {
    return config::mcp_transport_of(record);
}

// Each byte outside A-Z, a-z, 0-9, '-' and '_' becomes '_', and runs of '_' collapse to one. For
// example, "mcp_my server_读取" becomes "mcp_my_server_": the space becomes '_', and each Chinese
// character's '_' merges into the one before it. Leading and trailing underscores stay, and
// distinct inputs can map to the same name.
std::string sanitize_mcp_name(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        // A non-ASCII character is one character: only its first byte leaves a mark.
        if (!keep && (c & 0xC0) == 0x80) continue;
        const char ch = keep ? static_cast<char>(c) : '_';
        // This also collapses underscores that were already in the input, e.g. "a__b" becomes
        // "a_b".
        if (ch == '_' && !out.empty() && out.back() == '_') continue;
        out += ch;
    }
    return out;
}

json normalize_mcp_schema(const json& schema) {
    // A non-object schema is replaced by an empty object schema. That replacement carries no
    // "required", but the same code adds it when the result is normalized again.
    if (!schema.is_object()) return json{{"type", "object"}, {"properties", json::object()}};
    json s = schema;
    if (s.contains("type") && s["type"].is_array()) {
        const json& types = s["type"];
        std::vector<json> others;
        bool has_null = false;
        // Sorts the entries into null and non-null. Several "null" entries still count as one.
        for (const auto& t : types) (t == "null" ? has_null = true : (others.push_back(t), false));
        // Collapses only exactly one other type plus null. ["string","null"] becomes "string" with
        // nullable true, while ["string","number","null"] stays as it is.
        if (has_null && others.size() == 1) {
            s["type"] = others[0];
            s["nullable"] = true;
        }
    }
    // Recurses only into the direct values of "properties", not into array items or combinators.
    if (s.contains("properties") && s["properties"].is_object())
        for (auto& [name, prop] : s["properties"].items())
            if (prop.is_object()) prop = normalize_mcp_schema(prop);
    // This check runs after the collapse, so ["object","null"] also receives the default
    // properties and required.
    if (s.contains("type") && s["type"] == "object") {
        if (!s.contains("properties")) s["properties"] = json::object();
        if (!s.contains("required")) s["required"] = json::array();
    }
    return s;
}

LaunchSpec windows_launch(const std::string& command, const std::vector<std::string>& args,
                          const std::optional<std::map<std::string, std::string>>& env,
                          const std::map<std::string, std::string>& process_env) {
    // The record's env replaces the process environment entirely when present; otherwise the whole
    // process environment is passed.
    LaunchSpec spec{command, args, env ? *env : process_env};
    const auto slash = command.find_last_of("/\\");
    // The base name is lowercased, so "NPX" and "C:\\Tools\\Cmd.EXE" match the lists.
    const std::string base = lower(slash == std::string::npos ? command : command.substr(slash + 1));
    static const char* const shells[] = {"cmd",  "cmd.exe", "powershell", "powershell.exe",
                                         "pwsh", "pwsh.exe"};
    for (const char* s : shells)
        if (base == s) return spec;
    // Shells and real executables are launched directly with their own arguments.
    if (ends_with(base, ".exe") || ends_with(base, ".com")) return spec;
    static const char* const launchers[] = {"npx", "npm", "pnpm", "yarn", "bunx"};
    bool wrap = ends_with(base, ".cmd") || ends_with(base, ".bat");
    // Bare launcher names and any .cmd or .bat file are run through the command interpreter;
    // "npx.cmd" matches by its extension.
    for (const char* l : launchers) wrap = wrap || base == l;
    if (!wrap) return spec;
    std::string comspec = "cmd.exe";
    // COMSPEC is looked up in the environment being passed, then in the process environment, and
    // falls back to cmd.exe.
    if (const auto it = spec.env.find("COMSPEC"); it != spec.env.end() && !it->second.empty())
        comspec = it->second;
    else if (const auto pit = process_env.find("COMSPEC"); pit != process_env.end() && !pit->second.empty())
        comspec = pit->second;
    spec.program = comspec;
    // For command "npx" with args ["-y","pkg"], the program becomes COMSPEC with args
    // ["/d","/c","chcp 65001 >nul &&","npx","-y","pkg"], which switches the console to the UTF-8
    // code page first.
    spec.args = {"/d", "/c", "chcp 65001 >nul &&", command};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // emplace keeps any value the record's env already set for these names.
    spec.env.emplace("PYTHONIOENCODING", "utf-8");
    spec.env.emplace("PYTHONUTF8", "1");
    return spec;
}

LaunchSpec posix_launch(const std::string& command, const std::vector<std::string>& args,
                        const std::optional<std::map<std::string, std::string>>& env,
                        const std::map<std::string, std::string>& process_env) {
    static const char* const base[] = {"PATH",     "HOME", "USER",  "LOGNAME", "LANG", "LANGUAGE", "LC_ALL",
                                       "LC_CTYPE", "TERM", "SHELL", "TMPDIR",  "TZ",   "NODE_PATH"};
    // Nothing is inherited from the process except the listed names that are present; the record's
    // env then adds to them or overrides them.
    LaunchSpec spec{command, args, {}};
    for (const char* name : base)
        if (const auto it = process_env.find(name); it != process_env.end()) spec.env[name] = it->second;
    if (env)
        for (const auto& [k, v] : *env) spec.env[k] = v;
    return spec;
}

QString default_mcp_config_path() {
    return config::mcp_config_path();
}

json load_mcp_config(const QString& path) {
    // An empty path means the default config location.
    const jsonfile::ReadResult r = jsonfile::read(path.isEmpty() ? default_mcp_config_path() : path);
    // A read failure, a non-object file or a missing or non-object "mcpServers" all give an empty
    // object.
    if (r.status != jsonfile::ReadStatus::Ok || !r.value.is_object()) return json::object();
    const auto it = r.value.find("mcpServers");
    return it != r.value.end() && it->is_object() ? *it : json::object();
}

// ---- the bridge ----

struct MCPBridge::Listing {
    // Null whenever the connect was skipped or failed; callers test this to tell failure from
    // success.
    std::shared_ptr<mcp::Session> session;
    std::vector<mcp::ToolInfo> tools;
    // Set only when initialize succeeded but listing tools threw; failures in listing resources or
    // prompts leave no trace.
    std::optional<std::string> tools_error;
    std::vector<mcp::ResourceInfo> resources;
    std::vector<mcp::PromptInfo> prompts;
    // The raw what() of the connect failure; empty on success or skip.
    std::string error;
    std::string error_text;  // the same for a user, in Chinese
    // True only when the record has neither command nor url; session is then null too.
    bool skipped = false;
};

namespace {

mcp::HeaderList header_list(const json& record) {
    mcp::HeaderList out;
    // Headers come from a std::map, so they are sent sorted by name, with non-string values
    // printed by py_str.
    if (const auto headers = string_map(record, "headers"))
        for (const auto& [k, v] : *headers) out.emplace_back(k, v);
    return out;
}

// A user's words for a failed connect, with the part of the record that tells what to check.
std::string failure_for_user(const std::exception& e, const json& record, const TimeLimit& limit) {
    const auto* m = dynamic_cast<const mcp::McpError*>(&e);
    const std::string transport = choose_transport(record);
    // The part of the record named in the message is the command for stdio and the url otherwise.
    const std::string where =
        transport == "stdio" ? str_member(record, "command") : str_member(record, "url");
    // An exception that is not an McpError gets the generic message with its what().
    if (!m) return std::string("连接失败：") + e.what();
    // A specific error code wins; the checks on kind below only apply when the code matched none
    // of these cases.
    switch (m->code()) {
        case mcp::kCommandNotFound:
            return "找不到命令“" + where + "”：请检查命令名，或填写它的完整路径";
        case mcp::kRefused:
            return "无法连接到 " + where + "：连接被拒绝，或主机不存在";
        case mcp::kTimedOut:
            return "连接超时：服务器在 " + limit.text + " 秒内没有回应";
        case mcp::kHttpStatus:
            return std::string("服务器返回错误：") + m->what();
        case mcp::kBadReply:
            return "服务器的回复无法识别，它可能不是 MCP 服务器";
        default:
            break;
    }
    if (m->kind() == "TimeoutError") return "连接超时：服务器在 " + limit.text + " 秒内没有回应";
    if (m->kind() == "ProtocolError") return std::string("服务器的回复无法识别：") + m->what();
    if (m->kind() == "ConnectionError")
        return transport == "stdio" ? std::string("服务器进程已退出：") + m->what()
                                    : std::string("连接中断：") + m->what();
    if (m->kind() == "McpError") return std::string("服务器拒绝了请求：") + m->what();
    return std::string("连接失败：") + m->what();
}

// Connects one server and lists what it offers, within its time limit; never throws.
std::shared_ptr<MCPBridge::Listing> open_server(const std::string& name, const json& record) {
    // Each call builds its own Listing, so parallel calls from connect_all share no state.
    auto listing = std::make_shared<MCPBridge::Listing>();
    const std::string transport = choose_transport(record);
    if (transport.empty()) {
        qCWarning(lcMcpBridge).noquote()
            << QStringLiteral("MCP Server '%1': 无 command 或 url，跳过").arg(q(name));
        listing->skipped = true;
        listing->error_text = "没有填写命令或地址";
        return listing;
    }
    // The same limit bounds the whole connect here and each later tool call.
    const TimeLimit limit = time_limit(record);
    try {
        std::unique_ptr<mcp::Transport> channel;
        if (transport == "stdio") {
            // The stdio command goes through posix_launch, which takes only the listed variables
            // from the env snapshot and then adds the record's env.
            const LaunchSpec spec =
                posix_launch(str_member(record, "command"), string_list(record.value("args", json::array())),
                             string_map(record, "env"), env::snapshot());
            channel = mcp::make_stdio_transport(
                mcp::StdioParams{spec.program, spec.args, spec.env, str_member(record, "cwd")});
        } else if (transport == "sse") {
            // toolTimeout may be up to 1e7 s, more milliseconds than an int holds.
            channel = mcp::make_sse_transport(
                str_member(record, "url"),
                static_cast<int>(std::min<long long>(limit.ms.count(), std::numeric_limits<int>::max())),
                header_list(record));
        } else {
            // Any transport other than stdio or sse uses streamable HTTP, which gets its time
            // limits per request through left().
            channel = mcp::make_streamable_http_transport(str_member(record, "url"), header_list(record));
        }
        listing->session = std::make_shared<mcp::Session>(std::move(channel));
        // One time limit for the whole connect: a server that answers `initialize` and
        // then nothing costs its limit once, not once per listing.
        const auto deadline = std::chrono::steady_clock::now() + limit.ms;
        // Remaining time until the deadline, floored at 1 ms, so calls made after the deadline get
        // 1 ms rather than zero or a negative wait.
        const auto left = [deadline] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            return std::max(ms, std::chrono::milliseconds(1));
        };
        // A failure in initialize jumps to the outer catch and fails the whole connect.
        listing->session->initialize(left());
        try {
            // A tools failure is kept, but the server still counts as connected.
            listing->tools = listing->session->list_tools(left());
        } catch (const std::exception& e) {
            listing->tools_error = e.what();
        }
        try {
            // Resources and prompts are optional; a failure leaves the list empty.
            listing->resources = listing->session->list_resources(left());
        } catch (const std::exception&) {
        }
        try {
            listing->prompts = listing->session->list_prompts(left());
        } catch (const std::exception&) {
        }
    } catch (const std::exception& e) {
        listing->error = e.what();
        listing->error_text = failure_for_user(e, record, limit);
        // The half-open session is closed and dropped so the caller sees a null session.
        if (listing->session) listing->session->close();
        listing->session.reset();
    }
    return listing;
}

}  // namespace

void MCPBridge::set_state(const std::string& server, api::McpServerState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier state for the server.
    states_[server] = std::move(state);
}

std::map<std::string, api::McpServerState> MCPBridge::server_states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy so the caller does not keep the lock.
    return states_;
}

// One connect for checking a record; no registry or bridge state is touched.
McpTestOutcome test_mcp_server(const std::string& name, const json& record) {
    McpTestOutcome out;
    const std::string transport = choose_transport(record);
    if (transport == "stdio") {
        // The working folder first: the process could not start there either, and the system
        // would blame the command.
        const std::string cwd = str_member(record, "cwd");
        // A relative cwd is checked against this process's current folder.
        if (!cwd.empty() && !QFileInfo(q(cwd)).isDir()) {
            out.error = "工作目录不存在：" + cwd;
            return out;
        }
    }
    const auto listing = open_server(name, record);
    // Covers both a skipped record and a failed connect, using their Chinese message.
    if (!listing->session) {
        out.error = listing->error_text;
        return out;
    }
    // When tools could not be listed, ok stays false and the tool list empty, even though the
    // connect worked.
    if (listing->tools_error) {
        out.error = "已连接，但无法列出工具：" + *listing->tools_error;
    } else {
        out.ok = true;
        for (const auto& t : listing->tools) out.tools.push_back({t.name, t.description});
    }
    // The session is closed on every path that opened one.
    listing->session->close();
    return out;
}

// A null registry is replaced by a private one, so registry_ is never null.
MCPBridge::MCPBridge(std::shared_ptr<ToolRegistry> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<ToolRegistry>()) {}

MCPBridge::~MCPBridge() {
    // Closes every live session when the bridge goes away.
    disconnect_all();
}

std::vector<std::string> MCPBridge::connect_all(const json& servers) {
    // A non-object or empty config changes nothing and only reports the current servers.
    if (!servers.is_object() || servers.empty()) return connected_servers();
    struct Job {
        std::string name;
        json record;
        std::future<std::shared_ptr<Listing>> result;
    };
    std::vector<Job> jobs;
    for (const auto& item : servers.items()) {
        // Copied out: a structured binding cannot be captured before C++20 (clang refuses).
        const std::string name = item.key();
        // A record that is not an object is treated as an empty object.
        const json record = item.value().is_object() ? item.value() : json::object();
        Job job{name, record, {}};
        // A disabled server is neither started nor given a state.
        if (!config::mcp_server_enabled(record)) {
            qCInfo(lcMcpBridge).noquote() << QStringLiteral("MCP Server '%1': 已停用，跳过").arg(q(name));
            continue;
        }
        // name and record are copied into the lambda, so the thread does not depend on loop
        // locals.
        job.result = std::async(std::launch::async, [name, record]() { return open_server(name, record); });
        jobs.push_back(std::move(job));
    }
    for (Job& job : jobs) {
        std::shared_ptr<Listing> listing;
        try {
            // Blocks until this server finishes; since all servers run at once, the total wait is
            // about that of the slowest one.
            listing = job.result.get();
        } catch (const std::exception& e) {
            qCWarning(lcMcpBridge).noquote()
                << QStringLiteral("MCP Server '%1' 连接失败: %2").arg(q(job.name), q(e.what()));
            // The server's state is left as it was.
            continue;
        }
        if (listing->skipped) {
            set_state(job.name, {false, 0, listing->error_text});
            continue;
        }
        if (!listing->session) {
            qCWarning(lcMcpBridge).noquote()
                << QStringLiteral("MCP Server '%1' 连接异常: %2").arg(q(job.name), q(listing->error));
            set_state(job.name, {false, 0, listing->error_text});
            continue;
        }
        register_listing(job.name, job.record, *listing);
    }
    // Includes servers connected by earlier calls, not only these.
    return connected_servers();
}

void MCPBridge::register_listing(const std::string& server, const json& record, Listing& listing) {
    const TimeLimit limit = time_limit(record);
    // When enabledTools is missing or not an array, every tool is enabled. The filter applies only
    // to tools; resources and prompts are always registered.
    const auto enabled = record.contains("enabledTools") && record["enabledTools"].is_array()
                             ? string_list(record["enabledTools"])
                             : std::vector<std::string>{"*"};
    // With enabledTools ["search"] on server "web", tool "search" matches by its original name, as
    // would the entry "mcp_web_search".
    const auto is_enabled = [&](const std::string& original, const std::string& wrapped) {
        for (const auto& e : enabled)
            if (e == "*" || e == original || e == wrapped) return true;
        return false;
    };
    // Each wrapped function holds this shared_ptr, which keeps the session alive as long as the
    // registry keeps the definition.
    const std::shared_ptr<mcp::Session> session = listing.session;
    int registered = 0;

    if (listing.tools_error)
        qCWarning(lcMcpBridge).noquote()
            << QStringLiteral("MCP Server '%1': 无法列出工具: %2").arg(q(server), q(*listing.tools_error));
    for (const mcp::ToolInfo& tool : listing.tools) {
        // Server "my fs" with tool "read.file" gives "mcp_my_fs_read_file".
        const std::string wrapped = sanitize_mcp_name("mcp_" + server + "_" + tool.name);
        if (!is_enabled(tool.name, wrapped)) continue;
        ToolDefinition def;
        def.name = wrapped;
        def.description = tool.description.empty() ? tool.name : tool.description;
        def.parameters = normalize_mcp_schema(tool.input_schema);
        // Read from the normalized schema, which always has "required" for object types.
        def.required_params = string_list(def.parameters.value("required", json::array()));
        def.category = ToolCategory::MCP;
        def.source = "mcp";
        def.mcp_session = session;
        def.mcp_original_name = tool.name;
        const std::string original = tool.name;
        // Each call gets the record's full time limit on its own, not the connect deadline.
        def.func = [session, original, limit](const json& args) -> json {
            try {
                const json result = session->call_tool(original, args, limit.ms);
                return or_no_output(blocks_text(result.value("content", json::array())));
            } catch (const mcp::McpError& e) {
                // The message quotes the limit as written in the record, e.g. "30".
                if (e.kind() == "TimeoutError") return "(MCP 工具调用超时，" + limit.text + "秒)";
                return "(MCP 工具调用失败: " + e.kind() + ": " + e.what() + ")";
            } catch (const std::exception& e) {
                return "(MCP 工具调用失败: " + failure_kind(e) + ": " + e.what() + ")";
            }
        };
        registry_->register_tool(std::move(def));
        ++registered;
    }
    // Each resource becomes a tool without parameters that reads its URI.
    for (const mcp::ResourceInfo& res : listing.resources) {
        ToolDefinition def;
        def.name = sanitize_mcp_name("mcp_" + server + "_resource_" + res.name);
        def.description =
            "[MCP Resource] " + (res.description.empty() ? res.name : res.description) + "\nURI: " + res.uri;
        def.parameters =
            json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
        def.category = ToolCategory::MCP;
        def.source = "mcp";
        def.mcp_session = session;
        def.mcp_original_name = res.name;
        const std::string uri = res.uri;
        // The arguments are ignored.
        def.func = [session, uri, limit](const json&) -> json {
            try {
                const json result = session->read_resource(uri, limit.ms);
                std::vector<std::string> parts;
                if (result.contains("contents") && result["contents"].is_array())
                    for (const auto& c : result["contents"])
                        parts.push_back(c.is_object() && c.contains("text") && c["text"].is_string()
                                            ? c["text"].get<std::string>()
                                            : jsonfile::dump(c, -1));
                std::string out;
                for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
                return or_no_output(out);
            } catch (const std::exception& e) {
                return "(MCP 资源读取失败: " + failure_kind(e) + ": " + e.what() + ")";
            }
        };
        registry_->register_tool(std::move(def));
    }
    for (const mcp::PromptInfo& prompt : listing.prompts) {
        ToolDefinition def;
        def.name = sanitize_mcp_name("mcp_" + server + "_prompt_" + prompt.name);
        def.description = "[MCP Prompt] " + (prompt.description.empty() ? prompt.name : prompt.description);
        json properties = json::object();
        json required = json::array();
        // Each prompt argument becomes a string property, and required arguments are listed in
        // both the schema and required_params.
        for (const auto& a : prompt.arguments) {
            json p = json{{"type", "string"}};
            if (!a.description.empty()) p["description"] = a.description;
            properties[a.name] = p;
            if (a.required) {
                required.push_back(a.name);
                def.required_params.push_back(a.name);
            }
        }
        def.parameters = json{{"type", "object"}, {"properties", properties}, {"required", required}};
        def.category = ToolCategory::MCP;
        def.source = "mcp";
        def.mcp_session = session;
        def.mcp_original_name = prompt.name;
        const std::string name = prompt.name;
        def.func = [session, name, limit](const json& args) -> json {
            try {
                const json result = session->get_prompt(name, args, limit.ms);
                std::vector<std::string> parts;
                if (result.contains("messages") && result["messages"].is_array())
                    for (const auto& m : result["messages"]) {
                        // A message that is not an object or has no content yields a null, which
                        // is dumped.
                        const json content = m.is_object() && m.contains("content") ? m["content"] : json();
                        // A text block adds its "text", which is empty when it is not a string; an
                        // array goes through blocks_text.
                        if (content.is_object() && str_member(content, "type") == "text" &&
                            content.contains("text"))
                            parts.push_back(str_member(content, "text"));
                        else if (content.is_array())
                            parts.push_back(blocks_text(content));
                        else
                            parts.push_back(jsonfile::dump(content, -1));
                    }
                std::string out;
                for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
                return or_no_output(out);
            } catch (const std::exception& e) {
                return "(MCP Prompt 调用失败: " + failure_kind(e) + ": " + e.what() + ")";
            }
        };
        registry_->register_tool(std::move(def));
    }
    // The logged count covers tools only, not resources or prompts.
    qCInfo(lcMcpBridge).noquote()
        << QStringLiteral("MCP Server '%1': 已连接，注册 %2 个工具").arg(q(server)).arg(registered);
    std::lock_guard<std::mutex> lock(mutex_);
    // Connected, with the tool count and a note when tools could not be listed.
    states_[server] = {true, registered,
                       listing.tools_error ? "无法列出工具：" + *listing.tools_error : std::string()};
    // A previous, different session under the same server name is closed before it is replaced.
    if (auto old = sessions_.find(server); old != sessions_.end() && old->second != session)
        old->second->close();
    sessions_[server] = session;
}

int MCPBridge::connect_servers(const json& servers) {
    // Counts all connected servers, including ones from earlier calls.
    return static_cast<int>(connect_all(servers).size());
}

void MCPBridge::disconnect_all() {
    std::map<std::string, std::shared_ptr<mcp::Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties sessions_ under the lock, and the closes below run outside it so a slow
        // close does not block other callers.
        sessions.swap(sessions_);
        // Only servers that had a session get their state reset; failure states stay.
        for (const auto& [name, session] : sessions) states_[name] = {};
    }
    for (auto& [name, session] : sessions) {
        // A failure to close is logged and does not stop the other servers from being closed.
        try {
            session->close();
            qCInfo(lcMcpBridge).noquote() << QStringLiteral("MCP Server '%1': 已断开").arg(q(name));
        } catch (const std::exception& e) {
            qCWarning(lcMcpBridge).noquote()
                << QStringLiteral("MCP Server '%1': 断开失败: %2").arg(q(name), q(e.what()));
        }
    }
}

std::vector<std::string> MCPBridge::connected_servers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Names come out sorted, in std::map order.
    for (const auto& [name, session] : sessions_) out.push_back(name);
    return out;
}

std::size_t MCPBridge::mcp_tool_count() const {
    std::size_t n = 0;
    // Counts by the source tag, so resources and prompts are included, unlike the per-server
    // registered count.
    for (const auto& def : registry_->entries()) n += def.source == "mcp";
    return n;
}

std::vector<ToolDefinition> MCPBridge::tool_definitions() const {
    std::vector<ToolDefinition> out;
    // Returns copies of the MCP entries.
    for (const auto& def : registry_->entries())
        if (def.source == "mcp") out.push_back(def);
    return out;
}

void register_mcp_provider() {
    // Each bridge the factory makes works on the registry it is given.
    set_mcp_provider_factory([](std::shared_ptr<ToolRegistry> registry) -> std::shared_ptr<McpProvider> {
        return std::make_shared<MCPBridge>(std::move(registry));
    });
}

}  // namespace lumora::ai
