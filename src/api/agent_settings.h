#pragma once
// What the settings dialogs ask of the agent's side: the model connection test, MCP connection
// tests and the running agent's server states, and the knowledge domains' index (status, rebuild with
// progress, domain changes). The windows reach it through the agent runtime (AgentRuntime::settings()) and
// never link the agent's code. Calls marked "blocks" belong on a job, never on the UI thread.
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/export.h"
#include "platform/json_file.h"

namespace lumora::api {

// ---- MCP ----------------------------------------------------------------------------------

struct McpServerState {
    bool connected = false;
    int tools = 0;
    std::string error;  // the last connect's failure in a user's words
};

struct McpTestResult {
    bool ok = false;
    std::string error;                                       // in a user's words
    std::vector<std::pair<std::string, std::string>> tools;  // name, description
};

// ---- model connection ----

// A connection test's settings: the settings dialog's fields, not the saved ones.
struct ModelProbe {
    std::string provider_name;  // the preset ("zhipu", "ollama", "custom", ...)
    std::string model;
    std::string provider;  // the client kind to use instead of the preset's, or ""
    std::string api_key;
    std::string base_url;  // instead of the preset's, or ""
};

// ---- knowledge domains --------------------------------------------------------------------

// What a build reports while it runs. `done` counts documents handled (embedded, taken over
// from the last build, or given up with a failed batch) out of `total`.
struct BuildEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    bool by_search = false;  // the agent's search started it
    int done = 0;
    int total = 0;
    std::string current;  // "domain/filename" of the batch being embedded
    int stored = 0;
    bool cancelled = false;
    double seconds = 0;
};
using BuildObserver = std::function<void(const BuildEvent&)>;

// One domain as the settings show it.
struct DomainStatus {
    std::string name, description, folder;
    bool enabled = true;
    bool builtin = false;
    bool folder_exists = false;
    int files = 0;         // files with a listed extension in the folder
    int documents = 0;     // in the current index
    std::string built_at;  // local "yyyy-MM-dd HH:mm" of the build that indexed it, or empty
};
struct IndexStatus {
    std::vector<DomainStatus> domains;
    std::string index_model;    // the embeddings model of the last complete build ("" none)
    std::string current_model;  // the model a build would use now ("" when unavailable)
    bool other_model = false;   // the index was built with another model than the current one
    bool building = false;
};

class LUMORA_API AgentSettings {
  public:
    virtual ~AgentSettings() = default;

    // Connects the server of `record` (a record of mcp_server_config.json), lists its tools
    // and closes it. Blocks.
    virtual McpTestResult test_mcp_server(const std::string& name, const json& record) = 0;
    // How the running agent's servers fared at its last connect, by name.
    virtual std::map<std::string, McpServerState> mcp_states() = 0;

    // Sends `message` to the model `probe` describes and returns its reply ("" when it
    // answered nothing). A refused key or an unreachable host is thrown, not folded into an
    // empty reply: the test must tell them apart. Blocks.
    virtual std::string probe_model(const ModelProbe& probe, const std::string& message, double temperature,
                                    const std::atomic<bool>* cancel) = 0;

    // Blocks (reads the folders).
    virtual IndexStatus knowledge_status() = 0;
    // Rebuilds the index of the enabled domains; the number of documents stored, 0 when
    // cancelled (the last index stays). Blocks; progress goes to the listeners.
    virtual int rebuild_knowledge(const std::atomic<bool>* cancel) = 0;
    // Every build, the agent's too, reports to each listener on the building thread.
    virtual int add_build_listener(BuildObserver listener) = 0;
    virtual void remove_build_listener(int id) = 0;

    // Why `name` cannot be a new domain, or "".
    virtual std::string check_domain_name(const std::string& name) = 0;
    // Adds a domain over `folder` (anywhere on disk; Markdown and text files), enabled.
    virtual bool add_domain(const std::string& name, const std::string& folder,
                            const std::string& description, std::string* error) = 0;
    virtual bool set_domain_enabled(const std::string& name, bool enabled, std::string* error) = 0;
    // Takes the domain out of the configuration; its files stay. Built-in domains are only
    // disabled (the configuration brings them back otherwise).
    virtual bool remove_domain(const std::string& name, std::string* error) = 0;
};

}  // namespace lumora::api
