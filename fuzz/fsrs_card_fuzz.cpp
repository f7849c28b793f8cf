// A card's scheduling data as the card list holds it: any JSON gives a card (damaged members
// take their defaults), every rating schedules it without overflow, and what is written back
// reads back as the same card.
#include "fuzz_support.h"
#include "platform/fsrs/fsrs.h"
#include "platform/json_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = jsonfile::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const fsrs::TimeMs now = 1718000000000LL;
    const fsrs::Card card = fsrs::from_json(*parsed, now);
    FUZZ_CHECK(card.reps >= 0 && card.lapses >= 0 && card.elapsed_days >= 0 && card.scheduled_days >= 0);
    const fsrs::Scheduler scheduler;
    for (int g = 1; g <= 4; ++g) {
        const auto next = scheduler.next(card, now + 86400000LL * 3, static_cast<fsrs::Rating>(g));
        if (!next) continue;
        FUZZ_CHECK(next->reps >= card.reps && next->lapses >= card.lapses);
        const fsrs::Card back = fsrs::from_json(fsrs::to_json(*next), now);
        if (next->due >= -62135596800000LL && next->due <= 253402300799999LL)
            FUZZ_CHECK(back.reps == next->reps && back.lapses == next->lapses && back.state == next->state);
    }
    return 0;
}
