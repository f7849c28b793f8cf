/*
 * Implements the tool table and helpers that print JSON values in Python notation. The registry
 * keeps definitions in `entries_` and maps each name to its position in `index_`. Every change
 * resets `cache_`, which `get_definitions` rebuilds on its next call. `validate_and_call` checks
 * the required names, then an optional time limit, then runs the tool's operation. It turns the
 * result into text with `py_str`, or an exception into text with `exception_kind_name`. `py_repr`
 * relies on `float_repr` and `string_repr` for numbers and strings.
 */
#include "layer4ai/tool_registry.h"

#include <cxxabi.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "platform/clock.h"
#include "platform/text_util.h"

// Used for the debug lines of register/unregister and the critical line of a failed call.
Q_LOGGING_CATEGORY(lcToolRegistry, "tool_registry")

namespace lumora::ai {

namespace {

struct CategoryRow {
    ToolCategory category;
    const char* value;
};

// One row per enum value; both lookups below scan it from the top.
constexpr CategoryRow kCategories[] = {
    {ToolCategory::FILE, "file"},   {ToolCategory::WEB, "web"},     {ToolCategory::SEARCH, "search"},
    {ToolCategory::CAL, "cal"},     {ToolCategory::TASK, "task"},   {ToolCategory::MEMORY, "memory"},
    {ToolCategory::PAINT, "paint"}, {ToolCategory::IMAGE, "image"}, {ToolCategory::CODE, "code"},
    {ToolCategory::MCP, "mcp"},     {ToolCategory::SKILL, "skill"},
};

using lumora::text::q;

// Falls back to the mangled text when demangling fails. Freeing a null result is harmless.
std::string demangle(const char* mangled) {
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && out) ? out : mangled;
    std::free(out);
    // Drop namespaces (outside template arguments) so the kind reads like a class name.
    int depth = 0;
    std::size_t cut = 0;
    // Stops one short of the end because each step reads name[i + 1]. Only a "::" at template
    // depth 0 moves the cut. So "ns::Foo<std::string>" becomes "Foo<std::string>", and
    // "std::invalid_argument" becomes "invalid_argument".
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
    }
    return name.substr(cut);
}

// Python's repr of a float: the shortest text that reads back to the same value, in fixed
// notation for exponents -4..15 and scientific notation outside.
std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[40];
    // Tries 1 to 17 significant digits and keeps the first that reads back exactly. Seventeen
    // digits always round-trip a double. For 0.1, one digit gives "1e-01", which reads back as
    // 0.1.
    int precision = 1;
    for (; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    // buf holds d.ddde±XX; split into digits and exponent.
    std::string s = buf;
    const bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    const std::size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits = s.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    // Fixed notation. For 1e-4 the exponent is -4 with digits "1", giving "0." + "000" + "1" =
    // "0.0001".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out = digits + std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits. For 3.25 the digits are "325" and the exponent is
            // 0, giving "3.25".
            out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                  digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        // Scientific notation with at least two exponent digits. 1e16 becomes "1e+16" and 1.5e-7
        // becomes "1.5e-07".
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return negative ? "-" + out : out;
}

// Double quotes are used only when the text has a single quote and no double quote, so "it's"
// prints as "it's". For a'b"c it uses single quotes and escapes the inner one. Control bytes and
// DEL become \xNN. Bytes of 0x80 and above pass through, so UTF-8 text stays readable.
std::string string_repr(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace

// A value missing from the table falls back to "file".
const char* category_value(ToolCategory category) {
    for (const auto& row : kCategories)
        if (row.category == category) return row.value;
    return "file";
}

// An exact, case-sensitive match against the short texts.
std::optional<ToolCategory> category_from_value(const std::string& value) {
    for (const auto& row : kCategories)
        if (value == row.value) return row.category;
    return std::nullopt;
}

// A non-object `properties` becomes an empty object. Required names are copied in order, and
// duplicates are kept.
json make_parameters(const json& properties, const std::vector<std::string>& required) {
    json req = json::array();
    for (const auto& r : required) req.push_back(r);
    return json{{"type", "object"},
                {"properties", properties.is_object() ? properties : json::object()},
                {"required", req}};
}

// A ToolError reports its own kind. Any other exception reports its type name, so
// std::out_of_range gives "out_of_range".
std::string exception_kind_name(const std::exception& e) {
    if (const auto* own = dynamic_cast<const ToolError*>(&e)) return own->kind();
    return demangle(typeid(e).name());
}

// Asks the C++ ABI for the type being handled, so it can also name exceptions that don't derive
// from std::exception. Outside a handler there is no type, and it returns "exception".
std::string current_exception_kind_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : std::string("exception");
}

// Inside containers, strings are quoted and object keys are always printed as quoted strings.
// Members follow the JSON object's own iteration order.
std::string py_repr(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "None";
        case json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return float_repr(value.get<double>());
        case json::value_t::string:
            return string_repr(value.get<std::string>());
        case json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += string_repr(it.key()) + ": " + py_repr(it.value());
            }
            return out + "}";
        }
        default:
            return jsonfile::dump(value, -1);
    }
}

// Only a top-level string is left bare. "abc" prints as abc, but ["abc"] prints as ['abc'].
std::string py_str(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return py_repr(value);
}

// A name already present is replaced in place and keeps its position; a new name is appended.
// Either way the exported list is rebuilt on the next request.
void ToolRegistry::register_tool(ToolDefinition definition) {
    const std::string name = definition.name;
    qCDebug(lcToolRegistry).noquote()
        << QStringLiteral("工具已注册: %1 (来源: %2)").arg(q(name), q(definition.source));
    auto it = index_.find(name);
    if (it != index_.end()) {
        entries_[it->second] = std::move(definition);
    } else {
        index_.emplace(name, entries_.size());
        entries_.push_back(std::move(definition));
    }
    cache_.reset();
}

void ToolRegistry::unregister(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) return;
    // Erasing shifts every later entry down one place, so the whole index is rebuilt from the
    // vector.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    cache_.reset();
    qCDebug(lcToolRegistry).noquote() << QStringLiteral("工具已注销: %1").arg(q(name));
}

// The pointer points into `entries_`. A later register_tool, unregister or clear may invalidate
// it.
const ToolDefinition* ToolRegistry::get(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

void ToolRegistry::clear() {
    entries_.clear();
    index_.clear();
    cache_.reset();
}

std::vector<std::string> ToolRegistry::tool_names() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& e : entries_) names.push_back(e.name);
    return names;
}

// The returned reference stays valid until a change resets `cache_`. Entries whose source is "mcp"
// go into the second group.
const json& ToolRegistry::get_definitions() const {
    if (cache_) return *cache_;
    std::vector<const ToolDefinition*> local, mcp;
    for (const auto& e : entries_) (e.source == "mcp" ? mcp : local).push_back(&e);
    // std::string compares bytes; for UTF-8 that is code-point order.
    auto by_name = [](const ToolDefinition* a, const ToolDefinition* b) { return a->name < b->name; };
    std::stable_sort(local.begin(), local.end(), by_name);
    std::stable_sort(mcp.begin(), mcp.end(), by_name);
    json out = json::array();
    // Local tools come first, then MCP tools, each group sorted by name.
    for (const auto* list : {&local, &mcp})
        for (const auto* e : *list)
            out.push_back(
                json{{"type", "function"},
                     {"function",
                      {{"name", e->name}, {"description", e->description}, {"parameters", e->parameters}}}});
    cache_ = std::move(out);
    return *cache_;
}

// Checks run in this order: unknown tool, missing required names, time limit, missing operation,
// then the call itself. Required names come from `required_params`, not from the schema. Arguments
// that are not an object count as lacking every required name.
std::string ToolRegistry::validate_and_call(const std::string& tool_name, const json& args,
                                            std::optional<double> timeout,
                                            std::optional<double> start_time) const {
    const ToolDefinition* tool = get(tool_name);
    if (!tool) return "错误: 未知工具 '" + tool_name + "'";
    std::string missing;
    // Lists every absent name, comma-separated. With required {"a","b"} and args {"b":1}, the text
    // ends in "a".
    for (const auto& name : tool->required_params) {
        if (args.is_object() && args.contains(name)) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (!missing.empty()) return "错误: 工具 '" + tool_name + "' 缺少必要参数: " + missing;
    // Runs only when both values are given. It compares the seconds elapsed since `start_time`
    // with `timeout`.
    if (timeout && start_time) {
        const double now = static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
        if (now - *start_time > *timeout) {
            const double t = *timeout;
            // Whole numbers print without a fraction, so 30.0 shows as "30" and 2.5 shows as
            // "2.5". The 1e15 bound keeps the cast to long long in range.
            const std::string shown = (std::floor(t) == t && std::fabs(t) < 1e15)
                                          ? std::to_string(static_cast<long long>(t))
                                          : float_repr(t);
            return "错误: 任务执行超时 (" + shown + "秒)";
        }
    }
    auto failure = [&](const std::string& kind, const std::string& message) {
        qCCritical(lcToolRegistry).noquote()
            << QStringLiteral("工具 '%1' 执行失败: %2").arg(q(tool_name), q(message));
        return "错误: 工具 '" + tool_name + "' 执行失败: " + kind + ": " + message;
    };
    if (!tool->func) return failure("TypeError", "工具没有可调用的操作");
    try {
        // Non-object arguments reach the operation as an empty object.
        const json result = tool->func(args.is_object() ? args : json::object());
        // A null result becomes empty text. A string is returned as is. Other values are printed,
        // so 10.0 becomes "10.0".
        if (result.is_null()) return std::string();
        return py_str(result);
    } catch (const std::exception& e) {
        return failure(exception_kind_name(e), e.what());
    } catch (...) {
        return failure(current_exception_kind_name(), "未知错误");
    }
}

// Each entry does a linear search over the categories found so far, keyed by `category_value`.
std::vector<std::pair<std::string, std::vector<const ToolDefinition*>>> ToolRegistry::get_tools_by_category()
    const {
    std::vector<std::pair<std::string, std::vector<const ToolDefinition*>>> out;
    for (const auto& e : entries_) {
        const std::string key = category_value(e.category);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
        if (it == out.end()) {
            out.emplace_back(key, std::vector<const ToolDefinition*>{});
            it = out.end() - 1;
        }
        it->second.push_back(&e);
    }
    return out;
}

}  // namespace lumora::ai
