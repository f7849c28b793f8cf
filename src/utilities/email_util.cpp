/*
 * Sends mail for the agent over SMTP, with credentials from the environment table. send_email
 * checks its inputs and picks the server from MAIL_SERVER and MAIL_PORT or from the sender's
 * domain. It then reads the attachments, builds a MIME message with build_message and passes it to
 * smtp::send, mapping each failure kind to a Chinese text. Every failure text goes through
 * failure(), which also logs it. The helpers encode header values and attachment names and wrap
 * Base64 bodies into lines.
 */
#include "utilities/email_util.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/env_table.h"
#include "platform/http/smtp.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcEmailUtil, "email_util")

namespace lumora::email_util {
namespace {

const char* const kNoCredentials =
    "邮件发送失败：未配置邮箱凭据。请在 coreball/.env 中设置 MAIL_USERNAME 和 "
    "MAIL_PASSWORD（QQ邮箱需使用授权码）。";

struct ProviderRow {
    const char* domain;
    const char* host;
    int port;
};

// Known providers, matched by exact lower-case domain. Whether a port uses implicit TLS or
// STARTTLS is decided later by SendOptions::implicit_tls_ports, not by this table.
const ProviderRow kProviders[] = {
    {"qq.com", "smtp.qq.com", 465},
    {"163.com", "smtp.163.com", 465},
    {"126.com", "smtp.126.com", 465},
    {"gmail.com", "smtp.gmail.com", 587},
    {"outlook.com", "smtp.office365.com", 587},
    {"hotmail.com", "smtp.office365.com", 587},
};

// Each item is trimmed and empty items are dropped, so "a@x, ,b@y," gives two addresses and an
// empty text gives none. The <= bound lets the item after the last comma be read.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text::strip(text.substr(pos, comma - pos));
        if (!item.empty()) out.push_back(item);
        pos = comma + 1;
    }
    return out;
}

using lumora::text::join;

bool has_line_break(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

std::string lower(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

// Accepts printable ASCII only; a tab or any byte of a multibyte character makes the caller encode
// the text instead.
bool plain_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Base64 split into lines of at most 76 characters, each ended by CRLF, the limit MIME sets for
// encoded lines; empty data yields an empty text.
std::string base64_lines(const std::string& data) {
    const QByteArray b64 = QByteArray::fromStdString(data).toBase64();
    std::string out;
    out.reserve(b64.size() + b64.size() / 38 + 2);
    for (int i = 0; i < b64.size(); i += 76) {
        out.append(b64.constData() + i,
                   static_cast<std::size_t>(std::min(76, static_cast<int>(b64.size()) - i)));
        out += "\r\n";
    }
    return out;
}

// A filename parameter: quoted when it is plain ASCII, else RFC 2231's percent-encoded form.
std::string filename_param(const std::string& name) {
    // Example: "report.pdf" or "a b.pdf" stays quoted. "报告.pdf", or a name containing a quote or
    // backslash, takes the percent form, where each UTF-8 byte other than a letter, a digit or one
    // of the listed marks becomes %XX.
    bool simple = plain_ascii(name);
    for (char c : name)
        if (c == '"' || c == '\\') simple = false;
    if (simple) return "filename=\"" + name + "\"";
    static const char* hex = "0123456789ABCDEF";
    std::string out = "filename*=utf-8''";
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A Base64 part never holds more than two '=' in a row, so this boundary's run of fifteen cannot
// occur inside an encoded part. The 24 random hex digits set one message's boundary apart from
// another's.
std::string random_boundary() {
    static const char* hex = "0123456789abcdef";
    std::string b = "===============lumora";
    for (int i = 0; i < 24; ++i) b += hex[QRandomGenerator::global()->bounded(16)];
    return b + "==";
}

std::string failure(const std::string& text) {
    qCCritical(lcEmailUtil).noquote() << QString::fromStdString(text);
    return text;
}

}  // namespace

std::optional<MailServer> provider_server(const std::string& address) {
    const auto at = address.find('@');
    if (at == std::string::npos) return std::nullopt;
    const std::string domain = lower(text::strip(address.substr(at + 1)));
    for (const auto& row : kProviders)
        if (domain == row.domain) return MailServer{row.host, row.port};
    return std::nullopt;
}

// A body whose trimmed text starts with '<' counts as HTML and is returned unchanged. Otherwise
// each newline becomes <br>, the text is wrapped in a styled div, and all other characters are
// copied as they are.
std::string html_body(const std::string& body) {
    const QString trimmed = QString::fromStdString(text::strip(body)).toLower();
    if (trimmed.startsWith('<')) return body;
    std::string html;
    for (char c : body) {
        if (c == '\n')
            html += "<br>";
        else
            html += c;
    }
    return "<div style='font-family:Microsoft YaHei,sans-serif;line-height:1.6;'>" + html + "</div>";
}

// Produces RFC 2047 Base64 words joined by CRLF and a space, so a long value is folded over
// several header lines. An empty text still yields one empty word, so the header keeps a value.
std::string encoded_words(const std::string& text) {
    // 45 bytes make 60 Base64 characters: with "=?utf-8?B?" and "?=" a word stays within 75.
    constexpr std::size_t kChunk = 45;
    const std::string clean = text::sanitize_utf8(text);
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < clean.size()) {
        std::size_t end = std::min(pos + kChunk, clean.size());
        // Never split a character between two words.
        while (end < clean.size() && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
        const QByteArray piece = QByteArray::fromStdString(clean.substr(pos, end - pos));
        words.push_back("=?utf-8?B?" + piece.toBase64().toStdString() + "?=");
        pos = end;
    }
    if (words.empty())
        words.push_back(
            "=?utf-8?B?"
            "?=");
    return join(words, "\r\n ");
}

// Without attachments, the message is one text/html part whose headers follow the top headers
// directly. With attachments, the top headers declare multipart/mixed, and each part follows its
// own boundary line, HTML first, with a closing boundary at the end. To and Cc addresses are
// joined as given, without encoding.
std::string build_message(const MailContent& mail, const std::string& boundary) {
    std::string h;
    const std::string from = mail.sender_name.empty()
                                 ? mail.sender_address
                                 : encoded_words(mail.sender_name) + " <" + mail.sender_address + ">";
    const bool multipart = !mail.attachments.empty();
    if (multipart) h += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "From: " + from + "\r\n";
    h += "To: " + join(mail.to, ", ") + "\r\n";
    h += "Subject: " + (plain_ascii(mail.subject) ? mail.subject : encoded_words(mail.subject)) + "\r\n";
    if (!mail.cc.empty()) h += "Cc: " + join(mail.cc, ", ") + "\r\n";
    if (!mail.date.empty()) h += "Date: " + mail.date + "\r\n";

    const std::string html_part =
        "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64_lines(mail.html);
    if (!multipart) return h + html_part;

    // The blank line ends the top headers; in the single-part case, the blank line inside
    // html_part does that job.
    std::string m = h + "\r\n";
    m += "--" + boundary + "\r\n" + html_part;
    for (const auto& a : mail.attachments) {
        m += "--" + boundary + "\r\n";
        m += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
        m += "Content-Disposition: attachment; " + filename_param(a.filename) + "\r\n\r\n";
        m += base64_lines(a.data);
    }
    m += "--" + boundary + "--\r\n";
    return m;
}

std::string send_email(const std::string& to_email, const std::string& subject, const std::string& body,
                       const std::string& sender_name, const std::string& cc, const std::string& attachments,
                       const SendOptions& options) {
    std::string host = "?";
    int port = 0;
    try {
        const std::string username = env::value("MAIL_USERNAME");
        const std::string password = env::value("MAIL_PASSWORD");
        if (username.empty() || password.empty()) return failure(kNoCredentials);

        const auto to = split_list(to_email), copies = split_list(cc), files = split_list(attachments);
        // A line break in a header value would let the text add headers (or SMTP commands) of its own.
        bool unsafe = has_line_break(subject) || has_line_break(sender_name) || has_line_break(username);
        for (const auto& a : to) unsafe = unsafe || has_line_break(a);
        for (const auto& a : copies) unsafe = unsafe || has_line_break(a);
        if (unsafe) return failure("邮件发送失败：主题、发件人名称和邮箱地址中不能含有换行符。");
        if (to.empty()) return failure("邮件发送失败：未提供收件人地址。");

        const std::string server = env::value("MAIL_SERVER"), port_text = env::value("MAIL_PORT");
        // MAIL_SERVER overrides the provider table only when MAIL_PORT is also set. The port must
        // parse as an integer in 1…65535, so "587" passes, while "0" or "abc" fails.
        if (!text::strip(server).empty() && !text::strip(port_text).empty()) {
            bool ok = false;
            port = QString::fromStdString(text::strip(port_text)).toInt(&ok);
            if (!ok || port <= 0 || port > 65535)
                return failure("邮件发送失败: ValueError: MAIL_PORT 不是有效的端口号: '" + port_text + "'");
            host = text::strip(server);
        } else if (const auto row = provider_server(username)) {
            host = row->host;
            port = row->port;
        } else {
            // Another provider's server would be handed this account's password.
            const auto at = username.find('@');
            const std::string domain = at == std::string::npos ? username : username.substr(at + 1);
            return failure("邮件发送失败：无法识别邮箱域名 '" + domain +
                           "'。请在 coreball/.env 中设置 MAIL_SERVER 和 MAIL_PORT。");
        }

        MailContent mail;
        mail.sender_name = sender_name;
        mail.sender_address = username;
        mail.to = to;
        mail.cc = copies;
        mail.subject = subject;
        mail.html = html_body(body);
        mail.date = QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString();
        for (const auto& path : files) {
            QFile f(QString::fromStdString(path));
            // An unreadable attachment is logged and skipped, and the mail is still sent without
            // it. EACCES or ENOENT is only inferred from whether the file exists.
            if (!f.open(QIODevice::ReadOnly)) {
                const int err = f.exists() ? EACCES : ENOENT;
                qCWarning(lcEmailUtil).noquote()
                    << QString::fromStdString("附件 '" + path + "' 读取失败: [Errno " + std::to_string(err) +
                                              "] " + std::strerror(err) + ": '" + path + "'");
                continue;
            }
            mail.attachments.push_back(
                {QFileInfo(f.fileName()).fileName().toStdString(), f.readAll().toStdString()});
        }

        smtp::Request req;
        req.host = host;
        req.port = port;
        // Ports listed in implicit_tls_ports use TLS from the first byte; every other port is
        // upgraded with STARTTLS.
        req.security =
            options.implicit_tls_ports.count(port) ? smtp::Security::ImplicitTls : smtp::Security::StartTls;
        req.username = username;
        req.password = password;
        req.envelope_from = username;
        req.recipients = to;
        // Cc addresses join the envelope recipients, so they receive the mail besides being named
        // in the header.
        req.recipients.insert(req.recipients.end(), copies.begin(), copies.end());
        req.message = build_message(mail, random_boundary());
        req.timeout_s = options.timeout_s;
        req.ca_file = options.ca_file;

        const smtp::Result r = smtp::send(req);
        const std::string where = host + ":" + std::to_string(port);
        switch (r.failure) {
            case smtp::Failure::None:
                break;
            case smtp::Failure::Login:
                return failure("邮件发送失败：SMTP 认证失败，请检查邮箱授权码是否正确。错误: " +
                               (r.server_reply.empty() ? r.error : r.server_reply));
            case smtp::Failure::Connect:
                return failure("邮件发送失败：无法连接到 SMTP 服务器 " + where + "。请检查网络。");
            default: {
                // The labels take the names of Python exception classes, so these texts read like
                // the ones Python's smtplib failures produce.
                const char* type = r.failure == smtp::Failure::Tls       ? "SSLError"
                                   : r.failure == smtp::Failure::Timeout ? "TimeoutError"
                                                                         : "SMTPException";
                std::string message = r.error;
                if (!r.server_reply.empty()) message += " (" + r.server_reply + ")";
                return failure(std::string("邮件发送失败: ") + type + ": " + message);
            }
        }
        std::string result = "邮件发送成功！已发送至: " + join(to, ", ");
        if (!copies.empty()) result += "，抄送: " + join(copies, ", ");
        qCInfo(lcEmailUtil).noquote() << "邮件已发送至" << QString::fromStdString(join(req.recipients, ", "));
        return result;
    } catch (const std::exception& e) {
        // typeid(e).name() is implementation-defined and may be a mangled name.
        return failure(std::string("邮件发送失败: ") + typeid(e).name() + ": " + e.what());
    }
}

}  // namespace lumora::email_util
