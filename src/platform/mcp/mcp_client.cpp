/*
 * Drives one MCP session over a Transport. Each request gets a number and a Pending entry in
 * pending_, then waits on cv_ until the transport's I/O thread hands the matching response to
 * on_message. mutex_ guards pending_, next_id_, closed_ and close_reason_, which callers and the
 * I/O thread share. initialize must come first because it starts the transport and settles the
 * protocol version. on_closed fails every unanswered request at once.
 */
#include "platform/mcp/mcp_client.h"

#include <QLoggingCategory>

#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcMcpClient, "mcp_client")

namespace lumora::mcp {

// Newest first: initialize offers index 0 and accepts any of the three in the server's reply.
const char* const kSupportedVersions[3] = {"2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// Gives an empty string for a non-object, a missing key or a non-string value, so malformed
// replies never throw here.
std::string str_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::string();
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A message with both id and method is a server request, not a response, even if it also carries
// result.
bool is_response(const json& m) {
    return m.contains("id") && !m.contains("method") && (m.contains("result") || m.contains("error"));
}

std::optional<long long> numeric_id(const json& m) {
    const auto it = m.find("id");
    if (it == m.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) return static_cast<long long>(it->get<unsigned long long>());
    // Servers echo the id as sent; a string id that holds our number is accepted too.
    if (it->is_string()) {
        try {
            size_t used = 0;
            // The full-length check rejects text like "12abc" (used is 2 of 5); non-numeric or
            // out-of-range text throws and falls through to nullopt.
            const long long v = std::stoll(it->get<std::string>(), &used);
            if (used == it->get<std::string>().size()) return v;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<json> parse_messages(const std::string& text) {
    std::vector<json> out;
    // A parse failure yields an empty vector. From a batch, only object members are kept, so
    // [{"id":1},5] gives one message.
    const auto parsed = jsonfile::parse(text::sanitize_utf8(text));
    if (!parsed) return out;
    if (parsed->is_object()) {
        out.push_back(*parsed);
    } else if (parsed->is_array()) {
        for (const auto& m : *parsed)
            if (m.is_object()) out.push_back(m);
    }
    return out;
}

Session::Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Session::~Session() {
    close();
}

// The callbacks capture this; the destructor's close() shuts the transport before the session's
// members go away.
json Session::initialize(std::chrono::milliseconds timeout) {
    transport_->start([this](const json& m) { on_message(m); },
                      [this](const std::string& reason) { on_closed(reason); });
    json params = json::object();
    params["protocolVersion"] = kSupportedVersions[0];
    params["capabilities"] = json::object();
    params["clientInfo"] = json{{"name", "lumora"}, {"version", "1.0.0"}};
    const json result = request("initialize", params, timeout);
    const std::string version = str_member(result, "protocolVersion");
    bool known = false;
    // A missing or non-string version reads as "" and is rejected; at most 40 characters of the
    // version are quoted.
    for (const char* v : kSupportedVersions) known = known || version == v;
    if (!known)
        throw McpError("ProtocolError", "unsupported protocol version '" + text::left(version, 40) + "'");
    version_ = version;
    // The version is set before the notification, so that message already carries it on transports
    // that use it.
    transport_->set_protocol_version(version);
    notify("notifications/initialized");
    return result;
}

json Session::request(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
    // Shared with pending_, so the entry stays alive after it is erased from the map while this
    // thread reads the answer.
    auto pending = std::make_shared<Pending>();
    long long id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw McpError("ConnectionError", "connection closed: " + close_reason_);
        // Ids start at 1 and are taken under the lock. The entry is registered before sending, so
        // an answer that arrives before send returns still finds it.
        id = next_id_++;
        pending_[id] = pending;
    }
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    try {
        transport_->send(message);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(id);
        throw;
    }
    // The wait also ends when the job this thread runs is cancelled (quitting while an agent
    // connects its servers must not sit out their time limit).
    const std::atomic<bool>* cancel = http::thread_cancel_flag();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    bool answered = false;
    bool cancelled = false;
    for (;;) {
        // Waits in slices capped at the time left: 50 ms when a cancel flag exists, otherwise one
        // hour. For example, a 120 ms timeout with a flag waits 50, 50, then 20 ms.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(cancel ? 50 : 3600000));
        // A negative remainder is clamped to zero, so the predicate is still checked before the
        // deadline break.
        answered = cv_.wait_for(lock, std::max(slice, std::chrono::steady_clock::duration::zero()),
                                [&] { return pending->done; });
        if (answered || std::chrono::steady_clock::now() >= deadline) break;
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
    }
    // Erased in every outcome; a later answer with this id then finds no entry and is dropped.
    pending_.erase(id);
    if (!answered) {
        // Unlocked first because notify takes mutex_ itself.
        lock.unlock();
        // Tell the server to stop working on it; a failure to send changes nothing here.
        try {
            notify("notifications/cancelled",
                   json{{"requestId", id}, {"reason", cancelled ? "cancelled" : "timeout"}});
        } catch (const std::exception&) {
        }
        if (cancelled) throw McpError("CancelledError", method + " cancelled");
        throw McpError("TimeoutError", method + " timed out");
    }
    // failure is set only by on_closed, and only for entries that had no answer yet.
    if (!pending->failure.empty()) throw McpError("ConnectionError", pending->failure);
    const json& m = pending->message;
    if (m.contains("error")) {
        const json& e = m["error"];
        // A missing or non-integer code becomes 0. An error without a message string is reported
        // as its JSON dump.
        const long code =
            e.is_object() && e.contains("code") && e["code"].is_number_integer() ? e["code"].get<long>() : 0;
        const std::string text = e.is_object() ? str_member(e, "message") : e.dump();
        throw McpError("McpError", text.empty() ? e.dump() : text, code);
    }
    return m.contains("result") ? m["result"] : json::object();
}

void Session::notify(const std::string& method, const json& params) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw McpError("ConnectionError", "connection closed: " + close_reason_);
    }
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    transport_->send(message);
}

void Session::on_message(const json& message) {
    if (!message.is_object()) return;
    if (is_response(message)) {
        const auto id = numeric_id(message);
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids that are not numbers, or that match no waiting request, are dropped.
        if (!id) return;
        const auto it = pending_.find(*id);
        if (it == pending_.end()) return;  // late answer to a request that timed out
        it->second->message = message;
        it->second->done = true;
        cv_.notify_all();
        return;
    }
    if (message.contains("method") && message.contains("id")) {
        answer_server_request(message);
        return;
    }
    // Notifications (progress, logging, list changes) need no answer.
    if (message.contains("method"))
        qCDebug(lcMcpClient).noquote()
            << "notification" << QString::fromStdString(str_member(message, "method"));
}

// Only ping gets a result; every other server request gets -32601. A send failure is logged rather
// than thrown, because this runs inside the transport's message callback.
void Session::answer_server_request(const json& message) {
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = message["id"];
    if (str_member(message, "method") == "ping") {
        reply["result"] = json::object();
    } else {
        reply["error"] = json{{"code", -32601}, {"message", "Method not found"}};
    }
    try {
        transport_->send(reply);
    } catch (const std::exception& e) {
        qCWarning(lcMcpClient).noquote() << "cannot answer the server:" << e.what();
    }
}

// The first reason wins; later calls change nothing.
void Session::on_closed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    for (auto& [id, pending] : pending_) {
        // An answer that came before the end stands (a failed POST's error answer, say).
        if (pending->done) continue;
        pending->failure = "connection closed: " + reason;
        pending->done = true;
    }
    // Each waiting request wakes, sees done and throws ConnectionError with the reason.
    cv_.notify_all();
}

bool Session::alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
}

void Session::close() {
    // Marking closed first makes new requests and notifications refuse at once; the transport is
    // shut afterwards, if there is one.
    on_closed("closed by the client");
    if (transport_) transport_->close();
}

template <typename T, typename F>
std::vector<T> Session::list_all(const std::string& method, const char* key,
                                 std::chrono::milliseconds timeout, F convert) {
    std::vector<T> out;
    // Pages stop at 1000 or when nextCursor repeats the one just sent (e.g. "a" then "a"); a cycle
    // such as "a","b","a" ends only at the cap.
    std::string cursor;
    // A server that keeps handing out the same cursor must not hold us forever.
    for (int page = 0; page < 1000; ++page) {
        json params = json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        const json result = request(method, params, timeout);
        const auto it = result.find(key);
        if (it != result.end() && it->is_array())
            for (const auto& item : *it)
                if (item.is_object()) out.push_back(convert(item));
        const std::string next = str_member(result, "nextCursor");
        if (next.empty() || next == cursor) break;
        cursor = next;
    }
    return out;
}

std::vector<ToolInfo> Session::list_tools(std::chrono::milliseconds timeout) {
    return list_all<ToolInfo>("tools/list", "tools", timeout, [](const json& t) {
        ToolInfo info;
        info.name = str_member(t, "name");
        info.description = str_member(t, "description");
        info.input_schema = t.contains("inputSchema") ? t["inputSchema"] : json();
        return info;
    });
}

std::vector<ResourceInfo> Session::list_resources(std::chrono::milliseconds timeout) {
    return list_all<ResourceInfo>("resources/list", "resources", timeout, [](const json& r) {
        return ResourceInfo{str_member(r, "name"), str_member(r, "description"), str_member(r, "uri")};
    });
}

std::vector<PromptInfo> Session::list_prompts(std::chrono::milliseconds timeout) {
    return list_all<PromptInfo>("prompts/list", "prompts", timeout, [](const json& p) {
        PromptInfo info;
        info.name = str_member(p, "name");
        info.description = str_member(p, "description");
        if (p.contains("arguments") && p["arguments"].is_array())
            for (const auto& a : p["arguments"]) {
                if (!a.is_object()) continue;
                // Only a JSON boolean true counts; the string "true" reads as false.
                const bool required =
                    a.contains("required") && a["required"].is_boolean() && a["required"].get<bool>();
                info.arguments.push_back(
                    PromptArgument{str_member(a, "name"), str_member(a, "description"), required});
            }
        return info;
    });
}

json Session::call_tool(const std::string& name, const json& arguments, std::chrono::milliseconds timeout) {
    // Null or array arguments are replaced by an empty object.
    return request("tools/call",
                   json{{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}},
                   timeout);
}

json Session::read_resource(const std::string& uri, std::chrono::milliseconds timeout) {
    return request("resources/read", json{{"uri", uri}}, timeout);
}

json Session::get_prompt(const std::string& name, const json& arguments, std::chrono::milliseconds timeout) {
    json args = json::object();
    // Prompt arguments are strings on the wire.
    if (arguments.is_object())
        for (const auto& [k, v] : arguments.items())
            args[k] = v.is_string() ? v.get<std::string>() : v.dump();
    // Non-string values were turned into their JSON text, e.g. 3 into "3"; non-object arguments
    // send an empty object.
    return request("prompts/get", json{{"name", name}, {"arguments", args}}, timeout);
}

}  // namespace lumora::mcp
