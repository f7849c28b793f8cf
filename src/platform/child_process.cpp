#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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

// ---- the keeper -------------------------------------------------------------------------
//
// run() puts a small keeper process between itself and the program: the keeper is a child
// subreaper (PR_SET_CHILD_SUBREAPER), so everything the program starts stays below it, even a
// process that starts its own session and whose parent exits. At a time-out the keeper is
// asked to end, kills its whole subtree and reaps it. Between fork and exec only
// async-signal-safe calls are made: no allocation, no locks (other threads may hold them).

constexpr int kMaxProcesses = 32768;
pid_t g_pids[kMaxProcesses];
pid_t g_parents[kMaxProcesses];
bool g_mark[kMaxProcesses];

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(const char* pid_text) {
    char path[64] = "/proc/";
    std::size_t n = 6;
    for (const char* c = pid_text; *c && n < sizeof path - 6; ++c) path[n++] = *c;
    const char tail[] = "/stat";
    for (const char* c = tail; *c; ++c) path[n++] = *c;
    path[n] = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return -1;
    buf[got] = 0;
    // "pid (comm) state ppid ...": comm may hold anything, so look after its last ')'.
    const char* p = nullptr;
    for (ssize_t i = got - 1; i >= 0; --i)
        if (buf[i] == ')') {
            p = buf + i + 1;
            break;
        }
    if (!p) return -1;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;  // state
    while (*p == ' ') ++p;
    pid_t ppid = 0;
    while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
    return ppid;
}

// Sends SIGKILL to every process below this one; returns how many there were.
int kill_subtree() {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int count = 0;
    char buf[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9' || count >= kMaxProcesses) continue;
            pid_t pid = 0;
            for (const char* c = d->d_name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            g_pids[count] = pid;
            g_parents[count] = parent_of(d->d_name);
            g_mark[count] = false;
            ++count;
        }
    }
    ::close(dir);
    const pid_t self = ::getpid();
    // Mark descendants until nothing changes (parents may be listed after their children).
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < count; ++i) {
            if (g_mark[i]) continue;
            bool below = g_parents[i] == self;
            for (int j = 0; j < count && !below; ++j) below = g_mark[j] && g_pids[j] == g_parents[i];
            if (below) g_mark[i] = changed = true;
        }
    }
    int killed = 0;
    for (int i = 0; i < count; ++i)
        if (g_mark[i] && ::kill(g_pids[i], SIGKILL) == 0) ++killed;
    return killed;
}

void pause_ms(long ms) {
    timespec t{0, ms * 1000000L};
    while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// The keeper's life after fork: start the program, wait for it, pass its end on. SIGTERM
// means the time ran out: the subtree is killed and reaped before the keeper ends.
[[noreturn]] void keep(const char* path, char* const* argv, char* const* envp, int exec_status_fd) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &waited, nullptr);

    const pid_t program = ::fork();
    if (program < 0) {
        const int e = errno;
        (void)!::write(exec_status_fd, &e, sizeof e);
        ::_exit(127);
    }
    if (program == 0) {
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, envp);
        const int e = errno;
        (void)!::write(exec_status_fd, &e, sizeof e);
        ::_exit(127);
    }
    ::close(exec_status_fd);

    for (;;) {
        siginfo_t info;
        const int sig = ::sigwaitinfo(&waited, &info);
        if (sig == SIGTERM) {
            // Rounds until nothing is left: an orphan killed late is re-parented here first.
            for (int round = 0; round < 200; ++round) {
                kill_subtree();
                int status = 0;
                while (::waitpid(-1, &status, WNOHANG) > 0) {
                }
                if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) break;
                pause_ms(5);
            }
            ::_exit(128 + SIGKILL);
        }
        if (sig != SIGCHLD) continue;
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (done != program) continue;
            if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
            // Ended by a signal: end the same way, so the caller sees that signal.
            const int by = WTERMSIG(status);
            ::signal(by, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, by);
            ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
            ::kill(::getpid(), by);
            ::_exit(128 + by);
        }
    }
}

// argv[0] as posix_spawnp would find it: as given when it holds a slash, else the first
// executable file of that name along PATH.
std::string resolve_program(const std::string& name, const std::vector<std::string>* environment) {
    if (name.find('/') != std::string::npos) return name;
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    if (environment) {
        for (const auto& e : *environment)
            if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
    } else if (const char* p = std::getenv("PATH")) {
        path_var = p;
    }
    std::size_t start = 0;
    while (start <= path_var.size()) {
        std::size_t end = path_var.find(':', start);
        if (end == std::string::npos) end = path_var.size();
        std::string dir = path_var.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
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
    const std::string program =
        resolve_program(options.argv[0], options.environment ? &*options.environment : nullptr);
    if (program.empty()) {
        result.start_errno = ENOENT;
        result.start_error = std::strerror(ENOENT);
        return result;
    }
    Pipe exec_status;
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!exec_status.open() || null_in < 0) {
        result.start_errno = errno;
        result.start_error = std::strerror(errno);
        if (null_in >= 0) ::close(null_in);
        return result;
    }
    auto argv = c_argv(options.argv);
    std::vector<char*> envp = options.environment ? c_argv(*options.environment) : std::vector<char*>();
    char* const* env_list = options.environment ? envp.data() : environ;
    const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(null_in, 0);
        ::dup2(out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        if (dir && ::chdir(dir) != 0) {
            const int e = errno;
            (void)!::write(exec_status.fd[1], &e, sizeof e);
            ::_exit(127);
        }
        keep(program.c_str(), argv.data(), env_list, exec_status.fd[1]);
    }
    const int fork_errno = errno;
    ::close(null_in);
    out.close_write();
    err.close_write();
    exec_status.close_write();
    if (pid < 0) {
        result.start_errno = fork_errno;
        result.start_error = std::strerror(fork_errno);
        return result;
    }
    ::setpgid(pid, pid);  // also from here, so a time-out right away finds the group
    // EOF once the program has been exec'd; an errno when it could not be.
    int exec_errno = 0;
    ssize_t got;
    while ((got = ::read(exec_status.fd[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        wait_for(pid);
        result.start_errno = exec_errno;
        result.start_error = std::strerror(exec_errno);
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
    if (result.timed_out) {
        // The keeper kills and reaps everything below it; the group kill is the backstop
        // should the keeper itself not end in time.
        ::kill(pid, SIGTERM);
        const auto give_up = Clock::now() + std::chrono::seconds(3);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == pid) {
            result.signal = SIGKILL;
            return result;
        }
        ::killpg(pid, SIGKILL);
    }
    const int status = wait_for(pid);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool start_detached(const std::vector<std::string>& argv, const std::string& working_dir, std::string* error,
                    int settle_ms) {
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
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        int status = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([pid, outcome] {
        const int status = wait_for(pid);
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->done = true;
        outcome->status = status;
        outcome->ended.notify_all();
    }).detach();
    if (settle_ms <= 0) return true;
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (!outcome->ended.wait_for(lock, std::chrono::milliseconds(settle_ms), [&] { return outcome->done; }))
        return true;
    if (WIFEXITED(outcome->status) && WEXITSTATUS(outcome->status) == 0) return true;
    if (error) {
        *error = WIFEXITED(outcome->status) ? "exit status " + std::to_string(WEXITSTATUS(outcome->status))
                                            : "ended by signal " + std::to_string(WTERMSIG(outcome->status));
    }
    return false;
}

}  // namespace lumora::proc
