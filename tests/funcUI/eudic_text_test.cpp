// The word-book panel's texts: stored notes and typed word lists.
#include "funcUI/eudic_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumora
