#pragma once
// A small W3C WebDriver client over the program's HTTP module, and the chromedriver process it
// talks to. Every call blocks (worker threads only) and has a time-out; every failure is an
// exception whose text a user can read (the driver's error code and message, no stack trace).
#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::webdriver {

// A command the driver refused ("no such window", "invalid cookie domain", ...) or could not
// be reached for. `code` is the W3C error code, or "transport" when no reply came.
class Error : public std::runtime_error {
  public:
    Error(std::string code, const std::string& message);
    const std::string& code() const { return code_; }

  private:
    std::string code_;
};

// The `value` of a driver's reply to a command. A W3C error object (with any status) or a
// status outside 2xx throws Error; so does a body that is not a JSON object with a `value`.
json parse_reply(long status, const std::string& body);

// The browser switches the automation browser starts with; `--no-sandbox` joins them only
// when `as_root`, since Chromium refuses to start sandboxed as root.
std::vector<std::string> chrome_switches(bool headless, bool as_root);
// The new-session request body for Chrome: the switches and, when given, the binary.
json chrome_capabilities(const std::vector<std::string>& switches, const std::string& binary);

// One session on a WebDriver server (base URL such as "http://127.0.0.1:9515").
class Session {
  public:
    // Opens a session; throws Error when the driver cannot start the browser.
    Session(std::string server_url, const json& capabilities, long start_timeout_s = 60);
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& id() const { return id_; }
    const std::string& server_url() const { return server_; }

    void set_implicit_wait_ms(long ms);
    void navigate(const std::string& url);
    std::string current_url();
    std::string title();
    std::string window_handle();
    std::vector<std::string> window_handles();
    void switch_to_window(const std::string& handle);
    // Opens a new tab (or window) and returns its handle; the current window stays.
    std::string new_window(const std::string& type = "tab");
    // The cookies visible to the current page, as the driver's cookie objects.
    json cookies();
    void add_cookie(const json& cookie);
    // Ends the session (the driver closes the browser). Safe to call twice.
    void quit();

  private:
    json command(const std::string& method, const std::string& path, const json& body = nullptr,
                 long timeout_s = 30);

    std::string server_;
    std::string id_;
    bool open_ = false;
};

// Reads GET /status of a WebDriver server: true when it says it is ready for new sessions.
bool server_ready(const std::string& server_url);

// A chromedriver we started: on a free loopback port, in a session of its own so that the
// browser it launches can be told apart from every other process on the machine.
class DriverProcess {
  public:
    // Starts `program` and waits until it answers ready; throws Error on failure.
    explicit DriverProcess(const std::string& program, int ready_timeout_ms = 20000);
    // Ends the driver and what it started (see stop()).
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    std::string url() const;
    pid_t pid() const { return pid_; }
    bool running();
    // Ends our driver and the processes of its session and subtree, by their ids: politely,
    // then by force after `grace_ms`. Never touches another chromedriver.
    void stop(int grace_ms = 3000);

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_hook_ = 0;
};

// Ends the driver `leader` (our child, not reaped) and its session and subtree: SIGTERM, up to
// `grace_ms` for the driver, then SIGKILL to what is left. What the program's exit runs.
void end_driver_session(pid_t leader, int grace_ms);

// Process ids that belong to the driver `leader`: its descendants and the members of the
// session it leads (browser processes left behind when the driver ended first).
std::vector<pid_t> processes_of(pid_t leader);

}  // namespace lumora::webdriver
