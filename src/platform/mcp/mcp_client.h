#pragma once
// A Model Context Protocol client: JSON-RPC 2.0 sessions over a child process's standard
// streams (stdio), the older HTTP+SSE transport and streamable HTTP.
//
// Each connection has its own I/O thread that reads the server's messages and hands them to
// the session, which pairs responses with waiting requests, answers the server's pings and
// lets notifications pass. Requests are synchronous and may come from any thread; each waits at
// most its own time limit, and fails at once when the connection dies.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace lumora::mcp {

// Protocol versions we speak, newest first; the first is offered in `initialize`.
extern const char* const kSupportedVersions[3];

// Every failure of the client names its kind for the caller's texts.
class McpError : public std::runtime_error {
  public:
    McpError(std::string kind, const std::string& message, long code = 0)
        : std::runtime_error(message), kind_(std::move(kind)), code_(code) {}
    const std::string& kind() const { return kind_; }
    long code() const { return code_; }  // the JSON-RPC error code, when the server sent one

  private:
    std::string kind_;
    long code_;
};
// Kinds: "TimeoutError" (no answer in time), "ConnectionError" (the transport failed or
// closed), "McpError" (the server answered with an error), "ProtocolError" (a malformed
// answer).

// Codes of failures below JSON-RPC, so that a caller can tell a user what went wrong without
// reading English texts: a stdio command that does not exist, and the HTTP transports' answer
// to a request whose POST failed (they arrive as "McpError" answers with these codes).
inline constexpr long kCommandNotFound = -32090;
inline constexpr long kRefused = -32091;     // nothing listens there, or the host is unknown
inline constexpr long kTimedOut = -32092;    // the server did not answer the POST in time
inline constexpr long kHttpStatus = -32093;  // an HTTP error status
inline constexpr long kBadReply = -32094;    // a reply that is no MCP answer

// One message channel to a server.
class Transport {
  public:
    using MessageSink = std::function<void(const json& message)>;
    using ClosedSink = std::function<void(const std::string& reason)>;
    virtual ~Transport() = default;
    // Starts the I/O thread; messages and the end of the connection arrive on it.
    virtual void start(MessageSink on_message, ClosedSink on_closed) = 0;
    // Sends one message; throws McpError("ConnectionError") when it cannot.
    virtual void send(const json& message) = 0;
    // Called once the handshake settled on a version (HTTP transports send it as a header).
    virtual void set_protocol_version(const std::string& version) { (void)version; }
    // Ends the connection (and the process behind it); safe to call more than once.
    virtual void close() = 0;
};

struct StdioParams {
    std::string command;  // looked up in PATH when it has no slash
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the child's whole environment
    std::string working_dir;
};
std::unique_ptr<Transport> make_stdio_transport(const StdioParams& params);
// Headers the user configured for an HTTP server (an API key, say). They go to the server's own
// origin only: an SSE endpoint event that names another host gets none of them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Streamable HTTP: every message a POST to `url`; answers as JSON or an event stream.
std::unique_ptr<Transport> make_streamable_http_transport(const std::string& url, HeaderList headers = {});
// HTTP with server-sent events: a GET stream that names the URL to POST messages to.
// `connect_timeout_ms` bounds the wait for that `endpoint` event.
std::unique_ptr<Transport> make_sse_transport(const std::string& url, int connect_timeout_ms = 30000,
                                              HeaderList headers = {});

// A JSON-RPC message line as a server may send it: an object (or a batch array of objects),
// or nothing for anything else. Separate so that it can be fuzzed.
std::vector<json> parse_messages(const std::string& text);

struct ToolInfo {
    std::string name;
    std::string description;
    json input_schema;  // as the server sent it (may be absent: null)
};
struct ResourceInfo {
    std::string name;
    std::string description;
    std::string uri;
};
struct PromptArgument {
    std::string name;
    std::string description;
    bool required = false;
};
struct PromptInfo {
    std::string name;
    std::string description;
    std::vector<PromptArgument> arguments;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(std::unique_ptr<Transport> transport);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The handshake: `initialize`, then `notifications/initialized`. Returns the server's
    // result (its `protocolVersion`, `capabilities`, `serverInfo`).
    json initialize(std::chrono::milliseconds timeout);
    const std::string& protocol_version() const { return version_; }

    // One request; the result member, or a throw (McpError).
    json request(const std::string& method, const json& params, std::chrono::milliseconds timeout);
    void notify(const std::string& method, const json& params = json::object());

    // Listings follow `nextCursor` until the server stops giving one.
    std::vector<ToolInfo> list_tools(std::chrono::milliseconds timeout);
    std::vector<ResourceInfo> list_resources(std::chrono::milliseconds timeout);
    std::vector<PromptInfo> list_prompts(std::chrono::milliseconds timeout);
    json call_tool(const std::string& name, const json& arguments, std::chrono::milliseconds timeout);
    json read_resource(const std::string& uri, std::chrono::milliseconds timeout);
    json get_prompt(const std::string& name, const json& arguments, std::chrono::milliseconds timeout);

    bool alive() const;
    void close();

  private:
    struct Pending {
        bool done = false;
        json message;
        std::string failure;
    };
    void on_message(const json& message);
    void on_closed(const std::string& reason);
    void answer_server_request(const json& message);
    template <typename T, typename F>
    std::vector<T> list_all(const std::string& method, const char* key, std::chrono::milliseconds timeout,
                            F convert);

    std::unique_ptr<Transport> transport_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<long long, std::shared_ptr<Pending>> pending_;
    long long next_id_ = 1;
    bool closed_ = false;
    std::string close_reason_;
    std::string version_;
};

}  // namespace lumora::mcp
