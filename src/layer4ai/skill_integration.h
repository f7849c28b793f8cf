#pragma once
// The process-wide index of skills: a light reference for every file skill (read once, on
// first use) and every code skill registered by the decision engine, matched against a user
// request by the words of its trigger hint and its tool names.
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora::ai {

struct SkillReference {
    std::string name;
    std::string category;
    std::vector<std::string> tools;
    int priority = 5;
    std::string trigger_hint;
};

struct SkillMatch {
    std::string name;
    double score = 0.0;
    SkillReference reference;
};

class SkillIntegration {
  public:
    explicit SkillIntegration(const QString& workspace);

    const QString& workspace() const { return workspace_; }

    // Reads the file skills once; later calls do nothing.
    void initialize();
    bool initialized() const;

    // Stores (or replaces) a code skill and lists its name under its category again.
    void register_code_skill(const SkillReference& ref);

    std::vector<SkillMatch> match_skills(const std::string& user_input, int top_k = 3);
    // The file skill of that name, else the code skill, else nothing.
    std::optional<SkillReference> get_skill_reference(const std::string& name) const;
    std::vector<SkillReference> get_category_skills(const std::string& category) const;

    static std::string build_minimal_prompt(const std::vector<SkillMatch>& matches);
    std::string build_tools_summary() const;

    size_t file_skill_count() const;
    size_t code_skill_count() const;

  private:
    std::optional<SkillReference> reference_locked(const std::string& name) const;
    void add_to_category_locked(const std::string& category, const std::string& name);

    QString workspace_;
    mutable std::mutex mutex_;
    bool initialized_ = false;
    // Both kept in insertion order: matching lists file skills (sorted by name when loaded)
    // before code skills (in registration order), and ties keep that order.
    std::vector<SkillReference> file_skills_;
    std::vector<SkillReference> code_skills_;
    std::map<std::string, std::vector<std::string>> category_index_;
};

// The shared index, built and initialised on first call over `workspace` (default: the
// application directory, whose skills folder is first filled with the shipped skills when it
// does not exist yet). Later calls return the same index whatever they pass.
std::shared_ptr<SkillIntegration> get_skill_integration(const QString& workspace = QString());
// Drops the shared index; the next get_skill_integration builds a new one.
void reset_skill_integration();

}  // namespace lumora::ai
