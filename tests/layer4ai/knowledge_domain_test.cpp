/*
 * Exercises the knowledge-domain layer. The domains configuration is a JSON file under the
 * knowledge_files data folder that always regains the built-in command-shell and ai_notes domains.
 * Each domain's folder is read into whole-file documents, and the manager embeds them in batches
 * of ten into a vector store, handling retries, failure counts, incremental rebuilds, progress
 * events and cancellation. Search uses the embeddings, or keywords when no embedding service is
 * configured. The Domains fixture points the embedding provider at a FakeProvider, and manager()
 * injects a sleep hook that records each wait instead of sleeping, so retry timing is checked
 * without real delay.
 */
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

// Parent folders are created first, so paths such as command-shell/sub/deep.md can be written. An
// ASSERT failure here returns only from this helper, not from the test.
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
    }

    std::unique_ptr<KnowledgeDomainManager> manager() {
        KnowledgeDomainManager::Options o;
        // The recorded durations stand in for real sleeps; retry tests compare them directly, e.g.
        // {2000 ms, 4000 ms}.
        o.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
        return std::make_unique<KnowledgeDomainManager>(o);
    }
    // `n` documents in the built-in domain, named doc00.md ...
    void fill_shell(int n) {
        // Indices are padded to two digits, so i = 3 gives doc03.md and titles read "文档 3".
        // Padding keeps file order equal to numeric order only below 100.
        for (int i = 0; i < n; ++i)
            write_file(knowledge_dir() + QString("/command-shell/doc%1.md").arg(i, 2, 10, QChar('0')),
                       "# 文档 " + std::to_string(i) + "\n内容 " + std::to_string(i));
    }
    std::size_t embed_requests() { return fake.requests_to("/embeddings").size(); }
    // Opens the store the manager writes to and reads back up to 1000 point ids, returning an
    // empty list when the collection has never been created. Ids are compared as integers, because
    // a plain string sort would put "10" before "9".
    std::vector<std::string> stored_ids() {
        vectorstore::VectorStore db((knowledge_dir() + "/domain_qdrant_storage").toStdString());
        std::vector<std::string> ids;
        if (!db.collection_exists(KNOWLEDGE_COLLECTION)) return ids;
        for (const auto& r : db.scroll(KNOWLEDGE_COLLECTION, {}, 1000).points) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end(),
                  [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
        return ids;
    }
    // Returns "0".."n-1" without the half-open range [skip_from, skip_to). For example, (25, 10,
    // 20) gives 0..9 and 20..24, while (25, 25, 25) removes nothing.
    static std::vector<std::string> ids_except(int n, int skip_from, int skip_to) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            if (i < skip_from || i >= skip_to) out.push_back(std::to_string(i));
        return out;
    }
};

// An HTTP error with an API error body; the build tests treat this as a refusal that is not
// retried.
RawReply status(int code) {
    RawReply r;
    r.status = code;
    r.body = R"({"error": {"message": "bad input"}})";
    return r;
}

// A queued reply with pass set; the tests queue it ahead of a refusal so that the earlier batch
// still succeeds.
RawReply pass() {
    RawReply r;
    r.pass = true;
    return r;
}

// A 400-byte body cut off halfway, i.e. a network failure rather than an API error, which the
// manager retries.
RawReply dropped() {
    RawReply r;
    r.body = std::string(400, 'x');
    r.fault = fakes::Fault::CutHalfway;
    return r;
}

}  // namespace

// Domains from the file come first and the built-in ones are appended after them. The disabled ml
// domain is left out of the enabled set, leaving 2. add_domain without extensions records .md and
// .txt. A file that fails to parse falls back to exactly the two built-ins.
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
    // The file lacks ai_notes. Loading adds it with its path and description and writes the file
    // back. After the user removes it and saves, loading twice shows the first load did not
    // restore it either.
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
    // The fake's embeddings are derived from the words of each text, so vector search can match
    // these queries by content.
    fake.set_embeddings_by_words(true);
    fill_shell(5);
    const auto tools = knowledge_tools_over(manager());
    EXPECT_NE(handlers::search_knowledge_domain(tools.get(), "文档 3", "").find("[command-shell/doc03.md]"),
              std::string::npos);
    EXPECT_EQ(
        handlers::write_knowledge_note(tools.get(), "k8s.md", "# K8s 重启\nkubectl rollout restart 重启部署"),
        "已保存到知识库: ai_notes/k8s.md");
    const std::string found = handlers::search_knowledge_domain(tools.get(), "kubectl 重启部署", "");
    EXPECT_EQ(found.rfind("[ai_notes/k8s.md] K8s 重启", 0), 0u) << found;
}

TEST_F(Domains, DocumentsAreWholeFilesTitledByTheirFirstHeading) {
    const QString dir = knowledge_dir() + "/command-shell";
    // The heading is found even though it is on the second line with leading spaces. The title is
    // trimmed, while the content keeps the raw text after a header of title, file and domain.
    write_file(dir + "/git.md", "简介\n  # Git 速查  \n## 回滚\ngit reset");
    write_file(dir + "/plain.MD", "没有标题");
    write_file(dir + "/blank.md", " \n\t\n");
    write_file(dir + "/notes.txt", "# 不收录");
    write_file(dir + "/sub/deep.md", "# 子目录不收录");
    // Only top-level .md files count, with the extension matched case-insensitively (plain.MD is
    // kept). Blank files, .txt files in this domain and files in subfolders are skipped. A file
    // without a heading is titled by its filename.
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
    // Latin runs are lowercased and split from CJK runs, e.g. "Git回滚的方法" becomes "git" plus
    // "回滚的方法". Repeats collapse, as "npm" does, and the third query yields no keywords at all.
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
    // The first build sends three requests for 25 documents (10, 10, 5), each naming the model and
    // 1024 dimensions, and stores ids 0..24.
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
    // The second batch's 400 costs its ten documents, leaving 15 stored. No wait is recorded,
    // because API errors go straight to the next batch.
    EXPECT_EQ(m->build_index(), 15);
    EXPECT_EQ(embed_requests(), 3u) << "an API error is not retried";
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(stored_ids(), ids_except(25, 10, 20));
}

// There are 60 documents, so six batches. The queued replies are fail, pass, fail, fail, fail. The
// pass resets the failure count after the first failure, and the third failure in a row stops the
// build before batch six. Only batch two (ids 10..19) is stored, from 5 requests in all.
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
    // Two cut connections are followed by the fake's normal reply. The waits double from 2 s to 4
    // s, and all three documents are stored on the third attempt.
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
    // build_index returns the documents in the index, while embedded_last_build counts only the
    // texts sent this time. That gives 12 the first time, 0 when nothing changed, and 1 after
    // doc03.md is rewritten, with the ids unchanged.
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
    // A fresh manager reads the state the previous one saved in the store, so it too embeds
    // nothing.
    EXPECT_EQ(next->build_index(), 12);
    EXPECT_EQ(next->embedded_last_build(), 0);
}

// With no key and a provider that has no embeddings, search uses keyword matches. The score is the
// share of query keywords found: git.md holds both "git" and "回滚" (1.0), while git2.md holds only
// "git" (0.5). The conda file scores nothing and is not returned.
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
    // Separators of either kind and ".." are refused before any file is written, as is any name
    // not ending in .md. The messages are returned rather than thrown.
    for (const auto& [name, text] : refused) EXPECT_EQ(m->write_note(name, "x"), text) << name;
    EXPECT_FALSE(QFileInfo::exists(knowledge_dir() + "/x.md"));
    EXPECT_TRUE(m->list_notes().empty());

    // 1536 bytes is listed as 1.5 KB. Notes come back sorted by name, so a.md is first although
    // b.md was written earlier.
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
    // Once a domain named "notes" covers the ai_notes folder, hits from it carry that domain name,
    // as the expected "[notes/docker.md]" prefix shows.
    ASSERT_TRUE(add_domain("notes", "ai_notes", "我的笔记", {".md"}));
    const auto tools = knowledge_tools_over(manager());
    EXPECT_NE(handlers::search_knowledge_domain(tools.get(), "文档 3", "").find("[command-shell/doc03.md]"),
              std::string::npos);
    EXPECT_EQ(handlers::write_knowledge_note(tools.get(), "docker.md",
                                             "# Docker 清理\ndocker system prune 清理无用镜像"),
              "已保存到知识库: ai_notes/docker.md");
    const std::string found = handlers::search_knowledge_domain(tools.get(), "docker 清理镜像", "notes");
    EXPECT_EQ(found.rfind("[notes/docker.md] Docker 清理", 0), 0u) << found;
}

// Parallel tool calls: two first searches must not delete and recreate the collection at once.
TEST_F(Domains, ParallelFirstSearchesShareOneBuild) {
    // Both threads start with no index, so both would trigger a build. The 30 stored ids and each
    // thread's correct hit show they end up sharing one index.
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

// A build reports its progress; a cancelled one leaves the last index as it was, and searches
// during a build are answered from the last complete index.
TEST_F(Domains, ProgressCancelAndSearchesDuringABuild) {
    fake.set_embeddings_by_words(true);
    fill_shell(25);
    auto m = manager();
    std::vector<BuildEvent> events;
    m->set_build_observer([&](const BuildEvent& e) { events.push_back(e); });
    ASSERT_EQ(m->build_index(), 25);
    // With 25 documents, the observer sees Started with total 25, then three Progress events, the
    // second of which reports 10 done. Finished reports 25 done and 25 stored, and is marked as
    // not triggered by a search. current names the document as "domain/file".
    ASSERT_EQ(events.size(), 5u) << "started, three batches, finished";
    EXPECT_EQ(events.front().kind, BuildEvent::Kind::Started);
    EXPECT_EQ(events.front().total, 25);
    EXPECT_EQ(events[1].kind, BuildEvent::Kind::Progress);
    EXPECT_EQ(events[2].done, 10);
    EXPECT_EQ(events[3].current.rfind("command-shell/doc", 0), 0u) << events[3].current;
    EXPECT_EQ(events.back().kind, BuildEvent::Kind::Finished);
    EXPECT_EQ(events.back().done, 25);
    EXPECT_EQ(events.back().stored, 25);
    EXPECT_FALSE(events.back().by_search);

    // Every file changes; while the new index is being made, a search still finds the old text.
    for (int i = 0; i < 25; ++i)
        write_file(knowledge_dir() + QString("/command-shell/doc%1.md").arg(i, 2, 10, QChar('0')),
                   "# 新版 " + std::to_string(i) + "\n改写 " + std::to_string(i));
    std::atomic<bool> cancel{false};
    std::vector<DomainHit> during;
    events.clear();
    // At the Progress event with 10 done, the observer searches, which is answered from the old
    // index, and then asks to cancel. The cancelled build returns 0, marks its last event
    // cancelled and leaves all 25 old points in place.
    m->set_build_observer([&](const BuildEvent& e) {
        events.push_back(e);
        if (e.kind == BuildEvent::Kind::Progress && e.done == 10) {
            during = m->search("文档 3", 1);
            cancel = true;
        }
    });
    EXPECT_EQ(m->build_index(&cancel), 0);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].filename, "doc03.md");
    EXPECT_EQ(during[0].title, "文档 3") << "the old index answered";
    EXPECT_TRUE(events.back().cancelled);
    EXPECT_EQ(stored_ids().size(), 25u);
    const auto after = m->search("文档 4", 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].title, "文档 4") << "the cancelled build changed nothing";

    // The rebuild that runs to the end replaces it.
    m->set_build_observer(nullptr);
    // A full rebuild then replaces the old titles, so "新版 4" is found.
    EXPECT_EQ(m->build_index(), 25);
    const auto fresh = m->search("新版 4", 1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].title, "新版 4");
}

// The settings' view: counts and the time of the build per domain, a folder anywhere on disk,
// and a note when the index was made with another embeddings model.
TEST_F(Domains, StatusOfTheDomainsAndTheirIndex) {
    fake.set_embeddings_by_words(true);
    fill_shell(3);
    // This folder lies outside knowledge_files and is given by its absolute path. Its a.md and
    // b.txt count as files, while c.pdf does not.
    const QString outside = QDir(test::temp_root()).filePath("reading-notes");
    write_file(outside + "/a.md", "# 读书\n笔记");
    write_file(outside + "/b.txt", "摘抄");
    write_file(outside + "/c.pdf", "不收录");
    ASSERT_TRUE(add_domain("reading", outside.toStdString(), "读书笔记"));
    EXPECT_EQ(check_domain_name("reading", load_domains_config()), "已有同名的知识库");
    // Each name maps to the message check_domain_name returns. An empty string means the name is
    // accepted.
    for (const auto& [name, why] :
         std::vector<std::pair<std::string, std::string>>{{"", "请填写名称"},
                                                          {"a/b", "名称不能包含路径分隔符"},
                                                          {"..", "名称不能包含路径分隔符"},
                                                          {" x", "名称首尾不能有空格"},
                                                          {"新的", ""}})
        EXPECT_EQ(check_domain_name(name, load_domains_config()), why) << name;

    auto m = manager();
    IndexStatus st = m->index_status();
    // The built-in domains (command-shell, the agent's notes) and the one added.
    ASSERT_EQ(st.domains.size(), 3u);
    // Returns a reference into st.domains. When the name is missing it records a failure and falls
    // back to the first entry, so callers still get a valid object.
    auto named = [&st](const std::string& name) -> const auto& {
        for (const auto& d : st.domains)
            if (d.name == name) return d;
        ADD_FAILURE() << "no domain " << name;
        return st.domains.front();
    };
    EXPECT_EQ(named("reading").name, "reading");
    EXPECT_EQ(named("reading").folder, outside.toStdString());
    EXPECT_EQ(named("reading").files, 2);
    EXPECT_TRUE(named("reading").built_at.empty());
    EXPECT_TRUE(st.index_model.empty());

    // 3 command-shell documents plus 2 from the reading folder make 5. After the build, built_at
    // is a 16-character time and the index model is known.
    EXPECT_EQ(m->build_index(), 5);
    st = m->index_status();
    EXPECT_EQ(named("command-shell").documents, 3);
    EXPECT_EQ(named("reading").documents, 2);
    EXPECT_EQ(named("reading").built_at.size(), 16u);
    EXPECT_EQ(st.index_model, "text-embedding-v3");
    EXPECT_FALSE(st.other_model);
    const auto hits = m->search("读书 笔记", 1, std::string("reading"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].filename, "a.md");

    // An index another model made (its own collection) says so.
    const QString state = knowledge_dir() + "/domain_qdrant_storage/index_state.json";
    json saved = jsonfile::read(state).value;
    saved["collection"] = "knowledge_domains_bge-m3";
    saved["embedding_model"] = "bge-m3";
    ASSERT_TRUE(jsonfile::write(state, saved));
    st = m->index_status();
    EXPECT_TRUE(st.other_model);
    EXPECT_EQ(st.index_model, "bge-m3");
    EXPECT_EQ(st.current_model, "text-embedding-v3");
}
