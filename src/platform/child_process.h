#pragma once
// Child processes started from argument lists (no shell unless the caller names one), each
// under a keeper of its own so that a time-out ends the child together with everything it
// started, even what started a session of its own: a grandchild that keeps the output pipes
// open would otherwise hold the caller past its limit, or live on after it.
#include <optional>
#include <string>
#include <vector>

namespace lumora::proc {

struct RunOptions {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
    std::string working_dir;        // empty: the caller's
    int timeout_ms = -1;            // < 0: wait for as long as it takes
    // Output kept per stream; the rest is read and dropped so the child never blocks.
    std::size_t max_capture = 16u << 20;
    // The child's whole environment as "NAME=value" entries; nullopt: this process's.
    std::optional<std::vector<std::string>> environment;
};

// Whether an environment variable holds one of the program's secrets (keys, tokens,
// passwords), which children that run code of the model's choosing must not see.
bool is_secret_variable(const std::string& name);
// This process's environment without its secret variables.
std::vector<std::string> environment_without_secrets();

struct RunResult {
    bool started = false;
    int start_errno = 0;
    std::string start_error;  // why it could not start (errno text)
    bool timed_out = false;   // the group was killed when the time ran out
    int exit_code = -1;       // -1 when ended by a signal
    int signal = 0;
    std::string out, err;  // raw bytes
};

RunResult run(const RunOptions& options);

// Starts a program in a session of its own with its standard streams on /dev/null and does not
// wait for it (it is reaped in the background). Returns false with the reason when it cannot start.
// With `settle_ms` > 0 it waits that long for the program to end: one that ends within it with a
// non-zero status or by a signal has failed too (a launcher that could not hand the job on);
// one still running then is taken as started.
bool start_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                    std::string* error = nullptr, int settle_ms = 0);

}  // namespace lumora::proc
