/*
 * Sends HTTP requests through libcurl with retries, cancellation, an idle watch, a body size cap
 * and redaction of secrets. perform collects the request's secrets once. For each attempt it then
 * builds a fresh Transfer, which attempt shares with the write, header and progress callbacks
 * through libcurl's user-data pointers. The callbacks record why they stopped a transfer, so
 * attempt can report that kind instead of libcurl's code. After each attempt, retryable and
 * retry_after_ms decide whether and when to try again, and backoff sleeps in slices that a cancel
 * flag can cut short.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcHttp, "http")

namespace lumora::http {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies of failed replies are kept only for their message; never more than this.
constexpr std::size_t kErrorBodyCap = 256 * 1024;
// The upper bound on a server's Retry-After wait, in milliseconds.
constexpr long kMaxRetryAfterMs = 30000;

void global_init() {
    // libcurl's global setup is not thread-safe, so it runs once per process under call_once
    // before the first handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Percent-decoding by libcurl; `form` also reads '+' as a space, as query strings use it.
std::string unescape(const std::string& s, bool form = false) {
    std::string in = s;
    if (form) std::replace(in.begin(), in.end(), '+', ' ');
    int length = 0;
    char* out = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &length);
    // When libcurl cannot decode the text, the input comes back unchanged. Example: 'a%20b+c'
    // decodes to 'a b c' with form set and to 'a b+c' without it.
    if (!out) return s;
    std::string decoded(out, static_cast<std::size_t>(length));
    curl_free(out);
    return decoded;
}

// A URL taken apart by libcurl's URL parser (the one the transfer itself uses).
class ParsedUrl {
  public:
    // CURLU_NON_SUPPORT_SCHEME lets URLs whose schemes libcurl does not handle still parse. ok_ is
    // false when the handle cannot be made or the text is refused.
    explicit ParsedUrl(const std::string& url) : handle_(curl_url()) {
        ok_ = handle_ &&
              curl_url_set(handle_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    ~ParsedUrl() {
        if (handle_) curl_url_cleanup(handle_);
    }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;

    bool ok() const { return ok_; }
    // The part as written in the URL; empty when absent.
    std::string part(CURLUPart which) const {
        if (!ok_) return std::string();
        char* value = nullptr;
        if (curl_url_get(handle_, which, &value, 0) != CURLUE_OK || !value) return std::string();
        std::string out(value);
        curl_free(value);
        return out;
    }
    // The URL without user info, query and fragment.
    std::string without_secrets() const {
        if (!ok_) return std::string();
        for (CURLUPart p :
             {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
            curl_url_set(handle_, p, nullptr, 0);
        return part(CURLUPART_URL);
    }

  private:
    CURLU* handle_;
    bool ok_ = false;
};

bool is_secret_header(const std::string& name) {
    const std::string n = lower(name);
    // Matching is case-insensitive and partly by substring, so names such as X-Auth-Token or
    // Client-Secret count as secret.
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-api-key" ||
           n == "api-key" || n.find("token") != std::string::npos || n.find("secret") != std::string::npos;
}

bool is_secret_param(const std::string& name) {
    const std::string n = lower(name);
    // Substring matching makes names such as apikey, access_token or signature count, and likewise
    // any other name that contains one of these words.
    for (const char* w : {"key", "token", "secret", "password", "passwd", "auth", "sig"})
        if (n.find(w) != std::string::npos) return true;
    return false;
}

std::vector<std::string> collect_secrets(const Request& req) {
    // Gathers the texts to hide: the request's explicit secrets, the values of secret headers, the
    // URL password and the values of secret query parameters.
    std::vector<std::string> out;
    auto add = [&](const std::string& v) {
        // Very short values would blank out ordinary words of a message.
        if (v.size() >= 4) out.push_back(v);
    };
    for (const auto& s : req.secrets) add(s);
    for (const auto& [name, value] : req.headers) {
        if (!is_secret_header(name)) continue;
        add(value);
        const auto sp = value.find(' ');
        // For a value such as 'Bearer abc123', the part after the first space is added too, so the
        // bare credential is hidden wherever it appears alone.
        if (sp != std::string::npos) add(trim(value.substr(sp + 1)));
    }
    const ParsedUrl url(req.url);
    if (!url.ok()) {
        // A URL the parser refuses is kept out of every message whole.
        add(req.url);
    } else {
        const std::string password = url.part(CURLUPART_PASSWORD);
        if (!password.empty()) {
            add(password);
            // Both the raw and the percent-decoded forms are added, since a message may carry
            // either.
            add(unescape(password));
        }
        const std::string query = url.part(CURLUPART_QUERY);
        std::size_t pos = 0;
        // pos may reach the size itself, so a trailing '&' yields one last empty pair. The loop
        // ends once pos passes the end.
        while (!query.empty() && pos <= query.size()) {
            auto amp = query.find('&', pos);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(pos, amp - pos);
            const auto eq = pair.find('=');
            if (eq != std::string::npos && is_secret_param(unescape(pair.substr(0, eq), true))) {
                add(pair.substr(eq + 1));
                add(unescape(pair.substr(eq + 1), true));
                // Three spellings of the value are added: as written, form-decoded, and
                // percent-decoded without reading '+' as a space.
                add(unescape(pair.substr(eq + 1)));
            }
            pos = amp + 1;
        }
    }
    // Longest first, so a secret that contains a shorter one is replaced whole. With 'abcd' and
    // 'abcdef', replacing 'abcd' first would leave the 'ef' of the longer one visible.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string redact_with(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        std::size_t pos = 0;
        while ((pos = text.find(s, pos)) != std::string::npos) {
            text.replace(pos, s.size(), "***");
            // Searching resumes after the inserted '***', so the replacement itself is never
            // searched again.
            pos += 3;
        }
    }
    return text;
}

// Per-attempt state shared by attempt and the three callbacks. perform makes a fresh one for each
// attempt, so the counters start at zero.
struct Transfer {
    const Request* req = nullptr;
    Response* resp = nullptr;
    CURL* curl = nullptr;
    std::size_t received = 0;          // body bytes of this attempt
    std::size_t ok_received = 0;       // body bytes of a 2xx reply
    bool delivered = false;            // some bytes went to on_chunk
    std::exception_ptr chunk_failure;  // thrown by on_chunk; rethrown once libcurl has returned
    ErrorKind abort_reason = ErrorKind::None;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_dl = 0, last_ul = 0;
    const std::atomic<bool>* cancel = nullptr;  // the request's flag, else the thread's scope

    bool cancelled() const { return cancel && cancel->load(); }
};

long current_status(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * nmemb;
    // Returning fewer bytes than offered makes libcurl stop the transfer with a write error.
    // abort_reason records why, and attempt reports that kind in place of the libcurl code.
    if (t->cancelled()) {
        t->abort_reason = ErrorKind::Cancelled;
        return 0;
    }
    t->last_activity = Clock::now();
    t->received += n;
    const long status = current_status(t->curl);
    const bool success = status >= 200 && status < 300;
    // The cap counts every body byte of the attempt, including the bodies of error replies, and it
    // is checked before any byte is handed on.
    if (t->received > t->req->max_body_bytes) {
        t->abort_reason = ErrorKind::TooLarge;
        return 0;
    }
    if (success) {
        t->ok_received += n;
        // When on_chunk is set, a 2xx body goes to it and is not kept in resp.body. Without
        // on_chunk the body is appended below.
        if (t->req->on_chunk) {
            t->delivered = true;
            // An exception must not unwind through libcurl: it is carried out and rethrown.
            bool go_on = false;
            try {
                go_on = t->req->on_chunk(data, n);
            } catch (...) {
                t->chunk_failure = std::current_exception();
            }
            // A false answer and a thrown exception both stop the transfer as Aborted. perform
            // then rethrows the stored exception.
            if (!go_on) {
                t->abort_reason = ErrorKind::Aborted;
                return 0;
            }
            return n;
        }
    } else if (t->resp->body.size() >= kErrorBodyCap) {
        return n;  // the message is in the first part; drop the rest
    }
    t->resp->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * nitems;
    t->last_activity = Clock::now();
    const std::string line(data, n);
    // Status lines of redirects and interim replies also arrive here, so clearing keeps only the
    // final reply's headers.
    if (line.rfind("HTTP/", 0) == 0) {
        t->resp->headers.clear();  // a new status line (redirect or 100 Continue)
        return n;
    }
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are skipped.
    if (colon != std::string::npos)
        t->resp->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
}

// libcurl calls this periodically even while no data moves, which is what lets the idle watch
// fire. A non-zero return aborts the transfer.
int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->cancelled()) {
        t->abort_reason = ErrorKind::Cancelled;
        return 1;
    }
    const auto now = Clock::now();
    // Only a change in the transferred byte counts counts as activity here. The write and header
    // callbacks also refresh last_activity.
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
    }
    const long idle = t->req->idle_timeout_s;
    // An idle_timeout_s of 0 or less turns the watch off.
    if (idle > 0 && now - t->last_activity >= std::chrono::seconds(idle)) {
        t->abort_reason = ErrorKind::Timeout;
        return 1;
    }
    return 0;
}

// Only resolve failures, connect failures and libcurl's own time-outs get kinds of their own.
// Every other failure is Transport.
ErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ErrorKind::None;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        default:
            return ErrorKind::Transport;
    }
}

// TLS failures are recognised by their code whatever the kind. Other codes map to Refused only
// when the kind is Connect.
FailureCause cause_of(CURLcode code, ErrorKind kind) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureCause::Resolve;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return FailureCause::Tls;
        default:
            return kind == ErrorKind::Connect ? FailureCause::Refused : FailureCause::Other;
    }
}

// A connection dropped before any byte came back is as good as a refused one.
bool dropped_early(CURLcode code, const Transfer& t) {
    // A reply with no status and no body bytes, ended by getting nothing or by a send or receive
    // error, is reported as a connection error. That also makes it retryable.
    return t.received == 0 && current_status(t.curl) == 0 &&
           (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR);
}

std::string kind_text(ErrorKind k, const Request& req) {
    switch (k) {
        case ErrorKind::Connect:
            return "Connection error";
        case ErrorKind::Timeout:
            return "Request timed out (no data for " + std::to_string(req.idle_timeout_s) + " s)";
        case ErrorKind::Cancelled:
            return "Request cancelled";
        case ErrorKind::TooLarge:
            return "Response body exceeds " + std::to_string(req.max_body_bytes) + " bytes";
        case ErrorKind::Aborted:
            return "Request aborted by the receiver";
        case ErrorKind::Transport:
            return "Transport error";
        case ErrorKind::None:
            break;
    }
    return std::string();
}

void attempt(const Request& req, Response& resp, Transfer& t, const std::vector<std::string>& secrets) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        resp.error_kind = ErrorKind::Transport;
        resp.error = "Transport error: cannot create a transfer";
        return;
    }
    t.curl = curl;
    // libcurl writes its detailed failure text here. The buffer lives in this call, so it outlasts
    // the handle, which is cleaned up at the end.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // An empty 'Expect:' header stops libcurl from sending Expect: 100-continue and waiting for
    // the interim reply before it sends a body.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals, which it would otherwise use for name-resolution time-outs
    // and which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The same protocol list applies to redirects, so a redirect cannot switch to a protocol the
    // request did not allow.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Loopback hosts never go through a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // A value of 0 leaves libcurl's own connect time-out in place.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, req.connect_timeout_s > 0 ? req.connect_timeout_s : 0L);
    if (req.total_timeout_s > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.total_timeout_s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        // Any method other than GET, HEAD and POST is sent as a custom verb, and it carries a body
        // only when req.body is non-empty. POST always sends a body, possibly an empty one.
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" || !req.body.empty()) {
            // libcurl reads the body from req.body during the transfer without copying it, which
            // works because req outlives this call. The explicit size lets bodies contain zero
            // bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }

    t.last_activity = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    // The status is read even after a failure. It is non-zero when a status line arrived before
    // the transfer broke.
    resp.status = current_status(curl);
    if (code != CURLE_OK) {
        // A reason set by a callback wins over the libcurl code, which in that case only says that
        // a callback stopped the transfer.
        ErrorKind kind = t.abort_reason != ErrorKind::None ? t.abort_reason : classify(code);
        if (kind == ErrorKind::Transport && dropped_early(code, t)) kind = ErrorKind::Connect;
        resp.error_kind = kind;
        resp.cause = cause_of(code, kind);
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        // libcurl's text for a callback abort adds nothing, so it is dropped.
        if (t.abort_reason != ErrorKind::None) detail.clear();
        // libcurl's own time-outs (connect, total) are not the idle watch: its text says which.
        const std::string head = kind == ErrorKind::Timeout && t.abort_reason == ErrorKind::None
                                     ? std::string("Request timed out")
                                     : kind_text(kind, req);
        // libcurl's detail can include the URL or the server's words, so the whole message is
        // redacted.
        resp.error = redact_with(head + (detail.empty() ? std::string() : ": " + trim(detail)), secrets);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

bool retryable(const Response& r, const Transfer& t) {
    // Once bytes have gone to on_chunk or a 2xx body has begun, a retry could repeat data, so such
    // an attempt is never retried.
    if (t.delivered || t.ok_received > 0) return false;
    switch (r.error_kind) {
        case ErrorKind::Connect:
        case ErrorKind::Timeout:
            return true;
        case ErrorKind::None:
            // A completed transfer is retried for 408, 429 and any 5xx status.
            return r.status == 408 || r.status == 429 || r.status >= 500;
        default:
            return false;
    }
}

long retry_after_ms(const Response& r) {
    const std::string v = r.header("Retry-After");
    // Only the delta-seconds form is read. An HTTP-date, or any text with a non-digit, gives 0, so
    // the backoff delay alone applies.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
        return 0;
    try {
        // The value is capped, so 'Retry-After: 120' gives 30000. A value too large for long makes
        // stol throw and counts as 0.
        return std::min<long>(std::stol(v) * 1000, kMaxRetryAfterMs);
    } catch (...) {
        return 0;
    }
}

// Sleeps in short slices so a raised cancel flag ends the wait quickly.
bool backoff(long ms, const std::atomic<bool>* cancel) {
    // Returns false when the flag was raised during the wait or is raised at its end.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (cancel && cancel->load()) return false;
        // Each slice is at most 20 ms. A wait of 0 ms returns at once, because the loop is never
        // entered.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(20, ms)));
    }
    return !(cancel && cancel->load());
}

}  // namespace

// The lookup is case-insensitive and the first matching header wins. A missing header gives an
// empty string.
std::string Response::header(const std::string& name) const {
    const std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return std::string();
}

Response perform(const Request& req) {
    // When the request has no flag of its own, the calling thread's job flag is used, if there is
    // one.
    const std::atomic<bool>* cancel = req.cancel ? req.cancel : jobs::thread_cancel_flag();
    Response resp;
    if (cancel && cancel->load()) {
        // Cancelled before it began: nothing is sent.
        resp.error_kind = ErrorKind::Cancelled;
        resp.error = kind_text(ErrorKind::Cancelled, req);
        return resp;
    }
    global_init();
    // Secrets are collected once and serve all attempts.
    const std::vector<std::string> secrets = collect_secrets(req);
    const std::string where = req.method + " " + loggable_url(req.url);
    // The delay doubles after each retry, so a base of 500 ms gives waits of at least 500, 1000
    // and 2000 ms.
    long delay = std::max<long>(0, req.retry_base_delay_ms);
    // n counts the attempts made before this one, so with max_retries set to 2 there are at most
    // three attempts.
    for (int n = 0;; ++n) {
        resp = Response();
        resp.attempts = n + 1;
        Transfer t;
        t.req = &req;
        t.resp = &resp;
        t.cancel = cancel;
        attempt(req, resp, t, secrets);
        // An exception from on_chunk ends perform at once, before any retry decision.
        if (t.chunk_failure) std::rethrow_exception(t.chunk_failure);
        if (!retryable(resp, t) || n >= req.max_retries) break;
        // Waits for the longer of the backoff delay and the server's Retry-After.
        const long wait = std::max(delay, retry_after_ms(resp));
        // The error text comes from attempt, which redacts it, and the URL goes through
        // loggable_url, so the warning carries neither the URL's secrets nor the request's.
        const std::string why = resp.transport_ok() ? "HTTP " + std::to_string(resp.status) : resp.error;
        qCWarning(lcHttp).noquote() << QString::fromStdString(
            where + " failed (" + why + "), retry " + std::to_string(n + 1) + "/" +
            std::to_string(req.max_retries) + " in " + std::to_string(wait) + " ms");
        // A cancel during the wait replaces the failed attempt's result with a Cancelled one.
        if (!backoff(wait, cancel)) {
            resp.error_kind = ErrorKind::Cancelled;
            resp.error = kind_text(ErrorKind::Cancelled, req);
            break;
        }
        delay *= 2;
    }
    return resp;
}

Response get(const std::string& url, const Headers& headers, long idle_timeout_s) {
    Request r;
    r.url = url;
    r.headers = headers;
    r.idle_timeout_s = idle_timeout_s;
    return perform(r);
}

Response post_json(const std::string& url, const std::string& body, const Headers& headers,
                   long idle_timeout_s) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    r.idle_timeout_s = idle_timeout_s;
    return perform(r);
}

std::string url_encode(const std::string& value) {
    char* out = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    // A null result from libcurl is reported as an allocation error.
    if (!out) throw std::bad_alloc();
    std::string encoded(out);
    curl_free(out);
    return encoded;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        // Keys and values are both percent-encoded, so an '&' or '=' inside them cannot split a
        // pair. The order of params is kept.
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

std::string loggable_url(const std::string& url) {
    const ParsedUrl parsed(url);
    // A URL that does not parse is never echoed; only this placeholder is returned.
    if (!parsed.ok()) return "(invalid URL)";
    return parsed.without_secrets();
}

bool unencrypted_remote(const std::string& url) {
    const ParsedUrl parsed(url);
    if (!parsed.ok() || lower(parsed.part(CURLUPART_SCHEME)) != "http") return false;
    const std::string host = lower(parsed.part(CURLUPART_HOST));
    // Only plain http to a non-loopback host counts. https, other schemes and URLs that do not
    // parse all give false, and any 127.x.x.x host counts as loopback.
    const bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
    return !loopback;
}

std::string redact(const std::string& text, const Request& request) {
    return redact_with(text, collect_secrets(request));
}

std::string describe_failure(const Response& r, const Request& request) {
    // A transport failure already has its redacted message.
    if (!r.transport_ok()) return r.error;
    std::string msg = "HTTP " + std::to_string(r.status);
    std::string excerpt = trim(r.body);
    if (!excerpt.empty()) {
        // The excerpt is capped at 300 code points, counted as characters rather than bytes. It is
        // then made valid UTF-8 before the whole message is redacted.
        if (text::code_point_count(excerpt) > 300) excerpt = text::left(excerpt, 300) + "...";
        excerpt = text::sanitize_utf8(excerpt);
        msg += " - " + excerpt;
    }
    return redact(msg, request);
}

}  // namespace lumora::http
