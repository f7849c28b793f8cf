// The Bilibili account and its web-API client against the loopback fake of the service, with a
// frozen clock and a recorded pause.
#include "utilities/bilibili_account.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include "fakes/fake_bilibili.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "support/test_support.h"
#include "utilities/web_cookies.h"

namespace lumora::bilibili {
namespace {

// Collects the text of every Qt message while the fixture's handler is installed. SetUp clears it.
// Tests check it either for an exact whole line or, through filter(), for a count of lines that
// contain a prefix followed by a varying error.
QStringList g_log;
void keep_log(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_log << text;
}

// Seconds since the epoch of a wall-clock time in the machine's local zone. The "MM-DD HH:MM"
// texts expected by the format test then match whatever zone the tests run in.
std::int64_t local_secs(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime).toSecsSinceEpoch();
}

// The key is the file-name stem of each URL, so the directory, the ".png" and the "?x=1" query are
// all dropped. The mixin key is derived from both keys, and the signed query adds wts and then
// w_rid.
TEST(BilibiliWbi, SignsThePublishedExample) {
    const std::string img =
        wbi_key_from_url("https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png");
    const std::string sub =
        wbi_key_from_url("https://i0.hdslb.com/bfs/wbi/4932caff0ff746eab6f01bf08b70ac45.png?x=1");
    EXPECT_EQ(img, "7cd084941338484aae1ad9425b84077c");
    EXPECT_EQ(sub, "4932caff0ff746eab6f01bf08b70ac45");
    const std::string mixin = wbi_mixin_key(img, sub);
    EXPECT_EQ(mixin, "ea1db124af3c7062474693fa704f4ff8");
    // Parameters come out sorted by name, and wts is sorted in among them (bar, foo, wts, zab).
    // Only w_rid is appended last.
    EXPECT_EQ(wbi_signed_query({{"foo", "114"}, {"bar", "514"}, {"zab", "1919810"}}, mixin, 1702204169),
              "bar=514&foo=114&wts=1702204169&zab=1919810&w_rid=8f6f2b5b3d485fe1886cec6a0be8c5d4");
    // Values lose !'()*, spaces and other bytes are encoded with upper-case hex.
    const std::string q = wbi_signed_query({{"k", "a b!'()*/é"}}, mixin, 1);
    EXPECT_EQ(q.substr(0, q.find("&w_rid=")), "k=a%20b%2F%C3%A9&wts=1");
}

TEST(BilibiliCredential, UidAndCookieHeader) {
    // An 11-digit id is accepted, so the result is wider than 32 bits. The bad inputs cover empty
    // text, a letter, a sign, a leading space and 22 digits that overflow.
    EXPECT_EQ(parse_uid("12345678901"), 12345678901LL);
    for (const char* bad : {"", "12a", "-5", " 12", "1234567890123456789012"})
        EXPECT_FALSE(parse_uid(bad)) << bad;
    Credential c = Credential::from_fields("s", "j", "", "42");
    EXPECT_EQ(c.cookie_header(), "SESSDATA=s; bili_jct=j; DedeUserID=42");
}

class BilibiliAccountTest : public ::testing::Test {
  protected:
    // The environment variable must be set before any HttpApi is built so that requests reach the
    // fake. The clock is frozen at a fixed local noon, which the check_time and wts assertions
    // later depend on.
    void SetUp() override {
        env::set("BILIBILI_API_BASE", fake.base_url());
        g_log.clear();
        previous_ = qInstallMessageHandler(keep_log);
        clock::freeze(QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::LocalTime));
    }
    // Undoes SetUp in reverse. Restoring the previous handler keeps tests that do not use this
    // fixture from writing into g_log.
    void TearDown() override {
        clock::unfreeze();
        qInstallMessageHandler(previous_);
        env::unset("BILIBILI_API_BASE");
    }
    std::unique_ptr<BilibiliAccount> account(const std::string& dedeuserid = "42") {
        BilibiliAccount::Options o;
        o.api = std::make_shared<HttpApi>();
        o.sleep = [this](double s) { pauses.push_back(s); };
        auto a = std::make_unique<BilibiliAccount>(o);
        Credential c = Credential::from_fields("sess=ion", "jct", "b3", dedeuserid);
        a->adopt_credential(c, false);
        return a;
    }
    // Needs an exact whole-line match, so it only fits messages with no varying part.
    bool logged(const QString& text) const { return g_log.contains(text); }
    double now() const { return static_cast<double>(clock::now().toSecsSinceEpoch()); }

    fakes::FakeBilibili fake;
    std::vector<double> pauses;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(BilibiliAccountTest, CookieLoginParsesTheHeader) {
    // With no SESSDATA, or an empty one, there is no credential.
    EXPECT_FALSE(BilibiliAccount::login_by_cookie("bili_jct=j; buvid3=b"));
    EXPECT_TRUE(logged("Cookie 中未找到 SESSDATA"));
    EXPECT_FALSE(BilibiliAccount::login_by_cookie("SESSDATA=; bili_jct=j"));

    // The parse trims names and values and splits each pair at its first '=' only, so "a%2Cb=c=="
    // survives. It skips segments without '=', lets the later bili_jct win, and ignores names it
    // does not know.
    const auto c = BilibiliAccount::login_by_cookie(
        "  SESSDATA = a%2Cb=c==  ;noequals; bili_jct=old; bili_jct= j2 "
        ";DedeUserID=7;buvid4=x;ac_time_value=t;other=1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sessdata, "a%2Cb=c==");
    EXPECT_EQ(c->bili_jct, "j2");
    EXPECT_EQ(c->dedeuserid, "7");
    EXPECT_EQ(c->buvid4, "x");
    EXPECT_EQ(c->ac_time_value, "t");
    EXPECT_TRUE(logged("Cookie 登录成功"));
}

// Saving seals the file behind secret::kPrefix so neither secret appears in clear, and it leaves
// no group or other read bit.
TEST_F(BilibiliAccountTest, CredentialFileIsSealedOwnerOnlyAndPlainOnesAreRead) {
    Credential c = Credential::from_fields("SESS-SECRET-VALUE", "JCT-SECRET", "b3", "42");
    ASSERT_TRUE(BilibiliAccount::save_credential(c));
    const QString path = test::home() + "/web_data/bilibili_credential.json";
    const QByteArray stored = test::read_file(path);
    EXPECT_TRUE(stored.startsWith(secret::kPrefix));
    EXPECT_FALSE(stored.contains("SESS-SECRET-VALUE"));
    EXPECT_FALSE(stored.contains("JCT-SECRET"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    auto back = BilibiliAccount::load_credential();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sessdata, "SESS-SECRET-VALUE");
    EXPECT_EQ(back->dedeuserid, "42");

    // A plain, unsealed JSON file is still read.
    test::write_file(path, R"({"SESSDATA": "plain", "bili_jct": "j", "buvid3": "", "DedeUserID": "9"})");
    back = BilibiliAccount::load_credential();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sessdata, "plain");
    // An empty SESSDATA makes the load fail and log a line.
    test::write_file(path, R"({"SESSDATA": "", "bili_jct": "j"})");
    EXPECT_FALSE(BilibiliAccount::load_credential());
    EXPECT_TRUE(logged("凭据文件存在但 SESSDATA 为空"));
    // Unparseable content gives exactly one failure line.
    test::write_file(path, "not json");
    EXPECT_FALSE(BilibiliAccount::load_credential());
    EXPECT_TRUE(g_log.filter("加载凭据失败: ").size() == 1);

    // Delete reports true only when there was a file to remove.
    EXPECT_TRUE(BilibiliAccount::delete_credential());
    EXPECT_FALSE(BilibiliAccount::delete_credential());

    // A write that fails leaves no file and says so.
    files::set_write_failure_hook([](const QString& p) { return p.contains("bilibili_"); });
    // The hook fails every write whose path contains "bilibili_". That covers both the credential
    // file and the followings state file. The fetch still returns its list and only logs the save
    // failure.
    EXPECT_FALSE(BilibiliAccount::save_credential(c));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(g_log.filter("保存凭据失败: ").size(), 1);
    auto a = account();
    fake.add_following(1, "甲");
    EXPECT_EQ(a->fetch_followings().size(), 1u);
    EXPECT_EQ(g_log.filter("保存关注列表状态失败: ").size(), 1);
    // The hook is cleared so that later writes in other tests succeed.
    files::set_write_failure_hook({});
}

TEST_F(BilibiliAccountTest, CookiesGoOnlyToTheApiHostAndNeverInClearAcrossTheNetwork) {
    const Credential c = Credential::from_fields("SESS-SECRET", "jct", "b3", "42");
    // A non-loopback base with plain HTTP makes get throw before sending. The check uses rfind(…,
    // 0) == 0 to test for a prefix.
    HttpApi remote(HttpApi::Options{"http://example.invalid", 1, 2});
    try {
        remote.get("/x/web-interface/nav", {}, c);
        ADD_FAILURE() << "sent a session over plain HTTP";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("拒绝通过未加密的 HTTP 发送 Cookie", 0), 0u) << e.what();
    }
    HttpApi api;
    // The default HttpApi goes to the base from BILIBILI_API_BASE, which is the fake, so the
    // cookie is sent.
    api.get("/x/web-interface/nav", {}, c);
    // get_foreign sends no Cookie header even to the same host.
    api.get_foreign(fake.base_url() + "/x/web-interface/nav");
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The header order is SESSDATA, bili_jct, buvid3, DedeUserID.
    EXPECT_EQ(seen[0].headers.at("Cookie"), "SESSDATA=SESS-SECRET; bili_jct=jct; buvid3=b3; DedeUserID=42");
    EXPECT_EQ(seen[1].headers.count("Cookie"), 0u);
}

TEST_F(BilibiliAccountTest, ExportWritesTheSiteCookiesAndLoadsThemBack) {
    Credential c = Credential::from_fields("SESS-SECRET", "jct", "b3", "42");
    // Export writes four records to the cookie file of the site host, and that file holds no
    // secret in clear.
    ASSERT_TRUE(BilibiliAccount::export_to_web_cookies(c));
    const QString path = web::cookie_file_for_host(test::home(), "www.bilibili.com");
    EXPECT_EQ(BilibiliAccount::cookie_path(), path);
    EXPECT_FALSE(test::read_file(path).contains("SESS-SECRET"));
    const json list = web::read_cookie_file(path);
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> names;
    for (const json& r : list) {
        names.push_back(r["name"]);
        EXPECT_EQ(r["domain"], ".bilibili.com");
        EXPECT_EQ(r["path"], "/");
        EXPECT_EQ(r["secure"], true);
        // Every record is httpOnly except DedeUserID.
        EXPECT_EQ(r["httpOnly"], r["name"] != "DedeUserID") << r.dump();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"SESSDATA", "bili_jct", "buvid3", "DedeUserID"}));
    auto back = BilibiliAccount::load_from_web_cookies();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sessdata, "SESS-SECRET");
    EXPECT_EQ(back->dedeuserid, "42");

    // A later record of a name wins; without a session cookie there is nothing.
    web::write_cookie_file(path, json::parse(R"([{"name":"SESSDATA","value":"a"},{"name":"SESSDATA"}])"));
    // The later SESSDATA record has no value, so it overrides "a" and leaves no session.
    EXPECT_FALSE(BilibiliAccount::load_from_web_cookies());
    test::write_file(path, "garbage");
    // Garbage in the file gives exactly one failure line.
    EXPECT_FALSE(BilibiliAccount::load_from_web_cookies());
    EXPECT_EQ(g_log.filter("从 web_data 加载 Cookie 失败: ").size(), 1);
}

TEST_F(BilibiliAccountTest, ANonNumericUserIdGivesNoUidAndNoFetch) {
    // A non-numeric DedeUserID still counts as logged in, but it yields no uid, and
    // fetch_followings then returns empty without sending any request.
    auto a = account("abc");
    EXPECT_TRUE(a->is_logged_in());
    EXPECT_FALSE(a->uid());
    fake.add_following(1, "A");
    EXPECT_TRUE(a->fetch_followings().empty());
    EXPECT_TRUE(fake.requests().empty());

    // Options with no sleep hook and no adopted credential: the account is not logged in, and the
    // fetch logs and returns empty.
    BilibiliAccount out(BilibiliAccount::Options{std::make_shared<HttpApi>(), {}});
    EXPECT_TRUE(out.fetch_followings().empty());
    EXPECT_TRUE(logged("未登录，无法获取关注列表"));
}

TEST_F(BilibiliAccountTest, FollowingsArePagedUntilTheTotalAndSaved) {
    // 230 followings at 100 a page need pages 1 to 3, and the fetch stops once it has the total.
    // set_session makes the fake accept only that SESSDATA.
    for (int i = 1; i <= 230; ++i) fake.add_following(1000 + i, "UP" + std::to_string(i), "f", "s");
    fake.set_session("sess=ion");
    auto a = account();
    const auto list = a->fetch_followings();
    ASSERT_EQ(list.size(), 230u);
    EXPECT_EQ(list[229].uid, 1230);
    EXPECT_EQ(list[0].name, "UP1");
    const auto pages = fake.requests_to("/x/relation/followings");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].params.at("pn"), "3");
    EXPECT_EQ(pages[0].params.at("ps"), "100");
    EXPECT_EQ(pages[0].params.at("vmid"), "42");
    EXPECT_EQ(pages[0].headers.at("Cookie"), "SESSDATA=sess=ion; bili_jct=jct; buvid3=b3; DedeUserID=42");

    // Each fetch writes the state file: the uid as a number, and each following with its keys in
    // this fixed order.
    const json state =
        json::parse(test::read_file(test::home() + "/web_data/bilibili_sub_state.json").toStdString());
    EXPECT_EQ(state["uid"], 42);
    ASSERT_EQ(state["followings"].size(), 230u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : state["followings"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uid", "name", "face", "sign", "last_check_ts", "latest_bvid"}));

    // Without "total" the fetch ends after page 1; the max_pages bound holds too.
    fake.clear_requests();
    // Without "total" the fetch cannot tell that more pages exist, so one page gives 100 entries.
    // With max_pages 2 it gets 200 from exactly two requests.
    fake.omit_total = true;
    EXPECT_EQ(a->fetch_followings().size(), 100u);
    EXPECT_EQ(fake.requests_to("/x/relation/followings").size(), 1u);
    fake.omit_total = false;
    fake.clear_requests();
    EXPECT_EQ(a->fetch_followings(2).size(), 200u);
    EXPECT_EQ(fake.requests_to("/x/relation/followings").size(), 2u);

    // A refused session keeps the previous list.
    fake.set_session("other");
    EXPECT_EQ(a->fetch_followings().size(), 200u);
    EXPECT_EQ(g_log.filter("获取关注列表失败: ").size(), 1);
    for (const QString& line : g_log) EXPECT_FALSE(line.contains("sess=ion")) << line.toStdString();
}

TEST_F(BilibiliAccountTest, CheckKeepsNewVideosAboveTheThresholdAndSkipsAFailingUploader) {
    // Uploader 1 has videos at t-7200, t-60 and t-3600. Uploader 3 has one at t-10000, and
    // uploader 2's answers fail.
    fake.add_following(1, "甲");
    fake.add_following(2, "乙");
    fake.add_following(3, "丙");
    const std::int64_t t = static_cast<std::int64_t>(now());
    fake.add_video(1, {"BV1old", "旧", "甲", t - 7200, "01:00", 5});
    fake.add_video(1, {"BV1new", "新<b>", "甲新名", t - 60, "02:00", 0});
    fake.add_video(1, {"BV1mid", "中", "甲", t - 3600, "03:00", 7});
    fake.add_video(3, {"BV3a", "丙的视频", "", t - 10000, "04:00", 1});
    fake.fail_uploader(2);
    auto a = account();
    ASSERT_EQ(a->fetch_followings().size(), 3u);

    // Default window: two hours before now; a video exactly at the threshold is not new.
    UpdateCheckResult r = a->check_updates();
    // check_time is the frozen clock as "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(r.check_time, "2024-06-01 12:00:00");
    // With a window of t-7200, t-60 and t-3600 qualify, newest first. The t-7200 video is exactly
    // on the threshold, and t-10000 is outside it, so uploader 3 has no entry in up_updates.
    ASSERT_EQ(r.new_videos.size(), 2u);
    EXPECT_EQ(r.new_videos[0].bvid, "BV1new");
    EXPECT_EQ(r.new_videos[0].author, "甲新名");
    EXPECT_EQ(r.new_videos[1].bvid, "BV1mid");
    ASSERT_EQ(r.up_updates.size(), 1u);
    EXPECT_EQ(r.up_updates[0].first, "1");
    // The failing uploader is logged and followed by no pause.
    EXPECT_EQ(g_log.filter("检查 UP主 乙 (uid=2) 更新失败: ").size(), 1);
    // One 0.3 pause each for uploaders 1 and 3, the two that answered.
    EXPECT_EQ(pauses, (std::vector<double>{0.3, 0.3}));
    const auto ups = a->followings();
    // The author name on the newest video renames the stored following, and latest_bvid and
    // last_check_ts record the check.
    EXPECT_EQ(ups[0].name, "甲新名");
    EXPECT_EQ(ups[0].latest_bvid, "BV1new");
    EXPECT_DOUBLE_EQ(ups[0].last_check_ts, now());
    // The failing uploader keeps its empty latest_bvid.
    EXPECT_EQ(ups[1].latest_bvid, "");
    EXPECT_EQ(ups[2].name, "丙");

    // Every signed request carried a valid w_rid (the fake refuses others with -403).
    for (const auto& req : fake.requests_to("/x/space/wbi/arc/search")) {
        EXPECT_EQ(req.params.at("ps"), "5");
        EXPECT_EQ(req.params.at("wts"), std::to_string(t));
    }
    // The signature keys are fetched once and reused for every uploader.
    EXPECT_EQ(fake.requests_to("/x/web-interface/nav").size(), 1u);

    // Threshold 0: exactly the newest video of every uploader with videos; an author-less
    // video takes the uploader's name.
    OperationFailure failure;
    // The failure report counts every uploader tried and the one that failed. Its cause is the
    // plain message for a refusal.
    r = a->check_updates(0, &failure);
    EXPECT_EQ(failure.attempted, 3);
    EXPECT_EQ(failure.failed, 1);
    EXPECT_FALSE(failure.all_failed());
    EXPECT_EQ(failure.cause, "B 站拒绝了请求（访问太频繁或服务暂时不可用），请稍后再试");
    ASSERT_EQ(r.new_videos.size(), 2u);
    EXPECT_EQ(r.new_videos[0].bvid, "BV1new");
    EXPECT_EQ(r.new_videos[1].bvid, "BV3a");
    EXPECT_EQ(r.new_videos[1].author, "丙");

    // A refresh that lands during a check keeps what the check recorded.
    const auto again = a->fetch_followings();
    // Merging the refreshed list keeps the latest_bvid that the check stored.
    EXPECT_EQ(again[0].latest_bvid, "BV1new");

    // Nothing to check: the empty result, no request.
    BilibiliAccount empty(BilibiliAccount::Options{std::make_shared<HttpApi>(), {}});
    fake.clear_requests();
    EXPECT_TRUE(empty.check_updates().new_videos.empty());
    EXPECT_TRUE(logged("关注列表为空，跳过更新检查"));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(BilibiliAccountTest, SignatureKeysAreFetchedAgainWhenRefused) {
    fake.add_following(1, "甲");
    fake.add_video(1, {"BV1", "t", "甲", static_cast<std::int64_t>(now()) - 5, "01:00", 0});
    auto a = account();
    a->fetch_followings();
    EXPECT_EQ(a->check_updates().new_videos.size(), 1u);
    // After the keys change, the first signed request is refused. The account fetches nav again
    // and retries, so nav is requested twice in all. The second check still finds the video
    // because check_updates judges by its time window, not by the stored latest_bvid.
    fake.set_wbi_keys("aaaabbbbccccddddeeeeffff00001111", "22223333444455556666777788889999");
    EXPECT_EQ(a->check_updates().new_videos.size(), 1u);
    EXPECT_EQ(fake.requests_to("/x/web-interface/nav").size(), 2u);
}

TEST_F(BilibiliAccountTest, SingleUploaderUsesTheStoredState) {
    fake.add_following(1, "甲");
    const std::int64_t t = static_cast<std::int64_t>(now());
    fake.add_video(1, {"BV1b", "b", "甲", t - 100, "01:00", 0});
    fake.add_video(1, {"BV1a", "a", "甲", t - 200, "01:00", 0});
    auto a = account();
    a->fetch_followings();
    // With no stored check time, both videos are returned and the newer one becomes latest_bvid.
    auto got = a->check_single_up(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(a->followings()[0].latest_bvid, "BV1b");
    // Stored now: nothing newer than the check.
    EXPECT_TRUE(a->check_single_up(1).empty());
    // A failing uploader gives an empty list and one log line.
    fake.fail_uploader(1);
    EXPECT_TRUE(a->check_single_up(1).empty());
    EXPECT_EQ(g_log.filter("检查单个UP主更新失败 (uid=1): ").size(), 1);
}

TEST_F(BilibiliAccountTest, SavedStateComesBackAtStartAndLogoutKeepsTheCookieFile) {
    fake.add_following(5, "戊");
    auto a = account();
    a->fetch_followings();
    ASSERT_TRUE(BilibiliAccount::save_credential(*a->credential()));
    ASSERT_TRUE(BilibiliAccount::export_to_web_cookies(*a->credential()));

    // The process-wide account is cleared, and the factory builds one with no credential, so only
    // the saved files can log it in.
    reset_account();
    set_account_factory([] {
        return std::make_shared<BilibiliAccount>(BilibiliAccount::Options{std::make_shared<HttpApi>(), {}});
    });
    // quick_setup loads the saved credential and the saved followings state into the account that
    // get_account then returns.
    auto b = quick_setup();
    EXPECT_TRUE(b->is_logged_in());
    EXPECT_EQ(b->uid(), 42);
    ASSERT_EQ(b->followings().size(), 1u);
    EXPECT_EQ(b->followings()[0].name, "戊");
    EXPECT_TRUE(logged("已加载保存的凭据 (uid=42)"));
    EXPECT_EQ(get_account(), b);

    // With the credential file gone, quick_setup is not logged in, although the web cookie file is
    // still there and still loads.
    EXPECT_TRUE(BilibiliAccount::delete_credential());
    reset_account();
    EXPECT_FALSE(quick_setup()->is_logged_in());
    EXPECT_TRUE(BilibiliAccount::load_from_web_cookies());
    reset_account();
    // The global account and factory are reset so later tests get the default again.
    set_account_factory({});
}

TEST(BilibiliFormat, TheResultForms) {
    UpdateCheckResult r;
    r.check_time = "2024-06-01 12:00:00";
    // With no new videos, the output is a single line.
    EXPECT_EQ(BilibiliAccount::format_update_result(r), "[2024-06-01 12:00:00] 暂无新视频更新");

    // The trailing slash on the base does not produce a double slash in the video URLs.
    env::set("BILIBILI_WEB_BASE", "https://www.bilibili.com/");
    // VideoUpdate fields run bvid, title, author, uid, publish seconds, duration, play count. A
    // play count of 0 is left out of the line, and 1234 prints as "播放: 1234".
    VideoUpdate a{"BV1a", "标题一", "甲", 1, local_secs(2024, 3, 5, 14, 7), "01:00", 0};
    VideoUpdate b{"BV1b", "标题二", "甲", 1, local_secs(2024, 3, 6, 9, 30), "01:00", 1234};
    // This publish time cannot be turned into a date, so the line shows the unknown-time text.
    VideoUpdate c{"BV2c", "其他", "乙", 2, 99999999999999LL, "01:00", 0};
    r.new_videos = {a, b, c};
    // Groups print in up_updates order under their videos' author. Group "3" has no videos and is
    // skipped, while the header counts new_videos (3).
    r.up_updates = {{"1", {a, b}}, {"3", {}}, {"2", {c}}};
    EXPECT_EQ(BilibiliAccount::format_update_result(r),
              "[2024-06-01 12:00:00] 发现 3 个新视频:\n"
              "\n"
              "  @甲:\n"
              "    - 标题一 (03-05 14:07)\n"
              "      https://www.bilibili.com/video/BV1a\n"
              "    - 标题二 (03-06 09:30)  播放: 1234\n"
              "      https://www.bilibili.com/video/BV1b\n"
              "\n"
              "  @乙:\n"
              "    - 其他 (未知时间)\n"
              "      https://www.bilibili.com/video/BV2c\n");
    env::unset("BILIBILI_WEB_BASE");
}

// The service's refusals told apart by their code, so the panel can say which it was.
TEST(BilibiliServiceError, AnswerCodesNameTheirCause) {
    using Cause = ServiceError::Cause;
    // Codes -101 map to LoginExpired; -352, -412, -799 and -500 map to Refused; any other code,
    // such as -404, maps to Other. what() always reads "B 站接口错误 <code>: <message>".
    const struct {
        int code;
        Cause cause;
    } cases[] = {{-101, Cause::LoginExpired}, {-352, Cause::Refused}, {-412, Cause::Refused},
                 {-799, Cause::Refused},      {-500, Cause::Refused}, {-404, Cause::Other}};
    for (const auto& c : cases) {
        try {
            answer_data(json{{"code", c.code}, {"message", "m"}});
            ADD_FAILURE() << c.code;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.cause(), c.cause) << c.code;
            EXPECT_EQ(e.what(), "B 站接口错误 " + std::to_string(c.code) + ": m");
            if (c.cause == Cause::Other) {
                EXPECT_EQ(plain_failure(e), e.what());
            }
        }
    }
    // Code 0 returns the "data" member itself.
    EXPECT_EQ(answer_data(json{{"code", 0}, {"data", {{"a", 1}}}}), (json{{"a", 1}}));
    EXPECT_EQ(plain_failure(ServiceError(Cause::LoginExpired, "x")), "登录已失效，请重新登录");
}

}  // namespace
}  // namespace lumora::bilibili
