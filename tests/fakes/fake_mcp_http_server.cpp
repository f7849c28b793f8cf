/*
 * Acts as an MCP server over HTTP on loopback in two transports: a single /mcp endpoint that
 * answers with JSON or an event stream, and an SSE stream on /events/sse paired with POST
 * /events/messages, whose replies travel over that stream. Every request is recorded as a Hit in
 * State, which lives behind a shared_ptr so that stream providers and detached reply threads keep
 * it alive. A call to the tool named slow blocks until release() or kill(), and kill() wakes every
 * waiter before stopping the server. Both transports take their JSON-RPC replies from answer().
 */
#include "fakes/fake_mcp_http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace lumora::fakes {

using ojson = nlohmann::ordered_json;

// mutex guards every field; wake signals release, kill and newly queued stream messages.
struct FakeMcpHttpServer::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    bool killed = false;
    std::vector<Hit> hits;
    // Messages waiting for the SSE stream, and the id that stream was given.
    std::deque<std::string> outgoing;
    std::string stream_session;
    // streams counts opened SSE streams to name them s1, s2 and so on; session_generation is
    // raised by expire_sessions().
    int streams = 0;
    int session_generation = 1;
};

namespace {

// Formats one SSE event, ended by the blank line; data must hold no newline, which compact dump()
// output never does.
std::string event(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

// Sent ahead of each reply on an event stream, as a notification without an id.
ojson log_notification() {
    return ojson{{"jsonrpc", "2.0"},
                 {"method", "notifications/message"},
                 {"params", {{"level", "info"}, {"data", "working on it"}}}};
}

}  // namespace

FakeMcpHttpServer::FakeMcpHttpServer(Options options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      state_(std::make_shared<State>()) {
    // The handlers capture their own copy of the shared_ptr, so State outlives the fake for any
    // thread still holding it.
    auto st = state_;
    // One request per connection: a killed server leaves no idle keep-alive behind.
    server_->set_keep_alive_max_count(1);

    server_->Post("/mcp", [this, st](const httplib::Request& req, httplib::Response& res) {
        Hit hit{"POST",
                req.path,
                req.get_header_value("Mcp-Session-Id"),
                req.get_header_value("MCP-Protocol-Version"),
                req.get_header_value("Accept"),
                "",
                req.get_header_value("Authorization")};
        ojson msg;
        try {
            msg = ojson::parse(req.body);
        } catch (const std::exception&) {
            // A body that is not JSON is still recorded, with an empty rpc method.
            record(hit);
            res.status = 400;
            res.set_content("not JSON", "text/plain");
            return;
        }
        hit.rpc_method = msg.value("method", "");
        record(hit);
        // The session rules apply only with issue_session, and initialize is always let in. A
        // request without the header gets 400; one with an outdated id gets 404, as after
        // expire_sessions().
        const bool initialize = hit.rpc_method == "initialize";
        const std::string current = session_id();
        if (options_.issue_session && !initialize && hit.session_id != current) {
            res.status = hit.session_id.empty() ? 400 : 404;
            res.set_content("unknown session", "text/plain");
            return;
        }
        if (initialize && options_.issue_session) res.set_header("Mcp-Session-Id", current);
        // Calling the tool named fail yields a bare HTTP 500 rather than a JSON-RPC error.
        if (msg.value("method", "") == "tools/call" && msg["params"].value("name", "") == "fail") {
            res.status = 500;
            res.set_content("tool exploded", "text/plain");
            return;
        }
        // Notifications and responses, which lack an id or method, get 202 with no body.
        if (!msg.contains("id") || !msg.contains("method")) {
            res.status = 202;
            return;
        }
        const bool slow =
            msg.value("method", "") == "tools/call" && msg["params"].value("name", "") == "slow";
        if (!options_.event_stream_replies) {
            // A slow call holds this handler thread until release() or kill().
            if (slow) {
                std::unique_lock<std::mutex> lock(st->mutex);
                st->wake.wait(lock, [&] { return st->released || st->killed; });
            }
            res.set_content(answer(msg)->dump(), "application/json");
            return;
        }
        // The reply is built now, so the provider needs only strings. sent_note lives in a
        // shared_ptr because the provider is called repeatedly and must remember across calls that
        // the notification went out.
        const std::string reply = answer(msg)->dump();
        auto sent_note = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream", [st, reply, slow, sent_note](std::size_t, httplib::DataSink& sink) {
                if (!*sent_note) {
                    *sent_note = true;
                    const std::string note = event("message", log_notification().dump());
                    sink.write(note.data(), note.size());
                    return true;
                }
                // On the second call a slow reply waits here; after kill() it returns false,
                // ending the response without the reply.
                if (slow) {
                    std::unique_lock<std::mutex> lock(st->mutex);
                    st->wake.wait(lock, [&] { return st->released || st->killed; });
                    if (st->killed) return false;  // cut off mid-stream
                }
                const std::string ev = event("message", reply);
                sink.write(ev.data(), ev.size());
                // done() ends the chunked body after the single reply.
                sink.done();
                return true;
            });
    });

    // DELETE is only recorded; it neither ends nor expires the session.
    server_->Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
        record(Hit{"DELETE", req.path, req.get_header_value("Mcp-Session-Id"),
                   req.get_header_value("MCP-Protocol-Version"), req.get_header_value("Accept"), "", ""});
        res.status = 200;
    });

    server_->Get("/events/sse", [this, st](const httplib::Request& req, httplib::Response& res) {
        record(Hit{"GET", req.path, "", "", req.get_header_value("Accept"), "",
                   req.get_header_value("Authorization")});
        std::string id;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            // Each stream gets the next id and becomes the only session /events/messages accepts;
            // messages queued for an earlier stream are dropped.
            id = "s" + std::to_string(++st->streams);
            st->stream_session = id;
            st->outgoing.clear();
        }
        // Without send_endpoint the stream opens with an SSE comment line. Otherwise it opens with
        // an endpoint event carrying options_.endpoint, or, when that is empty, a relative
        // messages URL with this stream's id.
        const std::string first = !options_.send_endpoint ? std::string(": no endpoint from this server\n\n")
                                  : options_.endpoint.empty() ? event("endpoint", "messages?sessionId=" + id)
                                                              : event("endpoint", options_.endpoint);
        auto began = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream", [st, first, began](std::size_t, httplib::DataSink& sink) {
                if (!*began) {
                    *began = true;
                    sink.write(first.data(), first.size());
                    return true;
                }
                std::unique_lock<std::mutex> lock(st->mutex);
                // The 50 ms bound limits how long a closed client or a kill goes unnoticed; a
                // wake-up with nothing queued returns true, so the provider is called again.
                st->wake.wait_for(lock, std::chrono::milliseconds(50),
                                  [&] { return st->killed || !st->outgoing.empty(); });
                if (st->killed) return false;
                if (!sink.is_writable()) return false;
                // Drains everything queued, in order, while holding the lock.
                while (!st->outgoing.empty()) {
                    const std::string ev = event("message", st->outgoing.front());
                    st->outgoing.pop_front();
                    if (!sink.write(ev.data(), ev.size())) return false;
                }
                return true;
            });
    });

    server_->Post("/events/messages", [this, st](const httplib::Request& req, httplib::Response& res) {
        // The session id is folded into the recorded path as ?sessionId=..., and this hit carries
        // no session or version header.
        Hit hit{"POST",
                req.path + "?sessionId=" + req.get_param_value("sessionId"),
                "",
                "",
                req.get_header_value("Accept"),
                "",
                req.get_header_value("Authorization")};
        ojson msg;
        try {
            msg = ojson::parse(req.body);
        } catch (const std::exception&) {
            record(hit);
            res.status = 400;
            return;
        }
        hit.rpc_method = msg.value("method", "");
        record(hit);
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            // Only the latest stream's id is accepted; a message naming an older or unknown stream
            // gets 404, after it has been recorded.
            if (req.get_param_value("sessionId") != st->stream_session) {
                res.status = 404;
                res.set_content("unknown session", "text/plain");
                return;
            }
        }
        // Only requests with both an id and a method get a reply; everything else is just
        // acknowledged.
        if (msg.contains("id") && msg.contains("method")) {
            const bool slow =
                msg.value("method", "") == "tools/call" && msg["params"].value("name", "") == "slow";
            const std::string reply = answer(msg)->dump();
            // A slow answer comes later on the stream, from a thread of its own.
            std::thread([st, reply, slow] {
                // The notification and reply are queued together and the stream is woken; after
                // kill() nothing is queued.
                std::unique_lock<std::mutex> lock(st->mutex);
                if (slow) st->wake.wait(lock, [&] { return st->released || st->killed; });
                if (st->killed) return;
                st->outgoing.push_back(log_notification().dump());
                st->outgoing.push_back(reply);
                st->wake.notify_all();
            }).detach();
        }
        // The POST answers 202 at once; the JSON-RPC reply arrives only on the SSE stream.
        res.status = 202;
        res.set_content("Accepted", "text/plain");
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMcpHttpServer::~FakeMcpHttpServer() {
    // Destruction is a kill(), so any waiting slow call is woken before the server stops.
    kill();
}

std::string FakeMcpHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeMcpHttpServer::Hit> FakeMcpHttpServer::hits() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hits;
}

void FakeMcpHttpServer::record(Hit hit) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hits.push_back(std::move(hit));
}

// The fixed prefix plus the generation, so ids end in 1 until expire_sessions() raises the
// generation to 2.
std::string FakeMcpHttpServer::session_id() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return "fake-session-7f3a-" + std::to_string(state_->session_generation);
}

// After this, only ids issued later are accepted on /mcp; clients still holding an earlier id get
// 404 until they initialize again.
void FakeMcpHttpServer::expire_sessions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->session_generation;
}

// released is never reset, so every later slow call answers at once.
void FakeMcpHttpServer::release() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
    }
    state_->wake.notify_all();
}

void FakeMcpHttpServer::kill() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // killed is set before stop(), so blocked handlers, stream providers and reply threads
        // wake and return, letting the server thread be joined.
        state_->killed = true;
    }
    state_->wake.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Builds the JSON-RPC reply shared by both transports; the optional always holds a value, and the
// id is copied from the request.
std::optional<ojson> FakeMcpHttpServer::answer(const ojson& msg) {
    const std::string method = msg.value("method", "");
    ojson reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (method == "initialize") {
        // initialize echoes the client's protocolVersion and falls back to the fixed one only when
        // the client sent none.
        reply["result"] = {{"protocolVersion", msg["params"].value("protocolVersion", "2025-06-18")},
                           {"capabilities", {{"tools", ojson::object()}}},
                           {"serverInfo", {{"name", "fake-mcp-http"}, {"version", "1.0"}}}};
    } else if (method == "ping") {
        reply["result"] = ojson::object();
    } else if (method == "tools/list") {
        reply["result"] = {
            {"tools",
             ojson::array(
                 {{{"name", "echo"},
                   {"description", "Repeats the text"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}},
                  {{"name", "slow"}, {"description", "Answers when released"}}})}};
    } else if (method == "tools/call") {
        const ojson& params = msg["params"];
        const std::string name = params.value("name", "");
        // echo and slow both answer "name: text", so echo with text hi answers echo: hi, and
        // missing or non-object arguments give echo: with nothing after it.
        if (name == "echo" || name == "slow") {
            const std::string text = params.contains("arguments") && params["arguments"].is_object()
                                         ? params["arguments"].value("text", "")
                                         : std::string();
            reply["result"] = {{"content", ojson::array({{{"type", "text"}, {"text", name + ": " + text}}})}};
        } else {
            // -32602 and -32601 are JSON-RPC's invalid-params and method-not-found codes. Only on
            // the /events transport does the fail tool get this error, since /mcp answers it with
            // 500 first.
            reply["error"] = {{"code", -32602}, {"message", "Unknown tool: " + name}};
        }
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
}

}  // namespace lumora::fakes
