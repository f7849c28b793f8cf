#pragma once
// The control layer's own tool handlers, each defined beside its tools' schemas in its family's
// file under tools/. Every expected failure comes back as a text for the model; nothing here
// throws for one (the image download is the only call that may).
#include <optional>
#include <string>

#include "layer4ai/llm_control.h"
#include "layer4ai/tools/tool_support.h"
#include "platform/json_file.h"

namespace lumora::ai {

namespace handlers {

// Logs a warning for each facility that no module has plugged in.
void log_missing_facilities();
// What is plugged in now (empty when nothing is).
WebNavigatorFactory web_navigator_factory();
PaintApiFactory paint_api_factory();
ImageGenerator plugged_image_generator();

// `nav` is null when no browser could be had.
std::string web_tool(WebNavigator* nav, const std::string& tool, const json& args);

std::string save_to_memory(const std::string& user_id, const std::string& content);
// `knowledge` is null when the agent has no knowledge domains.
std::string search_knowledge_domain(KnowledgeDomains* knowledge, const std::string& query,
                                    const std::string& domain);
std::string write_knowledge_note(KnowledgeDomains* knowledge, const std::string& filename,
                                 const std::string& content);
std::string list_knowledge_notes(KnowledgeDomains* knowledge);

std::string move_file(const std::string& source, const std::string& destination);
std::string rename_file(const std::string& path, const std::string& new_name);
std::string delete_file(const std::string& path);

std::string analyze_pdf(const std::string& file_path, int page);
std::string analyze_word(const std::string& file_path);
std::string analyze_bilibili(const std::string& bv_id, const std::string& app_dir);

std::string paint_call(const std::string& tool, const json& args);
std::string image_generator(const std::string& description, const std::optional<std::string>& image_path);

// SerpAPI first, Tavily second. Endpoints come from SERPAPI_BASE_URL / TAVILY_BASE_URL (the
// public services when unset), keys from SERPAPI_API_KEY / TAVILY_API_KEY.
std::string search_tool(const std::string& question);

}  // namespace handlers

}  // namespace lumora::ai
