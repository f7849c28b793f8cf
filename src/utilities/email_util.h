#pragma once
// The mail sender: an HTML mail with copies and attachments from the user's own mailbox over
// SMTP (TLS from the start on port 465, STARTTLS required elsewhere). The account comes from
// the settings MAIL_USERNAME / MAIL_PASSWORD, the server from MAIL_SERVER / MAIL_PORT or the
// provider table. Returns a result text; never throws.
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumora::email_util {

struct MailServer {
    std::string host;
    int port = 465;
};

// The provider table's row for the domain of `address` (lower-cased), if it has one.
std::optional<MailServer> provider_server(const std::string& address);

struct Attachment {
    std::string filename;  // base name as sent
    std::string data;      // raw bytes
};

struct MailContent {
    std::string sender_name;
    std::string sender_address;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string html;  // the body as sent (see html_body)
    std::vector<Attachment> attachments;
    std::string date;  // the Date header's value; left out when empty
};

// A plain-text body (one that does not begin with "<") becomes HTML: line feeds turn into
// <br> inside a styled div. HTML is sent as it is.
std::string html_body(const std::string& body);

// RFC 2047 encoded words (UTF-8, Base64), each short enough for a header line, joined by
// folding white space.
std::string encoded_words(const std::string& text);

// The whole message with CRLF line ends. `boundary` separates the parts of a message with
// attachments. Header values must already be free of CR and LF (send_email refuses them).
std::string build_message(const MailContent& mail, const std::string& boundary);

struct SendOptions {
    // Ports on which the connection is TLS from the start; every other port upgrades with STARTTLS.
    std::set<int> implicit_tls_ports = {465};
    // Extra trust anchors (PEM), e.g. for a private mail server; empty: the system's.
    std::string ca_file;
    long timeout_s = 15;
};

std::string send_email(const std::string& to_email, const std::string& subject, const std::string& body,
                       const std::string& sender_name = "Lumora", const std::string& cc = std::string(),
                       const std::string& attachments = std::string(),
                       const SendOptions& options = SendOptions());

}  // namespace lumora::email_util
