// A failed model call reaches the user as plain Chinese with the next step, never as the raw
// status line, and leaves no unanswered question in the history.
#include "layer4ai/provider_errors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_provider.h"
#include "fakes/fake_tls_server.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;

namespace {

// Collects streamed text; the tests use it to show a failure produces no reply chunks.
struct Quiet : AgentObserver {
    std::vector<std::string> chunks;
    void on_chunk(const std::string& t) override { chunks.push_back(t); }
};

// A loopback port with nothing listening on it.
int closed_port() {
    // Binding to the loopback address with port 0 lets the system pick a free port; getsockname
    // reads it back, and closing the socket leaves that port with nothing listening, so a
    // connection to it is refused. The calls' return values are not checked.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// One chat turn through a fresh agent whose model talks to base_url with no retries and a 1-second
// timeout, so each failure shows on the first attempt. Tools, plugins and memory are off, and
// locate returns an empty result.
TurnOutcome turn_against(const std::string& base_url, api::Conversation& conversation, Quiet& observer) {
    LumoGraphAgent::Options o;
    chat::OpenAIOptions m;
    m.model = "fake-model";
    m.api_key = "sk-secret-value";
    m.base_url = base_url;
    m.max_retries = 0;
    m.timeout_s = 1;
    o.model = std::make_shared<chat::OpenAIChatModel>(m);
    o.registry = std::make_shared<ToolRegistry>();
    o.use_plugins = false;
    o.enable_memory = false;
    o.locate = [] { return LocationResult{"", 0, 0}; };
    LumoGraphAgent agent(o);
    return agent.stream_chat_astream("你好", conversation, observer);
}

}  // namespace

TEST(ProviderErrors, EachFailureIsToldWithItsNextStep) {
    env::set("LLM_MODEL", "fake-model");
    FakeProvider fake;
    fakes::FakeTlsServer tls;
    // The stall message names host:port with no scheme or path.
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());
    const int nobody = closed_port();
    struct Case {
        std::function<void()> arrange;
        std::string base_url;
        std::string expected;
    };
    // status(code) makes an arrange step that queues one error reply with that status; the table's
    // wording depends only on the code.
    auto status = [&](int code) {
        return [&fake, code] { fake.push_chat(ChatScript::error(code, "invalid api key")); };
    };
    // A 3000 ms stall is longer than the 1-second timeout, so this case ends in the no-response
    // message.
    ChatScript stall = ChatScript::text("迟到");
    stall.fault = fakes::Fault::Stall;
    stall.stall_ms = 3000;
    const std::vector<Case> cases = {
        {status(401), fake.base_url(),
         "模型服务拒绝了访问（HTTP 401），API Key 可能有误、已失效或没有权限。请在右键菜单「模型配置」中检查 "
         "API Key。"},
        {status(403), fake.base_url(),
         "模型服务拒绝了访问（HTTP 403），API Key 可能有误、已失效或没有权限。请在右键菜单「模型配置」中检查 "
         "API Key。"},
        {status(404), fake.base_url(),
         "模型服务找不到模型“fake-model”或接口地址（HTTP 404）。请在「模型配置」中检查模型名称和 Base URL。"},
        {status(429), fake.base_url(),
         "请求太频繁或额度已用完（HTTP 429）。请稍等片刻再试，或检查账户余额与配额。"},
        {status(503), fake.base_url(), "模型服务暂时出错（HTTP 503）。请稍后再试。"},
        {status(400), fake.base_url(),
         "模型服务拒绝了这次请求（HTTP 400）。请检查「模型配置」；详细信息已写入日志。"},
        {[] {}, "http://127.0.0.1:" + std::to_string(nobody) + "/v1",
         "无法连接到模型服务 127.0.0.1:" + std::to_string(nobody) +
             "，请确认网络畅通、服务已经启动，并检查 Base URL。"},
        {[] {}, tls.url() + "v1",
         "无法与模型服务 127.0.0.1:" + std::to_string(tls.port()) +
             " 建立安全连接（证书或 TLS 出错）。请检查 Base URL 和系统时间。"},
        {[&] { fake.push_chat(stall); }, fake.base_url(),
         "模型服务 " + host + " 长时间没有响应。请稍后再试。"},
    };
    // Each case gets a fresh conversation and observer while the same fake server serves every
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        c.arrange();
        Quiet observer;
        api::MemoryConversation conversation;
        const TurnOutcome out = turn_against(c.base_url, conversation, observer);
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error, c.expected);
        EXPECT_TRUE(observer.chunks.empty()) << "the error is the outcome's, not a chunk of the reply";
        // A failed turn must leave the conversation window empty, not holding the user's question
        // alone.
        EXPECT_TRUE(conversation.get_window_messages().empty())
            << "a failed turn leaves no unanswered question behind";
    }
}

TEST(ProviderErrors, CausesWithoutAServerAndOtherFailures) {
    // Built by hand without a server: a Connect error with a Resolve cause names the host passed
    // as the third argument.
    http::Response resolve;
    resolve.error_kind = http::ErrorKind::Connect;
    resolve.cause = http::FailureCause::Resolve;
    EXPECT_EQ(user_error_text(chat::ProviderError("Connection error: x", resolve, "api.example.com"), "m"),
              "无法解析模型服务地址 api.example.com，请检查网络连接和 Base URL。");
    http::Response cut;
    cut.error_kind = http::ErrorKind::Transport;
    EXPECT_EQ(user_error_text(chat::ProviderError("Transport error", cut, ""), "m"),
              "与模型服务的连接中断。请检查网络后重试。");
    // A ProviderError carrying only a message gets the unreadable-reply text.
    EXPECT_EQ(user_error_text(chat::ProviderError("Stream ended before the reply was complete"), "m"),
              "模型服务的回复无法读取。请稍后再试；详细信息已写入日志。");
    // A plain exception that is not a ProviderError keeps its own message behind a general prefix.
    EXPECT_EQ(user_error_text(std::runtime_error("工具表损坏"), "m"), "执行过程中出现错误: 工具表损坏");
}

// An OpenAI-compatible service may answer 200, start the stream and then send an error object; its
// code or type says what went wrong, and a 4xx body's code says more than its status.
TEST(ProviderErrors, AnErrorObjectIsToldByItsCodeOrType) {
    env::set("LLM_MODEL", "fake-model");
    FakeProvider fake;
    // One stream event carrying partial text, so the error object arrives after the reply has
    // started; the expected messages show no trace of that text.
    const std::string head =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"部分\"}}]}\n\n";
    struct Case {
        int status;
        std::string error;  // the error object
        std::string expected;
    };
    const std::vector<Case> cases = {
        {200, R"({"message":"Rate limit reached","type":"rate_limit_exceeded"})",
         "请求太频繁或额度已用完。请稍等片刻再试，或检查账户余额与配额。"},
        {200,
         R"({"message":"You exceeded your quota","type":"insufficient_quota","code":"insufficient_quota"})",
         "请求太频繁或额度已用完。请稍等片刻再试，或检查账户余额与配额。"},
        {200, R"({"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"})",
         "对话太长，超出了模型一次能处理的长度。请点「清空」开始新的对话后再试。"},
        {200, R"({"message":"The server had an error","type":"server_error"})",
         "模型服务暂时出错。请稍后再试。"},
        {200, R"({"message":"Incorrect API key","type":"invalid_request_error","code":"invalid_api_key"})",
         "模型服务拒绝了访问，API Key 可能有误、已失效或没有权限。请在右键菜单「模型配置」中检查 API Key。"},
        {200, R"({"message":"Overloaded","type":"overloaded_error"})", "模型服务暂时出错。请稍后再试。"},
        {200, R"({"message":"something odd","type":"weird_thing"})",
         "模型服务的回复无法读取。请稍后再试；详细信息已写入日志。"},
        {400, R"({"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"})",
         "对话太长，超出了模型一次能处理的长度（HTTP 400）。请点「清空」开始新的对话后再试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        api::MemoryConversation conversation;
        fakes::RawReply raw;
        raw.status = c.status;
        // A 200 gets a stream with the error in a data event; any other status gets a plain JSON
        // error body, and only then does the message name the HTTP status, as in the last case.
        if (c.status == 200) {
            raw.content_type = "text/event-stream";
            raw.body = head + "data: {\"error\":" + c.error + "}\n\n";
        } else {
            raw.body = "{\"error\":" + c.error + "}";
        }
        fake.push_reply("/v1/chat/completions", raw);
        Quiet observer;
        const TurnOutcome out = turn_against(fake.base_url(), conversation, observer);
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error, c.expected);
    }
}
