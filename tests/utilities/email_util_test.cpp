/*
 * Tests the mail utility in two layers. The first is the pure MIME helpers (HTML wrapping, RFC
 * 2047 words, message building), checked on their returned text. The second is send_email, driven
 * against FakeSmtpServer on localhost in implicit-TLS, STARTTLS and no-TLS modes. Settings reach
 * send_email through the env table (MAIL_USERNAME, MAIL_PASSWORD, MAIL_SERVER, MAIL_PORT), while
 * SendOptions supplies the fake's CA file, the ports that use implicit TLS, and a time-out.
 * Delivered messages are taken back from the fake and, when python3 exists, parsed by Python's
 * email package, so the encoding is judged by an independent reader.
 */
#include "utilities/email_util.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <string>

#include "fakes/fake_smtp_server.h"
#include "platform/child_process.h"
#include "platform/env_table.h"
#include "platform/json_file.h"
#include "support/test_support.h"

namespace mail = lumora::email_util;
namespace env = lumora::env;
using lumora::fakes::FakeSmtpServer;
using lumora::test::temp_root;
using lumora::test::write_file;

namespace {

// These are the credentials the fake accepts; one test passes a wrong password to reach the 535
// path.
const std::string kUser = "me@example.org";
const std::string kPassword = "s3cret-auth-code";

// Decodes every RFC 2047 word of a header value (what a mail reader shows).
std::string decode_words(const std::string& value) {
    // Only base64 words in utf-8 are matched, case-insensitively. Any text between words, such as
    // folding whitespace, is dropped, so the result is just the decoded bytes joined together.
    static const QRegularExpression word(R"(=\?utf-8\?B\?([A-Za-z0-9+/=]*)\?=)",
                                         QRegularExpression::CaseInsensitiveOption);
    std::string out;
    auto it = word.globalMatch(QString::fromStdString(value));
    while (it.hasNext()) out += QByteArray::fromBase64(it.next().captured(1).toLatin1()).toStdString();
    return out;
}

std::string header(const std::string& message, const std::string& name) {
    // Looks only at the header block before the first blank line. A name is found either after a
    // CRLF or at the very start, and the match on "Name: " is case-sensitive.
    const std::string head = message.substr(0, message.find("\r\n\r\n"));
    const auto at = head.find("\r\n" + name + ": ") != std::string::npos ? head.find("\r\n" + name + ": ") + 2
                    : head.rfind(name + ": ", 0) == 0                    ? 0
                                                                         : std::string::npos;
    // A missing header gives an empty string, which is how the test checks that Cc is absent.
    if (at == std::string::npos) return std::string();
    std::string value;
    std::size_t pos = at + name.size() + 2;
    while (true) {  // unfold continuation lines
        const auto end = head.find("\r\n", pos);
        value += head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A following line that starts with a space is a continuation. The CRLF is removed, but
        // the leading space is kept in the value.
        if (end == std::string::npos || head.compare(end + 2, 1, " ") != 0) break;
        pos = end + 2;
    }
    return value;
}

// Points send_email at the fake through the env table; the default password matches the fake's.
void use_server(const FakeSmtpServer& fake, const std::string& password = kPassword) {
    env::set("MAIL_USERNAME", kUser);
    env::set("MAIL_PASSWORD", password);
    env::set("MAIL_SERVER", "127.0.0.1");
    env::set("MAIL_PORT", std::to_string(fake.port()));
}

mail::SendOptions options_for(const FakeSmtpServer& fake, bool implicit) {
    mail::SendOptions o;
    // With implicit set, the fake's port is the only one treated as TLS from the first byte.
    // Otherwise the client has to upgrade with STARTTLS.
    o.implicit_tls_ports = implicit ? std::set<int>{fake.port()} : std::set<int>{};
    o.ca_file = fake.ca_file();
    o.timeout_s = 5;
    return o;
}

// A tiny PDF with bytes of every value, so any re-encoding shows.
QByteArray pdf_bytes() {
    QByteArray pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << >> endobj\n";
    // Every byte value from 0 to 255 follows the header, so NUL, CR, LF and high bytes must all
    // survive encoding.
    for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
    return pdf + "\n%%EOF\n";
}

// Python's email package reads the message back; nothing of ours takes part in the decoding.
std::optional<lumora::json> parse_with_python(const std::string& message) {
    // Returns nullopt so the caller can skip the check when python3 is absent.
    if (QStandardPaths::findExecutable("python3").isEmpty()) return std::nullopt;
    const QString path = temp_root() + "/received.eml";
    write_file(path, QByteArray::fromStdString(message));
    const char* script = R"PY(
import email, json, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.default)
print(json.dumps({
  "subject": str(m["subject"]),
  "from_name": m["from"].addresses[0].display_name,
  "from_addr": m["from"].addresses[0].addr_spec,
  "to": [a.addr_spec for a in m["to"].addresses],
  "cc": [a.addr_spec for a in m["cc"].addresses] if m["cc"] else [],
  "html": m.get_body(("html",)).get_content(),
  "attachments": [[p.get_filename(), p.get_payload(decode=True).hex()] for p in m.iter_attachments()],
}))
)PY";
    lumora::proc::RunOptions o;
    // -I runs Python isolated from user site and PYTHON* environment settings. The script prints
    // one JSON object of the parsed fields.
    o.argv = {"python3", "-I", "-c", script, path.toStdString()};
    o.timeout_ms = 20000;
    const auto r = lumora::proc::run(o);
    // A failed script is reported with its stderr, and parse then sees whatever was printed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lumora::jsonfile::parse(r.out);
}

}  // namespace

TEST(EmailMime, HtmlBodyRule) {
    const std::string div = "<div style='font-family:Microsoft YaHei,sans-serif;line-height:1.6;'>";
    // Plain text has its newlines turned into <br> inside a styled div.
    EXPECT_EQ(mail::html_body("第一行\n第二行"), div + "第一行<br>第二行</div>");
    // Text that starts with a tag after leading spaces, in any letter case, is returned unchanged.
    EXPECT_EQ(mail::html_body("  <P>hi</p>"), "  <P>hi</p>");
    // A '<' that is not at the start does not count as HTML, and it is not escaped.
    EXPECT_EQ(mail::html_body("a < b"), div + "a < b</div>");
}

TEST(EmailMime, EncodedWordsStayShortAndKeepCharactersWhole) {
    // Four CJK characters are 12 UTF-8 bytes, which base64 turns into 16 characters in a single
    // word.
    EXPECT_EQ(mail::encoded_words("知识助手"), "=?utf-8?B?55+l6K+G5Yqp5omL?=");
    const std::string long_name = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十abc";
    const std::string folded = mail::encoded_words(long_name);
    // Folded lines stay within 76 characters, which forces this 33-character name into more than
    // one word.
    for (const auto& line : QString::fromStdString(folded).split("\r\n")) EXPECT_LE(line.size(), 76);
    EXPECT_GT(QString::fromStdString(folded).count("=?utf-8?B?"), 1);
    // Each word decodes on its own to whole characters.
    for (const auto& w : QString::fromStdString(folded).split("\r\n "))
        EXPECT_FALSE(QString::fromUtf8(QByteArray::fromStdString(decode_words(w.toStdString())))
                         .contains(QChar(0xFFFD)));
    // Joined together, the words give back the full name.
    EXPECT_EQ(decode_words(folded), long_name);
}

TEST(EmailMime, MessageWithAttachmentsDecodesBack) {
    mail::MailContent m;
    m.sender_name = "知识助手";
    m.sender_address = "me@qq.com";
    m.to = {"a@x.org", "b@y.org"};
    m.cc = {"c@z.org"};
    m.subject = "周报：第 3 周";
    m.html = mail::html_body("你好\n世界");
    m.attachments = {{"报告.pdf", pdf_bytes().toStdString()}, {"plain \"q\".txt", "hi"}};
    // A fixed boundary makes the Content-Type header and the closing delimiter predictable.
    const std::string msg = mail::build_message(m, "BOUNDARY42");
    // The display name is encoded, but the address stays plain.
    EXPECT_EQ(header(msg, "From"), "=?utf-8?B?55+l6K+G5Yqp5omL?= <me@qq.com>");
    EXPECT_EQ(header(msg, "To"), "a@x.org, b@y.org");
    EXPECT_EQ(header(msg, "Cc"), "c@z.org");
    EXPECT_EQ(decode_words(header(msg, "Subject")), "周报：第 3 周");
    EXPECT_EQ(header(msg, "Content-Type"), "multipart/mixed; boundary=\"BOUNDARY42\"");
    // Attachment names use RFC 2231 percent-encoding, which covers both the UTF-8 name and the
    // space and quotes of the second name.
    EXPECT_NE(msg.find("Content-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf"),
              std::string::npos);
    EXPECT_NE(msg.find("Content-Disposition: attachment; filename*=utf-8''plain%20%22q%22.txt"),
              std::string::npos);
    // The first 76 base64 characters of the PDF appear unbroken in the message.
    EXPECT_NE(msg.find(pdf_bytes().toBase64().left(76).toStdString()), std::string::npos);
    // The message ends with the closing delimiter and a CRLF.
    EXPECT_EQ(msg.substr(msg.size() - 16), "--BOUNDARY42--\r\n");
    // No LF-LF pair may appear, so blank lines are written with CRLF.
    EXPECT_EQ(msg.find("\n\n"), std::string::npos) << "bare line feeds";

    m.attachments.clear();
    m.cc.clear();
    m.subject = "plain ascii";
    // Without attachments the message is a single text/html part and the boundary argument goes
    // unused. An ASCII subject is left unencoded.
    const std::string single = mail::build_message(m, "unused");
    EXPECT_EQ(header(single, "Subject"), "plain ascii");
    EXPECT_EQ(header(single, "Cc"), "");
    EXPECT_EQ(header(single, "Content-Type"), "text/html; charset=\"utf-8\"");
}

TEST(EmailSend, RefusesBeforeConnecting) {
    // Without credentials the call fails at once with a setup hint.
    EXPECT_EQ(mail::send_email("a@b.c", "s", "b"),
              "邮件发送失败：未配置邮箱凭据。请在 coreball/.env 中设置 MAIL_USERNAME 和 "
              "MAIL_PASSWORD（QQ邮箱需使用授权码）。");
    env::set("MAIL_USERNAME", "me@unknown-provider.example");
    env::set("MAIL_PASSWORD", kPassword);
    // An unknown domain with no server setting asks for MAIL_SERVER and does not fall back to any
    // provider's host.
    const std::string r = mail::send_email("a@b.c", "s", "b");
    EXPECT_NE(r.find("MAIL_SERVER"), std::string::npos) << r;
    EXPECT_EQ(r.find("smtp.qq.com"), std::string::npos) << r;

    env::set("MAIL_USERNAME", "me@qq.com");
    // A CR or LF in the subject, sender name, To or Cc is refused before sending, since it would
    // add headers or SMTP commands; the four calls below cover one field each.
    const std::string injected = "邮件发送失败：主题、发件人名称和邮箱地址中不能含有换行符。";
    EXPECT_EQ(mail::send_email("a@b.c", "hi\r\nBcc: evil@x.org", "b"), injected);
    EXPECT_EQ(mail::send_email("a@b.c", "hi", "b", "名字\nX: y"), injected);
    EXPECT_EQ(mail::send_email("a@b.c\r\nRCPT TO:<evil@x.org>", "hi", "b"), injected);
    EXPECT_EQ(mail::send_email("a@b.c", "hi", "b", "n", "c@d.e\nX-Evil: 1"), injected);
}

TEST(EmailSend, ProviderTableChoosesTheServerUnlessBothSettingsAreSet) {
    // The domain is matched case-insensitively, and the table gives both host and port.
    EXPECT_EQ(mail::provider_server("Me@QQ.com")->host, "smtp.qq.com");
    EXPECT_EQ(mail::provider_server("me@qq.com")->port, 465);
    EXPECT_EQ(mail::provider_server("me@gmail.com")->port, 587);
    EXPECT_EQ(mail::provider_server("me@hotmail.com")->host, mail::provider_server("me@outlook.com")->host);
    // An address without '@' has no entry.
    EXPECT_FALSE(mail::provider_server("no-at-sign"));

    // MAIL_SERVER alone is not enough: the table decides (and the table's host cannot be reached here).
    FakeSmtpServer fake(FakeSmtpServer::Mode::ImplicitTls, kUser, kPassword);
    env::set("MAIL_USERNAME", "me@163.com");
    env::set("MAIL_PASSWORD", kPassword);
    env::set("MAIL_SERVER", "127.0.0.1");
    mail::SendOptions o = options_for(fake, true);
    o.timeout_s = 3;
    // Overriding the table needs both MAIL_SERVER and MAIL_PORT, and only the server is set here.
    // The call therefore goes to the table's host and port, fails, and names them in the error,
    // while the fake receives nothing.
    const std::string r = mail::send_email("a@b.c", "s", "b", "n", "", "", o);
    EXPECT_TRUE(fake.mails().empty());
    EXPECT_NE(r.find("smtp.163.com:465"), std::string::npos) << r;
}

TEST(EmailSend, DeliversOverImplicitTlsAndReadsBackIntact) {
    FakeSmtpServer fake(FakeSmtpServer::Mode::ImplicitTls, kUser, kPassword);
    use_server(fake);
    const QString pdf = temp_root() + "/季度报告.pdf";
    write_file(pdf, pdf_bytes());
    const std::string missing = (temp_root() + "/missing.bin").toStdString();
    // The trailing comma in the To list adds no empty recipient. The missing attachment path is
    // skipped, while the existing PDF is sent.
    const std::string r =
        mail::send_email("to1@x.org, to2@y.org,", "本周总结", "第一行\n第二行", "知识助手", "cc@z.org",
                         pdf.toStdString() + "," + missing, options_for(fake, true));
    EXPECT_EQ(r, "邮件发送成功！已发送至: to1@x.org, to2@y.org，抄送: cc@z.org");
    const auto mails = fake.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].over_tls);
    EXPECT_EQ(mails[0].login, kUser);
    EXPECT_EQ(mails[0].from, kUser);
    // The envelope lists every To and Cc address, and MAIL FROM is the login user rather than the
    // display name.
    EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"to1@x.org", "to2@y.org", "cc@z.org"}));
    // The reply never echoes the password.
    EXPECT_EQ(r.find(kPassword), std::string::npos);

    const auto parsed = parse_with_python(mails[0].data);
    // Expectations already recorded above still count when this skip is taken.
    if (!parsed) GTEST_SKIP() << "python3 is not installed: the standard MIME parser check is skipped";
    const auto& p = *parsed;
    EXPECT_EQ(p["subject"], "本周总结");
    EXPECT_EQ(p["from_name"], "知识助手");
    EXPECT_EQ(p["from_addr"], kUser);
    EXPECT_EQ(p["to"], lumora::json::parse(R"(["to1@x.org","to2@y.org"])"));
    EXPECT_EQ(p["cc"], lumora::json::parse(R"(["cc@z.org"])"));
    EXPECT_EQ(p["html"], mail::html_body("第一行\n第二行"));
    ASSERT_EQ(p["attachments"].size(), 1u);
    EXPECT_EQ(p["attachments"][0][0], "季度报告.pdf");
    // Comparing hex proves the attachment bytes arrived unchanged.
    EXPECT_EQ(p["attachments"][0][1], pdf_bytes().toHex().toStdString());
}

TEST(EmailSend, StartTlsIsRequiredBeforeLogin) {
    {
        FakeSmtpServer fake(FakeSmtpServer::Mode::StartTls, kUser, kPassword);
        use_server(fake);
        EXPECT_EQ(mail::send_email("a@x.org", "s", "<p>hi</p>", "Lumora", "", "", options_for(fake, false)),
                  "邮件发送成功！已发送至: a@x.org");
        ASSERT_EQ(fake.mails().size(), 1u);
        EXPECT_TRUE(fake.mails()[0].over_tls);
        const auto cmds = fake.commands();
        // Both indexes start at size, so a command that never appears keeps that value; the loop
        // records the first STARTTLS and the first AUTH.
        std::size_t starttls = cmds.size(), auth = cmds.size();
        for (std::size_t i = 0; i < cmds.size(); ++i) {
            if (cmds[i] == "STARTTLS" && starttls == cmds.size()) starttls = i;
            if (cmds[i].rfind("AUTH", 0) == 0 && auth == cmds.size()) auth = i;
        }
        // STARTTLS must come before any AUTH command.
        EXPECT_LT(starttls, auth);
    }
    {
        // A server that does not offer STARTTLS never sees the password.
        FakeSmtpServer fake(FakeSmtpServer::Mode::NoTls, kUser, kPassword);
        use_server(fake);
        const std::string r =
            mail::send_email("a@x.org", "s", "b", "Lumora", "", "", options_for(fake, false));
        // With no STARTTLS offered, the client stops with an SSLError instead of logging in over
        // plain text.
        EXPECT_EQ(r.rfind("邮件发送失败: SSLError: ", 0), 0u) << r;
        for (const auto& c : fake.commands()) EXPECT_NE(c.rfind("AUTH", 0), 0u) << c;
        EXPECT_TRUE(fake.mails().empty());
    }
}

TEST(EmailSend, FailuresAreReportedWithoutTheSecret) {
    FakeSmtpServer fake(FakeSmtpServer::Mode::ImplicitTls, kUser, kPassword);
    use_server(fake, "wrong-password");
    std::string r = mail::send_email("a@x.org", "s", "b", "Lumora", "", "", options_for(fake, true));
    // A 535 reply is mapped to an authentication message that carries the server's text but not
    // the password.
    EXPECT_EQ(r,
              "邮件发送失败：SMTP 认证失败，请检查邮箱授权码是否正确。错误: 535 5.7.8 Authentication "
              "credentials invalid");
    EXPECT_TRUE(fake.mails().empty());

    // The certificate is checked: a self-signed server is not trusted without its anchor.
    use_server(fake);
    mail::SendOptions untrusted = options_for(fake, true);
    // Clearing ca_file leaves the fake's self-signed certificate without an anchor, so the
    // handshake fails before login.
    untrusted.ca_file.clear();
    r = mail::send_email("a@x.org", "s", "b", "Lumora", "", "", untrusted);
    EXPECT_EQ(r.rfind("邮件发送失败: SSLError: ", 0), 0u) << r;
    EXPECT_EQ(r.find(kPassword), std::string::npos);
    EXPECT_TRUE(fake.mails().empty());

    int closed = 0;
    {
        FakeSmtpServer gone(FakeSmtpServer::Mode::ImplicitTls, kUser, kPassword);
        // The port belongs to a server that has just been destroyed, so connecting to it is
        // refused.
        closed = gone.port();
    }
    env::set("MAIL_PORT", std::to_string(closed));
    EXPECT_EQ(mail::send_email("a@x.org", "s", "b"),
              "邮件发送失败：无法连接到 SMTP 服务器 127.0.0.1:" + std::to_string(closed) + "。请检查网络。");
}
