/*
 * Tests the ball's staging features. Add opens numbered log editor windows, and Check toggles a
 * non-modal board that lists the active staged records. The board's buttons edit, soft-delete,
 * refresh and summarise those records. Records are created through the core store and checked two
 * ways: through the board's list and by parsing the staging file, where each line is one JSON
 * record and deleted records stay in the file. Dialogs and message boxes go through the fixture's
 * responder. Summary tests build only with the LLM service and talk to a fake provider whose
 * scripted replies are used in the order they were pushed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTextEdit>

#include "funcUI/logEditor.h"
#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/tooltip_list.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "fakes/fake_provider.h"
#include "layer4ai/llm_service.h"
#endif

using namespace lumora;
using namespace lumora::ui;

namespace {

class StagingTest : public test::BallTest {
  protected:
    void SetUp() override {
        // The base fixture must set up first; the QSettings path is redirected only after it.
        BallTest::SetUp();
        // Editor windows read their opacity from QSettings: keep it in this test's folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, test::temp_root() + "/settings");
    }
    void TearDown() override { BallTest::TearDown(); }

    // Returns the first child push button whose text matches exactly; when none matches it records
    // a non-fatal failure and returns nullptr.
    static QPushButton* button(QWidget* dialog, const QString& text) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // Returns the row texts in list order, which is the form the board shows each record in.
    static QStringList items(QListWidget* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    // Builds a mouse event at the centre of the given row and sends it synchronously to the
    // viewport, which is the widget that receives an item view's mouse input. For a move the held
    // buttons are NoButton; for a press the pressed button is also the held one.
    static void mouse(QListWidget* list, QEvent::Type type, int row, Qt::MouseButton button) {
        const QPoint pos = list->visualItemRect(list->item(row)).center();
        QMouseEvent e(type, pos, list->viewport()->mapToGlobal(pos), button,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &e);
    }
    // The staging file's records by title (deleted ones included).
    static std::map<std::string, json> file_records(storage::Storage& store) {
        // Keyed by title, so when two lines carry the same title the later one replaces the
        // earlier.
        std::map<std::string, json> out;
        for (const QByteArray& line : test::read_file(store.staging_path()).split('\n'))
            if (!line.isEmpty()) {
                // json::parse throws on a malformed line, which fails the test.
                const json j = json::parse(line.toStdString());
                out[j["title"].get<std::string>()] = j;
            }
        return out;
    }
};

}  // namespace

TEST_F(StagingTest, AddOpensWindowsWithTheSmallestFreeNumber) {
    auto ball = make_ball();
    // _run_fan takes segment numbers starting at 1, and 1 is Add. Two fan presses plus add_log
    // give three windows titled 记录1 to 记录3.
    for (int i = 0; i < 2; ++i) ball->_run_fan(1);
    ball->staging().add_log();
    ASSERT_EQ(ball->staging().log_windows().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ball->staging().log_windows()[i]->windowTitle(), QStringLiteral("暂存/记录%1").arg(i + 1));
        EXPECT_TRUE(ball->staging().log_windows()[i]->isVisible());
    }

    // Closing only hides; the hidden window leaves the list (and is deleted) at the next Add.
    QPointer<LogEditWindow> second = qobject_cast<LogEditWindow*>(ball->staging().log_windows()[1].get());
    // After closing window 2, the next Add removes it and reuses the free number "2" for the new
    // window, which goes at the back. The list becomes [1, 3, 2].
    second->close();
    ball->staging().add_log();
    EXPECT_TRUE(second.isNull());
    ASSERT_EQ(ball->staging().log_windows().size(), 3u);
    EXPECT_EQ(qobject_cast<LogEditWindow*>(ball->staging().log_windows().back().get())->window_num, "2");

    // Closing the windows numbered 1 and 3 leaves [2]. The next Add prunes both closed windows and
    // opens number 1, the smallest free number, so two windows remain.
    ball->staging().log_windows()[0]->close();
    ball->staging().log_windows()[1]->close();
    ball->staging().add_log();
    ASSERT_EQ(ball->staging().log_windows().size(), 2u);
    EXPECT_EQ(ball->staging().log_windows().back()->windowTitle(), "暂存/记录1");

    // The windows save into the ball's store.
    auto* w = qobject_cast<LogEditWindow*>(ball->staging().log_windows().back().get());
    ASSERT_NE(w, nullptr);
    w->text_edit->setPlainText("来自编辑器");
    // The save asks for confirmation, and the responder accepts it by clicking 确定.
    responder.on_dialog = [](QDialog* d) {
        button(d, "确定")->click();
        return d->result();
    };
    w->action_save_to_staging();
    ASSERT_EQ(ball->core().store().list_text_log().size(), 1u);
    EXPECT_EQ(ball->core().store().list_text_log()[0].text, "来自编辑器");
}

TEST_F(StagingTest, CheckTogglesTheBoardAndListsActiveRecords) {
    auto ball = make_ball(FeatureFlags{});
    // The third record is soft-deleted, so the board is expected to list three of the four.
    ball->core().store().add_text_log("第一条笔记的内容很长", "学习");
    ball->core().store().add_text_log("```[SQL]\nSELECT 1\n```", "代码");
    ball->core().store().add_text_log("已删除", "旧");
    ball->core().store().mark_delete(ball->core().store().list_text_log()[2].id);
    ball->core().store().add_text_log("第四条", "");

    ball->_run_fan(2);
    ASSERT_TRUE(ball->staging().board());
    QPointer<QDialog> board = ball->staging().board();
    EXPECT_EQ(board->windowTitle(), "CheckBoard");
    EXPECT_EQ(board->size(), QSize(400, 200));
    EXPECT_TRUE(board->isVisible());
    EXPECT_FALSE(board->isModal());
    EXPECT_EQ(board->parentWidget(), ball.get());
    // Each row is "[tag] " plus the text cut to ten characters. "```[SQL]\nS" is 3 + 5 + 1 + 1 =
    // 10 characters, the first note is exactly ten characters and stays whole, and an empty tag
    // shows as [待分配].
    EXPECT_EQ(items(ball->staging().list()),
              (QStringList{"[学习] 第一条笔记的内容很长", "[代码] ```[SQL]\nS", "[待分配] 第四条"}));
    // records() lines up with the rows, so index 2 is the third row, "第四条".
    ASSERT_EQ(ball->staging().records().size(), 3u);
    EXPECT_EQ(ball->staging().records()[2].text, "第四条");
    EXPECT_EQ(ball->staging().list()->font().pointSize(), 13);

    QStringList texts;
    for (auto* b : board->findChildren<QPushButton*>()) texts << b->text();
    EXPECT_EQ(texts, (QStringList{"编辑标题/标签", "标记删除", "刷新列表", "AI 总结", "关闭"}));
    // Without the LLM service the summary button is off.
    EXPECT_FALSE(button(board, "AI 总结")->isEnabled());
    EXPECT_EQ(button(board, "AI 总结")->toolTip(), "AI 服务不可用");

    // Records added elsewhere show after "刷新列表".
    ball->core().store().add_text_log("后来的", "t");
    // The board does not follow the store on its own: the count stays 3 until 刷新列表 reloads it.
    EXPECT_EQ(ball->staging().list()->count(), 3);
    button(board, "刷新列表")->click();
    EXPECT_EQ(ball->staging().list()->count(), 4);

    // Check again closes it; "关闭" closes a new one too.
    ball->_run_fan(2);
    EXPECT_FALSE(ball->staging().board());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(board.isNull());
    // check_log opens the same board as fan segment 2.
    ball->staging().check_log();
    board = ball->staging().board();
    button(board, "关闭")->click();
    EXPECT_FALSE(ball->staging().board());
    // After 关闭, board() is null, so check_log opens a fresh board instead of toggling one closed.
    ball->staging().check_log();
    EXPECT_TRUE(ball->staging().board() && ball->staging().board()->isVisible());
    EXPECT_TRUE(responder.messages.isEmpty());
}

TEST_F(StagingTest, HoverPreviewsAndRightClickCopies) {
    auto ball = make_ball(FeatureFlags{});
    ball->core().store().add_text_log("普通笔记", "a");
    ball->core().store().add_text_log("```[C/C++]\n#include <vector>\n```", "b");
    ball->staging().check_log();
    ScrollableTooltipList* list = ball->staging().list();

    // Hovering a row opens the preview. The label is rich text, so the code's angle brackets
    // appear escaped and the tag line is bold.
    mouse(list, QEvent::MouseMove, 1, Qt::NoButton);
    ASSERT_NE(list->preview_popup(), nullptr);
    EXPECT_TRUE(list->preview_popup()->isVisible());
    EXPECT_TRUE(list->preview_label()->text().contains("#include &lt;vector&gt;"));
    EXPECT_TRUE(list->preview_label()->text().contains("<b>标签:</b> b"));

    QApplication::clipboard()->clear();
    // A right click copies the record's full text, not the shortened row text.
    mouse(list, QEvent::MouseButtonPress, 1, Qt::RightButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "```[C/C++]\n#include <vector>\n```");
    mouse(list, QEvent::MouseButtonPress, 0, Qt::RightButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "普通笔记");
}

TEST_F(StagingTest, DeleteSoftDeletesEverySelectedRecord) {
    auto ball = make_ball(FeatureFlags{});
    for (const char* t : {"一", "二", "三"}) ball->core().store().add_text_log(t, "t");
    ball->staging().check_log();
    // With nothing selected, the button only reports a message.
    button(ball->staging().board(), "标记删除")->click();
    EXPECT_EQ(responder.messages, QStringList{"提示|请先选中要删除的日志"});

    ball->staging().list()->item(0)->setSelected(true);
    ball->staging().list()->item(2)->setSelected(true);
    // Both selected records are deleted at once, and no confirmation is asked.
    button(ball->staging().board(), "标记删除")->click();
    EXPECT_EQ(items(ball->staging().list()), QStringList{"[t] 二"});
    EXPECT_EQ(responder.messages.size(), 1);  // no question asked

    // The file still holds all three lines; deleting only sets is_deleted.
    const auto records = file_records(ball->core().store());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records.at("一")["is_deleted"].get<bool>());
    EXPECT_FALSE(records.at("二")["is_deleted"].get<bool>());
    EXPECT_TRUE(records.at("三")["is_deleted"].get<bool>());
}

TEST_F(StagingTest, RetitleAndRetag) {
    auto ball = make_ball(FeatureFlags{});
    ball->core().store().add_text_log("原始内容", "旧标签");
    ball->staging().check_log();
    QPushButton* edit = button(ball->staging().board(), "编辑标题/标签");
    // With nothing selected, editing only reports a message; takeLast also empties the list for
    // the next check.
    edit->click();
    EXPECT_EQ(responder.messages.takeLast(), "提示|请先选中要编辑的日志");

    ball->staging().list()->item(0)->setSelected(true);
    QString seen_title, seen_tag;
    // The outer lambda captures seen_title and seen_tag by reference, and both live until the test
    // ends. The inner lambda captures title, tag and accept by value because answer returns before
    // the dialog is shown.
    const auto answer = [&](const QString& title, const QString& tag, bool accept) {
        responder.on_dialog = [&seen_title, &seen_tag, title, tag, accept](QDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Edit title/tag");
            EXPECT_EQ(d->size(), QSize(350, 150));
            auto* t = d->findChild<QLineEdit*>("title_edit");
            auto* g = d->findChild<QLineEdit*>("tag_edit");
            // A fresh record's title equals its text, so the dialog is expected to open with 原始内容
            // and the old tag.
            seen_title = t->text();
            seen_tag = g->text();
            t->setText(title);
            g->setText(tag);
            button(d, accept ? "确定" : "取消")->click();
            return d->result();
        };
    };
    // Refusals and cancel leave the record as it was.
    for (const auto& [title, tag] :
         std::vector<std::pair<QString, QString>>{{" \t ", "新"}, {"新标题", "   "}}) {
        answer(title, tag, true);
        edit->click();
        EXPECT_EQ(responder.messages.takeLast(), "提示|标题和标签不能为空");
    }
    answer("新标题", "新", false);
    edit->click();
    EXPECT_EQ(seen_title, "原始内容");
    EXPECT_EQ(seen_tag, "旧标签");
    EXPECT_EQ(items(ball->staging().list()), QStringList{"[旧标签] 原始内容"});

    // A write that fails says so.
    answer("新标题", "新", true);
    // Makes every write to the staging file fail for this one click, and clears the hook right
    // after so later writes succeed.
    files::set_write_failure_hook([](const QString& p) { return p.endsWith("暂存区.txt"); });
    ball->staging().list()->item(0)->setSelected(true);
    edit->click();
    files::set_write_failure_hook(nullptr);
    EXPECT_EQ(responder.messages.takeLast(), "提示|更新失败");

    // Surrounding spaces are trimmed from both values before saving, as the row "[新标签] 新标题" shows.
    answer("  新标题 ", " 新标签 ", true);
    ball->staging().list()->item(0)->setSelected(true);
    edit->click();
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join('\n').toStdString();
    EXPECT_EQ(items(ball->staging().list()), QStringList{"[新标签] 新标题"});
    const auto records = file_records(ball->core().store());
    ASSERT_EQ(records.count("新标题"), 1u);
    // Retitling changes only the title: the record's text is still the original content.
    EXPECT_EQ(records.at("新标题")["text"], "原始内容");

    // An item without a record.
    ball->staging().list()->clearSelection();
    // An item added straight to the list has no matching entry in records(), so the lookup fails
    // and a message is shown.
    ball->staging().list()->addItem("外来项");
    ball->staging().list()->item(1)->setSelected(true);
    edit->click();
    EXPECT_EQ(responder.messages.takeLast(), "提示|未找到日志数据");
}

TEST_F(StagingTest, SummaryNeedsTheService) {
    auto ball = make_ball(FeatureFlags{});
    ball->core().store().add_text_log("x", "t");
    ball->staging().check_log();
    // Without the LLM service, summarize only reports that AI is unavailable and creates no
    // dialog.
    ball->staging().summarize();
    EXPECT_EQ(responder.messages, QStringList{"提示|AI 服务不可用"});
    EXPECT_FALSE(ball->staging().summary_dialog());
}

#ifdef LUMORA_HAVE_LLM_SERVICE

namespace {

class StagingSummaryTest : public StagingTest {
  protected:
    void SetUp() override {
        // Base setup runs first. The environment then points the custom provider at the fake, so a
        // ball built afterwards with llm_service talks to it.
        StagingTest::SetUp();
        env::set("LLM_PROVIDER", "custom");
        env::set("CUSTOM_BASE_URL", fake.base_url());
        env::set("CUSTOM_API_KEY", "sk-test");
    }
    std::unique_ptr<FloatingBall> ball_with_service() {
        FeatureFlags f;
        f.llm_service = true;
        return make_ball(f);
    }
    // Members are built when the fixture is constructed, before SetUp runs, so base_url() is ready
    // in SetUp.
    fakes::FakeProvider fake;
};

std::string prompt_of(const fakes::FakeProvider& fake) {
    // Takes the first chat completion request and returns the content of its last message; at(0)
    // throws when no request was made.
    const json msgs = fake.requests_to("/chat/completions").at(0).json["messages"];
    return msgs.back()["content"].get<std::string>();
}

}  // namespace

TEST_F(StagingSummaryTest, NoRecordsOpensNoDialog) {
    auto ball = ball_with_service();
    ball->core().store().add_text_log("删掉的", "t");
    ball->core().store().mark_delete(ball->core().store().list_text_log()[0].id);
    ball->staging().check_log();
    // The button is enabled because the service exists, even though only a deleted record is
    // stored.
    EXPECT_TRUE(button(ball->staging().board(), "AI 总结")->isEnabled());
    button(ball->staging().board(), "AI 总结")->click();
    EXPECT_EQ(responder.messages, QStringList{"提示|暂无记录可总结"});
    EXPECT_FALSE(ball->staging().summary_dialog());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(StagingSummaryTest, SummaryOfActiveRecordsInFileOrder) {
    auto ball = ball_with_service();
    ball->core().store().add_text_log("学习 FSRS 算法", "学习");
    ball->core().store().add_text_log("丢弃", "废");
    ball->core().store().mark_delete(ball->core().store().list_text_log()[1].id);
    ball->core().store().add_text_log("买牛奶", "");
    // Two replies are queued for two clicks. The first has spaces that the dialog trims, and the
    // second is empty and shows as 无法生成总结.
    fake.push_chat(fakes::ChatScript::text("  最近在学习算法，也不忘生活。 "));
    fake.push_chat(fakes::ChatScript::text(""));
    ball->staging().check_log();

    // The expected texts come in the same order as the queued replies.
    for (const QString expected : {"最近在学习算法，也不忘生活。", "无法生成总结"}) {
        button(ball->staging().board(), "AI 总结")->click();
        QPointer<QDialog> dlg = ball->staging().summary_dialog();
        ASSERT_TRUE(dlg);
        EXPECT_EQ(dlg->windowTitle(), "AI 总结");
        EXPECT_EQ(dlg->size(), QSize(420, 200));
        EXPECT_EQ(dlg->parentWidget(), ball->staging().board());
        EXPECT_FALSE(dlg->isModal());
        auto* label = dlg->findChild<QLabel*>();
        auto* output = dlg->findChild<QTextEdit*>();
        EXPECT_EQ(label->text(), "正在分析暂存记录...");
        // The reply arrives asynchronously. The label shows until the output box replaces it, so
        // the test waits up to 15 s for the box.
        ASSERT_TRUE(QTest::qWaitFor([&] { return output->isVisible(); }, 15000));
        EXPECT_FALSE(label->isVisible());
        EXPECT_EQ(output->toPlainText(), expected);
        EXPECT_TRUE(output->isReadOnly());
        button(dlg, "关闭")->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dlg.isNull());
    }
    // The prompt lists active records in file order as "- [tag] text" lines. The deleted record is
    // left out, and the empty tag becomes [待分配].
    EXPECT_NE(prompt_of(fake).find("- [学习] 学习 FSRS 算法\n- [待分配] 买牛奶\n"), std::string::npos)
        << prompt_of(fake);
    EXPECT_TRUE(responder.messages.isEmpty());
}

TEST_F(StagingSummaryTest, ResultAfterTheBoardClosedTouchesNothing) {
    auto ball = ball_with_service();
    ball->core().store().add_text_log("一条", "t");
    fake.push_chat(fakes::ChatScript::text("迟到的总结"));
    fake.push_chat(fakes::ChatScript::text("又一个迟到的总结"));
    ball->staging().check_log();
    QPointer<QDialog> board = ball->staging().board();

    // First only the summary dialog goes, then the whole board.
    button(board, "AI 总结")->click();
    QPointer<QDialog> first = ball->staging().summary_dialog();
    first->close();
    button(board, "AI 总结")->click();
    QPointer<QDialog> second = ball->staging().summary_dialog();
    ball->staging().check_log();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(board.isNull());

    // Waits for both background requests to finish, then delivers their results. These must not
    // touch the deleted widgets, show a message or reopen the board.
    ball->core().jobs().wait(-1);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Both requests were still sent even though their dialogs are gone.
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_TRUE(responder.messages.isEmpty());
    EXPECT_FALSE(ball->staging().board());
}

#endif
