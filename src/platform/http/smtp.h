#pragma once
// Mail submission over libcurl's SMTP: TLS from the start (smtps) or plain SMTP that must be
// upgraded with STARTTLS, login, one message. Certificates are always verified. The password
// never reaches a log line or an error text.
#include <string>
#include <vector>

namespace lumora::smtp {

enum class Security { ImplicitTls, StartTls };

enum class Failure {
    None,
    Connect,  // could not resolve, connect or finish connecting in time
    Login,    // the server refused the credentials
    Tls,      // handshake or certificate failure, or STARTTLS not offered
    Timeout,  // the time ran out after the connection was made
    Other,
};

struct Request {
    std::string host;
    int port = 465;
    Security security = Security::ImplicitTls;
    std::string username;
    std::string password;
    std::string envelope_from;
    std::vector<std::string> recipients;
    std::string message;  // the whole RFC 5322 message, CRLF line ends
    long timeout_s = 15;
    std::string ca_file;  // extra trust anchors (PEM); empty: the system's
};

struct Result {
    Failure failure = Failure::None;
    std::string error;         // libcurl's description, free of secrets
    std::string server_reply;  // the server's last answer line, when there was one
    bool ok() const { return failure == Failure::None; }
};

Result send(const Request& request);

}  // namespace lumora::smtp
