#pragma once
// Children that must not outlive the program (the browser driver with its browser, MCP servers)
// register how to end them. The start sequence runs the hooks once the event loop and the core
// have ended, and again at exit(): whoever holds such a child may never be destroyed (the quick
// exit past a stuck job skips the destructors, and Qt leaves with exit() when the display goes).
#include <functional>

namespace lumora::proc {

// A hook must not block for long or wait for a lock another thread may hold while it calls
// remove_exit_hook; it may remove hooks itself. Returns its id.
int add_exit_hook(std::function<void()> hook);
// Forgets a hook; when the hooks are running on another thread, waits until they are done, so
// the owner can end the child itself afterwards.
void remove_exit_hook(int id);
// Runs each registered hook once (newest first) and forgets it. Safe to call again.
void run_exit_hooks();
// Ends the process group `pgid`: SIGTERM, up to `grace_ms` for its leader `leader` (our child)
// to end, then SIGKILL to whatever of the group is left. The leader is not reaped.
void end_process_group(int pgid, int grace_ms);

}  // namespace lumora::proc
