#pragma once
// FSRS-5 spaced-repetition scheduling: the initial card state and the next state of a card
// for a rating at a given time. Short-term steps are on and fuzz is off, so a schedule is a
// pure function of the stored state, the rating and the time; every intermediate value is
// rounded to 8 decimals the way the reference scheduler (ts-fsrs 4.7) rounds it, so cards
// reviewed by either give the same numbers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_file.h"

namespace lumora::fsrs {

enum class State : int { New = 0, Learning = 1, Review = 2, Relearning = 3 };
enum class Rating : int { Again = 1, Hard = 2, Good = 3, Easy = 4 };

// Milliseconds since the Unix epoch.
using TimeMs = std::int64_t;

inline constexpr std::array<double, 19> kDefaultWeights{
    0.40255, 1.18385, 3.173, 15.69105, 7.1949, 0.5345, 1.4604, 0.0046,  1.54575, 0.1192,
    1.01925, 1.9395,  0.11,  0.29605,  2.2698, 0.2315, 2.9898, 0.51655, 0.6621};

struct Parameters {
    double request_retention = 0.9;
    int maximum_interval = 36500;
    std::array<double, 19> w = kDefaultWeights;
};

struct Card {
    TimeMs due = 0;
    double stability = 0.0;
    double difficulty = 0.0;
    int elapsed_days = 0;
    int scheduled_days = 0;
    int reps = 0;
    int lapses = 0;
    State state = State::New;
    std::optional<TimeMs> last_review;

    bool operator==(const Card& o) const;
    bool operator!=(const Card& o) const { return !(*this == o); }
};

class Scheduler {
  public:
    explicit Scheduler(const Parameters& params = Parameters());

    // A card nobody has reviewed yet: due at `now`, everything else zero.
    static Card initial(TimeMs now);

    // The card after a review with `rating` at `now`. Empty when the stored state cannot be
    // scheduled (a review card without a usable stability, for instance): callers keep the
    // old state then rather than store numbers that are not numbers.
    std::optional<Card> next(const Card& card, TimeMs now, Rating rating) const;

    double interval_modifier() const { return interval_modifier_; }
    double retrievability(int elapsed_days, double stability) const;

  private:
    double init_stability(int g) const;
    double init_difficulty(int g) const;
    double next_difficulty(double d, int g) const;
    double next_recall_stability(double d, double s, double r, int g) const;
    double next_forget_stability(double d, double s, double r) const;
    double next_short_term_stability(double s, int g) const;
    int next_interval(double s) const;

    Parameters p_;
    double interval_modifier_;
    double exp_w8_;
    double init_d_easy_;
    double again_s_divisor_;
};

// Number.prototype.toFixed(8) followed by a parse back, exactly (ties away from zero on the
// exact binary value). Exposed for tests.
double round8(double x);

// Calendar days between two instants, counted on UTC dates (23:59 to 00:01 is one day).
int utc_day_difference(TimeMs from, TimeMs to);

// ISO 8601 date-times. Accepted: "YYYY-MM-DD", optionally followed by 'T' or ' ' and
// "HH:MM[:SS[.fraction]]", optionally followed by 'Z' or "+HH:MM" / "-HH:MM" (or +HHMM, +HH).
struct IsoParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int microsecond = 0;
    std::optional<int> offset_seconds;  // empty: a local time without zone

    // Comparable key of the wall-clock fields (ignores the offset).
    std::int64_t wall_key() const;
    // The instant, for values with an offset.
    TimeMs utc_ms() const;
};
std::optional<IsoParts> parse_iso_parts(std::string_view text);
// The instant of an ISO text; a value without zone is read as local time.
std::optional<TimeMs> parse_iso(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the way Python's isoformat writes a UTC time
// (microseconds only when not zero).
std::string format_iso_utc(TimeMs t);
// The same, in local time without a zone.
std::string format_iso_local(TimeMs t);

// The stored form of a card state (members in this order): due, stability, difficulty,
// elapsed_days, scheduled_days, reps, lapses, state, last_review.
json to_json(const Card& card);
// Reads a stored state. Members that are missing or unusable take the initial card's value
// (at `now`); a state that is not an integer from 0 to 3 is New.
Card from_json(const json& data, TimeMs now);

}  // namespace lumora::fsrs
