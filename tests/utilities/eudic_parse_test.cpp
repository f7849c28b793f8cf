// The Eudic text parsers and the readers of the service's answers.
#include <gtest/gtest.h>

#include "utilities/eudic_util.h"

namespace lumora {
namespace {

TEST(EudicNoteContent, CleansTheMetaCommentOfStoredNotes) {
    struct Case {
        const char* note;
        const char* shown;
    };
    const Case cases[] = {
        {"", ""},
        {"  plain note \n", "plain note"},
        // Text after the comment wins, trimmed.
        {"<!--meta files {\"comment\":\"ignored\"} -->\n  after text  ", "after text"},
        // Nothing after it: the JSON's comment, with "\n" written out turned into line feeds.
        {"<!--meta files {\"comment\":\"line1\\\\nline2\"} -->", "line1\nline2"},
        {"<!--meta\n\tfiles\n{\"files\":[],\n\"comment\":\"多行\\\\n内容\"}\n-->  \n", "多行\n内容"},
        // Only the first "-->" closes the comment.
        {"<!--meta files {\"comment\":\"c\"} -->tail-->", "tail-->"},
        // Not the opening: the whole note.
        {"  <!--meta files {\"comment\":\"c\"} -->", "<!--meta files {\"comment\":\"c\"} -->"},
        {"<!--metafiles {\"comment\":\"c\"} -->", "<!--metafiles {\"comment\":\"c\"} -->"},
        {"<!--meta files{\"comment\":\"c\"} -->", "<!--meta files{\"comment\":\"c\"} -->"},
        {"<!--meta files {\"comment\":\"c\"}", "<!--meta files {\"comment\":\"c\"}"},
        // Unreadable JSON, an empty or missing comment, or text after the "}": the whole note.
        {"<!--meta files {\"comment\":} -->", "<!--meta files {\"comment\":} -->"},
        {"<!--meta files {\"comment\":\"\"} -->", "<!--meta files {\"comment\":\"\"} -->"},
        {"<!--meta files {\"files\":[1]} -->", "<!--meta files {\"files\":[1]} -->"},
        {"<!--meta files {\"comment\":\"c\"} x -->", "<!--meta files {\"comment\":\"c\"} x -->"},
        {"<!--meta files -->", "<!--meta files -->"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eudic::parse_note_content(QString::fromUtf8(c.note)), QString::fromUtf8(c.shown)) << c.note;
}

TEST(EudicAddWords, SplitsAtCommasOfBothWidthsAndLineFeeds) {
    struct Case {
        const char* text;
        QStringList words;
    };
    const Case cases[] = {
        {"a，b, c", {"a", "b", "c"}},
        {"  apple , banana ,, cherry\n\ndate  ", {"apple", "banana", "cherry", "date"}},
        {"ice cream，，，  hot dog", {"ice cream", "hot dog"}},
        {" , ，\n ", {}},
        {"", {}},
        {"a;b", {"a;b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(eudic::split_words(QString::fromUtf8(c.text)), c.words) << c.text;
}

TEST(EudicAnswers, ReadWhatTheServiceSendsAndRefuseTheRest) {
    // Books: language from the answer, else the caller's; ids sent as numbers become text.
    const auto books = eudic::parse_categories(
        json::parse(R"({"data":[{"id":7,"name":"四级"},{"id":"8","name":"x","language":"fr"},3]})"), "en");
    ASSERT_TRUE(books);
    ASSERT_EQ(books->size(), 2u);
    EXPECT_EQ((*books)[0].id, "7");
    EXPECT_EQ((*books)[0].language, "en");
    EXPECT_EQ((*books)[1].language, "fr");
    EXPECT_TRUE(eudic::parse_categories(json::parse(R"({"message":"x"})"), "en")->empty());
    for (const char* bad : {R"([1])", R"({"data":{"id":1}})", R"("text")"})
        EXPECT_FALSE(eudic::parse_categories(json::parse(bad), "en")) << bad;

    // Word pages: star defaults to 0 (also when not a number), context_line becomes context.
    const auto page = eudic::parse_words_page(
        json::parse(
            R"({"data":[{"word":"a","star":3,"context_line":"ctx"},{"word":"b","star":"x"}],"total":120})"),
        "7", "en");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 120);
    EXPECT_EQ(page->items[0].star, 3);
    EXPECT_EQ(page->items[0].context, std::optional<std::string>("ctx"));
    EXPECT_EQ(page->items[0].category_id, "7");
    EXPECT_EQ(page->items[1].star, 0);
    EXPECT_EQ(page->items[1].context, std::nullopt);
    EXPECT_EQ(eudic::parse_words_page(json::parse(R"({"data":[{"word":"a"}]})"), "7", "en")->total, 0);

    // A note of a word: an empty "data" is no note.
    for (const char* none : {R"({"data":null})", R"({"data":{}})", R"({})"})
        EXPECT_EQ(*eudic::parse_note(json::parse(none), "w"), std::nullopt) << none;
    const auto note = eudic::parse_note(json::parse(R"({"data":{"note":"n"}})"), "w");
    ASSERT_TRUE(note && *note);
    EXPECT_EQ((*note)->word, "w");
    EXPECT_EQ((*note)->language, "en");
    EXPECT_FALSE(eudic::parse_note(json::parse(R"({"data":5})"), "w"));

    // Look-ups: "data" or the answer itself; category ids as numbers or numeric text.
    const auto detail = eudic::parse_word_detail(
        json::parse(R"({"data":{"star":1,"category_ids":[1,"2","x",3.5],"exp":"e"}})"), "given", "en");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->word, "given");
    EXPECT_EQ(detail->category_ids, (std::vector<long long>{1, 2}));
    EXPECT_FALSE(eudic::parse_word_detail(json::parse(R"({"data":[1]})"), "w", "en"));
    EXPECT_EQ(eudic::parse_word_detail(json::parse(R"({"word":"self","exp":"x"})"), "w", "en")->word, "self");
}

}  // namespace
}  // namespace lumora
