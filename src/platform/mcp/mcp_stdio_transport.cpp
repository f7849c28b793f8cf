// The stdio transport: the server is a child process in a process group of its own; one
// JSON-RPC message per line on its standard input and output, its standard error a log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/exit_hooks.h"
#include "platform/mcp/mcp_client.h"
#include "platform/text_util.h"

// Category for the server's standard error lines, which the reader thread logs at debug level.
Q_LOGGING_CATEGORY(lcMcpStdio, "mcp_stdio")

namespace lumora::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is no message we can use; it is dropped rather than buffered.
constexpr std::size_t kMaxLine = 64u << 20;
// Caps each logged standard error line, and also the unterminated standard error tail: a fragment
// past 2000 bytes with no newline is discarded.
constexpr std::size_t kMaxStderrLog = 2000;

// Sets fd to -1 after closing, so calling this again on the same variable does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

class StdioTransport : public Transport {
  public:
    explicit StdioTransport(StdioParams params) : params_(std::move(params)) {}
    ~StdioTransport() override { close(); }

    // spawn() throws before the reader thread exists, so a failed start leaves no thread running.
    // The sinks are stored first because the reader calls them as soon as it runs.
    void start(MessageSink on_message, ClosedSink on_closed) override {
        static std::once_flag sigpipe_once;
        // A server that exits while we write must give an error, not end this process.
        std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        spawn();
        reader_ = std::thread([this] { read_loop(); });
    }

    // Any thread may send. The lock keeps concurrent lines from interleaving and stops close()
    // from closing in_fd_ during a write.
    void send(const json& message) override {
        std::string line = jsonfile::dump(message, -1);
        line += '\n';
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (in_fd_ < 0) throw McpError("ConnectionError", "the server process is not running");
        std::size_t done = 0;
        // write() may accept only part of the line, so this loops until every byte is written,
        // retrying on EINTR.
        while (done < line.size()) {
            const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw McpError("ConnectionError",
                               std::string("cannot write to the server: ") + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The exit hook is removed first because this path ends the process group itself. The shutdown
    // steps are: close the server's input, give it 1500 ms to exit, then SIGTERM its group with
    // 1000 ms, then SIGKILL with 2000 ms.
    void close() override {
        if (exit_hook_) proc::remove_exit_hook(exit_hook_);
        exit_hook_ = 0;
        // Only the first caller runs the shutdown. A later caller, such as the destructor after an
        // explicit close(), just waits for the reader.
        if (closing_.exchange(true)) {
            if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(write_mutex_);
            close_fd(in_fd_);  // a well-behaved server ends when its input ends
        }
        if (pid_ > 0) {
            if (!wait_exit(std::chrono::milliseconds(1500))) {
                ::kill(-pid_, SIGTERM);
                if (!wait_exit(std::chrono::milliseconds(1000))) {
                    ::kill(-pid_, SIGKILL);
                    wait_exit(std::chrono::milliseconds(2000));
                }
            } else {
                // The server is gone; helpers it left in its group go with it.
                ::kill(-pid_, SIGKILL);
            }
        }
        // One byte on the wake pipe makes the reader's poll return even while the server's output
        // stays open, for example when a leftover helper holds it.
        if (wake_[1] >= 0) {
            const char c = 'x';
            [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
        }
        // close() can run on the reader thread itself, from a sink callback. Joining there would
        // throw, so it is skipped.
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        // The read ends are closed only after the reader has stopped polling them.
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(wake_[0]);
        close_fd(wake_[1]);
    }

  private:
    void spawn() {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps these pipes out of other processes; the child's copies on 0, 1 and 2 are
        // made by dup2 and stay open across exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
            throw McpError("ConnectionError", std::string("cannot create pipes: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!params_.working_dir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, params_.working_dir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // An ignored SIGPIPE would carry over into the child, so the child starts with every
        // signal at its default action and none blocked.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<std::string> argv_s;
        argv_s.push_back(params_.command);
        argv_s.insert(argv_s.end(), params_.args.begin(), params_.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets exactly params_.env and nothing from this process's environment.
        std::vector<std::string> env_s;
        for (const auto& [k, v] : params_.env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        // posix_spawnp looks the program up in *our* PATH; the child's PATH is what it runs with.
        std::string program = params_.command;
        // Only bare names are searched, and an empty PATH entry means the current directory. For
        // PATH "/opt/bin::/usr/bin" and "srv", the tries are /opt/bin/srv, ./srv, then
        // /usr/bin/srv. With no match, posix_spawnp searches our own PATH.
        if (program.find('/') == std::string::npos) {
            const auto path = params_.env.find("PATH");
            if (path != params_.env.end())
                for (const QString& dir : QString::fromStdString(path->second).split(QLatin1Char(':'))) {
                    const std::string candidate =
                        (dir.isEmpty() ? QStringLiteral(".") : dir).toStdString() + "/" + program;
                    if (::access(candidate.c_str(), X_OK) == 0) {
                        program = candidate;
                        break;
                    }
                }
        }
        // posix_spawnp returns an error number instead of setting errno.
        const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps only its ends of the pipes. Because the child's ends are closed here,
        // the reader sees end of file once the child and its helpers exit.
        in_fd_ = in[1];
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            close_fd(in_fd_);
            close_fd(out_fd_);
            close_fd(err_fd_);
            throw McpError("ConnectionError",
                           "cannot start '" + params_.command + "': " + std::string(std::strerror(rc)),
                           rc == ENOENT ? kCommandNotFound : 0);
        }
        // A server that ignores the end of its input still ends with the program, even when
        // this transport is never closed (a quick exit, a signal).
        const pid_t group = pid_;
        // The hook captures only the group id, so it never touches this object.
        exit_hook_ = proc::add_exit_hook([group] { proc::end_process_group(group, 500); });
    }

    // Polls every 10 ms until the deadline. ECHILD also counts as gone, and reaped_ makes later
    // calls return at once without waiting on the pid again.
    bool wait_exit(std::chrono::milliseconds limit) {
        if (reaped_) return true;
        const auto deadline = Clock::now() + limit;
        while (true) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped_ = true;
                return true;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Runs on reader_ and waits on stdout, stderr (until its end of file) and the wake pipe. The
    // loop ends on a wake byte, a poll error, or a stdout read error or end of file. on_closed_ is
    // called once after the loop ends.
    void read_loop() {
        std::string out_buf, err_buf;
        char buf[65536];
        bool out_open = true, err_open = true;
        while (out_open) {
            pollfd fds[3];
            int n = 0;
            fds[n++] = {out_fd_, POLLIN, 0};
            const int err_index = err_open ? n : -1;
            if (err_open) fds[n++] = {err_fd_, POLLIN, 0};
            const int wake_index = n;
            fds[n++] = {wake_[0], POLLIN, 0};
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked first, so a close() stops delivery even while output is still pending.
            if (fds[wake_index].revents) break;
            if (err_index >= 0 && fds[err_index].revents) {
                const ssize_t got = ::read(err_fd_, buf, sizeof buf);
                if (got <= 0) {
                    err_open = false;
                } else {
                    err_buf.append(buf, static_cast<std::size_t>(got));
                    std::size_t nl;
                    while ((nl = err_buf.find('\n')) != std::string::npos) {
                        qCDebug(lcMcpStdio).noquote() << QString::fromStdString(
                            text::left(text::sanitize_utf8(err_buf.substr(0, nl)), kMaxStderrLog));
                        err_buf.erase(0, nl + 1);
                    }
                    // Only an unterminated remainder can be left here, and an oversized one is not
                    // worth keeping.
                    if (err_buf.size() > kMaxStderrLog) err_buf.clear();
                }
            }
            if (fds[0].revents) {
                const ssize_t got = ::read(out_fd_, buf, sizeof buf);
                // Retrying on EINTR here also skips this round's poll results.
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    out_open = false;
                    break;
                }
                out_buf.append(buf, static_cast<std::size_t>(got));
                std::size_t start = 0, nl;
                // Every complete line is handed to parse_messages, and each message it returns
                // goes to on_message_ in order.
                while ((nl = out_buf.find('\n', start)) != std::string::npos) {
                    const std::string line = out_buf.substr(start, nl - start);
                    start = nl + 1;
                    for (const json& m : parse_messages(line)) on_message_(m);
                }
                // The unterminated tail stays for the next read. Past kMaxLine (64 MiB) it is
                // dropped, and the rest of that line arrives later as a fragment.
                out_buf.erase(0, start);
                if (out_buf.size() > kMaxLine) out_buf.clear();
            }
        }
        // out_open is still true only when the loop left through a wake byte or a poll error.
        if (on_closed_) on_closed_(out_open ? "closed" : "the server process ended its output");
    }

    StdioParams params_;
    MessageSink on_message_;
    ClosedSink on_closed_;
    std::mutex write_mutex_;
    std::thread reader_;
    // Set by the first close(); it decides which caller performs the shutdown.
    std::atomic<bool> closing_{false};
    pid_t pid_ = -1;
    // Once set, later waits skip waitpid, so a reused pid is never waited on.
    bool reaped_ = false;
    int exit_hook_ = 0;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(const StdioParams& params) {
    return std::make_unique<StdioTransport>(params);
}

}  // namespace lumora::mcp
