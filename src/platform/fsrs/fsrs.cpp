/*
 * Computes spaced-repetition schedules for cards and converts card state to and from its stored
 * JSON form. A Scheduler precomputes a few constants from its Parameters, and next() dispatches on
 * the card's state to the private difficulty, stability and interval formulas, passing
 * intermediate values through round8. Instants are milliseconds since the epoch:
 * utc_day_difference turns two of them into elapsed days, and the ISO helpers write and read the
 * text that to_json and from_json store. from_json falls back member by member to
 * Scheduler::initial, so a card with some broken members still loads.
 */
#include "platform/fsrs/fsrs.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumora::fsrs {
namespace {

// kDecay and kFactor are paired so that retrievability is exactly 0.9 when the elapsed days equal
// the stability: (1 + 19/81)^-0.5 = (100/81)^-0.5 = 0.9.
constexpr double kDecay = -0.5;
constexpr double kFactor = 19.0 / 81.0;
// Every computed stability is clamped into [kSMin, kSMax] days.
constexpr double kSMin = 0.01;
constexpr double kSMax = 36500.0;
constexpr TimeMs kMinuteMs = 60 * 1000;
constexpr TimeMs kDayMs = 24 * 60 * kMinuteMs;

// Math.round: nearest integer, halves towards +infinity.
double js_round(double x) {
    // Example: 2.5 has floor 2 and a fraction of 0.5, so it gives 3. -2.5 has floor -3 and a
    // fraction of 0.5, so it gives -2, where std::round would give -3.
    const double f = std::floor(x);
    return (x - f) >= 0.5 ? f + 1.0 : f;
}

double clamp(double v, double lo, double hi) {
    return std::min(std::max(v, lo), hi);
}

// Rounds first and bounds afterwards, so a difficulty is always a round8 value from 1 to 10.
double constrain_difficulty(double d) {
    return std::min(std::max(round8(d), 1.0), 10.0);
}

// Division that rounds towards negative infinity, where '/' truncates: floor_div(-1, kDayMs) is -1
// (the day before the epoch), while -1 / kDayMs is 0.
TimeMs floor_div(TimeMs a, TimeMs b) {
    TimeMs q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153·10 + 2) / 5 = 306, doe 134685
    // + 92 − 3 + 306 = 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: day 0 yields 1970-01-01 and day -1 yields 1969-12-31.
void civil_from_days(std::int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2));
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Expects a month from 1 to 12. parse_iso_parts checks the month before it calls this.
int days_in_month(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at *pos.
bool digits(std::string_view s, size_t* pos, int n, int* out) {
    // On failure neither *pos nor *out changes, so a caller can test for an optional field without
    // rewinding.
    if (*pos + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[*pos + static_cast<size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *pos += static_cast<size_t>(n);
    *out = v;
    return true;
}

// Microseconds are written only when non-zero, as six digits. The zone text is appended exactly as
// given.
std::string format_fields(int y, int mo, int d, int h, int mi, int s, int us, const char* zone) {
    char buf[64];
    if (us != 0)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%s", y, mo, d, h, mi, s, us, zone);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s", y, mo, d, h, mi, s, zone);
    return buf;
}

// Accepts any JSON number, integer or float, but refuses infinities and NaN so they never reach
// the scheduler.
std::optional<double> json_real(const json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Counts in a card file are whole numbers from 0 to INT32_MAX; anything else (negative, too
// large, or an unsigned value that would wrap when read as signed) is refused.
std::optional<int> json_count(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0 || i > INT32_MAX) return std::nullopt;
        return static_cast<int>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < 0 || d > INT32_MAX) return std::nullopt;
        // A float count is truncated, so 3.9 reads as 3.
        return static_cast<int>(std::trunc(d));
    }
    return std::nullopt;
}

// A counter at its ceiling stays there rather than wrapping.
int saturating_increment(int n) {
    return n < INT32_MAX ? n + 1 : n;
}

}  // namespace

// The product a·1e8 is rounded to p, and std::fma gives the exact error e, so the true scaled
// value is p + e. Rounding works on the magnitude and the sign is restored at the end, which makes
// ties go away from zero.
double round8(double x) {
    if (!std::isfinite(x)) return x;
    const bool negative = std::signbit(x);
    const double a = negative ? -x : x;
    // Any double this large is already a whole number with a spacing far coarser than 1e-8, so
    // there is nothing to round.
    if (a >= 1e21) return x;
    // a * 1e8 == p + e exactly; p - floor(p) is exact, so only an exact .5 needs e's sign.
    const double p = a * 1e8;
    const double e = std::fma(a, 1e8, -p);
    double n = std::floor(p);
    const double frac = p - n;
    // A fraction above .5 rounds up and one below .5 rounds down. At exactly .5 in p, a
    // non-negative e means the true value is at or above the half, so it rounds up; a negative e
    // means it lies just below the half and rounds down.
    if (frac > 0.5 || (frac == 0.5 && e >= 0.0)) n += 1.0;
    const double r = n / 1e8;
    return negative ? -r : r;
}

// Both instants are first floored to whole UTC days. So 23:59 and 00:01 of the next day differ by
// 1, while 00:01 and 23:59 of the same day differ by 0.
int utc_day_difference(TimeMs from, TimeMs to) {
    return static_cast<int>(floor_div(to, kDayMs) - floor_div(from, kDayMs));
}

bool Card::operator==(const Card& o) const {
    return due == o.due && stability == o.stability && difficulty == o.difficulty &&
           elapsed_days == o.elapsed_days && scheduled_days == o.scheduled_days && reps == o.reps &&
           lapses == o.lapses && state == o.state && last_review == o.last_review;
}

// Computes once the values that next() needs on every call: the interval modifier, e^w8 for recall
// growth, the Easy initial difficulty as the target of mean reversion, and the short-term divisor
// used after a lapse.
Scheduler::Scheduler(const Parameters& params) : p_(params) {
    // With the default retention of 0.9: 0.9^-2 = 1.2345679, minus 1 gives 0.2345679, and dividing
    // by 19/81 gives 1. So the interval in days equals the stability.
    interval_modifier_ = round8((std::pow(p_.request_retention, 1.0 / kDecay) - 1.0) / kFactor);
    exp_w8_ = std::exp(p_.w[8]);
    init_d_easy_ = init_difficulty(static_cast<int>(Rating::Easy));
    again_s_divisor_ = std::exp(p_.w[17] * p_.w[18]);
}

Card Scheduler::initial(TimeMs now) {
    Card c;
    c.due = now;
    return c;
}

double Scheduler::retrievability(int elapsed_days, double stability) const {
    // Falls as the elapsed days grow: 0 days give 1, and elapsed days equal to the stability give
    // 0.9.
    return round8(std::pow(1.0 + kFactor * elapsed_days / stability, kDecay));
}

double Scheduler::init_stability(int g) const {
    // Ratings run from 1 to 4, so g − 1 picks one of the first four weights. A weight below 0.1 is
    // raised to 0.1. With the default weights, Easy starts at 15.69105 days.
    return std::max(p_.w[static_cast<size_t>(g - 1)], 0.1);
}

double Scheduler::init_difficulty(int g) const {
    // Higher ratings subtract a larger exponential, so Easy yields the lowest starting difficulty.
    // The result is bounded to 1..10.
    return constrain_difficulty(p_.w[4] - std::exp((g - 1) * p_.w[5]) + 1.0);
}

double Scheduler::next_difficulty(double d, int g) const {
    // Good (g = 3) makes no change before reversion, lower ratings raise the difficulty and Easy
    // lowers it. The (10 − d) / 9 factor shrinks each step as d nears 10.
    const double delta = -p_.w[6] * (g - 3);
    const double damped = round8((delta * (10.0 - d)) / 9.0);
    const double next_d = d + damped;
    // Pulls the result towards the Easy initial difficulty by the weight w7, so difficulty drifts
    // back slowly between reviews.
    const double reverted = round8(p_.w[7] * init_d_easy_ + (1.0 - p_.w[7]) * next_d);
    return constrain_difficulty(reverted);
}

double Scheduler::next_recall_stability(double d, double s, double r, int g) const {
    // When r is 1, the exp term minus 1 is 0, so growth is zero and the stability stays unchanged;
    // the lower the recall probability at review, the larger the gain. Hard scales the growth by
    // w15 and Easy by w16.
    const double hard_penalty = g == static_cast<int>(Rating::Hard) ? p_.w[15] : 1.0;
    const double easy_bonus = g == static_cast<int>(Rating::Easy) ? p_.w[16] : 1.0;
    // Same operand order as the reference, so the products round identically.
    const double growth = exp_w8_ * (11.0 - d) * std::pow(s, -p_.w[9]) *
                          (std::exp((1.0 - r) * p_.w[10]) - 1.0) * hard_penalty * easy_bonus;
    return round8(clamp(s * (1.0 + growth), kSMin, kSMax));
}

double Scheduler::next_forget_stability(double d, double s, double r) const {
    const double v = p_.w[11] * std::pow(d, -p_.w[12]) * (std::pow(s + 1.0, p_.w[13]) - 1.0) *
                     std::exp((1.0 - r) * p_.w[14]);
    return round8(clamp(v, kSMin, kSMax));
}

double Scheduler::next_short_term_stability(double s, int g) const {
    // For Good (g = 3) the factor is e^(w17·w18), the same as again_s_divisor_. With a positive
    // w17, Again and Hard give smaller factors and Easy a larger one.
    return round8(clamp(s * std::exp(p_.w[17] * (g - 3 + p_.w[18])), kSMin, kSMax));
}

int Scheduler::next_interval(double s) const {
    // Gives whole days from 1 up to maximum_interval. With the default modifier of 1, a stability
    // of 15.69105 gives 16 days.
    const double ivl =
        std::min(std::max(1.0, js_round(s * interval_modifier_)), static_cast<double>(p_.maximum_interval));
    return static_cast<int>(ivl);
}

std::optional<Card> Scheduler::next(const Card& card, TimeMs now, Rating rating) const {
    const int g = static_cast<int>(rating);
    // Refuses a Rating value cast from an integer outside the four grades.
    if (g < 1 || g > 4) return std::nullopt;

    Card next = card;
    int elapsed = 0;
    // A New card, or one with no last review, counts 0 elapsed days.
    if (card.state != State::New && card.last_review)
        // A clock set back must not make the elapsed time negative (the forgetting curve
        // is undefined there); such a review counts as one on the same day.
        elapsed = std::max(0, utc_day_difference(*card.last_review, now));
    next.last_review = now;
    next.elapsed_days = elapsed;
    // Every rating counts as a repetition, Again included.
    next.reps = saturating_increment(card.reps);

    const auto in_minutes = [now](TimeMs m) { return now + m * kMinuteMs; };
    // The day count is widened to 64 bits before it is multiplied by kDayMs.
    const auto in_days = [now](int d) { return now + static_cast<TimeMs>(d) * kDayMs; };

    switch (card.state) {
        case State::New: {
            next.difficulty = init_difficulty(g);
            next.stability = init_stability(g);
            // Easy moves a new card straight to Review, with an interval taken from its initial
            // stability. The other grades enter Learning with a step of 1, 5 or 10 minutes.
            if (rating == Rating::Easy) {
                const int ivl = next_interval(next.stability);
                next.scheduled_days = ivl;
                next.due = in_days(ivl);
                next.state = State::Review;
            } else {
                next.scheduled_days = 0;
                next.due = in_minutes(rating == Rating::Again ? 1 : rating == Rating::Hard ? 5 : 10);
                next.state = State::Learning;
            }
            break;
        }
        case State::Learning:
        case State::Relearning: {
            next.difficulty = next_difficulty(card.difficulty, g);
            next.stability = next_short_term_stability(card.stability, g);
            // Again and Hard keep the card in its current learning or relearning state, with a
            // step of 5 or 10 minutes. Good and Easy move it to Review.
            if (rating == Rating::Again || rating == Rating::Hard) {
                next.scheduled_days = 0;
                next.due = in_minutes(rating == Rating::Again ? 5 : 10);
                next.state = card.state;
            } else {
                int ivl = next_interval(next.stability);
                // Easy must beat the interval Good would have given by at least a day; that Good
                // interval is computed from the card's previous stability.
                if (rating == Rating::Easy) {
                    const int good_ivl = next_interval(
                        next_short_term_stability(card.stability, static_cast<int>(Rating::Good)));
                    ivl = std::max(ivl, good_ivl + 1);
                }
                next.scheduled_days = ivl;
                next.due = in_days(ivl);
                next.state = State::Review;
            }
            break;
        }
        case State::Review: {
            const double d = card.difficulty;
            const double s = card.stability;
            // The recall probability at this review, from the days since the last one. It feeds
            // both the recall formula and the forget formula.
            const double r = retrievability(elapsed, s);
            next.difficulty = next_difficulty(d, g);
            if (rating == Rating::Again) {
                const double s_fail = next_forget_stability(d, s, r);
                // After a lapse the stability is the old one divided by e^(w17·w18), but never
                // above the forget stability. s_fail is already at least kSMin, so the bounds are
                // in order.
                next.stability = clamp(round8(s / again_s_divisor_), kSMin, s_fail);
                next.scheduled_days = 0;
                next.due = in_minutes(5);
                next.state = State::Relearning;
                next.lapses = saturating_increment(card.lapses);
                break;
            }
            // The three passing grades keep their intervals in order: hard < good < easy.
            const double s_hard = next_recall_stability(d, s, r, static_cast<int>(Rating::Hard));
            const double s_good = next_recall_stability(d, s, r, static_cast<int>(Rating::Good));
            int hard_ivl = next_interval(s_hard);
            int good_ivl = next_interval(s_good);
            // Example: if Hard and Good both round to 5 days, Hard stays at 5, Good becomes 6, and
            // Easy gets at least 7.
            hard_ivl = std::min(hard_ivl, good_ivl);
            good_ivl = std::max(good_ivl, hard_ivl + 1);
            int ivl;
            if (rating == Rating::Hard) {
                next.stability = s_hard;
                ivl = hard_ivl;
            } else if (rating == Rating::Good) {
                next.stability = s_good;
                ivl = good_ivl;
            } else {
                next.stability = next_recall_stability(d, s, r, static_cast<int>(Rating::Easy));
                ivl = std::max(next_interval(next.stability), good_ivl + 1);
            }
            next.scheduled_days = ivl;
            next.due = in_days(ivl);
            next.state = State::Review;
            break;
        }
        default:
            return std::nullopt;
    }
    // The clamps keep NaN as NaN, because std::max and std::min return their first argument when a
    // comparison involves NaN. So a stored state that drives the formulas to NaN or infinity ends
    // here with no result.
    if (!std::isfinite(next.stability) || !std::isfinite(next.difficulty)) return std::nullopt;
    return next;
}

// A mixed radix with bases 13, 32, 24, 60 and 60, each larger than its field's range, so comparing
// keys compares the fields from the year down. The offset is not part of the key, so 10:00+02:00
// and 10:00Z compare equal.
std::int64_t IsoParts::wall_key() const {
    std::int64_t k = year;
    k = k * 13 + month;
    k = k * 32 + day;
    k = k * 24 + hour;
    k = k * 60 + minute;
    k = k * 60 + second;
    return k * 1000000 + microsecond;
}

TimeMs IsoParts::utc_ms() const {
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC, so 10:00+02:00 becomes 08:00Z. Microseconds are
    // truncated to milliseconds, and a missing offset counts as UTC here.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds.value_or(0);
    return secs * 1000 + microsecond / 1000;
}

std::optional<IsoParts> parse_iso_parts(std::string_view s) {
    IsoParts p;
    size_t i = 0;
    // The date part is required and strict: exactly four, two and two digits separated by '-', and
    // the day must exist in that month. So 2023-02-29 is refused while 2024-02-29 passes.
    if (!digits(s, &i, 4, &p.year) || i >= s.size() || s[i++] != '-' || !digits(s, &i, 2, &p.month) ||
        i >= s.size() || s[i++] != '-' || !digits(s, &i, 2, &p.day))
        return std::nullopt;
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in_month(p.year, p.month))
        return std::nullopt;
    // Anything after the date must be a time introduced by 'T' or a space. The seconds and the
    // fraction are optional.
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
        ++i;
        if (!digits(s, &i, 2, &p.hour) || i >= s.size() || s[i++] != ':' || !digits(s, &i, 2, &p.minute))
            return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits(s, &i, 2, &p.second)) return std::nullopt;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                int n = 0, us = 0;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    // Only the first six fraction digits count, and shorter fractions are scaled
                    // up: '.5' is 500000 µs and '.1234567' is 123456. Either '.' or ',' may
                    // introduce the fraction, but at least one digit is required.
                    if (n < 6) us = us * 10 + (s[i] - '0');
                    ++n;
                    ++i;
                }
                if (n == 0) return std::nullopt;
                for (int k = n; k < 6; ++k) us *= 10;
                p.microsecond = us;
            }
        }
        // The ranges are checked only after reading, so a second of 60 is refused.
        if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
        if (i < s.size()) {
            const char z = s[i++];
            if (z == 'Z' || z == 'z') {
                p.offset_seconds = 0;
            } else if (z == '+' || z == '-') {
                int oh = 0, om = 0, os = 0;
                if (!digits(s, &i, 2, &oh)) return std::nullopt;
                if (i < s.size()) {
                    // After the hours, both the minutes and the colon before them are optional, so
                    // '+05', '+0530' and '+05:30' are all accepted. Seconds may follow after
                    // another colon.
                    if (s[i] == ':') ++i;
                    if (!digits(s, &i, 2, &om)) return std::nullopt;
                    if (i < s.size() && s[i] == ':') {
                        ++i;
                        if (!digits(s, &i, 2, &os)) return std::nullopt;
                    }
                }
                if (oh > 23 || om > 59 || os > 59) return std::nullopt;
                const int off = oh * 3600 + om * 60 + os;
                p.offset_seconds = z == '-' ? -off : off;
            } else {
                return std::nullopt;
            }
            // Any text left after the zone is refused.
            if (i != s.size()) return std::nullopt;
        }
    }
    return p;
}

std::optional<TimeMs> parse_iso(std::string_view text) {
    const auto p = parse_iso_parts(text);
    if (!p) return std::nullopt;
    // With an offset the instant is exact. Without one, Qt resolves the wall time in the system's
    // local zone, sub-millisecond digits are dropped, and nothing is returned when Qt finds the
    // local date-time invalid.
    if (p->offset_seconds) return p->utc_ms();
    const QDateTime local(QDate(p->year, p->month, p->day),
                          QTime(p->hour, p->minute, p->second, p->microsecond / 1000), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    return local.toMSecsSinceEpoch();
}

std::string format_iso_utc(TimeMs t) {
    // floor_div keeps the time of day in [0, kDayMs) even before the epoch. For example, t = -1
    // gives day -1 and 86399999 ms, written as 1969-12-31T23:59:59.999000+00:00.
    const std::int64_t days = floor_div(t, kDayMs);
    const std::int64_t ms_of_day = t - days * kDayMs;
    int y, m, d;
    civil_from_days(days, &y, &m, &d);
    const int secs = static_cast<int>(ms_of_day / 1000);
    return format_fields(y, m, d, secs / 3600, secs / 60 % 60, secs % 60,
                         static_cast<int>(ms_of_day % 1000) * 1000, "+00:00");
}

std::string format_iso_local(TimeMs t) {
    // The local form has only milliseconds, so a written fraction always ends in 000.
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(t, Qt::LocalTime);
    const QDate date = dt.date();
    const QTime time = dt.time();
    return format_fields(date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(),
                         time.msec() * 1000, "");
}

json to_json(const Card& card) {
    json j = json::object();
    j["due"] = format_iso_utc(card.due);
    j["stability"] = card.stability;
    j["difficulty"] = card.difficulty;
    j["elapsed_days"] = card.elapsed_days;
    j["scheduled_days"] = card.scheduled_days;
    j["reps"] = card.reps;
    j["lapses"] = card.lapses;
    j["state"] = static_cast<int>(card.state);
    // A card that has never been reviewed stores null rather than leaving the member out.
    j["last_review"] = card.last_review ? json(format_iso_utc(*card.last_review)) : json(nullptr);
    return j;
}

Card from_json(const json& data, TimeMs now) {
    // Starts from the initial card at now, so an input that is not an object yields that card
    // unchanged.
    Card c = Scheduler::initial(now);
    if (!data.is_object()) return c;
    const auto member = [&data](const char* key) -> const json* {
        const auto it = data.find(key);
        return it == data.end() ? nullptr : &*it;
    };
    if (const json* v = member("due"); v && v->is_string())
        if (const auto t = parse_iso(v->get_ref<const std::string&>())) c.due = *t;
    if (const json* v = member("stability"))
        if (const auto d = json_real(*v)) c.stability = *d;
    if (const json* v = member("difficulty"))
        if (const auto d = json_real(*v)) c.difficulty = *d;
    const std::pair<const char*, int*> counts[] = {{"elapsed_days", &c.elapsed_days},
                                                   {"scheduled_days", &c.scheduled_days},
                                                   {"reps", &c.reps},
                                                   {"lapses", &c.lapses}};
    for (const auto& [key, field] : counts)
        if (const json* v = member(key))
            if (const auto i = json_count(*v)) *field = *i;
    // Only integer JSON values count. A float such as 2.0 is refused, and the card stays New.
    if (const json* v = member("state"); v && (v->is_number_integer() || v->is_number_unsigned())) {
        const auto s = v->get<std::int64_t>();
        if (s >= 0 && s <= 3) c.state = static_cast<State>(s);
    }
    if (const json* v = member("last_review"); v && v->is_string())
        c.last_review = parse_iso(v->get_ref<const std::string&>());
    return c;
}

}  // namespace lumora::fsrs
