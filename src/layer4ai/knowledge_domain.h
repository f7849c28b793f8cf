#pragma once
// Knowledge domains: folders of Markdown or text files under knowledge_files that the agent
// searches as a reference library, one document per file. Documents are embedded with the
// same embeddings service as long-term memory and kept in the embedded vector store; without
// embeddings (or a store) a keyword scan of the files answers instead. The agent also writes
// notes of its own into knowledge_files/ai_notes. The agent runtime owns the one manager that
// the agent's searches and the settings dialog share; its calls block and belong on workers.
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/agent_settings.h"
#include "layer4ai/llm_control.h"
#include "platform/json_file.h"

namespace lumora::vectorstore {
class VectorStore;
}
namespace lumora::chat {
struct EmbeddingOptions;
}

namespace lumora::ai {

inline constexpr const char* KNOWLEDGE_COLLECTION = "knowledge_domains";
inline constexpr int EMBEDDING_BATCH_SIZE = 10;
inline constexpr int EMBEDDING_MAX_RETRIES = 3;
inline constexpr int MAX_FAILED_BATCHES = 3;

// ---- configuration (knowledge_files/domains_config.json) ---------------------------------

// {"domains": {name: {"path", "description", "enabled", "file_extensions"}}} with the
// built-in domains merged in; the built-ins alone when the file is missing or unreadable.
json load_domains_config();
bool save_domains_config(const json& config, QString* error = nullptr);
// name -> record of the enabled domains, in configuration order.
json get_enabled_domains();
bool add_domain(const std::string& name, const std::string& path, const std::string& description = {},
                const std::vector<std::string>& extensions = {".md", ".txt"});
// The folder of a domain record: its `path` under knowledge_files, or the path itself when it
// is absolute (a folder anywhere on disk).
QString domain_folder(const std::string& name, const json& record);
bool is_builtin_domain(const std::string& name);
// Why `name` cannot be a new domain (empty when it can): the names of the configuration are
// keys of a JSON object and parts of file paths in messages.
std::string check_domain_name(const std::string& name, const json& config);

// ---- documents --------------------------------------------------------------------------

struct DomainDocument {
    std::string domain, filename, title, content;
    qint64 size = 0;      // of the file, for telling an unchanged file on the next build
    qint64 mtime_ms = 0;  // modification time of the file
};

// The text after "# " of the first line that, trimmed, starts with "# "; else `filename`.
std::string document_title(const std::string& text, const std::string& filename);
// The documents of one domain record (files directly in its folder, listed extensions).
std::vector<DomainDocument> load_domain_documents(const std::string& name, const json& record);

// The keywords of a query: lower-cased, cut at white space, punctuation and where ASCII and
// CJK text meet; one-character tokens and stop words are dropped.
std::vector<std::string> query_keywords(const std::string& query);

struct DomainHit {
    std::string domain, filename, title, content;
    double score = 0;
};

using api::BuildEvent;
using api::BuildObserver;
using api::DomainStatus;
using api::IndexStatus;

// ---- the manager ------------------------------------------------------------------------

class KnowledgeDomainManager {
  public:
    struct Options {
        // The pause before retry n (1-based) is retry_delay * 2^(n-1).
        std::chrono::milliseconds retry_delay{2000};
        std::function<void(std::chrono::milliseconds)> sleep;  // default: this_thread::sleep_for
    };
    KnowledgeDomainManager() : KnowledgeDomainManager(Options{}) {}
    explicit KnowledgeDomainManager(Options options);
    ~KnowledgeDomainManager();
    KnowledgeDomainManager(const KnowledgeDomainManager&) = delete;
    KnowledgeDomainManager& operator=(const KnowledgeDomainManager&) = delete;

    // Indexes every enabled domain; returns how many documents were stored. Files unchanged
    // since the last build keep their vectors instead of being embedded again. The new index
    // replaces the last one only when the build is complete: searches meanwhile use the last
    // one, and a build cancelled through `cancel` leaves it as it was (result 0).
    int build_index(const std::atomic<bool>* cancel = nullptr);
    // Every build from now on reports to `observer` (on the building thread); nullptr stops it.
    void set_build_observer(BuildObserver observer);
    // Further observers (the settings dialog, the tray tip), told after the one above.
    int add_build_listener(BuildObserver listener);
    void remove_build_listener(int id);
    IndexStatus index_status();
    bool building() const { return building_.load(); }
    // The domain configuration changed: the next search builds again.
    void mark_dirty();
    std::vector<DomainHit> search(const std::string& query, int top_k = 3,
                                  const std::optional<std::string>& domain = std::nullopt);
    json list_domains();
    std::string write_note(const std::string& filename, const std::string& content);
    std::vector<KnowledgeNote> list_notes();

    // Embeds texts with up to three attempts; empty when embedding is unavailable or failed.
    std::vector<std::vector<float>> _get_embeddings(const std::vector<std::string>& texts);
    // How many texts the last build sent to the embeddings service (tests, benchmarks).
    int embedded_last_build() const { return embedded_last_build_; }
    bool indexed() const { return indexed_; }

  private:
    vectorstore::VectorStore* store();
    int build_locked(bool by_search, const std::atomic<bool>* cancel);
    void report(const BuildEvent& event);
    std::vector<DomainHit> keyword_search(const std::string& query, int top_k,
                                          const std::optional<std::string>& domain);
    std::string collection() const;

    Options options_;
    // One build at a time (two first searches of parallel tool calls share one). The state
    // below has its own lock, held only briefly, so searches go on while a build runs.
    std::mutex build_mutex_;
    std::mutex mutex_;
    std::atomic<bool> building_{false};
    BuildObserver observer_;
    std::map<int, BuildObserver> listeners_;
    int next_listener_ = 1;
    std::unique_ptr<vectorstore::VectorStore> store_;
    bool store_failed_ = false;
    bool indexed_ = false;
    bool dirty_ = false;
    int embedded_last_build_ = 0;
    std::string collection_;  // the collection of the embeddings model of the last build
};

// The manager as the control layer's knowledge tools reach it.
std::shared_ptr<KnowledgeDomains> knowledge_tools_over(std::shared_ptr<KnowledgeDomainManager> manager);

}  // namespace lumora::ai
