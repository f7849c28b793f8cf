#pragma once
// Long-term memory for the agent: the memory manager behind the agent's MemoryProvider
// interface, as the agent runtime hands it to the agent.
#include <memory>
#include <string>

#include "layer4ai/agent_interfaces.h"

namespace lumora::memo {
class MemoryManagerSlot;
}

namespace lumora::ai {

// The slot's memory manager as the agent's memory; the factory throws when the engine cannot
// start.
MemoryProviderFactory memory_from(std::shared_ptr<memo::MemoryManagerSlot> slot);
// Why memory cannot run with the configured service (a MemoryNoticeSource); empty when it can.
std::string embeddings_memory_notice();

}  // namespace lumora::ai
