#pragma once
// The program's small one-shot model jobs on top of BaseLLM, a tolerant JSON extractor for
// model replies, and the IP location lookup. Every task blocks until the model answers and
// never throws: it returns its fallback value instead.
#include <memory>
#include <optional>
#include <string>

#include "api/model_tasks.h"
#include "layer4ai/llm_layer.h"

namespace lumora::ai {

struct LocationResult {
    std::string address;
    double latitude = 0.0;
    double longitude = 0.0;
};

class LLMService : public BaseLLM, public ModelTasks {
  public:
    using BaseLLM::BaseLLM;
    using json = lumora::json;

    bool available() const override { return BaseLLM::available(); }
    // A short tag (2-6 Chinese characters asked for); "待分配" when the model said nothing.
    std::string smart_tag(const std::string& text) override;
    // {"question", "answer"}, both empty when nothing usable came back.
    json generate_qa(const std::string& text) override;
    // A list of {"question", "answer"} objects; empty on failure.
    json generate_flashcards_batch(const std::string& text, int count = 3) override;
    // `logs`: a list of records with "tag" and "title" (e.g. TXTLog::to_json() of each
    // staging record, in file order). Only the last 10 are sent.
    std::string summarize_logs(const json& logs) override;
    // `tasks`: task-file records; `willingness`: records with "willingness" (optional).
    std::string summarize_daily_tasks(const json& tasks, const json& willingness = json()) override;

    // The JSON object or array in a reply, optionally inside a ``` fence; nothing for
    // anything else (scalars included).
    static std::optional<json> _extract_json(const std::string& text);
    // The current local time as "YYYY-MM-DD HH:MM".
    static std::string _get_current_time();

    // Looks up the address and coordinates of `ip` (default: the IP variable read once).
    // Failures come back as "定位失败: ..." / "定位异常: ..." with (0, 0).
    static LocationResult tencent_location(const std::optional<std::string>& ip = std::nullopt);
    // Where the location service lives (tests point it at a loopback fake).
    static void set_tencent_location_base_url(const std::string& url);
};

}  // namespace lumora::ai
