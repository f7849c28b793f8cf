#pragma once
// A W3C WebDriver server on the loopback interface, speaking the real wire format: sessions,
// timeouts, navigation, titles, windows and a cookie jar per host. Errors come as the W3C
// error object with its HTTP status. Every request is recorded.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumora::fakes {

class FakeWebDriver {
  public:
    using fjson = nlohmann::ordered_json;
    struct Request {
        std::string method, path;
        fjson body;  // null when empty or not JSON
    };

    FakeWebDriver();
    ~FakeWebDriver();
    FakeWebDriver(const FakeWebDriver&) = delete;
    FakeWebDriver& operator=(const FakeWebDriver&) = delete;

    std::string url() const;  // http://127.0.0.1:PORT

    // The next new-session request fails with this W3C error (status 500).
    void fail_next_session(const std::string& error, const std::string& message);
    // The title a page at `url` shows (default: empty).
    void set_title(const std::string& url, const std::string& title);
    // The cookies the browser holds for `host` (host[:port] of the address).
    void set_cookies(const std::string& host, fjson cookies);
    fjson cookies(const std::string& host) const;
    // Every command fails as a crashed browser's would (the session is gone).
    void crash();

    std::vector<Request> requests() const;
    // The last request for `path` with `method`, or a null body when none came.
    fjson last_body(const std::string& method, const std::string& path) const;

  private:
    struct Window {
        std::string url = "about:blank";
    };
    void handle(const std::string& method, const std::string& path, const std::string& body, int* status,
                std::string* reply);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::string session_;
    int sessions_made_ = 0;
    bool crashed_ = false;
    std::string fail_error_, fail_message_;
    std::map<std::string, Window> windows_;
    std::string current_;
    int windows_made_ = 0;
    std::map<std::string, std::string> titles_;
    std::map<std::string, fjson> jars_;
};

}  // namespace lumora::fakes
