#include "layer4ai/knowledge_domain.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <thread>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/control_handlers.h"
#include "platform/env_table.h"
#include "platform/vectorstore/vector_store.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::FakeProvider;
using lumora::fakes::RawReply;

namespace {

QString knowledge_dir() {
    return config::data_dir("knowledge_files");
}

void write_file(const QString& path, const std::string& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(text));
}

struct Domains : ::testing::Test {
    FakeProvider fake;
    std::vector<std::chrono::milliseconds> waits;

    void SetUp() override {
        env::set("LLM_PROVIDER", "dashscope");
        env::set("LLM_API_KEY", "test-key");
        env::set("LLM_BASE_URL", fake.base_url());
        reset_domain_manager();
    }
    void TearDown() override { reset_domain_manager(); }

    std::unique_ptr<KnowledgeDomainManager> manager() {
        KnowledgeDomainManager::Options o;
        o.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
        return std::make_unique<KnowledgeDomainManager>(o);
    }
    // `n` documents in the built-in domain, named doc00.md ...
    void fill_shell(int n) {
        for (int i = 0; i < n; ++i)
            write_file(knowledge_dir() + QString("/command-shell/doc%1.md").arg(i, 2, 10, QChar('0')),
                       "# 文档 " + std::to_string(i) + "\n内容 " + std::to_string(i));
    }
    std::size_t embed_requests() { return fake.requests_to("/embeddings").size(); }
    std::vector<std::string> stored_ids() {
        vectorstore::VectorStore db((knowledge_dir() + "/domain_qdrant_storage").toStdString());
        std::vector<std::string> ids;
        if (!db.collection_exists(KNOWLEDGE_COLLECTION)) return ids;
        for (const auto& r : db.scroll(KNOWLEDGE_COLLECTION, {}, 1000).points) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end(),
                  [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
        return ids;
    }
    static std::vector<std::string> ids_except(int n, int skip_from, int skip_to) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            if (i < skip_from || i >= skip_to) out.push_back(std::to_string(i));
        return out;
    }
};

RawReply status(int code) {
    RawReply r;
    r.status = code;
    r.body = R"({"error": {"message": "bad input"}})";
    return r;
}

RawReply pass() {
    RawReply r;
    r.pass = true;
    return r;
}

RawReply dropped() {
    RawReply r;
    r.body = std::string(400, 'x');
    r.fault = fakes::Fault::CutHalfway;
    return r;
}

}  // namespace

TEST_F(Domains, ConfigurationKeepsTheBuiltInDomainAndSurvivesABadFile) {
    const QString path = knowledge_dir() + "/domains_config.json";
    write_file(path, R"({"domains": {"ml": {"path": "ml", "description": "机器学习", "enabled": false}}})");
    json config = load_domains_config();
    std::vector<std::string> names;
    for (const auto& [name, record] : config["domains"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ml", "command-shell", "ai_notes"}));
    EXPECT_EQ(get_enabled_domains().size(), 2u) << "ml is disabled";

    ASSERT_TRUE(add_domain("notes", "ai_notes", "我的笔记"));
    EXPECT_EQ(load_domains_config()["domains"]["notes"]["file_extensions"], json::array({".md", ".txt"}));

    write_file(path, "{not json");
    config = load_domains_config();
    ASSERT_EQ(config["domains"].size(), 2u);
    EXPECT_TRUE(config["domains"].contains("command-shell"));
    EXPECT_TRUE(config["domains"].contains("ai_notes"));
}

// The agent's notes are a built-in domain: a configuration from before it gets it once (written
// back), and one the user removed it from stays without it.
TEST_F(Domains, TheNotesDomainIsGivenOnceAndStaysRemoved) {
    const QString path = knowledge_dir() + "/domains_config.json";
    write_file(path, R"({"domains": {"command-shell": {"path": "command-shell", "enabled": true}}})");
    json config = load_domains_config();
    ASSERT_TRUE(config["domains"].contains("ai_notes"));
    EXPECT_EQ(config["domains"]["ai_notes"]["path"], "ai_notes");
    EXPECT_EQ(config["domains"]["ai_notes"]["description"], "AI 笔记");
    EXPECT_TRUE(get_enabled_domains().contains("ai_notes"));
    EXPECT_NE(test::read_file(path).indexOf("ai_notes"), -1) << "given once means written down";

    config["domains"].erase("ai_notes");
    ASSERT_TRUE(save_domains_config(config));
    EXPECT_FALSE(load_domains_config()["domains"].contains("ai_notes"));
    EXPECT_FALSE(load_domains_config()["domains"].contains("ai_notes"));
}

// With the built-in configuration a note the agent wrote is found by its next search.
TEST_F(Domains, ANoteTheAgentWroteIsFoundByTheNextSearch) {
    fake.set_embeddings_by_words(true);
    fill_shell(5);
    register_knowledge_domains();
    EXPECT_NE(handlers::search_knowledge_domain("文档 3", "").find("[command-shell/doc03.md]"),
              std::string::npos);
    EXPECT_EQ(handlers::write_knowledge_note("k8s.md", "# K8s 重启\nkubectl rollout restart 重启部署"),
              "已保存到知识库: ai_notes/k8s.md");
    const std::string found = handlers::search_knowledge_domain("kubectl 重启部署", "");
    EXPECT_EQ(found.rfind("[ai_notes/k8s.md] K8s 重启", 0), 0u) << found;
    set_knowledge_domains_factory(nullptr);
}

TEST_F(Domains, DocumentsAreWholeFilesTitledByTheirFirstHeading) {
    const QString dir = knowledge_dir() + "/command-shell";
    write_file(dir + "/git.md", "简介\n  # Git 速查  \n## 回滚\ngit reset");
    write_file(dir + "/plain.MD", "没有标题");
    write_file(dir + "/blank.md", " \n\t\n");
    write_file(dir + "/notes.txt", "# 不收录");
    write_file(dir + "/sub/deep.md", "# 子目录不收录");
    auto docs = load_domain_documents("command-shell", load_domains_config()["domains"]["command-shell"]);
    std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].title, "Git 速查");
    EXPECT_EQ(
        docs[0].content,
        "标题: Git 速查\n文件: git.md\n领域: command-shell\n\n简介\n  # Git 速查  \n## 回滚\ngit reset");
    EXPECT_EQ(docs[1].title, "plain.MD");
}

TEST_F(Domains, KeywordsAreCutAtSpacesPunctuationAndScriptBoundaries) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Git回滚的方法", {"git", "回滚的方法"}},
        {"如何 使用 Conda，创建环境？", {"如何", "使用", "conda", "创建环境"}},
        {"我 的 a b 一个 一个", {}},
        {"npm-install npm", {"npm", "install"}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(query_keywords(query), expected) << query;
}

// 25 documents go out in batches of 10, 10 and 5 with ids 0..24; a batch the service refuses
// (an API error, not retried) leaves exactly its ids out.
TEST_F(Domains, BatchesOfTenAndAFailedBatchLeavesItsIdsOut) {
    fill_shell(25);
    auto m = manager();
    EXPECT_EQ(m->build_index(), 25);
    const auto sent = fake.requests_to("/embeddings");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].json["input"].size(), 10u);
    EXPECT_EQ(sent[2].json["input"].size(), 5u);
    EXPECT_EQ(sent[0].json["model"], "text-embedding-v3");
    EXPECT_EQ(sent[0].json["dimensions"], 1024);
    EXPECT_EQ(stored_ids(), ids_except(25, 25, 25));

    // Every file changed: all are embedded again, and the second batch is refused once.
    for (int i = 0; i < 25; ++i)
        write_file(knowledge_dir() + QString("/command-shell/doc%1.md").arg(i, 2, 10, QChar('0')),
                   "新内容 " + std::to_string(i));
    fake.clear_requests();
    fake.push_reply("/v1/embeddings", pass());
    fake.push_reply("/v1/embeddings", status(400));
    EXPECT_EQ(m->build_index(), 15);
    EXPECT_EQ(embed_requests(), 3u) << "an API error is not retried";
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(stored_ids(), ids_except(25, 10, 20));
}

TEST_F(Domains, ThreeFailedBatchesInARowStopTheBuildAndASuccessResetsTheCount) {
    fill_shell(60);
    for (auto r : {status(400), pass(), status(400), status(400), status(400)})
        fake.push_reply("/v1/embeddings", r);
    auto m = manager();
    EXPECT_EQ(m->build_index(), 10);
    EXPECT_EQ(embed_requests(), 5u) << "the sixth batch is never sent";
    EXPECT_EQ(stored_ids(), ids_except(20, 0, 10));
}

// A dropped connection is retried after 2 s and then 4 s; the third attempt succeeds.
TEST_F(Domains, NetworkFailuresAreRetriedWithGrowingWaits) {
    fill_shell(3);
    fake.push_reply("/v1/embeddings", dropped());
    fake.push_reply("/v1/embeddings", dropped());
    auto m = manager();
    EXPECT_EQ(m->build_index(), 3);
    EXPECT_EQ(embed_requests(), 3u);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000),
                                                             std::chrono::milliseconds(4000)}));
}

// Beyond rebuilding everything: an unchanged folder is not embedded again, one changed file
// is the only text sent, and ids and results stay those of a full build.
TEST_F(Domains, RebuildsEmbedOnlyWhatChanged) {
    fill_shell(12);
    auto m = manager();
    EXPECT_EQ(m->build_index(), 12);
    EXPECT_EQ(m->embedded_last_build(), 12);
    EXPECT_EQ(m->build_index(), 12);
    EXPECT_EQ(m->embedded_last_build(), 0);

    write_file(knowledge_dir() + "/command-shell/doc03.md", "# 改过了\n新的内容");
    EXPECT_EQ(m->build_index(), 12);
    EXPECT_EQ(m->embedded_last_build(), 1);
    EXPECT_EQ(stored_ids(), ids_except(12, 12, 12));

    // A new manager (a new run) sees the store the last one left and embeds nothing.
    auto next = manager();
    EXPECT_EQ(next->build_index(), 12);
    EXPECT_EQ(next->embedded_last_build(), 0);
}

TEST_F(Domains, WithoutEmbeddingsSearchFallsBackToKeywords) {
    env::unset("LLM_API_KEY");
    env::set("LLM_PROVIDER", "deepseek");
    write_file(knowledge_dir() + "/command-shell/git.md", "# Git 速查\ngit reset --hard 回滚到某次提交");
    write_file(knowledge_dir() + "/command-shell/conda.md", "# Conda\nconda create 创建环境");
    ASSERT_TRUE(add_domain("other", "other"));
    write_file(knowledge_dir() + "/other/git2.md", "git 的另一份笔记");
    auto m = manager();
    auto hits = m->search("git 回滚", 3);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].filename, "git.md");
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
    EXPECT_DOUBLE_EQ(hits[1].score, 0.5);
    hits = m->search("git 回滚", 3, std::string("other"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].domain, "other");
    EXPECT_TRUE(fake.requests_to("/embeddings").empty());
}

TEST_F(Domains, NotesAreCheckedWrittenListedAndFoundByTheNextSearch) {
    auto m = manager();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"../x.md", "文件名不能包含路径分隔符"},
        {"a/b.md", "文件名不能包含路径分隔符"},
        {"a\\b.md", "文件名不能包含路径分隔符"},
        {"note.txt", "文件名必须以 .md 结尾"},
    };
    for (const auto& [name, text] : refused) EXPECT_EQ(m->write_note(name, "x"), text) << name;
    EXPECT_FALSE(QFileInfo::exists(knowledge_dir() + "/x.md"));
    EXPECT_TRUE(m->list_notes().empty());

    EXPECT_EQ(m->write_note("b.md", std::string(1536, 'b')), "已保存到知识库: ai_notes/b.md");
    EXPECT_EQ(m->write_note("a.md", "短"), "已保存到知识库: ai_notes/a.md");
    const auto notes = m->list_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].filename, "a.md");
    EXPECT_DOUBLE_EQ(notes[1].size_kb, 1.5);
    EXPECT_EQ(notes[1].modified.size(), 16u);  // "YYYY-MM-DD HH:MM"

    // Notes take part in search once a domain holds their folder; a new note is found by the
    // next search, through the agent's tool.
    fake.set_embeddings_by_words(true);
    fill_shell(5);
    ASSERT_TRUE(add_domain("notes", "ai_notes", "我的笔记", {".md"}));
    register_knowledge_domains();
    EXPECT_NE(handlers::search_knowledge_domain("文档 3", "").find("[command-shell/doc03.md]"),
              std::string::npos);
    EXPECT_EQ(handlers::write_knowledge_note("docker.md", "# Docker 清理\ndocker system prune 清理无用镜像"),
              "已保存到知识库: ai_notes/docker.md");
    const std::string found = handlers::search_knowledge_domain("docker 清理镜像", "notes");
    EXPECT_EQ(found.rfind("[notes/docker.md] Docker 清理", 0), 0u) << found;
    set_knowledge_domains_factory(nullptr);
}

// Parallel tool calls: two first searches must not delete and recreate the collection at once.
TEST_F(Domains, ParallelFirstSearchesShareOneBuild) {
    fake.set_embeddings_by_words(true);
    fill_shell(30);
    auto m = manager();
    std::vector<DomainHit> a, b;
    std::thread t1([&] { a = m->search("文档 7", 1); });
    std::thread t2([&] { b = m->search("文档 8", 1); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].filename, "doc07.md");
    EXPECT_EQ(b[0].filename, "doc08.md");
    EXPECT_EQ(stored_ids().size(), 30u);
}
