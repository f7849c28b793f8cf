// The MCP bridge: the pure rules as tables, and the whole path — client, stdio transport,
// registration and calls — against the small stdio server built with the tests.
#include "layer4ai/mcp_bridge.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "fakes/fake_mcp_http_server.h"
#include "fakes/fake_provider.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

// Builds a record that launches the stdio server binary built with the tests. Keys in extra are
// copied over the record and may replace "command".
json stdio_server(json extra = json::object()) {
    json record = json{{"command", LUMORA_FAKE_MCP_STDIO}};
    for (auto& [k, v] : extra.items()) record[k] = v;
    return record;
}

// Goes through validate_and_call, so arguments are checked against the registered parameters
// before the call. The tool's text answer comes back as a string.
std::string call(const ToolRegistry& registry, const std::string& name, const json& args = json::object()) {
    return registry.validate_and_call(name, args);
}

}  // namespace

// A url beats a command. A url whose path ends in "sse", with or without a trailing slash, picks
// "sse", and any other url picks "streamable_http". A command alone picks "stdio", and a record
// with neither gives "".
TEST(McpRules, TransportChoiceNamesAndSchemas) {
    struct {
        json record;
        std::string transport;
    } choices[] = {
        {json{{"url", "http://h/sse"}, {"command", "x"}}, "sse"},
        {json{{"url", "http://h/sse/"}}, "sse"},
        {json{{"url", "http://h/mcp"}}, "streamable_http"},
        {json{{"command", "npx"}}, "stdio"},
        {json{{"args", json::array({"a"})}}, ""},
    };
    for (const auto& c : choices) EXPECT_EQ(choose_transport(c.record), c.transport) << c.record.dump();

    // Spaces and dots become underscores, runs of underscores and other invalid characters
    // collapse to one underscore, and hyphens stay. Non-ASCII characters are dropped together with
    // an adjacent separator: "mcp_天气_x" becomes "mcp_x".
    EXPECT_EQ(sanitize_mcp_name("mcp_my server_get.weather"), "mcp_my_server_get_weather");
    EXPECT_EQ(sanitize_mcp_name("mcp__a!!b__c-d"), "mcp_a_b_c-d");
    EXPECT_EQ(sanitize_mcp_name("mcp_天气_x"), "mcp_x");

    // A type array holding one type plus "null" becomes that single type with nullable true, and a
    // missing "required" becomes an empty array. A null schema becomes an empty object schema. An
    // array with two non-null types is left unchanged.
    const json nullable = normalize_mcp_schema(
        json{{"type", "object"}, {"properties", {{"city", {{"type", json::array({"string", "null"})}}}}}});
    EXPECT_EQ(nullable["properties"]["city"], (json{{"type", "string"}, {"nullable", true}}));
    EXPECT_EQ(nullable["required"], json::array());
    EXPECT_EQ(normalize_mcp_schema(json()), (json{{"type", "object"}, {"properties", json::object()}}));
    const json two = json{{"type", json::array({"string", "number", "null"})}};
    EXPECT_EQ(normalize_mcp_schema(two), two);
}

// The process map stands in for the program's environment table.
TEST(McpRules, LaunchersAndTheServersEnvironment) {
    const std::map<std::string, std::string> process{{"COMSPEC", "C:\\Windows\\system32\\cmd.exe"},
                                                     {"PATH", "/usr/bin"},
                                                     {"HOME", "/home/u"},
                                                     {"LLM_API_KEY", "sk-secret"}};
    // A non-exe command such as npx runs through COMSPEC with "/d /c" and a "chcp 65001 >nul &&"
    // prefix. With no record environment (nullopt), it gets PYTHONIOENCODING and PYTHONUTF8
    // defaults.
    const LaunchSpec npx = windows_launch("npx", {"-y", "pkg"}, std::nullopt, process);
    EXPECT_EQ(npx.program, "C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(npx.args, (std::vector<std::string>{"/d", "/c", "chcp 65001 >nul &&", "npx", "-y", "pkg"}));
    EXPECT_EQ(npx.env.at("PYTHONIOENCODING"), "utf-8");
    EXPECT_EQ(npx.env.at("PYTHONUTF8"), "1");
    // A direct .exe keeps its program and args, and the given empty map stays empty. A record's
    // own PYTHONUTF8 value wins over the default. When the process table has no COMSPEC, the shell
    // is plain cmd.exe.
    const LaunchSpec node =
        windows_launch("C:/nodejs/node.exe", {"s.js"}, std::map<std::string, std::string>{}, process);
    EXPECT_EQ(node.program, "C:/nodejs/node.exe");
    EXPECT_EQ(node.args, std::vector<std::string>{"s.js"});
    EXPECT_TRUE(node.env.empty());
    EXPECT_EQ(windows_launch("run.BAT", {}, std::map<std::string, std::string>{{"PYTHONUTF8", "0"}}, {})
                  .env.at("PYTHONUTF8"),
              "0");
    EXPECT_EQ(windows_launch("run.bat", {}, std::nullopt, {}).program, "cmd.exe");

    // On POSIX the program is kept as given. The environment is the process table without
    // LLM_API_KEY, so PATH survives, and the record's TOKEN is added to it.
    const LaunchSpec here =
        posix_launch("npx", {"-y"}, std::map<std::string, std::string>{{"TOKEN", "t"}}, process);
    EXPECT_EQ(here.program, "npx");
    EXPECT_EQ(here.env.count("LLM_API_KEY"), 0u);
    EXPECT_EQ(here.env.at("PATH"), "/usr/bin");
    EXPECT_EQ(here.env.at("TOKEN"), "t");
}

// Reads mcp_server_config.json under the test home. A missing file, bad JSON, or a file without
// "mcpServers" all give an empty object; otherwise the result is the mcpServers object itself.
TEST(McpBridge, ConfigFileReadingNeverFails) {
    const QString path = test::home() + "/layer4ai/mcp_server_config.json";
    EXPECT_EQ(load_mcp_config(), json::object());
    test::write_file(path, "{ not json");
    EXPECT_EQ(load_mcp_config(), json::object());
    test::write_file(path, R"({"servers": {}})");
    EXPECT_EQ(load_mcp_config(), json::object());
    test::write_file(path, R"({"mcpServers": {"a": {"command": "x"}}})");
    EXPECT_EQ(load_mcp_config(), (json{{"a", {{"command", "x"}}}}));
}

// LLM_API_KEY is set so the server's env tool can show it does not arrive. connect_all returns
// only the servers that connected: the record with neither command nor url, and the nonexistent
// command, are skipped without stopping the others. Registered names follow mcp_<server>_<name>,
// with resource_ and prompt_ prefixes for resources and prompts.
TEST(McpBridge, StdioServerToolsResourcesAndPromptsBecomeCallableTools) {
    env::set("LLM_API_KEY", "sk-must-not-leak");
    auto registry = std::make_shared<ToolRegistry>();
    MCPBridge bridge(registry);
    const auto connected = bridge.connect_all(json{
        {"my server", stdio_server(json{{"env", {{"FOO", "bar"}}}})},
        {"nothing", json{{"args", json::array()}}},
        {"missing", json{{"command", "/nonexistent/mcp-server"}, {"toolTimeout", 2}}},
    });
    EXPECT_EQ(connected, std::vector<std::string>{"my server"});
    EXPECT_EQ(registry->tool_names(),
              (std::vector<std::string>{"mcp_my_server_echo", "mcp_my_server_add", "mcp_my_server_sleep",
                                        "mcp_my_server_crash", "mcp_my_server_empty", "mcp_my_server_env",
                                        "mcp_my_server_pong_seen", "mcp_my_server_get_weather",
                                        "mcp_my_server_resource_readme", "mcp_my_server_prompt_greet"}));
    EXPECT_EQ(bridge.mcp_tool_count(), 10u);

    // The definition keeps the server's own tool name for calls and takes nullable from the
    // normalized schema. A resource's description carries its URI, and a prompt's arguments become
    // required params.
    const ToolDefinition* weather = registry->get("mcp_my_server_get_weather");
    ASSERT_NE(weather, nullptr);
    EXPECT_EQ(weather->category, ToolCategory::MCP);
    EXPECT_EQ(weather->source, "mcp");
    EXPECT_EQ(weather->mcp_original_name, "get.weather");
    EXPECT_EQ(weather->parameters["properties"]["city"]["nullable"], true);
    EXPECT_EQ(registry->get("mcp_my_server_add")->description, "add");
    EXPECT_EQ(registry->get("mcp_my_server_resource_readme")->description,
              "[MCP Resource] readme\nURI: mem://readme");
    EXPECT_EQ(registry->get("mcp_my_server_prompt_greet")->required_params, std::vector<std::string>{"name"});

    EXPECT_EQ(call(*registry, "mcp_my_server_echo", json{{"text", "你好"}}), "echo: 你好");
    EXPECT_EQ(call(*registry, "mcp_my_server_get_weather", json{{"city", "Oslo"}}), "sunny in Oslo");
    // A tool that returns nothing gives "(无输出)".
    EXPECT_EQ(call(*registry, "mcp_my_server_empty"), "(无输出)");
    EXPECT_EQ(call(*registry, "mcp_my_server_pong_seen"), "yes");  // the server's ping was answered
    EXPECT_EQ(call(*registry, "mcp_my_server_resource_readme"), "hello resource");
    EXPECT_EQ(call(*registry, "mcp_my_server_prompt_greet", json{{"name", "Ann"}}), "Hello, Ann");
    // The server sees its record's environment, not the program's keys.
    EXPECT_EQ(call(*registry, "mcp_my_server_env", json{{"name", "FOO"}}), "bar");
    EXPECT_EQ(call(*registry, "mcp_my_server_env", json{{"name", "LLM_API_KEY"}}), "(unset)");

    // After disconnect_all the ten tools remain registered. Calls then return the failure text
    // starting with "(MCP 工具调用失败: ConnectionError: ".
    bridge.disconnect_all();
    EXPECT_TRUE(bridge.connected_servers().empty());
    EXPECT_EQ(registry->size(), 10u);  // the tools stay, and now answer with the failure text
    EXPECT_EQ(call(*registry, "mcp_my_server_echo", json{{"text", "x"}})
                  .rfind("(MCP 工具调用失败: ConnectionError: ", 0),
              0u);
    env::unset("LLM_API_KEY");
}

// An enabledTools entry may be the server's tool name ("sleep") or the registered name
// ("mcp_fragile_crash"). An empty list keeps no tools, but each filtered server still registers
// its resource and prompt. The "old" server reports protocol version 1999-01-01 and is not
// connected. connected_servers lists names sorted, while tools appear in record order.
TEST(McpBridge, TimeOutsCrashesAndEnabledTools) {
    auto registry = std::make_shared<ToolRegistry>();
    MCPBridge bridge(registry);
    bridge.connect_all(json{
        {"slow", stdio_server(json{{"toolTimeout", 1}, {"enabledTools", json::array({"sleep"})}})},
        {"fragile", stdio_server(json{{"enabledTools", json::array({"mcp_fragile_crash"})}})},
        {"quiet", stdio_server(json{{"enabledTools", json::array()}})},
        {"old", stdio_server(json{{"env", {{"FAKE_MCP_VERSION", "1999-01-01"}}}})},
    });
    EXPECT_EQ(bridge.connected_servers(), (std::vector<std::string>{"fragile", "quiet", "slow"}));
    EXPECT_EQ(registry->tool_names(),
              (std::vector<std::string>{"mcp_slow_sleep", "mcp_slow_resource_readme", "mcp_slow_prompt_greet",
                                        "mcp_fragile_crash", "mcp_fragile_resource_readme",
                                        "mcp_fragile_prompt_greet", "mcp_quiet_resource_readme",
                                        "mcp_quiet_prompt_greet"}));

    // toolTimeout is 1 second, so a 3000 ms sleep returns the timeout text naming that second.
    EXPECT_EQ(call(*registry, "mcp_slow_sleep", json{{"ms", 3000}}), "(MCP 工具调用超时，1秒)");
    // A server that dies during a call gives the failure text at once, not after its 30 s
    // limit (the test's own time-out would catch a wait), and so does every later call to it.
    EXPECT_EQ(call(*registry, "mcp_fragile_crash").rfind("(MCP 工具调用失败: ConnectionError: ", 0), 0u);
    // After the crash, a resource read on the same server fails at once with the resource-failure
    // prefix.
    EXPECT_EQ(call(*registry, "mcp_fragile_resource_readme").rfind("(MCP 资源读取失败: ConnectionError: ", 0),
              0u);
    // A crash on one server leaves the quiet server's calls working.
    EXPECT_EQ(call(*registry, "mcp_quiet_resource_readme"), "hello resource");
}

// A server that answers `initialize` and then nothing costs its time limit once for the whole
// connect, not once per listing.
TEST(McpBridge, AServerThatStopsAnsweringCostsItsLimitOnce) {
    // The mute server answers initialize and nothing else, and its toolTimeout is 1 second. The
    // 2500 ms bound allows one shared limit but not four. No tools are registered from it.
    auto registry = std::make_shared<ToolRegistry>();
    MCPBridge bridge(registry);
    QElapsedTimer timer;
    timer.start();
    bridge.connect_all(
        json{{"mute", stdio_server(json{{"toolTimeout", 1}, {"env", {{"FAKE_MCP_ONLY_INIT", "1"}}}})}});
    EXPECT_LT(timer.elapsed(), 2500) << "initialize, tools, resources and prompts share one second";
    EXPECT_TRUE(registry->tool_names().empty());
}

// A chat turn through the real HTTP client: the model asks for a server's tool, the agent runs
// it over stdio, and the second model call sees the tool's answer.
TEST(McpBridge, AgentConnectsConfiguredServersAndCallsTheirTools) {
    // The environment routes the agent's chat model and its location lookups to the fake, and the
    // config file names one server, "demo". The first scripted reply asks for mcp_demo_echo and
    // the second ends the turn with "完成".
    fakes::FakeProvider fake;
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    LLMService::set_tencent_location_base_url(fake.root_url());
    test::write_file(default_mcp_config_path(),
                     QByteArray::fromStdString(json{{"mcpServers", {{"demo", stdio_server()}}}}.dump()));
    fake.push_chat(
        fakes::ChatScript::tools({fakes::FakeToolCall{"", "mcp_demo_echo", R"({"text": "来自模型"})"}}));
    fake.push_chat(fakes::ChatScript::text("完成"));

    // Installs the provider that lets a newly built agent connect the configured servers. It is
    // cleared with nullptr at the end so later agents do not connect them.
    register_mcp_provider();
    LumoGraphAgent::Options options;
    options.enable_memory = false;
    auto agent = std::make_shared<LumoGraphAgent>(options);
    EXPECT_EQ(agent->chat("试试工具"), "完成");
    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 2u);
    // The first request must offer the server's tool. The second must end with the tool's result
    // as a "tool" message.
    bool offered = false;
    for (const auto& tool : requests[0].json["tools"])
        offered = offered || tool["function"]["name"] == "mcp_demo_echo";
    EXPECT_TRUE(offered);
    const json& last = requests[1].json["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_EQ(last["content"], "echo: 来自模型");

    set_mcp_provider_factory(nullptr);
    agent.reset();  // closes the server
    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}

// "测试连接": the server's tools, or what went wrong in a user's words.
TEST(McpSettings, ConnectionTestsListToolsOrSayWhatWentWrong) {
    // On success the outcome lists the server's tools as (name, description) pairs.
    const McpTestOutcome ok = test_mcp_server("demo", stdio_server());
    ASSERT_TRUE(ok.ok) << ok.error;
    bool echo = false;
    for (const auto& [name, description] : ok.tools) echo = echo || name == "echo";
    EXPECT_TRUE(echo);

    // The HTTP server's URL is taken before it is killed, so connecting to it is refused. The web
    // fake answers /mcp with HTML instead of MCP.
    fakes::FakeMcpHttpServer gone;
    const std::string refused_url = gone.streamable_url();
    gone.kill();
    fakes::FakeProvider web;
    fakes::RawReply html;
    html.body = "<html>not here</html>";
    html.content_type = "text/html";
    web.push_reply("/mcp", html);

    // Each expected text is a prefix of the error, since errors may add detail after it. The cases
    // cover: an unknown command, a missing working directory, a process that never answers within
    // 1 second, a refused URL over both HTTP transports, a non-MCP reply and an HTTP 404.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"command", "no-such-command-lumora"}},
         "找不到命令“no-such-command-lumora”：请检查命令名，或填写它的完整路径"},
        {stdio_server({{"cwd", "/no/such/folder"}}), "工作目录不存在：/no/such/folder"},
        {json{{"command", "sleep"}, {"args", {"30"}}, {"toolTimeout", 1}},
         "连接超时：服务器在 1 秒内没有回应"},
        {json{{"url", refused_url}}, "无法连接到 " + refused_url + "：连接被拒绝，或主机不存在"},
        {json{{"url", refused_url}, {"type", "sse"}},
         "无法连接到 " + refused_url + "：连接被拒绝，或主机不存在"},
        {json{{"url", web.root_url() + "/mcp"}}, "服务器的回复无法识别，它可能不是 MCP 服务器"},
        {json{{"url", web.root_url() + "/missing"}}, "服务器返回错误：HTTP 404"},
    };
    for (const auto& [record, expected] : cases) {
        const McpTestOutcome r = test_mcp_server("t", record);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.substr(0, expected.size()), expected) << r.error;
    }
    // "true" exits at once, which gives an error starting with "服务器进程已退出".
    const McpTestOutcome exited = test_mcp_server("t", json{{"command", "true"}});
    EXPECT_EQ(exited.error.rfind("服务器进程已退出", 0), 0u) << exited.error;
}

// Headers reach an HTTP server on every request; a disabled server is not connected.
TEST(McpSettings, HeadersAreSentAndDisabledServersSkipped) {
    // For both the streamable and the SSE transport, every request except DELETE must carry the
    // record's Authorization header.
    for (const bool sse : {false, true}) {
        fakes::FakeMcpHttpServer server;
        json record = json{{"url", sse ? server.sse_url() : server.streamable_url()},
                           {"headers", {{"Authorization", "Bearer k-123"}}}};
        const McpTestOutcome r = test_mcp_server("h", record);
        ASSERT_TRUE(r.ok) << r.error;
        const auto hits = server.hits();
        ASSERT_FALSE(hits.empty());
        for (const auto& hit : hits) {
            if (hit.method != "DELETE") {
                EXPECT_EQ(hit.authorization, "Bearer k-123") << hit.method << hit.path;
            }
        }
    }
    // A record with "enabled": false is not connected. server_states reports the connected server
    // together with a positive tool count.
    MCPBridge bridge;
    const auto connected =
        bridge.connect_all(json{{"on", stdio_server()}, {"off", stdio_server({{"enabled", false}})}});
    EXPECT_EQ(connected, (std::vector<std::string>{"on"}));
    const auto states = bridge.server_states();
    ASSERT_TRUE(states.count("on"));
    EXPECT_TRUE(states.at("on").connected);
    EXPECT_GT(states.at("on").tools, 0);
}
