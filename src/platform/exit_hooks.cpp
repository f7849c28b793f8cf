#include "platform/exit_hooks.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::proc {
namespace {

struct Hooks {
    std::recursive_mutex mutex;
    int next_id = 1;
    std::vector<std::pair<int, std::function<void()>>> list;
};

// Never destroyed: exit() runs the hooks after other static objects may be gone.
Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

// Whether our child `pid` has ended, without reaping it (its id stays ours).
bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
}

}  // namespace

int add_exit_hook(std::function<void()> hook) {
    Hooks& h = hooks();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    const int id = h.next_id++;
    h.list.emplace_back(id, std::move(hook));
    return id;
}

void remove_exit_hook(int id) {
    Hooks& h = hooks();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    for (auto it = h.list.begin(); it != h.list.end(); ++it)
        if (it->first == id) {
            h.list.erase(it);
            return;
        }
}

void run_exit_hooks() {
    Hooks& h = hooks();
    // Held while the hooks run: an owner that ends its child on another thread waits in
    // remove_exit_hook instead of racing the hook.
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    while (!h.list.empty()) {
        const std::function<void()> hook = std::move(h.list.back().second);
        h.list.pop_back();
        if (hook) hook();
    }
}

void end_process_group(int pgid, int grace_ms) {
    if (pgid <= 0) return;
    ::kill(-pgid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!ended(pgid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Helpers the leader left in its group go too.
    ::kill(-pgid, SIGKILL);
}

}  // namespace lumora::proc
