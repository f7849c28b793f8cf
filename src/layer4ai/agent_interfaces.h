#pragma once
// What the graph agent needs of the facilities that plug into it: long-term memory, skills,
// MCP servers, OCR and the control layer's tool catalogue, plus the observer a caller hands
// to a streamed turn. Each facility is reached through a factory registered here by its own
// module, so the agent never names them; with no factory registered the agent runs without
// that facility (no memory, no skills section, no MCP tools, an empty tool table) and OCR
// answers with its "not initialised" failure.
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/agent_observer.h"
#include "api/agent_settings.h"
#include "api/ocr_result.h"
#include "layer4ai/tool_registry.h"
#include "platform/json_file.h"

namespace lumora::ai {

// ---- Long-term memory -------------------------------------------------------------------

// A memory manager bound to one user. Results are the memory engine's records:
// search -> {"results": [{"id", "memory", "score", "metadata"}, ...]} (plus "error" on failure),
// get_all -> [{"id", "memory", "metadata", ...}, ...].
class MemoryProvider {
  public:
    virtual ~MemoryProvider() = default;
    // Drops stale temporary memories; the agent runs it once, when it first uses memory.
    virtual int cleanup_expired() = 0;
    // The context text for a message (empty when nothing matches).
    virtual std::string build_memory_context(const std::string& message, int top_k = 5) = 0;
    // Records messages ([{"role", "content"}, ...]).
    virtual json add_memory(const json& messages, const json& metadata = json::object(),
                            const std::string& bucket = "temp", const std::string& source = "extracted") = 0;
    virtual json search_memory(const std::string& query, int top_k = 5) = 0;
    virtual json get_all_memories() = 0;
};
// Builds the manager for a user; throws when the memory engine cannot be brought up.
using MemoryProviderFactory = std::function<std::shared_ptr<MemoryProvider>(const std::string& user_id)>;
void set_memory_provider_factory(MemoryProviderFactory factory);
MemoryProviderFactory memory_provider_factory();
// True when a memory engine can be loaded (a factory is registered).
bool memory_engine_available();
// What the user is told when memory cannot run with the configured model service for a reason
// only the user can change (the service has no embeddings interface); empty otherwise. Cheap:
// it reads the settings, it does not call the service.
using MemoryNoticeSource = std::function<std::string()>;
void set_memory_notice_source(MemoryNoticeSource source);
std::string configured_memory_notice();

// ---- Skills -----------------------------------------------------------------------------

class SkillsProvider {
  public:
    virtual ~SkillsProvider() = default;
    virtual std::size_t skill_count() = 0;
    // One line per skill; empty when there are none.
    virtual std::string build_skills_summary() = 0;
    // Names of the skills that are always in force.
    virtual std::vector<std::string> get_always_skills() = 0;
    // The named skills' bodies as prompt text.
    virtual std::string load_skills_for_context(const std::vector<std::string>& names) = 0;
};
// Builds the loader over a workspace (the application directory); may throw.
using SkillsProviderFactory = std::function<std::shared_ptr<SkillsProvider>(const QString& workspace)>;
void set_skills_provider_factory(SkillsProviderFactory factory);
SkillsProviderFactory skills_provider_factory();

// ---- MCP servers ------------------------------------------------------------------------

// A bridge built on the agent's registry: connecting registers each server's tools,
// resources and prompts there (source "mcp").
class McpProvider {
  public:
    virtual ~McpProvider() = default;
    // The configured server map (empty for no servers).
    virtual json load_config() = 0;
    // Connects the servers (blocking) and returns how many connected.
    virtual int connect_servers(const json& servers) = 0;
    virtual std::vector<std::string> connected_servers() const = 0;
    // What the bridge has registered.
    virtual std::vector<ToolDefinition> tool_definitions() const = 0;
    // How each configured server fared at this bridge's last connect, for the settings dialog.
    virtual std::map<std::string, api::McpServerState> server_states() const = 0;
    // Closes every session and the processes behind them.
    virtual void close() = 0;
};
using McpProviderFactory =
    std::function<std::shared_ptr<McpProvider>(std::shared_ptr<ToolRegistry> registry)>;
void set_mcp_provider_factory(McpProviderFactory factory);
McpProviderFactory mcp_provider_factory();

// ---- OCR --------------------------------------------------------------------------------

class OcrProvider {
  public:
    virtual ~OcrProvider() = default;
    virtual bool is_available() const = 0;
    // A local path or an http(s) URL, possibly quoted or padded. Never throws.
    virtual OcrResult recognize(const std::string& source) = 0;
};
using OcrProviderFactory = std::function<std::shared_ptr<OcrProvider>()>;
void set_ocr_provider_factory(OcrProviderFactory factory);
// The registered provider, or one that is unavailable and answers every call with the
// failure OCR_UNAVAILABLE_ERROR.
std::shared_ptr<OcrProvider> make_ocr_provider();
extern const char* const OCR_UNAVAILABLE_ERROR;

// ---- Control layer ----------------------------------------------------------------------

struct KnowledgeHit {
    std::string domain, filename, title, content;
};
struct KnowledgeNote {
    std::string filename;
    double size_kb = 0;
    std::string modified;
};
class KnowledgeDomains {
  public:
    virtual ~KnowledgeDomains() = default;
    virtual std::vector<KnowledgeHit> search(const std::string& query, int top_k,
                                             const std::string& domain) = 0;
    virtual std::string write_note(const std::string& filename, const std::string& content) = 0;
    virtual std::vector<KnowledgeNote> list_notes() = 0;
};

// The agent's tool catalogue; its builder is a constructor parameter of the agent, not a
// registration.
class ControlLayerProvider {
  public:
    virtual ~ControlLayerProvider() = default;
    // The catalogue; the agent adds MCP tools to this same registry.
    virtual std::shared_ptr<ToolRegistry> registry() = 0;
    // Ends what the layer started (child processes, browser sessions).
    virtual void close() {}
};
// What the agent hands the control layer when it builds one.
struct ControlLayerContext {
    std::string user_id = "default_user";
    // The knowledge domains of the agent's runtime (none: the knowledge tools say so).
    std::shared_ptr<KnowledgeDomains> knowledge;
};
// Builds the control layer; a throw makes the agent go on with an empty registry.
using ControlLayerFactory = std::function<std::shared_ptr<ControlLayerProvider>(const ControlLayerContext&)>;

}  // namespace lumora::ai
