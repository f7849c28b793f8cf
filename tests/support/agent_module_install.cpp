// This test program links the agent's code itself: it is served as the agent module, opened on
// first use as the shared library would be.
#include "app/agent_module.h"
#include "layer4ai/agent_runtime.h"

namespace {
const bool installed = (lumora::app::install_agent_module(&lumora_agent_runtime_linked), true);
}  // namespace
