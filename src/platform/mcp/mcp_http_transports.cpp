// The two HTTP transports of the MCP client: streamable HTTP (every message a POST whose reply
// is JSON or an event stream) and the older HTTP+SSE pair (a GET event stream that names the
// URL to POST to).
//
// Outgoing messages are queued to one sender thread per connection, so send() never blocks
// the caller (the session answers the server's pings from inside the message sink). A POST
// that fails is turned into a JSON-RPC error for the request it carried, so the waiting call
// ends at once with the reason instead of waiting out its time limit.
#include <QLoggingCategory>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "platform/mcp/mcp_client.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcMcpHttp, "mcp_http")

namespace lumora::mcp {
namespace {

constexpr int kServerErrorCode = -32000;
// Closing must not hang on a server that stopped answering.
constexpr long kDeleteTimeoutS = 3;

std::string scheme_and_authority(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_request(const json& m) {
    return m.is_object() && m.contains("method") && m.contains("id");
}

json error_response(const json& request, const std::string& text, long code) {
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    reply["error"] = json{{"code", code}, {"message", text}};
    return reply;
}

// What a failed POST means for a user: the code of the answer its request gets.
long failure_code(const http::Response& resp) {
    switch (resp.error_kind) {
        case http::ErrorKind::Connect:
            return kRefused;
        case http::ErrorKind::Timeout:
            return kTimedOut;
        case http::ErrorKind::None:
            return resp.ok() ? kBadReply : kHttpStatus;
        default:
            return kServerErrorCode;
    }
}

// Queues messages for a thread that sends them one after another. Subclasses say how one
// message goes out; the queue, the thread and the cancel flag are shared.
class QueuedHttpTransport : public Transport {
  public:
    ~QueuedHttpTransport() override = default;

    void send(const json& message) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_ || gone_)
                throw McpError("ConnectionError",
                               "connection closed" + (reason_.empty() ? "" : ": " + reason_));
            if (!started_) throw McpError("ConnectionError", "connection not started");
            // A call the session gave up on need not hold up the ones behind it.
            if (message.is_object() && message.value("method", json()) == "notifications/cancelled" &&
                message.contains("params") && message["params"].is_object() && in_flight_id_ &&
                message["params"].value("requestId", json()) == *in_flight_id_)
                abort_post_ = true;
            queue_.push_back(message);
        }
        cv_.notify_all();
    }

  protected:
    void start_sender(MessageSink on_message, ClosedSink on_closed) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        started_ = true;
        sender_ = std::thread([this] { send_loop(); });
    }

    // Raises the flags and joins the sender; returns false when it had been done before.
    bool stop_sender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_) return false;
            closing_ = true;
        }
        closed_flag_ = true;
        abort_post_ = true;
        cv_.notify_all();
        // The closed sink may close the transport from the sender thread itself.
        if (sender_.joinable()) {
            if (sender_.get_id() == std::this_thread::get_id())
                sender_.detach();
            else
                sender_.join();
        }
        return true;
    }

    // Sends one message; returns normally whatever happened (failures are reported).
    virtual void post(const json& message) = 0;

    void deliver(const json& message) {
        if (on_message_) on_message_(message);
    }

    // The server cannot be reached any more: the session fails everything still waiting.
    void server_gone(const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_ || gone_) return;
            gone_ = true;
            reason_ = reason;
        }
        cv_.notify_all();
        qCWarning(lcMcpHttp).noquote() << "connection lost:" << QString::fromStdString(reason);
        if (on_closed_) on_closed_(reason);
    }

    // A POST that failed: the request it carried gets an error answer.
    void post_failed(const json& message, const std::string& text, long code = kServerErrorCode) {
        qCWarning(lcMcpHttp).noquote() << "POST failed:" << QString::fromStdString(text);
        if (is_request(message)) deliver(error_response(message, text, code));
    }

    bool closing() const { return closed_flag_.load(); }

    std::mutex mutex_;
    std::atomic<bool> abort_post_{false};  // the cancel flag of the POST in flight
    std::atomic<bool> closed_flag_{false};
    std::optional<json> in_flight_id_;  // guarded by mutex_

  private:
    void send_loop() {
        for (;;) {
            json message;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return closing_ || gone_ || !queue_.empty(); });
                if (closing_ || gone_) return;
                message = std::move(queue_.front());
                queue_.pop_front();
                in_flight_id_.reset();
                if (is_request(message)) in_flight_id_ = message["id"];
                abort_post_ = closing_;
            }
            post(message);
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_id_.reset();
        }
    }

    std::condition_variable cv_;
    std::deque<json> queue_;
    std::thread sender_;
    MessageSink on_message_;
    ClosedSink on_closed_;
    bool started_ = false;
    bool closing_ = false;
    bool gone_ = false;
    std::string reason_;
};

// Reads JSON-RPC messages out of an event stream as it arrives.
class EventReader {
  public:
    explicit EventReader(std::function<void(const std::string& event, const std::string& data)> on_event)
        : on_event_(std::move(on_event)) {}
    void feed(const char* data, std::size_t size) {
        parser_.feed(std::string_view(data, size),
                     [this](const sse::Event& ev) { on_event_(ev.event, ev.data); });
    }

  private:
    sse::Parser parser_;
    std::function<void(const std::string&, const std::string&)> on_event_;
};

class StreamableHttpTransport : public QueuedHttpTransport {
  public:
    StreamableHttpTransport(std::string url, HeaderList headers)
        : url_(std::move(url)), extra_(std::move(headers)) {}
    ~StreamableHttpTransport() override { close(); }

    void start(MessageSink on_message, ClosedSink on_closed) override {
        start_sender(std::move(on_message), std::move(on_closed));
    }

    void set_protocol_version(const std::string& version) override {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = version;
    }

    void close() override {
        if (!stop_sender()) return;
        std::string session;
        http::Headers headers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session = session_id_;
            headers = common_headers();
        }
        if (session.empty()) return;
        // Tells the server it may drop the session; a server that is gone changes nothing.
        http::Request req;
        req.method = "DELETE";
        req.url = url_;
        req.headers = headers;
        req.connect_timeout_s = kDeleteTimeoutS;
        req.idle_timeout_s = kDeleteTimeoutS;
        const http::Response resp = http::perform(req);
        if (!resp.ok() && resp.status != 405)
            qCDebug(lcMcpHttp).noquote()
                << "DELETE of the session:" << QString::fromStdString(http::describe_failure(resp, req));
    }

  protected:
    void post(const json& message) override {
        if (message.value("method", json()) == "initialize") {
            std::lock_guard<std::mutex> lock(mutex_);
            init_request_ = message;
        } else if (message.value("method", json()) == "notifications/initialized") {
            std::lock_guard<std::mutex> lock(mutex_);
            initialized_note_ = message;
        }
        auto sink = [this](const json& m) { deliver(m); };
        Exchange x = exchange(message, sink);
        if (closing()) return;
        // The server forgot our session (it restarted or expired it): a new handshake under
        // the hood, then the message once more.
        if (x.resp.transport_ok() && x.resp.status == 404 && x.had_session) {
            if (!reinitialise()) {
                const std::string text = "HTTP 404: the server ended the session";
                post_failed(message, text);
                server_gone(text);
                return;
            }
            // The new handshake ended with that notification already.
            if (message.value("method", json()) == "notifications/initialized") return;
            x = exchange(message, sink);
            if (closing()) return;
        }
        if (x.resp.error_kind == http::ErrorKind::Aborted && x.answered) return;
        if (x.resp.error_kind == http::ErrorKind::Cancelled) {
            post_failed(message, "request cancelled");
            return;
        }
        if (!x.resp.transport_ok()) {
            const std::string text = http::describe_failure(x.resp, x.req);
            post_failed(message, text, failure_code(x.resp));
            // Refused, or cut off in the middle of the reply: the server is not there any more.
            if (x.resp.error_kind == http::ErrorKind::Connect ||
                x.resp.error_kind == http::ErrorKind::Transport)
                server_gone(text);
            return;
        }
        if (x.resp.status == 404 && x.had_session) {
            const std::string text = "HTTP 404: the server ended the session";
            post_failed(message, text);
            server_gone(text);
            return;
        }
        if (!x.resp.ok()) {
            post_failed(message, http::describe_failure(x.resp, x.req), kHttpStatus);
            return;
        }
        if (x.malformed) {
            post_failed(message, "malformed JSON reply from the server", kBadReply);
            return;
        }
        if (is_request(message) && !x.answered)
            post_failed(message,
                        "HTTP " + std::to_string(x.resp.status) + " without an answer to the request",
                        kBadReply);
    }

  private:
    struct Exchange {
        http::Request req;
        http::Response resp;
        bool answered = false;  // the answer to the request came
        bool malformed = false;
        bool had_session = false;
    };

    // One POST and what came back; every message read goes to `sink`.
    Exchange exchange(const json& message, const std::function<void(const json&)>& sink) {
        Exchange x;
        http::Request& req = x.req;
        req.method = "POST";
        req.url = url_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            req.headers = common_headers();
            x.had_session = !session_id_.empty();
        }
        req.headers.emplace_back("Accept", "application/json, text/event-stream");
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
        // The session bounds each call by its own time limit and cancels the POST when it gives up.
        req.idle_timeout_s = 0;
        req.cancel = &abort_post_;

        const json want_id = is_request(message) ? message["id"] : json();
        auto take = [&](const json& m) {
            if (!want_id.is_null() && !m.contains("method") && m.value("id", json()) == want_id)
                x.answered = true;
            sink(m);
        };
        // The reply is one JSON body or an event stream; its first byte tells which (the
        // headers are not known while the body streams in).
        enum class Mode { Unknown, Json, Events } mode = Mode::Unknown;
        std::string json_body;
        EventReader events([&](const std::string& event, const std::string& data) {
            if (event != "message") return;
            for (const json& m : parse_messages(data)) take(m);
        });
        req.on_chunk = [&](const char* data, std::size_t size) {
            if (mode == Mode::Unknown) {
                std::size_t i = 0;
                while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
                    ++i;
                if (i < size) mode = (data[i] == '{' || data[i] == '[') ? Mode::Json : Mode::Events;
            }
            if (mode == Mode::Events) {
                events.feed(data, size);
                // The stream has done its work once our answer came; a server that keeps it
                // open must not hold up the next message.
                return !x.answered;
            }
            json_body.append(data, size);
            return true;
        };
        x.resp = http::perform(req);
        if (x.resp.ok() || (x.resp.error_kind == http::ErrorKind::Aborted && x.answered))
            remember_session(x.resp);
        if (x.resp.ok() && mode == Mode::Json) {
            const auto messages = parse_messages(json_body);
            x.malformed = messages.empty();
            for (const json& m : messages) take(m);
        }
        req.on_chunk = nullptr;  // it refers to this call's locals
        return x;
    }

    // Repeats the handshake the session made, under an id of our own so that its answer is
    // not taken for one of the session's.
    bool reinitialise() {
        json init, note;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!init_request_) return false;
            init = *init_request_;
            note = initialized_note_ ? *initialized_note_
                                     : json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
            session_id_.clear();
        }
        init["id"] = "lumora-reinitialize-" + std::to_string(++reinitialisations_);
        qCInfo(lcMcpHttp) << "the server ended the session; initialising again";
        const Exchange x = exchange(init, [&](const json& m) {
            if (m.value("id", json()) != init["id"]) deliver(m);
        });
        if (closing() || !x.resp.ok() || !x.answered) return false;
        const Exchange n = exchange(note, [this](const json& m) { deliver(m); });
        return n.resp.ok();
    }

    http::Headers common_headers() const {
        http::Headers h(extra_.begin(), extra_.end());
        if (!session_id_.empty()) h.emplace_back("Mcp-Session-Id", session_id_);
        if (!version_.empty()) h.emplace_back("MCP-Protocol-Version", version_);
        return h;
    }

    void remember_session(const http::Response& resp) {
        const std::string id = resp.header("Mcp-Session-Id");
        // Only visible ASCII is allowed in the id; anything else would break our headers.
        if (id.empty() || id.size() > 1024) return;
        for (unsigned char c : id)
            if (c < 0x21 || c > 0x7E) return;
        std::lock_guard<std::mutex> lock(mutex_);
        session_id_ = id;
    }

    const std::string url_;
    const HeaderList extra_;
    std::string session_id_;                // guarded by mutex_
    std::string version_;                   // guarded by mutex_
    std::optional<json> init_request_;      // guarded by mutex_
    std::optional<json> initialized_note_;  // guarded by mutex_
    int reinitialisations_ = 0;             // sender thread only
};

// The endpoint URL as the server named it, against the stream's URL; empty when it would
// send our messages to another origin (scheme, host or port).
std::string resolve_endpoint(const std::string& base, const std::string& raw) {
    std::string ref = raw;
    const auto b = ref.find_first_not_of(" \t\r\n");
    const auto e = ref.find_last_not_of(" \t\r\n");
    ref = b == std::string::npos ? std::string() : ref.substr(b, e - b + 1);
    const std::string origin = scheme_and_authority(base);
    if (ref.empty() || origin.empty()) return std::string();
    for (unsigned char c : ref)
        if (c < 0x21 || c == 0x7F) return std::string();
    std::string out;
    if (ref.find("://") != std::string::npos && ref.find("://") < ref.find_first_of("/?#")) {
        out = ref;
    } else if (ref.rfind("//", 0) == 0) {
        out = base.substr(0, base.find("://") + 1) + ref;
    } else if (ref[0] == '/') {
        out = origin + ref;
    } else {
        std::string path = base.substr(origin.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (ref[0] == '?') {
            out = origin + path + ref;
        } else {
            const auto slash = path.rfind('/');
            out = origin + (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + ref;
        }
    }
    const std::string out_origin = scheme_and_authority(out);
    if (lower_ascii(out_origin) != lower_ascii(origin)) return std::string();
    return out;
}

class SseTransport : public QueuedHttpTransport {
  public:
    SseTransport(std::string url, int connect_timeout_ms, HeaderList headers)
        : url_(std::move(url)), connect_timeout_ms_(connect_timeout_ms), extra_(std::move(headers)) {}
    ~SseTransport() override { close(); }

    void start(MessageSink on_message, ClosedSink on_closed) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reader_.joinable()) return;
        }
        start_sender(std::move(on_message), std::move(on_closed));
        reader_ = std::thread([this] { read_stream(); });
        std::unique_lock<std::mutex> lock(mutex_);
        const bool settled =
            endpoint_cv_.wait_for(lock, std::chrono::milliseconds(std::max(0, connect_timeout_ms_)),
                                  [&] { return !endpoint_.empty() || stream_ended_; });
        const std::string failure = stream_failure_;
        const long code = stream_code_;
        const bool have_endpoint = !endpoint_.empty();
        lock.unlock();
        if (have_endpoint) return;
        close();
        if (!settled)
            throw McpError(
                "ConnectionError",
                "the server sent no endpoint event within " + std::to_string(connect_timeout_ms_) + " ms",
                kTimedOut);
        throw McpError("ConnectionError",
                       failure.empty() ? "the event stream ended before the endpoint event" : failure, code);
    }

    void close() override {
        if (!stop_sender()) return;
        stream_cancel_ = true;
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();
            else
                reader_.join();
        }
    }

  protected:
    void post(const json& message) override {
        http::Request req;
        req.method = "POST";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            req.url = endpoint_;
        }
        // resolve_endpoint kept the endpoint on the server's own origin: its headers may go there.
        req.headers.assign(extra_.begin(), extra_.end());
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
        req.idle_timeout_s = 60;
        req.cancel = &abort_post_;
        const http::Response resp = http::perform(req);
        if (closing()) return;
        if (!resp.ok()) {
            const std::string text = http::describe_failure(resp, req);
            post_failed(message, text, failure_code(resp));
            if (resp.error_kind == http::ErrorKind::Connect) server_gone(text);
            return;
        }
        // Answers come on the event stream; a server that answers in the reply is heard too.
        for (const json& m : parse_messages(resp.body)) deliver(m);
    }

  private:
    void read_stream() {
        http::Request req;
        req.url = url_;
        req.headers.assign(extra_.begin(), extra_.end());
        req.headers.emplace_back("Accept", "text/event-stream");
        req.headers.emplace_back("Cache-Control", "no-cache");
        req.idle_timeout_s = 0;  // the stream may be quiet for as long as the session lasts
        req.connect_timeout_s = std::max<long>(1, (connect_timeout_ms_ + 999) / 1000);
        req.cancel = &stream_cancel_;
        EventReader events([this](const std::string& event, const std::string& data) {
            if (event == "endpoint") {
                on_endpoint(data);
            } else if (event == "message") {
                for (const json& m : parse_messages(data)) deliver(m);
            }
        });
        req.on_chunk = [&](const char* data, std::size_t size) {
            events.feed(data, size);
            return true;
        };
        const http::Response resp = http::perform(req);
        std::string reason;
        if (!resp.transport_ok())
            reason = resp.error;
        else if (!resp.ok())
            reason = http::describe_failure(resp, req);
        else
            reason = "the server ended the event stream";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stream_ended_ = true;
            stream_failure_ = reason;
            // A stream that ended normally before naming its endpoint is no MCP server.
            stream_code_ = resp.transport_ok() && resp.ok() ? kBadReply : failure_code(resp);
        }
        endpoint_cv_.notify_all();
        if (closing()) return;
        qCWarning(lcMcpHttp).noquote() << "event stream closed:" << QString::fromStdString(reason);
        // Nothing more can be answered: stop the sender too, then tell the session.
        server_gone(reason);
    }

    void on_endpoint(const std::string& data) {
        std::string target = resolve_endpoint(url_, data);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!endpoint_.empty()) return;  // only the first one counts
        if (target.empty()) {
            qCWarning(lcMcpHttp).noquote()
                << "endpoint event ignored:" << QString::fromStdString(text::left(data, 200));
            return;
        }
        endpoint_ = std::move(target);
        endpoint_cv_.notify_all();
    }

    const std::string url_;
    const int connect_timeout_ms_;
    const HeaderList extra_;
    std::thread reader_;
    std::atomic<bool> stream_cancel_{false};
    std::condition_variable endpoint_cv_;
    std::string endpoint_;  // guarded by mutex_
    bool stream_ended_ = false;
    std::string stream_failure_;
    long stream_code_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_streamable_http_transport(const std::string& url, HeaderList headers) {
    return std::make_unique<StreamableHttpTransport>(url, std::move(headers));
}

std::unique_ptr<Transport> make_sse_transport(const std::string& url, int connect_timeout_ms,
                                              HeaderList headers) {
    return std::make_unique<SseTransport>(url, connect_timeout_ms, std::move(headers));
}

}  // namespace lumora::mcp
