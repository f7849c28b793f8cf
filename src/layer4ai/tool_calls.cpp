/*
 * Turns tool definitions into the function schema shown to the model and into a one-line list
 * entry, checks and converts the arguments a model sends against that schema, and recovers tool
 * calls written as plain text in a reply. Text parsing first sanitizes the UTF-8, then tries the
 * JSON form (an object with a "tool_calls" array) and falls back to the name(key=value) form only
 * when the JSON form yields no call. Values are converted with Python-like rules: integer and real
 * parsing with underscores, the usual true/false spellings, and truthiness for picking fields.
 */
#include "layer4ai/tool_calls.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcToolCalls, "llm_agent.tool_calls")

namespace lumora::ai {

namespace {

// Returns a static empty object when the parameters are not an object or hold no object
// "properties", so callers can iterate the result without checks and keep the reference.
const json& properties_of(const ToolDefinition& d) {
    static const json empty = json::object();
    if (d.parameters.is_object()) {
        const auto it = d.parameters.find("properties");
        if (it != d.parameters.end() && it->is_object()) return *it;
    }
    return empty;
}

// Explicit required_params win over the schema's own "required" array; non-string entries of that
// array are skipped.
std::vector<std::string> required_of(const ToolDefinition& d) {
    if (!d.required_params.empty()) return d.required_params;
    std::vector<std::string> out;
    if (d.parameters.is_object()) {
        const auto it = d.parameters.find("required");
        if (it != d.parameters.end() && it->is_array())
            for (const auto& r : *it)
                if (r.is_string()) out.push_back(r.get<std::string>());
    }
    return out;
}

// A missing, non-string or unrecognised type reads as "string", so such a property is converted as
// text.
std::string type_of(const json& property) {
    if (!property.is_object()) return "string";
    const auto t = property.find("type");
    if (t == property.end() || !t->is_string()) return "string";
    const std::string s = t->get<std::string>();
    if (s == "string" || s == "integer" || s == "number" || s == "boolean" || s == "array" || s == "object")
        return s;
    return "string";
}

// The cast to unsigned char keeps isspace defined for bytes above 127, as found in UTF-8 text.
std::string trim_ascii(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Python's int() of a text: optional sign, digits with single underscores between them.
std::optional<long long> parse_int(const std::string& raw) {
    const std::string s = trim_ascii(raw);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // A lone sign or an empty text is not a number.
    if (i >= s.size()) return std::nullopt;
    // The sign is copied into the digit string so strtoll sees it, and underscores are dropped:
    // "-1_000" becomes "-1000". "1__0", "_1" and "1_" fail because an underscore must follow a
    // digit and precede one.
    std::string digits = s.substr(0, i);
    bool last_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            last_digit = true;
        } else if (c == '_' && last_digit && i + 1 < s.size() &&
                   std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            last_digit = false;
        } else {
            return std::nullopt;
        }
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    // A value beyond the long long range fails instead of being clamped.
    if (errno == ERANGE || !end || *end) return std::nullopt;
    return v;
}

// Python's float() of a text (decimal forms, inf, nan; no hexadecimal).
std::optional<double> parse_real(const std::string& raw) {
    std::string s = trim_ascii(raw);
    if (s.empty()) return std::nullopt;
    std::string cleaned;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // An underscore is allowed only between two digits and is dropped: "1_0.5" reads 10.5,
        // while "1._5" fails.
        if (c == '_') {
            const bool between = i > 0 && i + 1 < s.size() &&
                                 std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                                 std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!between) return std::nullopt;
            continue;
        }
        // Rejecting x and p keeps strtod from accepting hexadecimal forms.
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
        cleaned += c;
    }
    std::string lower;
    for (char c : cleaned) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string unsigned_part =
        (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) ? lower.substr(1) : lower;
    // The infinity and NaN spellings are matched without regard to case and take the sign: "-INF"
    // gives negative infinity. lower is never empty here because an empty text returned earlier
    // and a lone underscore fails.
    if (unsigned_part == "inf" || unsigned_part == "infinity" || unsigned_part == "nan") {
        const double v = unsigned_part == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                                : std::numeric_limits<double>::infinity();
        return lower[0] == '-' ? -v : v;
    }
    // After the sign only digits, '.', 'e' and signs may remain. strtod must then use the whole
    // text, so "1.5e", "1.2.3" or "." fail.
    for (char c : unsigned_part)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
            return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(cleaned.c_str(), &end);
    if (!end || *end || end == cleaned.c_str()) return std::nullopt;
    return v;
}

// Trimmed and lowercased before comparing: " Yes " gives true, while "2" or "maybe" gives no
// value.
std::optional<bool> parse_bool(const std::string& raw) {
    std::string s;
    for (char c : trim_ascii(raw)) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* t : {"1", "on", "t", "true", "y", "yes"})
        if (s == t) return true;
    for (const char* f : {"0", "off", "f", "false", "n", "no"})
        if (s == f) return false;
    return std::nullopt;
}

// Chinese name of a schema type for the error message; any other type reads as text.
const char* type_word(const std::string& type) {
    if (type == "integer") return "整数";
    if (type == "number") return "数字";
    if (type == "boolean") return "布尔值";
    if (type == "array") return "列表";
    if (type == "object") return "对象";
    return "文本";
}

// Converts one value to a schema type, or gives no value when it cannot, so the caller can report
// the key.
std::optional<json> coerce_value(const std::string& type, const json& v) {
    if (type == "string") {
        if (v.is_string()) return v;
        // Numbers and booleans become their Python str form.
        if (v.is_number() || v.is_boolean()) return json(py_str(v));
        return std::nullopt;
    }
    if (type == "integer") {
        if (v.is_number_integer() || v.is_number_unsigned()) return v;
        // Booleans become 1 or 0.
        if (v.is_boolean()) return json(v.get<bool>() ? 1 : 0);
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // A float is accepted only when it is whole and within about ±9.2e18, so the cast to
            // long long cannot overflow: 3.0 gives 3, 3.5 fails.
            if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
                return json(static_cast<long long>(d));
            return std::nullopt;
        }
        if (v.is_string()) {
            if (auto i = parse_int(v.get<std::string>())) return json(*i);
        }
        return std::nullopt;
    }
    if (type == "number") {
        if (v.is_number()) return v;
        if (v.is_boolean()) return json(v.get<bool>() ? 1.0 : 0.0);
        if (v.is_string()) {
            if (auto d = parse_real(v.get<std::string>())) return json(*d);
        }
        return std::nullopt;
    }
    if (type == "boolean") {
        if (v.is_boolean()) return v;
        if (v.is_number()) {
            const double d = v.get<double>();
            // Only 0 and 1 convert; 2 or 0.5 fails.
            if (d == 0 || d == 1) return json(d == 1);
            return std::nullopt;
        }
        if (v.is_string()) {
            if (auto b = parse_bool(v.get<std::string>())) return json(*b);
        }
        return std::nullopt;
    }
    // array / object: JSON values pass through; JSON text of the right kind is accepted.
    const bool want_array = type == "array";
    if (want_array ? v.is_array() : v.is_object()) return v;
    if (v.is_string()) {
        // JSON text is accepted only when it parses to the wanted kind: "[1,2]" works for an
        // array, "{}" does not.
        const auto parsed = jsonfile::parse(v.get<std::string>());
        if (parsed && (want_array ? parsed->is_array() : parsed->is_object())) return *parsed;
    }
    return std::nullopt;
}

// Python's truthiness of a JSON value.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The first key whose value is truthy wins, so empty strings, zero and null are skipped: {"name":
// "", "tool": "x"} gives "x". A null json is returned when none qualifies.
json first_truthy(const json& item, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const auto it = item.find(k);
        if (it != item.end() && truthy(*it)) return *it;
    }
    return json();
}

// Python-style listing of the calls, used only in the log lines.
QString calls_text(const std::vector<chat::ToolCall>& calls) {
    json list = json::array();
    for (const auto& c : calls) list.push_back(json{{"name", c.name}, {"args", c.args}, {"id", c.id}});
    return QString::fromStdString(py_repr(list));
}

// The parts up to "tool_calls" and its brackets are lazy, but the closing [\s\S]*\} is greedy, so
// a match runs to the last '}' of the text. A candidate that then fails to parse as an object is
// skipped.
const QRegularExpression& json_form_re() {
    static const QRegularExpression re(
        QStringLiteral(R"(\{[\s\S]*?"tool_calls"[\s\S]*?\[[\s\S]*?\][\s\S]*\})"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// A word followed by parentheses holding no ')'. A ')' inside a value ends the argument text at
// that point.
const QRegularExpression& call_form_re() {
    static const QRegularExpression re(QStringLiteral(R"((\w+)\s*\(([^)]*)\))"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

std::vector<chat::ToolCall> json_form(const QString& text,
                                      const std::function<bool(const std::string&)>& is_known) {
    std::vector<chat::ToolCall> calls;
    // Texts without the quoted key skip the regular expression altogether.
    if (!text.contains(QLatin1String("\"tool_calls\""))) return calls;
    auto it = json_form_re().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const auto parsed = jsonfile::parse(match.captured(0).toStdString());
        if (!parsed || !parsed->is_object()) continue;
        const auto list = parsed->find("tool_calls");
        if (list == parsed->end() || !list->is_array()) continue;
        for (const json& item : *list) {
            if (!item.is_object()) continue;
            // The name may be a plain string or an object carrying "name" and "arguments".
            json name = first_truthy(item, {"function", "name", "tool"});
            json function_args;
            if (name.is_object()) {
                function_args = name.value("arguments", json());
                name = name.value("name", json());
            }
            if (!name.is_string()) continue;
            const std::string tool = name.get<std::string>();
            // Calls to tools the caller does not know are dropped.
            if (!is_known(tool)) continue;
            json args = first_truthy(item, {"params", "arguments", "args"});
            // OpenAI's own shape keeps the arguments inside the function object.
            if (args.is_null() && truthy(function_args)) args = function_args;
            // Arguments given as JSON text are parsed; unparsable text becomes an empty object.
            if (args.is_string()) {
                const auto p = jsonfile::parse(args.get<std::string>());
                args = p ? *p : json::object();
            }
            if (!args.is_object()) args = json::object();
            const json id = item.value("id", json());
            chat::ToolCall call;
            call.name = tool;
            call.args = args;
            // A string id is kept and any other truthy id is stringified. Otherwise the id is
            // "call_json_<tool>_<n>", where n counts the calls already found: the second call to
            // draw becomes call_json_draw_1.
            call.id = (truthy(id) && id.is_string()) ? id.get<std::string>()
                      : truthy(id)                   ? py_str(id)
                                   : "call_json_" + tool + "_" + std::to_string(calls.size());
            calls.push_back(std::move(call));
        }
    }
    if (!calls.empty())
        qCInfo(lcToolCalls).noquote()
            << QStringLiteral("从文本 JSON 解析到工具调用: %1").arg(calls_text(calls));
    return calls;
}

// Strips any run of quote characters from each end on its own, so mismatched quotes are removed
// too.
std::string strip_quotes(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == '\'' || s[b] == '"')) ++b;
    while (e > b && (s[e - 1] == '\'' || s[e - 1] == '"')) --e;
    return s.substr(b, e - b);
}

std::vector<chat::ToolCall> call_form(const QString& text,
                                      const std::function<bool(const std::string&)>& is_known) {
    std::vector<chat::ToolCall> calls;
    auto it = call_form_re().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const std::string name = match.captured(1).toStdString();
        if (!is_known(name)) continue;
        const std::string arg_text = match.captured(2).toStdString();
        json args = json::object();
        // Empty or blank parentheses give an empty argument object.
        if (!text::strip(arg_text).empty()) {
            std::size_t start = 0;
            // The bound start <= size lets the last piece after the final comma be handled. Commas
            // are not checked for quoting, so a value holding one is split.
            while (start <= arg_text.size()) {
                std::size_t comma = arg_text.find(',', start);
                if (comma == std::string::npos) comma = arg_text.size();
                const std::string piece = text::strip(arg_text.substr(start, comma - start));
                const std::size_t eq = piece.find('=');
                // Pieces without '=' (positional arguments) are ignored.
                if (eq != std::string::npos) {
                    const std::string key = text::strip(piece.substr(0, eq));
                    const std::string value = strip_quotes(text::strip(piece.substr(eq + 1)));
                    // Quotes are stripped before conversion, so circle(x=10, r="2.5", color=red)
                    // gives {"x": 10, "r": 2.5, "color": "red"}.
                    args[key] = call_form_value(value);
                }
                start = comma + 1;
            }
        }
        chat::ToolCall call;
        call.name = name;
        call.args = std::move(args);
        // Ids count per text, in the order the calls appear.
        call.id = "call_text_" + name + "_" + std::to_string(calls.size());
        calls.push_back(std::move(call));
    }
    if (!calls.empty())
        qCInfo(lcToolCalls).noquote() << QStringLiteral("从文本解析到工具调用: %1").arg(calls_text(calls));
    return calls;
}

}  // namespace

// Integer parsing runs before real parsing, so "3" stays the integer 3, "3.0" becomes 3.0, and
// anything else stays text.
json call_form_value(const std::string& text) {
    if (const auto i = parse_int(text)) return json(*i);
    if (const auto d = parse_real(text)) return json(*d);
    return json(text);
}

// Each property is rebuilt from its type alone, plus "items" for arrays, "enum" when given, and
// "default" only for optional properties. All other property fields are left out of what the model
// sees.
json model_facing_tool(const ToolDefinition& d) {
    const json& props = properties_of(d);
    const std::vector<std::string> required = required_of(d);
    json out_props = json::object();
    for (auto it = props.begin(); it != props.end(); ++it) {
        const std::string type = type_of(it.value());
        json p{{"type", type}};
        if (type == "array" && it.value().is_object() && it.value().contains("items"))
            p["items"] = it.value()["items"];
        if (it.value().is_object() && it.value().contains("enum")) p["enum"] = it.value()["enum"];
        const bool is_required = std::find(required.begin(), required.end(), it.key()) != required.end();
        if (!is_required && it.value().is_object() && it.value().contains("default"))
            p["default"] = it.value()["default"];
        out_props[it.key()] = std::move(p);
    }
    json req = json::array();
    for (const auto& r : required)
        if (props.contains(r) || props.empty()) req.push_back(r);
    return json{{"type", "function"},
                {"function",
                 {{"name", d.name},
                  {"description", d.description},
                  {"parameters", {{"type", "object"}, {"properties", out_props}, {"required", req}}}}}};
}

// The tool name followed by its property names in Python list notation inside parentheses.
std::string tool_list_entry(const ToolDefinition& d) {
    json names = json::array();
    const json& props = properties_of(d);
    for (auto it = props.begin(); it != props.end(); ++it) names.push_back(it.key());
    return d.name + "(" + py_repr(names) + ")";
}

// Builds the arguments a tool receives: only declared properties, each converted to its type, with
// defaults filled in for absent optional ones. Undeclared keys are dropped.
std::optional<json> coerce_tool_arguments(const ToolDefinition& d, const json& args, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<json> {
        if (error) *error = "错误: 工具 '" + d.name + "' 参数无效: " + why;
        return std::nullopt;
    };
    const json given = args.is_object() ? args : json::object();
    // Null arguments count as an empty object; any other non-object fails.
    if (!args.is_object() && !args.is_null()) return fail("参数必须是对象");
    const json& props = properties_of(d);
    // A tool without declared properties gets the arguments unchanged.
    if (props.empty()) return given;
    const std::vector<std::string> required = required_of(d);
    json out = json::object();
    std::string missing;
    for (auto it = props.begin(); it != props.end(); ++it) {
        const std::string& key = it.key();
        const auto value = given.find(key);
        const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
        // A null value counts as absent. Missing required keys are collected so one message names
        // them all.
        if (value == given.end() || value->is_null()) {
            if (is_required) {
                if (!missing.empty()) missing += ", ";
                missing += key;
            } else if (it.value().is_object() && it.value().contains("default")) {
                out[key] = it.value()["default"];
            }
            continue;
        }
        const std::string type = type_of(it.value());
        auto coerced = coerce_value(type, *value);
        // A value that cannot be converted fails at once, before missing keys are reported.
        if (!coerced) return fail("参数 '" + key + "' 应为" + type_word(type) + "，收到 " + py_repr(*value));
        out[key] = std::move(*coerced);
    }
    if (!missing.empty()) return fail("缺少必要参数: " + missing);
    return out;
}

std::vector<chat::ToolCall> parse_tool_calls_from_text(
    const std::string& text, const std::function<bool(const std::string&)>& is_known) {
    // Invalid UTF-8 is cleaned before the QString conversion. The call form is tried only when the
    // JSON form found nothing.
    const QString q = QString::fromStdString(text::sanitize_utf8(text));
    auto calls = json_form(q, is_known);
    if (!calls.empty()) return calls;
    return call_form(q, is_known);
}

}  // namespace lumora::ai
