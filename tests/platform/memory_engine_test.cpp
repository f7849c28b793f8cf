/*
 * Runs the memory engine end to end against a fake model provider. Each test queues scripted chat
 * replies, calls add, and then checks the stored memories, the history log, search and direct
 * edits. The fixture points the engine at the fake's URL and at a vector store and history
 * database under the test's temporary root. Extraction replies are queued by prompt marker before
 * each add. The decision reply comes from a handler that reads back the numbered old memories the
 * engine sent, so scripted actions can name memories by their text. Stand-alone tests cover the
 * reply parsers and stored-payload validation.
 */
#include "platform/memengine/memory_engine.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_provider.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::memengine;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::RecordedRequest;

namespace {

// Holds a fake provider and an engine; SetUp builds the engine after the fake so the config can
// carry the fake's base URL.
struct EngineFixture : ::testing::Test {
    FakeProvider fake;
    std::unique_ptr<MemoryEngine> engine;

    void SetUp() override {
        EngineConfig c;
        c.api_key = "test-key";
        c.base_url = fake.base_url();
        // Both stores live under the test's temporary root, so an engine opened in SetUp starts
        // from whatever that root holds and nothing else.
        c.vector_store_path = (test::temp_root() + "/vs").toStdString();
        c.history_db_path = (test::temp_root() + "/history.db").toStdString();
        engine = std::make_unique<MemoryEngine>(c);
    }

    // Queues the given text as the reply to a chat request whose body contains the extraction
    // prompt marker.
    void facts(const std::string& json_text) { fake.push_chat_for("事实提取", ChatScript::text(json_text)); }

    // Answers the decision request: `decide` gets the old memories (text -> the number the
    // engine showed) and returns the reply text.
    void decide(std::function<std::string(const std::map<std::string, std::string>&)> decide) {
        fake.set_chat_handler([decide](const RecordedRequest& r) -> std::optional<ChatScript> {
            // Returning nullopt leaves every request that is not the decision prompt to the other
            // scripted replies.
            if (r.body.find("记忆更新") == std::string::npos) return std::nullopt;
            const std::string user = r.json["messages"][1]["content"];
            // The user message holds a JSON array of old memories from the first '[' up to the
            // blank line before the new-facts heading. Parsing that slice gives each memory's text
            // and the id the engine showed the model, which is the id scripted actions must use.
            const std::size_t a = user.find('['), b = user.find("\n\n新事实");
            std::map<std::string, std::string> refs;
            for (const auto& m : json::parse(user.substr(a, b - a))) refs[m["text"]] = m["id"];
            return ChatScript::text(decide(refs));
        });
    }

    // Sends a two-turn conversation (the user text plus a fixed assistant reply) for the given
    // user, and tags every memory with bucket metadata so tests can check that metadata survives.
    json add(const std::string& user_text, const std::string& user = "u1") {
        return engine->add(json::array({{{"role", "user"}, {"content", user_text}},
                                        {{"role", "assistant"}, {"content", "好的"}}}),
                           user, {{"bucket", "temp"}});
    }

    // Maps memory text to id for all of a user's memories; two memories with the same text would
    // collapse to one entry.
    std::map<std::string, std::string> memories(const std::string& user = "u1") {
        std::map<std::string, std::string> out;  // text -> id
        const json all = engine->get_all(user);
        for (const auto& i : all["results"]) out[i["memory"]] = i["id"];
        return out;
    }
};

}  // namespace

TEST_F(EngineFixture, AddExtractsFactsAndWritesHistory) {
    // The reply is fenced and holds a duplicate and a non-string, so only two distinct string
    // facts become memories.
    facts(R"(```json
{"facts": ["喜欢喝乌龙茶", "住在杭州", "喜欢喝乌龙茶", 3]}
```)");
    const json r = add("我喜欢喝乌龙茶，住在杭州");
    ASSERT_EQ(r["results"].size(), 2u);
    EXPECT_EQ(r["results"][0]["event"], "ADD");
    EXPECT_EQ(memories().size(), 2u);
    EXPECT_TRUE(memories().count("喜欢喝乌龙茶"));
    // One extraction request with the conversation at temperature 0.1; no decision round
    // while the user has no memories.
    const auto chats = fake.requests_to("/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_NE(chats[0].body.find("我喜欢喝乌龙茶"), std::string::npos);
    EXPECT_DOUBLE_EQ(chats[0].json["temperature"].get<double>(), 0.1);
    EXPECT_EQ(fake.requests_to("/embeddings")[0].json["model"], "text-embedding-v3");

    const std::string id = r["results"][0]["id"];
    const json h = engine->history(id);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["event"], "ADD");
    EXPECT_TRUE(h[0]["old_memory"].is_null());
    EXPECT_EQ(h[0]["new_memory"], r["results"][0]["memory"]);

    const json item = engine->get(id);
    EXPECT_EQ(item["user_id"], "u1");
    EXPECT_EQ(item["metadata"]["bucket"], "temp");
    EXPECT_TRUE(item["created_at"].is_string());
    // Search is scoped by user id, so another user's query finds nothing.
    EXPECT_TRUE(engine->search("乌龙茶", "u2")["results"].empty());
    const json found = engine->search("乌龙茶", "u1", 1)["results"];
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(found[0]["score"].get<double>(), 0.0);

    // An empty fact list is a valid reply and gives empty results rather than an error.
    facts(R"({"facts": []})");
    EXPECT_TRUE(add("你好")["results"].empty());
}

TEST_F(EngineFixture, UpdateDeleteAndNoneDecisions) {
    facts(R"({"facts": ["喜欢喝乌龙茶", "住在杭州", "养了一只猫"]})");
    add("...");
    const auto before = memories();
    ASSERT_EQ(before.size(), 3u);

    facts(R"({"facts": ["改喝红茶了", "搬到了上海", "养了一只猫", "会弹吉他"]})");
    // Of the six scripted actions only three give results. The lower-case "add" counts as ADD. The
    // id "99" names no memory that was shown to the model and is dropped. MERGE is not an event.
    // NONE leaves its memory untouched and reports nothing.
    decide([](const std::map<std::string, std::string>& ref) {
        return json{{"memory",
                     {{{"id", ref.at("喜欢喝乌龙茶")}, {"text", "喜欢喝红茶"}, {"event", "UPDATE"}},
                      {{"id", ref.at("住在杭州")}, {"event", "DELETE"}},
                      {{"id", ref.at("养了一只猫")}, {"text", "养了一只猫"}, {"event", "NONE"}},
                      {{"id", "new"}, {"text", "会弹吉他"}, {"event", "add"}},
                      {{"id", "99"}, {"text", "虚构的记忆"}, {"event", "UPDATE"}},
                      {{"id", "new"}, {"text", "x"}, {"event", "MERGE"}}}}}
            .dump();
    });
    const json r = add("...");
    std::map<std::string, json> by_event;
    for (const auto& x : r["results"]) by_event[x["event"]] = x;
    ASSERT_EQ(r["results"].size(), 3u) << r.dump();
    EXPECT_EQ(by_event["UPDATE"]["previous_memory"], "喜欢喝乌龙茶");

    const auto after = memories();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at("喜欢喝红茶"), before.at("喜欢喝乌龙茶"));  // same memory, new text
    EXPECT_FALSE(after.count("住在杭州"));
    EXPECT_EQ(after.at("养了一只猫"), before.at("养了一只猫"));
    EXPECT_TRUE(after.count("会弹吉他"));
    // The updated memory keeps its metadata and its creation time.
    const json updated = engine->get(before.at("喜欢喝乌龙茶"));
    EXPECT_EQ(updated["metadata"]["bucket"], "temp");
    EXPECT_NE(updated["created_at"], nullptr);

    const json hu = engine->history(before.at("喜欢喝乌龙茶"));
    ASSERT_EQ(hu.size(), 2u);
    EXPECT_EQ(hu[1]["event"], "UPDATE");
    EXPECT_EQ(hu[1]["old_memory"], "喜欢喝乌龙茶");
    EXPECT_EQ(hu[1]["new_memory"], "喜欢喝红茶");
    const json hd = engine->history(before.at("住在杭州"));
    ASSERT_EQ(hd.size(), 2u);
    EXPECT_EQ(hd[1]["event"], "DELETE");
    EXPECT_EQ(hd[1]["old_memory"], "住在杭州");
    EXPECT_TRUE(hd[1]["is_deleted"].get<bool>());
    EXPECT_EQ(engine->history(before.at("养了一只猫")).size(), 1u);  // NONE writes nothing

    // Direct update and delete.
    engine->update(after.at("会弹吉他"), "会弹吉他和钢琴");
    EXPECT_TRUE(memories().count("会弹吉他和钢琴"));
    engine->delete_memory(after.at("养了一只猫"));
    EXPECT_EQ(engine->history(after.at("养了一只猫")).back()["event"], "DELETE");
    // Unknown ids are refused with EngineError by both direct calls.
    EXPECT_THROW(engine->update("nope", "x"), EngineError);
    EXPECT_THROW(engine->delete_memory("nope"), EngineError);
}

TEST_F(EngineFixture, MalformedModelRepliesStoreNothingAndSayWhy) {
    facts(R"({"facts": ["喜欢喝乌龙茶"]})");
    add("...");
    const auto before = memories();

    // Each reply is malformed in a different way: plain text, facts not an array, the wrong key,
    // and truncated JSON. Every one must throw with a non-empty message.
    for (const char* bad : {"我无法回答", R"({"facts": "喜欢"})", R"({"fact": []})", "{\"facts\": [\"a\""}) {
        facts(bad);
        try {
            add("...");
            ADD_FAILURE() << bad;
        } catch (const EngineError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    facts(R"({"facts": ["改喝红茶了"]})");
    // A decision reply whose memory field is a string rather than an array is refused.
    decide([](const auto&) { return std::string(R"({"memory": "删除全部"})"); });
    EXPECT_THROW(add("..."), EngineError);
    // A model or embedding failure also leaves everything as it was.
    facts(R"({"facts": ["改喝红茶了"]})");
    lumora::fakes::RawReply boom;
    boom.status = 500;
    boom.body = R"({"error": {"message": "boom"}})";
    for (int i = 0; i < 3; ++i) fake.push_reply("/v1/embeddings", boom);
    EXPECT_ANY_THROW(add("..."));
    // Comparing with the snapshot taken before the loop shows that none of the failed adds stored
    // anything.
    EXPECT_EQ(memories(), before);
}

TEST(MemoryEngineReplies, ParseFactsAndActions) {
    // Text outside the JSON is skipped, including a think block that holds its own facts object;
    // facts are trimmed and empty ones dropped.
    EXPECT_EQ(parse_facts("<think>{\"facts\": [\"x\"]}</think>好的：{\"facts\": [\" 喜欢猫 \", \"\"]} 完"),
              std::vector<std::string>{"喜欢猫"});
    const auto acts =
        parse_actions(R"({"memory": [{"id": 0, "text": "a", "event": "update"}, {"event": "NONE"},
                                                  {"id": "1", "event": "DELETE"}, "x", {"id": "2", "event": "??"}]})");
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[0].id, "0");
    EXPECT_EQ(acts[0].event, "UPDATE");
    EXPECT_EQ(acts[2].event, "DELETE");
    // Empty text, a bare array, null, an object memory field and a fenced bare array all throw.
    for (const char* bad : {"", "[]", "null", "{\"memory\": {}}", "```json\n[1]\n```"})
        EXPECT_THROW(parse_actions(bad), EngineError) << bad;
}

TEST(MemoryEngineItems, ValidationOfStoredPayloads) {
    // Clears any hook so the checks below see the raw payload.
    set_payload_hook(nullptr);
    const json ok =
        memory_item("a", {{"user_id", "u"}, {"content", "x"}, {"created_at", "2024-01-01T00:00:00"}}, 0.5);
    EXPECT_EQ(ok["memory"], "x");
    EXPECT_EQ(ok["score"], 0.5);
    EXPECT_EQ(ok["metadata"], json::object());
    // A numeric created_at, non-string content or non-object metadata is refused.
    EXPECT_THROW(memory_item("a", {{"content", "x"}, {"created_at", 1700000000}}), ValidationError);
    EXPECT_THROW(memory_item("a", {{"content", 5}}), ValidationError);
    EXPECT_THROW(memory_item("a", {{"content", "x"}, {"metadata", "m"}}), ValidationError);
    // The hook sees every payload before validation.
    set_payload_hook([](json p) {
        p["created_at"] = "fixed";
        return p;
    });
    // The hook replaces the numeric created_at before validation, so the payload refused above now
    // passes.
    EXPECT_EQ(memory_item("a", {{"content", "x"}, {"created_at", 1700000000}})["created_at"], "fixed");
    // Resets the hook so it does not stay set for later tests in the same process.
    set_payload_hook(nullptr);
}
