// The chat session without widgets: the agent built on a worker, turns that wait for it,
// cancelled turns that say nothing more, and a quit during a streamed reply.
#include "app/chat_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent_module.h"
#include "app/app_core.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/agent_runtime.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using app::ChatSession;
using app::ChatTurn;
using State = app::ChatSession::AgentState;

using lumora::test::spin_until;

namespace {

// Streams "<message>:0 ", "<message>:1 ", … (a tool result after the first) a few
// milliseconds apart, until told to stop or `count` chunks are out, and records the exchange
// in the conversation it is handed, as the real agent does. Its memory write waits at a gate.
class TickingAgent : public app::ChatAgent {
  public:
    int count = 3;
    std::atomic<bool> ended{false};
    std::atomic<QThread*> thread{nullptr};
    std::atomic<int> history_seen{-1};  // messages in the conversation when the last turn began
    std::atomic<bool> memory_gate{true};
    std::mutex memory_mutex;
    std::vector<std::pair<std::string, std::string>> remembered;
    std::atomic<QThread*> memory_thread{nullptr};
    std::string stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                    ai::AgentObserver& observer) override {
        thread = QThread::currentThread();
        history_seen = static_cast<int>(conversation.get_window_messages().size());
        conversation.add_message("user", message);
        std::string reply;
        for (int i = 0; i < count && observer.keep_going(); ++i) {
            const std::string chunk = message + ":" + std::to_string(i) + " ";
            observer.on_chunk(chunk);
            reply += chunk;
            if (i == 0) observer.on_tool_end("calculate", "42");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        conversation.add_message("assistant", reply);
        ended = true;
        return reply;
    }
    void remember(const std::string& message, const std::string& reply) override {
        memory_thread = QThread::currentThread();
        while (!memory_gate) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(memory_mutex);
        remembered.emplace_back(message, reply);
    }
    std::vector<std::string> get_conversation_starters() override { return {}; }
    std::optional<std::string> get_proactive_message() override { return std::nullopt; }
};

// get_agent waits at a gate (an agent whose MCP servers are slow to answer), then builds or fails.
class GatedSource : public app::ChatAgentSource {
  public:
    std::atomic<bool> open{false};
    std::string error;
    std::shared_ptr<TickingAgent> agent = std::make_shared<TickingAgent>();
    std::atomic<int> builds{0}, resets{0};
    std::atomic<QThread*> build_thread{nullptr};
    bool available() override { return true; }
    std::shared_ptr<app::ChatAgent> get_agent() override {
        build_thread = QThread::currentThread();
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++builds;
        if (!error.empty()) throw std::runtime_error(error);
        return agent;
    }
    void reset_agent() override { ++resets; }
    ai::OcrResult recognize_image(const std::string&) override { return {}; }
};

struct Record {
    QStringList chunks, tools, errors;
    int finished = 0;
    void watch(ChatTurn* turn) {
        QObject::connect(turn, &ChatTurn::chunk_received, [this](const QString& c) { chunks << c; });
        QObject::connect(turn, &ChatTurn::tool_finished,
                         [this](const QString& t, const QString& o) { tools << t + "=" + o; });
        QObject::connect(turn, &ChatTurn::replyFinished, [this] { ++finished; });
        QObject::connect(turn, &ChatTurn::error_received, [this](const QString& e) { errors << e; });
    }
};

}  // namespace

TEST(ChatSession, AMessageSentDuringTheBuildWaitsForTheAgentBuiltOnAWorker) {
    GatedSource source;
    app::ThreadJobRunner jobs;
    ChatSession session(jobs, source);
    int ready = 0;
    QObject::connect(&session, &ChatSession::agent_ready, [&] { ++ready; });

    session.ensure_agent();
    EXPECT_EQ(session.state(), State::Building) << "the build does not run on the caller's thread";
    ChatTurn* turn = session.send("hi");
    ASSERT_NE(turn, nullptr);
    Record r;
    r.watch(turn);
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.chunks.isEmpty());

    source.open = true;
    ASSERT_TRUE(spin_until([&] { return r.finished == 1; }));
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(session.ready());
    EXPECT_NE(source.build_thread.load(), QThread::currentThread());
    EXPECT_NE(source.agent->thread.load(), QThread::currentThread());
    EXPECT_EQ(r.chunks, QStringList({"hi:0 ", "hi:1 ", "hi:2 "}));
    EXPECT_EQ(r.tools, QStringList{"calculate=42"});
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_EQ(source.builds, 1);
    ASSERT_TRUE(spin_until([&] { return !session.turn_running(); }));

    // A rebuild lets the old agent go on the worker and builds again.
    source.open = false;
    session.rebuild();
    EXPECT_EQ(session.state(), State::Building);
    source.open = true;
    ASSERT_TRUE(spin_until([&] { return session.ready(); }));
    EXPECT_EQ(source.resets, 1);
    EXPECT_EQ(source.builds, 2);
}

TEST(ChatSession, AFailedBuildEndsTheWaitingTurnAndIsTriedAgain) {
    GatedSource source;
    source.error = "MCP 服务器未响应";
    app::ThreadJobRunner jobs;
    ChatSession session(jobs, source);
    QString failure;
    QObject::connect(&session, &ChatSession::agent_failed, [&](const QString& e) { failure = e; });
    ChatTurn* turn = session.send("hi");
    ASSERT_NE(turn, nullptr) << "the first message starts the build";
    Record r;
    r.watch(turn);
    source.open = true;
    ASSERT_TRUE(spin_until([&] { return !r.errors.isEmpty(); }));
    EXPECT_EQ(r.errors, QStringList{"Agent 初始化失败: MCP 服务器未响应"});
    EXPECT_EQ(failure, "MCP 服务器未响应");
    EXPECT_EQ(session.state(), State::Failed);
    EXPECT_FALSE(session.turn_running());
    EXPECT_EQ(session.send("again"), nullptr) << "no agent can come until the next build";

    source.error.clear();
    session.ensure_agent();
    ASSERT_TRUE(spin_until([&] { return session.ready(); }));
}

TEST(ChatSession, ACancelledOrReplacedTurnSaysNothingMore) {
    GatedSource source;
    source.open = true;
    source.agent->count = 100000;
    app::ThreadJobRunner jobs;
    ChatSession session(jobs, source);
    session.ensure_agent();
    ASSERT_TRUE(spin_until([&] { return session.ready(); }));

    QPointer<ChatTurn> first = session.send("one");
    Record r1;
    r1.watch(first);
    ASSERT_TRUE(spin_until([&] { return r1.chunks.size() >= 2; }));
    source.agent->count = 2;
    QPointer<ChatTurn> second = session.send("two");  // replaces the first
    Record r2;
    r2.watch(second);
    const int seen = r1.chunks.size();
    ASSERT_TRUE(spin_until([&] { return r2.finished == 1; }));
    ASSERT_TRUE(spin_until([&] { return !first; })) << "the first turn's worker let it go";
    QCoreApplication::processEvents();
    EXPECT_EQ(r1.chunks.size(), seen);
    EXPECT_EQ(r1.finished + r1.errors.size(), 0);
    EXPECT_EQ(r2.chunks, QStringList({"two:0 ", "two:1 "}));
    EXPECT_TRUE(jobs.wait(2000));
}

// Quit while the provider has gone silent in the middle of a streamed reply of the real agent:
// the turn's HTTP call is cancelled and the core's quit returns within its bound.
TEST(ChatSession, QuitDuringAStalledStreamedReplyReturnsWithinTheBound) {
    fakes::FakeProvider fake;
    fakes::ChatScript stall = fakes::ChatScript::text("迟到的回答");
    stall.fault = fakes::Fault::Stall;
    for (int i = 0; i < 4; ++i) fake.push_chat(stall);
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    {
        app::AppCore core;
        ChatSession& session = core.chat_session();
        ChatTurn* turn = session.send("你好");
        ASSERT_NE(turn, nullptr);
        Record r;
        r.watch(turn);
        ASSERT_TRUE(spin_until([&] { return fake.requests_to("/chat/completions").size() >= 1; }, 20000));

        QElapsedTimer timer;
        timer.start();
        const bool clean = core.shutdown(app::kQuitWaitMs);
        EXPECT_TRUE(clean) << "the stalled reply was not cancelled";
        EXPECT_LT(timer.elapsed(), app::kQuitWaitMs + 500);
        QCoreApplication::processEvents();
        EXPECT_EQ(r.finished + r.errors.size() + r.chunks.size(), 0);
    }
}

// Without the agent module the chat still opens: the source says it is unavailable, and asking
// for the agent gives the loader's reason.
TEST(ChatSessionModules, AMissingAgentModuleLeavesTheChatSayingWhy) {
    app::install_agent_module(nullptr);
    env::set("LUMORA_MODULE_DIR", (test::temp_root() + "/no-modules").toStdString());
    std::string why;
    {
        app::AppCore core;
        app::ChatAgentSource& source = core.agent_source();
        EXPECT_FALSE(source.available());
        EXPECT_EQ(core.agent_runtime(), nullptr);
        try {
            source.get_agent();
        } catch (const std::exception& e) {
            why = e.what();
        }
        EXPECT_EQ(source.recognize_image("x.png").error.value_or(""), why);
    }
    app::install_agent_module(&lumora_agent_runtime_linked);
    EXPECT_EQ(why.rfind("组件 liblumora_agent.so 无法加载：", 0), 0u) << why;
    // With the module back, each core owns a runtime of its own.
    env::unset("LUMORA_MODULE_DIR");
    app::AppCore core;
    ASSERT_NE(core.agent_runtime(), nullptr);
    EXPECT_TRUE(core.agent_source().available());
    EXPECT_EQ(&core.agent_source(), core.agent_runtime());
}

// The session owns the conversation the agent reads turn by turn: clearing it (the chat
// window's "清空") leaves the next turn without history.
TEST(ChatSession, ClearingTheConversationLeavesTheNextTurnWithoutHistory) {
    GatedSource source;
    source.open = true;
    app::ThreadJobRunner jobs;
    auto conversation = std::make_shared<api::MemoryConversation>();
    ChatSession session(jobs, source, conversation);
    Record r1;
    r1.watch(session.send("one"));
    ASSERT_TRUE(spin_until([&] { return r1.finished == 1; }));
    EXPECT_EQ(source.agent->history_seen, 0);
    EXPECT_EQ(&session.conversation(), conversation.get());
    ASSERT_EQ(conversation->get_window_messages().size(), 2u);

    Record r2;
    r2.watch(session.send("two"));
    ASSERT_TRUE(spin_until([&] { return r2.finished == 1; }));
    EXPECT_EQ(source.agent->history_seen, 2) << "the agent reads the session's history";

    session.clear_conversation();
    EXPECT_TRUE(conversation->get_window_messages().empty());
    Record r3;
    r3.watch(session.send("three"));
    ASSERT_TRUE(spin_until([&] { return r3.finished == 1; }));
    EXPECT_EQ(source.agent->history_seen, 0);
    EXPECT_TRUE(jobs.wait(2000));
}

// The long-term memory of a reply is written after the reply has ended, as a job of its own:
// the turn is over (the window leaves "streaming") while the memory write still runs.
TEST(ChatSession, TheMemoryWriteRunsAfterTheReplyAsItsOwnJob) {
    GatedSource source;
    source.open = true;
    source.agent->memory_gate = false;
    app::ThreadJobRunner jobs;
    ChatSession session(jobs, source);
    int recorded = 0;
    QObject::connect(&session, &ChatSession::memory_recorded, [&] { ++recorded; });
    Record r;
    r.watch(session.send("我喜欢猫"));
    ASSERT_TRUE(spin_until([&] { return r.finished == 1 && !session.turn_running(); }));
    ASSERT_TRUE(spin_until([&] { return source.agent->memory_thread.load() != nullptr; }));
    EXPECT_EQ(recorded, 0);
    {
        std::lock_guard<std::mutex> lock(source.agent->memory_mutex);
        EXPECT_TRUE(source.agent->remembered.empty()) << "still waiting at the gate";
    }
    source.agent->memory_gate = true;
    ASSERT_TRUE(spin_until([&] { return recorded == 1; }));
    EXPECT_NE(source.agent->memory_thread.load(), QThread::currentThread());
    std::lock_guard<std::mutex> lock(source.agent->memory_mutex);
    ASSERT_EQ(source.agent->remembered.size(), 1u);
    EXPECT_EQ(source.agent->remembered[0].first, "我喜欢猫");
    EXPECT_EQ(source.agent->remembered[0].second, "我喜欢猫:0 我喜欢猫:1 我喜欢猫:2 ");

    // A cancelled turn leaves nothing to remember.
    source.agent->count = 100000;
    Record c;
    c.watch(session.send("停下"));
    ASSERT_TRUE(spin_until([&] { return !c.chunks.isEmpty(); }));
    session.cancel_turn();
    EXPECT_TRUE(jobs.wait(3000));
    QCoreApplication::processEvents();
    EXPECT_EQ(recorded, 1);
}
