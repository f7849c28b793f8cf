#pragma once
// Long-term memory for the agent: the process-wide memory manager behind the agent's
// MemoryProvider interface.
namespace lumora::ai {

// Registers the memory manager as the agent's memory (idempotent).
void register_memory_provider();

}  // namespace lumora::ai
