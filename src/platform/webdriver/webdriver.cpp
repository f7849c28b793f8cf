#include "platform/webdriver/webdriver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/exit_hooks.h"
#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcWebDriver, "webdriver")

namespace lumora::webdriver {

namespace {

// A driver's message can run to many lines of browser details; the first few say what went wrong.
std::string readable(const std::string& code, std::string message) {
    message = text::sanitize_utf8(message);
    if (message.size() > 600) {
        // Cut on a character boundary: a UTF-8 sequence is never split.
        size_t cut = 600;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
        message = message.substr(0, cut) + "...";
    }
    if (message.empty()) return code;
    if (message.rfind(code, 0) == 0) return message;
    return code + ": " + message;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

struct ProcStat {
    pid_t ppid = 0;
    pid_t session = 0;
};

// Fields after the command name, which may itself hold spaces and parentheses.
bool read_stat(pid_t pid, ProcStat* out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) return false;
    out->ppid = static_cast<pid_t>(ppid);
    out->session = static_cast<pid_t>(session);
    return true;
}

bool exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void end_driver_session(pid_t leader, int grace_ms) {
    // The driver is not reaped here, so its id, and with it the list, names only our processes.
    const std::vector<pid_t> ours = processes_of(leader);
    ::kill(leader, SIGTERM);
    for (pid_t p : ours) ::kill(p, SIGTERM);
    const auto gone = [&] {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
        return info.si_pid != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(leader, SIGKILL);
    for (pid_t p : ours)
        if (exists(p)) ::kill(p, SIGKILL);
}

Error::Error(std::string code, const std::string& message)
    : std::runtime_error(readable(code, message)), code_(std::move(code)) {}

json parse_reply(long status, const std::string& body) {
    const auto parsed = jsonfile::parse(text::sanitize_utf8(body));
    const bool ok_status = status >= 200 && status < 300;
    if (!parsed || !parsed->is_object() || !parsed->contains("value")) {
        if (!ok_status) throw Error("unknown error", "HTTP " + std::to_string(status));
        throw Error("unknown error", "WebDriver 回复无法解析");
    }
    const json& value = (*parsed)["value"];
    if (value.is_object() && value.contains("error") && value["error"].is_string()) {
        const std::string message = value.contains("message") && value["message"].is_string()
                                        ? value["message"].get<std::string>()
                                        : "";
        const std::string code = value["error"].get<std::string>();
        throw Error(code.empty() ? "unknown error" : code, message);
    }
    if (!ok_status) throw Error("unknown error", "HTTP " + std::to_string(status));
    return value;
}

std::vector<std::string> chrome_switches(bool headless, bool as_root) {
    std::vector<std::string> args;
    if (headless) args.push_back("--headless=new");
    for (const char* a : {"--start-maximized", "--window-size=1920,1080",
                          "--disable-blink-features=AutomationControlled", "--disable-gpu",
                          "user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                          "like Gecko) Chrome/139.0.0.0 Safari/537.36"})
        args.emplace_back(a);
    if (as_root) args.push_back("--no-sandbox");
    return args;
}

json chrome_capabilities(const std::vector<std::string>& switches, const std::string& binary) {
    json options = json::object();
    options["args"] = switches;
    if (!binary.empty()) options["binary"] = binary;
    json always = json::object();
    always["browserName"] = "chrome";
    always["goog:chromeOptions"] = options;
    return json{{"capabilities", json{{"alwaysMatch", always}}}};
}

// ---- Session ------------------------------------------------------------------------------------

Session::Session(std::string server_url, const json& capabilities, long start_timeout_s)
    : server_(std::move(server_url)) {
    const json value = command("POST", "/session", capabilities, start_timeout_s);
    if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
        throw Error("session not created", "WebDriver 未返回会话编号");
    id_ = value["sessionId"].get<std::string>();
    open_ = true;
}

json Session::command(const std::string& method, const std::string& path, const json& body, long timeout_s) {
    http::Request req;
    req.method = method;
    req.url = server_ + path;
    req.connect_timeout_s = 5;
    req.idle_timeout_s = timeout_s;
    req.total_timeout_s = timeout_s;
    req.max_body_bytes = 16u << 20;
    if (method == "POST") {
        req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        req.body = jsonfile::dump(body.is_null() ? json::object() : body, -1);
        // Cookie values travel in these bodies: keep them out of any error text.
        if (body.is_object() && body.contains("cookie") && body["cookie"].contains("value") &&
            body["cookie"]["value"].is_string())
            req.secrets.push_back(body["cookie"]["value"].get<std::string>());
    }
    const http::Response res = http::perform(req);
    if (!res.transport_ok()) throw Error("transport", "无法连接 WebDriver: " + res.error);
    return parse_reply(res.status, res.body);
}

namespace {
std::string text_value(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}
}  // namespace

void Session::set_implicit_wait_ms(long ms) {
    command("POST", "/session/" + id_ + "/timeouts", json{{"implicit", ms}});
}

void Session::navigate(const std::string& url) {
    command("POST", "/session/" + id_ + "/url", json{{"url", url}}, 120);
}

std::string Session::current_url() {
    return text_value(command("GET", "/session/" + id_ + "/url"));
}

std::string Session::title() {
    return text_value(command("GET", "/session/" + id_ + "/title"));
}

std::string Session::window_handle() {
    return text_value(command("GET", "/session/" + id_ + "/window"));
}

std::vector<std::string> Session::window_handles() {
    const json v = command("GET", "/session/" + id_ + "/window/handles");
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& h : v)
            if (h.is_string()) out.push_back(h.get<std::string>());
    return out;
}

void Session::switch_to_window(const std::string& handle) {
    command("POST", "/session/" + id_ + "/window", json{{"handle", handle}});
}

std::string Session::new_window(const std::string& type) {
    const json v = command("POST", "/session/" + id_ + "/window/new", json{{"type", type}});
    if (!v.is_object() || !v.contains("handle")) throw Error("unknown error", "WebDriver 未返回新窗口");
    return text_value(v["handle"]);
}

json Session::cookies() {
    json v = command("GET", "/session/" + id_ + "/cookie");
    if (!v.is_array()) throw Error("unknown error", "WebDriver 返回的 Cookie 不是列表");
    return v;
}

void Session::add_cookie(const json& cookie) {
    command("POST", "/session/" + id_ + "/cookie", json{{"cookie", cookie}});
}

void Session::quit() {
    if (!open_) return;
    open_ = false;
    command("DELETE", "/session/" + id_, nullptr, 30);
}

bool server_ready(const std::string& server_url) {
    http::Request req;
    req.url = server_url + "/status";
    req.connect_timeout_s = 2;
    req.total_timeout_s = 5;
    req.idle_timeout_s = 5;
    const http::Response res = http::perform(req);
    if (!res.transport_ok()) return false;
    try {
        const json v = parse_reply(res.status, res.body);
        return v.is_object() && v.value("ready", false);
    } catch (const Error&) {
        return false;
    }
}

// ---- The driver process ---------------------------------------------------------------------------

std::vector<pid_t> processes_of(pid_t leader) {
    std::map<pid_t, pid_t> parent;
    std::set<pid_t> found;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end) continue;
            ProcStat st;
            if (!read_stat(static_cast<pid_t>(pid), &st)) continue;
            parent[static_cast<pid_t>(pid)] = st.ppid;
            if (st.session == leader && pid != leader) found.insert(static_cast<pid_t>(pid));
        }
        ::closedir(dir);
    }
    std::vector<pid_t> frontier{leader};
    while (!frontier.empty()) {
        const pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [child, ppid] : parent)
            if (ppid == p && child != leader && found.insert(child).second) frontier.push_back(child);
    }
    return {found.begin(), found.end()};
}

DriverProcess::DriverProcess(const std::string& program, int ready_timeout_ms) {
    if (::access(program.c_str(), X_OK) != 0)
        throw Error("driver missing", "未安装浏览器自动化驱动 ChromeDriver（" + program + "）");
    std::string last_error = "ChromeDriver 未就绪";
    // A port found free can be taken before the driver binds it; the driver then exits at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        if (port_ <= 0) throw Error("driver start", "找不到空闲的本地端口");
        const std::vector<std::string> argv{program, "--port=" + std::to_string(port_)};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::vector<std::string> environment = proc::environment_without_secrets();
        std::vector<char*> envp;
        for (const auto& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own session: the browser it launches stays in it, which is how stop() finds it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw Error("driver start", "无法启动 ChromeDriver: " + std::string(std::strerror(rc)));
        pid_ = pid;
        // Ended with the program even when this object is never destroyed (a quick exit, a
        // signal); stop() takes the hook back before it ends the driver itself.
        exit_hook_ = proc::add_exit_hook([pid] { end_driver_session(pid, 300); });
        qCInfo(lcWebDriver).noquote() << "chromedriver started, pid" << pid_ << "port" << port_;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ready_timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!running()) break;
            if (server_ready(url())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool exited = !running();
        stop();
        if (!exited) throw Error("driver start", "ChromeDriver 启动超时");
        last_error = "ChromeDriver 启动后立即退出";
    }
    throw Error("driver start", last_error);
}

DriverProcess::~DriverProcess() {
    stop();
}

std::string DriverProcess::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool DriverProcess::running() {
    if (pid_ <= 0) return false;
    // Looks without reaping: an ended driver stays a zombie until stop(), so its id (and its
    // session's) cannot pass to a stranger before stop() has looked for what is left of it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void DriverProcess::stop(int grace_ms) {
    if (exit_hook_) proc::remove_exit_hook(exit_hook_);
    exit_hook_ = 0;
    if (pid_ <= 0) return;
    const pid_t leader = pid_;
    // While the driver is not reaped its id cannot be reused, so the list names only our processes.
    const std::vector<pid_t> first = processes_of(leader);
    std::vector<pid_t> ours = first;
    // Later scans keep only processes from the first one: once the driver is reaped, its id
    // could name a stranger's session.
    const auto still_ours = [&] {
        std::vector<pid_t> now;
        for (pid_t p : processes_of(leader))
            if (std::find(first.begin(), first.end(), p) != first.end()) now.push_back(p);
        return now;
    };
    ::kill(leader, SIGTERM);
    for (pid_t p : ours) ::kill(p, SIGTERM);

    bool reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!reaped) {
            int status = 0;
            const pid_t r = ::waitpid(leader, &status, WNOHANG);
            reaped = r == leader || (r < 0 && errno == ECHILD);
        }
        if (reaped) {
            // The session id lives on in its members, so a fresh scan still finds only ours.
            ours = still_ours();
            if (ours.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) {
        ours = processes_of(leader);
        ::kill(leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
    }
    for (pid_t p : ours)
        if (exists(p)) ::kill(p, SIGKILL);
    qCInfo(lcWebDriver).noquote() << "chromedriver ended, pid" << leader;
    pid_ = -1;
}

}  // namespace lumora::webdriver
