/*
 * Turns UTF-8 text into romanised readings, with no separators between syllables. A few listed
 * place names are matched first as whole words. Otherwise each code point is looked up in a sorted
 * run table, and characters with no reading are copied through unchanged.
 */
#include "platform/pinyin.h"

#include <QString>
#include <QVector>
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace lumora::pinyin {
namespace {

#include "platform/pinyin_table.inc"

// Names in which a character takes a reading other than its most customary one.
struct Word {
    const char16_t* text;
    const char* reading;
};
// At each position the words are tried in array order; the first one matching there wins, and its
// reading replaces the per-character ones.
const Word kWords[] = {
    {u"重庆", "chongqing"}, {u"西藏", "xizang"},       {u"成都", "chengdu"}, {u"长沙", "changsha"},
    {u"长春", "changchun"}, {u"长治", "changzhi"},     {u"厦门", "xiamen"},  {u"蚌埠", "bengbu"},
    {u"六安", "luan"},      {u"都江堰", "dujiangyan"},
};

}  // namespace

std::string of(char32_t cp) {
    const auto* end = std::end(kRuns);
    // kRuns is sorted by first code point, and each run covers first to first+count−1. upper_bound
    // and a step back find the last run starting at or before cp; a cp past that run's end has no
    // reading.
    auto it = std::upper_bound(std::begin(kRuns), end, cp,
                               [](char32_t c, const PinyinRun& r) { return c < r.first; });
    if (it == std::begin(kRuns)) return std::string();
    --it;
    if (cp >= it->first + it->count) return std::string();
    return kSyllables[kSyllableOf[it->offset + (cp - it->first)]];
}

std::string convert(const std::string& utf8) {
    // Built once, on first call, as UCS-4 sequences, so that comparisons run on whole code points.
    static const std::vector<std::pair<QVector<uint>, const char*>> words = [] {
        std::vector<std::pair<QVector<uint>, const char*>> out;
        for (const Word& w : kWords) out.emplace_back(QString::fromUtf16(w.text).toUcs4(), w.reading);
        return out;
    }();
    const QVector<uint> cps = QString::fromStdString(utf8).toUcs4();
    std::string out;
    out.reserve(utf8.size() * 2);
    for (int i = 0; i < cps.size();) {
        bool matched = false;
        for (const auto& [word, reading] : words) {
            if (i + word.size() <= cps.size() && std::equal(word.begin(), word.end(), cps.begin() + i)) {
                out += reading;
                i += word.size();
                matched = true;
                break;
            }
        }
        if (matched) continue;
        const std::string p = of(static_cast<char32_t>(cps[i]));
        if (!p.empty()) {
            out += p;
        } else {
            // Copies the unmatched code point back out as UTF-8.
            out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&cps[i]), 1).toStdString();
        }
        ++i;
    }
    return out;
}

}  // namespace lumora::pinyin
