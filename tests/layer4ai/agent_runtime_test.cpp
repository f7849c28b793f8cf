// The runtime's own parts as the settings dialogs see them: one knowledge index across a
// settings change, and the MCP states of the runtime's agent (not of agents it has let go).
#include "layer4ai/agent_runtime.h"

#include <gtest/gtest.h>

#include <QDir>
#include <future>
#include <thread>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/mcp_bridge.h"
#include "platform/cancel_scope.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

void use_provider(const fakes::FakeProvider& fake) {
    env::set("LLM_PROVIDER", "dashscope");
    env::set("LLM_API_KEY", "test-key");
    env::set("LLM_BASE_URL", fake.base_url());
}

void write_mcp_config(const json& servers) {
    const QString path = default_mcp_config_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    test::write_file(path, QByteArray::fromStdString(json{{"mcpServers", servers}}.dump(2)));
}

json stdio_server() {
    return json{{"command", LUMORA_FAKE_MCP_STDIO}};
}

}  // namespace

// A settings change while the dialog's rebuild runs must not start a second index beside it:
// the dialog keeps seeing its build, and the agent's searches wait for the same one.
TEST(AgentRuntime, ReconfigureDuringARebuildKeepsTheOneKnowledgeIndex) {
    fakes::FakeProvider fake;
    fake.set_embeddings_by_words(true);
    use_provider(fake);
    for (int i = 0; i < 3; ++i)
        test::write_file(config::data_dir("knowledge_files") + QString("/command-shell/d%1.md").arg(i),
                         QByteArray("# 文档\n内容"));
    fakes::RawReply stall;
    stall.fault = fakes::Fault::Stall;
    fake.push_reply("/v1/embeddings", stall);

    AgentRuntimeImpl::Options options;
    options.knowledge.retry_delay = std::chrono::milliseconds(1);
    AgentRuntimeImpl runtime(options);
    api::AgentSettings& settings = runtime.settings();
    std::promise<void> started;
    const int listener = settings.add_build_listener([&started](const api::BuildEvent& event) {
        if (event.kind == api::BuildEvent::Kind::Started) started.set_value();
    });
    std::atomic<bool> cancel{false};
    std::thread build([&] {
        jobs::CancelScope scope(&cancel);
        settings.rebuild_knowledge(&cancel);
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    const auto manager = runtime.knowledge();
    runtime.reconfigure();
    EXPECT_EQ(runtime.knowledge(), manager);
    EXPECT_TRUE(settings.knowledge_status().building) << "the dialog's build is still the runtime's";

    cancel = true;
    build.join();
    settings.remove_build_listener(listener);
    EXPECT_FALSE(settings.knowledge_status().building);
}

// The dialog shows the servers of the runtime's current agent: a server removed from the file
// is gone after the reload, and an older agent closing late (a turn held it) changes nothing.
TEST(AgentRuntime, McpStatesComeFromTheRuntimesCurrentAgent) {
    fakes::FakeProvider fake;
    use_provider(fake);
    register_mcp_provider();
    write_mcp_config(json{{"kept", stdio_server()}, {"gone", stdio_server()}});

    AgentRuntimeImpl runtime;
    std::shared_ptr<LumoGraphAgent> running = runtime.graph_agent();
    auto states = runtime.settings().mcp_states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states.at("gone").connected);

    write_mcp_config(json{{"kept", stdio_server()}});
    EXPECT_EQ(runtime.reload_mcp(), 1);
    states = runtime.settings().mcp_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states.at("kept").connected);
    EXPECT_GT(states.at("kept").tools, 0);

    running.reset();  // the old agent closes its sessions now
    states = runtime.settings().mcp_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states.at("kept").connected);

    // Between an agent's reset and the next build the dialog still shows the last states.
    runtime.reset_agent();
    EXPECT_TRUE(runtime.settings().mcp_states().at("kept").connected);
    set_mcp_provider_factory(nullptr);
}
