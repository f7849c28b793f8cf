// The settings dialogs' view of the agent's side (api/agent_settings.h), over the runtime's
// MCP servers and knowledge-domain manager.
#include "layer4ai/agent_settings.h"

#include <QDir>
#include <QFileInfo>

#include "config/app_config.h"
#include "layer4ai/knowledge_domain.h"
#include "layer4ai/mcp_bridge.h"

namespace lumora::ai {
namespace {

// Each call forwards to the shared knowledge manager or to the free MCP functions. Each domain
// change loads the configuration fresh, edits a local copy and saves only on success.
class Settings : public api::AgentSettings {
  public:
    Settings(std::shared_ptr<KnowledgeDomainManager> knowledge,
             std::function<std::map<std::string, api::McpServerState>()> mcp_states)
        : knowledge_(std::move(knowledge)), mcp_states_(std::move(mcp_states)) {}

    api::McpTestResult test_mcp_server(const std::string& name, const json& record) override {
        const McpTestOutcome o = ai::test_mcp_server(name, record);
        return {o.ok, o.error, o.tools};
    }

    // Reads states through the callback it was given, and returns an empty map when that callback
    // is empty.
    std::map<std::string, api::McpServerState> mcp_states() override {
        return mcp_states_ ? mcp_states_() : std::map<std::string, api::McpServerState>{};
    }

    api::IndexStatus knowledge_status() override { return knowledge_->index_status(); }

    int rebuild_knowledge(const std::atomic<bool>* cancel) override {
        return knowledge_->build_index(cancel);
    }
    int add_build_listener(api::BuildObserver listener) override {
        return knowledge_->add_build_listener(std::move(listener));
    }
    void remove_build_listener(int id) override { knowledge_->remove_build_listener(id); }

    std::string check_domain_name(const std::string& name) override {
        return ai::check_domain_name(name, load_domains_config());
    }

    // The name is checked against the configuration as it is now; a non-empty reason rejects it.
    // Assigning under the name replaces any entry that still carries it. New domains always start
    // enabled and cover .md and .txt files.
    bool add_domain(const std::string& name, const std::string& folder, const std::string& description,
                    std::string* error) override {
        json config = load_domains_config();
        if (const std::string why = ai::check_domain_name(name, config); !why.empty())
            return fail(error, why);
        const QFileInfo info(QString::fromStdString(folder));
        if (folder.empty() || !info.isDir()) return fail(error, "文件夹不存在");
        // A folder inside knowledge_files is kept relative, as the built-in ones are, so the
        // application folder can move; any other is kept whole.
        const QString root = QDir::cleanPath(config::data_dir(QStringLiteral("knowledge_files")));
        const QString path = QDir::cleanPath(info.absoluteFilePath());
        // Example: with root /data/knowledge_files, a folder /data/knowledge_files/notes gives
        // "notes" and is stored relative. /home/u/docs gives a path starting with "..", so it is
        // stored whole. The root itself gives ".", which is also stored whole.
        const QString inside = QDir(root).relativeFilePath(path);
        const bool relative = !inside.startsWith(QLatin1String("..")) && !QDir::isAbsolutePath(inside) &&
                              inside != QLatin1String(".");
        config["domains"][name] = json{{"path", (relative ? inside : path).toStdString()},
                                       {"description", description},
                                       {"enabled", true},
                                       {"file_extensions", json::array({".md", ".txt"})}};
        return save(config, error);
    }

    // Because operator[] on a non-const json inserts missing keys, a missing "domains" object is
    // created in the local copy. That copy is dropped when the check fails, since nothing is
    // saved.
    bool set_domain_enabled(const std::string& name, bool enabled, std::string* error) override {
        json config = load_domains_config();
        if (!config["domains"].contains(name) || !config["domains"][name].is_object())
            return fail(error, "没有这个知识库");
        config["domains"][name]["enabled"] = enabled;
        return save(config, error);
    }

    bool remove_domain(const std::string& name, std::string* error) override {
        // A built-in domain is only disabled, so its entry stays in the configuration and it can
        // be enabled again.
        if (is_builtin_domain(name)) return set_domain_enabled(name, false, error);
        json config = load_domains_config();
        if (!config["domains"].contains(name)) return fail(error, "没有这个知识库");
        config["domains"].erase(name);
        return save(config, error);
    }

  private:
    // The error pointer may be null; the call then only returns false.
    static bool fail(std::string* error, const std::string& why) {
        if (error) *error = why;
        return false;
    }
    // Marks the index dirty only after a successful save, so a failed write leaves the index as it
    // was.
    bool save(const json& config, std::string* error) {
        QString why;
        if (!save_domains_config(config, &why))
            return fail(error, "无法保存知识库配置：" + why.toStdString());
        // The next search indexes what the configuration now lists.
        knowledge_->mark_dirty();
        return true;
    }

    std::shared_ptr<KnowledgeDomainManager> knowledge_;
    std::function<std::map<std::string, api::McpServerState>()> mcp_states_;
};

}  // namespace

// The caller owns the result. The callback lets the settings read MCP states from whoever built
// them.
std::unique_ptr<api::AgentSettings> make_agent_settings(
    std::shared_ptr<KnowledgeDomainManager> knowledge,
    std::function<std::map<std::string, api::McpServerState>()> mcp_states) {
    return std::make_unique<Settings>(std::move(knowledge), std::move(mcp_states));
}

}  // namespace lumora::ai
