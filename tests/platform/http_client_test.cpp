#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "fakes/fake_provider.h"
#include "fakes/fake_tls_server.h"
#include "platform/http/http.h"
#include "platform/logging.h"
#include "support/test_support.h"

using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::Fault;
using lumora::fakes::RawReply;
namespace http = lumora::http;

namespace {

RawReply reply(int status, std::string body = "{}") {
    RawReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

http::Request raw_get(const FakeProvider& fake, int retries = 0) {
    http::Request r;
    r.url = fake.root_url() + "/raw";
    r.max_retries = retries;
    r.retry_base_delay_ms = 1;
    r.idle_timeout_s = 5;
    return r;
}

http::Request stream_post(const FakeProvider& fake, std::string* sink) {
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"model":"m","stream":true,"messages":[]})";
    r.retry_base_delay_ms = 1;
    r.on_chunk = [sink](const char* d, std::size_t n) {
        sink->append(d, n);
        return true;
    };
    return r;
}

int closed_port() {
    auto fake = std::make_unique<FakeProvider>();
    const int port = fake->port();
    fake.reset();
    return port;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBody) {
    FakeProvider fake;
    fake.push_reply("/raw", reply(200, "pong"));
    http::Request r = raw_get(fake);
    r.method = "POST";
    r.headers = {{"X-Test", "1"}, {"Content-Type", "text/plain"}};
    r.body = "ping";
    const auto resp = http::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.body, "pong");
    EXPECT_EQ(resp.header("content-type"), "application/json");
    const auto req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "ping");
    EXPECT_EQ(req.header("x-test"), "1");
}

TEST(HttpClient, RetriesOnlyTransientStatuses) {
    struct Case {
        int status;
        int attempts;
    };
    for (const Case c :
         {Case{408, 2}, Case{429, 2}, Case{500, 2}, Case{503, 2}, Case{400, 1}, Case{401, 1}, Case{404, 1}}) {
        FakeProvider fake;
        fake.push_reply("/raw", reply(c.status));
        fake.push_reply("/raw", reply(200, "ok"));
        const auto resp = http::perform(raw_get(fake, 2));
        EXPECT_EQ(resp.attempts, c.attempts) << c.status;
        EXPECT_EQ(fake.request_count(), static_cast<std::size_t>(c.attempts)) << c.status;
        EXPECT_EQ(resp.status, c.attempts == 2 ? 200 : c.status) << c.status;
    }
}

TEST(HttpClient, GivesUpAfterTheRetryBudgetWithTheLastStatus) {
    FakeProvider fake;
    for (int i = 0; i < 3; ++i) fake.push_reply("/raw", reply(500, R"({"error":{"message":"boom"}})"));
    fake.push_reply("/raw", reply(200, "never reached"));
    const auto resp = http::perform(raw_get(fake, 2));
    EXPECT_TRUE(resp.transport_ok());
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.attempts, 3);
    EXPECT_EQ(fake.request_count(), 3u);
    EXPECT_NE(http::describe_failure(resp, raw_get(fake)).find("HTTP 500"), std::string::npos);
}

TEST(HttpClient, RefusedConnectionIsRetriedAndReportedAsConnectError) {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    r.max_retries = 2;
    r.retry_base_delay_ms = 1;
    const auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Connect);
    EXPECT_EQ(resp.attempts, 3);
    EXPECT_FALSE(resp.error.empty());
}

TEST(HttpClient, StallingServerHitsTheIdleTimeout) {
    FakeProvider fake;
    RawReply stall = reply(200, "late");
    stall.fault = Fault::Stall;
    fake.push_reply("/raw", stall);
    http::Request r = raw_get(fake);
    r.idle_timeout_s = 1;
    const auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Timeout);
    EXPECT_FALSE(resp.ok());
}

TEST(HttpClient, SlowButSteadyStreamOutlivesTheIdleTimeout) {
    FakeProvider fake;
    ChatScript s = ChatScript::text("abcdefghij");
    s.piece_size = 2;
    s.drip_ms = 300;  // eight events: the whole stream takes longer than the idle limit
    fake.push_chat(s);
    std::string got;
    http::Request r = stream_post(fake, &got);
    r.idle_timeout_s = 1;
    const auto resp = http::perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_NE(got.find("[DONE]"), std::string::npos);
    EXPECT_TRUE(resp.body.empty());
}

TEST(HttpClient, StreamCutHalfwayFailsWithoutRetry) {
    FakeProvider fake;
    ChatScript s = ChatScript::text("a reply long enough to be cut in the middle");
    s.fault = Fault::CutHalfway;
    fake.push_chat(s);
    std::string got;
    http::Request r = stream_post(fake, &got);
    r.max_retries = 2;
    const auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Transport);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got.find("[DONE]"), std::string::npos);
    EXPECT_EQ(fake.request_count(), 1u);  // bytes had reached the caller
}

TEST(HttpClient, CancelFlagStopsBetweenChunksAndDuringBackoff) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("0123456789abcdef"));
    std::atomic<bool> cancel{false};
    std::string got;
    http::Request r = stream_post(fake, &got);
    r.cancel = &cancel;
    r.on_chunk = [&](const char* d, std::size_t n) {
        got.append(d, n);
        cancel = true;
        return true;
    };
    auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Cancelled);

    FakeProvider fake2;
    fake2.push_reply("/raw", reply(500));
    std::atomic<bool> raised{false};
    fake2.set_observer([&](const lumora::fakes::RecordedRequest&) { raised = true; });
    http::Request waiting = raw_get(fake2, 3);
    waiting.retry_base_delay_ms = 60000;
    waiting.cancel = &raised;
    resp = http::perform(waiting);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Cancelled);
    EXPECT_EQ(fake2.request_count(), 1u);
}

TEST(HttpClient, BodyOverTheCapFails) {
    FakeProvider fake;
    fake.push_reply("/raw", reply(200, std::string(100000, 'x')));
    http::Request r = raw_get(fake);
    r.max_body_bytes = 1000;
    const auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::TooLarge);
    EXPECT_LE(resp.body.size(), 1000u + 16384u);
}

TEST(HttpClient, OnlyHttpSchemesAreFetched) {
    lumora::test::write_file(lumora::test::temp_root() + "/secret.txt", "top secret");
    http::Request r;
    r.url = "file://" + lumora::test::temp_root().toStdString() + "/secret.txt";
    const auto resp = http::perform(r);
    EXPECT_FALSE(resp.transport_ok());
    EXPECT_EQ(resp.body.find("top secret"), std::string::npos);
}

TEST(HttpClient, SecretsNeverReachErrorTextsOrLogLines) {
    const QString log_path = lumora::test::temp_root() + "/http.log";
    ASSERT_TRUE(lumora::logging::add_file_sink(log_path));
    FakeProvider fake;
    fake.push_reply("/raw", reply(503, "busy"));
    fake.push_reply("/raw",
                    reply(401, R"({"error":{"message":"Incorrect API key provided: sk-live-123456"}})"));
    http::Request r = raw_get(fake, 1);
    r.url += "?key=loc-key-98765&output=json";
    r.headers = {{"Authorization", "Bearer sk-live-123456"}};
    const auto resp = http::perform(r);
    const std::string text = http::describe_failure(resp, r);
    lumora::logging::clear_file_sinks();
    const std::string log = lumora::test::read_file(log_path).toStdString();

    EXPECT_EQ(resp.status, 401);
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    for (const std::string& s : {text, log}) {
        EXPECT_EQ(s.find("sk-live-123456"), std::string::npos) << s;
        EXPECT_EQ(s.find("loc-key-98765"), std::string::npos) << s;
    }
    EXPECT_NE(log.find("/raw failed (HTTP 503)"), std::string::npos) << log;

    const std::string port = std::to_string(closed_port());
    http::Request refused;
    refused.url = "http://user:pw-secret-1@127.0.0.1:" + port + "/p?token=tok-secret-2";
    const auto r2 = http::perform(refused);
    EXPECT_EQ(r2.error.find("pw-secret-1"), std::string::npos) << r2.error;
    EXPECT_EQ(r2.error.find("tok-secret-2"), std::string::npos) << r2.error;
    EXPECT_EQ(http::loggable_url(refused.url), "http://127.0.0.1:" + port + "/p");
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
    lumora::fakes::FakeTlsServer tls;
    http::Request r;
    r.url = tls.url();
    r.max_retries = 2;
    r.retry_base_delay_ms = 1;
    const auto resp = http::perform(r);
    EXPECT_EQ(resp.error_kind, http::ErrorKind::Transport) << resp.error;
    EXPECT_EQ(resp.attempts, 1);  // a certificate does not get better by asking again
    EXPECT_EQ(tls.served(), 0);
}

TEST(HttpClient, QueryStringEncodesValues) {
    EXPECT_EQ(http::query_string({{"key", "a b&c"}, {"ip", "1.2.3.4"}, {"q", "中"}}),
              "key=a%20b%26c&ip=1.2.3.4&q=%E4%B8%AD");
}

TEST(HttpClient, UrlsAreTakenApartByLibcurl) {
    struct Case {
        std::string url, loggable;
        bool unencrypted_remote;
    };
    const std::vector<Case> cases = {
        {"https://user:pw@api.example.com:8443/v1/chat?key=k#frag", "https://api.example.com:8443/v1/chat",
         false},
        {"http://192.0.2.7:8000/v1", "http://192.0.2.7:8000/v1", true},
        {"HTTP://Models.Example.org/v1/", "http://Models.Example.org/v1/", true},
        {"http://localhost:11434", "http://localhost:11434/", false},
        {"http://127.0.0.1:9/p?token=t", "http://127.0.0.1:9/p", false},
        {"http://[::1]:9/p", "http://[::1]:9/p", false},
        {"not a url", "(invalid URL)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::loggable_url(c.url), c.loggable) << c.url;
        EXPECT_EQ(http::unencrypted_remote(c.url), c.unencrypted_remote) << c.url;
    }
}

TEST(HttpClient, RedactionFindsSecretsWhereLibcurlFindsThem) {
    http::Request r;
    // An encoded '@' in the password and a '+' in a form-encoded key.
    r.url = "http://me:pa%40ss-word-1@example.com/a?b=1&api_key=ab%2Bcd+ef-2&plain=visible";
    const std::string text = "pa%40ss-word-1 pa@ss-word-1 ab%2Bcd+ef-2 ab+cd ef-2 visible";
    const std::string out = http::redact(text, r);
    EXPECT_EQ(out.find("ss-word-1"), std::string::npos) << out;
    EXPECT_EQ(out.find("ef-2"), std::string::npos) << out;
    EXPECT_NE(out.find("visible"), std::string::npos) << out;
    // A URL the parser refuses never appears at all.
    http::Request bad;
    bad.url = "http://exa mple.com/?key=secret-3";
    EXPECT_EQ(http::redact("failed: " + bad.url, bad), "failed: ***");
}
