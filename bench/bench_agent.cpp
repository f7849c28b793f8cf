// The agent's own cost, the model left out: a ten-step tool loop over a registry of 60 tools
// against an in-process model that answers at once (time per graph step), the system-prompt
// build, and one whole turn against the loopback fake provider next to the model layer's bare
// chat round trip to the same server.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/llm_agent.h"
#include "platform/atomic_file.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"
#include "platform/logging.h"

using lumora::json;
using namespace lumora::ai;
namespace chat = lumora::chat;

namespace {

constexpr int kToolSteps = 10;
// retrieve_memory, then 11 model calls and 10 tool runs.
constexpr int kGraphSteps = 1 + (kToolSteps + 1) + kToolSteps;

// Answers at once: a tool call until the turn has seen kToolSteps tool results, then text.
class InstantModel : public chat::ChatModel {
  public:
    chat::ChatReply invoke(const std::vector<chat::Message>& messages,
                           const chat::CallOptions& = {}) override {
        int results = 0;
        for (auto it = messages.rbegin(); it != messages.rend() && it->role != chat::Role::User; ++it)
            if (it->role == chat::Role::Tool) ++results;
        chat::ChatReply r;
        if (results < kToolSteps) {
            chat::ToolCall c;
            c.id = "call_" + std::to_string(results);
            c.name = "tool_" + std::to_string(results * 7 % 60);
            c.args = json{{"x", std::to_string(results)}, {"label", "点"}};
            r.tool_calls.push_back(c);
        } else {
            r.content = "全部完成。";
        }
        return r;
    }
    chat::ChatReply stream(const std::vector<chat::Message>& messages, const ChunkSink& sink,
                           const chat::CallOptions& o = {}) override {
        chat::ChatReply r = invoke(messages, o);
        chat::ChatChunk c;
        c.text = r.content;
        sink(c);
        return r;
    }
    std::shared_ptr<chat::ChatModel> bind_tools(const json&, const std::string& = {}) const override {
        return std::make_shared<InstantModel>();
    }
    std::string model_name() const override { return "instant"; }
};

std::shared_ptr<ToolRegistry> sixty_tools() {
    auto r = std::make_shared<ToolRegistry>();
    for (int i = 0; i < 60; ++i) {
        ToolDefinition d;
        d.name = "tool_" + std::to_string(i);
        d.description = "第 " + std::to_string(i) + " 个工具";
        d.parameters =
            make_parameters(json{{"x", {{"type", "integer"}, {"description", "横坐标"}}},
                                 {"label", {{"type", "string"}, {"description", "标签"}}},
                                 {"scale", {{"type", "number"}, {"description", "比例"}, {"default", 1.0}}}},
                            {"x"});
        d.required_params = {"x"};
        d.func = [](const json& a) { return json("完成 " + std::to_string(a["x"].get<long long>())); };
        r->register_tool(std::move(d));
    }
    return r;
}

// A private application directory with a persona, a profile and a task file, so the prompt
// reads what it reads in use.
QTemporaryDir& home() {
    static QTemporaryDir dir;
    static const bool ready = [] {
        lumora::env::set("LUMORA_HOME", dir.path().toStdString());
        lumora::config::save_ball_persona("小光", "学习搭子", "耐心、细致", "简洁");
        lumora::config::save_user_profile("阿明", "编程、跑步", "考研");
        QDir(dir.path()).mkpath("time4days");
        lumora::files::write_atomic(dir.path() + "/time4days/task.txt",
                                    R"([{"__type__": "root_goal", "text": "读完第三章"}])");
        return true;
    }();
    (void)ready;
    return dir;
}

LumoGraphAgent::Options options(std::shared_ptr<chat::ChatModel> model) {
    LumoGraphAgent::Options o;
    o.model = std::move(model);
    o.registry = sixty_tools();
    o.enable_memory = false;
    o.locate = [] { return LocationResult{"广东省深圳市南山区", 22.5, 113.9}; };
    return o;
}

void BM_AgentToolLoop(benchmark::State& state) {
    home();
    LumoGraphAgent agent(options(std::make_shared<InstantModel>()));
    for (auto _ : state) {
        const std::string reply = agent.chat("把十个点都画出来");
        if (reply != "全部完成。") state.SkipWithError("unexpected reply");
    }
    state.counters["graph_steps"] = kGraphSteps;
    // CPU seconds per graph step, printed with an SI prefix (80u = 80 µs); CPU time because the
    // machine may be shared, and the loop never waits.
    state.counters["cpu_per_step"] = benchmark::Counter(
        kGraphSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentToolLoop)->Unit(benchmark::kMillisecond);

void BM_SystemPrompt(benchmark::State& state) {
    home();
    LumoGraphAgent agent(options(std::make_shared<InstantModel>()));
    for (auto _ : state) benchmark::DoNotOptimize(agent.build_system_prompt("- 用户喜欢猫\n- 在准备考研"));
}
BENCHMARK(BM_SystemPrompt)->Unit(benchmark::kMicrosecond);

lumora::fakes::FakeProvider& fake() {
    static lumora::fakes::FakeProvider f;
    return f;
}

std::shared_ptr<chat::OpenAIChatModel> loopback_model() {
    chat::OpenAIOptions o;
    o.model = "fake-model";
    o.api_key = "sk-bench";
    o.base_url = fake().base_url();
    return std::make_shared<chat::OpenAIChatModel>(o);
}

// One whole turn: buffer, prompt, the streamed model call with 60 tools bound, recording.
void BM_AgentTurnLoopback(benchmark::State& state) {
    home();
    fake().set_default_chat(lumora::fakes::ChatScript::text("你好！有什么可以帮你？"));
    LumoGraphAgent agent(options(loopback_model()));
    FunctionObserver observer;
    for (auto _ : state) {
        const TurnOutcome out = agent.stream_chat_astream("你好", observer);
        if (out.reply.empty()) state.SkipWithError("empty reply");
    }
    fake().clear_requests();
}
BENCHMARK(BM_AgentTurnLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The model layer alone: the same streamed request (Arg 1: with the 60 tools bound, Arg 0: bare).
void BM_BareChatRoundTrip(benchmark::State& state) {
    fake().set_default_chat(lumora::fakes::ChatScript::text("你好！有什么可以帮你？"));
    std::shared_ptr<chat::ChatModel> model = loopback_model();
    if (state.range(0)) {
        const auto registry = sixty_tools();
        model = model->bind_tools(registry->get_definitions());
    }
    const std::vector<chat::Message> msgs = {chat::Message::system("你是助手。"),
                                             chat::Message::user("你好")};
    for (auto _ : state) {
        const chat::ChatReply r = model->stream(msgs, [](const chat::ChatChunk&) {});
        if (r.content.empty()) state.SkipWithError("empty reply");
    }
    fake().clear_requests();
}
BENCHMARK(BM_BareChatRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    lumora::logging::install();  // INFO and above, as in use: the registry's debug lines stay out
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
