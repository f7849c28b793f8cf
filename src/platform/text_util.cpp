/*
 * Checks, repairs, counts, cuts and trims UTF-8 strings and QStrings by code point. valid_seq_len
 * is the one decoder check behind sanitize_utf8, drop_invalid_utf8 and first_utf8_fault. The
 * std::string counting and cutting take valid input and only skip continuation bytes, while the
 * QString forms step over surrogate pairs.
 */
#include "platform/text_util.h"

namespace lumora::text {
namespace {

// Length of the valid UTF-8 sequence starting at i; 0 when it is invalid, with the reason.
size_t valid_seq_len(const std::string& s, size_t i, const char** reason = nullptr) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len;
    // The range applies to the second byte only. E0 needs A0 or more (no overlong forms) and ED at
    // most 9F (no surrogates). F0 needs 90 or more, and F4 at most 8F (nothing past U+10FFFF). C0,
    // C1 and F5 and up are never valid start bytes.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        if (reason) *reason = "invalid start byte";
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            if (reason) *reason = "unexpected end of data";
            return 0;
        }
        // E0 80 80, for example, fails on its second byte, since E0 raised lo to A0.
        const unsigned lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        if (b(i + k) < lo_k || b(i + k) > hi_k) {
            if (reason) *reason = "invalid continuation byte";
            return 0;
        }
    }
    return len;
}

// `s` with each byte that starts no valid sequence replaced by `replacement`.
std::string replace_invalid_utf8(const std::string& s, const char* replacement) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = valid_seq_len(s, i);
        if (n == 0) {
            out += replacement;
            // Only one byte is consumed, so valid text after a bad byte is kept: E4 B8 41 gives
            // two replacements and then the A.
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string sanitize_utf8(const std::string& s) {
    return replace_invalid_utf8(s, "\xEF\xBF\xBD");
}

std::string drop_invalid_utf8(const std::string& s) {
    return replace_invalid_utf8(s, "");
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::optional<Utf8Fault> first_utf8_fault(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const char* reason = nullptr;
        const size_t n = valid_seq_len(s, i, &reason);
        if (n == 0) return Utf8Fault{i, static_cast<unsigned char>(s[i]), reason};
        i += n;
    }
    return std::nullopt;
}

size_t code_point_count(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

int code_point_count(const QString& s) {
    int n = 0;
    for (int i = 0; i < s.size(); ++i) {
        // A lone surrogate counts as one character.
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

std::string left(const std::string& utf8, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // n = 0 returns an empty string, and an n beyond the count returns the whole string.
            if (count == n) return utf8.substr(0, i);
            ++count;
        }
    }
    return utf8;
}

QString left(const QString& s, int n) {
    int count = 0;
    for (int i = 0; i < s.size(); ++i) {
        if (count == n) return s.left(i);
        // The test comes before the step, so a cut never splits a surrogate pair.
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return s;
}

QString strip(const QString& s) {
    return s.trimmed();
}

std::string strip(const std::string& utf8) {
    // Decoding text that is not UTF-8 would replace its bad bytes; such text is trimmed of
    // ASCII white space only, so what is kept stays byte for byte.
    if (first_utf8_fault(utf8)) {
        const auto space = [](char c) {
            // These are the ASCII characters that Python's str.strip removes: space, tab through
            // carriage return, and 0x1C to 0x1F.
            return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
        };
        size_t b = 0, e = utf8.size();
        while (b < e && space(utf8[b])) ++b;
        while (e > b && space(utf8[e - 1])) --e;
        return utf8.substr(b, e - b);
    }
    return QString::fromStdString(utf8).trimmed().toStdString();
}

QString error_text(const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    // An exception with an empty message gets a generic text instead of an empty one.
    return text.isEmpty() ? QStringLiteral("未知错误") : text;
}

}  // namespace lumora::text
