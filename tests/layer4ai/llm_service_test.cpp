/*
 * Tests LLMService's model-backed tasks against a FakeProvider. Each test queues scripted chat
 * replies, builds a service aimed at the fake's base URL, and checks two things: the cleaned
 * result, and the exact request the fake recorded, including prompt text and temperature. The
 * helpers read recorded /chat/completions requests by index, so indices follow the order in which
 * the service made its calls. Further tests cover the fallback results when there is no key or the
 * HTTP call fails, the clock-based time string, and the Tencent IP location lookup against a fake
 * endpoint. The last test checks that the runtime rebuilds its service only when reconfigured.
 */
#include "layer4ai/llm_service.h"

#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_runtime.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/logging.h"
#include "support/test_support.h"

using lumora::json;
using lumora::ai::LLMConfig;
using lumora::ai::LLMService;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::RawReply;
namespace env = lumora::env;

namespace {

// Uses the "custom" provider with the fake's base_url, so every chat request lands in the fake.
// The api_key must be non-empty: the fallback test shows that an empty key makes each task return
// its fallback without sending anything.
LLMConfig fake_config(const FakeProvider& fake) {
    LLMConfig c;
    c.provider_name = "custom";
    c.model = "fake-model";
    c.api_key = "sk-fake";
    c.base_url = fake.base_url();
    return c;
}

// The user message of the n-th chat request.
std::string prompt_of(const FakeProvider& fake, std::size_t n = 0) {
    // Requests are indexed in the order the service sent them. The size check asserts that a task
    // sends exactly one user message and no system prompt.
    const json msgs = fake.requests_to("/chat/completions").at(n).json["messages"];
    EXPECT_EQ(msgs.size(), 1u);  // one user message, no system prompt
    return msgs.back()["content"].get<std::string>();
}

// get<double> needs the recorded temperature field to be a number.
double temperature_of(const FakeProvider& fake, std::size_t n = 0) {
    return fake.requests_to("/chat/completions").at(n).json["temperature"].get<double>();
}

// A count of zero or less gives an empty string. Callers use it to build inputs longer than a
// task's truncation limit, such as 400 "字" when the prompt keeps 300.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The constructor adds a file sink writing to capture.log in the test temp root. The destructor
// clears every file sink, not just this one, so a capture lasts only for its scope. text() rereads
// the whole file on each call.
struct LogCapture {
    QString path = lumora::test::temp_root() + "/capture.log";
    LogCapture() { lumora::logging::add_file_sink(path); }
    ~LogCapture() { lumora::logging::clear_file_sinks(); }
    std::string text() const { return lumora::test::read_file(path).toStdString(); }
};

}  // namespace

// Each case gets a fresh fake and service, so each case consumes exactly one scripted reply. The
// cases expect several cleaning rules. Surrounding whitespace, quotes and 《》 brackets are
// stripped. A 12-character reply is cut to its first 6 characters, while a 10-character reply is
// kept whole. A reply that cleans down to nothing stays empty, but an empty reply gives the
// fallback tag 待分配.
TEST(LlmService, SmartTagPromptAndCleaning) {
    struct Case {
        std::string reply, tag;
    };
    const std::vector<Case> cases = {
        {"《机器学习》", "机器学习"},
        {"  \"'数据库'\"\n", "数据库"},
        {"一二三四五六七八九十一二", "一二三四五六"},      // 12 characters: the first 6
        {"一二三四五六七八九十", "一二三四五六七八九十"},  // 10 characters stay
        {"\"\"", ""},                                      // cleans down to nothing
        {"", "待分配"},
    };
    for (const auto& c : cases) {
        FakeProvider fake;
        fake.push_chat(ChatScript::text(c.reply));
        LLMService svc(fake_config(fake));
        // The input is 400 characters, but the expected prompt below carries only the first 300.
        // The streamed reply labels the case on failure.
        EXPECT_EQ(svc.smart_tag(repeat("字", 400)), c.tag) << c.reply;
        EXPECT_EQ(prompt_of(fake),
                  "请为以下文本生成一个简洁的分类标签（2-"
                  "6个汉字），直接返回标签文本，不要任何解释或标点。\n\n文本：" +
                      repeat("字", 300) + "\n\n标签：");
        EXPECT_EQ(temperature_of(fake), 0.2);
    }
}

// _extract_json is static, so no service or fake is needed. It accepts a fenced block with or
// without the "json" tag or a line feed after the fence, a fenced block with prose around it, and
// a bare object with surrounding spaces. It returns nullopt for an unclosed fence, prose before
// bare JSON, scalars, strings, null and empty text, so only objects and arrays count.
TEST(LlmService, ExtractJsonCases) {
    struct Case {
        const char* reply;
        std::optional<json> value;
    };
    const std::vector<Case> cases = {
        {"```json\n[{\"q\": 1}]\n```", json::array({json{{"q", 1}}})},
        {"  {\"a\": 1}  ", json{{"a", 1}}},
        {"```{\"a\": 2}```", json{{"a", 2}}},  // no line feed after the fence
        {"说明\n```\n{\"a\": 3}\n```\n以上", json{{"a", 3}}},
        {"```json\n[1, 2]", std::nullopt},  // no closing fence: the whole text does not parse
        {"答案是 {\"a\": 1}", std::nullopt},
        {"42", std::nullopt},  // a scalar is no answer
        {"\"text\"", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LLMService::_extract_json(c.reply), c.value) << c.reply;

    // The capture opens after the table loop, so only this second parse of the unclosed-fence
    // reply is checked. The expected line holds the logger name, the level, and the reply text
    // followed by "...".
    LogCapture log;
    LLMService::_extract_json("```json\n[1, 2]");
    EXPECT_NE(log.text().find("llm_service - WARNING - JSON parse failed: ```json\n[1, 2]..."),
              std::string::npos)
        << log.text();
}

// The five scripted replies are consumed in order by the five task calls below, so the pushes must
// stay aligned with the calls. For prompt_of, index 0 is the first generate_qa call and index 2 is
// the first flashcard batch.
TEST(LlmService, GenerateQaAndFlashcards) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("```json\n{\"question\": \"Q\", \"answer\": \"A\"}\n```"));
    fake.push_chat(ChatScript::text("{}"));
    fake.push_chat(ChatScript::text("{\"question\": \"单个\", \"answer\": \"对象\"}"));
    fake.push_chat(ChatScript::text("[{\"question\": \"1\"}, {\"x\": 2}]"));
    fake.push_chat(ChatScript::text("抱歉，我无法完成"));
    LLMService svc(fake_config(fake));

    // The input is 600 characters and the prompt keeps the first 500.
    EXPECT_EQ(svc.generate_qa(repeat("a", 600)), json({{"question", "Q"}, {"answer", "A"}}));
    EXPECT_EQ(prompt_of(fake, 0),
              "请根据以下文本，生成一道问答题用于复习。\n要求：\n1. 问题应考察核心知识点\n2. "
              "答案简洁准确（100字以内）\n"
              "3. 严格以 JSON 格式返回：{\"question\": \"问题\", \"answer\": "
              "\"答案\"}\n不要包含任何其他文字。\n\n文本：" +
                  repeat("a", 500) + "\n\nJSON：");
    EXPECT_EQ(temperature_of(fake, 0), 0.3);
    EXPECT_EQ(svc.generate_qa("t"),
              json({{"question", ""}, {"answer", ""}}));  // an empty object is no answer

    // The third reply is a single object, and the batch call wraps it in a one-element array. The
    // input is 1200 characters, the prompt keeps the first 1000, and the requested count 5 appears
    // in the prompt text.
    EXPECT_EQ(svc.generate_flashcards_batch(repeat("b", 1200), 5),
              json::array({json{{"question", "单个"}, {"answer", "对象"}}}));
    EXPECT_EQ(prompt_of(fake, 2),
              "请从以下文本中提取 5 个重要知识点，为每个知识点生成一道问答题。\n"
              "严格以 JSON 数组格式返回：[{\"question\": \"...\", \"answer\": "
              "\"...\"}]\n不要包含任何其他文字。\n\n文本：" +
                  repeat("b", 1000) + "\n\nJSON数组：");
    // The fourth reply's array comes back exactly as parsed, including an element with neither
    // question nor answer, so the elements themselves are not checked. The fifth reply is prose,
    // which gives an empty array.
    EXPECT_EQ(svc.generate_flashcards_batch("t"), json::parse("[{\"question\": \"1\"}, {\"x\": 2}]"));
    EXPECT_EQ(svc.generate_flashcards_batch("t"), json::array());
}

// Of 25 records only the last ten, 16 to 25, reach the prompt. Each becomes a line "- [tag]
// title", and the lines are joined by line feeds with none after the last. Record 24 has no title,
// so nothing follows "] ". Record 25 has no tag, so its tag shows as 待分配. The reply is trimmed
// before being returned.
TEST(LlmService, SummarizeLogsSendsTheLastTenRecords) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("  最近在学习数据库。 \n"));
    LLMService svc(fake_config(fake));
    json logs = json::array();
    for (int i = 1; i <= 25; ++i)
        logs.push_back(json{{"tag", "T" + std::to_string(i)}, {"title", "标题" + std::to_string(i)}});
    logs[24].erase("tag");
    logs[23].erase("title");
    EXPECT_EQ(svc.summarize_logs(logs), "最近在学习数据库。");
    std::string lines;
    for (int i = 16; i <= 23; ++i) lines += "- [T" + std::to_string(i) + "] 标题" + std::to_string(i) + "\n";
    lines += "- [T24] \n- [待分配] 标题25";
    EXPECT_EQ(prompt_of(fake),
              "请简洁总结用户最近暂存的记录，提炼关键信息和关注趋势（100字以内）。\n\n最近暂存记录：\n" +
                  lines + "\n\n总结：");
    EXPECT_EQ(temperature_of(fake), 0.5);

    // An empty record list returns "" without a request, so the request count stays at the 1 from
    // the first call.
    EXPECT_EQ(svc.summarize_logs(json::array()), "");
    EXPECT_EQ(fake.request_count(), 1u);
}

// All four cases share one task list, whose expected count line is "2/2". The willingness average
// counts an entry without the field as 0 and keeps it in the divisor: (4+3+0)/3 = 2.33 becomes
// 2.3. The value 0.25 is exact in binary and rounds half to even, giving 0.2. A null or empty
// willingness list adds no average line.
TEST(LlmService, SummarizeDailyTasksCountsAndAveragesWillingness) {
    const json tasks = json::parse(R"([
        {"text": "读书", "completed": true},
        {"__type__": "branch", "text": "学习", "completed": true},
        {"__type__": "root_goal", "text": "今天的目标"},
        {"text": "跑步", "completed": false}
    ])");
    struct Case {
        json willingness;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {json(), ""},
        {json::array(), ""},
        {json::parse(R"([{"willingness": 4}, {"willingness": 3}, {}])"), "\n今日平均意愿值: 2.3/5"},
        {json::parse(R"([{"willingness": 0}, {"willingness": 0.5}])"),
         "\n今日平均意愿值: 0.2/5"},  // half to even
    };
    for (const auto& c : cases) {
        FakeProvider fake;
        fake.push_chat(ChatScript::text(" 今天不错 "));
        LLMService svc(fake_config(fake));
        EXPECT_EQ(svc.summarize_daily_tasks(tasks, c.willingness), "今天不错");
        EXPECT_EQ(prompt_of(fake),
                  "你是一个温暖的日结助手。根据用户今日的任务完成情况，引导用户进行总结和展望。\n"
                  "请生成一段简短的引导文案（80字以内），包含：\n1. 简述今日完成情况\n"
                  "2. 引导用户回顾过程中的收获和不足\n3. 引导用户展望明天的计划\n\n今日任务: 2/2 项完成" +
                      c.tail + "\n\n引导文案：")
            << c.willingness.dump();
        EXPECT_EQ(temperature_of(fake), 0.7);
    }
}

// With an empty key, every task returns its fallback value and the fake records zero requests.
// With a key but an HTTP 400 reply, smart_tag still returns 待分配 instead of failing.
TEST(LlmService, TasksFallBackWhenTheModelIsUnavailableOrFails) {
    FakeProvider fake;
    LLMConfig no_key = fake_config(fake);
    no_key.api_key.clear();
    LLMService off(no_key);
    EXPECT_EQ(off.smart_tag("x"), "待分配");
    EXPECT_EQ(off.generate_qa("x"), json({{"question", ""}, {"answer", ""}}));
    EXPECT_EQ(off.generate_flashcards_batch("x"), json::array());
    EXPECT_EQ(off.summarize_logs(json::array({json{{"tag", "a"}, {"title", "b"}}})), "");
    EXPECT_EQ(off.summarize_daily_tasks(json::array()), "");
    EXPECT_EQ(fake.request_count(), 0u);

    fake.push_chat(ChatScript::error(400, "bad request"));
    LLMService svc(fake_config(fake));
    EXPECT_EQ(svc.smart_tag("x"), "待分配");
}

// The clock is frozen at 14:03:22. The formatted string keeps year through minutes and drops the
// seconds.
TEST(LlmService, CurrentTimeUsesTheClock) {
    lumora::clock::freeze(QDateTime(QDate(2026, 1, 5), QTime(14, 3, 22)));
    EXPECT_EQ(LLMService::_get_current_time(), "2026-01-05 14:03");
}

// The location base URL is process-wide static state. It is redirected to the fake here and set
// back to the public host at the end, so later code sees the usual endpoint.
TEST(LlmService, TencentLocation) {
    FakeProvider fake;
    LLMService::set_tencent_location_base_url(fake.root_url());
    env::set("TENCENT_LOCATION_API_KEY", "TX-KEY-12345");
    const std::string path = "/ws/location/v1/ip";
    // Each push queues one raw reply for the location path, and the lookups below consume them in
    // order.
    auto push = [&](int status, const std::string& body) {
        RawReply r;
        r.status = status;
        r.body = body;
        fake.push_reply(path, r);
    };

    // On success the address is province, city and district joined with no separator. The query
    // carries key, output=json and the given ip.
    push(200, R"({"status":0,"result":{"ip":"1.2.3.4","location":{"lat":22.54,"lng":113.93},
                 "ad_info":{"province":"广东省","city":"深圳市","district":"南山区"}}})");
    auto r = LLMService::tencent_location(std::string("1.2.3.4"));
    EXPECT_EQ(r.address, "广东省深圳市南山区");
    EXPECT_DOUBLE_EQ(r.latitude, 22.54);
    EXPECT_DOUBLE_EQ(r.longitude, 113.93);
    const auto sent = fake.requests_to(path).at(0);
    EXPECT_EQ(sent.query, (std::map<std::string, std::string>{
                              {"key", "TX-KEY-12345"}, {"output", "json"}, {"ip", "1.2.3.4"}}));

    // An empty ip sends no ip parameter, and a missing city or district becomes 未知. Here lat is 0,
    // and both coordinates come back 0 even though lng is 113.9.
    push(200, R"({"status":0,"result":{"location":{"lat":0,"lng":113.9},"ad_info":{"province":"广东省"}}})");
    r = LLMService::tencent_location(std::string());
    EXPECT_EQ(r.address, "广东省未知未知");
    EXPECT_EQ(r.latitude, 0.0);
    EXPECT_EQ(r.longitude, 0.0);
    EXPECT_EQ(fake.requests_to(path).at(1).query.count("ip"), 0u);

    // A nonzero status gives "定位失败: " followed by the service's message. With no message, the text
    // is 未知错误.
    push(200, R"({"status":311,"message":"key格式错误"})");
    r = LLMService::tencent_location(std::string("1.2.3.4"));
    EXPECT_EQ(r.address, "定位失败: key格式错误");
    EXPECT_EQ(r.latitude, 0.0);

    push(200, R"({"status":120})");
    EXPECT_EQ(LLMService::tencent_location(std::string()).address, "定位失败: 未知错误");

    // An HTTP 500 error gives text starting "定位异常: HTTP 500". That text must contain neither the
    // key nor the request path, even though the body echoes the key.
    push(500, R"({"message":"internal error for key TX-KEY-12345"})");
    r = LLMService::tencent_location(std::string());
    EXPECT_EQ(r.address.rfind("定位异常: HTTP 500", 0), 0u) << r.address;
    EXPECT_EQ(r.address.find("TX-KEY-12345"), std::string::npos) << r.address;
    EXPECT_EQ(r.address.find("/ws/location"), std::string::npos) << r.address;

    push(200, "not json");
    EXPECT_EQ(LLMService::tencent_location(std::string()).address.rfind("定位异常: ", 0), 0u);

    // Without the environment key, the request goes out with no key parameter. An empty result
    // gives 未知 three times.
    env::unset("TENCENT_LOCATION_API_KEY");
    push(200, R"({"status":0,"result":{}})");
    r = LLMService::tencent_location(std::string());
    EXPECT_EQ(r.address, "未知未知未知");
    EXPECT_EQ(fake.requests_to(path).back().query.count("key"), 0u);
    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}

// model_tasks hands out the same shared instance on repeated calls. refresh_env_and_reset applies
// new settings (moonshot with its key), but the runtime keeps the old instance until
// reconfigure(). After that it builds a new one, while holders of the first still see a zhipu
// config.
TEST(LlmService, RuntimeServiceIsRebuiltOnReconfigure) {
    env::set("LLM_PROVIDER", "zhipu");
    env::set("ZHIPUAI_API_KEY", "zk");
    lumora::ai::AgentRuntimeImpl runtime;
    const auto first = std::dynamic_pointer_cast<LLMService>(runtime.model_tasks());
    ASSERT_TRUE(first);
    EXPECT_EQ(runtime.model_tasks(), first);
    EXPECT_EQ(first->config().provider_name, "zhipu");

    const json cfg =
        json::parse(R"({"configured": true, "llm_provider": "moonshot", "llm_model": "moonshot-v1-8k",
                                     "api_keys": {"moonshot_key": "mk"}})");
    lumora::config::refresh_env_and_reset(&cfg);
    EXPECT_EQ(runtime.model_tasks(), first) << "kept until the runtime is told";
    runtime.reconfigure();
    const auto second = std::dynamic_pointer_cast<LLMService>(runtime.model_tasks());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->config().provider_name, "moonshot");
    EXPECT_EQ(second->config().api_key, "mk");
    EXPECT_EQ(first->config().provider_name, "zhipu");  // holders keep the old instance
}
