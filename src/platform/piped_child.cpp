/*
 * Starts a program whose standard input and output are joined to this process by two pipes, then
 * feeds its input with a time limit. start makes both pipes close-on-exec and has posix_spawn copy
 * the child's ends onto descriptors 0 and 1. It then closes those ends here and keeps the other
 * two. write_all and close_input use the input end, and alive polls and reaps the pid. A second
 * start closes the ends of any earlier child before taking the new ones.
 */
#include "platform/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace lumora::proc {

namespace {
// Resetting to -1 makes a second close, such as the destructor after close_input, do nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

PipedChild::~PipedChild() {
    close_fd(in_fd_);
    close_fd(out_fd_);
}

bool PipedChild::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       std::string* error) {
    // A write to a child that has just ended must fail with EPIPE, not end this process.
    static std::once_flag sigpipe_once;
    // The handler is set once per process, whatever the number of instances or threads.
    std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (argv.empty()) {
        if (error) *error = "no program";
        return false;
    }
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor copied by dup2 loses close-on-exec, so only 0 and 1 reach the program while the
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends are already closed here, so once the child exits a read of output_fd
    // reaches end of file and a write to in_fd_ fails with EPIPE.
    if (rc != 0) {
        if (error) *error = std::strerror(rc);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return false;
    }
    close_fd(in_fd_);
    close_fd(out_fd_);
    pid_ = pid;
    reaped_ = false;
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool PipedChild::alive() {
    if (reaped_) return false;
    int status = 0;
    // 0 means still running, and pid_ means reaped now. ECHILD means no such child is left to wait
    // for. Any other error leaves reaped_ false, so the child is reported alive.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
}

bool PipedChild::write_all(const std::string& data, int timeout_ms, std::string* error) {
    if (in_fd_ < 0) {
        if (error) *error = "input closed";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN, meaning the pipe is full, and a zero-byte write fall through to the wait below.
        // EPIPE after the child has ended is returned as an error.
        if (n < 0 && errno != EAGAIN) {
            if (error) *error = std::strerror(errno);
            return false;
        }
        // The remaining time is worked out again on each round, so all partial writes share one
        // deadline; with 500 ms and 320 ms already spent, poll gets 180.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            if (error) *error = "timed out";
            return false;
        }
        // The poll result is not checked: the loop simply tries the write again, and that reports
        // any error or the timeout.
        pollfd p{in_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

void PipedChild::close_input() {
    close_fd(in_fd_);
}

}  // namespace lumora::proc
