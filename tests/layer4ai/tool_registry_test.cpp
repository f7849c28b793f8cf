/*
 * Exercises ToolRegistry on definitions from a local helper whose function returns '<name> ran'.
 * tool_names keeps registration order. The export puts local tools before mcp ones, sorts each
 * group by name, and reuses the same array until something changes. validate_and_call turns every
 * result, missing argument, thrown value and timeout into text, and py_repr prints values the way
 * Python would.
 */
#include "layer4ai/tool_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/clock.h"

using lumora::json;
using namespace lumora::ai;

namespace {

// Each required name becomes a string property and a required parameter. An mcp source also sets
// the MCP category, while other tools keep the default category, which the category test shows
// grouped as file.
ToolDefinition tool(const std::string& name, const std::string& source = "builtin",
                    std::vector<std::string> required = {}) {
    ToolDefinition d;
    d.name = name;
    d.description = "desc " + name;
    d.func = [name](const json&) { return json(name + " ran"); };
    json props = json::object();
    for (const auto& r : required) props[r] = {{"type", "string"}, {"description", r}};
    d.parameters = make_parameters(props, required);
    d.required_params = required;
    d.source = source;
    if (source == "mcp") d.category = ToolCategory::MCP;
    return d;
}

std::vector<std::string> exported_names(const ToolRegistry& r) {
    std::vector<std::string> out;
    for (const auto& d : r.get_definitions()) out.push_back(d["function"]["name"]);
    return out;
}

}  // namespace

TEST(ToolRegistry, ReplacingKeepsPlaceAndExportPutsLocalToolsFirstSortedByName) {
    ToolRegistry r;
    r.register_tool(tool("mcp_srv_b", "mcp"));
    r.register_tool(tool("zeta"));
    r.register_tool(tool("mcp_srv_a", "mcp"));
    r.register_tool(tool("alpha"));
    // Although registered in mixed order, the export lists alpha and zeta first, then the two mcp
    // tools, each group sorted.
    EXPECT_EQ(exported_names(r), (std::vector<std::string>{"alpha", "zeta", "mcp_srv_a", "mcp_srv_b"}));

    const json& first_export = r.get_definitions();
    // A second call returns the same address, so the export array is reused rather than rebuilt.
    EXPECT_EQ(&first_export, &r.get_definitions());  // cached until a change

    ToolDefinition replacement = tool("zeta");
    replacement.description = "new zeta";
    r.register_tool(replacement);
    // Replacing zeta keeps it second in registration order and the count at four, while the export
    // still sorts it after alpha.
    EXPECT_EQ(r.tool_names(), (std::vector<std::string>{"mcp_srv_b", "zeta", "mcp_srv_a", "alpha"}));
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(r.get_definitions()[1]["function"]["description"], "new zeta");
    const json& exported = r.get_definitions()[0];
    // The exact text shows the export's key order and that a tool without parameters still carries
    // empty properties and required.
    EXPECT_EQ(exported.dump(), R"({"type":"function","function":{"name":"alpha","description":"desc alpha",)"
                               R"("parameters":{"type":"object","properties":{},"required":[]}}})");

    r.unregister("alpha");
    // Unregistering a name that was never registered does nothing.
    r.unregister("absent");
    EXPECT_FALSE(r.contains("alpha"));
    EXPECT_EQ(exported_names(r), (std::vector<std::string>{"zeta", "mcp_srv_a", "mcp_srv_b"}));
    EXPECT_EQ(r.get("zeta")->description, "new zeta");
    r.clear();
    EXPECT_TRUE(r.get_definitions().empty());
}

TEST(ToolRegistry, GuardedCallAnswersEveryOutcomeAsText) {
    ToolRegistry r;
    r.register_tool(tool("needs", "builtin", {"a", "b", "c"}));
    ToolDefinition thrower = tool("boom");
    thrower.func = [](const json&) -> json { throw std::invalid_argument("bad value"); };
    r.register_tool(thrower);
    ToolDefinition own = tool("own");
    own.func = [](const json&) -> json { throw ToolError("ValueError", "数值无效"); };
    r.register_tool(own);
    ToolDefinition silent = tool("silent");
    silent.func = [](const json&) { return json(); };
    r.register_tool(silent);
    ToolDefinition number = tool("number");
    number.func = [](const json& a) { return a.value("v", json(10.0)); };
    r.register_tool(number);
    ToolDefinition odd = tool("odd");
    odd.func = [](const json&) -> json { throw 42; };
    r.register_tool(odd);

    EXPECT_EQ(r.validate_and_call("nope", json::object()), "错误: 未知工具 'nope'");
    // Missing names are listed in schema order, a then c, leaving out the b that was given.
    EXPECT_EQ(r.validate_and_call("needs", json{{"b", 1}}), "错误: 工具 'needs' 缺少必要参数: a, c");
    // Presence only: wrong types get as far as the call.
    EXPECT_EQ(r.validate_and_call("needs", json{{"a", 1}, {"b", nullptr}, {"c", json::array()}}),
              "needs ran");
    // A standard exception is reported by its class name and message, while a ToolError supplies
    // its own type name.
    EXPECT_EQ(r.validate_and_call("boom", json::object()),
              "错误: 工具 'boom' 执行失败: invalid_argument: bad value");
    EXPECT_EQ(r.validate_and_call("own", json::object()), "错误: 工具 'own' 执行失败: ValueError: 数值无效");
    // A thrown value that is not an exception is reported under its type name; only that prefix is
    // checked.
    EXPECT_EQ(r.validate_and_call("odd", json::object()).rfind("错误: 工具 'odd' 执行失败: int: ", 0), 0u);
    // A null result gives empty text. A float keeps its .0, and nested values print with single
    // quotes, True and None.
    EXPECT_EQ(r.validate_and_call("silent", json::object()), "");
    EXPECT_EQ(r.validate_and_call("number", json::object()), "10.0");
    EXPECT_EQ(
        r.validate_and_call("number", json{{"v", json{{"k", json::array({0.5, 1, true, nullptr, "x"})}}}}),
        "{'k': [0.5, 1, True, None, 'x']}");
}

// The third argument is a limit in seconds and the fourth a start in epoch seconds, and a timeout
// needs both. With a limit of 30, a start 31 seconds back times out and one 29 seconds back runs.
// A limit of 2.5 shows in the message as given.
TEST(ToolRegistry, TimeoutCheckNeedsBothStartAndLimit) {
    lumora::clock::freeze(QDateTime(QDate(2026, 1, 5), QTime(14, 0)));
    // Epoch seconds of the frozen clock, with fractions, on the same scale as the start argument.
    const double now = static_cast<double>(lumora::clock::now().toMSecsSinceEpoch()) / 1000.0;
    ToolRegistry r;
    r.register_tool(tool("t"));
    EXPECT_EQ(r.validate_and_call("t", json::object(), 30, now - 31), "错误: 任务执行超时 (30秒)");
    EXPECT_EQ(r.validate_and_call("t", json::object(), 2.5, now - 3), "错误: 任务执行超时 (2.5秒)");
    EXPECT_EQ(r.validate_and_call("t", json::object(), 30, now - 29), "t ran");
    EXPECT_EQ(r.validate_and_call("t", json::object(), std::nullopt, now - 1e6), "t ran");
    EXPECT_EQ(r.validate_and_call("t", json::object(), 1, std::nullopt), "t ran");
}

TEST(ToolRegistry, CategoriesAndPrintedValues) {
    ToolRegistry r;
    r.register_tool(tool("f1"));
    r.register_tool(tool("m1", "mcp"));
    r.register_tool(tool("f2"));
    // The file group comes before mcp, and tools within a group keep registration order, f1 then
    // f2.
    const auto groups = r.get_tools_by_category();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, "file");
    EXPECT_EQ(groups[0].second.size(), 2u);
    EXPECT_EQ(groups[0].second[1]->name, "f2");
    EXPECT_EQ(groups[1].first, "mcp");
    EXPECT_EQ(category_from_value("skill"), ToolCategory::SKILL);
    EXPECT_FALSE(category_from_value("nope"));

    // Floats follow Python's repr, with two-digit exponents, .0 on integral values and shortest
    // round-trip digits. A string holding a single quote is wrapped in double quotes, and a
    // newline is escaped.
    const std::vector<std::pair<json, std::string>> cases = {
        {json(1e-5), "1e-05"},      {json(1e16), "1e+16"},     {json(123456.0), "123456.0"},
        {json(0.1), "0.1"},         {json(-2.5), "-2.5"},      {json(1.0 / 3), "0.3333333333333333"},
        {json("it's"), "\"it's\""}, {json("a\nb"), "'a\\nb'"}, {json(false), "False"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(py_repr(value), text) << value.dump();
    EXPECT_EQ(py_str(json("plain")), "plain");
}
