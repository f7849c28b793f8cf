#pragma once
// Toneless, lower-case pinyin for Chinese text, from a table of the CJK ideographs generated
// out of Unicode's Unihan data (scripts/gen_pinyin_table.py).
#include <string>

namespace lumora::pinyin {

// The toneless pinyin of one ideograph, or an empty string when it has none.
std::string of(char32_t code_point);

// Each ideograph's pinyin, concatenated without separators; other characters pass unchanged.
// A few place names whose first characters are read otherwise on their own (重庆, 西藏, ...)
// take the reading of the name.
std::string convert(const std::string& utf8);

}  // namespace lumora::pinyin
