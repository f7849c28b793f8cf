#pragma once
// Text helpers. "N characters" always means N Unicode code points.
#include <QString>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace lumora::text {

// Our strings are UTF-8; this is the one way they become Qt text.
// What an exception says, for the user: its message, or "未知错误" when it has none.
QString error_text(const std::exception& e);

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, const std::string& sep);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(const std::string& s);

// UTF-8 with undecodable bytes dropped (Python's errors="ignore").
std::string drop_invalid_utf8(const std::string& s);

// The first invalid UTF-8 sequence of `s`, described as Python's decoder does.
struct Utf8Fault {
    size_t position;
    unsigned char byte;
    const char* reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};
std::optional<Utf8Fault> first_utf8_fault(const std::string& s);

size_t code_point_count(const std::string& utf8);
int code_point_count(const QString& s);

// First n code points.
std::string left(const std::string& utf8, size_t n);
QString left(const QString& s, int n);

// Python's str.strip(): removes surrounding Unicode white space.
QString strip(const QString& s);
std::string strip(const std::string& utf8);

}  // namespace lumora::text
