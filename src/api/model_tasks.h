#pragma once
// The one-shot model jobs as the ball's features use them (tags, flash cards, summaries).
// An interface only: the ball and the core hold it without linking the model layer, which
// lives in the agent module and implements it (LLMService).
#include <nlohmann/json.hpp>
#include <string>

namespace lumora::ai {

class ModelTasks {
  public:
    using json = nlohmann::ordered_json;
    virtual ~ModelTasks() = default;
    // Whether a model is configured and reachable in principle (keys present).
    virtual bool available() const = 0;
    virtual std::string smart_tag(const std::string& text) = 0;
    virtual json generate_qa(const std::string& text) = 0;
    virtual json generate_flashcards_batch(const std::string& text, int count = 3) = 0;
    virtual std::string summarize_logs(const json& logs) = 0;
    virtual std::string summarize_daily_tasks(const json& tasks, const json& willingness = json()) = 0;
};

}  // namespace lumora::ai
