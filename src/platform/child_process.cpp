#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumora::proc {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_read() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
};

// Spawn attributes shared by both ways of starting: default signal dispositions and an empty
// mask, so the child does not inherit what this process blocks or ignores.
void base_attributes(posix_spawnattr_t* attr, short extra_flags) {
    posix_spawnattr_init(attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

bool is_secret_variable(const std::string& name) {
    const auto ends_with = [&name](const char* tail) {
        const std::size_t n = std::strlen(tail);
        return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    return ends_with("_API_KEY") || ends_with("_SECRET") || ends_with("_TOKEN") || name == "MAIL_PASSWORD" ||
           name == "EUDIC_AUTHORIZATION";
}

std::vector<std::string> environment_without_secrets() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos || !is_secret_variable(entry.substr(0, eq))) out.push_back(entry);
    }
    return out;
}

RunResult run(const RunOptions& options) {
    RunResult result;
    if (options.argv.empty()) {
        result.start_error = "empty command";
        return result;
    }
    Pipe out, err;
    if (!out.open() || !err.open()) {
        result.start_errno = errno;
        result.start_error = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    posix_spawnattr_t attr;
    base_attributes(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    auto argv = c_argv(options.argv);
    std::vector<char*> envp;
    if (options.environment) envp = c_argv(*options.environment);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                                  options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out.close_write();
    err.close_write();
    if (rc != 0) {
        result.start_errno = rc;
        result.start_error = std::strerror(rc);
        return result;
    }
    result.started = true;

    const auto deadline = options.timeout_ms >= 0
                              ? Clock::now() + std::chrono::milliseconds(options.timeout_ms)
                              : Clock::time_point::max();
    char buf[65536];
    // Read until both pipes are closed: the child's exit alone is not enough, since output may
    // still be buffered in the pipe.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        int wait_ms = -1;
        if (options.timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool is_out = fds[i].fd == out.fd[0];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                is_out ? out.close_read() : err.close_read();
                continue;
            }
            std::string& sink = is_out ? result.out : result.err;
            if (sink.size() < options.max_capture)
                sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                       options.max_capture - sink.size()));
        }
    }
    if (result.timed_out) ::killpg(pid, SIGKILL);
    const int status = wait_for(pid);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool start_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                    std::string* error) {
    if (argv.empty()) {
        if (error) *error = "empty command";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attr;
    base_attributes(&attr, POSIX_SPAWN_SETSID);
    auto cargv = c_argv(argv);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error) *error = std::strerror(rc);
        return false;
    }
    // Nobody waits for the program; this thread collects its exit status so no zombie is left.
    std::thread([pid] { wait_for(pid); }).detach();
    return true;
}

}  // namespace lumora::proc
