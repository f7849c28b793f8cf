#pragma once
// A model provider on the loopback interface, for tests, benchmarks and manual runs: OpenAI
// chat completions (plain and SSE, text and tool calls), Ollama's /api/chat and /api/embed, embeddings
// (deterministic vectors, listed out of order) and image generation. Replies are scripted
// per test; faults (error statuses, a stream cut half-way, a stalling server, a slow drip)
// are part of a script. Every request is recorded.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumora::fakes {

using fjson = nlohmann::ordered_json;

struct FakeToolCall {
    std::string id;  // empty: "call_<n>"
    std::string name;
    std::string arguments;  // JSON text as the model writes it
};

enum class Fault {
    None,
    CutHalfway,  // the stream stops after half of its bytes and the connection is dropped
    Stall,       // nothing is sent for stall_ms (or until the fake shuts down)
};

struct ChatScript {
    int status = 200;
    std::string content;
    std::string reasoning;
    std::vector<FakeToolCall> tool_calls;
    std::string error_message;   // the error body's message for a non-2xx status
    std::string finish_reason;   // default: "tool_calls" with calls, else "stop"
    std::size_t piece_size = 4;  // stream: code points per content/argument fragment
    Fault fault = Fault::None;
    int stall_ms = 60000;
    int drip_ms = 0;  // stream: pause between events (a slow but steady stream)
    std::map<std::string, std::string> headers;

    static ChatScript text(std::string content);
    static ChatScript tools(std::vector<FakeToolCall> calls, std::string content = {});
    static ChatScript error(int status, std::string message);
    // {"content", "reasoning", "tool_calls": [{"id", "name", "arguments": object or text}],
    //  "status", "error", "fault": "cut" | "stall", "stall_ms", "drip_ms", "piece_size"}
    static ChatScript from_json(const fjson& j);
};

// A reply for any other route (or to override one of the built-in routes once).
struct RawReply {
    // Lets the route answer as it would without a queued reply: queue one ahead of a fault
    // to fail a later request instead of the next.
    bool pass = false;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fault fault = Fault::None;
    int stall_ms = 60000;
    std::map<std::string, std::string> headers;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    fjson json;  // the parsed body, or null

    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

// A responder that answers every request whose last message is the user's with a call of
// `tool` (arguments as JSON text), and leaves the request carrying the tool's result to the
// default reply: each turn runs the tool once and ends with a text answer.
std::function<std::optional<ChatScript>(const fjson& body)> tool_call_per_turn(std::string tool,
                                                                               std::string arguments = "{}");

class FakeProvider {
  public:
    FakeProvider();  // listens on 127.0.0.1 at a free port
    explicit FakeProvider(int port);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    int port() const { return port_; }
    std::string root_url() const;  // http://127.0.0.1:PORT
    std::string base_url() const;  // root_url() + "/v1"

    // Chat replies are taken in order; when none is queued the default is used.
    void push_chat(ChatScript script);
    void set_default_chat(ChatScript script);
    // Consulted when no reply is queued: the reply for this request body, or nothing for the
    // default. Runs under the fake's lock, so it must not call back into the fake.
    void set_chat_responder(std::function<std::optional<ChatScript>(const fjson& body)> responder);
    // Replies for chat requests whose body contains `needle` (the first rule that matches
    // wins, ahead of the queue above): its queued replies in order, then its standing reply
    // if it has one; with neither left the request falls through to the queue.
    void push_chat_for(const std::string& needle, ChatScript script);
    void set_chat_for(const std::string& needle, ChatScript script);
    // Asked first for every chat request; a reply built from the request itself (tests that
    // must answer with what the caller sent), or nullopt to fall through to the rules above.
    void set_chat_handler(std::function<std::optional<ChatScript>(const RecordedRequest&)> handler);
    // Replies for a path (taken in order, before any built-in behaviour of that path).
    void push_reply(const std::string& path, RawReply reply);
    // Embeddings are listed in reverse order unless switched off.
    void set_embeddings_reversed(bool reversed);
    static std::vector<float> embedding_for(const std::string& text, int dimensions);
    // Embeddings from the text's character pairs instead, so that texts sharing words lie
    // close together (a search finds a document by a few of its words).
    void set_embeddings_by_words(bool by_words);
    static std::vector<float> word_embedding_for(const std::string& text, int dimensions);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path_suffix) const;
    std::size_t request_count() const;
    void clear_requests();

    // Called for every request as it arrives (the standalone program logs with it).
    void set_observer(std::function<void(const RecordedRequest&)> observer);

  private:
    struct State;
    void start(int port);
    void setup_routes();

    std::unique_ptr<httplib::Server> server_;
    std::shared_ptr<State> state_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace lumora::fakes
