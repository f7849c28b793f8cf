/*
 * Tests the knowledge review dialog that the ball opens from its 复习 menu. The tests cover paging
 * through due cards, writing each rating as an FSRS schedule into the knowledge meta file, and
 * reopening a running, finished or hidden review. They also cover a failed save and AI flashcard
 * generation through a fake chat provider, and they kill a child process to prove a rating is
 * already on disk. The fixture opens the dialog the way a user does and points the LLM settings at
 * the fake through environment variables. It scripts the input dialog with responder.on_dialog and
 * waits for each generation to finish before checking it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <cstdio>

#include "fakes/fake_provider.h"
#include "layer4ai/llm_service.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/fsrs/fsrs.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/review_dialog.h"

using namespace lumora;
using namespace lumora::ui;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;

namespace {

// code_meta for the one code card, so its answer is shown in a monospaced font.
const json kPythonMeta = json{{"language", "Python"}, {"extension", "py"}};

// Starts from the build's flags but forces the scheduler on, so the review opens whatever the
// build includes.
FeatureFlags review_flags() {
    FeatureFlags f = FeatureFlags::from_build();
    f.fsrs = true;
    return f;
}

// Reads the meta file from disk rather than asking the store, so checks see only what was
// persisted. When the id is missing it records a failure and returns a null json, which the
// caller's comparison then fails on.
json card_in_file(const std::string& id) {
    const json cards =
        json::parse(test::read_file(test::home() + "/knowledge_files/知识库元信息.json").toStdString());
    for (const json& c : cards)
        if (c["id"] == id) return c;
    ADD_FAILURE() << "no card " << id;
    return json();
}

// Returns the first descendant push button whose text matches exactly, or nullptr.
QPushButton* button_with_text(QWidget* parent, const QString& text) {
    for (auto* b : parent->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

class ReviewTest : public test::BallTest {
  protected:
    void SetUp() override { BallTest::SetUp(); }
    void TearDown() override { BallTest::TearDown(); }

    // Opens the review the way the user does: 复习 → 知识闪卡.
    KnowledgeReviewDialog* open_review(FloatingBall& ball) {
        QMenu* review = nullptr;
        for (QAction* a : ball.menu->actions())
            if (a->menu() && a->text() == "复习") review = a->menu();
        EXPECT_NE(review, nullptr);
        if (!review) return nullptr;
        EXPECT_EQ(menu_texts(review).value(0), "知识闪卡");
        // Triggers the first 复习 entry and returns whatever dialog the ball now holds. That is
        // nullptr when the ball refuses to open one, for example without the scheduler.
        review->actions().value(0)->trigger();
        return ball.review_dialog();
    }

    // Selecting the custom provider with the fake's base URL sends every chat request made by the
    // ball's core to the fake.
    void use_fake_provider(const FakeProvider& fake) {
        env::set("LLM_PROVIDER", "custom");
        env::set("LLM_MODEL", "fake-model");
        env::set("CUSTOM_BASE_URL", fake.base_url());
        env::set("CUSTOM_API_KEY", "sk-test");
    }

    // Answers the input dialog with `text` and `count` through its own "生成" button.
    void answer_input(const QString& text, int count) {
        // Runs when the input dialog is shown. It checks the defaults (3 cards), fills in the text
        // and count, and presses 生成. The dialog's result code is what the caller receives as the
        // exec() outcome.
        responder.on_dialog = [text, count](QDialog* dlg) {
            EXPECT_EQ(dlg->windowTitle(), "AI 生成闪卡");
            EXPECT_EQ(dlg->minimumSize(), QSize(520, 400));
            EXPECT_EQ(dlg->findChild<QPlainTextEdit*>()->placeholderText(), "在此粘贴要学习的文本内容...");
            EXPECT_EQ(dlg->findChild<QSpinBox*>()->value(), 3);
            dlg->findChild<QPlainTextEdit*>()->setPlainText(text);
            dlg->findChild<QSpinBox*>()->setValue(count);
            button_with_text(dlg, "生成")->click();
            return dlg->result();
        };
    }

    // Starts a generation and waits for its result view.
    FlashcardResultDialog* generate(KnowledgeReviewDialog* review) {
        EXPECT_TRUE(review->_ai_button->isEnabled());
        // The result dialog exists as soon as the click returns, while the answer comes back
        // asynchronously. Its close button becoming visible marks the end of generation, and the
        // wait gives up after 20 s.
        review->_ai_button->click();
        auto* result = review->findChild<FlashcardResultDialog*>();
        if (!result) return nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return result->_close_button->isVisible(); }, 20000));
        return result;
    }
};

}  // namespace

TEST_F(ReviewTest, PassesRatingsAndSummary) {
    // Freezing the clock makes the schedules written to disk match the replayed scheduler results
    // below exactly.
    clock::freeze(QDateTime(QDate(2025, 3, 1), QTime(9, 0)));
    auto ball = make_ball(review_flags());
    storage::Storage& store = ball->core().store();
    const QString code = "def f(x):\n    return x < 1 and '<b>'\n";
    // The HTML-like question and answer must come back verbatim, which shows the question is shown
    // as plain text and the answer is not rendered.
    const auto a = store.add_knowledge_card("答案 <b>不是粗体</b> &amp;", "text", "<i>问题一</i>", "t");
    const auto b = store.add_knowledge_card(code.toStdString(), "code", "问题二", "t", kPythonMeta);
    const auto c = store.add_knowledge_card("答案三", "text", "问题三", "t");
    ASSERT_TRUE(a && b && c);

    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(d->isModal());
    EXPECT_EQ(d->windowTitle(), "知识复习");
    EXPECT_EQ(d->size(), QSize(460, 440));
    EXPECT_EQ(d->_question->textFormat(), Qt::PlainText);

    struct Step {
        QString heading, question, answer;
        int rating;
    };
    // Ratings are 1 to 4 as indexes into kRatingTexts. After the first pass (3 cards), only card
    // b, rated 1, is due again, so a second pass of one card follows.
    const std::vector<Step> steps = {
        {"知识复习  (1/3)", "<i>问题一</i>", "答案 <b>不是粗体</b> &amp;", 3},
        {"知识复习  (2/3)", "问题二", code, 1},
        {"知识复习  (3/3)", "问题三", "答案三", 3},
        {"知识复习  (1/1)", "问题二", code, 4},  // the card rated 重来 comes back in a pass of its own
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.heading.toStdString() + " " + s.question.toStdString());
        EXPECT_EQ(d->_heading->text(), s.heading);
        EXPECT_EQ(d->_question->text(), s.question);
        EXPECT_FALSE(d->_answer->isVisible());
        EXPECT_FALSE(d->_rating_row->isVisible());
        d->_show_button->click();
        EXPECT_TRUE(d->_answer->isVisible());
        EXPECT_TRUE(d->_rating_row->isVisible());
        EXPECT_FALSE(d->_show_button->isVisible());
        EXPECT_EQ(d->_answer->toPlainText(), s.answer);
        // Code answers get a monospaced font, and text answers keep the dialog's own font family.
        if (s.answer == code) {
            EXPECT_TRUE(looks_monospaced(d->_answer->font()))
                << QFontInfo(d->_answer->font()).family().toStdString();
        } else {
            EXPECT_EQ(d->_answer->font().family(), d->font().family());
        }
        button_with_text(d->_rating_row, KnowledgeReviewDialog::kRatingTexts[s.rating - 1])->click();
    }
    EXPECT_TRUE(d->at_summary());
    EXPECT_EQ(d->_heading->text(), "复习完成!");
    // Four ratings in all: one 重来 (1), none 困难 (2), two 良好 (3) and one 简单 (4), matching
    // _review_ratings {3, 1, 3, 4}.
    EXPECT_EQ(d->_question->text(), "共复习 4 张卡片\n\n重来: 1  |  困难: 0\n良好: 2  |  简单: 1");
    EXPECT_FALSE(d->_show_button->isVisible());
    EXPECT_FALSE(d->_answer->isVisible());
    EXPECT_FALSE(d->_rating_row->isVisible());
    EXPECT_FALSE(d->_question_label->isVisible()) << "the summary is no question";
    EXPECT_EQ(d->_review_ratings, (std::vector<int>{3, 1, 3, 4}));

    // Each card's schedule in the file is the FSRS-5 result for its ratings at that time.
    const fsrs::Scheduler scheduler;
    // Every rating happened at the same frozen instant t, so replaying from a fresh card at t
    // reproduces each card's stored schedule. Card b went Again and then Easy, hence reps 2.
    const fsrs::TimeMs t = clock::now().toMSecsSinceEpoch();
    const fsrs::Card fresh = fsrs::Scheduler::initial(t);
    const auto good = scheduler.next(fresh, t, fsrs::Rating::Good);
    const auto again = scheduler.next(fresh, t, fsrs::Rating::Again);
    ASSERT_TRUE(good && again);
    const auto again_easy = scheduler.next(*again, t, fsrs::Rating::Easy);
    ASSERT_TRUE(again_easy);
    EXPECT_EQ(card_in_file(*a)["fsrs_data"], fsrs::to_json(*good));
    EXPECT_EQ(card_in_file(*b)["fsrs_data"], fsrs::to_json(*again_easy));
    EXPECT_EQ(card_in_file(*c)["fsrs_data"], fsrs::to_json(*good));
    EXPECT_EQ(card_in_file(*b)["fsrs_data"]["reps"], 2);
}

TEST_F(ReviewTest, NewUserWithoutCardsOrModelSeesTheEmptySummary) {
    // With no cards the dialog opens straight on the summary with all counts at zero.
    auto ball = make_ball(review_flags());
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->_heading->text(), "复习完成!");
    EXPECT_EQ(d->_question->text(), "共复习 0 张卡片\n\n重来: 0  |  困难: 0\n良好: 0  |  简单: 0");
    EXPECT_FALSE(d->_show_button->isVisible());
    // No model configured: the AI button is there but cannot be used.
    EXPECT_FALSE(d->_ai_button->isEnabled());
    EXPECT_EQ(d->_ai_button->toolTip(), "AI 服务不可用");
    EXPECT_TRUE(responder.messages.isEmpty());
}

TEST_F(ReviewTest, WithoutTheSchedulerTheReviewDoesNotOpen) {
    FeatureFlags flags = review_flags();
    flags.fsrs = false;
    auto ball = make_ball(flags);
    ball->core().store().add_knowledge_card("答案", "text", "问题");
    // With the scheduler flag off, no dialog is created and exactly one notice is shown instead.
    EXPECT_EQ(open_review(*ball), nullptr);
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("提示|FSRS 复习组件缺失"))
        << responder.messages[0].toStdString();
}

TEST_F(ReviewTest, ReopeningRaisesTheReviewUnderWayAndReplacesAFinishedOne) {
    auto ball = make_ball(review_flags());
    ball->core().store().add_knowledge_card("答案一", "text", "问题一");
    ball->core().store().add_knowledge_card("答案二", "text", "问题二");
    QPointer<KnowledgeReviewDialog> first = open_review(*ball);
    ASSERT_TRUE(first);
    // Calling _show_answer and _rate directly stands in for the button clicks used in
    // PassesRatingsAndSummary.
    first->_show_answer();
    first->_rate(3);
    // While a pass is under way, reopening hands back the same dialog with its position kept.
    EXPECT_EQ(open_review(*ball), first.data());
    EXPECT_EQ(first->_heading->text(), "知识复习  (2/2)");  // untouched by the second click
    EXPECT_EQ(ball->findChildren<KnowledgeReviewDialog*>().size(), 1);

    first->_show_answer();
    first->_rate(3);
    ASSERT_TRUE(first->at_summary());
    KnowledgeReviewDialog* second = open_review(*ball);
    // The finished dialog is replaced through deleteLater, so posted deletions are flushed before
    // checking that the old pointer is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(second, nullptr);
    // Both cards are scheduled for later now: the new review counts from zero.
    EXPECT_EQ(second->_question->text(), "共复习 0 张卡片\n\n重来: 0  |  困难: 0\n良好: 0  |  简单: 0");

    // Closing deletes the dialog, and the ball then reports no review.
    second->_close_button->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ball->review_dialog(), nullptr);

    // Esc only hides a dialog; the next click starts over instead of resuming a stale pass.
    ball->core().store().add_knowledge_card("答案三", "text", "问题三");
    QPointer<KnowledgeReviewDialog> escaped = open_review(*ball);
    ASSERT_TRUE(escaped);
    // reject() only hides the dialog. The next open must discard it and start a new pass, which
    // holds just the newly added card, hence (1/1).
    escaped->reject();
    KnowledgeReviewDialog* third = open_review(*ball);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(escaped.isNull());
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third->isVisible());
    EXPECT_EQ(third->_heading->text(), "知识复习  (1/1)");
}

TEST_F(ReviewTest, RatingThatCannotBeWrittenIsReportedAndKept) {
    auto ball = make_ball(review_flags());
    const auto id = ball->core().store().add_knowledge_card("答案", "text", "问题");
    ASSERT_TRUE(id);
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    // The hook makes every write to the meta file fail, so the rating cannot be saved. It is
    // removed right after, so later saves succeed.
    files::set_write_failure_hook([](const QString& path) { return path.endsWith("知识库元信息.json"); });
    d->_show_answer();
    d->_rate(2);
    files::set_write_failure_hook(nullptr);
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("错误|保存知识库元信息失败"))
        << responder.messages[0].toStdString();
    // On disk the card still has its unrated schedule (reps 0), yet the summary counts the 困难
    // rating.
    EXPECT_EQ(card_in_file(*id)["fsrs_data"]["reps"], 0);
    EXPECT_EQ(d->_question->text(), "共复习 1 张卡片\n\n重来: 0  |  困难: 1\n良好: 0  |  简单: 0");
    // The store kept the new schedule; the next save writes it.
    ball->core().store().update_knowledge_card_meta(*id, std::nullopt, std::string("问题"));
    EXPECT_EQ(card_in_file(*id)["fsrs_data"]["reps"], 1);
}

TEST_F(ReviewTest, GeneratedCardsAreSavedAndJoinTheRunningReview) {
    FakeProvider fake;
    use_fake_provider(fake);
    // Three cards come back. The second has a blank question and so is shown but not saved, which
    // gives 2/3 below.
    fake.push_chat(
        ChatScript::text("```json\n[{\"question\": \"什么是 FSRS？\", \"answer\": \"一种间隔重复算法\"},"
                         " {\"question\": \"  \", \"answer\": \"没有问题的答案\"},"
                         " {\"question\": \"<b>Q3</b>\", \"answer\": \" A3 \"}]\n```"));
    auto ball = make_ball(review_flags());
    ball->core().store().add_knowledge_card("答案一", "text", "问题一");
    ball->core().store().add_knowledge_card("答案二", "text", "问题二");
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    d->_show_answer();
    d->_rate(3);
    ASSERT_EQ(d->_heading->text(), "知识复习  (2/2)");

    // The pasted text is trimmed before it goes into the prompt, as the 文本： check shows.
    answer_input("  间隔重复的学习材料  ", 4);
    FlashcardResultDialog* result = generate(d);
    ASSERT_NE(result, nullptr);
    const std::string prompt =
        fake.requests_to("/chat/completions").at(0).json["messages"].back()["content"].get<std::string>();
    EXPECT_NE(prompt.find("提取 4 个"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("文本：间隔重复的学习材料\n"), std::string::npos) << prompt;

    EXPECT_EQ(result->windowTitle(), "AI 生成完成 - 3 张卡片");
    // The markdown keeps the model's strings untouched, spaces and HTML included. Saving trims
    // them, so card 3's answer is stored as "A3".
    EXPECT_EQ(result->markdown(),
              "## 卡片 1\n**问题**：什么是 FSRS？\n**答案**：一种间隔重复算法\n---\n"
              "## 卡片 2\n**问题**：  \n**答案**：没有问题的答案\n---\n"
              "## 卡片 3\n**问题**：<b>Q3</b>\n**答案**： A3 \n---");
    EXPECT_FALSE(result->_status->isVisible());
    EXPECT_TRUE(result->_save_button->isVisible());
    // Raw HTML in the model's text stays text.
    EXPECT_NE(result->_result_view->toPlainText().indexOf("<b>Q3</b>"), -1);

    QPointer<FlashcardResultDialog> guard(result);
    // Saving reports the count and deletes the result dialog through deleteLater.
    result->_save_button->click();
    EXPECT_EQ(responder.messages.value(0), "保存完成|已保存 2/3 张卡片到知识库");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());

    // The two generated cards follow the two existing ones and are tagged AI生成 as plain text with
    // empty code_meta.
    const auto cards = ball->core().store().list_all_knowledge_cards();
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[2].title, "什么是 FSRS？");
    EXPECT_EQ(cards[2].tag, "AI生成");
    EXPECT_EQ(cards[2].content_type, "text");
    EXPECT_EQ(cards[2].code_meta, json::object());
    EXPECT_EQ(ball->core().store().get_knowledge_card_content(cards[2].id), "一种间隔重复算法");
    EXPECT_EQ(cards[3].title, "<b>Q3</b>");
    EXPECT_EQ(ball->core().store().get_knowledge_card_content(cards[3].id), "A3");

    // The pass restarts over what is due now: the unrated card and the two new ones.
    EXPECT_EQ(d->_heading->text(), "知识复习  (1/3)");
    EXPECT_EQ(d->_question->text(), "问题二");
    for (int i = 0; i < 3; ++i) {
        d->_show_answer();
        d->_rate(3);
    }
    // The summary count of 4 adds the rating made before generation to the three made after it.
    EXPECT_EQ(d->_question->text(), "共复习 4 张卡片\n\n重来: 0  |  困难: 0\n良好: 4  |  简单: 0");
}

TEST_F(ReviewTest, GenerationOutcomesWithoutSavableCards) {
    struct Case {
        const char* name;
        ChatScript reply;
        QString shown, title;
        bool save_visible;
    };
    // For each reply the case gives the expected view text, the window title and whether saving is
    // offered. A list of non-objects leaves the in-progress title. A lone object counts as one
    // card, yet saving stores 0 of 1 because its members are not strings.
    const std::vector<Case> cases = {
        {"empty list", ChatScript::text("[]"), "未生成有效卡片，请尝试输入更丰富的内容", "AI 生成完成",
         false},
        {"provider error", ChatScript::error(400, "bad request"), "未生成有效卡片，请尝试输入更丰富的内容",
         "AI 生成完成", false},
        {"not question objects", ChatScript::text("[\"只是一句话\", 2]"),
         "生成失败：模型返回的卡片格式不正确", "AI 生成中...", false},
        {"members of other types", ChatScript::text("{\"question\": 42, \"answer\": null}"), QString(),
         "AI 生成完成 - 1 张卡片", true},
    };
    FakeProvider fake;
    use_fake_provider(fake);
    auto ball = make_ball(review_flags());
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    answer_input("一些内容", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        responder.messages.clear();
        fake.push_chat(c.reply);
        FlashcardResultDialog* result = generate(d);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->windowTitle(), c.title);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(result->_result_view->toPlainText(), c.shown);
        }
        EXPECT_EQ(result->_save_button->isVisible(), c.save_visible);
        EXPECT_TRUE(result->_close_button->isVisible());
        // Calling _save_generated directly, even where the save button is hidden, checks the
        // message for a result with nothing savable.
        d->_save_generated(result);
        EXPECT_EQ(responder.messages.value(0),
                  c.save_visible ? "保存完成|已保存 0/1 张卡片到知识库" : "提示|没有可保存的卡片");
        // The old result is deleted before the next round, so findChild inside generate finds the
        // new one.
        result->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(ball->core().store().list_all_knowledge_cards().empty());
}

TEST_F(ReviewTest, CancelledOrEmptyInputAsksNothing) {
    FakeProvider fake;
    use_fake_provider(fake);
    auto ball = make_ball(review_flags());
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    // The first click cancels with text entered, and the second submits only whitespace. Neither
    // may reach the provider or show a message.
    responder.on_dialog = [](QDialog* dlg) {
        dlg->findChild<QPlainTextEdit*>()->setPlainText("有内容");
        button_with_text(dlg, "取消")->click();
        return dlg->result();
    };
    d->_ai_button->click();
    answer_input(" \n\t ", 3);
    d->_ai_button->click();
    EXPECT_EQ(d->findChild<FlashcardResultDialog*>(), nullptr);
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(responder.messages.isEmpty());
}

TEST_F(ReviewTest, ResultArrivingAfterTheDialogClosedIsDropped) {
    FakeProvider fake;
    use_fake_provider(fake);
    fake.push_chat(ChatScript::text("[{\"question\": \"Q\", \"answer\": \"A\"}]"));
    auto ball = make_ball(review_flags());
    KnowledgeReviewDialog* d = open_review(*ball);
    ASSERT_NE(d, nullptr);
    answer_input("内容", 1);
    d->_ai_button->click();
    QPointer<FlashcardResultDialog> result = d->findChild<FlashcardResultDialog*>();
    ASSERT_TRUE(result);
    // Closing the review deletes the result dialog that is its child while the request is still
    // running.
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(result.isNull());
    // Waiting for every job and then processing events delivers any late result. The request was
    // made, yet no AI 生成 window may appear.
    ball->core().jobs().wait(-1);
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.request_count(), 1u);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->windowTitle().startsWith("AI 生成")) << w->windowTitle().toStdString();
}

// Runs in a child process started by RatingIsOnDiskWhenTheProgramIsKilled: one rating,
// then it waits to be killed.
TEST(ReviewChild, DISABLED_RateOnceThenWait) {
    // The parent passes its home directory through this variable, so the child rates a card in the
    // parent's knowledge files.
    const QByteArray home = qgetenv("LUMORA_REVIEW_CHILD_HOME");
    ASSERT_FALSE(home.isEmpty());
    env::set("LUMORA_HOME", home.toStdString());
    test::RecordingResponder responder;
    set_dialog_responder(&responder);
    app::AppCore core;
    FloatingBall ball(core, review_flags());
    ball.init();
    ball.action_review();
    ASSERT_TRUE(ball.review_dialog());
    ball.review_dialog()->_show_button->click();
    // The third rating button is rating 3, which leaves the card with reps 1 in the Learning
    // state.
    ball.review_dialog()->_rating_buttons[2]->click();
    // The child prints its own temp root, so the parent can remove it after the kill.
    std::printf("\nRATED %s\n", qPrintable(test::temp_root()));
    std::fflush(stdout);
    // Until the parent kills us; a parent that died closes our input and ends the wait.
    while (std::getchar() != EOF) {
    }
}

TEST_F(ReviewTest, RatingIsOnDiskWhenTheProgramIsKilled) {
    std::optional<std::string> first, second;
    {
        // The store lives in its own scope and only seeds two cards in the shared home before the
        // child starts.
        storage::Storage store;
        first = store.add_knowledge_card("答案一", "text", "问题一");
        second = store.add_knowledge_card("答案二", "text", "问题二");
    }
    ASSERT_TRUE(first && second);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_REVIEW_CHILD_HOME", test::home());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ReviewChild.DISABLED_RateOnceThenWait", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    QString child_temp;
    // Output is gathered until a line starting with RATED appears or the child exits. It is split
    // again on each read because the line may arrive in pieces.
    while (child_temp.isEmpty() && child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        out += child.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("RATED ")) child_temp = QString::fromUtf8(line.mid(6)).trimmed();
    }
    ASSERT_FALSE(child_temp.isEmpty()) << out.toStdString() << child.readAllStandardError().toStdString();
    // A kill ends the child abnormally, so whatever is on disk is what the rating wrote at once.
    child.kill();
    child.waitForFinished();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    QDir(child_temp).removeRecursively();

    // Only the first card, the first one shown in the pass, was rated. The second keeps its fresh
    // schedule.
    const json rated = card_in_file(*first)["fsrs_data"];
    EXPECT_EQ(rated["reps"], 1);
    EXPECT_EQ(rated["state"], static_cast<int>(fsrs::State::Learning));
    EXPECT_FALSE(rated["last_review"].is_null());
    const json untouched = card_in_file(*second)["fsrs_data"];
    EXPECT_EQ(untouched["reps"], 0);
    EXPECT_TRUE(untouched["last_review"].is_null());
}
