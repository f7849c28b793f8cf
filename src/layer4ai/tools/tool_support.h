#pragma once
// What every tool family shares: reading a tool's arguments, writing its schema, registering it
// with the control layer, the path guard's helpers, and the slot a plugged-in facility sits in.
#include <QLoggingCategory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "layer4ai/llm_control.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

// The control layer's own log and that of its handlers.
Q_DECLARE_LOGGING_CATEGORY(lcControl)
Q_DECLARE_LOGGING_CATEGORY(lcHandlers)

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

namespace tools {

// A family's file says `using namespace tools;` and has its argument readers and text helpers.
using namespace control_args;
using lumora::text::join;
using lumora::text::q;

// One parameter's schema.
json prop(const char* type, const char* description);
json prop(const char* type, const char* description, json default_value);

// Registers tools on `layer` with a schema made of `properties` and `required`.
using ToolAdder = std::function<void(const char* name, ToolCategory category, json properties,
                                     std::vector<std::string> required, const char* description,
                                     std::vector<std::string> examples, ToolFunc func)>;
ToolAdder tool_adder(AIControlLayer& layer);

// A facility another module plugs in: set once at start-up, read by tool calls on any thread.
template <class T>
class Slot {
  public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// Texts handed back to the model.
std::string trim(const std::string& text);
// Cuts a text to `limit` code points and appends `note` when it was longer.
std::string cut(const std::string& text, int limit, const std::string& note);
bool ends_with_ci(const std::string& text, const std::string& suffix);
// A whole file's bytes; throws when it cannot be opened.
std::string read_all(const std::string& path);

}  // namespace tools

}  // namespace lumora::ai
