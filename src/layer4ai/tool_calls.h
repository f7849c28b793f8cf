#pragma once
// How the agent offers registry tools to the model and reads the model's calls back:
// the model-facing argument schema of a tool, the checking and coercion of a call's
// arguments against it, and tool calls that a model wrote into its text instead of the
// structured field (a JSON object with a "tool_calls" list, or name(x=1, y='2')).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "layer4ai/tool_registry.h"
#include "platform/chat/chat_model.h"

namespace lumora::ai {

// The tool as bound to the model: name, description, and an argument schema with each
// parameter's name, type and default (parameter descriptions are left out).
json model_facing_tool(const ToolDefinition& definition);

// "name(['a', 'b'])": the tool as the system prompt's tool list shows it.
std::string tool_list_entry(const ToolDefinition& definition);

// The call's arguments checked against the tool's schema: values coerced to the declared
// types (numeric text to numbers, "true"/"1" to booleans, numbers to text, JSON text to an
// array or object), defaults filled in, unknown names dropped. Nothing, with *error set to a
// text beginning "错误: ", when a required parameter is missing or a value does not fit.
// A tool whose schema declares no properties gets its arguments unchanged.
std::optional<json> coerce_tool_arguments(const ToolDefinition& definition, const json& args,
                                          std::string* error);

// Tool calls written into a reply's text: the JSON form when it finds any, else the call
// form. Names for which `is_known` answers false are skipped. Empty when none.
std::vector<chat::ToolCall> parse_tool_calls_from_text(
    const std::string& text, const std::function<bool(const std::string&)>& is_known);

// A value of the call form's "key=value" pieces: an integer, else a real, else the text.
json call_form_value(const std::string& text);

}  // namespace lumora::ai
