// Payload filters: their JSON form, and the field lookup and value keys the filter columns use.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/vectorstore/payload_values.h"
#include "platform/vectorstore/vector_store.h"

namespace lumora::vectorstore {

namespace detail {

// Follows a dotted path one object level at a time: "a.b" gives payload["a"]["b"]. Returns nullptr
// as soon as a step is not an object or lacks that member.
const json* lookup(const json& payload, const std::string& dotted) {
    const json* cur = &payload;
    std::size_t start = 0;
    while (true) {
        if (!cur->is_object()) return nullptr;
        const std::size_t dot = dotted.find('.', start);
        const std::string part =
            dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string::npos) return cur;
        start = dot + 1;
    }
}

// A field absent from the payload never holds, so a must condition on it fails and a must_not
// condition on it passes.
bool holds(const Condition& c, const json& payload) {
    const json* v = lookup(payload, c.key);
    return v && *v == c.value;
}

// Builds a key that is the same for numbers of equal value, whatever their JSON number type. A
// one-letter prefix keeps types apart, so the string "1" ("s1") never meets the integer 1 ("i1").
// Examples: 3, 3u and 3.0 all give "i3", and -0.0 gives "i0".
std::string value_key(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "z";
        case json::value_t::boolean:
            return v.get<bool>() ? "b1" : "b0";
        case json::value_t::string:
            return "s" + v.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return "i" + std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // An unsigned value that fits in int64 takes the signed form, so 5u and 5 share "i5";
            // only larger values get "u".
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "i" + std::to_string(static_cast<std::int64_t>(u));
            return "u" + std::to_string(u);
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // Finite whole values below about 2^63 in magnitude are written as integers, and the
            // bound keeps the cast defined. Everything else falls through to its bit pattern.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
                return "i" + std::to_string(static_cast<std::int64_t>(d));
            // The bit pattern gives 2.5 and every other non-integral double a key of its own.
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return "f" + std::to_string(bits);
        }
        default:
            return "j" + v.dump();
    }
}

}  // namespace detail

namespace {

using detail::holds;

// Validates every condition and throws on the first bad one, so no partial list is returned.
// Arrays and objects are refused as match values, so conditions compare only scalars.
std::vector<Condition> conditions_from(const json& list, const char* member) {
    if (!list.is_array()) throw StoreError(std::string("filter member '") + member + "' must be a list");
    std::vector<Condition> out;
    for (const auto& c : list) {
        if (!c.is_object()) throw StoreError("a filter condition must be an object");
        const auto key = c.find("key");
        if (key == c.end() || !key->is_string() || key->get<std::string>().empty())
            throw StoreError("a filter condition needs a non-empty 'key'");
        const auto match = c.find("match");
        if (match == c.end() || !match->is_object())
            throw StoreError("a filter condition needs a 'match' object");
        const auto value = match->find("value");
        if (value == match->end()) throw StoreError("a filter match needs a 'value'");
        if (value->is_structured())
            throw StoreError("a filter match value must be a string, number, boolean or null");
        out.push_back({key->get<std::string>(), *value});
    }
    return out;
}

// Writes the same key/match/value shape that conditions_from accepts.
json conditions_to(const std::vector<Condition>& list) {
    json out = json::array();
    for (const auto& c : list) out.push_back({{"key", c.key}, {"match", {{"value", c.value}}}});
    return out;
}

}  // namespace

// All must conditions have to hold and no must_not condition may hold; an empty filter accepts
// every payload.
bool Filter::matches(const json& payload) const {
    for (const auto& c : must)
        if (!holds(c, payload)) return false;
    for (const auto& c : must_not)
        if (holds(c, payload)) return false;
    return true;
}

Filter Filter::equals(std::string key, json value) {
    Filter f;
    f.must.push_back({std::move(key), std::move(value)});
    return f;
}

// A null filter is the empty filter; any member other than must and must_not throws.
Filter Filter::from_json(const json& filter) {
    Filter f;
    if (filter.is_null()) return f;
    if (!filter.is_object()) throw StoreError("filter must be a JSON object");
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        if (it.key() == "must")
            f.must = conditions_from(it.value(), "must");
        else if (it.key() == "must_not")
            f.must_not = conditions_from(it.value(), "must_not");
        else
            throw StoreError("unknown filter member '" + it.key() + "'");
    }
    return f;
}

// Empty lists are left out, so an empty filter becomes {}, which from_json reads back as an empty
// filter.
json Filter::to_json() const {
    json out = json::object();
    if (!must.empty()) out["must"] = conditions_to(must);
    if (!must_not.empty()) out["must_not"] = conditions_to(must_not);
    return out;
}

}  // namespace lumora::vectorstore
