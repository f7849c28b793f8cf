// A model's reply text is outside input: tool calls read from it may name only the agent's
// own tools, always carry an object of arguments and an id, and the arguments then go through
// the schema check without throwing.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "layer4ai/tool_calls.h"
#include "platform/json_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (fuzzing::silence_logging(), true);
    (void)quiet;
    static const ai::ToolDefinition tool = [] {
        ai::ToolDefinition d;
        d.name = "paint_draw_dot";
        d.parameters = ai::make_parameters(json{{"x", {{"type", "integer"}}},
                                                {"y", {{"type", "number"}}},
                                                {"color", {{"type", "string"}, {"default", "black"}}},
                                                {"fill", {{"type", "boolean"}}},
                                                {"shapes", {{"type", "array"}}},
                                                {"style", {{"type", "object"}}}},
                                           {"x"});
        d.required_params = {"x"};
        return d;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::set<std::string> known = {"paint_draw_dot", "list_files", "画点"};
    const auto calls =
        ai::parse_tool_calls_from_text(text, [](const std::string& n) { return known.count(n) > 0; });
    for (const auto& c : calls) {
        FUZZ_CHECK(known.count(c.name) == 1, c.name);
        FUZZ_CHECK(c.args.is_object());
        FUZZ_CHECK(!c.id.empty());
        (void)jsonfile::dump(c.args, -1);
        (void)ai::py_repr(c.args);
        std::string error;
        const auto args = ai::coerce_tool_arguments(tool, c.args, &error);
        FUZZ_CHECK(args || error.rfind("错误: ", 0) == 0, error);
        if (args) FUZZ_CHECK(args->contains("x") && args->at("x").is_number_integer());
    }
    // Every name accepted: the parser still never throws.
    (void)ai::parse_tool_calls_from_text(text, [](const std::string&) { return true; });
    return 0;
}
