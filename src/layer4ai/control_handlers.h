#pragma once
// The control layer's own tool handlers. Every expected failure comes back as a text for the
// model; nothing here throws for one (the image download is the only call that may).
#include <optional>
#include <string>

#include "layer4ai/llm_control.h"
#include "platform/json_file.h"

namespace lumora::ai {

// Reading a tool's arguments by name: a missing or null member gives the default; a value of
// another type is converted the way the model most likely meant it.
namespace control_args {
std::string str(const json& args, const char* key, const std::string& fallback = {});
std::optional<std::string> opt_str(const json& args, const char* key);
int integer(const json& args, const char* key, int fallback);
std::optional<int> opt_integer(const json& args, const char* key);
bool boolean(const json& args, const char* key, bool fallback);
double number(const json& args, const char* key, double fallback);
}  // namespace control_args

namespace handlers {

// Logs a warning for each facility that no module has plugged in.
void log_missing_facilities();
WebNavigatorFactory web_navigator_factory();

// `nav` is null when no browser could be had.
std::string web_tool(WebNavigator* nav, const std::string& tool, const json& args);

std::string save_to_memory(const std::string& user_id, const std::string& content);
std::string search_knowledge_domain(const std::string& query, const std::string& domain);
std::string write_knowledge_note(const std::string& filename, const std::string& content);
std::string list_knowledge_notes();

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
