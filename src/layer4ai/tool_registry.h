#pragma once
// The one table of everything the agent may call: local tools of the control layer and the
// tools of connected MCP servers. Entries keep their order of first insertion; the export in
// the OpenAI function-calling form is cached until the next change. Filled while its owner is
// built and only read afterwards, so it takes no lock.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace lumora::ai {

enum class ToolCategory { FILE, WEB, SEARCH, CAL, TASK, MEMORY, PAINT, IMAGE, CODE, MCP, SKILL };

// The category's short text ("file", "web", ...).
const char* category_value(ToolCategory category);
// The category for a short text; nothing for an unknown text.
std::optional<ToolCategory> category_from_value(const std::string& value);

// An operation takes the call's arguments by name (a JSON object) and returns a value,
// normally text. Its own defaults live in the schema's `default` members.
using ToolFunc = std::function<json(const json& args)>;

struct ToolDefinition {
    std::string name;
    std::string description;
    ToolFunc func;
    json parameters = json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
    std::vector<std::string> required_params;
    ToolCategory category = ToolCategory::FILE;
    std::vector<std::string> examples;
    std::string source = "builtin";
    std::shared_ptr<void> mcp_session;  // the live MCP session behind an MCP tool
    std::string mcp_original_name;
};

// Builds a parameter schema: {"type": "object", "properties": ..., "required": ...}.
json make_parameters(const json& properties, const std::vector<std::string>& required = {});

// An error that names its own kind for failure texts ("错误: ... 执行失败: <kind>: <message>").
class ToolError : public std::runtime_error {
  public:
    ToolError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

  private:
    std::string kind_;
};

// The kind name of an exception: a ToolError's own kind, else the demangled type name
// without namespaces (e.g. "invalid_argument").
std::string exception_kind_name(const std::exception& e);
// The same for the exception being handled (call inside a catch block).
std::string current_exception_kind_name();

// Values printed the way the program's texts show them: None, True, 10.0, 'text' inside
// containers, [0.5, 1], {'a': 1}. A top-level string is printed as it is.
std::string py_str(const json& value);
std::string py_repr(const json& value);

class ToolRegistry {
  public:
    ToolRegistry() = default;

    void register_tool(ToolDefinition definition);
    void unregister(const std::string& name);
    const ToolDefinition* get(const std::string& name) const;
    bool has(const std::string& name) const { return index_.count(name) > 0; }
    bool contains(const std::string& name) const { return has(name); }
    void clear();
    std::vector<std::string> tool_names() const;
    std::size_t size() const { return entries_.size(); }
    // Entries in table order.
    const std::vector<ToolDefinition>& entries() const { return entries_; }

    // Local tools sorted by name, then MCP tools sorted by name; the same list until a change.
    const json& get_definitions() const;

    // Checks and runs a call; every outcome is a text, every failure begins with "错误: ".
    // `start_time` is seconds since the epoch on the program's clock.
    std::string validate_and_call(const std::string& tool_name, const json& args,
                                  std::optional<double> timeout = std::nullopt,
                                  std::optional<double> start_time = std::nullopt) const;

    // Category text -> definitions, categories in order of first appearance, table order
    // within each category.
    std::vector<std::pair<std::string, std::vector<const ToolDefinition*>>> get_tools_by_category() const;

  private:
    std::vector<ToolDefinition> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    mutable std::optional<json> cache_;
};

}  // namespace lumora::ai
