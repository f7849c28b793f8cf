// The Bilibili web API's answers and the cookie text a user pastes are outside input. Any bytes
// must give records (or a refusal) without a crash; uploaders read from an answer survive the
// sub-state file's form unchanged; a pasted cookie gives a session or nothing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "platform/json_file.h"
#include "utilities/bilibili_account.h"

namespace {

using lumora::json;
namespace bili = lumora::bilibili;

// Input that does not parse as JSON is dropped here; if answer_data throws runtime_error, the
// whole parsed value stands in for the unwrapped data, so the record parsers still get something
// to read.
void answers(const std::string& text) {
    const auto parsed = lumora::jsonfile::parse(text);
    if (!parsed) return;
    json data;
    try {
        data = bili::answer_data(*parsed);
    } catch (const std::runtime_error&) {
        data = *parsed;
    }
    // Both the raw answer and its unwrapped data go through each parser, so records are looked for
    // at either level.
    for (const json* candidate : {static_cast<const json*>(&*parsed), static_cast<const json*>(&data)}) {
        if (const auto page = bili::parse_followings(*candidate))
            for (const auto& f : page->items) {
                FUZZ_CHECK(f.uid != 0);
                bili::UPInfo up;
                up.uid = f.uid;
                up.name = f.name;
                up.face = f.face;
                up.sign = f.sign;
                // The record is written, dumped to text, parsed, read back and written again; both
                // written forms must be equal.
                const json once = bili::to_json(up);
                const json twice =
                    bili::to_json(bili::up_from_json(json::parse(lumora::jsonfile::dump(once))));
                FUZZ_CHECK(once == twice, once.dump());
            }
        for (const auto& v : bili::parse_videos(*candidate)) {
            FUZZ_CHECK(v.length.is_string() || v.length.is_number());
            (void)bili::publication_time(v.created);
        }
    }
    if (const auto keys = bili::parse_wbi_keys(*parsed)) {
        FUZZ_CHECK(!keys->first.empty() && !keys->second.empty());
        FUZZ_CHECK(keys->first.find('/') == std::string::npos && keys->second.find('/') == std::string::npos);
        const std::string mixin = bili::wbi_mixin_key(keys->first, keys->second);
        FUZZ_CHECK(mixin.size() <= 32);
        // The query's final 39 characters must be "&w_rid=" followed by 32 characters, whatever
        // the first 16 input bytes put in mid.
        const std::string q = bili::wbi_signed_query({{"mid", text.substr(0, 16)}}, mixin, 1);
        FUZZ_CHECK(q.size() > 39 && q.compare(q.size() - 39, 7, "&w_rid=") == 0, q);
    }
}

// Pasted text either gives no session or one with a non-empty sessdata.
void cookie_text(const std::string& text) {
    if (const auto c = bili::BilibiliAccount::login_by_cookie(text)) {
        FUZZ_CHECK(!c->sessdata.empty());
        // A ';' would mean the value ran over into the next cookie pair.
        FUZZ_CHECK(c->sessdata.find(';') == std::string::npos, text);
        if (const auto uid = bili::parse_uid(c->dedeuserid)) FUZZ_CHECK(*uid >= 0);
    }
}

}  // namespace

// Each input is tried both as an API answer and as pasted cookie text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const std::string input(reinterpret_cast<const char*>(data), size);
    answers(input);
    cookie_text(input);
    return 0;
}
