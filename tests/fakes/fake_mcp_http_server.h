#pragma once
// An MCP server on the loopback interface that speaks both HTTP transports: streamable HTTP
// at /mcp (answers as one JSON body or as an event stream with a log notification ahead of
// the answer) and the older HTTP+SSE pair at /events/sse (an `endpoint` event, then answers
// as `message` events). Its tools: `echo` (returns "echo: <text>"), `slow` (answers once
// release() is called) and `fail` (streamable HTTP answers it with HTTP 500).
#include <condition_variable>
#include <deque>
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

class FakeMcpHttpServer {
  public:
    struct Options {
        bool event_stream_replies = false;  // streamable HTTP answers as an event stream
        bool send_endpoint = true;          // the SSE stream names where to POST
        std::string endpoint;               // the endpoint event's data; empty: a relative URL
        bool issue_session = true;          // streamable HTTP hands out an Mcp-Session-Id
    };
    explicit FakeMcpHttpServer(Options options);
    FakeMcpHttpServer() : FakeMcpHttpServer(Options()) {}
    ~FakeMcpHttpServer();
    FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
    FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

    std::string base_url() const;  // http://127.0.0.1:PORT
    std::string streamable_url() const { return base_url() + "/mcp"; }
    std::string sse_url() const { return base_url() + "/events/sse"; }
    // The session id it hands out now; expire_sessions() forgets it and starts a new one.
    std::string session_id() const;
    void expire_sessions();

    struct Hit {
        std::string method;  // HTTP method
        std::string path;    // with the query
        std::string session_id;
        std::string protocol_version;
        std::string accept;
        std::string rpc_method;     // the JSON-RPC method of a POST body, if any
        std::string authorization;  // the Authorization header, if any
    };
    std::vector<Hit> hits() const;

    // Lets every `slow` call answer.
    void release();
    // The server dies: open streams are cut off, and nothing listens any more.
    void kill();

  private:
    std::optional<nlohmann::ordered_json> answer(const nlohmann::ordered_json& message);
    void record(Hit hit);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace lumora::fakes
