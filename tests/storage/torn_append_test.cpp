// Appends to the staging file after a torn write: an open last line is ended first and kept
// as a line of its own, a short write is rolled back, and nothing already listed disappears.
#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace lumora;
using storage::Storage;

namespace {

// Storage appends text-log records to this file inside the per-test home, one JSON object per
// line.
QString staging_file() {
    return test::home() + "/knowledge_files/暂存区.txt";
}

// Each constant is a complete record on one line; cutting kSecond at a byte count gives a fragment
// that is not valid JSON.
const std::string kFirst =
    R"({"id": "a", "text": "一", "title": "一", "tag": "t", "create_time": "2025-03-10 08:00:00", "update_time": "2025-03-10 08:00:00", "is_deleted": false})";
const std::string kSecond =
    R"({"id": "b", "text": "二", "title": "二", "tag": "t", "create_time": "2025-03-10 08:00:00", "update_time": "2025-03-10 08:00:00", "is_deleted": false})";

// Returns the texts of the records the store lists, in listing order.
std::vector<std::string> texts(Storage& store) {
    std::vector<std::string> out;
    for (const auto& r : store.list_text_log()) out.push_back(r.text);
    return out;
}

}  // namespace

TEST(TornAppend, AnOpenLastLineIsEndedAndKeptApart) {
    struct Case {
        const char* name;
        std::string before;               // the file as a torn write or a hand edit left it
        std::vector<std::string> listed;  // what the listing shows after the append
    };
    const std::vector<Case> cases = {
        {"complete record without line feed", kFirst + "\n" + kSecond, {"一", "二", "新"}},
        {"torn fragment of a record", kFirst + "\n" + kSecond.substr(0, 40), {"一", "新"}},
        {"only a fragment", kSecond.substr(0, 7), {"新"}},
        {"ends with a line feed", kFirst + "\n", {"一", "新"}},
    };
    // In every case the old bytes stay as a prefix, a line feed is added only if they lacked one,
    // and the new record follows on its own line. An unterminated complete record is still listed,
    // while a fragment is not listed but is kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(staging_file(), QByteArray::fromStdString(c.before));
        // Each case builds a fresh store, so it reads the file exactly as the case wrote it.
        Storage store(false);
        QString error;
        ASSERT_TRUE(store.add_text_log("新", "t", &error)) << error.toStdString();
        EXPECT_EQ(texts(store), c.listed);
        const QByteArray after = test::read_file(staging_file());
        const std::string prefix = c.before.back() == '\n' ? c.before : c.before + "\n";
        EXPECT_TRUE(after.startsWith(QByteArray::fromStdString(prefix)))
            << "the old bytes stay, then a line break";
        EXPECT_TRUE(after.endsWith("\n"));
        // The fragment survives a rewrite of the file as a line of its own.
        ASSERT_TRUE(store.mark_delete(store.list_text_log().back().id));
        const QByteArray rewritten = test::read_file(staging_file());
        // Text after the last line feed of the old bytes, which is empty when they ended in one.
        const std::string last_old_line =
            c.before.substr(c.before.rfind('\n') == std::string::npos ? 0 : c.before.rfind('\n') + 1);
        if (!last_old_line.empty()) {
            EXPECT_TRUE(rewritten.contains(QByteArray::fromStdString(last_old_line + "\n")));
        }
    }
}

TEST(TornAppend, AWriteFailingAfterNBytesIsRolledBack) {
    const std::string line_feed_ended = kFirst + "\n";
    const std::string open_ended = kFirst + "\n" + kSecond.substr(0, 30);
    for (const std::string& before : {line_feed_ended, open_ended}) {
        // Limits of 0, 1, 25 and 150 bytes cut the append at different points, including before
        // and inside the line feed added to an open line. Each time the file must return to its
        // exact old bytes, and the next append must work normally.
        for (qint64 limit : {0, 1, 25, 150}) {
            SCOPED_TRACE(std::to_string(limit) + (before == open_ended ? " open" : " ended"));
            test::write_file(staging_file(), QByteArray::fromStdString(before));
            Storage store(false);
            const auto listed = texts(store);
            // Only paths ending in the staging file's name get the limit; every other path returns
            // -1.
            files::set_write_limit_hook([limit](const QString& p) {
                return p.endsWith(QStringLiteral("暂存区.txt")) ? limit : qint64(-1);
            });
            QString error;
            EXPECT_FALSE(store.add_text_log("不会留下的记录", "t", &error));
            EXPECT_TRUE(error.contains("No space left on device")) << error.toStdString();
            files::set_write_limit_hook(nullptr);
            EXPECT_EQ(test::read_file(staging_file()).toStdString(), before) << "rolled back to the old size";
            EXPECT_EQ(texts(store), listed);
            ASSERT_TRUE(store.add_text_log("之后的记录", "t", &error));
            auto expected = listed;
            expected.push_back("之后的记录");
            EXPECT_EQ(texts(store), expected);
        }
    }
}

TEST(TornAppend, ATornRewriteLeavesTheOldFile) {
    test::write_file(staging_file(), QByteArray::fromStdString(kFirst + "\n" + kSecond + "\n"));
    Storage store(false);
    // The match uses contains rather than endsWith, so any path that includes the name is capped
    // at 20 bytes too. The rewrite from mark_delete then fails and both original lines remain.
    files::set_write_limit_hook(
        [](const QString& p) { return p.contains(QStringLiteral("暂存区.txt")) ? 20 : -1; });
    EXPECT_FALSE(store.mark_delete("a"));
    files::set_write_limit_hook(nullptr);
    EXPECT_EQ(test::read_file(staging_file()).toStdString(), kFirst + "\n" + kSecond + "\n");
}
