/*
 * Checks the fsrs Scheduler and its helpers. A fixture of reference histories is replayed step by
 * step: each resulting Card is fed into the next call of next, and every field is compared.
 * Hand-written cases then pin down the learning steps, refusal of unusable state, 8-place
 * rounding, and ISO time parsing and formatting. They also cover tolerant reading of stored card
 * JSON, including counts at and past the 32-bit limit.
 */
#include "platform/fsrs/fsrs.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <cmath>

#include "support/test_support.h"

using namespace lumora;
using fsrs::Card;
using fsrs::Rating;
using fsrs::Scheduler;
using fsrs::State;

namespace {

// The fixture path is fixed at build time through LUMORA_SOURCE_DIR. An empty read is reported,
// and the parse that follows then fails on empty input.
json load_vectors() {
    const QString path = QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/fsrs_vectors.json");
    const QByteArray bytes = test::read_file(path);
    EXPECT_FALSE(bytes.isEmpty()) << path.toStdString();
    return json::parse(bytes.toStdString());
}

// Dereferences the result without a check, so it is only used with literals that parse.
fsrs::TimeMs at(const char* iso) {
    return *fsrs::parse_iso(iso);
}

// Maps one fixture card object onto Card. last_review stays unset when the fixture holds null
// there.
Card reference_card(const json& j) {
    Card c;
    c.due = *fsrs::parse_iso(j["due"].get<std::string>());
    c.stability = j["stability"].get<double>();
    c.difficulty = j["difficulty"].get<double>();
    c.elapsed_days = j["elapsed_days"].get<int>();
    c.scheduled_days = j["scheduled_days"].get<int>();
    c.reps = j["reps"].get<int>();
    c.lapses = j["lapses"].get<int>();
    c.state = static_cast<State>(j["state"].get<int>());
    if (!j["last_review"].is_null()) c.last_review = *fsrs::parse_iso(j["last_review"].get<std::string>());
    return c;
}

}  // namespace

TEST(Fsrs, ReplaysTheReferenceHistories) {
    const json doc = load_vectors();
    // The replay can only match if the fixture uses the same 19 weights, retention 0.9 and
    // 36500-day maximum as a default Scheduler.
    ASSERT_EQ(doc["parameters"]["w"].size(), 19u);
    for (size_t i = 0; i < 19; ++i)
        EXPECT_EQ(doc["parameters"]["w"][i].get<double>(), fsrs::kDefaultWeights[i]);
    EXPECT_EQ(doc["parameters"]["request_retention"].get<double>(), 0.9);
    EXPECT_EQ(doc["parameters"]["maximum_interval"].get<int>(), 36500);

    const Scheduler scheduler;
    size_t steps = 0;
    for (const json& h : doc["histories"]) {
        const std::string name = h["name"].get<std::string>();
        Card card = Scheduler::initial(*fsrs::parse_iso(h["created"].get<std::string>()));
        ASSERT_EQ(card, reference_card(h["initial"])) << name;
        for (const json& step : h["steps"]) {
            const std::string when = step["at"].get<std::string>();
            const auto next =
                scheduler.next(card, *fsrs::parse_iso(when), static_cast<Rating>(step["rating"].get<int>()));
            ASSERT_TRUE(next.has_value()) << name << " at " << when;
            const Card want = reference_card(step["card"]);
            SCOPED_TRACE(name + " at " + when);
            EXPECT_NEAR(next->stability, want.stability, 1e-6);
            EXPECT_NEAR(next->difficulty, want.difficulty, 1e-6);
            // Instants are compared in whole seconds, so millisecond differences do not count.
            // Stability and difficulty may differ by up to 1e-6.
            EXPECT_EQ(next->due / 1000, want.due / 1000);
            ASSERT_TRUE(next->last_review.has_value());
            EXPECT_EQ(*next->last_review / 1000, *want.last_review / 1000);
            EXPECT_EQ(next->elapsed_days, want.elapsed_days);
            EXPECT_EQ(next->scheduled_days, want.scheduled_days);
            EXPECT_EQ(next->reps, want.reps);
            EXPECT_EQ(next->lapses, want.lapses);
            EXPECT_EQ(next->state, want.state);
            // The stored form reads back to the same state.
            EXPECT_EQ(fsrs::from_json(fsrs::to_json(*next), 0), *next);
            // Each step starts from the scheduler's own result, not the fixture's, so a deviation
            // carries into the rest of the history.
            card = *next;
            ++steps;
        }
    }
    // Guards against a fixture that loads but holds only a few steps.
    EXPECT_GT(steps, 200u);
}

TEST(Fsrs, ShortTermStepsAndGraduation) {
    const Scheduler s;
    const fsrs::TimeMs t0 = at("2024-05-01T10:00:00Z");
    struct Case {
        Rating rating;
        State state;
        fsrs::TimeMs due_after_ms;
    };
    // From New, Again, Hard and Good wait 1, 5 and 10 minutes in Learning. Easy goes straight to
    // Review, due 16 days later (16 × 86,400,000 ms).
    const Case from_new[] = {{Rating::Again, State::Learning, 60'000},
                             {Rating::Hard, State::Learning, 300'000},
                             {Rating::Good, State::Learning, 600'000},
                             {Rating::Easy, State::Review, 16 * 86'400'000LL}};
    for (const Case& c : from_new) {
        const Card n = *s.next(Scheduler::initial(t0), t0, c.rating);
        EXPECT_EQ(n.state, c.state) << static_cast<int>(c.rating);
        EXPECT_EQ(n.due - t0, c.due_after_ms) << static_cast<int>(c.rating);
        EXPECT_EQ(n.reps, 1);
    }
    // Inside Learning, Again and Hard wait 5 and 10 minutes; Good graduates to a day count.
    const Card learning = *s.next(Scheduler::initial(t0), t0, Rating::Good);
    const fsrs::TimeMs t1 = learning.due;
    EXPECT_EQ(s.next(learning, t1, Rating::Again)->due - t1, 300'000);
    EXPECT_EQ(s.next(learning, t1, Rating::Hard)->due - t1, 600'000);
    const Card graduated = *s.next(learning, t1, Rating::Good);
    EXPECT_EQ(graduated.state, State::Review);
    // On graduation the due time is exactly scheduled_days whole days after the review.
    EXPECT_EQ(graduated.due - t1, graduated.scheduled_days * 86'400'000LL);
    // A lapse counts once and sends the card to Relearning.
    const Card lapsed = *s.next(graduated, graduated.due, Rating::Again);
    EXPECT_EQ(lapsed.state, State::Relearning);
    EXPECT_EQ(lapsed.lapses, 1);
    // A second Again while relearning leaves lapses at 1.
    EXPECT_EQ(s.next(lapsed, lapsed.due, Rating::Again)->lapses, 1);
}

TEST(Fsrs, UnusableStoredStateIsRefused) {
    const Scheduler s;
    Card broken = Scheduler::initial(at("2024-01-01T00:00:00Z"));
    // A card marked Review that keeps the rest of a new card's fields cannot be scheduled, so next
    // returns no value.
    broken.state = State::Review;
    broken.last_review = at("2024-01-01T00:00:00Z");
    EXPECT_FALSE(s.next(broken, at("2024-01-05T00:00:00Z"), Rating::Good).has_value());
    // A clock set back gives a same-day review, not a negative elapsed time.
    Card review =
        *s.next(Scheduler::initial(at("2024-01-10T00:00:00Z")), at("2024-01-10T00:00:00Z"), Rating::Easy);
    // This review is nine days before the card's last review.
    const auto early = s.next(review, at("2024-01-01T00:00:00Z"), Rating::Good);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->elapsed_days, 0);
}

TEST(Fsrs, RoundsLikeToFixed8) {
    // Expected values are what (x).toFixed(8) parses back to in JavaScript; several of them
    // are ones where rounding x * 1e8 in floating point gives the wrong neighbour.
    const std::pair<double, double> cases[] = {
        {0.001953125, 0.00195313},
        {1.000000005, 1.0},
        {-1.000000005, -1.0},
        {0.123456785, 0.12345678},
        {1234.567890125, 1234.56789013},
        {1.0 / 3.0, 0.33333333},
        {3.5814124449999998, 3.58141244},
        {8.5420018449999997, 8.54200184},
        {7.4916429050000000, 7.4916429},
        {5.28243442, 5.28243442},
        {0.0, 0.0},
        {2.5e-9, 0.0},
    };
    // Equality is exact, so round8 must land on the double nearest the decimal result. For
    // example, 0.001953125 is exactly a tie at the eighth place and rounds up to 0.00195313, while
    // 2.5e-9 rounds to 0.
    for (const auto& [x, want] : cases) EXPECT_EQ(fsrs::round8(x), want) << x;
}

TEST(Fsrs, IsoTimesWithAndWithoutZone) {
    struct Case {
        const char* text;
        bool ok;
        const char* utc;  // expected instant for zoned values
    };
    // The zoned forms all map to 08:15:30 UTC: Z with milliseconds, six fractional digits cut to
    // milliseconds (.123456 becomes .123), +08:00, and -0500 without a colon. The unzoned forms,
    // with a space separator or a bare date, are accepted. An invalid leap day, month 13, hour 24,
    // trailing text, a dangling dot, a word and the empty string are all refused.
    const Case cases[] = {
        {"2024-03-10T08:15:30.250Z", true, "2024-03-10T08:15:30.250000+00:00"},
        {"2024-03-10T08:15:30.123456+00:00", true, "2024-03-10T08:15:30.123000+00:00"},
        {"2024-03-10T16:15:30+08:00", true, "2024-03-10T08:15:30+00:00"},
        {"2024-03-10T03:15:30-0500", true, "2024-03-10T08:15:30+00:00"},
        {"2024-02-29 23:59:59", true, nullptr},
        {"2024-03-10", true, nullptr},
        {"2023-02-29T00:00:00", false, nullptr},
        {"2024-13-01T00:00:00", false, nullptr},
        {"2024-03-10T24:00:00", false, nullptr},
        {"2024-03-10T08:15:30Zjunk", false, nullptr},
        {"2024-03-10T08:15:30.", false, nullptr},
        {"yesterday", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        const auto t = fsrs::parse_iso(c.text);
        EXPECT_EQ(t.has_value(), c.ok) << c.text;
        if (t && c.utc) {
            // format_iso_utc writes six fractional digits when there are milliseconds and none for
            // a whole second, always ending in +00:00.
            EXPECT_EQ(fsrs::format_iso_utc(*t), c.utc) << c.text;
        }
    }
    // A value without zone is local wall-clock time.
    const QDateTime local(QDate(2024, 2, 29), QTime(23, 59, 59), Qt::LocalTime);
    EXPECT_EQ(*fsrs::parse_iso("2024-02-29 23:59:59"), local.toMSecsSinceEpoch());
    EXPECT_EQ(fsrs::format_iso_local(local.toMSecsSinceEpoch()), "2024-02-29T23:59:59");
    // Days are counted across UTC midnights, not in 24-hour spans. Two minutes across the new year
    // count as 1, while 23 h 58 min within one day count as 0.
    EXPECT_EQ(fsrs::utc_day_difference(at("2024-12-31T23:59:00Z"), at("2025-01-01T00:01:00Z")), 1);
    EXPECT_EQ(fsrs::utc_day_difference(at("2025-01-01T00:01:00Z"), at("2025-01-01T23:59:00Z")), 0);
}

TEST(Fsrs, StoredStateToleratesDamage) {
    const fsrs::TimeMs now = at("2024-06-01T12:00:00Z");
    const Card stored = *Scheduler().next(Scheduler::initial(now), now, Rating::Good);
    const json j = fsrs::to_json(stored);
    // The stored form uses ", " and ": " separators, keeps this key order and writes times in UTC.
    // A first Good review is due 10 minutes later, and difficulty carries 8 decimal places.
    EXPECT_EQ(jsonfile::dump_python_compact(j),
              R"({"due": "2024-06-01T12:10:00+00:00", "stability": 3.173, "difficulty": 5.28243442, )"
              R"("elapsed_days": 0, "scheduled_days": 0, "reps": 1, "lapses": 0, "state": 1, )"
              R"("last_review": "2024-06-01T12:00:00+00:00"})");

    json damaged = j;
    damaged["state"] = "2";
    damaged["due"] = "soon";
    damaged["reps"] = 2.0;
    damaged.erase("difficulty");
    // A state given as a string falls back to New, and an unreadable due falls back to now. 2.0
    // reads as 2, a missing difficulty becomes 0.0, and stability, which was left untouched, keeps
    // its value.
    const Card c = fsrs::from_json(damaged, now);
    EXPECT_EQ(c.state, State::New);
    EXPECT_EQ(c.due, now);
    EXPECT_EQ(c.reps, 2);
    EXPECT_EQ(c.difficulty, 0.0);
    EXPECT_EQ(c.stability, 3.173);
    damaged["state"] = 7;
    // A state number outside the known states also gives New.
    EXPECT_EQ(fsrs::from_json(damaged, now).state, State::New);
    // A value that is not an object yields the initial card for the given time.
    EXPECT_EQ(fsrs::from_json(json::array(), now), Scheduler::initial(now));
    EXPECT_EQ(fsrs::from_json(json{{"last_review", nullptr}}, now).last_review, std::nullopt);
}

// Counts from a card file are refused unless they are whole numbers in 0..INT32_MAX, and a
// review of a card whose counters sit at the ceiling keeps them there instead of wrapping.
TEST(Fsrs, StoredCountsAreRangeCheckedAndNeverOverflow) {
    const fsrs::TimeMs now = at("2024-06-01T12:00:00Z");
    struct Case {
        json value;
        int expected;  // 0 = refused, the initial count kept
    };
    // INT32_MAX is accepted. One more than that, the unsigned 64-bit maximum, -1, -0.5 and 1e300
    // are refused and leave 0, while 12.9 reads as 12.
    const Case cases[] = {
        {json(2147483647), 2147483647},
        {json(2147483648LL), 0},
        {json::parse("18446744073709551615"), 0},
        {json(-1), 0},
        {json(-0.5), 0},
        {json(12.9), 12},
        {json(1e300), 0},
    };
    for (const auto& c : cases) {
        // Each case starts from the JSON of a fresh initial card, where every count is 0.
        json j = fsrs::to_json(Scheduler::initial(now));
        j["reps"] = c.value;
        j["lapses"] = c.value;
        j["elapsed_days"] = c.value;
        j["scheduled_days"] = c.value;
        const Card card = fsrs::from_json(j, now);
        EXPECT_EQ(card.reps, c.expected) << c.value.dump();
        EXPECT_EQ(card.lapses, c.expected) << c.value.dump();
        EXPECT_EQ(card.elapsed_days, c.expected) << c.value.dump();
        EXPECT_EQ(card.scheduled_days, c.expected) << c.value.dump();
    }

    // A card in review with both counters at the ceiling, forgotten once.
    Card at_ceiling = *Scheduler().next(Scheduler::initial(now), now, Rating::Easy);
    at_ceiling.reps = INT32_MAX;
    at_ceiling.lapses = INT32_MAX;
    // Again on a Review card adds a rep and a lapse, yet both stay at INT32_MAX instead of
    // wrapping negative.
    const Card after = *Scheduler().next(at_ceiling, now + 10LL * 86400000, Rating::Again);
    EXPECT_EQ(after.reps, INT32_MAX);
    EXPECT_EQ(after.lapses, INT32_MAX);
    EXPECT_EQ(after.state, State::Relearning);
}
