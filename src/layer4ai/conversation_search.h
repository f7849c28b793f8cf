#pragma once
// The search box's text turned into what the store runs: terms searched as plain text (never
// as a query expression), and the line shown for a hit with its matches marked. Pure
// functions, so anything a user can type is tried by the fuzzer.
#include <string>
#include <utility>
#include <vector>

namespace lumora::ai::search {

// Terms shorter than this many characters cannot use the trigram index.
inline constexpr std::size_t INDEXED_TERM_LENGTH = 3;
inline constexpr std::size_t MAX_TERMS = 8;
inline constexpr std::size_t MAX_TERM_LENGTH = 200;

// The query's words: invalid UTF-8 replaced, split at white space and control characters, duplicates
// (ignoring ASCII case) dropped, at most MAX_TERMS of at most MAX_TERM_LENGTH characters each. Empty when
// there is nothing to search for.
std::vector<std::string> terms_of(const std::string& query);

bool indexed(const std::string& term);

// An FTS5 MATCH expression that finds every indexed term as a substring: each term is one
// quoted string, so quotes, stars, colons, NEAR and the like are just characters.
// Empty when no term is indexed.
std::string fts_expression(const std::vector<std::string>& terms);

// A LIKE pattern (escape character '\') that finds the term as a substring.
std::string like_pattern(const std::string& term);

// The short-term index, for terms the trigram index cannot serve: every character of a message
// and every pair of adjacent characters, ASCII letters folded to lower case (as LIKE compares
// them), each written as one ASCII word ("u4e2d", "b4e2dx6587") that FTS5's ascii tokenizer
// keeps whole, whatever the characters are. A term of one or two characters is in a text
// exactly when its word is among the text's. White space and control characters make no
// words: no term holds them.
// The distinct words of `text`, separated by spaces.
std::string short_grams(const std::string& text);
// An FTS5 MATCH expression for the short-term index that finds every term of one or two
// characters; empty when there is none.
std::string short_expression(const std::vector<std::string>& terms);

struct Snippet {
    std::string text;                             // one line
    std::vector<std::pair<int, int>> highlights;  // [begin, end) byte offsets into text
};

// About `width` characters of `text` around the first match of any term (ASCII case ignored
// as the index ignores it), line breaks as spaces, "…" where it was cut, every match inside
// marked. Without a match: the start of the text.
Snippet snippet(const std::string& text, const std::vector<std::string>& terms, int width = 60);

// The first `width` characters of `text` on one line (white space runs as one space), with
// "…" when cut: the list's preview and the title of a new conversation.
std::string one_line(const std::string& text, std::size_t width, bool ellipsis);

}  // namespace lumora::ai::search
