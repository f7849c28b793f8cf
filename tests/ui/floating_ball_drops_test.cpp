// Files dropped on the ball: dispatch by extension, time plans, VS Code, knowledge cards.
#include <gtest/gtest.h>

#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <deque>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "storage/task_file.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/reminder_popup.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// The 30 seconds matter: now+1min gives 09:01:30, while a clock time such as 10:00 gives 10:00:00.
const QDateTime kNow(QDate(2025, 3, 10), QTime(9, 0, 30));

class DropTest : public lumora::test::BallTest {
  protected:
    void SetUp() override {
        BallTest::SetUp();
        clock::freeze(kNow);
        // Answers the ball's own dialogs: the CSV choice by the label of the button to
        // press (empty: Esc), the card dialog by (question, tag) or nullopt for "取消".
        responder.on_dialog = [this](QDialog* dialog) {
            // Records every dialog title, so tests can check which dialogs were shown and in what
            // order.
            dialogs_seen << dialog->windowTitle();
            if (dialog->windowTitle() == "处理 CSV 文件") {
                // The front answer is read before it is popped, and an empty queue means the
                // import button.
                const QString press = csv_buttons.empty() ? QString("📅 导入时间规划") : csv_buttons.front();
                if (!csv_buttons.empty()) csv_buttons.pop_front();
                if (press.isEmpty()) return static_cast<int>(QDialog::Rejected);
                for (auto* b : dialog->findChildren<QPushButton*>())
                    if (b->text() == press) b->click();
                // Returns the code that the clicked button closed the dialog with.
                return dialog->result();
            }
            if (dialog->windowTitle() == "设置卡片信息") {
                auto answer = card_answers.empty() ? std::optional<std::pair<QString, QString>>()
                                                   : card_answers.front();
                if (!card_answers.empty()) card_answers.pop_front();
                if (!answer) {
                    button(dialog, "取消")->click();
                } else {
                    dialog->findChild<QTextEdit*>()->setPlainText(answer->first);
                    dialog->findChild<QLineEdit*>()->setText(answer->second);
                    button(dialog, "确定")->click();
                }
                return dialog->result();
            }
            // Any other dialog fails the test and is rejected, so the drop can go on.
            ADD_FAILURE() << "unexpected dialog " << dialog->windowTitle().toStdString();
            return static_cast<int>(QDialog::Rejected);
        };
        // PATH names a directory that does not exist, so no real editor is found unless
        // install_fake_vscode is called.
        qputenv("PATH", test::temp_root().toUtf8() + "/nobin");
    }
    void TearDown() override {
        // Clears the write-failure hook and unfreezes the clock, so they do not carry over into
        // later tests.
        files::set_write_failure_hook(nullptr);
        clock::unfreeze();
        BallTest::TearDown();
    }

    // Finds a dialog button by its exact label and records a test failure when there is none.
    static QPushButton* button(QDialog* dialog, const QString& text) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    // Always writes under temp_root/drop, so reusing a name overwrites the same path, as the
    // time-plan loop does.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = test::temp_root() + "/drop/" + name;
        test::write_file(path, bytes);
        return path;
    }

    // A stand-in "code" on PATH that writes its arguments, one per line, to a file.
    QString install_fake_vscode(const QString& command = "code") {
        const QString bin = test::temp_root() + "/bin";
        const QString out = test::temp_root() + "/code-args";
        // The script writes to a .tmp file and then moves it into place, so the file the test
        // waits for is already complete when it appears.
        test::write_file(bin + "/" + command, QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                                      "done > '%1.tmp'\n/bin/mv '%1.tmp' '%1'\n")
                                                  .arg(out)
                                                  .toUtf8());
        // Only the owner can read and run it, and PATH is replaced by the bin directory alone.
        QFile::setPermissions(bin + "/" + command, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("PATH", bin.toUtf8());
        return out;
    }

    // Queued answers for the CSV and card dialogs, taken from the front one dialog at a time.
    std::deque<QString> csv_buttons;
    std::deque<std::optional<std::pair<QString, QString>>> card_answers;
    QStringList dialogs_seen;
};

TEST_F(DropTest, EachFileInTurnAndAnUnsupportedOneInTheMiddleStopsNothing) {
    auto ball = make_ball();
    const QString note = file("note.txt", "今天学到的东西");
    const QString picture = file("scan.exe", "MZ");
    const QString plan = file("plan.csv", "time,content,detail\n10:00,开会,带电脑\n");
    // An empty question and tag: the message shows the tag 待分配 and the title comes from the
    // content.
    card_answers = {std::make_pair(QString(), QString())};
    ball->on_files_dropped({note, picture, plan});
    EXPECT_EQ(dialogs_seen, (QStringList{"设置卡片信息", "处理 CSV 文件"}));
    EXPECT_EQ(responder.messages,
              (QStringList{"已存入文本库|文件：note.txt\n标签：待分配", "不支持|不支持的文件类型：scan.exe",
                           "导入成功|成功导入1条时间规划"}));
    ASSERT_EQ(ball->core().reminders().size(), 1u);
    // A bare clock time in the plan becomes that time on the frozen day.
    EXPECT_EQ(ball->core().reminders()[0]["time"], "2025-03-10 10:00:00");
    const auto cards = ball->core().store().list_all_knowledge_cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].content_type, "text");
    EXPECT_EQ(cards[0].title, "今天学到的东西");  // no question: the store titles it from the content
}

TEST_F(DropTest, TypesWithoutAHandlerInThisBuildAreRefused) {
    auto ball = make_ball();
    QStringList paths;
    // ".csv" has no base name and "noext" has no extension; both are refused like the others, and
    // no dialog opens.
    for (const char* name : {"c.tiff", "d.heic", "e.exe", ".csv", "noext"}) paths << file(name, "x");
    ball->on_files_dropped(paths);
    EXPECT_EQ(responder.messages,
              (QStringList{"不支持|不支持的文件类型：c.tiff", "不支持|不支持的文件类型：d.heic",
                           "不支持|不支持的文件类型：e.exe", "不支持|不支持的文件类型：.csv",
                           "不支持|不支持的文件类型：noext"}));
    EXPECT_TRUE(dialogs_seen.isEmpty());
}

TEST_F(DropTest, TimePlanMessagesReachTheUser) {
    auto ball = make_ball();
    struct Case {
        QByteArray csv;
        QString message;
    };
    // Row numbers count the header as row 1 and also count comment rows, so 25:00, after "#注释", is
    // on row 3.
    const std::vector<Case> refused = {
        {"time,content\n10:00,开会\n",
         "CSV格式错误|文件：plan.csv\n缺少必填列：detail\n\n请确保包含 time, content, detail 列。"},
        {"time,content,detail\n10:00,  ,x\n", "CSV数据错误|第2行：提醒内容不能为空"},
        {"time,content,detail\n#注释,a,b\n25:00,开会,\n",
         "CSV数据错误|第3行：时间格式错误「25:00」\n支持格式：HH:MM 或 now+Xmin"},
    };
    for (const Case& c : refused) {
        responder.messages.clear();
        ball->on_files_dropped({file("plan.csv", c.csv)});
        EXPECT_EQ(responder.messages, QStringList{c.message});
        EXPECT_TRUE(ball->core().reminders().empty());
    }
    // After the refusals, the task file holds an empty list.
    EXPECT_EQ(test::read_file(test::home() + "/time4days/task.txt"), "[]");

    // The same plan twice in the same minute: the second drop adds nothing.
    const QString plan =
        file("plan.csv", "time,content,detail,elapse\n10:00,开会,,30\n#x,注释行,,\n11:00,写代码,,\n");
    responder.messages.clear();
    ball->on_files_dropped({plan});
    // The clock is frozen, so the second drop finds both rows already present and skips them as
    // duplicates.
    ball->on_files_dropped({plan});
    EXPECT_EQ(responder.messages,
              (QStringList{"导入成功|成功导入2条时间规划", "导入完成|共处理2条，新增0条，跳过2条重复数据"}));
    EXPECT_EQ(ball->core().reminders().size(), 2u);
    // The elapse value is read as the number 30.
    EXPECT_EQ(ball->core().reminders()[0]["elapse"], 30);
    // Already on disk, before the next tick of the reminder check.
    EXPECT_EQ(tasks::TaskFile::serialize(ball->core().reminders()),
              test::read_file(test::home() + "/time4days/task.txt"));
}

TEST_F(DropTest, ADroppedPlanFiresAMinuteLaterWithThePopup) {
    auto ball = make_ball();
    // now+1min from 09:00:30 is 09:01:30.
    ball->on_files_dropped({file("plan.csv", "time,content,detail\nnow+1min,站起来,活动一下\n")});
    ASSERT_EQ(responder.messages, QStringList{"导入成功|成功导入1条时间规划"});
    ball->core().check_reminders(clock::now());
    EXPECT_TRUE(ball->findChildren<ReminderPopup*>().isEmpty());
    // At 59 s the reminder is still a second early; one more second makes it due, and the popup
    // appears.
    clock::advance_ms(59'000);
    ball->core().check_reminders(clock::now());
    EXPECT_TRUE(ball->findChildren<ReminderPopup*>().isEmpty());
    clock::advance_ms(1'000);
    ball->core().check_reminders(clock::now());
    const auto popups = ball->findChildren<ReminderPopup*>();
    ASSERT_EQ(popups.size(), 1);
    EXPECT_EQ(popups[0]->reminder_time(), "2025-03-10 09:01:30");
    EXPECT_EQ(popups[0]->content(), "站起来");
    popups[0]->ok_button->click();
    // Pressing OK records the reminder in the day's willingness records.
    const auto records = tasks::read_willingness(kNow.date());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["content"], "站起来");
}

TEST_F(DropTest, CsvChoicesAndVSCode) {
    auto ball = make_ball();
    const QString plan = file("plan.csv", "time,content,detail\n10:00,开会,\n");
    // "取消" does nothing; Esc means VS Code, which is not on PATH here.
    csv_buttons = {"取消", ""};
    ball->on_files_dropped({plan, plan});
    EXPECT_EQ(responder.messages,
              QStringList{"VSCode 未找到|无法打开文件：plan.csv\n\n请确认已安装 Visual Studio "
                          "Code\n并将其添加到系统 PATH 环境变量。"});
    EXPECT_TRUE(ball->core().reminders().empty());

    // A spreadsheet with shell syntax in its name reaches the editor as one plain argument.
    const QString out = install_fake_vscode("code.cmd");
    // The name has a space, a semicolon, $HOME and quotes; the editor must get it as exactly one
    // line equal to the path.
    const QString sheet = file("a b;touch $HOME'x'.xlsx", "PK");
    responder.messages.clear();
    ball->on_files_dropped({sheet});
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join("\n").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out); }, 10000));
    EXPECT_EQ(QString::fromUtf8(test::read_file(out)), sheet + "\n");

    // A missing file is reported as not found.
    ball->on_files_dropped({test::temp_root() + "/drop/gone.xlsx"});
    EXPECT_EQ(responder.messages,
              QStringList{"文件不存在|文件未找到：" + test::temp_root() + "/drop/gone.xlsx"});
}

TEST_F(DropTest, CodeAndTextCards) {
    auto ball = make_ball();
    struct Case {
        QString name;
        QString language;
        QString extension;
    };
    // The language follows the extension: upper-case .C maps to "c", and .markdown is stored as
    // code with the language Plain Text.
    const std::vector<Case> cases = {{"sort.py", "Python", "py"},
                                     {"x.cpp", "C++", "cpp"},
                                     {"y.C", "c", "c"},
                                     {"notes.markdown", "Plain Text", "markdown"}};
    for (const Case& c : cases) {
        responder.messages.clear();
        // The question and the tag are trimmed, giving the title "怎么排序？" and the tag "algo".
        card_answers = {std::make_pair(QString("  怎么排序？ \n"), QString(" algo "))};
        ball->on_files_dropped({file(c.name, "print(1)\n")});
        EXPECT_EQ(responder.messages, QStringList{"已存入代码库|文件：" + c.name + "\n标签：algo"});
        const auto card = ball->core().store().list_all_knowledge_cards().back();
        EXPECT_EQ(card.content_type, "code");
        EXPECT_EQ(card.title, "怎么排序？");
        EXPECT_EQ(card.tag, "algo");
        EXPECT_EQ(
            card.code_meta.dump(),
            json({{"language", c.language.toStdString()}, {"extension", c.extension.toStdString()}}).dump());
        EXPECT_EQ(ball->core().store().get_knowledge_card_content(card.id), "print(1)\n");
    }

    // Cancelling the dialog of one file skips only that file.
    responder.messages.clear();
    // The first card dialog is cancelled, so only keep.txt is saved, with the tag 待分配.
    card_answers = {std::nullopt, std::make_pair(QString("问"), QString())};
    ball->on_files_dropped({file("skip.txt", "a"), file("keep.txt", "b")});
    EXPECT_EQ(responder.messages, QStringList{"已存入文本库|文件：keep.txt\n标签：待分配"});
    EXPECT_EQ(ball->core().store().list_all_knowledge_cards().size(), cases.size() + 1);
}

TEST_F(DropTest, ACardThatIsNotStoredIsReportedAsAFailure) {
    auto ball = make_ball();
    // Only writes whose path contains 知识库元信息 fail; both imports report a failure and no card is
    // stored.
    files::set_write_failure_hook([](const QString& path) { return path.contains("知识库元信息"); });
    card_answers = {std::make_pair(QString("问"), QString("t")), std::make_pair(QString("问"), QString("t"))};
    ball->on_files_dropped({file("a.py", "x = 1\n"), file("b.txt", "笔记")});
    ASSERT_EQ(responder.messages.size(), 2);
    EXPECT_TRUE(responder.messages[0].startsWith("失败|代码文件导入失败："))
        << responder.messages[0].toStdString();
    EXPECT_TRUE(responder.messages[1].startsWith("失败|文本导入失败："))
        << responder.messages[1].toStdString();
    // The message carries a reason after the prefix.
    EXPECT_GT(responder.messages[0].size(), QString("失败|代码文件导入失败：").size());
    EXPECT_TRUE(ball->core().store().list_all_knowledge_cards().empty());

    // A file that is not UTF-8 fails before any question is asked.
    files::set_write_failure_hook(nullptr);
    responder.messages.clear();
    dialogs_seen.clear();
    // The bytes are not valid UTF-8, so the import fails before the card dialog is shown.
    ball->on_files_dropped({file("bin.txt", "\xff\xfe\x00")});
    EXPECT_TRUE(dialogs_seen.isEmpty());
    EXPECT_EQ(responder.messages, QStringList{"失败|文本导入失败：文件不是有效的 UTF-8 文本"});
}

}  // namespace
