/*
 * Serves the session-bus module through one process-wide ModuleSlot, opened on the first
 * session_bus() call unless a test installed an entry.
 */
#include "app/session_bus.h"

namespace lumora::app {
namespace {
ModuleSlot<SessionBus>& slot() {
    static ModuleSlot<SessionBus> s("liblumora_session.so", "lumora_session_bus");
    return s;
}
}  // namespace

SessionBus& session_bus() {
    return slot().get();
}

void install_session_bus(SessionBusEntry entry) {
    slot().install(entry);
}

}  // namespace lumora::app
