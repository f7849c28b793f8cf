#pragma once
// Outside tool servers that speak MCP join the agent's tools: each server's tools, resources
// and prompts become ToolDefinitions of category MCP named mcp_<server>_<item>, listed in
// layer4ai/mcp_server_config.json beside the executable.
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "layer4ai/agent_interfaces.h"
#include "layer4ai/tool_registry.h"

namespace lumora::mcp {
class Session;
}

namespace lumora::ai {

// ---- pure rules, separate for their tests ----

// "stdio", "sse", "streamable_http", or "" when the record has neither url nor command (an
// explicit `type` wins; see config/mcp_servers_file.h).
std::string choose_transport(const json& record);
// Every character but ASCII letters, digits, "_" and "-" becomes "_"; runs of "_" become one.
std::string sanitize_mcp_name(const std::string& text);
// An input schema as the bridge registers it.
json normalize_mcp_schema(const json& schema);

struct LaunchSpec {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
// How a stdio server is started on Windows: script launchers (npx, npm, pnpm, yarn, bunx,
// *.cmd, *.bat) run through the command interpreter in the UTF-8 code page. `env` is the
// record's environment, or nothing for the whole process environment `process_env`.
LaunchSpec windows_launch(const std::string& command, const std::vector<std::string>& args,
                          const std::optional<std::map<std::string, std::string>>& env,
                          const std::map<std::string, std::string>& process_env);
// How a stdio server is started here: unchanged command and arguments, and an environment made
// of a small base of the program's own (PATH, HOME, USER, LANG, TERM and the like) plus the
// record's `env` — never the whole environment, which holds the provider keys.
LaunchSpec posix_launch(const std::string& command, const std::vector<std::string>& args,
                        const std::optional<std::map<std::string, std::string>>& env,
                        const std::map<std::string, std::string>& process_env);

// The `mcpServers` map of the file (default: <app dir>/layer4ai/mcp_server_config.json), or an
// empty object.
json load_mcp_config(const QString& path = QString());
QString default_mcp_config_path();

// "测试连接": connects the record's server on the calling thread (a job's), lists its tools
// and closes it. `error` says in a user's words what went wrong: command not found, refused,
// time-out, a reply that is not MCP, and so on.
struct McpTestOutcome {
    bool ok = false;
    std::string error;
    std::vector<std::pair<std::string, std::string>> tools;  // name, description
};
McpTestOutcome test_mcp_server(const std::string& name, const json& record);

class MCPBridge : public McpProvider {
  public:
    explicit MCPBridge(std::shared_ptr<ToolRegistry> registry = nullptr);
    ~MCPBridge() override;

    static bool is_mcp_available() { return true; }

    // Connects every listed server at once, each bounded by its toolTimeout; returns the names
    // of all connected servers (earlier calls included).
    std::vector<std::string> connect_all(const json& servers);
    void disconnect_all();
    const json& get_definitions() const { return registry_->get_definitions(); }
    std::vector<std::string> connected_servers() const override;
    std::size_t mcp_tool_count() const;
    std::shared_ptr<ToolRegistry> registry() const { return registry_; }

    // McpProvider
    json load_config() override { return load_mcp_config(); }
    int connect_servers(const json& servers) override;
    std::vector<ToolDefinition> tool_definitions() const override;
    // Connected with its tool count, or the failure in a user's words.
    std::map<std::string, api::McpServerState> server_states() const override;
    void close() override { disconnect_all(); }

    struct Listing;

  private:
    void register_listing(const std::string& server, const json& record, Listing& listing);
    void set_state(const std::string& server, api::McpServerState state);

    std::shared_ptr<ToolRegistry> registry_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<mcp::Session>> sessions_;
    std::map<std::string, api::McpServerState> states_;
};

// Makes the agent build an MCPBridge on its registry (called once at start-up).
void register_mcp_provider();

}  // namespace lumora::ai
