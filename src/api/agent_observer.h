#pragma once
// The observer a caller hands to a streamed agent turn.
#include <functional>
#include <string>

#include "api/export.h"

namespace lumora::ai {

// Every callback runs on the thread that runs the turn.
class LUMORA_API AgentObserver {
  public:
    virtual ~AgentObserver() = default;
    // A piece of the reply as the chat window shows it: answer text or a tool line.
    virtual void on_chunk(const std::string& text) { (void)text; }
    // Every model token as it arrives; `tool_call_fragment` when the chunk carries a piece of
    // a structured tool call.
    virtual void on_token(const std::string& text, bool tool_call_fragment) {
        (void)text;
        (void)tool_call_fragment;
    }
    virtual void on_tool_end(const std::string& tool_name, const std::string& output) {
        (void)tool_name;
        (void)output;
    }
    // The end of a graph node ("retrieve_memory", "agent", "tools").
    virtual void on_node_end(const std::string& node) { (void)node; }
    // Asked before every model call, tool and token; false ends the turn where it stands,
    // without recording the reply.
    virtual bool keep_going() { return true; }
};

// An observer made of functions (any may be empty).
struct FunctionObserver : AgentObserver {
    std::function<void(const std::string&)> chunk;
    std::function<void(const std::string&, bool)> token;
    std::function<void(const std::string&, const std::string&)> tool_end;
    std::function<void(const std::string&)> node_end;
    std::function<bool()> go_on;

    void on_chunk(const std::string& text) override {
        if (chunk) chunk(text);
    }
    void on_token(const std::string& text, bool fragment) override {
        if (token) token(text, fragment);
    }
    void on_tool_end(const std::string& name, const std::string& output) override {
        if (tool_end) tool_end(name, output);
    }
    void on_node_end(const std::string& node) override {
        if (node_end) node_end(node);
    }
    bool keep_going() override { return go_on ? go_on() : true; }
};

}  // namespace lumora::ai
