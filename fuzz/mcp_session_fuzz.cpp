// An MCP server that may answer anything: the session's handshake, listings, calls, resource
// reads and prompts meet whatever comes back (wrong or odd ids, errors of any shape, results
// that are not objects, server requests and notifications in between, a connection that
// drops) with a value or an McpError, never with another exception or a wait for an answer
// that cannot come.
//
// The input is the server's side, one JSON message a line (as parse_messages reads them).
// Each request of ours takes the script's next messages up to and including the first one
// that is not a request or notification; an "id" of "=" there becomes the request's own id,
// and {"$close": ...} drops the connection.
#include "fuzz_support.h"
#include "layer4ai/mcp_bridge.h"
#include "platform/mcp/mcp_client.h"

using namespace lumora;

namespace {

class ScriptedServer : public mcp::Transport {
  public:
    explicit ScriptedServer(std::vector<json> script) : script_(std::move(script)) {}

    void start(MessageSink on_message, ClosedSink on_closed) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
    }

    void send(const json& message) override {
        // Our answers to the server's requests, and our notifications, need nothing back.
        if (!message.contains("method") || !message.contains("id")) return;
        while (next_ < script_.size()) {
            json m = script_[next_++];
            if (m.is_object() && m.contains("$close")) {
                on_closed_("the server went away");
                return;
            }
            if (m.is_object() && m.contains("id") && m["id"] == "=") m["id"] = message["id"];
            on_message_(m);
            if (!m.is_object() || !m.contains("method")) return;
        }
    }

    void close() override {}

  private:
    std::vector<json> script_;
    std::size_t next_ = 0;
    MessageSink on_message_;
    ClosedSink on_closed_;
};

template <typename F>
void expect_value_or_mcp_error(F&& call) {
    try {
        call();
    } catch (const mcp::McpError& e) {
        FUZZ_CHECK(!e.kind().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto session =
        std::make_shared<mcp::Session>(std::make_unique<ScriptedServer>(mcp::parse_messages(text)));
    // Every answer is there before we wait, so waiting no time at all is enough.
    const std::chrono::milliseconds now(0);
    bool ready = false;
    expect_value_or_mcp_error([&] {
        session->initialize(now);
        ready = true;
    });
    if (!ready) return 0;
    expect_value_or_mcp_error([&] {
        for (const mcp::ToolInfo& tool : session->list_tools(now)) {
            const json schema = ai::normalize_mcp_schema(tool.input_schema);
            FUZZ_CHECK(schema.is_object());
        }
    });
    expect_value_or_mcp_error([&] { (void)session->list_resources(now); });
    expect_value_or_mcp_error([&] { (void)session->list_prompts(now); });
    expect_value_or_mcp_error([&] { (void)session->call_tool("echo", json{{"x", "y"}}, now); });
    expect_value_or_mcp_error([&] { (void)session->read_resource("file:///x", now); });
    expect_value_or_mcp_error([&] { (void)session->get_prompt("p", json::object(), now); });
    session->close();
    FUZZ_CHECK(!session->alive());
    return 0;
}
