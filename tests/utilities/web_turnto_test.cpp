// Web navigation: the favourite and search-template lists, addresses opened in the default
// browser (recorded here instead), and the automation browser's cookies against a loopback
// WebDriver server.
#include "utilities/web_turnto.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <thread>

#include "fakes/fake_webdriver.h"
#include "platform/env_table.h"
#include "platform/exit_hooks.h"
#include "platform/logging.h"
#include "platform/secret.h"
#include "platform/webdriver/webdriver.h"
#include "support/test_support.h"
#include "utilities/web_cookies.h"

using namespace lumora;
using lumora::fakes::FakeWebDriver;
using web::WebTurnto;

namespace {

// Sends log output to a file under the test root while the object lives, so a test can search all
// text logged so far; the destructor clears every file sink, not only this one.
struct LogCapture {
    QString path = test::temp_root() + "/capture.log";
    LogCapture() { logging::add_file_sink(path); }
    ~LogCapture() { logging::clear_file_sinks(); }
    std::string text() const { return test::read_file(path).toStdString(); }
};

// What the default browser was asked to open.
struct OpenedPages {
    // One recorded request: the address handed to the opener and whether a new tab was asked for.
    struct Page {
        std::string url;
        bool new_tab;
    };
    std::vector<Page> pages;
    // When non-empty, every open fails with this text instead of being recorded.
    std::string fail_with;
    OpenedPages() {
        // The installed opener captures this, so the object must outlive every open made while it
        // is in place; the destructor removes it by installing nullptr. A failure is reported by
        // returning false and filling *error.
        web::set_url_opener([this](const std::string& url, bool new_tab, std::string* error) {
            if (!fail_with.empty()) {
                *error = fail_with;
                return false;
            }
            pages.push_back({url, new_tab});
            return true;
        });
    }
    ~OpenedPages() { web::set_url_opener(nullptr); }
};

QString data_file(const char* name) {
    return QDir(test::home()).filePath(QString("web_data/") + name);
}

std::vector<std::string> names_of(const std::vector<web::Favorite>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.name);
    return out;
}

// Options for a headless browser bound to the fake WebDriver's address; cookie_auto defaults to
// true, and tests that handle cookies by hand pass false.
WebTurnto::Options on(const FakeWebDriver& fake, bool cookie_auto = true) {
    WebTurnto::Options o;
    o.headless = true;
    o.cookie_auto = cookie_auto;
    o.driver_url = fake.url();
    return o;
}

}  // namespace

TEST(WebLists, RemoveFindAndGroupFilterFollowNamesAndGroups) {
    web::FavoriteManager favs(data_file("web_turnto_favorites.json"));
    favs.add("abc", "https://a.example");
    favs.add("Bilibili", "https://www.bilibili.com", "视频");
    favs.add("知乎", "https://www.zhihu.com", "问答社区");
    favs.add("ab", "https://ab.example", "Work");
    favs.add("百度", "https://www.baidu.com");

    // find prefers the exact name over an earlier one that only contains it; else case-blind contains.
    EXPECT_EQ(favs.find("ab")->url, "https://ab.example");
    // No name equals "BILI", so the case-blind contains match picks "Bilibili"; a text matching
    // nothing gives an empty result.
    EXPECT_EQ(favs.find("BILI")->name, "Bilibili");
    EXPECT_FALSE(favs.find("nothing"));

    // A group equal to the text wins; otherwise groups containing it (case ignored).
    EXPECT_EQ(names_of(favs.list_all("默认")), (std::vector<std::string>{"abc", "百度"}));
    EXPECT_EQ(names_of(favs.list_all("社区")), (std::vector<std::string>{"知乎"}));
    // "work" finds the group "Work" because case is ignored.
    EXPECT_EQ(names_of(favs.list_all("work")), (std::vector<std::string>{"ab"}));
    EXPECT_EQ(favs.list_all().size(), 5u);
    // Each distinct group appears once, in ascending order, with the default group counted like
    // any other.
    EXPECT_EQ(favs.groups(), (std::vector<std::string>{"Work", "视频", "问答社区", "默认"}));

    // Removing "b" removes every name holding b or B.
    EXPECT_TRUE(favs.remove("b"));
    EXPECT_EQ(names_of(favs.list_all()), (std::vector<std::string>{"知乎", "百度"}));
    EXPECT_FALSE(favs.remove("b"));

    // The list on disk is the one in memory, read back by a new manager.
    web::FavoriteManager again(favs.path());
    EXPECT_EQ(names_of(again.list_all()), (std::vector<std::string>{"知乎", "百度"}));
}

// The expected text pins the format exactly: two-space indent, keys in the order name,
// url_template, group, non-ASCII text kept as UTF-8 rather than escaped, and no trailing newline.
TEST(WebLists, FilesAreTwoSpaceJsonWithTextAsIs) {
    web::SearchTemplateManager templates(data_file("web_turnto_search_templates.json"));
    templates.add("B站", "https://search.bilibili.com/all?keyword={query}", "视频");
    EXPECT_EQ(test::read_file(templates.path()).toStdString(),
              "[\n  {\n    \"name\": \"B站\",\n    \"url_template\": "
              "\"https://search.bilibili.com/all?keyword={query}\",\n"
              "    \"group\": \"视频\"\n  }\n]");
    // Building a list manager also creates the cookie folder under web_data.
    EXPECT_TRUE(QDir(QDir(test::home()).filePath("web_data/web_turnto_cookies")).exists());

    // A file missing its group gets the default one.
    test::write_file(data_file("web_turnto_favorites.json"), R"([{"name": "x", "url": "https://x"}])");
    web::FavoriteManager favs(data_file("web_turnto_favorites.json"));
    EXPECT_EQ(favs.list_all().at(0).group, "默认");
}

TEST(WebLists, AnUnreadableListCountsAsEmptyIsKeptAsideAndLogged) {
    const QString path = data_file("web_turnto_favorites.json");
    // The three inputs are text that is not JSON, an object rather than a list, and an entry
    // without a url; web_data is wiped each round so only that round's aside copy exists.
    for (const char* bad : {"{not json", R"({"name": "x"})", R"([{"name": "x"}])"}) {
        QDir(QDir(test::home()).filePath("web_data")).removeRecursively();
        test::write_file(path, bad);
        // The capture starts before the manager so its load warning is caught.
        LogCapture log;
        web::FavoriteManager favs(path);
        EXPECT_TRUE(favs.list_all().empty()) << bad;
        EXPECT_NE(log.text().find("web_turnto - WARNING - 加载收藏夹失败: "), std::string::npos)
            << log.text();
        // After this first save, exactly one file with a .corrupt- suffix holds the unreadable
        // bytes unchanged, so saving the new list does not lose them.
        favs.add("新", "https://new.example");
        const QStringList aside =
            QDir(QDir(test::home()).filePath("web_data")).entryList({"web_turnto_favorites.json.corrupt-*"});
        ASSERT_EQ(aside.size(), 1) << bad;
        EXPECT_EQ(test::read_file(QDir(test::home()).filePath("web_data/" + aside[0])), QByteArray(bad));
    }
}

TEST(WebLists, BuildUrlEncodesEveryReservedCharacter) {
    const struct {
        const char* tmpl;
        const char* query;
        const char* url;
    } cases[] = {
        {"https://s.example/?q={query}", "a/b c", "https://s.example/?q=a%2Fb%20c"},
        {"https://s.example/{query}/x?again={query}", "机器学习",
         "https://s.example/%E6%9C%BA%E5%99%A8%E5%AD%A6%E4%B9%A0/"
         "x?again=%E6%9C%BA%E5%99%A8%E5%AD%A6%E4%B9%A0"},
        {"https://s.example/?q={query}", "a&b=c?#%+", "https://s.example/?q=a%26b%3Dc%3F%23%25%2B"},
        {"https://s.example/?q={query}", "", "https://s.example/?q="},
        {"https://s.example/", "x", "https://s.example/"},
    };
    // Every {query} is replaced, in the path and the query alike, by the query percent-encoded
    // over its UTF-8 bytes, reserved characters and spaces included; an empty query leaves an
    // empty value and a template without the placeholder comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(web::build_url(c.tmpl, c.query), c.url) << c.tmpl << " " << c.query;
}

TEST(WebTurntoDefaultBrowser, TargetsResolveAndOpenInTheDefaultBrowser) {
    OpenedPages opened;
    LogCapture log;
    WebTurnto web;
    web.add_favorite("B站", "https://www.bilibili.com");
    web.add_favorite("bare", "example.org/x");
    web.add_search_template("知乎", "https://www.zhihu.com/search?q={query}");

    EXPECT_TRUE(web.go_to("B站"));
    EXPECT_TRUE(web.go_to("example.com"));
    EXPECT_TRUE(web.go_to("bare"));
    EXPECT_TRUE(web.go_to("http://plain.example"));
    // new_tab with no argument opens about:blank; only the new_tab calls set the new-tab flag in
    // the record.
    EXPECT_TRUE(web.new_tab());
    EXPECT_TRUE(web.new_tab("about:settings"));
    // search_on_site takes either a saved template name or a literal template; an unknown name
    // opens nothing and returns false.
    EXPECT_TRUE(web.search_on_site("知乎", "a/b c"));
    EXPECT_TRUE(web.search_on_site("https://s.example/?k={query}", "x y"));
    EXPECT_FALSE(web.search_on_site("没有的站", "x"));

    const std::vector<std::pair<std::string, bool>> expected = {
        {"https://www.bilibili.com", false},
        {"https://example.com", false},
        {"https://example.org/x", false},
        {"http://plain.example", false},
        {"about:blank", true},
        {"about:settings", true},
        {"https://www.zhihu.com/search?q=a%2Fb%20c", false},
        {"https://s.example/?k=x%20y", false},
    };
    // One recorded page per successful call, in call order, so the failed search added nothing.
    ASSERT_EQ(opened.pages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(opened.pages[i].url, expected[i].first);
        EXPECT_EQ(opened.pages[i].new_tab, expected[i].second) << expected[i].first;
    }
    const std::string text = log.text();
    for (const char* line :
         {"已收藏: [默认] B站 -> https://www.bilibili.com", "已添加搜索模板: [默认] 知乎",
          "已导航到: https://example.com", "已在新标签页打开: about:blank",
          "搜索: a/b c -> https://www.zhihu.com/search?q=a%2Fb%20c", "未找到搜索模板: 没有的站"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Opening in the default browser never starts the automation browser.
    EXPECT_FALSE(web.browser_running()) << "the default browser never needs the automation one";
}

TEST(WebTurntoDefaultBrowser, AnOpenerFailureFailsEveryWayOfOpening) {
    OpenedPages opened;
    opened.fail_with = "no handler";
    LogCapture log;
    WebTurnto web;
    // The go_to failure names the resolved address, while the new_tab failure below names the
    // target as it was given.
    EXPECT_FALSE(web.go_to("example.com"));
    EXPECT_NE(log.text().find("打开默认浏览器失败 (https://example.com): no handler"), std::string::npos)
        << log.text();
    EXPECT_FALSE(web.new_tab("example.com"));
    EXPECT_FALSE(web.search_on_site("https://s.example/?q={query}", "x"));
    EXPECT_NE(log.text().find("打开新标签页失败 (example.com): no handler"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("搜索失败: no handler"), std::string::npos) << log.text();
}

TEST(WebTurntoBrowser, CookiesOfAPageSavedProtectedAndLoadedIntoANewSession) {
    FakeWebDriver fake;
    const std::string page = "http://site.test:8080/login";
    const auto jar = FakeWebDriver::fjson::parse(R"([
        {"name": "sid", "value": "s3cr3t", "path": "/", "domain": "site.test", "secure": false,
         "httpOnly": true, "expiry": 1900000000, "sameSite": "Lax"}])");
    // The fake keeps cookies per host:port, the same key the saved file's stem is built from.
    fake.set_cookies("site.test:8080", jar);
    std::string path;
    {
        WebTurnto web(on(fake, false));
        web.driver().navigate(page);
        // The first session ends at the close of this block, so the save is read back below
        // without it.
        path = web.save_cookies();
    }
    EXPECT_TRUE(QString::fromStdString(path).endsWith("/web_data/web_turnto_cookies/site.test_8080.json"))
        << path;
    const QByteArray raw = test::read_file(QString::fromStdString(path));
    EXPECT_TRUE(raw.startsWith(secret::kPrefix));
    EXPECT_FALSE(raw.contains("s3cr3t"));
    // Every field survives the round trip, expiry and sameSite included.
    EXPECT_EQ(web::read_cookie_file(QString::fromStdString(path)), jar);

    // Emptying the fake's jar means the one cookie present after loading can only be the one sent.
    fake.set_cookies("site.test:8080", FakeWebDriver::fjson::array());
    WebTurnto web(on(fake, false));
    web.driver().navigate(page);
    EXPECT_TRUE(web.load_cookies());
    // The last body posted to the session's cookie endpoint is the one cookie sent; it keeps
    // sameSite but drops expiry.
    const auto sent = fake.last_body("POST", "/session/" + web.driver().id() + "/cookie");
    EXPECT_EQ(sent["cookie"]["value"], "s3cr3t");
    EXPECT_FALSE(sent["cookie"].contains("expiry")) << "the browser sets expiry anew";
    EXPECT_EQ(sent["cookie"]["sameSite"], "Lax");
    EXPECT_EQ(fake.cookies("site.test:8080").size(), 1u);

    // A page without a cookie file loads nothing.
    web.driver().navigate("http://other.test/");
    // other.test has no saved file, so loading returns false and sends nothing.
    EXPECT_FALSE(web.load_cookies());
}

TEST(WebTurntoBrowser, ACookieFileThatCannotBeLoadedIsDeleted) {
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"not a list", "{\"name\": \"a\"}"},
        {"undecryptable", "enc:v1:AAAAAAAA"},
        {"refused by the browser", R"([{"name": "a", "value": "1", "domain": "elsewhere.example"}])"},
    };
    FakeWebDriver fake;
    for (const auto& c : cases) {
        LogCapture log;
        WebTurnto web(on(fake, false));
        web.driver().navigate("http://site.test:8080/");
        const QString path = web::cookie_file_for(test::home(), "http://site.test:8080/");
        test::write_file(path, c.content);
        // Each failure returns false, deletes the file so it is not tried again, and logs the
        // host:port.
        EXPECT_FALSE(web.load_cookies()) << c.name;
        EXPECT_FALSE(QFile::exists(path)) << c.name;
        EXPECT_NE(log.text().find("加载 Cookie 失败 (site.test:8080): "), std::string::npos) << log.text();
    }
}

TEST(WebTurntoBrowser, WithNoUsableKeyTheSaveIsRefusedAndNothingReachesTheDisk) {
    FakeWebDriver fake;
    fake.set_cookies("site.test", FakeWebDriver::fjson::parse(R"([{"name": "sid", "value": "plain"}])"));
    // With an unusable key the save returns an empty path, writes no file, and logs the failure
    // without the cookie's value.
    test::write_file(secret::key_path(), "short");
    LogCapture log;
    WebTurnto web(on(fake, false));
    web.driver().navigate("https://site.test/");
    EXPECT_EQ(web.save_cookies(), "");
    EXPECT_FALSE(QFile::exists(web::cookie_file_for(test::home(), "https://site.test/")));
    EXPECT_NE(log.text().find("保存 Cookie 失败 (site.test): "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("plain"), std::string::npos);
    QFile::remove(secret::key_path());
}

TEST(WebTurntoBrowser, CloseSavesTheCookiesOfEveryWindowAndEndsTheSession) {
    FakeWebDriver fake;
    fake.set_cookies("a.test", FakeWebDriver::fjson::parse(R"([{"name": "a", "value": "1"}])"));
    fake.set_cookies("b.test:81", FakeWebDriver::fjson::parse(R"([{"name": "b", "value": "2"}])"));
    LogCapture log;
    std::string session;
    {
        // cookie_auto is left true here, so close() itself saves cookies.
        WebTurnto web(on(fake));
        auto& d = web.driver();
        session = d.id();
        d.navigate("https://a.test/");
        // A second window on another host with a port shows close() visits every window, saving
        // one file per host.
        d.switch_to_window(d.new_window());
        d.navigate("http://b.test:81/");
        EXPECT_TRUE(web.alive());
        web.close();
        EXPECT_FALSE(web.browser_running());
        // The session's DELETE is counted below; exactly one shows the repeated close sent no
        // second request.
        web.close();  // a second close has nothing to do
    }
    EXPECT_EQ(web::read_cookie_file(web::cookie_file_for(test::home(), "https://a.test/"))[0]["value"], "1");
    EXPECT_EQ(web::read_cookie_file(web::cookie_file_for(test::home(), "http://b.test:81/"))[0]["value"],
              "2");
    int deletes = 0;
    for (const auto& r : fake.requests()) deletes += r.method == "DELETE" && r.path == "/session/" + session;
    EXPECT_EQ(deletes, 1);
    EXPECT_NE(log.text().find("浏览器会话已关闭"), std::string::npos);
}

TEST(WebTurntoBrowser, ACrashedBrowserIsNotAliveAndClosesWithTheLoggedReason) {
    FakeWebDriver fake;
    LogCapture log;
    WebTurnto web(on(fake));
    // Before any browser has started, alive() reports true and sends no request to the driver.
    EXPECT_TRUE(web.alive()) << "no browser yet is not a dead one";
    EXPECT_TRUE(fake.requests().empty()) << "alive() starts nothing";
    // driver() starts the session; after the fake's crash, the liveness check and the close both
    // meet "invalid session id", which close logs as its reason.
    web.driver();
    fake.crash();
    EXPECT_FALSE(web.alive());
    web.close();
    EXPECT_NE(log.text().find("浏览器关闭异常（可能已崩溃）: invalid session id"), std::string::npos)
        << log.text();
    EXPECT_FALSE(web.browser_running());
}

TEST(WebTurntoBrowser, CurrentPageBecomesAFavouriteNamedByNameTitleOrAddress) {
    FakeWebDriver fake;
    fake.set_title("https://t.test/", "标题页");
    WebTurnto web(on(fake, false));
    web.driver().navigate("https://t.test/");
    // An empty name takes the page title and the given group applies to that favourite only; a
    // page with no title and no name given is saved under its address.
    EXPECT_TRUE(web.current_page_to_favorite("", "阅读"));
    EXPECT_TRUE(web.current_page_to_favorite("我的名字"));
    web.driver().navigate("https://untitled.test/p");
    EXPECT_TRUE(web.current_page_to_favorite());
    const auto favs = web.list_favorites();
    ASSERT_EQ(favs.size(), 3u);
    EXPECT_EQ(favs[0].name, "标题页");
    EXPECT_EQ(favs[0].group, "阅读");
    EXPECT_EQ(favs[1].name, "我的名字");
    EXPECT_EQ(favs[2].name, "https://untitled.test/p");
}

TEST(WebTurntoBrowser, StartFailuresCarryTheReasonAndTheHint) {
    FakeWebDriver fake;
    // The start error joins the browser's reason to an install hint on a second line, and leaves
    // no browser marked running.
    fake.fail_next_session("session not created", "session not created: Chrome failed to start: crashed.");
    LogCapture log;
    WebTurnto web(on(fake));
    try {
        web.driver();
        FAIL() << "expected a start failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "启动 Chrome 失败: session not created: Chrome failed to start: crashed.\n"
                     "请确认已安装 Chrome 和对应版本的 chromedriver");
    }
    EXPECT_FALSE(web.browser_running());
    fake.fail_next_session("session not created", "again");
    // current_page_to_favorite catches the start failure, logs it and returns false instead of
    // throwing.
    EXPECT_FALSE(web.current_page_to_favorite());
    EXPECT_NE(log.text().find("收藏当前页面失败: 启动 Chrome 失败: "), std::string::npos) << log.text();

    // A WebTurnto with default options runs its own chromedriver from this variable; a path that
    // does not exist makes the save throw with the missing driver named.
    env::set("CHROMEDRIVER", test::temp_root().toStdString() + "/no-such-driver");
    WebTurnto local;
    try {
        local.save_cookies();
        FAIL() << "expected the missing driver to be named";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("未安装浏览器自动化驱动 ChromeDriver"), std::string::npos)
            << e.what();
    }
}

TEST(WebTurntoBrowser, ParallelCallsStartOneBrowserAndLoseNoFavourite) {
    FakeWebDriver fake;
    WebTurnto web(on(fake, false));
    std::vector<std::thread> threads;
    // Six threads race to start the browser and each adds 15 favourites: one POST /session proves
    // a single start, and 90 entries in a fresh manager read from disk prove no concurrent save
    // was lost.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&web, t] {
            web.driver();
            for (int i = 0; i < 15; ++i)
                web.add_favorite("f" + std::to_string(t) + "_" + std::to_string(i), "x.test");
        });
    for (auto& th : threads) th.join();
    int sessions = 0;
    for (const auto& r : fake.requests()) sessions += r.method == "POST" && r.path == "/session";
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(web::FavoriteManager(web.favorites().path()).list_all().size(), 90u);
}

// The program's exit (a signal, or the quick exit that skips destructors) closes the browser as
// close() does: its cookies kept, its session ended; a browser busy in a call is left to the
// driver's own hook rather than waited for.
TEST(WebTurntoBrowser, TheProgramsExitClosesTheBrowserLikeClose) {
    FakeWebDriver fake;
    fake.set_cookies("a.test", FakeWebDriver::fjson::parse(R"([{"name": "a", "value": "1"}])"));
    // On the heap so it is still alive when the exit hooks run, as it would be on the quick exit
    // that skips destructors.
    auto* web = new WebTurnto(on(fake));  // still alive when the exit runs, as on the quick exit
    auto& d = web->driver();
    const std::string session = d.id();
    d.navigate("https://a.test/");
    // Running the hooks saves the page's cookies and sends the session's DELETE once, as close()
    // would.
    proc::run_exit_hooks();
    EXPECT_FALSE(web->browser_running());
    EXPECT_EQ(web::read_cookie_file(web::cookie_file_for(test::home(), "https://a.test/"))[0]["value"], "1");
    int deletes = 0;
    for (const auto& r : fake.requests()) deletes += r.method == "DELETE" && r.path == "/session/" + session;
    EXPECT_EQ(deletes, 1);

    // Closed by its owner first: nothing is left for the exit to do.
    WebTurnto closed(on(fake));
    closed.driver();
    closed.close();
    const std::size_t before = fake.requests().size();
    proc::run_exit_hooks();
    EXPECT_EQ(fake.requests().size(), before);
    // Deleted only after the hooks have closed it, so its destructor finds nothing left to end.
    delete web;
}

// The desktop's own opener, run for real: an xdg-open that fails or is missing opened nothing,
// and navigation says so; one that hands the page on (ends at once, or keeps running) opened it.
TEST(WebTurntoDefaultBrowser, TheDesktopOpenersExitDecidesNavigation) {
    const QString bin = test::temp_root() + "/bin";
    QDir().mkpath(bin);
    const QByteArray old_path = qgetenv("PATH");
    // Puts the original PATH back when the test ends, whatever the cases did to it.
    struct Restore {
        QByteArray path;
        ~Restore() { qputenv("PATH", path); }
    } restore{old_path};
    // Writes a shell-script xdg-open with the given body into bin, owner-only and executable, or
    // just removes it when the body is null.
    auto opener = [&](const char* body) {
        const QString path = bin + "/xdg-open";
        QFile::remove(path);
        if (!body) return;
        test::write_file(path, QByteArray("#!/bin/sh\n") + body + "\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    qputenv("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    WebTurnto web;
    // A nonzero exit or a missing opener counts as not opened; exit 0 counts as opened, and so
    // does an opener that keeps running.
    const std::pair<const char*, bool> cases[] = {
        {"exit 4", false},
        {nullptr, false},
        {"exit 0", true},
        {"exec sleep 5", true},
    };
    for (const auto& [body, opens] : cases) {
        SCOPED_TRACE(body ? body : "(missing)");
        opener(body);
        // For the missing case PATH holds only bin, so no system xdg-open can be found; the system
        // directories come back afterwards for the next case.
        if (!body) qputenv("PATH", bin.toUtf8());
        EXPECT_EQ(web.go_to("example.com"), opens);
        qputenv("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    }
}
