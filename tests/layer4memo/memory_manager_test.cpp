/*
 * Tests the memory layer: the search result cache, timestamp parsing, the choice of embedding
 * service from environment settings, and MemoryManager over an on-disk vector store. A fake HTTP
 * provider answers the chat and embedding requests. The fixture points the provider settings at
 * the fake, seed writes points before a manager opens the store, and payload reads a point back
 * through the manager's engine. A search that reaches the engine counts a mention on each hit and,
 * at the second count, moves a temp memory to persistent. An add empties the cache, and
 * cleanup_expired deletes the user's stale temporary memories.
 */
#include "layer4memo/memory_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <functional>
#include <thread>

#include "fakes/fake_provider.h"
#include "layer4memo/embedding_choice.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/memengine/memory_engine.h"
#include "platform/vectorstore/vector_store.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::memo;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;

namespace {

// Frozen time moved back by the given days, as local ISO text, with milliseconds padded by 000 to
// six fraction digits; 1.5 days moves it back 129600000 ms.
std::string iso_days_ago(double days) {
    return clock::now()
        .addMSecs(static_cast<qint64>(-days * 86400000))
        .toString("yyyy-MM-ddTHH:mm:ss.zzz000")
        .toStdString();
}

// Seeded points use the same 1024-dimension vectors the fake returns for text, so searches find
// them.
std::vector<float> vec_for(const std::string& text) {
    return FakeProvider::embedding_for(text, 1024);
}

struct ManagerFixture : ::testing::Test {
    FakeProvider fake;

    void SetUp() override {
        env::set("LLM_PROVIDER", "dashscope");
        env::set("LLM_API_KEY", "test-key");
        env::set("LLM_BASE_URL", fake.base_url());
    }
    // ConstructionErrors sets the engine factory to nullptr, and restoring it here keeps later
    // tests unaffected.
    void TearDown() override { restore_engine_factory(); }

    std::string store_dir() { return (mem0_data_dir() + "/qdrant_storage").toStdString(); }

    // Writes points straight into the store before any manager opens it.
    void seed(const std::vector<vectorstore::Point>& points) {
        vectorstore::VectorStore store(store_dir());
        store.create_collection("mem0", 1024);
        store.upsert("mem0", points);
    }

    static vectorstore::Point point(const std::string& id, const std::string& user, const std::string& text,
                                    json metadata, json created = nullptr) {
        json payload = {{"user_id", user}, {"content", text}, {"metadata", metadata}};
        // When given, created becomes both created_at and updated_at at the top of the payload,
        // beside metadata.
        if (!created.is_null()) payload["created_at"] = created, payload["updated_at"] = created;
        return {id, vec_for(text), payload};
    }

    json payload(MemoryManager& m, const std::string& id) {
        auto got = m.engine()->vector_store().retrieve("mem0", {id});
        return got.empty() ? json() : got[0].payload;
    }

    std::size_t embeddings() { return fake.requests_to("/embeddings").size(); }
};

}  // namespace

TEST(MemoryCache, LruLifetimeInvalidationAndStats) {
    clock::freeze(QDateTime(QDate(2025, 3, 1), QTime(12, 0)));
    MemoryCache cache;
    EXPECT_EQ(cache.stats()["hit_rate"], "0.0%");
    auto result = [](const char* text) {
        return std::make_shared<const json>(json{{"results", json::array({{{"memory", text}}})}});
    };
    // Neither an empty results list nor a record without results is cached.
    cache.put("q", "u", std::make_shared<const json>(json{{"results", json::array()}}));
    cache.put("q", "u", std::make_shared<const json>(json::object()));
    EXPECT_FALSE(cache.get("q", "u"));

    const Result r = result("a");
    cache.put("Python", "u", r);
    EXPECT_EQ(cache.get("python", "u"), r);     // the same record, letter case ignored
    EXPECT_FALSE(cache.get("python", "u", 6));  // top_k is part of the key
    // Keys ignore surrounding spaces and letter case in both query and user, and this one is 32
    // characters long.
    EXPECT_EQ(MemoryCache::_normalize_key(" Q|", "U", 5), MemoryCache::_normalize_key("q|", "u", 5));
    EXPECT_EQ(MemoryCache::_normalize_key("q", "u", 5).size(), 32u);

    // Just over five minutes later the default lifetime has run out, and the expired entry has
    // also left the size count.
    clock::advance_ms(301 * 1000);
    EXPECT_FALSE(cache.get("python", "u"));
    EXPECT_EQ(cache.stats()["size"], 0);
    // This entry has an explicit lifetime of 10 seconds and top_k 5, so 11 seconds later it has
    // expired.
    cache.put("short", "u", result("b"), 5, 10.0);
    clock::advance_ms(11 * 1000);
    EXPECT_FALSE(cache.get("short", "u"));

    // 256 entries fill the cache. Reading k0 makes it the most recently used, so adding k256
    // evicts k1 and the size stays 256.
    for (int i = 0; i < 256; ++i) cache.put("k" + std::to_string(i), "u", result("x"));
    EXPECT_TRUE(cache.get("k0", "u"));  // now the most recently used
    cache.put("k256", "u", result("x"));
    EXPECT_TRUE(cache.get("k0", "u"));
    EXPECT_FALSE(cache.get("k1", "u"));
    EXPECT_EQ(cache.stats()["size"], 256);

    cache.clear();
    // The same query and user under three top_k values, plus the same query for another user, make
    // four entries.
    for (int k : {1, 20, 25}) cache.put("q", "u", result("x"), k);
    cache.put("q", "other", result("x"));
    cache.invalidate(std::string("q"), std::nullopt);  // no user: nothing happens
    EXPECT_EQ(cache.stats()["size"], 4);
    // Invalidating q for u removes the entries with top_k 1 and 20 but leaves the one with 25 and
    // the other user's.
    cache.invalidate(std::string("q"), std::string("u"));
    EXPECT_FALSE(cache.get("q", "u", 1));
    EXPECT_FALSE(cache.get("q", "u", 20));
    EXPECT_TRUE(cache.get("q", "u", 25));
    EXPECT_TRUE(cache.get("q", "other"));
    // After a user-only invalidation the size is 0, so the other user's entry went as well.
    cache.invalidate(std::nullopt, std::string("u"));
    EXPECT_EQ(cache.stats()["size"], 0);
    const json s = cache.stats();
    EXPECT_EQ(s["max_size"], 256);
    // Since the clear, the lookups went miss, miss, hit, hit: 2 of 4.
    EXPECT_EQ(s["hit_rate"], "50.0%") << s.dump();  // 2 hits, 2 misses since clear
}

TEST(MemoryTimestamps, SafeParseAndPreprocess) {
    clock::freeze(QDateTime(QDate(2025, 3, 1), QTime(12, 0, 0, 250)));
    const std::string now = "2025-03-01T12:00:00.250000";
    // A fractional epoch becomes local time with the fraction as six digits, so .5 gives .500000.
    const std::string epoch = _safe_parse_timestamp(1700000000.5);
    EXPECT_EQ(epoch, QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-ddTHH:mm:ss").toStdString() +
                         ".500000");
    EXPECT_EQ(_safe_parse_timestamp("1700000000.5"), epoch);
    EXPECT_EQ(_safe_parse_timestamp(1700000000).substr(0, 19), epoch.substr(0, 19));
    // Null, unparsable text, an impossible month, a non-scalar, an out-of-range number and nan
    // each give the frozen now. Parsable ISO text comes back as given, offset and date-only forms
    // included.
    const std::vector<std::pair<json, std::string>> table = {
        {nullptr, now},
        {"2024-05-06T07:08:09.123456", "2024-05-06T07:08:09.123456"},
        {"2024-05-06 07:08:09+08:00", "2024-05-06 07:08:09+08:00"},
        {"2024-05-06", "2024-05-06"},
        {"昨天", now},
        {"2024-13-01", now},
        {json::array(), now},
        {1e300, now},
        {"nan", now},
    };
    for (const auto& [in, want] : table) EXPECT_EQ(_safe_parse_timestamp(in), want) << in.dump();

    json rec = {{"created_at", 1700000000.5}, {"content", "x"}};
    // A numeric created_at is converted in place, and no updated_at is added where there was none.
    _preprocess_timestamps(rec);
    EXPECT_EQ(rec["created_at"], epoch);
    EXPECT_FALSE(rec.contains("updated_at"));
    json not_record = "text";
    EXPECT_EQ(_preprocess_timestamps(not_record), "text");
    EXPECT_NEAR(*iso_to_epoch("2024-01-01T00:00:00Z"), 1704067200.0, 1e-6);
    EXPECT_FALSE(iso_to_epoch("soon"));
}

// `LLM_API_KEY` overrides the key of every provider; it must not send the user's messages to
// DashScope when another provider was chosen. DashScope embeds only when it is the provider or its
// endpoint is named.
TEST(EmbeddingChoiceTest, MemoryTalksOnlyToTheChosenService) {
    // Each case lists the settings, then the expected provider, base URL, model and key. An empty
    // provider means no embedding service may be used.
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;
        const char* provider;  // empty: unavailable
        const char* base_url;
        const char* model;
        const char* key;
    };
    const char* dashscope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
    // A custom provider embeds at CUSTOM_BASE_URL with EMBEDDING_MODEL, zhipu uses its own
    // endpoint and model, and deepseek gets none. DashScope is picked when it is the provider with
    // its own key, when DASHSCOPE_BASE_URL is set, or when LLM_BASE_URL names its endpoint. Chosen
    // with no key at all, it leaves nothing available.
    const std::vector<Case> cases = {
        {{{"LLM_PROVIDER", "custom"},
          {"LLM_API_KEY", "k1"},
          {"CUSTOM_BASE_URL", "http://127.0.0.1:7/v1"},
          {"EMBEDDING_MODEL", "e"},
          {"LLM_MODEL", "m"}},
         "custom",
         "http://127.0.0.1:7/v1",
         "e",
         "k1"},
        {{{"LLM_PROVIDER", "zhipu"}, {"LLM_API_KEY", "k1"}, {"LLM_MODEL", "m"}},
         "zhipu",
         "https://open.bigmodel.cn/api/paas/v4/",
         "embedding-3",
         "k1"},
        {{{"LLM_PROVIDER", "deepseek"}, {"LLM_API_KEY", "k1"}, {"LLM_MODEL", "m"}}, "", "", "", ""},
        {{{"LLM_PROVIDER", "dashscope"}, {"DASHSCOPE_API_KEY", "k2"}},
         "dashscope",
         dashscope,
         "text-embedding-v3",
         "k2"},
        {{{"LLM_PROVIDER", "zhipu"}, {"LLM_API_KEY", "k1"}, {"DASHSCOPE_BASE_URL", "http://127.0.0.1:8/v1"}},
         "dashscope",
         "http://127.0.0.1:8/v1",
         "text-embedding-v3",
         "k1"},
        {{{"LLM_PROVIDER", "custom"}, {"LLM_API_KEY", "k1"}, {"LLM_BASE_URL", dashscope}},
         "dashscope",
         dashscope,
         "text-embedding-v3",
         "k1"},
        {{{"LLM_PROVIDER", "dashscope"}}, "", "", "", ""},
    };
    const char* names[] = {"LLM_PROVIDER",    "LLM_API_KEY",     "LLM_BASE_URL",      "LLM_MODEL",
                           "CUSTOM_BASE_URL", "EMBEDDING_MODEL", "DASHSCOPE_API_KEY", "DASHSCOPE_BASE_URL",
                           "ZHIPUAI_API_KEY", "CUSTOM_API_KEY"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings[0].second + std::string(" / ") + c.settings.back().first);
        // Every name is cleared first, so no setting from an earlier case leaks into the next.
        for (const char* n : names) env::unset(n);
        for (const auto& [n, v] : c.settings) env::set(n, v);
        const EmbeddingChoice choice = choose_embeddings();
        if (*c.provider == 0) {
            EXPECT_FALSE(choice.available());
            continue;
        }
        ASSERT_TRUE(choice.available()) << choice.unavailable;
        EXPECT_EQ(choice.provider, c.provider);
        EXPECT_EQ(choice.embedder.base_url, c.base_url);
        EXPECT_EQ(choice.llm_base_url, c.base_url);
        EXPECT_EQ(choice.embedder.model, c.model);
        EXPECT_EQ(choice.embedder.api_key, c.key);
    }
}

TEST_F(ManagerFixture, ConstructionErrors) {
    env::unset("LLM_API_KEY");
    env::unset("DASHSCOPE_API_KEY");
    // With neither key set, construction throws a message that names both.
    try {
        MemoryManager m;
        FAIL();
    } catch (const MemoryInitError& e) {
        EXPECT_STREQ(e.what(), "未配置 API Key。请在 .env 中设置 DASHSCOPE_API_KEY 或 LLM_API_KEY");
    }
    // The .env file of the application supplies the key when the environment has none.
    env::set("DASHSCOPE_API_KEY", "from-env");
    MemoryManager ok("u");
    EXPECT_TRUE(ok.is_available());
    // The config copy carries the fake's base URL but not the key set in the environment.
    EXPECT_EQ(ok.config()["llm"]["config"]["model"], "qwen-plus");
    EXPECT_EQ(ok.config()["llm"]["config"]["base_url"], fake.base_url());
    EXPECT_EQ(ok.config().dump().find("from-env"), std::string::npos);  // no key in the copy
    EXPECT_TRUE(QDir(mem0_data_dir() + "/qdrant_storage").exists());

    set_engine_factory(nullptr);
    EXPECT_THROW(MemoryManager("u"), MemoryInitError);
}

TEST_F(ManagerFixture, CacheHitCountsNoMentionAndTwoMissesPromote) {
    seed({point("m1", "default_user", "喜欢喝乌龙茶", {{"bucket", "temp"}, {"mention_count", 0}})});
    MemoryManager m;
    // The first search reaches the engine and counts one mention on the hit.
    const json first = m.search_memory("喝什么茶");
    ASSERT_EQ(first["results"].size(), 1u);
    EXPECT_EQ(payload(m, "m1")["metadata"]["mention_count"], 1);
    const std::size_t calls = embeddings();
    // The cached answer comes back with no embedding request and no extra mention.
    EXPECT_EQ(m.search_memory("喝什么茶"), first);  // from the cache
    EXPECT_EQ(embeddings(), calls);
    EXPECT_EQ(payload(m, "m1")["metadata"]["mention_count"], 1);
    EXPECT_EQ(payload(m, "m1")["metadata"]["bucket"], "temp");

    // top_k 4 is a different key, and this second counted mention moves the memory from temp to
    // persistent and stamps both times.
    m.search_memory("喝什么茶", std::nullopt, 4);  // another key: a miss
    const json meta = payload(m, "m1")["metadata"];
    EXPECT_EQ(meta["mention_count"], 2);
    EXPECT_EQ(meta["bucket"], "persistent");
    EXPECT_TRUE(meta["promoted_at"].is_string());
    EXPECT_TRUE(meta["last_mentioned_at"].is_string());

    // After an add the same search reaches the engine again.
    fake.set_chat_for("事实提取", ChatScript::text(R"({"facts": []})"));
    // The add empties the cache, so calls + 2 counts the top_k 4 search and this one, and the
    // mention count reaches 3.
    m.add_memory(json::array({{{"role", "user"}, {"content", "随便聊聊"}}}));
    m.search_memory("喝什么茶");
    EXPECT_EQ(embeddings(), calls + 2);
    EXPECT_EQ(payload(m, "m1")["metadata"]["mention_count"], 3);
}

TEST_F(ManagerFixture, AddSetsBucketMetadataAndReportsFailures) {
    MemoryManager m("u");
    fake.push_chat_for("事实提取", ChatScript::text(R"({"facts": ["喜欢喝乌龙茶"]})"));
    // The bucket argument and a zero count replace the metadata's own bucket and mention_count.
    // user_marked is kept, and source comes from the last argument.
    const json r = m.add_memory(
        json::array({{{"role", "user"}, {"content", "我喜欢喝乌龙茶"}}}), std::nullopt,
        {{"user_marked", true}, {"bucket", "ignored"}, {"mention_count", 9}}, "persistent", "user_marked");
    ASSERT_EQ(r["results"].size(), 1u);
    const json meta = payload(m, r["results"][0]["id"])["metadata"];
    EXPECT_EQ(meta["bucket"], "persistent");
    EXPECT_EQ(meta["source"], "user_marked");
    EXPECT_EQ(meta["mention_count"], 0);
    EXPECT_EQ(meta["user_marked"], true);
    EXPECT_TRUE(meta["created_at"].is_string());

    // Extraction text that is not JSON gives empty results plus an error, and the store still
    // holds its one memory.
    fake.push_chat_for("事实提取", ChatScript::text("不是 JSON"));
    const json bad = m.add_memory(json::array({{{"role", "user"}, {"content", "x"}}}));
    EXPECT_TRUE(bad["results"].empty());
    EXPECT_FALSE(bad["error"].get<std::string>().empty());
    EXPECT_EQ(m.get_all_memories().size(), 1u);

    const std::string id = r["results"][0]["id"];
    EXPECT_EQ(m.update_memory(id, "喜欢喝红茶")["message"], "Memory updated successfully!");
    EXPECT_EQ(m.get_memory_history(id).size(), 2u);
    EXPECT_TRUE(m.update_memory("nope", "x").contains("error"));
    EXPECT_EQ(m.delete_memory(id)["message"], "Memory deleted successfully!");
    EXPECT_TRUE(m.delete_memory(id).contains("error"));
    EXPECT_TRUE(m.get_all_memories().empty());

    // After reset the manager reports unavailable, and each call answers with an error, an empty
    // value or 0.
    m.reset();
    EXPECT_FALSE(m.is_available());
    EXPECT_TRUE(m.search_memory("x").contains("error"));
    EXPECT_TRUE(m.add_memory(json::array())["error"].is_string());
    EXPECT_TRUE(m.get_all_memories().empty());
    EXPECT_TRUE(m.get_memory_history(id).empty());
    EXPECT_EQ(m.build_memory_context("x"), "");
    EXPECT_EQ(m.cleanup_expired(), 0);
}

TEST_F(ManagerFixture, CleanupDeletesOnlyStaleTemporaryMemoriesOfTheUser) {
    // Of the named points, old-temp at 8 days, no-bucket-old at 9 days without a bucket, and epoch
    // with a numeric time are deleted. The 6-day point, the persistent one, another user's, one
    // mentioned a day ago and one with an unparsable time stay.
    seed({point("old-temp", "default_user", "a", {{"bucket", "temp"}, {"created_at", iso_days_ago(8)}}),
          point("young-temp", "default_user", "b", {{"bucket", "temp"}, {"created_at", iso_days_ago(6)}}),
          point("old-persistent", "default_user", "c",
                {{"bucket", "persistent"}, {"created_at", iso_days_ago(30)}}),
          point("other-user", "someone", "d", {{"bucket", "temp"}, {"created_at", iso_days_ago(30)}}),
          point("no-bucket-old", "default_user", "e", {{"created_at", iso_days_ago(9)}}),
          point(
              "mentioned", "default_user", "f",
              {{"bucket", "temp"}, {"created_at", iso_days_ago(20)}, {"last_mentioned_at", iso_days_ago(1)}}),
          point("epoch", "default_user", "g", {{"bucket", "temp"}, {"created_at", 1000000000}}),
          point("no-time", "default_user", "h", {{"bucket", "temp"}, {"created_at", "某天"}})});
    // Enough further points for several pages of 100.
    std::vector<vectorstore::Point> filler;
    // 230 fillers, 10 days old for odd i and 1 day old for even i, bring the store to 238 points,
    // three pages of 100. The 115 old fillers plus the 3 named points make 118.
    for (int i = 0; i < 230; ++i)
        filler.push_back(point("z" + std::to_string(i), "default_user", "f" + std::to_string(i),
                               {{"bucket", "temp"}, {"created_at", iso_days_ago(i % 2 ? 10 : 1)}}));
    seed(filler);
    MemoryManager m;
    EXPECT_EQ(m.cleanup_expired(), 3 + 115);
    auto& store = m.engine()->vector_store();
    for (const char* gone : {"old-temp", "no-bucket-old", "epoch"})
        EXPECT_TRUE(store.retrieve("mem0", {gone}).empty());
    for (const char* kept : {"young-temp", "old-persistent", "other-user", "mentioned", "no-time"})
        EXPECT_EQ(store.retrieve("mem0", {kept}).size(), 1u) << kept;
    EXPECT_EQ(m.cleanup_expired(), 0);
}

TEST_F(ManagerFixture, EpochTimestampsMigratedAndFallbackSearch) {
    // e1's created_at is seeded as an integer epoch, bad carries a string as its metadata, and
    // other belongs to another user.
    seed({point("e1", "default_user", "喜欢爬山", {{"bucket", "temp"}}, 1700000000),
          point("bad", "default_user", "喜欢游泳", json("not a record")),
          point("other", "x", "喜欢游泳", json::object())});
    MemoryManager m;
    const json p = payload(m, "e1");
    // Opening the manager rewrote e1's epoch as the text _safe_parse_timestamp gives for it.
    EXPECT_TRUE(p["created_at"].is_string());
    EXPECT_EQ(p["created_at"], _safe_parse_timestamp(1700000000));

    // "bad" cannot become an item (its metadata is not a record): the search falls back to
    // the store, keeps the user's points only and counts no mentions.
    const json r = m.search_memory("运动", std::nullopt, 5);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(r["results"].size(), 2u);
    // Both of the user's points come back, bad among them, each with object metadata and a numeric
    // score.
    for (const auto& item : r["results"]) {
        EXPECT_NE(item["id"], "other");
        EXPECT_TRUE(item["metadata"].is_object());
        EXPECT_TRUE(item["score"].is_number());
    }
    EXPECT_FALSE(payload(m, "e1")["metadata"].contains("mention_count"));
    // The result passed in is formatted as a header line followed by lines starting with '- '.
    EXPECT_EQ(m.build_memory_context("运动", std::nullopt, 5, &r).rfind("你记住的关于用户的信息：\n- ", 0),
              0u);
}

TEST_F(ManagerFixture, ContextAndRecordAndSearch) {
    MemoryManager m;
    fake.set_chat_for("事实提取", ChatScript::text(R"({"facts": []})"));
    EXPECT_EQ(m.build_memory_context("有什么记忆"), "");
    const json empty_items = {{"results", json::array({{{"id", "a"}, {"memory", ""}}, {{"id", "b"}}})}};
    // Items with empty or missing memory text are skipped, and with none left the context is
    // empty.
    EXPECT_EQ(m.build_memory_context("x", std::nullopt, 5, &empty_items), "");
    const json two = {{"results", json::array({{{"memory", "喜欢猫"}}, {{"memory", "住在杭州"}}})}};
    EXPECT_EQ(m.build_memory_context("x", std::nullopt, 5, &two),
              "你记住的关于用户的信息：\n- 喜欢猫\n- 住在杭州");

    fake.clear_requests();
    const json none =
        m.record_and_search(json::array({{{"role", "assistant"}, {"content", "你好呀，今天怎么样"}}}));
    // An assistant-only message finds nothing, yet the one extraction request shows it was still
    // passed to add.
    EXPECT_EQ(none["context"], "");
    EXPECT_TRUE(none["memories"].empty());
    EXPECT_EQ(fake.requests_to("/chat/completions").size(), 1u);  // still added

    fake.push_chat_for("事实提取", ChatScript::text(R"({"facts": ["喜欢喝乌龙茶"]})"));
    const json got = m.record_and_search(json::array(
        {{{"role", "user"}, {"content", "我喜欢喝乌龙茶"}}, {{"role", "assistant"}, {"content", "记住了"}}}));
    EXPECT_EQ(got["added"]["results"].size(), 1u);
    EXPECT_EQ(got["context"], "你记住的关于用户的信息：\n- 喜欢喝乌龙茶");
    EXPECT_EQ(got["memories"].size(), 1u);
}

// The slot makes its manager on the first get, with default_user, and returns that same manager
// whatever user is asked for later. After reset the old manager is unavailable, and the next get
// builds a new one for the user given.
TEST_F(ManagerFixture, SlotKeepsItsFirstUserAndResets) {
    MemoryManagerSlot slot;
    auto a = slot.get();
    auto b = slot.get("someone-else");
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->user_id(), "default_user");
    slot.reset();
    EXPECT_FALSE(a->is_available());
    auto c = slot.get("u2");
    EXPECT_NE(c, a);
    EXPECT_EQ(c->user_id(), "u2");
}

// Searches that overlap (agent turn and tool calls) must not lose mention counts, while adds
// keep emptying the cache.
TEST_F(ManagerFixture, ConcurrentSearchesLoseNoMentionCounts) {
    std::vector<vectorstore::Point> pts;
    for (int i = 0; i < 4; ++i)
        pts.push_back(point("p" + std::to_string(i), "default_user", "记忆" + std::to_string(i),
                            {{"bucket", "persistent"}, {"mention_count", 0}}));
    seed(pts);
    MemoryManager m;
    fake.set_chat_for("事实提取", ChatScript::text(R"({"facts": []})"));
    constexpr int kThreads = 4, kEach = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads run six searches each, every query different, so each search misses the cache
    // and counts a mention on all four points: 24 per point, which any lost update would lower.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const json r =
                    m.search_memory("查询 " + std::to_string(t) + "-" + std::to_string(i), std::nullopt, 4);
                if (r["results"].size() != 4u) ++failures;
            }
        });
    std::thread adder([&] {
        for (int i = 0; i < 3; ++i) m.add_memory(json::array({{{"role", "user"}, {"content", "随便聊聊"}}}));
    });
    for (auto& t : threads) t.join();
    adder.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(payload(m, "p" + std::to_string(i))["metadata"]["mention_count"], kThreads * kEach);
}

// A memory update is decided on the payload read before the model's answer; whatever was
// written to the memory while the model was thinking must survive the update: a mention
// counted by a search, and a deletion (the memory is not brought back).
TEST_F(ManagerFixture, MemoryUpdateKeepsWhatChangedDuringTheModelCall) {
    seed({point("tea", "default_user", "喜欢喝乌龙茶", {{"bucket", "temp"}, {"mention_count", 0}}),
          point("city", "default_user", "住在杭州", {{"bucket", "temp"}, {"mention_count", 0}})});
    MemoryManager m;
    struct Case {
        const char* fact;
        const char* old_text;
        const char* new_text;
        std::function<void()> meanwhile;
        bool kept;
    };
    // In the first case a search counts a mention on the memory while the model decides; in the
    // second the memory is deleted meanwhile.
    const std::vector<Case> cases = {
        {"改喝红茶了", "喜欢喝乌龙茶", "喜欢喝红茶",
         [&] { m.search_memory("喜欢喝乌龙茶", std::nullopt, 1); }, true},
        {"搬到了上海", "住在杭州", "住在上海", [&] { m.delete_memory("city"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fact);
        const std::string id = c.kept ? "tea" : "city";
        fake.push_chat_for("事实提取", ChatScript::text(json{{"facts", {c.fact}}}.dump()));
        // Answers only requests whose body carries the update marker, leaving the rest to the
        // scripted replies. It runs the case's interference, finds in the prompt the id shown for
        // the old text, and answers UPDATE with the new text.
        fake.set_chat_handler([&](const fakes::RecordedRequest& r) -> std::optional<ChatScript> {
            if (r.body.find("记忆更新") == std::string::npos) return std::nullopt;
            c.meanwhile();  // runs between the engine's read and its write
            const std::string user = r.json["messages"][1]["content"];
            // The shown memories are the JSON list from the first '[' up to the new-facts heading.
            const std::size_t a = user.find('['), b = user.find("\n\n新事实");
            std::string ref;
            for (const auto& shown : json::parse(user.substr(a, b - a)))
                if (shown["text"] == c.old_text) ref = shown["id"];
            return ChatScript::text(
                json{{"memory", {{{"id", ref}, {"text", c.new_text}, {"event", "UPDATE"}}}}}.dump());
        });
        const json r = m.add_memory(json::array({{{"role", "user"}, {"content", c.fact}}}));
        const json stored = payload(m, id);
        // When kept, the update lands and the mention counted during the call is still there; when
        // deleted, there is no result and the point stays gone.
        if (c.kept) {
            ASSERT_EQ(r["results"].size(), 1u) << r.dump();
            EXPECT_EQ(r["results"][0]["event"], "UPDATE");
            EXPECT_EQ(stored["content"], c.new_text);
            EXPECT_EQ(stored["metadata"]["mention_count"], 1);
            EXPECT_TRUE(stored["metadata"].contains("last_mentioned_at"));
        } else {
            EXPECT_TRUE(r["results"].empty()) << r.dump();
            EXPECT_TRUE(stored.is_null()) << stored.dump();
        }
    }
}
