// Anything typed into the chat's search box: the search never fails, a message holding the
// typed text is always found (the text is searched as text, whatever FTS syntax it holds), and
// the snippet's marks sit inside it on character boundaries. The short-term index's words
// agree with reading the text: a term of one or two characters is in a text exactly when its
// word is among the text's.
#include <QDir>
#include <set>
#include <sstream>

#include "fuzz_support.h"
#include "layer4ai/conversation_search.h"
#include "layer4ai/conversation_store.h"
#include "platform/text_util.h"

using namespace lumora;

namespace {

// LIKE's comparison: ASCII letters folded, nothing else.
std::string ascii_folded(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

void check_short_words(const std::string& text, const std::vector<std::string>& terms) {
    std::set<std::string> words;
    std::istringstream in(ai::search::short_grams(text));
    for (std::string w; in >> w;) words.insert(w);
    const std::string clean = ascii_folded(text::sanitize_utf8(text));
    for (const std::string& t : terms) {
        if (ai::search::indexed(t)) continue;
        const bool has = clean.find(ascii_folded(t)) != std::string::npos;
        FUZZ_CHECK(has == (words.count(ai::search::short_expression({t})) > 0),
                   "short-term words disagree on \"" + t + "\" in \"" + text + "\"");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ai::ConversationStore* store = [] {
        const QString home = fuzzing::data_home();
        auto* s = new ai::ConversationStore(home + QStringLiteral("/search.db"));
        std::int64_t c = 0;
        for (const char* t :
             {"今天天气很好", "Python 列表推导式", "猫和狗", "std::vector<int>", "a\"b NEAR(c d)"}) {
            api::NewMessage m;
            m.role = "user";
            m.text = t;
            c = s->append(c, m).conversation;
        }
        return s;
    }();
    const std::string query(reinterpret_cast<const char*>(data), size);
    api::NewMessage m;
    m.role = "user";
    m.text = query;
    const auto added = store->append(0, m);
    FUZZ_CHECK(added.message > 0, "the message was not stored");
    const auto terms = ai::search::terms_of(query);
    check_short_words(query, terms);
    check_short_words(query.substr(size / 2) + query.substr(0, size / 2), terms);
    check_short_words("今天天气很好 Python 猫和狗 std::vector<int>", terms);
    const api::SearchResult r = store->search(query, 5);
    if (!terms.empty()) {
        FUZZ_CHECK(!r.hits.empty() && r.hits[0].message_id == added.message, "the typed text was not found");
    } else {
        FUZZ_CHECK(r.hits.empty());
    }
    for (const api::SearchHit& h : r.hits) {
        FUZZ_CHECK(!text::first_utf8_fault(h.snippet), "snippet is not UTF-8");
        int last = 0;
        for (const auto& [b, e] : h.highlights) {
            FUZZ_CHECK(b >= last && b < e && e <= int(h.snippet.size()), "mark outside the snippet");
            FUZZ_CHECK(!text::first_utf8_fault(h.snippet.substr(0, std::size_t(b))),
                       "mark splits a character");
            FUZZ_CHECK(!text::first_utf8_fault(h.snippet.substr(0, std::size_t(e))),
                       "mark splits a character");
            last = e;
        }
    }
    store->remove(added.conversation);
    return 0;
}
