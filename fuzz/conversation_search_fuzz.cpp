// Anything typed into the chat's search box: the search never fails, a message holding the
// typed text is always found (the text is searched as text, whatever FTS syntax it holds), and
// the snippet's marks sit inside it on character boundaries.
#include <QDir>

#include "fuzz_support.h"
#include "layer4ai/conversation_search.h"
#include "layer4ai/conversation_store.h"
#include "platform/text_util.h"

using namespace lumora;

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
