/*
 * Runs a fake chat, embeddings and image provider on the loopback interface, with one background
 * thread serving both OpenAI-style and Ollama-style routes. Every route first records the request,
 * then answers from a queue of raw replies kept for that exact path, and otherwise from scripted
 * chats, deterministic embeddings or generated image URLs. The route lambdas and the public
 * setters share one State through a shared_ptr guarded by a single mutex. The State's stopping
 * flag and condition variable let stalled or dripping responses end early when the fake is
 * destroyed. A chat is chosen in this order: the handler, needle rules, the responder (only while
 * the chat queue is empty), queued chats, then the default; it is then rendered as SSE chunks,
 * NDJSON lines or one JSON body.
 */
#include "fakes/fake_provider.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace lumora::fakes {
namespace {

// Folds ASCII letters only. Headers are stored and looked up through this, so header names match
// regardless of case.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Splits UTF-8 text into pieces of at most n code points.
std::vector<std::string> pieces(const std::string& s, std::size_t n) {
    // A code point starts at any byte that is not a continuation byte (10xxxxxx). A new piece
    // opens before such a byte once n are counted, so a multibyte character is never split. For
    // example, "héllo" with n=2 gives "hé", "ll", "o". An empty string gives no pieces at all.
    std::vector<std::string> out;
    if (n == 0) n = 1;
    std::string cur;
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            if (count == n) {
                out.push_back(cur);
                cur.clear();
                count = 0;
            }
            ++count;
        }
        cur += s[i];
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A tool call without a scripted id gets "call_" plus its position, e.g. "call_0".
std::string call_id(const FakeToolCall& c, std::size_t i) {
    return c.id.empty() ? "call_" + std::to_string(i) : c.id;
}

// An explicit finish reason wins; otherwise it is "tool_calls" when the script has any tool calls,
// else "stop".
std::string finish_reason(const ChatScript& s) {
    if (!s.finish_reason.empty()) return s.finish_reason;
    return s.tool_calls.empty() ? "stop" : "tool_calls";
}

// The error type follows the status: 429 is a rate limit, 500 and above a server error, anything
// else an invalid request. The code field is the status as a string.
std::string error_body(const std::string& message, int status) {
    const char* type = status == 429   ? "rate_limit_exceeded"
                       : status >= 500 ? "server_error"
                                       : "invalid_request_error";
    return fjson{{"error", {{"message", message}, {"type", type}, {"code", std::to_string(status)}}}}.dump();
}

fjson chunk_event(const std::string& model, const fjson& delta, const fjson& finish) {
    return fjson{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", model},
        {"choices", fjson::array({fjson{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// Events go out in a fixed order: a role chunk, then reasoning pieces, then content pieces. Each
// tool call comes next as a header chunk (id, name, empty arguments) followed by argument
// fragments sharing its index. A finish chunk and the [DONE] marker close the stream. Each event
// is framed as "data: ...\n\n".
std::vector<std::string> openai_stream_events(const ChatScript& s, const std::string& model) {
    std::vector<std::string> ev;
    auto push = [&](const fjson& j) { ev.push_back("data: " + j.dump() + "\n\n"); };
    push(chunk_event(model, fjson{{"role", "assistant"}, {"content", ""}}, nullptr));
    for (const auto& p : pieces(s.reasoning, s.piece_size))
        push(chunk_event(model, fjson{{"content", nullptr}, {"reasoning_content", p}}, nullptr));
    for (const auto& p : pieces(s.content, s.piece_size))
        push(chunk_event(model, fjson{{"content", p}}, nullptr));
    for (std::size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& c = s.tool_calls[i];
        fjson first = {{"index", i},
                       {"id", call_id(c, i)},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", ""}}}};
        push(chunk_event(model, fjson{{"tool_calls", fjson::array({first})}}, nullptr));
        for (const auto& p : pieces(c.arguments, s.piece_size)) {
            fjson frag = {{"index", i}, {"function", {{"arguments", p}}}};
            push(chunk_event(model, fjson{{"tool_calls", fjson::array({frag})}}, nullptr));
        }
    }
    push(chunk_event(model, fjson::object(), finish_reason(s)));
    ev.push_back("data: [DONE]\n\n");
    return ev;
}

fjson openai_completion(const ChatScript& s, const std::string& model) {
    fjson msg = {{"role", "assistant"},
                 {"content", s.content.empty() && !s.tool_calls.empty() ? fjson() : fjson(s.content)}};
    if (!s.reasoning.empty()) msg["reasoning_content"] = s.reasoning;
    if (!s.tool_calls.empty()) {
        fjson calls = fjson::array();
        for (std::size_t i = 0; i < s.tool_calls.size(); ++i) {
            const auto& c = s.tool_calls[i];
            calls.push_back({{"id", call_id(c, i)},
                             {"type", "function"},
                             {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        }
        msg["tool_calls"] = calls;
    }
    return fjson{{"id", "chatcmpl-fake"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", model},
                 {"choices",
                  fjson::array({fjson{{"index", 0}, {"message", msg}, {"finish_reason", finish_reason(s)}}})},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 10}, {"total_tokens", 20}}}};
}

fjson ollama_message(const std::string& content, const std::string& thinking) {
    fjson m = {{"role", "assistant"}, {"content", content}};
    if (!thinking.empty()) m["thinking"] = thinking;
    return m;
}

fjson ollama_tool_calls(const ChatScript& s) {
    fjson calls = fjson::array();
    for (const auto& c : s.tool_calls) {
        // Ollama arguments are sent as a JSON value: empty arguments become {}, and text that does
        // not parse is passed on as a plain string.
        fjson args = fjson::parse(c.arguments.empty() ? "{}" : c.arguments, nullptr, false);
        if (args.is_discarded()) args = c.arguments;
        calls.push_back({{"function", {{"name", c.name}, {"arguments", args}}}});
    }
    return calls;
}

// Emits one line per reasoning piece (as thinking) and per content piece, then a single line
// holding all tool calls, then a final line with done set.
std::vector<std::string> ollama_stream_lines(const ChatScript& s, const std::string& model) {
    std::vector<std::string> lines;
    auto line = [&](fjson msg, bool done) {
        fjson j = {{"model", model},
                   {"created_at", "2024-01-01T00:00:00Z"},
                   {"message", std::move(msg)},
                   {"done", done}};
        // "tool_calls" is reported as "stop"; any other reason, scripted or default, passes
        // through unchanged.
        if (done) j["done_reason"] = finish_reason(s) == "tool_calls" ? "stop" : finish_reason(s);
        lines.push_back(j.dump() + "\n");
    };
    for (const auto& p : pieces(s.reasoning, s.piece_size)) line(ollama_message("", p), false);
    for (const auto& p : pieces(s.content, s.piece_size)) line(ollama_message(p, ""), false);
    if (!s.tool_calls.empty()) {
        fjson m = ollama_message("", "");
        m["tool_calls"] = ollama_tool_calls(s);
        line(m, false);
    }
    line(ollama_message("", ""), true);
    return lines;
}

float unit_from(std::uint64_t& state) {
    // Steps the 64-bit state with a multiply-add that wraps. The top 24 bits are always
    // non-negative in an int32, so the result lies in 0.000 to 0.999 in steps of 0.001.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<std::int32_t>(state >> 40) % 1000) / 1000.0f;
}

}  // namespace

// Shared by the fake and every route lambda; all fields are guarded by mutex.
struct FakeProvider::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Scripts consumed one per chat request, oldest first.
    std::deque<ChatScript> chats;
    // A needle is matched as a plain substring of the raw request body. Its queued scripts are
    // used first, and its standing script after they run out.
    struct Rule {
        std::string needle;
        std::deque<ChatScript> queued;
        std::unique_ptr<ChatScript> standing;
    };
    std::vector<Rule> rules;
    std::function<std::optional<ChatScript>(const RecordedRequest&)> handler;
    ChatScript default_chat = ChatScript::text("这是模拟回复。");
    std::function<std::optional<ChatScript>(const fjson& body)> responder;
    // Keyed by exact request path, without the query; each reply is used once.
    std::map<std::string, std::deque<RawReply>> raw;
    // True by default, so embedding entries come back in reverse input order while each keeps its
    // correct index.
    bool reversed = true;
    bool by_words = false;
    int image_counter = 0;
    std::vector<RecordedRequest> log;
    std::function<void(const RecordedRequest&)> observer;

    // Waits up to ms; returns false when the fake is shutting down.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // With a predicate, wait_for returns true once stopping is set. So pause returns false on
        // shutdown and true after waiting the full time.
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
};

ChatScript ChatScript::text(std::string content) {
    ChatScript s;
    s.content = std::move(content);
    return s;
}

ChatScript ChatScript::tools(std::vector<FakeToolCall> calls, std::string content) {
    ChatScript s;
    s.tool_calls = std::move(calls);
    s.content = std::move(content);
    return s;
}

ChatScript ChatScript::error(int status, std::string message) {
    ChatScript s;
    s.status = status;
    s.error_message = std::move(message);
    return s;
}

ChatScript ChatScript::from_json(const fjson& j) {
    ChatScript s;
    if (!j.is_object()) throw std::runtime_error("a script entry must be an object");
    s.content = j.value("content", "");
    s.reasoning = j.value("reasoning", "");
    s.status = j.value("status", 200);
    // Status is read first, so a status of 400 or above without an "error" field gets "scripted
    // error".
    s.error_message = j.value("error", s.status >= 400 ? "scripted error" : "");
    s.finish_reason = j.value("finish_reason", "");
    // Defaults: pieces of 4 code points, a 60000 ms stall, no drip.
    s.piece_size = j.value("piece_size", static_cast<std::size_t>(4));
    s.stall_ms = j.value("stall_ms", 60000);
    s.drip_ms = j.value("drip_ms", 0);
    const std::string fault = j.value("fault", "");
    // Only "cut" and "stall" are accepted; any other non-empty name throws.
    if (fault == "cut")
        s.fault = Fault::CutHalfway;
    else if (fault == "stall")
        s.fault = Fault::Stall;
    else if (!fault.empty())
        throw std::runtime_error("unknown fault: " + fault);
    if (j.contains("tool_calls")) {
        for (const auto& c : j["tool_calls"]) {
            FakeToolCall t;
            t.id = c.value("id", "");
            t.name = c.value("name", "");
            // String arguments are kept verbatim; an object or any other value is stored as its
            // JSON text.
            if (c.contains("arguments"))
                t.arguments =
                    c["arguments"].is_string() ? c["arguments"].get<std::string>() : c["arguments"].dump();
            s.tool_calls.push_back(std::move(t));
        }
    }
    return s;
}

bool RecordedRequest::has_header(const std::string& name) const {
    // record stores header names in lower case, so the name asked for is lowered too.
    return headers.count(lower(name)) > 0;
}

std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

FakeProvider::FakeProvider() {
    start(0);
}
FakeProvider::FakeProvider(int port) {
    start(port);
}

void FakeProvider::start(int port) {
    // Routes are installed before binding. Port 0 lets the system pick a free port, which is then
    // read back.
    server_ = std::make_unique<httplib::Server>();
    state_ = std::make_shared<State>();
    setup_routes();
    if (port > 0) {
        if (!server_->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        port_ = port;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    }
    // listen runs on its own thread. The loop after it waits until the server reports running, so
    // requests made right after construction are served.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stopping is set and signalled before stop(), so any handler paused in a stall or drip returns at
// once and the server thread can be joined.
FakeProvider::~FakeProvider() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::root_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeProvider::base_url() const {
    return root_url() + "/v1";
}

void FakeProvider::push_chat(ChatScript script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->chats.push_back(std::move(script));
}

// Appends to the rule that already has this needle, or adds a new rule at the end. Rules are
// checked in the order they were created.
void FakeProvider::push_chat_for(const std::string& needle, ChatScript script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& r : state_->rules)
        if (r.needle == needle) return r.queued.push_back(std::move(script));
    state_->rules.push_back({needle, {}, nullptr});
    state_->rules.back().queued.push_back(std::move(script));
}

// Replaces the rule's standing script and leaves its queue as it is.
void FakeProvider::set_chat_for(const std::string& needle, ChatScript script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& r : state_->rules)
        if (r.needle == needle) {
            r.standing = std::make_unique<ChatScript>(std::move(script));
            return;
        }
    state_->rules.push_back({needle, {}, std::make_unique<ChatScript>(std::move(script))});
}

void FakeProvider::set_chat_handler(
    std::function<std::optional<ChatScript>(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

void FakeProvider::set_default_chat(ChatScript script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->default_chat = std::move(script);
}

// Answers only when the last message has role "user", with one tool call whose id is call_fake_N;
// N starts at 0 and is shared by every copy of the function through the shared counter. Any other
// body gives nullopt, so next_chat falls back to the default chat.
std::function<std::optional<ChatScript>(const fjson& body)> tool_call_per_turn(std::string tool,
                                                                               std::string arguments) {
    auto turn = std::make_shared<int>(0);
    return [tool = std::move(tool), arguments = std::move(arguments),
            turn](const fjson& body) -> std::optional<ChatScript> {
        const fjson messages = body.is_object() ? body.value("messages", fjson::array()) : fjson::array();
        if (!messages.is_array() || messages.empty() || !messages.back().is_object()) return std::nullopt;
        if (messages.back().value("role", "") != "user") return std::nullopt;
        return ChatScript::tools({{"call_fake_" + std::to_string((*turn)++), tool, arguments}});
    };
}

void FakeProvider::set_chat_responder(std::function<std::optional<ChatScript>(const fjson& body)> responder) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->responder = std::move(responder);
}

void FakeProvider::push_reply(const std::string& path, RawReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->raw[path].push_back(std::move(reply));
}

void FakeProvider::set_embeddings_reversed(bool reversed) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reversed = reversed;
}

std::vector<float> FakeProvider::embedding_for(const std::string& text, int dimensions) {
    // Hashes the text's bytes into a 64-bit seed, then fills each dimension from unit_from. Equal
    // text and dimensions always give the same vector, and fewer than 1 dimension gives one.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    std::vector<float> v(static_cast<std::size_t>(std::max(dimensions, 1)));
    for (auto& x : v) x = unit_from(h);
    return v;
}

void FakeProvider::set_embeddings_by_words(bool by_words) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->by_words = by_words;
}

// Counts adjacent code-point pairs into hashed buckets, so texts sharing pairs get similar
// vectors. For example, "abc" adds 1.0 for "ab" and 1.0 for "bc". Text with fewer than two code
// points gets no counts.
std::vector<float> FakeProvider::word_embedding_for(const std::string& text, int dimensions) {
    // Code points, ASCII letters folded to lower case.
    std::vector<std::string> points;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. A stray continuation byte counts as a one-byte
        // point, and substr clamps a sequence cut short at the end.
        if (c >= 0xF0)
            n = 4;
        else if (c >= 0xE0)
            n = 3;
        else if (c >= 0xC0)
            n = 2;
        std::string p = text.substr(i, n);
        if (n == 1) p[0] = static_cast<char>(std::tolower(c));
        points.push_back(std::move(p));
        i += n;
    }
    std::vector<float> v(static_cast<std::size_t>(std::max(dimensions, 1)), 0.0f);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        std::uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : points[i] + points[i + 1]) h = (h ^ c) * 1099511628211ULL;
        v[h % v.size()] += 1.0f;
    }
    v[0] += 0.001f;  // never the zero vector
    return v;
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
}

// Matches the suffix against the path without its query, on a snapshot copy of the log.
std::vector<RecordedRequest> FakeProvider::requests_to(const std::string& suffix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path.size() >= suffix.size() &&
            r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(r);
    return out;
}

std::size_t FakeProvider::request_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log.size();
}

void FakeProvider::clear_requests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
}

void FakeProvider::set_observer(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observer = std::move(observer);
}

void FakeProvider::setup_routes() {
    // Each lambda captures its own copy of the pointer, so the state outlives any handler still
    // running.
    std::shared_ptr<State> st = state_;

    // A body that is not JSON is recorded as null. The observer is copied under the lock but
    // called outside it, so it may call back into the fake, for example requests(), without
    // deadlocking.
    auto record = [st](const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query[k] = v;
        for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
        r.body = req.body;
        r.json = fjson::parse(req.body, nullptr, false);
        if (r.json.is_discarded()) r.json = nullptr;
        std::function<void(const RecordedRequest&)> observer;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->log.push_back(r);
            observer = st->observer;
        }
        if (observer) observer(r);
        return r;
    };

    auto take_raw = [st](const std::string& path, RawReply* out) {
        std::lock_guard<std::mutex> lock(st->mutex);
        auto it = st->raw.find(path);
        if (it == st->raw.end() || it->second.empty()) return false;
        *out = std::move(it->second.front());
        it->second.pop_front();
        return true;
    };

    // A stall waits first and then sends the reply normally; on shutdown it returns and leaves the
    // response untouched. A cut writes the first half of the body as one chunk and then returns
    // false, which aborts the connection.
    auto send_raw = [st](const RawReply& raw, httplib::Response& res) {
        if (raw.fault == Fault::Stall && !st->pause(raw.stall_ms)) return;
        res.status = raw.status;
        for (const auto& [k, v] : raw.headers) res.set_header(k, v);
        if (raw.fault == Fault::CutHalfway) {
            const std::string half = raw.body.substr(0, raw.body.size() / 2);
            res.set_chunked_content_provider(raw.content_type,
                                             [half](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) sink.write(half.data(), half.size());
                                                 return offset == 0 && !half.empty() ? true : false;
                                             });
            return;
        }
        res.set_content(raw.body, raw.content_type);
    };

    // Streams `parts`, honouring the script's faults; the connection is dropped for a cut.
    auto stream_parts = [st](httplib::Response& res, const std::string& type, std::vector<std::string> parts,
                             const ChatScript& s) {
        // Joins the parts only to measure the cut point: half the total bytes for a cut, otherwise
        // everything. For example, three 10-byte parts with a cut at 15 send the first part, send
        // 5 bytes of the second, then abort.
        std::string all;
        for (const auto& p : parts) all += p;
        const std::size_t cut_at = s.fault == Fault::CutHalfway ? all.size() / 2 : all.size();
        auto sent = std::make_shared<std::size_t>(0);
        auto index = std::make_shared<std::size_t>(0);
        const int drip = s.drip_ms;
        res.set_chunked_content_provider(type, [st, parts = std::move(parts), cut_at, sent, index, drip](
                                                   std::size_t, httplib::DataSink& sink) {
            if (*index >= parts.size()) {
                sink.done();
                return true;
            }
            // The drip delay falls between parts, never before the first; a shutdown during the
            // wait drops the stream.
            if (drip > 0 && *index > 0 && !st->pause(drip)) return false;
            std::string p = parts[(*index)++];
            // The part that would cross the cut point is trimmed to fit, and returning false drops
            // the connection.
            if (*sent + p.size() > cut_at) {
                p.resize(cut_at - *sent);
                if (!p.empty()) sink.write(p.data(), p.size());
                return false;
            }
            *sent += p.size();
            return sink.write(p.data(), p.size());
        });
    };

    // The handler is copied under the lock and called without it, so it may use the fake. The
    // rules, the responder and the queue are then checked under the lock.
    auto next_chat = [st](const RecordedRequest& r) {
        std::function<std::optional<ChatScript>(const RecordedRequest&)> handler;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            handler = st->handler;
        }
        if (handler)
            if (auto s = handler(r)) return *s;
        const std::string& body = r.body;
        std::lock_guard<std::mutex> lock(st->mutex);
        for (auto& rule : st->rules) {
            if (body.find(rule.needle) == std::string::npos) continue;
            if (!rule.queued.empty()) {
                ChatScript s = std::move(rule.queued.front());
                rule.queued.pop_front();
                return s;
            }
            if (rule.standing) return *rule.standing;
        }
        // The responder is asked only when no queued chat is waiting; nullopt falls through to the
        // default chat.
        if (st->chats.empty() && st->responder) {
            if (auto answer = st->responder(r.json)) return *answer;
        }
        if (st->chats.empty()) return st->default_chat;
        ChatScript s = std::move(st->chats.front());
        st->chats.pop_front();
        return s;
    };

    // Returns false once the response is complete (a scripted error) or on shutdown. Scripted
    // headers are set even on errors.
    auto chat_prelude = [st](const ChatScript& s, httplib::Response& res) {
        if (s.fault == Fault::Stall && !st->pause(s.stall_ms)) return false;
        for (const auto& [k, v] : s.headers) res.set_header(k, v);
        if (s.status >= 300) {
            res.status = s.status;
            res.set_content(error_body(s.error_message, s.status), "application/json");
            return false;
        }
        return true;
    };

    server_->Post(R"(.*/chat/completions)", [=](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest r = record(req);
        RawReply raw;
        // A raw reply queued for this path takes precedence over every chat script.
        if (take_raw(req.path, &raw)) return send_raw(raw, res);
        const ChatScript s = next_chat(r);
        if (!chat_prelude(s, res)) return;
        const std::string model = r.json.is_object() ? r.json.value("model", "fake-model") : "fake-model";
        const bool stream = r.json.is_object() && r.json.value("stream", false);
        if (stream) {
            stream_parts(res, "text/event-stream", openai_stream_events(s, model), s);
        } else if (s.fault == Fault::CutHalfway) {
            // A non-streamed cut sends the JSON body through stream_parts, so only half of it
            // arrives before the drop.
            stream_parts(res, "application/json", {openai_completion(s, model).dump()}, s);
        } else {
            res.set_content(openai_completion(s, model).dump(), "application/json");
        }
    });

    server_->Post("/api/chat", [=](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest r = record(req);
        RawReply raw;
        if (take_raw(req.path, &raw)) return send_raw(raw, res);
        const ChatScript s = next_chat(r);
        // This route applies the stall and the scripted error itself, using Ollama's shape,
        // {"error": message}.
        if (s.fault == Fault::Stall && !st->pause(s.stall_ms)) return;
        if (s.status >= 300) {
            res.status = s.status;
            res.set_content(fjson{{"error", s.error_message}}.dump(), "application/json");
            return;
        }
        const std::string model = r.json.is_object() ? r.json.value("model", "fake-model") : "fake-model";
        // Streaming is the default here: it applies when the field is absent or the body is not an
        // object.
        const bool stream = !r.json.is_object() || r.json.value("stream", true);
        if (stream) {
            stream_parts(res, "application/x-ndjson", ollama_stream_lines(s, model), s);
        } else {
            fjson m = ollama_message(s.content, s.reasoning);
            if (!s.tool_calls.empty()) m["tool_calls"] = ollama_tool_calls(s);
            // The non-streamed reply always reports "stop", whatever the script's finish reason.
            res.set_content(
                fjson{{"model", model}, {"message", m}, {"done", true}, {"done_reason", "stop"}}.dump(),
                "application/json");
        }
    });

    server_->Post(R"(.*/embeddings)", [=](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest r = record(req);
        RawReply raw;
        // A raw reply marked pass is still consumed from the queue, but the normal embedding
        // answer is sent.
        if (take_raw(req.path, &raw) && !raw.pass) return send_raw(raw, res);
        if (!r.json.is_object() || !r.json.contains("input")) {
            res.status = 400;
            res.set_content(error_body("input is required", 400), "application/json");
            return;
        }
        std::vector<std::string> inputs;
        // Input may be one string or an array; items that are not strings are embedded by their
        // JSON text.
        if (r.json["input"].is_string())
            inputs.push_back(r.json["input"].get<std::string>());
        else
            for (const auto& x : r.json["input"])
                inputs.push_back(x.is_string() ? x.get<std::string>() : x.dump());
        const int dims = r.json.value("dimensions", 1024);
        bool reversed;
        bool by_words;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            reversed = st->reversed;
            by_words = st->by_words;
        }
        fjson data = fjson::array();
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            // With reversed set, the last input comes first; for inputs a, b the entries are index
            // 1, then index 0.
            const std::size_t i = reversed ? inputs.size() - 1 - k : k;
            data.push_back({{"object", "embedding"},
                            {"index", i},
                            {"embedding", by_words ? word_embedding_for(inputs[i], dims)
                                                   : embedding_for(inputs[i], dims)}});
        }
        res.set_content(fjson{{"object", "list"},
                              {"data", data},
                              {"model", r.json.value("model", "")},
                              {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}}
                            .dump(),
                        "application/json");
    });

    // Ollama's embeddings: no dimensions parameter, the model's own size (768 here).
    server_->Post(R"(.*/api/embed)", [=](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest r = record(req);
        RawReply raw;
        if (take_raw(req.path, &raw)) return send_raw(raw, res);
        if (!r.json.is_object() || !r.json.contains("input")) {
            res.status = 400;
            res.set_content(fjson{{"error", "input is required"}}.dump(), "application/json");
            return;
        }
        fjson vectors = fjson::array();
        const fjson& input = r.json["input"];
        // A single input is wrapped in an array. Every vector has 768 dimensions and is built by
        // the same hash as embedding_for.
        for (const auto& x : input.is_array() ? input : fjson::array({input}))
            vectors.push_back(embedding_for(x.is_string() ? x.get<std::string>() : x.dump(), 768));
        res.set_content(fjson{{"model", r.json.value("model", "")}, {"embeddings", vectors}}.dump(),
                        "application/json");
    });

    server_->Post(R"(.*/images/generations)", [=](const httplib::Request& req, httplib::Response& res) {
        record(req);
        RawReply raw;
        if (take_raw(req.path, &raw)) return send_raw(raw, res);
        int n;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            // Counts per call, so URLs run fake-1.png, fake-2.png and so on. They point back at
            // this server, where the fallback answers 404 unless a raw reply is queued for that
            // path.
            n = ++st->image_counter;
        }
        const std::string url =
            "http://127.0.0.1:" + std::to_string(port_) + "/images/fake-" + std::to_string(n) + ".png";
        res.set_content(fjson{{"model", "fake-image"},
                              {"created", 1700000000},
                              {"data", fjson::array({fjson{{"url", url}, {"size", "2048x2048"}}})},
                              {"usage", {{"generated_images", 1}}}}
                            .dump(),
                        "application/json");
    });

    // Any other path answers from its queue of raw replies, else 404.
    auto fallback = [=](const httplib::Request& req, httplib::Response& res) {
        record(req);
        RawReply raw;
        if (take_raw(req.path, &raw)) return send_raw(raw, res);
        res.status = 404;
        res.set_content(error_body("no such route: " + req.path, 404), "application/json");
    };
    // The catch-all routes are registered last, because cpp-httplib tries routes in registration
    // order and the specific routes must match first.
    server_->Get(R"(.*)", fallback);
    server_->Post(R"(.*)", fallback);
}

}  // namespace lumora::fakes
