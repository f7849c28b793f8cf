// The Eudic account against the loopback fake of the open API.
#include "utilities/eudic_util.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>
#include <functional>
#include <thread>

#include "fakes/fake_eudic.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/logging.h"
#include "support/test_support.h"

namespace lumora {
namespace {

using eudic::EudicAccount;
using Word = fakes::FakeEudic::Word;

// Fixture that points each account at the loopback fake and logs to a file, so tests can compare
// both the requests sent and the warnings written.
class EudicAccountTest : public ::testing::Test {
  protected:
    // The variables are set here, before any account() call; tests that change them afterwards
    // build a new account to see the change.
    void SetUp() override {
        env::set("EUDIC_API_BASE", fake.base_url());
        env::set("EUDIC_AUTHORIZATION", kToken);
        log_path = test::temp_root() + "/eudic.log";
        logging::add_file_sink(log_path);
    }
    // Removing the sink stops later tests from appending their lines to this test's log file.
    void TearDown() override { logging::clear_file_sinks(); }

    // Each call builds a new account that loads whatever earlier accounts saved. A second call
    // therefore stands for a restart that reads the cache files written so far.
    std::unique_ptr<EudicAccount> account() {
        auto a = std::make_unique<EudicAccount>();
        a->init_from_saved();
        return a;
    }
    // Cache files live under the test home; tests compare their bytes before and after a call.
    static QString cache_path(const char* name) {
        return test::home() + "/knowledge_files/textfile/" + QString::fromLatin1(name);
    }
    // Rereads the whole file each time, so a test can count occurrences before and after one call.
    QString log() const { return QString::fromUtf8(test::read_file(log_path)); }
    // Method, path and raw query of every request so far.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        // The '?' is added even when the query is empty, so a body-only POST shows up as "POST
        // /path?" in expected lists.
        for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path + "?" + r.query);
        return out;
    }

    // Checked verbatim in the Authorization header, and its distinctive middle part is searched
    // for in error texts and logs.
    static constexpr const char* kToken = "NIS s3cret-token-value";
    // A member, so every test starts with no books, no words and no recorded requests.
    fakes::FakeEudic fake;
    QString log_path;
};

// Every operation without the variable must return its empty or failed result, log its warning
// once, and send no request.
TEST_F(EudicAccountTest, WithoutTheVariableEveryOperationWarnsAndSendsNothing) {
    // Unset before account() is called, so the new account starts logged out.
    env::unset("EUDIC_AUTHORIZATION");
    auto a = account();
    EXPECT_FALSE(a->is_logged_in());
    struct Case {
        const char* warning;
        std::function<bool()> empty_result;
    };
    // Some warnings are shared: both word fetches log the same text, as do the two note reads.
    // That is why each case counts relative to the log's state before it.
    const std::vector<Case> cases = {
        {"未登录，无法获取生词本分类", [&] { return a->fetch_categories().empty(); }},
        {"未登录，无法创建生词本", [&] { return !a->create_category("x"); }},
        {"未登录，无法修改生词本", [&] { return !a->update_category("1", "x"); }},
        {"未登录，无法删除生词本", [&] { return !a->delete_category("1"); }},
        {"未登录，无法获取单词", [&] { return a->fetch_words_by_category("1").empty(); }},
        {"未登录，无法获取单词", [&] { return a->fetch_all_words().empty(); }},
        {"未登录，无法添加单词", [&] { return !a->add_word_to_category("1", {"a"}); }},
        {"未登录，无法删除单词", [&] { return !a->delete_word_from_category("1", {"a"}); }},
        {"未登录，无法获取笔记", [&] { return a->fetch_all_notes().empty(); }},
        {"未登录，无法获取笔记", [&] { return !a->get_note_by_word("a"); }},
        {"未登录，无法添加笔记", [&] { return !a->add_note("a", "n"); }},
        {"未登录，无法删除笔记", [&] { return !a->delete_note("a"); }},
        {"未登录，无法查词", [&] { return !a->fetch_word_detail("a"); }},
    };
    // Comparing counts before and after a call proves each call logged exactly one warning, even
    // when an earlier case already wrote the same text.
    for (const Case& c : cases) {
        const int before = log().count(QString::fromUtf8(c.warning));
        EXPECT_TRUE(c.empty_result()) << c.warning;
        EXPECT_EQ(log().count(QString::fromUtf8(c.warning)), before + 1) << c.warning;
    }
    // None of the thirteen calls reached the fake.
    EXPECT_TRUE(fake.requests().empty());
}

// A variable that is set but empty still counts as logged in; the first request below shows the
// account uses it.
TEST_F(EudicAccountTest, AnEmptyValueCountsAsLoggedInAndTheDotEnvIsRead) {
    env::set("EUDIC_AUTHORIZATION", "");
    EXPECT_TRUE(account()->is_logged_in());
    account()->fetch_categories();
    EXPECT_EQ(fake.requests().size(), 1u);

    // Without the variable the account takes it from coreball/.env.
    env::unset("EUDIC_AUTHORIZATION");
    // The value is quoted in the file, but the header at 158 has no quotes, so the reader strips
    // them.
    test::write_file(test::home() + "/coreball/.env", "EUDIC_AUTHORIZATION=\"NIS from-dotenv\"\n");
    // Cleared so that only the new account's request is counted.
    fake.clear_requests();
    auto a = account();
    ASSERT_TRUE(a->is_logged_in());
    a->fetch_categories();
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto r = fake.requests()[0];
    EXPECT_EQ(r.headers.at("Authorization"), "NIS from-dotenv");
    EXPECT_EQ(r.headers.at("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
}

// Checks the method, path, raw query and JSON body of each write or read, plus the token header.
TEST_F(EudicAccountTest, EachOperationSendsItsMethodPathQueryAndBody) {
    fake.add_book("7", "四级");
    fake.add_words("7", {{"apple"}});
    fake.set_note("apple", "旧笔记");
    auto a = account();
    // A change is read back on the same call: the words after adding.
    a->add_word_to_category("7", {"kiwi"});
    // The add's POST has an empty query; the GET that follows fetches page 0 of book 7 at 50 per
    // page.
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          "POST /api/open/v1/studylist/words?",
                          "GET /api/open/v1/studylist/words?category_id=7&language=en&page=0&page_size=50"}));
    struct Case {
        std::function<void()> call;
        std::string method, path, query, body;
    };
    // The expected queries keep language=en even where a call passes another language.
    // fetch_all_notes with fr sends en with its page_size of 30, and delete_category with de sends
    // en in the query but de in the body.
    const std::vector<Case> cases = {
        {[&] { a->create_category("新书"); }, "POST", "/api/open/v1/studylist/category", "language=en",
         R"({"language":"en","name":"新书"})"},
        {[&] { a->update_category("7", "六级"); }, "PATCH", "/api/open/v1/studylist/category", "language=en",
         R"({"id":"7","language":"en","name":"六级"})"},
        {[&] {
             // This add is also followed by a read-back GET, which the loop does not check.
             a->add_word_to_category("7", {"pear", "plum"});
         },
         "POST", "/api/open/v1/studylist/words", "",
         R"({"category_id":"7","language":"en","words":["pear","plum"]})"},
        {[&] { a->delete_word_from_category("7", {"pear"}); }, "DELETE", "/api/open/v1/studylist/words", "",
         R"({"category_id":"7","language":"en","words":["pear"]})"},
        {[&] { a->get_note_by_word("apple"); }, "GET", "/api/open/v1/studylist/note", "word=apple", ""},
        {[&] { a->add_note("apple", "新笔记"); }, "POST", "/api/open/v1/studylist/note", "",
         R"({"language":"en","word":"apple","note":"新笔记"})"},
        {[&] { a->delete_note("apple"); }, "DELETE", "/api/open/v1/studylist/note", "",
         R"({"language":"en","word":"apple"})"},
        {[&] { a->fetch_all_notes("fr", 30); }, "GET", "/api/open/v1/studylist/notes",
         "language=en&page=0&page_size=30", ""},
        {[&] { a->fetch_word_detail("apple", "en", false); }, "GET", "/api/open/v1/studylist/word",
         "language=en&word=apple", ""},
        {[&] { a->delete_category("7", "de"); }, "DELETE", "/api/open/v1/studylist/category", "language=en",
         R"({"id":"7","language":"de"})"},
    };
    // The fake is cleared before each call and only the first request is checked, because adds
    // send a second request afterwards.
    for (const Case& c : cases) {
        fake.clear_requests();
        c.call();
        const auto reqs = fake.requests();
        ASSERT_FALSE(reqs.empty()) << c.method << " " << c.path;
        EXPECT_EQ(reqs[0].method, c.method);
        EXPECT_EQ(reqs[0].path, c.path);
        EXPECT_EQ(reqs[0].query, c.query) << c.path;
        EXPECT_EQ(reqs[0].body, c.body) << c.path;
        // The fixture's token is sent unchanged in every request.
        EXPECT_EQ(reqs[0].headers.at("Authorization"), kToken);
    }
}

// 120 words at 50 per page: pages 0, 1 and 2 return 50, 50 and 20. Collection stops once 120
// equals the total, so no fourth request is made.
TEST_F(EudicAccountTest, WordsArePagedUntilTheTotalIsCollected) {
    fake.add_book("7", "四级");
    std::vector<Word> words;
    for (int i = 0; i < 120; ++i) words.push_back({"w" + std::to_string(i)});
    fake.add_words("7", words);
    auto a = account();
    const auto got = a->fetch_words_by_category("7");
    ASSERT_EQ(got.size(), 120u);
    EXPECT_EQ(got[119].word, "w119");
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          "GET /api/open/v1/studylist/words?category_id=7&language=en&page=0&page_size=50",
                          "GET /api/open/v1/studylist/words?category_id=7&language=en&page=1&page_size=50",
                          "GET /api/open/v1/studylist/words?category_id=7&language=en&page=2&page_size=50"}));
    // The fetched words also replace the account's in-memory list.
    EXPECT_EQ(a->words().size(), 120u);
}

TEST_F(EudicAccountTest, AFailedPageKeepsTheCachedWordsOfThatBook) {
    fake.add_book("7", "四级");
    fake.add_book("8", "六级");
    fake.add_words("7", {{"old1"}, {"old2"}});
    fake.add_words("8", {{"other"}});
    auto a = account();
    // Fills the cache with both books (2 + 1 words) and writes the words file that is compared at
    // 251.
    a->fetch_all_words();
    const QByteArray file_before = test::read_file(cache_path("eudic_words.txt"));
    ASSERT_EQ(a->words().size(), 3u);

    std::vector<Word> more;
    for (int i = 0; i < 118; ++i) more.push_back({"n" + std::to_string(i)});
    // Book 7 now holds 2 + 118 = 120 words, so three pages are needed.
    fake.add_words("7", more);
    // Only the request whose query contains "&page=1&" fails; page 0 still answers.
    fake.fail("GET", "/api/open/v1/studylist/words", 500, "&page=1&");
    std::string error;
    const auto got = a->fetch_words_by_category("7", "en", 50, &error);
    // The call returns the 50 words from page 0 together with the error text.
    EXPECT_EQ(got.size(), 50u);
    EXPECT_NE(error.find("HTTP 500"), std::string::npos) << error;
    std::vector<std::string> cached;
    for (const auto& w : a->words()) cached.push_back(w.category_id + ":" + w.word);
    // The partial result does not replace book 7's cached words, and book 8 is untouched.
    EXPECT_EQ(cached, (std::vector<std::string>{"7:old1", "7:old2", "8:other"}));
    EXPECT_EQ(test::read_file(cache_path("eudic_words.txt")), file_before);
    EXPECT_TRUE(log().contains("获取单词分页 1 失败: HTTP 500"));
}

// The fake already lists a book with this name under id 1. Creating another gives two entries, and
// the call returns the first listed, id 1.
TEST_F(EudicAccountTest, CreatingABookWhoseNameIsListedTwiceGivesTheFirst) {
    fake.add_book("1", "四级");
    auto a = account();
    const auto made = a->create_category("四级");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "1");
    EXPECT_EQ(a->categories().size(), 2u);
    // A refused creation is none, with the cause.
    fake.fail("POST", "/api/open/v1/studylist/category", 409);
    std::string error;
    EXPECT_FALSE(a->create_category("五级", "en", &error));
    EXPECT_NE(error.find("HTTP 409"), std::string::npos);
}

// The first look-up goes to the fake; the second is served from the cache, which is why only one
// request is recorded at 277.
TEST_F(EudicAccountTest, DetailsAreCachedAcrossRestartsAndRefreshedOnRequest) {
    fake.set_detail("apple", {{"word", "apple"}, {"star", 2}, {"category_ids", {7, 8}}, {"exp", "n. 苹果"}});
    auto a = account();
    ASSERT_TRUE(a->fetch_word_detail("apple"));
    const auto again = a->fetch_word_detail("apple");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exp, "n. 苹果");
    EXPECT_EQ(again->category_ids, (std::vector<long long>{7, 8}));
    EXPECT_EQ(fake.requests().size(), 1u);

    fake.set_detail("apple", {{"word", "apple"}, {"exp", "n. 苹果; 苹果树"}});
    // The false argument skips the cache, so this sends a second request and stores the newer
    // explanation.
    const auto fresh = a->fetch_word_detail("apple", "en", false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->exp, "n. 苹果; 苹果树");
    EXPECT_EQ(fake.requests().size(), 2u);

    fake.clear_requests();
    // A new account reads the details file; its cache key is the language and word joined by a
    // colon.
    auto restarted = account();
    const auto cached = restarted->cached_detail("en:apple");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->exp, "n. 苹果; 苹果树");
    // The restarted account answers from the loaded cache, so the fake records no request.
    EXPECT_EQ(restarted->fetch_word_detail("apple")->exp, "n. 苹果; 苹果树");
    EXPECT_TRUE(fake.requests().empty());

    // An answer without "data" is the detail itself; a failed look-up falls back to the cache.
    fake.detail_without_data = true;
    fake.set_detail("pear", {{"word", "pear"}, {"exp", "n. 梨"}, {"star", 1}});
    EXPECT_EQ(restarted->fetch_word_detail("pear")->exp, "n. 梨");
    // fail is set again before each failing call. Here the forced refresh of apple gets a 503 and
    // returns the cached detail instead.
    fake.fail("GET", "/api/open/v1/studylist/word", 503);
    EXPECT_EQ(restarted->fetch_word_detail("apple", "en", false)->exp, "n. 苹果; 苹果树");
    // plum was never cached, so the failed look-up has nothing to fall back on and returns none.
    fake.fail("GET", "/api/open/v1/studylist/word", 503);
    EXPECT_FALSE(restarted->fetch_word_detail("plum", "en", false));
}

// Spaces become %20, & becomes %26, + becomes %2B and = becomes %3D in query values.
TEST_F(EudicAccountTest, QueryValuesArePercentEncoded) {
    // A book id containing & and a space, so the id has to be encoded as a query value.
    fake.add_book("a&b 1", "怪名");
    fake.add_words("a&b 1", {{"rock & roll"}});
    auto a = account();
    struct Case {
        std::function<void()> call;
        std::string query;
    };
    const std::vector<Case> cases = {
        {[&] { a->fetch_word_detail("rock & roll+x", "en", false); },
         "language=en&word=rock%20%26%20roll%2Bx"},
        {[&] { a->get_note_by_word("a=b&c"); }, "word=a%3Db%26c"},
        {[&] { a->fetch_words_by_category("a&b 1"); },
         "category_id=a%26b%201&language=en&page=0&page_size=50"},
    };
    // Only the first request of each call is checked; the query must match exactly, key order
    // included.
    for (const Case& c : cases) {
        fake.clear_requests();
        c.call();
        ASSERT_FALSE(fake.requests().empty());
        EXPECT_EQ(fake.requests()[0].query, c.query);
    }
    EXPECT_EQ(a->words().size(), 1u);  // the fake decoded the id and found the book
}

TEST_F(EudicAccountTest, CacheFilesKeepFieldOrderIndentAndRawUtf8) {
    // A frozen clock makes the detail's fetch_time predictable; the file shows it with six
    // fractional digits.
    clock::freeze(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123)));
    fake.add_book("7", "考研词汇");
    fake.add_words("7",
                   {{"apple", 2, "I ate an apple.", "2024-01-02 03:04:05"}, {"éclair", 0, "", "2024-01-03"}});
    fake.set_note("apple", "苹果\n笔记");
    fake.set_detail("apple", {{"word", "apple"}, {"star", 2}, {"category_ids", {7}}, {"exp", "n. 苹果"}});
    auto a = account();
    a->fetch_all_words();
    a->fetch_all_notes();
    a->fetch_word_detail("apple");

    // Fields the fake does not send come out as defaults: word_count 0 and create_time null.
    EXPECT_EQ(QString::fromUtf8(test::read_file(cache_path("eudic_categories.txt"))),
              R"([
  {
    "id": "7",
    "name": "考研词汇",
    "language": "en",
    "word_count": 0,
    "create_time": null
  }
])");
    // The second word's empty context is written as null, not as "".
    EXPECT_EQ(QString::fromUtf8(test::read_file(cache_path("eudic_words.txt"))),
              R"([
  {
    "word": "apple",
    "category_id": "7",
    "language": "en",
    "star": 2,
    "context": "I ate an apple.",
    "add_time": "2024-01-02 03:04:05"
  },
  {
    "word": "éclair",
    "category_id": "7",
    "language": "en",
    "star": 0,
    "context": null,
    "add_time": "2024-01-03"
  }
])");
    // The note's line break is kept as a \n escape inside the JSON string.
    EXPECT_EQ(QString::fromUtf8(test::read_file(cache_path("eudic_notes.txt"))),
              R"([
  {
    "word": "apple",
    "note": "苹果\n笔记",
    "language": "en",
    "create_time": "2024-02-03"
  }
])");
    // Even a one-element category_ids array is spread over its own lines; add_time is null because
    // the fake's detail has none.
    EXPECT_EQ(QString::fromUtf8(test::read_file(cache_path("eudic_word_details.txt"))),
              R"([
  {
    "word": "apple",
    "language": "en",
    "star": 2,
    "category_ids": [
      7
    ],
    "exp": "n. 苹果",
    "add_time": null,
    "fetch_time": "2024-05-06T07:08:09.123000"
  }
])");
    // What was written is what a restart reads.
    auto restarted = account();
    // Reading the files back restores the same words: the context written as null becomes nullopt
    // again at 395.
    ASSERT_EQ(restarted->words().size(), 2u);
    EXPECT_EQ(restarted->words()[0].context, std::optional<std::string>("I ate an apple."));
    EXPECT_EQ(restarted->words()[1].context, std::nullopt);
    EXPECT_EQ(restarted->notes()[0].note, "苹果\n笔记");
    EXPECT_EQ(restarted->categories()[0].name, "考研词汇");
}

// A truncated words file leaves only the words cache empty; the valid notes file still loads.
TEST_F(EudicAccountTest, AnUnreadableCacheFileLeavesOnlyItsCacheEmpty) {
    test::write_file(cache_path("eudic_words.txt"), "[{\"word\": \"apple\",");
    test::write_file(cache_path("eudic_notes.txt"), R"([{"word": "apple", "note": "n"}])");
    auto a = account();
    EXPECT_TRUE(a->words().empty());
    ASSERT_EQ(a->notes().size(), 1u);
    // A note saved without a language is read back as en.
    EXPECT_EQ(a->notes()[0].language, "en");
    // The load failure is logged instead of stopping the account.
    EXPECT_TRUE(log().contains("加载本地生词数据失败"));
}

// The fake answers 401 with a body that echoes the token. The error text and log keep the status
// but must not contain the token.
TEST_F(EudicAccountTest, TheTokenNeverReachesALogOrAnErrorText) {
    fake.fail("GET", "/api/open/v1/studylist/category", 401, "", 0,
              std::string(R"({"message":"invalid token )") + kToken + "\"}");
    auto a = account();
    std::string error;
    EXPECT_TRUE(a->fetch_categories("en", &error).empty());
    EXPECT_NE(error.find("HTTP 401"), std::string::npos);
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_TRUE(log().contains("获取生词本分类失败: HTTP 401"));
    EXPECT_FALSE(log().contains("s3cret"));

    // Plain HTTP to another machine would expose the token: refused before anything is sent.
    env::set("EUDIC_API_BASE", "http://eudic.example.invalid");
    // With an http base on another host, the uncached look-up fails and the error names the cause.
    EXPECT_FALSE(account()->fetch_word_detail("apple", "en", false, &error));
    EXPECT_NE(error.find("未加密"), std::string::npos) << error;
}

// total_timeout_s of 1 bounds the whole request. hold stalls the fake, so the call must give up on
// its own with a "timed out" error.
TEST_F(EudicAccountTest, AStalledServiceFailsAtTheTotalTimeOut) {
    auto options = EudicAccount::default_options();
    options.total_timeout_s = 1;
    EudicAccount a(options);
    a.init_from_saved();
    fake.hold();
    std::string error;
    EXPECT_TRUE(a.fetch_categories("en", &error).empty());
    // Releasing after the call lets the fake's held connection finish before the fixture is
    // destroyed.
    fake.release();
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

// Four threads share one account. Each looks up a disjoint quarter of the 30 words (t, t+4, …) and
// all four fetch every word. A restart must then find all 30 details and 30 words in the files.
TEST_F(EudicAccountTest, ConcurrentWorkersLeaveConsistentFiles) {
    fake.add_book("7", "四级");
    std::vector<Word> words;
    for (int i = 0; i < 30; ++i) words.push_back({"w" + std::to_string(i)});
    fake.add_words("7", words);
    auto a = account();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = t; i < 30; i += 4) a->fetch_word_detail("w" + std::to_string(i));
            a->fetch_all_words();
        });
    for (auto& w : workers) w.join();
    auto restarted = account();
    EXPECT_EQ(restarted->word_details().size(), 30u);
    EXPECT_EQ(restarted->words().size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(restarted->cached_detail("en:w" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace lumora
