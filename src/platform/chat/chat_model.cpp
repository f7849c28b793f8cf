/*
 * Turns roles into their wire names, builds the four kinds of Message, and rewrites tool
 * definitions into one shape that both chat clients send. The Message factories fill only the
 * fields that their role uses. normalize_tools checks and reshapes each entry before any request
 * is built, so a nameless tool fails before anything is sent.
 */
#include "platform/chat/chat_model.h"

namespace lumora::chat {

const char* role_name(Role role) {
    switch (role) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
        case Role::Tool:
            return "tool";
    }
    // Reached only for a value outside the four enumerators; such a role is sent as a user
    // message.
    return "user";
}

Message Message::system(std::string text) {
    Message m;
    m.role = Role::System;
    m.content = std::move(text);
    return m;
}

Message Message::user(std::string text) {
    Message m;
    m.role = Role::User;
    m.content = std::move(text);
    return m;
}

Message Message::assistant(std::string text, std::vector<ToolCall> calls) {
    Message m;
    m.role = Role::Assistant;
    m.content = std::move(text);
    m.tool_calls = std::move(calls);
    return m;
}

Message Message::tool(std::string result, std::string call_id, std::string tool_name) {
    Message m;
    m.role = Role::Tool;
    m.content = std::move(result);
    m.tool_call_id = std::move(call_id);
    m.name = std::move(tool_name);
    return m;
}

json normalize_tools(const json& tools) {
    json out = json::array();
    if (!tools.is_array()) return out;
    for (const auto& t : tools) {
        json fn;
        // An entry is either wrapped under "function" or is the function object itself; anything
        // else, such as a string, leaves fn null and throws below. The error text keeps at most
        // 200 characters of the entry.
        if (t.is_object() && t.contains("function") && t["function"].is_object()) {
            fn = t["function"];
        } else if (t.is_object()) {
            fn = t;
        }
        if (!fn.is_object() || !fn.contains("name") || !fn["name"].is_string() ||
            fn["name"].get<std::string>().empty()) {
            throw ProviderError("Tool definition without a name: " + t.dump().substr(0, 200));
        }
        json f = json::object();
        f["name"] = fn["name"];
        if (fn.contains("description")) f["description"] = fn["description"];
        // A tool without an object "parameters" gets an empty object schema. So {"name":"x"}
        // becomes
        // {"type":"function","function":{"name":"x","parameters":{"type":"object","properties":{},"required":[]}}}.
        f["parameters"] =
            fn.contains("parameters") && fn["parameters"].is_object()
                ? fn["parameters"]
                : json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
        out.push_back(json{{"type", "function"}, {"function", f}});
    }
    return out;
}

}  // namespace lumora::chat
