#pragma once
// A long-lived child joined to us by two anonymous pipes: we write its standard input and read
// its standard output; its standard error is ours. Our ends are close-on-exec, so no other
// child inherits them: when this process ends, however it ends, the child reads end of input.
// Not thread-safe: the owner serialises calls (the liveness check reaps the child).
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumora::proc {

class PipedChild {
  public:
    PipedChild() = default;
    ~PipedChild();  // closes our ends; the child is neither waited for nor killed
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // argv[0] is a path. `environment`: the child's whole environment ("NAME=value").
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* error);
    // Reaps the child when it has ended (waitpid WNOHANG); false from then on.
    bool alive();
    // Writes all of `data` in order, waiting at most `timeout_ms` for the pipe to take it.
    bool write_all(const std::string& data, int timeout_ms, std::string* error);
    // End of input for the child.
    void close_input();
    // Our reading end of the child's output (owned here; -1 when not started).
    int output_fd() const { return out_fd_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    int in_fd_ = -1;
    int out_fd_ = -1;
};

}  // namespace lumora::proc
