/*
 * Emulates a WebDriver endpoint in memory. All GET, POST and DELETE requests go to handle(), which
 * logs each one under mutex_. It then dispatches on method and path over one session, its windows
 * and a cookie jar per host[:port]. The test hooks (fail_next_session, set_title, set_cookies,
 * crash) change the same state under the same lock, so they can be called between a client's
 * commands. Replies are always {"value": ...}, either the result or a W3C error object.
 */
#include "fakes/fake_webdriver.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace lumora::fakes {

namespace {

using fjson = FakeWebDriver::fjson;

std::string ok(const fjson& value) {
    return fjson{{"value", value}}.dump();
}

// The error object goes inside "value" with a stack trace field, so a client that parses real
// driver errors can read it.
std::string w3c_error(const std::string& error, const std::string& message) {
    return fjson{{"value", {{"error", error}, {"message", message}, {"stacktrace", "#0 0x55 <unknown>"}}}}
        .dump();
}

// host[:port] of an address, as a browser scopes cookies (the port kept so loopback sites differ).
std::string host_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string bare_host(const std::string& host_port) {
    return host_port.substr(0, host_port.find(':'));
}

}  // namespace

FakeWebDriver::FakeWebDriver() : server_(std::make_unique<httplib::Server>()) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        // handle() changes status only when it fails, so a reply starts out as 200.
        int status = 200;
        std::string reply;
        handle(req.method, req.path, req.body, &status, &reply);
        res.status = status;
        res.set_content(reply, "application/json; charset=utf-8");
    };
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Delete(".*", route);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on the loopback interface");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWebDriver::~FakeWebDriver() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeWebDriver::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// This is one-shot: the next POST /session clears fail_error_ after failing. fail_message_ is
// simply overwritten by the next call.
void FakeWebDriver::fail_next_session(const std::string& error, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_error_ = error;
    fail_message_ = message;
}

void FakeWebDriver::set_title(const std::string& url, const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    titles_[url] = title;
}

// Replaces the host's whole jar. It is not merged with what is there.
void FakeWebDriver::set_cookies(const std::string& host, fjson cookies) {
    std::lock_guard<std::mutex> lock(mutex_);
    jars_[host] = std::move(cookies);
}

// A host that never had a jar reads as an empty array.
fjson FakeWebDriver::cookies(const std::string& host) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jars_.find(host);
    return it == jars_.end() ? fjson::array() : it->second;
}

void FakeWebDriver::crash() {
    std::lock_guard<std::mutex> lock(mutex_);
    // crash() takes effect until the next successful POST /session, which clears crashed_.
    crashed_ = true;
}

std::vector<FakeWebDriver::Request> FakeWebDriver::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

fjson FakeWebDriver::last_body(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest request, so the latest matching body wins. A request whose body was
    // not JSON also gives null here.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->method == method && it->path == path) return it->body;
    return nullptr;
}

void FakeWebDriver::handle(const std::string& method, const std::string& path, const std::string& body_text,
                           int* status, std::string* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Parsing without exceptions turns an empty or malformed body into a discarded value, which is
    // stored as null. The request is logged before any check, so rejected commands appear in
    // requests() too.
    fjson body = fjson::parse(body_text, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    requests_.push_back({method, path, body});

    auto fail = [&](int code, const std::string& error, const std::string& message) {
        *status = code;
        *reply = w3c_error(error, message);
    };
    // /status needs no session and never fails.
    if (method == "GET" && path == "/status") {
        *reply = ok({{"ready", true}, {"message", "fake ready"}});
        return;
    }
    if (method == "POST" && path == "/session") {
        // A failure queued by fail_next_session is served before the body is checked, so it fires
        // even for a request without capabilities.
        if (!fail_error_.empty()) {
            fail(500, fail_error_, fail_message_);
            fail_error_.clear();
            return;
        }
        if (!body.is_object() || !body.contains("capabilities")) {
            fail(400, "invalid argument", "missing capabilities");
            return;
        }
        // The counters are never reset, so ids and handles are unique for the fake's lifetime. For
        // example, the first session is "fake-session-1" with window "W1", and the second is
        // "fake-session-2" with window "W2".
        session_ = "fake-session-" + std::to_string(++sessions_made_);
        crashed_ = false;
        windows_.clear();
        current_ = "W" + std::to_string(++windows_made_);
        windows_[current_] = Window{};
        *reply = ok({{"sessionId", session_}, {"capabilities", {{"browserName", "chrome"}}}});
        return;
    }
    const std::string prefix = "/session/" + session_;
    // With no session, after DELETE, or after crash(), every command other than /status and
    // new-session gets "invalid session id".
    if (session_.empty() || crashed_ || path.rfind(prefix, 0) != 0) {
        fail(404, "invalid session id", "invalid session id");
        return;
    }
    const std::string rest = path.substr(prefix.size());
    if (method == "DELETE" && rest.empty()) {
        session_.clear();
        *reply = ok(nullptr);
        return;
    }
    // Timeouts are accepted before the window check, so they work even when no current window is
    // left.
    if (rest == "/timeouts" && method == "POST") {
        *reply = ok(nullptr);
        return;
    }
    if (!windows_.count(current_)) {
        fail(404, "no such window", "no such window: target window already closed");
        return;
    }
    Window& window = windows_[current_];
    if (rest == "/url" && method == "POST") {
        if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
            fail(400, "invalid argument", "'url' must be a string");
            return;
        }
        window.url = body["url"].get<std::string>();
        *reply = ok(nullptr);
    } else if (rest == "/url") {
        *reply = ok(window.url);
    } else if (rest == "/title") {
        // Titles match the window's address exactly. An unknown address has an empty title.
        const auto it = titles_.find(window.url);
        *reply = ok(it == titles_.end() ? "" : it->second);
    } else if (rest == "/window" && method == "GET") {
        *reply = ok(current_);
    } else if (rest == "/window/handles") {
        fjson handles = fjson::array();
        // windows_ is a std::map, so handles come out in string order: "W10" sorts before "W2".
        for (const auto& [h, w] : windows_) handles.push_back(h);
        *reply = ok(handles);
    } else if (rest == "/window" && method == "POST") {
        // A missing or unknown handle leaves current_ unchanged and fails with "no such window".
        const std::string handle = body.is_object() ? body.value("handle", "") : "";
        if (!windows_.count(handle)) return fail(404, "no such window", "no such window");
        current_ = handle;
        *reply = ok(nullptr);
    } else if (rest == "/window/new" && method == "POST") {
        // The new window is only created. current_ does not switch to it, and its type is echoed
        // back with "tab" as the default.
        const std::string handle = "W" + std::to_string(++windows_made_);
        windows_[handle] = Window{};
        *reply = ok({{"handle", handle}, {"type", body.is_object() ? body.value("type", "tab") : "tab"}});
    } else if (rest == "/cookie" && method == "GET") {
        const auto it = jars_.find(host_of(window.url));
        *reply = ok(it == jars_.end() ? fjson::array() : it->second);
    } else if (rest == "/cookie" && method == "POST") {
        // A cookie must be an object holding at least a name and a value. Other fields are stored
        // as sent.
        if (!body.is_object() || !body.contains("cookie") || !body["cookie"].is_object() ||
            !body["cookie"].contains("name") || !body["cookie"].contains("value"))
            return fail(400, "invalid argument", "cookie must have a name and a value");
        const std::string host = host_of(window.url);
        if (host.empty()) return fail(400, "invalid cookie domain", "invalid cookie domain");
        fjson cookie = body["cookie"];
        if (cookie.contains("domain") && cookie["domain"].is_string()) {
            std::string domain = cookie["domain"].get<std::string>();
            // A leading dot is dropped before matching. The domain passes if it equals the page's
            // host without the port, or if the host ends in "." plus the domain. For example, page
            // "a.b.test" accepts ".b.test" but rejects "c.test".
            if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
            const std::string page = bare_host(host);
            if (page != domain &&
                (page.size() <= domain.size() ||
                 page.compare(page.size() - domain.size() - 1, std::string::npos, "." + domain) != 0))
                return fail(400, "invalid cookie domain", "invalid cookie domain");
        }
        // The jar is keyed by host with port, the same key set_cookies() and cookies() use. A
        // first cookie turns the new null entry into an array.
        fjson& jar = jars_[host];
        if (!jar.is_array()) jar = fjson::array();
        // Cookies are appended, so a second cookie with the same name sits beside the first
        // instead of replacing it.
        jar.push_back(cookie);
        *reply = ok(nullptr);
    } else {
        fail(404, "unknown command", "unknown command: " + method + " " + path);
    }
}

}  // namespace lumora::fakes
