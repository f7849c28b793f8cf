// The readers of the Eudic service's answers.
#include <gtest/gtest.h>

#include "utilities/eudic_util.h"

namespace lumora {
namespace {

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
