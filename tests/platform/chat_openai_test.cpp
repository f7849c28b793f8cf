/*
 * Drives OpenAIChatModel against a FakeProvider that is loaded with scripted replies and records
 * every request it gets, so each test checks both the JSON body and headers sent and the ChatReply
 * parsed back. Plain calls go through invoke. Streamed calls pass each ChatChunk to a receiver
 * while building the same kind of reply, and StreamAssembler is also fed raw event lines directly.
 * Other tests cover tool binding and the follow-up request that carries a tool result, retries and
 * error text, and the endpoint chosen from the options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "platform/chat/openai_chat.h"

using lumora::json;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::FakeToolCall;
using lumora::fakes::Fault;
using namespace lumora::chat;

namespace {

// The 1 ms retry base delay keeps the retry test fast. The default key lets tests check the
// authorization header and that the key stays out of error text.
OpenAIChatModel model_for(const FakeProvider& fake, const std::string& key = "sk-test") {
    OpenAIOptions o;
    o.model = "fake-model";
    o.api_key = key;
    o.base_url = fake.base_url();
    o.retry_base_delay_ms = 1;
    return OpenAIChatModel(o);
}

// The tool in wrapped form, a function object under type "function". Its inner "function" part is
// the bare form given to normalize_tools below.
const json kWeatherTool = {{"type", "function"},
                           {"function",
                            {{"name", "get_weather"},
                             {"description", "查天气"},
                             {"parameters",
                              {{"type", "object"},
                               {"properties", {{"city", {{"type", "string"}, {"description", "城市"}}}}},
                               {"required", {"city"}}}}}}};

}  // namespace

TEST(ChatOpenAI, InvokeSendsTheDocumentedBody) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("你好"));
    OpenAIOptions o;
    o.model = "fake-model";
    o.api_key = "sk-test";
    // The trailing slash on the base URL must not produce a doubled slash, because the request is
    // looked up under the exact path /v1/chat/completions.
    o.base_url = fake.base_url() + "/";
    o.max_completion_tokens = 2048;
    // Entries of extra_body are merged into the top level of the body. Here that single entry
    // happens to be named extra_body itself.
    o.extra_body = {{"extra_body", {{"tool_choice", "required"}}}};
    OpenAIChatModel model(o);
    CallOptions call;
    call.temperature = 0.3;
    const ChatReply reply = model.invoke({Message::system("sys"), Message::user("hi")}, call);
    EXPECT_EQ(reply.content, "你好");
    EXPECT_EQ(reply.finish_reason, "stop");

    const auto req = fake.requests_to("/v1/chat/completions").at(0);
    const json expected = {
        {"model", "fake-model"},
        {"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}}},
        {"temperature", 0.3},
        {"max_completion_tokens", 2048},
        {"extra_body", {{"tool_choice", "required"}}}};
    // Whole-object equality also shows that invoke sends no stream flag, tools or any key beyond
    // these five.
    EXPECT_EQ(req.json, expected);
    EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
}

TEST(ChatOpenAI, NoAuthorizationWithoutKeyAndNoLimitWhenZero) {
    FakeProvider fake;
    OpenAIChatModel model = model_for(fake, "");
    model.invoke({Message::user("x")});
    const auto req = fake.requests().at(0);
    EXPECT_FALSE(req.has_header("authorization"));
    // max_completion_tokens is left at its default here and is omitted from the body. Temperature
    // and tools are also absent when unset.
    EXPECT_FALSE(req.json.contains("max_completion_tokens"));
    EXPECT_FALSE(req.json.contains("temperature"));
    EXPECT_FALSE(req.json.contains("tools"));
}

TEST(ChatOpenAI, ToolCallRoundTrip) {
    FakeProvider fake;
    fake.push_chat(ChatScript::tools({FakeToolCall{"call_a", "get_weather", R"({"city": "北京"})"}}));
    fake.push_chat(ChatScript::text("北京晴"));
    auto bound = model_for(fake).bind_tools(json::array({kWeatherTool}), "required");

    std::vector<Message> history = {Message::user("北京天气")};
    const ChatReply first = bound->invoke(history);
    ASSERT_EQ(first.tool_calls.size(), 1u);
    EXPECT_EQ(first.tool_calls[0].id, "call_a");
    EXPECT_EQ(first.tool_calls[0].name, "get_weather");
    // The arguments string from the reply is parsed into a JSON object.
    EXPECT_EQ(first.tool_calls[0].args, json({{"city", "北京"}}));
    EXPECT_EQ(first.finish_reason, "tool_calls");

    // The reply is turned back into an assistant message, and the tool result is tied to it by the
    // call id.
    history.push_back(first.as_message());
    history.push_back(Message::tool("晴，25°C", "call_a", "get_weather"));
    EXPECT_EQ(bound->invoke(history).content, "北京晴");

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json["tools"], json::array({kWeatherTool}));
    EXPECT_EQ(reqs[0].json["tool_choice"], "required");
    const json& msgs = reqs[1].json["messages"];
    ASSERT_EQ(msgs.size(), 3u);
    // The assistant message is sent with empty content, and its arguments are re-serialized
    // compactly with no space after the colon. So they come from the parsed object, not from the
    // received text.
    EXPECT_EQ(msgs[1],
              json({{"role", "assistant"},
                    {"content", ""},
                    {"tool_calls",
                     {{{"id", "call_a"},
                       {"type", "function"},
                       {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"北京"})"}}}}}}}));
    // The tool message carries only the call id. The tool name given to Message::tool is not sent.
    EXPECT_EQ(msgs[2], json({{"role", "tool"}, {"content", "晴，25°C"}, {"tool_call_id", "call_a"}}));
}

TEST(ChatOpenAI, ToolChoiceForms) {
    EXPECT_EQ(tool_choice_value("auto"), "auto");
    EXPECT_EQ(tool_choice_value("none"), "none");
    // "any" becomes "required". A name that is not one of the fixed words becomes a choice object
    // naming that function.
    EXPECT_EQ(tool_choice_value("any"), "required");
    EXPECT_EQ(tool_choice_value("get_weather"),
              json({{"type", "function"}, {"function", {{"name", "get_weather"}}}}));
    // Bare function objects are wrapped; an entry without a name is refused.
    EXPECT_EQ(normalize_tools(json::array({kWeatherTool["function"]})), json::array({kWeatherTool}));
    EXPECT_THROW(normalize_tools(json::array({json{{"description", "x"}}})), ProviderError);
}

TEST(ChatOpenAI, StreamAssemblesSplitToolCallsAndKeepsReasoningOutOfText) {
    FakeProvider fake;
    ChatScript s = ChatScript::tools({FakeToolCall{"c1", "get_weather", R"({"city": "上海", "unit": "C"})"},
                                      FakeToolCall{"c2", "list_files", R"({"path": "/tmp"})"}},
                                     "先查一下");
    s.reasoning = "用户想知道天气";
    s.piece_size = 1;  // every argument character arrives on its own
    fake.push_chat(s);

    std::string text, reasoning;
    int fragments = 0;
    const ChatReply reply = model_for(fake).stream({Message::user("q")}, [&](const ChatChunk& c) {
        text += c.text;
        reasoning += c.reasoning;
        fragments += static_cast<int>(c.tool_calls.size());
    });
    EXPECT_EQ(text, "先查一下");
    EXPECT_EQ(reply.content, "先查一下");
    EXPECT_EQ(reasoning, "用户想知道天气");
    EXPECT_EQ(reply.reasoning, "用户想知道天气");
    // With one character per piece, the two argument strings (44 characters together) arrive as
    // more than 20 fragments, which the reply reassembles per call.
    EXPECT_GT(fragments, 20);
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].id, "c1");
    EXPECT_EQ(reply.tool_calls[0].args, json({{"city", "上海"}, {"unit", "C"}}));
    EXPECT_EQ(reply.tool_calls[1].name, "list_files");
    EXPECT_EQ(reply.tool_calls[1].args, json({{"path", "/tmp"}}));
    EXPECT_EQ(fake.requests().at(0).json["stream"], true);
}

TEST(ChatOpenAI, AssemblerHandlesInterleavedIndexesAndBadArguments) {
    StreamAssembler a;
    // Index 1 arrives before index 0, and its arguments are split over two events. Index 0 has an
    // empty arguments string. Index 2 carries valid JSON that is not an object.
    const char* events[] = {
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{\"y\""}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one","arguments":""}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"three","arguments":"[1]"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
    };
    // add accepts a null receiver. It returns true while the stream goes on and false on the
    // [DONE] marker.
    for (const char* e : events) EXPECT_TRUE(a.add(e, nullptr));
    EXPECT_FALSE(a.add("[DONE]", nullptr));
    const ChatReply r = a.finish();
    // Calls come back ordered by index, not by arrival. The call whose arguments are not an object
    // goes to invalid_tool_calls instead.
    ASSERT_EQ(r.tool_calls.size(), 2u);
    EXPECT_EQ(r.tool_calls[0].name, "one");
    EXPECT_EQ(r.tool_calls[0].args, json::object());  // no arguments at all is an empty map
    EXPECT_EQ(r.tool_calls[1].args, json({{"y", 2}}));
    ASSERT_EQ(r.invalid_tool_calls.size(), 1u);
    EXPECT_EQ(r.invalid_tool_calls[0].name, "three");
    // An error object inside an event is raised as ProviderError, even after [DONE] was seen.
    EXPECT_THROW(a.add(R"({"error":{"message":"quota"}})", nullptr), ProviderError);
}

TEST(ChatOpenAI, StreamFailures) {
    FakeProvider fake;
    ChatScript cut = ChatScript::text("这段回复会在中途被切断，客户端必须报错而不是当作完整回复");
    cut.fault = Fault::CutHalfway;
    fake.push_chat(cut);
    std::string seen;
    EXPECT_THROW(model_for(fake).stream({Message::user("q")}, [&](const ChatChunk& c) { seen += c.text; }),
                 ProviderError);
    // A stream cut in the middle fails instead of returning the partial text, and it is not
    // retried: only one request reaches the fake.
    EXPECT_EQ(fake.request_count(), 1u);

    // An exception from the receiver stops the stream and reaches the caller unchanged.
    fake.push_chat(ChatScript::text("abcdefgh"));
    EXPECT_THROW(model_for(fake).stream({Message::user("q")},
                                        [](const ChatChunk& c) {
                                            if (!c.text.empty()) throw std::logic_error("stop");
                                        }),
                 std::logic_error);
}

TEST(ChatOpenAI, ProviderErrorsAreRetriedThenReportedWithoutTheKey) {
    FakeProvider fake;
    fake.push_chat(ChatScript::error(429, "rate limited"));
    fake.push_chat(ChatScript::text("ok"));
    EXPECT_EQ(model_for(fake).invoke({Message::user("q")}).content, "ok");
    // The 429 is retried after the short base delay, and the second scripted reply answers it.
    EXPECT_EQ(fake.request_count(), 2u);

    // Clearing the counts lets the 401 case show that it is sent once and not retried.
    fake.clear_requests();
    fake.push_chat(ChatScript::error(401, "Incorrect API key provided: sk-test"));
    try {
        model_for(fake).invoke({Message::user("q")});
        FAIL() << "no error";
    } catch (const ProviderError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(e.status(), 401);
        EXPECT_NE(msg.find("HTTP 401"), std::string::npos) << msg;
        EXPECT_NE(msg.find("Incorrect API key provided"), std::string::npos) << msg;
        // The message keeps the status and the provider's text, but the key the provider echoed
        // back is removed.
        EXPECT_EQ(msg.find("sk-test"), std::string::npos) << msg;
    }
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(ChatOpenAI, PlainJsonAnswerToAStreamRequestIsAccepted) {
    FakeProvider fake;
    lumora::fakes::RawReply plain;
    plain.body =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"整段"},"finish_reason":"stop"}]})";
    // The fake answers the stream request with one ordinary JSON completion instead of events.
    fake.push_reply("/v1/chat/completions", plain);
    std::string text;
    const ChatReply r =
        model_for(fake).stream({Message::user("q")}, [&](const ChatChunk& c) { text += c.text; });
    EXPECT_EQ(r.content, "整段");
    // The whole content also reaches the receiver once, as text.
    EXPECT_EQ(text, "整段");
}

TEST(ChatOpenAI, DefaultEndpointsPerKind) {
    OpenAIOptions o;
    o.model = "m";
    EXPECT_EQ(OpenAIChatModel(o).endpoint(), "https://api.openai.com/v1/chat/completions");
    o.kind = "deepseek";
    // Without a base URL each kind has its own default, and the deepseek default has no /v1
    // segment.
    EXPECT_EQ(OpenAIChatModel(o).endpoint(), "https://api.deepseek.com/chat/completions");
    o.base_url = "http://h/x/";
    // A given base URL ending in a slash has chat/completions appended directly, with no /v1 added
    // and no doubled slash.
    EXPECT_EQ(OpenAIChatModel(o).endpoint(), "http://h/x/chat/completions");
}
