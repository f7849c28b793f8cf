/*
 * Keeps one cancel-flag pointer per thread; each CancelScope saves the pointer it replaces and
 * puts it back on destruction, so nested scopes unwind innermost first.
 */
#include "platform/cancel_scope.h"

namespace lumora::jobs {
namespace {
thread_local const std::atomic<bool>* t_scope_cancel = nullptr;
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_scope_cancel) {
    t_scope_cancel = flag;
}

CancelScope::~CancelScope() {
    t_scope_cancel = previous_;
}

const std::atomic<bool>* thread_cancel_flag() {
    return t_scope_cancel;
}

}  // namespace lumora::jobs
