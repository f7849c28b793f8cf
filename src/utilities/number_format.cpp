/*
 * Turns doubles and complex numbers into the text the calculator shows. Scalars go through
 * shortest_digits, which takes the shortest round-trip digits from std::to_chars, and repr_body
 * then writes them positionally or with an exponent. Arrays first build a FloatColumn over all
 * values, which picks one notation and the widths every element shares. Each value is then
 * formatted against those widths, and join_wrapped brackets and wraps the padded words. Values
 * with more digits than the allowed precision are rounded through snprintf rather than cut.
 */
#include "utilities/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace lumora::utilities {

namespace {

// The shortest decimal digits that read back as `v` (v finite, sign dropped): v = 0.DIGITS × 10^decpt.
struct Digits {
    std::string digits;
    int decpt = 0;
};

// Reads the to_chars scientific text: 123.45 gives "1.2345e+02", so the digits without the point
// are "12345" and decpt is the exponent plus one, 3. Zero yields digits "0" with decpt 1.
Digits shortest_digits(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string s(buf, res.ptr);
    const size_t e = s.find('e');
    Digits d;
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') d.digits += s[i];
    d.decpt = std::stoi(s.substr(e + 1)) + 1;
    return d;
}

// Pads the magnitude with leading zeros up to min_digits and always writes a sign: (5, 2) gives
// "+05", and (-123, 2) gives "-123".
std::string exponent_text(int exp, int min_digits) {
    std::string digits = std::to_string(std::abs(exp));
    while (static_cast<int>(digits.size()) < min_digits) digits.insert(digits.begin(), '0');
    return std::string(exp < 0 ? "-" : "+") + digits;
}

// Python's repr rule: positional when -4 < decpt <= 16, else d.ddde±XX.
std::string repr_body(double v, bool keep_point_zero) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const Digits d = shortest_digits(v);
    // The sign comes from signbit, so negative zero prints as "-0.0".
    std::string out = std::signbit(v) ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    // With digits "1", 1e-4 has decpt -3 and stays "0.0001", while 1e-5 has decpt -4 and becomes
    // "1e-05". Likewise 1e15 has decpt 16 and is written out, while 1e16 has decpt 17 and becomes
    // "1e+16".
    if (d.decpt > -4 && d.decpt <= 16) {
        if (d.decpt <= 0) {
            out += "0." + std::string(-d.decpt, '0') + d.digits;
        } else if (d.decpt >= n) {
            out += d.digits + std::string(d.decpt - n, '0');
            if (keep_point_zero) out += ".0";
        } else {
            out += d.digits.substr(0, d.decpt) + "." + d.digits.substr(d.decpt);
        }
    } else {
        out += d.digits.substr(0, 1);
        if (n > 1) out += "." + d.digits.substr(1);
        out += "e" + exponent_text(d.decpt - 1, 2);
    }
    return out;
}

// Positional digits with at most `precision` fractional digits: "int" and "frac" parts.
void positional_parts(double v, int precision, std::string& int_part, std::string& frac_part) {
    const Digits d = shortest_digits(v);
    const int n = static_cast<int>(d.digits.size());
    // When there are more fractional digits than allowed, snprintf rounds and trailing zeros are
    // dropped. For example, 0.7071067811865476 has 16 fractional digits against 8 and becomes
    // "0.70710678", and 1e-9 ends with an empty fraction.
    if (n - d.decpt > precision) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", precision, std::fabs(v));
        std::string s(buf);
        const size_t dot = s.find('.');
        int_part = s.substr(0, dot);
        frac_part = dot == std::string::npos ? "" : s.substr(dot + 1);
        while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
        return;
    }
    // Otherwise the exact digits are split at decpt, with leading fraction zeros below 1: 0.05
    // (digits "5", decpt -1) gives "0" and "05".
    if (d.decpt <= 0) {
        int_part = "0";
        frac_part = std::string(-d.decpt, '0') + d.digits;
    } else if (d.decpt >= n) {
        int_part = d.digits + std::string(d.decpt - n, '0');
        frac_part.clear();
    } else {
        int_part = d.digits.substr(0, d.decpt);
        frac_part = d.digits.substr(d.decpt);
    }
    if (v == 0) frac_part.clear();
}

// Scientific digits with at most `precision` fractional mantissa digits.
void scientific_parts(double v, int precision, std::string& lead, std::string& frac, int& exp) {
    const Digits d = shortest_digits(v);
    const int n = static_cast<int>(d.digits.size());
    if (v == 0) {
        lead = "0";
        frac.clear();
        exp = 0;
        return;
    }
    // A mantissa longer than 1 + precision is rounded by snprintf, which also carries into the
    // exponent. So 9.9999999999 at precision 8 returns lead "1" with exponent 1. At precision 0
    // the mantissa has no point and frac stays empty.
    if (n - 1 > precision) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(v));
        std::string s(buf);
        const size_t e = s.find('e');
        std::string mant = s.substr(0, e);
        exp = std::stoi(s.substr(e + 1));
        lead = mant.substr(0, 1);
        frac = mant.size() > 2 ? mant.substr(2) : "";
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        return;
    }
    lead = d.digits.substr(0, 1);
    frac = d.digits.substr(1);
    exp = d.decpt - 1;
}

// One column of values formatted alike, as the numeric-array facility does for printing
// (precision 8, fractional digits trimmed, points aligned).
class FloatColumn {
  public:
    FloatColumn(const std::vector<double>& values, bool sign_plus) : sign_plus_(sign_plus) {
        std::vector<double> finite;
        bool has_nonfinite = false, neg_inf = false;
        for (double v : values) {
            if (std::isfinite(v))
                finite.push_back(v);
            else {
                has_nonfinite = true;
                if (std::isinf(v) && v < 0) neg_inf = true;
            }
        }
        double max_abs = 0, min_abs = 0;
        bool any_nonzero = false;
        for (double v : finite) {
            if (v == 0) continue;
            const double a = std::fabs(v);
            if (!any_nonzero) max_abs = min_abs = a;
            max_abs = std::max(max_abs, a);
            min_abs = std::min(min_abs, a);
            any_nonzero = true;
        }
        // The notation is chosen from nonzero finite magnitudes only. For example, [1, 2000]
        // switches to exponent form because the ratio exceeds 1e3, and [1e-5, 1] switches because
        // the smallest is below 1e-4. All-zero and all-non-finite columns stay positional.
        exp_ = any_nonzero && (max_abs >= 1e8 || min_abs < 1e-4 || max_abs / min_abs > 1e3);
        if (!finite.empty()) {
            if (exp_) {
                for (double v : finite) {
                    std::string lead, frac;
                    int e = 0;
                    scientific_parts(v, 8, lead, frac, e);
                    pad_left_ = std::max(pad_left_, static_cast<int>(lead.size()) + sign_width(v));
                    precision_ = std::max(precision_, static_cast<int>(frac.size()));
                    exp_size_ = std::max(exp_size_, static_cast<int>(std::to_string(std::abs(e)).size()));
                }
                exp_size_ = std::max(exp_size_, 2);
                // pad_right_ covers everything after the point: fraction digits, "e", the exponent
                // sign and its digits. With precision 0 and two exponent digits it is 4, matching
                // "e-05" after "1.".
                pad_right_ = exp_size_ + 2 + precision_;
            } else {
                for (double v : finite) {
                    std::string ip, fp;
                    positional_parts(v, 8, ip, fp);
                    pad_left_ = std::max(pad_left_, static_cast<int>(ip.size()) + sign_width(v));
                    pad_right_ = std::max(pad_right_, static_cast<int>(fp.size()));
                }
            }
        }
        // Makes the full field width pad_left_ + pad_right_ + 1 at least as long as "nan", "inf"
        // or a signed infinity, so those right-align in the same width.
        if (has_nonfinite) {
            const int inflen = 3 + ((sign_plus_ || neg_inf) ? 1 : 0);
            const int offset = pad_right_ + 1;
            pad_left_ = std::max({pad_left_, 3 - offset, inflen - offset});
        }
    }

    std::string format(double v) const {
        if (!std::isfinite(v)) {
            std::string ret = std::isnan(v) ? (sign_plus_ ? "+nan" : "nan")
                                            : (v < 0 ? "-inf" : (sign_plus_ ? "+inf" : "inf"));
            const int width = pad_left_ + pad_right_ + 1;
            return std::string(std::max(0, width - static_cast<int>(ret.size())), ' ') + ret;
        }
        std::string sign = std::signbit(v) ? "-" : (sign_plus_ ? "+" : "");
        if (exp_) {
            std::string lead, frac;
            int e = 0;
            scientific_parts(v, precision_, lead, frac, e);
            // Zeros pad every mantissa to precision_ digits, so all exponent-form entries have the
            // same length.
            frac += std::string(precision_ - frac.size(), '0');
            std::string head = sign + lead;
            head.insert(0, std::max(0, pad_left_ - static_cast<int>(head.size())), ' ');
            return head + "." + frac + "e" + exponent_text(e, exp_size_);
        }
        std::string ip, fp;
        positional_parts(v, 8, ip, fp);
        std::string head = sign + ip;
        head.insert(0, std::max(0, pad_left_ - static_cast<int>(head.size())), ' ');
        // Positional fractions are padded with spaces, not zeros. So [1, 2.5] yields "1. " and
        // "2.5", which join to "[1.  2.5]".
        return head + "." + fp + std::string(std::max(0, pad_right_ - static_cast<int>(fp.size())), ' ');
    }

  private:
    int sign_width(double v) const { return (std::signbit(v) || sign_plus_) ? 1 : 0; }

    bool sign_plus_;
    bool exp_ = false;
    int pad_left_ = 0, pad_right_ = 0, precision_ = 0, exp_size_ = 0;
};

std::string join_wrapped(const std::vector<std::string>& words) {
    constexpr size_t kLineWidth = 75;
    std::string out, line = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        const bool last = i + 1 == words.size();
        const size_t width = last ? kLineWidth - 1 : kLineWidth;
        // A word starts a new line when it would pass 75 columns, or 74 for the last word, to
        // leave room for the bracket. A line holding only "[" never breaks, and continuation lines
        // start with a space to align under it.
        if (line.size() + words[i].size() > width && line.size() > 1) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
            line = " ";
        }
        line += words[i];
        if (!last) line += " ";
    }
    return out + line + "]";
}

}  // namespace

std::string format_float(double v) {
    return repr_body(v, true);
}

std::string format_complex(std::complex<double> v) {
    const std::string im = repr_body(v.imag(), false);
    // A zero real part, -0.0 included, prints only the imaginary part, e.g. "2j".
    if (v.real() == 0) return im + "j";
    // A negative imaginary part already carries its "-", so "+" is added otherwise, and NaN always
    // gets "+".
    const std::string sign = (std::signbit(v.imag()) && !std::isnan(v.imag())) ? "" : "+";
    return "(" + repr_body(v.real(), false) + sign + im + "j)";
}

std::string format_float_array(const std::vector<double>& values) {
    const FloatColumn column(values, false);
    std::vector<std::string> words;
    words.reserve(values.size());
    for (double v : values) words.push_back(column.format(v));
    return join_wrapped(words);
}

std::string format_complex_array(const std::vector<std::complex<double>>& values) {
    std::vector<double> re, im;
    for (const auto& c : values) {
        re.push_back(c.real());
        im.push_back(c.imag());
    }
    const FloatColumn real_column(re, false), imag_column(im, true);
    std::vector<std::string> words;
    for (const auto& c : values) {
        std::string i = imag_column.format(c.imag());
        // The imaginary field's padding moves after the "j", so the suffix touches the digits
        // while the field width stays the same.
        size_t end = i.find_last_not_of(' ') + 1;
        words.push_back(real_column.format(c.real()) + i.substr(0, end) + "j" +
                        std::string(i.size() - end, ' '));
    }
    return join_wrapped(words);
}

std::string format_fixed(double v, int decimals) {
    // NaN and infinities are spelled by hand, so the text does not depend on how the C library
    // writes them.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace lumora::utilities
