#pragma once
// The painting skills (read from the data files shipped with the program) and the decision engine that turns
// a drawing request into the best skill, a tool-call plan and a guide for the model. Requests are matched
// through the shared skill index first (file skills included), then by the skills' own keywords.
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layer4ai/skill_integration.h"
#include "platform/json_file.h"

namespace lumora::ai {

enum class SkillCategory { DRAWING, DATA_VISUALIZATION, GEOMETRY, DIAGRAM, THREE_DIMENSION };

// "drawing", "data_viz", "geometry", "diagram", "3d".
std::string category_value(SkillCategory category);
// All categories in declaration order.
const std::vector<SkillCategory>& all_skill_categories();

struct SkillCondition {
    std::vector<std::string> keywords;
    std::vector<std::string> context_required;  // actions the context must have completed
    std::vector<std::string> tools_required;    // tools the context must offer
};

struct SkillExample {
    std::string scenario;
    std::string code;  // the paint tool calls, one per line
    std::string result;
};

// What the caller knows about the conversation; matching without one skips these checks.
struct SkillContext {
    std::vector<std::string> completed_actions;
    std::vector<std::string> available_tools;
};

struct Skill {
    std::string name;
    std::string description;
    SkillCategory category = SkillCategory::DRAWING;
    SkillCondition trigger;
    std::string usage_guide;
    std::vector<std::string> recommended_tools;
    std::vector<SkillExample> examples;
    int priority = 5;
    bool enabled = true;
    std::vector<std::string> notes;  // what to mind, listed in the execution guide

    // 0.3 per keyword found in the request (case-insensitive), 0.2 off per required action not
    // yet completed, 0 when a required tool is unavailable; clamped to [0, 1].
    double match(const std::string& user_input, const SkillContext* context = nullptr) const;
};

// The painting skills shipped with the program (asset/skills/painting), in registration order.
std::vector<Skill> get_painting_skills();
// The skills of a folder: index.json lists their names in order, <name>.json describes each. A
// missing or damaged file is logged and left out; the others still load.
std::vector<Skill> load_painting_skills(const QString& folder);
// One skill file's contents (the name comes from index.json); throws std::runtime_error, saying
// what is wrong, for anything but the documented shape.
Skill painting_skill_from_json(const std::string& name, const json& file);

using ScoredSkill = std::pair<std::shared_ptr<const Skill>, double>;

// Filled once by its owner, then only read.
class SkillManager {
  public:
    void register_skill(Skill skill);

    std::vector<ScoredSkill> match_skills(const std::string& user_input,
                                          const SkillContext* context = nullptr, int top_k = 3) const;
    std::optional<std::string> get_skill_guide(const std::string& name) const;
    std::string generate_system_prompt() const;

    std::shared_ptr<const Skill> get_skill(const std::string& name) const;
    // Every registered skill, in registration order.
    std::vector<std::shared_ptr<const Skill>> skills() const;
    // Names listed for a category, once per registration.
    std::vector<std::string> category_skill_names(SkillCategory category) const;

  private:
    std::vector<std::shared_ptr<Skill>> skills_;
    std::vector<std::pair<SkillCategory, std::vector<std::string>>> categories_;
};

struct PlanStep {
    std::string tool;
    json params;                        // {} or a placeholder text for the model to fill in
    std::optional<std::string> reason;  // set on steps built from a painting skill
};

// One ranked candidate of a decision, whichever way it was found.
struct DecisionCandidate {
    std::string name;
    double score = 0.0;
    // The painting skill's description; for a skill known only to the index, its trigger hint.
    std::string description;
    std::shared_ptr<const Skill> skill;       // set when a painting skill has this name
    std::optional<SkillReference> reference;  // set when the index found it
};

struct SkillDecision {
    enum class Source { None, Integration, Manager };
    Source source = Source::None;
    std::optional<std::string> primary_skill;  // the best candidate's name
    std::shared_ptr<const Skill> primary;      // the painting skill of that name, if any
    std::string primary_description;
    std::vector<DecisionCandidate> skills;
    std::vector<PlanStep> execution_plan;
    std::string system_guide;
    std::string minimal_prompt;  // the index's compact prompt; empty on the other paths
};

class SkillDecisionEngine {
  public:
    // With integration on, the painting skills are also registered with the shared index.
    explicit SkillDecisionEngine(bool use_integration = true);
    // Uses the given index (or none).
    explicit SkillDecisionEngine(std::shared_ptr<SkillIntegration> integration);

    SkillDecision decide(const std::string& user_input, const SkillContext* context = nullptr) const;

    std::vector<PlanStep> execution_plan(const Skill& skill) const;
    std::string execution_guide(const Skill& skill) const;
    const std::shared_ptr<SkillIntegration>& integration() const { return integration_; }

    SkillManager skill_manager;

  private:
    void attach(std::shared_ptr<SkillIntegration> integration);

    std::shared_ptr<SkillIntegration> integration_;
};

}  // namespace lumora::ai
