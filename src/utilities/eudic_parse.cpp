// The Eudic records, the readers of the service's answers and the two text parsers. Kept apart
// from the account so the fuzz harness links them without the network.
#include <algorithm>
#include <climits>
#include <cmath>

#include "utilities/eudic_util.h"

namespace lumora::eudic {

namespace {

// Absent values become JSON null, so to_json writes every key, and text_of turns that null back
// into nullopt when the file is read.
json opt(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// Text as the service may send it: ids and times sometimes come as numbers.
std::optional<std::string> text_of(const json& obj, const char* key) {
    // Integers are rendered with dump(), so 42 becomes "42"; floats, booleans, null, objects and
    // arrays give nullopt, as does a missing key.
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    return std::nullopt;
}

std::string text_or(const json& obj, const char* key, const std::string& fallback) {
    return text_of(obj, key).value_or(fallback);
}

// Any number is cut to int: 3000000000 gives INT_MAX, -3000000000 gives INT_MIN, 4.9 truncates to
// 4 and -4.9 to -4, NaN and infinities give 0; a missing key, a string or any other kind also
// gives 0.
int int_or_zero(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) {
        const long long v = it->get<long long>();
        return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    }
    if (it->is_number_unsigned())
        return static_cast<int>(std::min<unsigned long long>(it->get<unsigned long long>(), INT_MAX));
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v)) return 0;
        return static_cast<int>(std::clamp(std::trunc(v), double(INT_MIN), double(INT_MAX)));
    }
    return 0;
}

// Elements that cannot be read are skipped instead of failing the list: floats, unsigned values
// above LLONG_MAX and strings that are not plain digits. A missing key or a non-array gives an
// empty list.
std::vector<long long> ids_of(const json& obj, const char* key) {
    std::vector<long long> out;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const json& v : *it) {
        if (v.is_number_integer()) {
            out.push_back(v.get<long long>());
        } else if (v.is_number_unsigned() && v.get<unsigned long long>() <= LLONG_MAX) {
            out.push_back(static_cast<long long>(v.get<unsigned long long>()));
        } else if (v.is_string()) {
            // Some answers quote their ids; only whole decimal numbers are kept.
            const std::string s = v.get<std::string>();
            // At most 18 digits keep stoll from overflowing, since 999999999999999999 is below
            // LLONG_MAX; "007" is kept as 7, while "", "-5", "+5" and "1e3" are skipped.
            if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
                continue;
            out.push_back(std::stoll(s));
        }
    }
    return out;
}

// A missing or non-numeric total is 0; floats are clamped to ±9e18 before the cast so they fit a
// long long. fetch_pages stops once its count reaches this value, so a total of 0 ends paging
// after the first non-empty page.
long long total_of(const json& answer) {
    const auto it = answer.find("total");
    if (it == answer.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
    if (it->is_number_float() && std::isfinite(it->get<double>()))
        return static_cast<long long>(std::clamp(it->get<double>(), -9e18, 9e18));
    return 0;
}

// The "data" list of a paged answer; nullopt when it is of the wrong kind.
std::optional<std::vector<json>> data_list(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("data");
    // A missing or null list reads as an empty page, which fetch_pages takes as the end of the
    // list rather than as a fault; non-object entries below are dropped silently.
    if (it == answer.end() || it->is_null()) return std::vector<json>();
    if (!it->is_array()) return std::nullopt;
    std::vector<json> out;
    for (const json& item : *it)
        if (item.is_object()) out.push_back(item);
    return out;
}

}  // namespace

// Writes exactly the keys category_from_json reads back, so the local file round-trips.
json to_json(const Category& c) {
    return json{{"id", c.id},
                {"name", c.name},
                {"language", c.language},
                {"word_count", c.word_count},
                {"create_time", opt(c.create_time)}};
}

// The file keeps the context under "context", whereas the service's pages send it as
// "context_line" (see parse_words_page).
json to_json(const StudyWord& w) {
    return json{{"word", w.word}, {"category_id", w.category_id}, {"language", w.language},
                {"star", w.star}, {"context", opt(w.context)},    {"add_time", opt(w.add_time)}};
}

json to_json(const WordNote& n) {
    return json{
        {"word", n.word}, {"note", n.note}, {"language", n.language}, {"create_time", opt(n.create_time)}};
}

// Unlike the service reader, the file form keeps fetch_time, so a cached detail's look-up time
// survives a restart.
json to_json(const WordDetail& d) {
    return json{{"word", d.word},
                {"language", d.language},
                {"star", d.star},
                {"category_ids", d.category_ids},
                {"exp", d.exp},
                {"add_time", opt(d.add_time)},
                {"fetch_time", opt(d.fetch_time)}};
}

// Reads one record of the local file; a non-object gives a default Category, and a missing
// language becomes "en".
Category category_from_json(const json& j) {
    Category c;
    if (!j.is_object()) return c;
    c.id = text_or(j, "id", "");
    c.name = text_or(j, "name", "");
    c.language = text_or(j, "language", "en");
    c.word_count = int_or_zero(j, "word_count");
    c.create_time = text_of(j, "create_time");
    return c;
}

StudyWord word_from_json(const json& j) {
    StudyWord w;
    if (!j.is_object()) return w;
    w.word = text_or(j, "word", "");
    w.category_id = text_or(j, "category_id", "");
    w.language = text_or(j, "language", "en");
    w.star = int_or_zero(j, "star");
    w.context = text_of(j, "context");
    w.add_time = text_of(j, "add_time");
    return w;
}

WordNote note_from_json(const json& j) {
    WordNote n;
    if (!j.is_object()) return n;
    n.word = text_or(j, "word", "");
    n.note = text_or(j, "note", "");
    n.language = text_or(j, "language", "en");
    n.create_time = text_of(j, "create_time");
    return n;
}

WordDetail detail_from_json(const json& j) {
    WordDetail d;
    if (!j.is_object()) return d;
    d.word = text_or(j, "word", "");
    d.language = text_or(j, "language", "en");
    d.star = int_or_zero(j, "star");
    d.category_ids = ids_of(j, "category_ids");
    d.exp = text_or(j, "exp", "");
    d.add_time = text_of(j, "add_time");
    d.fetch_time = text_of(j, "fetch_time");
    return d;
}

// Only id, name and language come from the service; word_count and create_time stay at their
// defaults, and a record without language takes the caller's language.
std::optional<std::vector<Category>> parse_categories(const json& answer, const std::string& language) {
    const auto items = data_list(answer);
    if (!items) return std::nullopt;
    std::vector<Category> out;
    for (const json& item : *items) {
        Category c;
        c.id = text_or(item, "id", "");
        c.name = text_or(item, "name", "");
        c.language = text_or(item, "language", language);
        out.push_back(std::move(c));
    }
    return out;
}

// category_id and language are the request's, not the record's, so every word lands in the book it
// was asked for; the context comes from the service's "context_line".
std::optional<Page<StudyWord>> parse_words_page(const json& answer, const std::string& category_id,
                                                const std::string& language) {
    const auto items = data_list(answer);
    if (!items) return std::nullopt;
    Page<StudyWord> page;
    page.total = total_of(answer);
    for (const json& item : *items) {
        StudyWord w;
        w.word = text_or(item, "word", "");
        w.category_id = category_id;
        w.language = language;
        w.star = int_or_zero(item, "star");
        w.context = text_of(item, "context_line");
        w.add_time = text_of(item, "add_time");
        page.items.push_back(std::move(w));
    }
    return page;
}

std::optional<Page<WordNote>> parse_notes_page(const json& answer, const std::string& language) {
    const auto items = data_list(answer);
    if (!items) return std::nullopt;
    Page<WordNote> page;
    page.total = total_of(answer);
    for (const json& item : *items) {
        WordNote n;
        n.word = text_or(item, "word", "");
        n.note = text_or(item, "note", "");
        n.language = language;
        n.create_time = text_of(item, "add_time");
        page.items.push_back(std::move(n));
    }
    return page;
}

// The outer nullopt means an unreadable answer; an inner nullopt means the word has no note. A
// missing or null data, an empty object, an empty string or an empty array all count as no note,
// and any other non-object data is unreadable.
std::optional<std::optional<WordNote>> parse_note(const json& answer, const std::string& word) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("data");
    if (it == answer.end() || it->is_null() || (it->is_object() && it->empty()) ||
        (it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_array() && it->empty()))
        return std::optional<WordNote>();
    if (!it->is_object()) return std::nullopt;
    WordNote n;
    n.word = word;
    n.note = text_or(*it, "note", "");
    n.language = text_or(*it, "language", "en");
    n.create_time = text_of(*it, "create_time");
    return std::optional<WordNote>(std::move(n));
}

// The detail may sit under "data" or be the answer itself when that key is missing; a "data" that
// is present but not an object, null included, makes the answer unreadable.
std::optional<WordDetail> parse_word_detail(const json& answer, const std::string& word,
                                            const std::string& language) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("data");
    const json& data = it == answer.end() ? answer : *it;
    if (!data.is_object()) return std::nullopt;
    WordDetail d;
    d.word = text_or(data, "word", word);
    d.language = language;
    d.star = int_or_zero(data, "star");
    d.category_ids = ids_of(data, "category_ids");
    d.exp = text_or(data, "exp", "");
    d.add_time = text_of(data, "add_time");
    // fetch_time stays unset here; fetch_word_detail stamps it after a successful look-up.
    return d;
}

}  // namespace lumora::eudic
