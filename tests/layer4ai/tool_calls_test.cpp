/*
 * Checks the parser that turns reply text into tool calls, the value rules of the name(args) call
 * form, and argument coercion against a tool's parameter schema. parse_tool_calls_from_text takes
 * the text and a predicate over known names. It uses a JSON tool_calls object when one parses and
 * names known tools, and otherwise falls back to the call form. Each call gets a generated id
 * unless its JSON entry carries one. model_facing_tool and tool_list_entry render a definition the
 * way the model is shown it.
 */
#include "layer4ai/tool_calls.h"

#include <gtest/gtest.h>

#include <set>

using lumora::json;
using namespace lumora::ai;

namespace {

// The predicate handed to the parser drops any name outside this set, such as print. The CJK entry
// shows that names need not be ASCII.
const std::set<std::string> kKnown = {"paint_draw_dot", "list_files", "画点", "get_time"};
bool known(const std::string& n) {
    return kKnown.count(n) > 0;
}

}  // namespace

// Ids are call_text_ or call_json_ plus the name and the call's position among the calls kept. In
// the second JSON case the unknown nope is skipped, so the two list_files calls get 1 and 2. A
// call whose argument text is broken is still kept, with empty arguments. Quoting does not keep
// numeric text a string: y='200' becomes 200, while a piece without = is dropped.
TEST(TextToolCalls, BothFormsAndTheirIds) {
    struct Case {
        const char* name;
        std::string text;
        json expected;  // [[name, args, id], ...]
    };
    const std::vector<Case> cases = {
        {"call form, types by value", "好的 paint_draw_dot(x=100, y='200', color=red)",
         json::array(
             {{"paint_draw_dot", {{"x", 100}, {"y", 200}, {"color", "red"}}, "call_text_paint_draw_dot_0"}})},
        {"call form, reals, quotes, pieces without =",
         R"(paint_draw_dot(size=2.5, big=1e3, label="a b", junk) then list_files() and get_time ( ))",
         json::array({{"paint_draw_dot",
                       {{"size", 2.5}, {"big", 1000.0}, {"label", "a b"}},
                       "call_text_paint_draw_dot_0"},
                      {"list_files", json::object(), "call_text_list_files_1"},
                      {"get_time", json::object(), "call_text_get_time_2"}})},
        {"CJK names are words", "画点(x=1, 颜色=红)",
         json::array({{"画点", {{"x", 1}, {"颜色", "红"}}, "call_text_画点_0"}})},
        {"unknown names are skipped", "print(x=1) and os_system(cmd=rm)", json::array()},
        {"JSON form with function object and text arguments",
         R"(我来调用 {"tool_calls": [{"function": {"name": "list_files"}, "arguments": "{\"path\": \"D:/\"}"}]})",
         json::array({{"list_files", {{"path", "D:/"}}, "call_json_list_files_0"}})},
        {"JSON form: name keys, ids, bad argument text",
         R"({"tool_calls": [{"name": "get_time", "id": "abc"}, {"tool": "list_files", "params": {"p": 1}},
            {"name": "nope"}, {"name": "list_files", "args": "{broken"}]})",
         json::array({{"get_time", json::object(), "abc"},
                      {"list_files", {{"p", 1}}, "call_json_list_files_1"},
                      {"list_files", json::object(), "call_json_list_files_2"}})},
        {"OpenAI shape keeps arguments in the function",
         R"({"tool_calls": [{"id": "c1", "type": "function", "function": {"name": "list_files", "arguments": "{\"path\": \".\"}"}}]})",
         json::array({{"list_files", {{"path", "."}}, "c1"}})},
        {"unparsable JSON falls back to the call form", R"({"tool_calls": [ oops ] } list_files(path=C:))",
         json::array({{"list_files", {{"path", "C:"}}, "call_text_list_files_0"}})},
        {"JSON form with only unknown tools, then call form",
         R"({"tool_calls": [{"name": "shell"}]} get_time())",
         json::array({{"get_time", json::object(), "call_text_get_time_0"}})},
    };
    // Collecting the triples into one JSON array lets a single comparison check names, arguments,
    // ids and their order, with the case name in any failure.
    for (const auto& c : cases) {
        const auto calls = parse_tool_calls_from_text(c.text, known);
        json got = json::array();
        for (const auto& call : calls) got.push_back({call.name, call.args, call.id});
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A sign and single underscores between digits are accepted, and exponents and inf give floats.
// Hex, doubled underscores, trailing letters and empty text stay strings.
TEST(TextToolCalls, CallFormValues) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"42", 42},
        {"-7", -7},
        {"1_000", 1000},
        {"+3", 3},
        {"0.5", 0.5},
        {"1e-3", 0.001},
        {"inf", json(INFINITY)},
        {"0x10", "0x10"},
        {"1__0", "1__0"},
        {"red", "red"},
        {"", ""},
        {"12abc", "12abc"},
    };
    for (const auto& [text, value] : cases) {
        const json v = call_form_value(text);
        // For the inf case this only checks that an infinite float came back.
        if (value.is_number_float() && std::isinf(value.get<double>())) {
            EXPECT_TRUE(v.is_number_float() && std::isinf(v.get<double>())) << text;
        } else {
            EXPECT_EQ(v, value) << text;
            // JSON equality treats 42 and 42.0 as equal, so this type check is what tells integers
            // from floats.
            EXPECT_EQ(v.type(), value.type()) << text;
        }
    }
}

// Numeric text becomes an integer, 5.0 becomes 5, 'yes' becomes true, 255 becomes the string 255
// and JSON text becomes an array. Defaults fill absent parameters, and unknown keys such as extra
// are dropped. A fractional integer, non-numeric text, unparsable array text, fill 3 or a missing
// x each give an error.
TEST(ToolArguments, CoercedBySchema) {
    ToolDefinition d;
    d.name = "paint";
    d.parameters = make_parameters(
        json{{"x", {{"type", "integer"}, {"description", "x"}}},
             {"scale", {{"type", "number"}, {"description", "s"}, {"default", 1.5}}},
             {"fill", {{"type", "boolean"}, {"description", "f"}, {"default", false}}},
             {"color", {{"type", "string"}, {"description", "c"}}},
             {"shapes", {{"type", "array"}, {"description", "s"}, {"items", {{"type", "object"}}}}},
             {"style", {{"type", "object"}, {"description", "st"}}}},
        {"x"});
    d.required_params = {"x"};

    struct Case {
        json args;
        json expected;  // null: an error
    };
    const std::vector<Case> cases = {
        {{{"x", "5"}}, {{"x", 5}, {"scale", 1.5}, {"fill", false}}},
        {{{"x", 5.0}, {"scale", "2"}, {"fill", "yes"}, {"color", 255}, {"extra", 1}},
         {{"x", 5}, {"scale", 2.0}, {"fill", true}, {"color", "255"}}},
        {{{"x", 1}, {"shapes", R"([{"t": "cube"}])"}, {"style", {{"w", 2}}}},
         {{"x", 1},
          {"scale", 1.5},
          {"fill", false},
          {"shapes", json::array({{{"t", "cube"}}})},
          {"style", {{"w", 2}}}}},
        {{{"x", "abc"}}, nullptr},
        {{{"x", 2.5}}, nullptr},
        {{{"scale", 1}}, nullptr},
        {{{"x", 1}, {"shapes", "not json"}}, nullptr},
        {{{"x", 1}, {"fill", 3}}, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto got = coerce_tool_arguments(d, c.args, &error);
        if (c.expected.is_null()) {
            EXPECT_FALSE(got) << c.args.dump();
            // rfind at position 0 tests only the prefix, since the rest of the message varies by
            // case.
            EXPECT_EQ(error.rfind("错误: 工具 'paint' 参数无效: ", 0), 0u) << error;
        } else {
            ASSERT_TRUE(got) << c.args.dump() << " " << error;
            EXPECT_EQ(*got, c.expected) << c.args.dump();
        }
    }
    std::string error;
    coerce_tool_arguments(d, json{{"scale", 1}}, &error);
    EXPECT_EQ(error, "错误: 工具 'paint' 参数无效: 缺少必要参数: x");

    // What the model sees: names, types and defaults, no parameter descriptions.
    const json facing = model_facing_tool(d);
    EXPECT_EQ(facing["function"]["parameters"]["properties"]["scale"],
              (json{{"type", "number"}, {"default", 1.5}}));
    EXPECT_EQ(facing["function"]["parameters"]["properties"]["x"], (json{{"type", "integer"}}));
    EXPECT_EQ(facing["function"]["parameters"]["required"], json::array({"x"}));
    // Property names come out in schema order, in a Python list style.
    EXPECT_EQ(tool_list_entry(d), "paint(['x', 'scale', 'fill', 'color', 'shapes', 'style'])");
    ToolDefinition bare;
    bare.name = "now";
    EXPECT_EQ(tool_list_entry(bare), "now([])");
    // With no schema the arguments pass through unchanged, and a null error pointer is accepted.
    EXPECT_EQ(*coerce_tool_arguments(bare, json{{"any", 1}}, nullptr), (json{{"any", 1}}));
}
