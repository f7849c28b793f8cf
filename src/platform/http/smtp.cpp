/*
 * Sends one mail message through libcurl's SMTP support and turns the outcome into a Result. send
 * builds the smtp or smtps URL, feeds the message to libcurl through on_read and an Upload cursor,
 * keeps the server's last reply line through on_debug, and maps the libcurl code with classify.
 * Every error text and server reply goes through scrub before it is stored or logged, so the
 * password and its Base64 forms become "***".
 */
#include "platform/http/smtp.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QLoggingCategory>
#include <cstring>
#include <mutex>

Q_LOGGING_CATEGORY(lcSmtp, "smtp")

namespace lumora::smtp {
namespace {

// Read cursor over the message being uploaded; data points at Request::message, which must outlive
// the transfer.
struct Upload {
    const std::string* data;
    std::size_t offset = 0;
};

// Copies at most size*nitems bytes from the current offset and advances it; returning 0 at the end
// tells libcurl the upload is complete. For a 10-byte message and a 4-byte buffer it returns 4, 4,
// 2, then 0.
size_t on_read(char* buffer, size_t size, size_t nitems, void* userp) {
    auto* up = static_cast<Upload*>(userp);
    const std::size_t room = size * nitems;
    const std::size_t left = up->data->size() - up->offset;
    const std::size_t n = left < room ? left : room;
    std::memcpy(buffer, up->data->data() + up->offset, n);
    up->offset += n;
    return n;
}

// Only what the server says is kept; lines this side sends (AUTH among them) are never looked at.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
    // Each non-empty incoming line overwrites the one before, so after the transfer userp holds
    // the server's last reply; libcurl requires the callback to return 0.
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) *static_cast<std::string*>(userp) = line;
    return 0;
}

std::string scrub(std::string text, const Request& r) {
    std::vector<std::string> secrets;
    // The plain password is matched only when it has at least 4 characters; the two Base64 forms
    // below are always added.
    if (r.password.size() >= 4) secrets.push_back(r.password);
    // "\0user\0password" in Base64 is the AUTH PLAIN credential, so it is masked even if it turns
    // up in a reply or error text.
    const QByteArray plain = QByteArray(1, '\0') + QByteArray::fromStdString(r.username) +
                             QByteArray(1, '\0') + QByteArray::fromStdString(r.password);
    secrets.push_back(plain.toBase64().toStdString());
    secrets.push_back(QByteArray::fromStdString(r.password).toBase64().toStdString());
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        // The search resumes just past the inserted "***", so a replacement is never scanned
        // again; secrets are removed in the order they were pushed.
        for (std::size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos; pos += 3)
            text.replace(pos, s.size(), "***");
    }
    return text;
}

Failure classify(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_OK:
            return Failure::None;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Failure::Connect;
        // A time-out with zero connect time means the connection never completed, so it counts as
        // Connect; after connecting it is Timeout.
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0 ? Failure::Connect : Failure::Timeout;
        }
        case CURLE_LOGIN_DENIED:
            return Failure::Login;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_USE_SSL_FAILED:
            return Failure::Tls;
        default:
            return Failure::Other;
    }
}

}  // namespace

Result send(const Request& request) {
    static std::once_flag once;
    // libcurl's global init must run once before any easy handle is used; call_once keeps that
    // true when several threads send at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Result result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.failure = Failure::Other;
        result.error = "cannot start libcurl";
        return result;
    }
    const bool implicit = request.security == Security::ImplicitTls;
    const std::string url =
        std::string(implicit ? "smtps://" : "smtp://") + request.host + ":" + std::to_string(request.port);
    // errbuf, last_reply, upload, rcpts and from are read by libcurl during curl_easy_perform, so
    // they must live until it returns.
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string last_reply;
    Upload upload{&request.message};
    curl_slist* rcpts = nullptr;
    // Each recipient becomes an angle-bracketed RCPT TO address; an empty list leaves rcpts null.
    for (const auto& r : request.recipients) rcpts = curl_slist_append(rcpts, ("<" + r + ">").c_str());
    const std::string from = "<" + request.envelope_from + ">";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Plain SMTP is only a way in: the session must become TLS before anything is sent.
    if (!implicit) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.timeout_s);
    // Both limits use timeout_s, so the whole send, connecting included, ends after that many
    // seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_s);
    // Keeps libcurl from using signals for its time-outs, which is required when it runs on worker
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &last_reply);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed

    const CURLcode code = curl_easy_perform(curl);
    // classify reads the connect time from the handle, so it must run before curl_easy_cleanup.
    result.failure = classify(code, curl);
    if (code != CURLE_OK) {
        // libcurl's detailed message is preferred; curl_easy_strerror is the fallback when the
        // buffer stayed empty.
        result.error =
            scrub(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)), request);
        result.server_reply = scrub(last_reply, request);
        qCWarning(lcSmtp).noquote() << "SMTP" << QString::fromStdString(request.host) << request.port
                                    << "failed:" << QString::fromStdString(result.error);
    }
    curl_slist_free_all(rcpts);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace lumora::smtp
