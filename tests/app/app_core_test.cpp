// The application core without widgets: the store read once, the reminder check, Daily Life,
// and one running copy per application directory.
#include "app/app_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include "app/instance_lock.h"
#include "platform/clock.h"
#include "support/test_support.h"

using lumora::json;
using lumora::app::AppCore;
using lumora::app::InstanceLock;
namespace clock_ = lumora::clock;

namespace {

// The staging file the store reads its text log from, under the test's data folder.
QString staging_path() {
    return lumora::test::home() + "/knowledge_files/暂存区.txt";
}
QString cards_path() {
    return lumora::test::home() + "/knowledge_files/知识库元信息.json";
}

// Gives 0 when stat fails. The first test compares the inode before and after a core has run to
// show that the staging file was not replaced.
ino_t inode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Builds one staging line in the store's own compact form. Only the id, the update time and the
// deleted flag change between records; the other fields are fixed.
std::string record(const char* id, const char* update_time, bool deleted) {
    // As the store writes its lines.
    return lumora::jsonfile::dump_python_compact(json{{"id", id},
                                                      {"text", "t"},
                                                      {"title", "t"},
                                                      {"tag", "a"},
                                                      {"create_time", "2025-03-10 08:00:00"},
                                                      {"update_time", update_time},
                                                      {"is_deleted", deleted}});
}

}  // namespace

// With the clock frozen at 12:00, "keep" was deleted 10 minutes earlier and stays, while "old" was
// deleted an hour earlier and counts as expired. "live" is not deleted, so two records remain in
// both halves.
TEST(AppCore, StoreOpensOnFirstUseAndRewritesStagingOnlyWhenARecordExpired) {
    clock_::freeze(QDateTime(QDate(2025, 3, 10), QTime(12, 0)));
    const std::string kept = record("keep", "2025-03-10 11:50:00", true) + "\n" +
                             record("live", "2025-03-10 08:00:00", false) + "\n";
    lumora::test::write_file(staging_path(), QByteArray::fromStdString(kept));
    lumora::test::write_file(cards_path(), "[]");
    // Taken before any core exists, so an inode that later differs can only come from the core
    // rewriting the file.
    const ino_t before = inode_of(staging_path());
    {
        AppCore core;
        // Making the core does not read the store; the first call to store() does.
        EXPECT_FALSE(core.store_open()) << "nothing is read before it is needed";
        EXPECT_EQ(core.store().list_text_log().size(), 2u);
        EXPECT_TRUE(core.store_open());
    }
    EXPECT_EQ(inode_of(staging_path()), before) << "nothing expired: the file must not be rewritten";
    EXPECT_EQ(lumora::test::read_file(staging_path()).toStdString(), kept);

    // Putting the expired line first means the expected file after loading is exactly `kept`: the
    // expired record is dropped, and the other lines keep their order.
    const std::string expired = record("old", "2025-03-10 11:00:00", true) + "\n";
    lumora::test::write_file(staging_path(), QByteArray::fromStdString(expired + kept));
    AppCore core;
    const auto logs = core.store().list_text_log();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].id, "keep");
    EXPECT_EQ(lumora::test::read_file(staging_path()).toStdString(), kept);
}

// At 09:00, a reminder set for 08:59 and not completed is due on the first check.
TEST(AppCore, DueRemindersAreAnnouncedBeforeTheyAreMarkedAndTheListIsWritten) {
    clock_::freeze(QDateTime(QDate(2025, 3, 10), QTime(9, 0)));
    AppCore core;
    core.load_tasks();
    EXPECT_TRUE(core.reminder_timer()->isActive());
    EXPECT_EQ(core.reminder_timer()->interval(), 1000);
    json due = json::object();
    due["time"] = "2025-03-10 08:59:00";
    due["content"] = "喝水";
    due["path"] = "Main Trunk/待处理";
    due["completed"] = false;
    core.reminders() = {due};
    std::vector<json> announced;
    // The announced copy is captured when the signal fires. It still shows completed as false,
    // while the stored list afterwards shows true, which proves the announcement comes before the
    // marking.
    QObject::connect(&core, &AppCore::reminder_due, [&](const json& r) { announced.push_back(r); });
    QSignalSpy changed(&core, &AppCore::reminders_changed);
    core.check_reminders(clock_::now());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["content"], "喝水");
    EXPECT_FALSE(announced[0]["completed"].get<bool>());
    EXPECT_TRUE(core.reminders()[0]["completed"].get<bool>());
    EXPECT_EQ(changed.count(), 1);
    // The written file must match a fresh serialization of the in-memory list, so the completed
    // flag is on disk as well.
    const QByteArray on_disk = lumora::test::read_file(core.task_file().path());
    EXPECT_EQ(on_disk, lumora::tasks::TaskFile::serialize(core.reminders()));
    // A second tick finds nothing due and announces nothing.
    core.check_reminders(clock_::now());
    EXPECT_EQ(announced.size(), 1u);
}

TEST(AppCore, DailyLifeTimerAndQuitStopsTimers) {
    // A quotes file with a single line makes that line the only tip the timer can give.
    lumora::test::write_file(lumora::tasks::default_quotes_path(), "喝口水\n");
    AppCore core;
    EXPECT_TRUE(core.life_timer()->isActive());
    EXPECT_EQ(core.life_interval_minutes(), 60);
    QSignalSpy tips(&core, &AppCore::life_tip);
    core.set_life_interval(20);
    EXPECT_EQ(core.life_interval_minutes(), 20);
    core.on_life_timer();
    ASSERT_EQ(tips.count(), 1);
    EXPECT_EQ(tips.at(0).at(0).toString(), "喝口水");
    EXPECT_TRUE(core.life_timer()->isActive()) << "on: the next wait starts";
    // Once Daily Life is disabled, a timer fire starts no new wait, so the timer stays inactive.
    core.disable_life();
    core.on_life_timer();
    EXPECT_FALSE(core.life_timer()->isActive());
    // Setting the interval while disabled does not stop shutdown from reporting success, and
    // shutdown leaves both timers stopped.
    core.set_life_interval(5);
    EXPECT_TRUE(core.shutdown());
    EXPECT_FALSE(core.life_timer()->isActive());
    EXPECT_FALSE(core.reminder_timer()->isActive());
}

// The lock lives in the data folder. A refused second holder learns the current holder's pid and
// gets an error text.
TEST(InstanceLock, SecondHolderIsRefusedAndALockOfAKilledProcessIsTakenOver) {
    const QString path = lumora::test::home() + "/lumora.lock";
    EXPECT_EQ(InstanceLock::default_path(), path);
    {
        InstanceLock first;
        ASSERT_TRUE(first.acquire());
        InstanceLock second;
        qint64 holder = 0;
        EXPECT_FALSE(second.acquire(&holder));
        EXPECT_EQ(holder, QCoreApplication::applicationPid());
        EXPECT_FALSE(second.error().isEmpty());
    }
    // Released with its holder.
    {
        InstanceLock again;
        EXPECT_TRUE(again.acquire());
    }
    // A lock file left by a process that no longer runs.
    QProcess gone;
    // Runs a process that exits at once, so its pid is known to belong to no running process.
    gone.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    ASSERT_TRUE(gone.waitForStarted(5000));
    const qint64 dead_pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    // Writes the lock file as a holder would have left it: pid, program name and host name, one
    // per line. acquire must see the dead pid and take the lock over.
    lumora::test::write_file(
        path, QByteArray::number(dead_pid) + "\nlumora\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    InstanceLock after_crash;
    EXPECT_TRUE(after_crash.acquire()) << after_crash.error().toStdString();
}
