// The MIME builder's inputs come from the model (names, subject, body, addresses) and the
// disk (attachment names and bytes). Whatever they hold, the message must keep its header
// block intact: every header line is one the builder wrote, or a folded continuation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utilities/email_util.h"

namespace {

std::vector<std::string> fields(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < 7)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    out.resize(7);
    return out;
}

// send_email refuses line breaks in these before they reach the builder.
std::string no_breaks(std::string s) {
    for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto f = fields(data, size);
    namespace mail = lumora::email_util;
    mail::MailContent m;
    m.sender_name = no_breaks(f[0]);
    m.sender_address = no_breaks(f[1]);
    m.to = {no_breaks(f[2])};
    m.subject = no_breaks(f[3]);
    m.html = mail::html_body(f[4]);
    if (!f[5].empty()) m.attachments.push_back({f[5], f[6]});
    const std::string msg = mail::build_message(m, "FUZZBOUNDARY");

    const size_t end = msg.find("\r\n\r\n");
    const std::string head = msg.substr(0, end == std::string::npos ? msg.size() : end + 2);
    static const char* const known[] = {
        "Content-Type: ", "MIME-Version: ", "From: ", "To: ", "Subject: ", "Content-Transfer-Encoding: "};
    size_t pos = 0;
    while (pos < head.size()) {
        const size_t eol = head.find("\r\n", pos);
        FUZZ_CHECK(eol != std::string::npos, "header line without CRLF");
        const std::string line = head.substr(pos, eol - pos);
        FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos, line);
        bool ok = !line.empty() && line[0] == ' ';
        for (const char* k : known) ok = ok || line.rfind(k, 0) == 0;
        FUZZ_CHECK(ok, line);
        pos = eol + 2;
    }
    for (size_t i = 0; i < msg.size(); ++i)
        FUZZ_CHECK(msg[i] != '\n' || (i > 0 && msg[i - 1] == '\r'), "bare line feed");
    return 0;
}
