// The real automation browser: headless Chromium through chromedriver against a loopback site
// that sets a login cookie. The cookie is saved protected, a new session loads it and the site
// sees it come back; closing ends our driver and browser and nobody else's.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/env_table.h"
#include "platform/secret.h"
#include "platform/webdriver/webdriver.h"
#include "support/test_support.h"
#include "utilities/web_cookies.h"
#include "utilities/web_turnto.h"

using namespace lumora;
using web::WebTurnto;

namespace {

// /login sets the session cookie; every request's Cookie header is kept by path.
class CookieSite {
  public:
    CookieSite() {
        server_.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
            res.set_content("<html><head><title>登录</title></head><body>ok</body></html>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(req.get_header_value("Cookie"));
            res.set_content("<html><head><title>who</title></head><body>who</body></html>", "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CookieSite() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Ended, or a zombie waiting for whoever adopted it; a SIGKILL lands a moment after it is sent.
bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(WebTurntoChromium, LoginCookieSavedProtectedAndSentBackByANewSession) {
    CookieSite site;
    WebTurnto::Options options;
    options.headless = true;
    options.cookie_auto = false;

    std::string path;
    {
        WebTurnto first(options);
        first.driver().navigate(site.url("/login"));
        EXPECT_EQ(first.driver().title(), "登录");
        path = first.save_cookies();
    }
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).fileName().toStdString(),
              web::cookie_file_stem(site.url("/")) + ".json");
    const QByteArray raw = test::read_file(QString::fromStdString(path));
    EXPECT_TRUE(raw.startsWith(secret::kPrefix));
    EXPECT_FALSE(raw.contains("abc123"));
    const json saved = web::read_cookie_file(QString::fromStdString(path));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["name"], "sid");
    EXPECT_EQ(saved[0]["value"], "abc123");

    // Our own chromedriver that is not the session's: closing the session must leave it running.
    webdriver::DriverProcess bystander(env::value("CHROMEDRIVER", "/usr/bin/chromedriver"));
    {
        WebTurnto second(options);
        second.driver().navigate(site.url("/whoami"));
        EXPECT_TRUE(second.load_cookies());
        second.driver().navigate(site.url("/whoami"));
        const auto seen = site.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], "") << "a new browser starts without cookies";
        EXPECT_EQ(seen[1], "sid=abc123");

        const pid_t driver = static_cast<pid_t>(second.driver_pid());
        ASSERT_GT(driver, 0);
        const std::vector<pid_t> browser = webdriver::processes_of(driver);
        EXPECT_FALSE(browser.empty()) << "the browser runs in the driver's session";
        second.close();
        EXPECT_TRUE(gone(driver));
        for (pid_t p : browser) EXPECT_TRUE(gone(p)) << p;
    }
    EXPECT_TRUE(bystander.running());
    EXPECT_TRUE(webdriver::server_ready(bystander.url()));
}
