// The MCP client's HTTP transports against the loopback server that speaks both of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_mcp_http_server.h"
#include "platform/http/http.h"
#include "platform/mcp/mcp_client.h"

namespace lumora::mcp {
namespace {

using fakes::FakeMcpHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what a transport hands over, for the test thread to wait on.
class Inbox {
  public:
    Transport::MessageSink messages() {
        return [this](const json& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(m);
            cv_.notify_all();
        };
    }
    Transport::ClosedSink closed() {
        return [this](const std::string& reason) {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_reason_ = reason;
            ++closed_calls_;
            cv_.notify_all();
        };
    }
    // The answer to request `id`, or null after `limit`.
    json answer(long long id, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        json found;
        cv_.wait_for(lock, limit, [&] {
            for (const json& m : received_)
                if (m.contains("id") && !m.contains("method") && m["id"] == id) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool wait_closed(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return closed_calls_ > 0; });
    }
    int closed_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_calls_;
    }
    std::vector<json> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> received_;
    std::string closed_reason_;
    int closed_calls_ = 0;
};

json rpc(long long id, const std::string& method, json params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
json call(long long id, const std::string& tool, const std::string& text = "") {
    return rpc(id, "tools/call", json{{"name", tool}, {"arguments", {{"text", text}}}});
}
json initialize(long long id) {
    return rpc(id, "initialize",
               json{{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "lumora"}, {"version", "1"}}}});
}
std::string tool_text(const json& answer) {
    return answer.at("result").at("content").at(0).at("text").get<std::string>();
}
// Index in `messages` of the first one matching; -1 when none does.
template <typename F>
int position(const std::vector<json>& messages, F match) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (match(messages[i])) return static_cast<int>(i);
    return -1;
}

// Handshake, listing and a call; with event-stream replies a notification comes first.
TEST(McpStreamableHttp, TalksJsonAndEventStreamsAndKeepsTheSession) {
    for (const bool events : {false, true}) {
        SCOPED_TRACE(events ? "event-stream replies" : "JSON replies");
        FakeMcpHttpServer::Options opt;
        opt.event_stream_replies = events;
        FakeMcpHttpServer server(opt);
        Inbox inbox;
        auto t = make_streamable_http_transport(server.streamable_url());
        t->start(inbox.messages(), inbox.closed());

        t->send(initialize(1));
        const json init = inbox.answer(1);
        ASSERT_FALSE(init.is_null());
        EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
        t->set_protocol_version("2025-06-18");
        t->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        t->send(rpc(2, "tools/list"));
        const json list = inbox.answer(2);
        ASSERT_FALSE(list.is_null());
        EXPECT_EQ(list["result"]["tools"].size(), 2u);
        t->send(call(3, "echo", "你好"));
        const json echoed = inbox.answer(3);
        ASSERT_FALSE(echoed.is_null());
        EXPECT_EQ(tool_text(echoed), "echo: 你好");

        const auto got = inbox.received();
        const int note =
            position(got, [](const json& m) { return m.value("method", "") == "notifications/message"; });
        const int answer = position(got, [](const json& m) { return m.value("id", json()) == 3; });
        if (events) {
            EXPECT_GE(note, 0);
            EXPECT_LT(note, answer) << "the notification comes ahead of the answer";
        } else {
            EXPECT_EQ(note, -1);
        }

        t->close();
        t->close();  // twice is harmless
        EXPECT_EQ(inbox.closed_calls(), 0) << "closing by the client is no lost connection";
        const auto hits = server.hits();
        ASSERT_EQ(hits.size(), 5u);
        EXPECT_EQ(hits[0].rpc_method, "initialize");
        EXPECT_EQ(hits[0].session_id, "");
        EXPECT_EQ(hits[0].protocol_version, "");
        for (const auto& h : hits) {
            if (h.method == "POST") {
                EXPECT_EQ(h.accept, "application/json, text/event-stream");
            }
        }
        for (std::size_t i = 1; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].session_id, server.session_id()) << hits[i].rpc_method;
            EXPECT_EQ(hits[i].protocol_version, "2025-06-18") << hits[i].rpc_method;
        }
        EXPECT_EQ(hits[1].rpc_method, "notifications/initialized");
        EXPECT_EQ(hits.back().method, "DELETE");
    }
}

TEST(McpStreamableHttp, NoSessionMeansNoDeleteOnClose) {
    FakeMcpHttpServer::Options opt;
    opt.issue_session = false;
    FakeMcpHttpServer server(opt);
    Inbox inbox;
    auto t = make_streamable_http_transport(server.streamable_url());
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());
    t->send(rpc(2, "ping"));
    ASSERT_FALSE(inbox.answer(2).is_null());
    t->close();
    for (const auto& h : server.hits()) {
        EXPECT_EQ(h.session_id, "");
        EXPECT_NE(h.method, "DELETE");
    }
}

// A server that forgot the session (404) gets a new handshake, and the message goes again.
TEST(McpStreamableHttp, InitialisesAgainWhenTheServerEndsTheSession) {
    FakeMcpHttpServer server;
    Inbox inbox;
    auto t = make_streamable_http_transport(server.streamable_url());
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());
    t->set_protocol_version("2025-06-18");
    t->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    t->send(rpc(9, "ping"));
    ASSERT_FALSE(inbox.answer(9).is_null());
    const std::string first = server.session_id();
    server.expire_sessions();
    t->send(call(2, "echo", "again"));
    const json again = inbox.answer(2);
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(tool_text(again), "echo: again");
    EXPECT_EQ(inbox.closed_calls(), 0);
    for (const json& m : inbox.received())
        EXPECT_TRUE(m.value("id", json()) == 1 || m.value("id", json()) == 9 || m.value("id", json()) == 2)
            << m.dump();

    const auto hits = server.hits();
    std::vector<std::string> seen;
    for (const auto& h : hits) seen.push_back(h.rpc_method + "@" + h.session_id);
    const std::vector<std::string> expected = {"initialize@",
                                               "notifications/initialized@" + first,
                                               "ping@" + first,
                                               "tools/call@" + first,
                                               "initialize@",
                                               "notifications/initialized@" + server.session_id(),
                                               "tools/call@" + server.session_id()};
    EXPECT_EQ(seen, expected);
    t->close();
}

// A failed POST fails its own request with the reason; the connection lives on, until the
// server cannot be reached at all.
TEST(McpStreamableHttp, HttpErrorsFailTheRequestAndAGoneServerClosesTheConnection) {
    FakeMcpHttpServer server;
    Inbox inbox;
    auto t = make_streamable_http_transport(server.streamable_url());
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());

    t->send(call(2, "fail"));
    const json failed = inbox.answer(2);
    ASSERT_TRUE(failed.contains("error"));
    EXPECT_EQ(failed["error"]["code"], kHttpStatus);
    EXPECT_NE(failed["error"]["message"].get<std::string>().find("HTTP 500"), std::string::npos);
    EXPECT_EQ(inbox.closed_calls(), 0);
    t->send(call(3, "echo", "still here"));
    EXPECT_EQ(tool_text(inbox.answer(3)), "echo: still here");

    server.kill();
    t->send(call(4, "echo", "anyone?"));
    const json refused = inbox.answer(4);
    ASSERT_TRUE(refused.contains("error"));
    EXPECT_EQ(refused["error"]["code"], kRefused);
    EXPECT_TRUE(inbox.wait_closed());
    EXPECT_THROW(t->send(call(5, "echo")), McpError);
    t->close();
}

TEST(McpStreamableHttp, AServerDyingMidStreamClosesTheConnectionAtOnce) {
    FakeMcpHttpServer::Options opt;
    opt.event_stream_replies = true;
    FakeMcpHttpServer server(opt);
    Inbox inbox;
    auto t = make_streamable_http_transport(server.streamable_url());
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());
    t->send(call(2, "slow"));
    std::this_thread::sleep_for(100ms);  // the call is under way
    const auto died = Clock::now();
    server.kill();
    EXPECT_TRUE(inbox.wait_closed());
    EXPECT_LT(Clock::now() - died, 5s);
    const json failed = inbox.answer(2, 100ms);
    ASSERT_TRUE(failed.contains("error"));
    t->close();
}

// A call the session gave up on (it sends notifications/cancelled) no longer holds up the
// next one, and close() ends a POST in flight.
TEST(McpStreamableHttp, AbandonedAndClosedCallsDoNotBlock) {
    FakeMcpHttpServer server;
    Inbox inbox;
    auto t = make_streamable_http_transport(server.streamable_url());
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());
    t->send(call(2, "slow"));
    std::this_thread::sleep_for(100ms);
    t->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 2}}}});
    t->send(call(3, "echo", "next"));
    const json next = inbox.answer(3);
    ASSERT_FALSE(next.is_null());
    EXPECT_EQ(tool_text(next), "echo: next");

    t->send(call(4, "slow"));
    std::this_thread::sleep_for(100ms);
    const auto closing = Clock::now();
    t->close();
    EXPECT_LT(Clock::now() - closing, 5s);
    EXPECT_EQ(inbox.closed_calls(), 0);
    server.release();
}

TEST(McpSse, FindsTheRelativeEndpointAndReadsAnswersFromTheStream) {
    FakeMcpHttpServer server;
    Inbox inbox;
    auto t = make_sse_transport(server.sse_url(), 5000);
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    const json init = inbox.answer(1);
    ASSERT_FALSE(init.is_null());
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "fake-mcp-http");
    t->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    t->send(rpc(2, "tools/list"));
    ASSERT_FALSE(inbox.answer(2).is_null());
    t->send(call(3, "echo", "sse"));
    EXPECT_EQ(tool_text(inbox.answer(3)), "echo: sse");
    const auto got = inbox.received();
    EXPECT_LT(position(got, [](const json& m) { return m.value("method", "") == "notifications/message"; }),
              position(got, [](const json& m) { return m.value("id", json()) == 1; }));

    t->close();
    EXPECT_EQ(inbox.closed_calls(), 0);
    const auto hits = server.hits();
    ASSERT_GE(hits.size(), 5u);
    EXPECT_EQ(hits[0].method, "GET");
    EXPECT_EQ(hits[0].accept, "text/event-stream");
    for (std::size_t i = 1; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].method, "POST");
        EXPECT_EQ(hits[i].path, "/events/messages?sessionId=s1");
    }
}

// start() fails within its bound when the stream names no usable endpoint or is not there.
TEST(McpSse, StartFailsWithoutAUsableEndpoint) {
    struct Case {
        const char* name;
        bool send_endpoint;
        std::string endpoint;
    };
    for (const Case& c : {Case{"no endpoint event", false, ""},
                          Case{"endpoint on another host", true, "http://192.0.2.1:9/messages"},
                          Case{"endpoint on another port", true, "http://127.0.0.1:1/messages"}}) {
        SCOPED_TRACE(c.name);
        FakeMcpHttpServer::Options opt;
        opt.send_endpoint = c.send_endpoint;
        opt.endpoint = c.endpoint;
        FakeMcpHttpServer server(opt);
        Inbox inbox;
        auto t = make_sse_transport(server.sse_url(), 300);
        const auto began = Clock::now();
        try {
            t->start(inbox.messages(), inbox.closed());
            ADD_FAILURE() << "start() succeeded";
        } catch (const McpError& e) {
            EXPECT_EQ(e.kind(), "ConnectionError");
            EXPECT_NE(std::string(e.what()).find("endpoint"), std::string::npos) << e.what();
        }
        EXPECT_LT(Clock::now() - began, 5s);
        EXPECT_EQ(inbox.closed_calls(), 0);
    }

    // Nothing listens: refused at once rather than after the bound.
    std::string url;
    {
        FakeMcpHttpServer gone;
        url = gone.sse_url();
    }
    Inbox inbox;
    auto t = make_sse_transport(url, 20000);
    const auto began = Clock::now();
    EXPECT_THROW(t->start(inbox.messages(), inbox.closed()), McpError);
    EXPECT_LT(Clock::now() - began, 5s);
}

TEST(McpSse, AServerThatDiesClosesTheConnectionAtOnce) {
    FakeMcpHttpServer server;
    Inbox inbox;
    auto t = make_sse_transport(server.sse_url(), 5000);
    t->start(inbox.messages(), inbox.closed());
    t->send(initialize(1));
    ASSERT_FALSE(inbox.answer(1).is_null());
    t->send(call(2, "slow"));
    std::this_thread::sleep_for(100ms);
    const auto died = Clock::now();
    server.kill();
    EXPECT_TRUE(inbox.wait_closed());
    EXPECT_LT(Clock::now() - died, 5s);
    EXPECT_THROW(t->send(call(3, "echo")), McpError);
    t->close();
    EXPECT_EQ(inbox.closed_calls(), 1);
}

}  // namespace
}  // namespace lumora::mcp

namespace lumora::mcp {
namespace {

// A request waiting on a server that takes its time ends as soon as the job running it is
// cancelled, not when its own time limit runs out.
TEST(McpSession, ACancelledJobEndsAWaitingRequestAtOnce) {
    using namespace std::chrono_literals;
    FakeMcpHttpServer server;
    auto session = std::make_shared<Session>(make_streamable_http_transport(server.streamable_url()));
    session->initialize(5s);
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(150ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    std::string kind;
    {
        http::CancelScope scope(&cancel);
        try {
            session->call_tool("slow", json::object(), 20s);
        } catch (const McpError& e) {
            kind = e.kind();
        }
    }
    raiser.join();
    EXPECT_EQ(kind, "CancelledError");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    server.release();
    session->close();
}

}  // namespace
}  // namespace lumora::mcp
