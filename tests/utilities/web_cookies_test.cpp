// The per-site cookie files: names from addresses, protected writes, plain files still read.
#include "utilities/web_cookies.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/secret.h"
#include "support/test_support.h"

using namespace lumora;

// Each case pairs an address with its expected file stem: the host alone, or "host_port" whenever
// a port is written out, even the scheme's default 443; an address with no host, such as about:,
// file: or an empty string, falls back to "unknown".
TEST(WebCookies, FileNamesFollowHostAndPort) {
    const struct {
        const char* url;
        const char* stem;
    } cases[] = {
        {"https://www.bilibili.com/video/BV1", "www.bilibili.com"},
        {"http://127.0.0.1:8080/login?x=1", "127.0.0.1_8080"},
        {"https://example.com:443/", "example.com_443"},
        {"about:blank", "unknown"},
        {"", "unknown"},
        {"file:///etc/passwd", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::cookie_file_stem(c.url), c.stem) << c.url;
    // cookie_file_for builds the full path under the given home, and the directory check below
    // shows it also creates the cookie folder, so a write can follow at once.
    const QString path = web::cookie_file_for(test::home(), "http://localhost:9/");
    EXPECT_TRUE(path.endsWith("/web_data/web_turnto_cookies/localhost_9.json")) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).dir().exists());
}

TEST(WebCookies, WrittenProtectedAndReadBackPlainFilesToo) {
    const QString path = web::cookie_file_for_host(test::home(), "www.example.org");
    const json list = json::parse(R"([{"name":"SESSDATA","value":"s=ecret","path":"/","domain":".example.org",
                                       "secure":true,"httpOnly":true,"expiry":1900000000}])");
    // A protected write must start with the secret prefix, must not hold the cookie value in
    // clear, and must leave the group and other read bits cleared.
    web::write_cookie_file(path, list);
    const QByteArray raw = test::read_file(path);
    EXPECT_TRUE(raw.startsWith(secret::kPrefix));
    EXPECT_FALSE(raw.contains("s=ecret"));
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(web::read_cookie_file(path), list);

    // A plain, unprotected JSON list is still read back as it stands.
    test::write_file(path, R"([{"name":"a","value":"1"}])");
    EXPECT_EQ(web::read_cookie_file(path)[0]["value"], "1");

    // An object instead of a list, text that is not JSON, and a prefixed body that cannot be
    // decoded all throw rather than read as an empty list.
    for (const char* bad : {"{\"name\":\"a\"}", "not json", "enc:v1:AAAA"}) {
        test::write_file(path, bad);
        EXPECT_THROW(web::read_cookie_file(path), std::runtime_error) << bad;
    }
}

TEST(WebCookies, NoUsableKeyRefusesTheSaveAndKeepsTheOldFile) {
    const QString path = web::cookie_file_for_host(test::home(), "www.example.net");
    test::write_file(path, "[]");
    // A key file too short to use makes the write throw, and the old file keeps its bytes exactly,
    // so a refused save never truncates it.
    test::write_file(secret::key_path(), "short");
    EXPECT_THROW(web::write_cookie_file(path, json::parse(R"([{"name":"k","value":"v"}])")),
                 std::runtime_error);
    EXPECT_EQ(test::read_file(path), "[]");
    // Removing the bad key file keeps later tests in the same home from inheriting it.
    QFile::remove(secret::key_path());
}
