#pragma once
// A job's cancel flag, seen by every blocking call the job makes on its thread. Job runners
// open a scope around a job; the HTTP layer, MCP requests and child processes read the flag,
// so a cancelled job stops however deep below it is waiting.
#include <atomic>

namespace lumora::jobs {

// Raises a cancel flag over every call made on this thread while the scope lives, for calls
// that name no flag of their own. Scopes nest; the innermost wins.
class CancelScope {
  public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    const std::atomic<bool>* previous_;
};

// The flag of the innermost CancelScope of this thread, or null.
const std::atomic<bool>* thread_cancel_flag();

}  // namespace lumora::jobs
