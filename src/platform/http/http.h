#pragma once
// The program's one HTTP client (libcurl). Every call blocks, so it belongs on a worker
// thread. Time-outs are inactivity time-outs: a transfer fails only when nothing moves for
// that long, so a slow but steady stream is never cut. Secrets (the Authorization header,
// key-like query parameters, and any value listed in Request::secrets) never reach a log
// line or an error text.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel_scope.h"

namespace lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind {
    None,
    Connect,    // could not resolve or connect (nothing was sent)
    Timeout,    // nothing moved for `idle_timeout_s`
    Cancelled,  // the cancel flag was raised
    TooLarge,   // the body grew past `max_body_bytes`
    Aborted,    // the chunk callback asked to stop
    Transport,  // anything else below HTTP (TLS, a connection cut mid-body, ...)
};

// Where a Connect or Transport failure came from, for texts that tell a user what to check.
enum class FailureCause {
    Other,
    Resolve,  // the host name could not be resolved
    Refused,  // nothing listens there, or the connection was dropped before any reply
    Tls,      // the secure connection could not be set up (certificate, handshake)
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;

    long connect_timeout_s = 10;
    // Fails the transfer when no byte is sent or received for this long (0 = never).
    long idle_timeout_s = 60;
    // Fails the transfer when it has not ended this long after it began (0 = never), for
    // short request-and-answer calls that must not hold a worker however the peer trickles.
    long total_timeout_s = 0;

    // Extra attempts after a connection error, an idle time-out, 408, 429 or 5xx; only
    // while no byte of a successful reply has reached the caller.
    int max_retries = 0;
    long retry_base_delay_ms = 500;  // doubled after every failed attempt

    // Bodies (and streamed bytes) beyond this size fail the call instead of eating memory.
    std::size_t max_body_bytes = 64u << 20;

    // Raised from another thread to stop the call between chunks (and during back-off).
    const std::atomic<bool>* cancel = nullptr;

    // When set, the body of a 2xx reply is handed over piece by piece instead of being
    // collected; return false to stop. An exception it throws stops the call and leaves
    // perform(). Replies with other statuses are always collected.
    std::function<bool(const char* data, std::size_t size)> on_chunk;

    // Values to scrub from error texts in addition to the ones recognised automatically.
    std::vector<std::string> secrets;

    // Allowed schemes, for libcurl ("http,https"; SMTP callers widen it).
    std::string protocols = "http,https";
    bool follow_redirects = false;
};

struct Response {
    long status = 0;  // 0 when no HTTP status was received
    Headers headers;
    std::string body;  // empty when streamed to on_chunk
    ErrorKind error_kind = ErrorKind::None;
    std::string error;  // transport failure, free of secrets; empty when a status came back
    FailureCause cause = FailureCause::Other;
    int attempts = 0;

    bool transport_ok() const { return error_kind == ErrorKind::None; }
    bool ok() const { return transport_ok() && status >= 200 && status < 300; }
    // First value of a header (case-insensitive name), or empty.
    std::string header(const std::string& name) const;
};

Response perform(const Request& request);

// A job's cancel flag (platform/cancel_scope.h) stops every call whose Request names none.
using jobs::CancelScope;
using jobs::thread_cancel_flag;

// Shorthands for the common cases.
Response get(const std::string& url, const Headers& headers = {}, long idle_timeout_s = 30);
Response post_json(const std::string& url, const std::string& body, const Headers& headers = {},
                   long idle_timeout_s = 60);

// Percent-encodes a query parameter value (RFC 3986 unreserved characters kept).
std::string url_encode(const std::string& value);
// "a=1&b=2" from ordered pairs, values encoded.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);

// The URL as it may be logged: scheme, host, port and path; no query, no user info.
// "(invalid URL)" when libcurl cannot parse it.
std::string loggable_url(const std::string& url);

// True for a plain http:// URL whose host is not this machine (localhost, 127.0.0.0/8,
// ::1): what is sent there, a key included, crosses the network unencrypted.
bool unencrypted_remote(const std::string& url);

// Replaces every secret of the request (see above) found in `text` with "***".
std::string redact(const std::string& text, const Request& request);

// The message of a failed call for callers that report it: the transport error, or
// "HTTP <status>" with a short, redacted excerpt of the body.
std::string describe_failure(const Response& response, const Request& request);

}  // namespace lumora::http
