// The WebDriver client: replies and errors in the W3C wire format, Chrome's new-session
// request, and each command against a loopback WebDriver server.
#include "platform/webdriver/webdriver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QString>
#include <QThread>
#include <new>

#include "fakes/fake_webdriver.h"
#include "platform/exit_hooks.h"

using namespace lumora;
using lumora::fakes::FakeWebDriver;
using webdriver::Error;

TEST(WebDriverReply, ValuesAndW3cErrors) {
    EXPECT_EQ(webdriver::parse_reply(200, R"({"value": "https://a.test/"})"), "https://a.test/");
    EXPECT_TRUE(webdriver::parse_reply(200, R"({"value": null})").is_null());

    const struct {
        long status;
        const char* body;
        const char* code;
        const char* text;
    } errors[] = {
        {404,
         R"({"value": {"error": "no such window", "message": "no such window: target window already closed", "stacktrace": "#0 0x1"}})",
         "no such window", "no such window: target window already closed"},
        {400,
         R"({"value": {"error": "invalid cookie domain", "message": "Cookie 'a' for other.test", "stacktrace": ""}})",
         "invalid cookie domain", "invalid cookie domain: Cookie 'a' for other.test"},
        {500, R"({"value": {"error": "unknown error"}})", "unknown error", "unknown error"},
        // An error object wins whatever the status says.
        {200, R"({"value": {"error": "javascript error", "message": "boom"}})", "javascript error",
         "javascript error: boom"},
        {502, "<html>Bad gateway</html>", "unknown error", "unknown error: HTTP 502"},
        {500, R"({"value": 3})", "unknown error", "unknown error: HTTP 500"},
        {200, "[1, 2]", "unknown error", "unknown error: WebDriver 回复无法解析"},
        {200, R"({"sessionId": "x"})", "unknown error", "unknown error: WebDriver 回复无法解析"},
    };
    for (const auto& e : errors) {
        try {
            webdriver::parse_reply(e.status, e.body);
            ADD_FAILURE() << "no error for " << e.body;
        } catch (const Error& err) {
            EXPECT_EQ(err.code(), e.code) << e.body;
            EXPECT_STREQ(err.what(), e.text) << e.body;
        }
    }
}

// A long message is cut to 600 bytes on a character boundary, never inside a UTF-8 sequence.
TEST(WebDriverReply, ALongMessageIsCutBetweenCharacters) {
    std::string message = "x";
    for (int i = 0; i < 300; ++i) message += "窗口";  // three bytes each: byte 600 is mid-character
    try {
        webdriver::parse_reply(404,
                               R"({"value": {"error": "no such window", "message": ")" + message + "\"}}");
        ADD_FAILURE() << "no error";
    } catch (const Error& err) {
        const std::string text = err.what();
        EXPECT_EQ(text.substr(text.size() - 3), "...");
        EXPECT_EQ(QString::fromStdString(text).toStdString(), text);  // valid UTF-8 round-trips
        EXPECT_EQ(text.rfind("no such window: x窗口", 0), 0u);
    }
}

TEST(WebDriverReply, ChromeSwitchesAndCapabilities) {
    const std::string ua =
        "user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/139.0.0.0 Safari/537.36";
    EXPECT_EQ(
        webdriver::chrome_switches(false, false),
        (std::vector<std::string>{"--start-maximized", "--window-size=1920,1080",
                                  "--disable-blink-features=AutomationControlled", "--disable-gpu", ua}));
    const auto headless_root = webdriver::chrome_switches(true, true);
    EXPECT_EQ(headless_root.front(), "--headless=new");
    EXPECT_EQ(headless_root.back(), "--no-sandbox");
    EXPECT_EQ(headless_root.size(), 7u);

    const json caps = webdriver::chrome_capabilities({"--disable-gpu"}, "/usr/bin/chromium");
    EXPECT_EQ(
        jsonfile::dump(caps, -1),
        R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"args":["--disable-gpu"],"binary":"/usr/bin/chromium"}}}})");
    EXPECT_FALSE(
        webdriver::chrome_capabilities({}, "")["capabilities"]["alwaysMatch"]["goog:chromeOptions"].contains(
            "binary"));
}

TEST(WebDriverSession, CommandsTravelInTheW3cWireFormat) {
    FakeWebDriver fake;
    EXPECT_TRUE(webdriver::server_ready(fake.url()));
    const json caps = webdriver::chrome_capabilities({"--headless=new"}, "/usr/bin/chromium");
    webdriver::Session s(fake.url(), caps);
    EXPECT_EQ(fake.last_body("POST", "/session"), FakeWebDriver::fjson::parse(caps.dump()));
    const std::string base = "/session/" + s.id();

    s.set_implicit_wait_ms(10000);
    EXPECT_EQ(fake.last_body("POST", base + "/timeouts"),
              FakeWebDriver::fjson::parse(R"({"implicit": 10000})"));

    fake.set_title("https://a.test/x?y=1", "页面 A");
    s.navigate("https://a.test/x?y=1");
    EXPECT_EQ(s.current_url(), "https://a.test/x?y=1");
    EXPECT_EQ(s.title(), "页面 A");

    const std::string first = s.window_handle();
    const std::string second = s.new_window();
    EXPECT_NE(first, second);
    EXPECT_EQ(fake.last_body("POST", base + "/window/new")["type"], "tab");
    EXPECT_EQ(s.window_handles(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(s.window_handle(), first) << "a new tab does not take the focus";
    s.switch_to_window(second);
    EXPECT_EQ(s.current_url(), "about:blank");
    EXPECT_THROW(s.switch_to_window("nope"), Error);

    s.navigate("https://a.test/");
    const json cookie = json::parse(R"({"name": "k", "value": "v", "path": "/", "domain": "a.test"})");
    s.add_cookie(cookie);
    EXPECT_EQ(fake.last_body("POST", base + "/cookie"),
              FakeWebDriver::fjson::parse(R"({"cookie": )" + cookie.dump() + "}"));
    EXPECT_EQ(s.cookies(), json::array({cookie}));
    try {
        s.add_cookie(json::parse(R"({"name": "k", "value": "v", "domain": "b.test"})"));
        ADD_FAILURE() << "a cookie for another site was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "invalid cookie domain");
    }

    s.quit();
    s.quit();
    int deletes = 0;
    for (const auto& r : fake.requests()) deletes += r.method == "DELETE";
    EXPECT_EQ(deletes, 1);
    try {
        s.current_url();
        ADD_FAILURE() << "a closed session answered";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "invalid session id");
    }
}

TEST(WebDriverSession, FailuresToStartOrToReachTheDriverAreReadable) {
    FakeWebDriver fake;
    fake.fail_next_session("session not created",
                           "session not created: Chrome failed to start: exited normally.");
    try {
        webdriver::Session s(fake.url(), webdriver::chrome_capabilities({}, ""));
        ADD_FAILURE() << "no session should be made";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "session not created: Chrome failed to start: exited normally.");
    }
    const std::string gone = "http://127.0.0.1:1";
    EXPECT_FALSE(webdriver::server_ready(gone));
    try {
        webdriver::Session s(gone, webdriver::chrome_capabilities({}, ""));
        ADD_FAILURE() << "nothing listens there";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "transport");
        EXPECT_EQ(std::string(e.what()).rfind("transport: 无法连接 WebDriver: ", 0), 0u) << e.what();
    }
    try {
        webdriver::DriverProcess driver("/nonexistent/chromedriver");
        ADD_FAILURE() << "a missing driver started";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "driver missing");
    }
}

// A driver whose owner is never destroyed (the quick exit past a stuck job) still ends, with
// the browser in its session, when the program leaves; one stopped by its owner leaves no hook.
TEST(WebDriverProcess, TheProgramsExitEndsTheDriverAndItsBrowser) {
    const std::string fake = std::string(LUMORA_SOURCE_DIR) + "/tests/fakes/fake_chromedriver.py";
    // Never destroyed, yet still reachable (static storage): an abandoned owner, not a leak.
    alignas(webdriver::DriverProcess) static unsigned char owner[sizeof(webdriver::DriverProcess)];
    auto* abandoned = new (owner) webdriver::DriverProcess(fake);
    const pid_t leader = abandoned->pid();
    std::vector<pid_t> browser;
    for (int i = 0; i < 100 && browser.size() < 2; ++i) {
        browser = webdriver::processes_of(leader);
        QThread::msleep(20);
    }
    ASSERT_GE(browser.size(), 2u);  // the fake's two browser processes (one re-parented away)

    webdriver::DriverProcess stopped(fake);
    const pid_t stopped_leader = stopped.pid();
    stopped.stop(300);
    // Ended; gone once their new parent has reaped them.
    for (int i = 0; i < 100 && !webdriver::processes_of(stopped_leader).empty(); ++i) QThread::msleep(20);
    EXPECT_TRUE(webdriver::processes_of(stopped_leader).empty());

    proc::run_exit_hooks();
    // Killed processes are gone once their new parent has reaped them.
    for (pid_t p : browser) {
        for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) QThread::msleep(20);
        EXPECT_NE(::kill(p, 0), 0) << "browser process " << p << " left";
    }
    // The driver is ours until reaped: ended, not gone.
    int status = 0;
    EXPECT_EQ(::waitpid(leader, &status, WNOHANG), leader);
    proc::run_exit_hooks();  // nothing left to run
}
