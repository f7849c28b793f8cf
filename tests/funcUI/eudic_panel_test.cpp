// The Eudic panel against the loopback fake of the open API.
#include "funcUI/eudic_panel.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "fakes/fake_eudic.h"
#include "platform/env_table.h"
#include "platform/json_file.h"
#include "scripted_responder.h"
#include "support/test_support.h"
#include "utilities/eudic_util.h"

namespace lumora {
namespace {

using ui::EudicPanel;
using Word = fakes::FakeEudic::Word;

class EudicPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The panel's account reads both variables; without EUDIC_AUTHORIZATION it opens on the
        // login page.
        env::set("EUDIC_API_BASE", fake.base_url());
        env::set("EUDIC_AUTHORIZATION", "NIS token");
        fake.add_book("7", "四级");
        fake.add_book("8", "六级");
        // The second argument is the star count and the third the context, as the search lines
        // show them: apple has two stars and a context.
        fake.add_words("7", {Word("apple", 2, "an apple a day"), Word("Pineapple"), Word("banana")});
        fake.add_words("8", {Word("application", 1)});
        // The note keeps its text in the comment field of a meta comment, with an escaped newline;
        // the note dialog shows it as two lines.
        fake.set_note("apple", "<!--meta files {\"comment\":\"红色\\\\n水果\"} -->");
    }
    void TearDown() override {
        // QPointer is null if the panel has already deleted itself, for example after its close
        // button.
        if (panel) delete panel.data();
    }

    // The local cache filled from the fake, as an earlier sync leaves it.
    void sync_cache() {
        // An account built from the saved settings fetches every word and note, filling the cache
        // files that the panel reads when it opens.
        eudic::EudicAccount a;
        a.init_from_saved();
        a.fetch_all_words();
        a.fetch_all_notes();
    }
    // Tips are recorded as title|text|ms. An empty factory is replaced by one that makes a fresh
    // EudicAccount; a factory that returns null gives a panel with no account.
    EudicPanel* make_panel(EudicPanel::AccountFactory factory = {}) {
        panel = new EudicPanel(
            nullptr, &ball,
            [this](const QString& title, const QString& text, int ms) {
                tips << QStringLiteral("%1|%2|%3").arg(title, text).arg(ms);
            },
            nullptr, factory ? std::move(factory) : [] { return std::make_shared<eudic::EudicAccount>(); });
        return panel;
    }
    bool idle() {
        // Waits until no job runs or the panel is gone, then 20 ms more for queued follow-ups. The
        // comma expression makes the second operand true, so the result depends only on
        // spin_until.
        return test::spin_until([&] { return !panel || panel->running_jobs() == 0; }) &&
               (QTest::qWait(20), true);
    }
    static QStringList lines(QListWidget* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    int row_of(const QString& prefix) const {
        for (int i = 0; i < panel->category_list()->count(); ++i)
            if (panel->category_list()->item(i)->text().startsWith(prefix)) return i;
        return -1;
    }
    std::vector<std::string> requests_of(const std::string& method, const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            if (r.method == method && r.path == path) out.push_back(r.body.empty() ? r.query : r.body);
        return out;
    }

    fakes::FakeEudic fake;
    QWidget ball;
    QPointer<EudicPanel> panel;
    QStringList tips;
    test::ScriptedResponder responder;
};

TEST_F(EudicPanelTest, OpensOnTheBooksWithTheirCountsOrOnTheLoginPage) {
    sync_cache();
    make_panel();
    // Page 1 is the book list; with the cache filled, the panel opens there.
    EXPECT_EQ(panel->current_page(), 1);
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"四级  (3 词)", "六级  (1 词)"}));
    // The counts are 2 books, 3 + 1 = 4 words and the one note on apple.
    EXPECT_EQ(panel->stats_label()->text(), "2 个生词本，共 4 个生词，1 条笔记");
    delete panel.data();

    env::unset("EUDIC_AUTHORIZATION");
    make_panel();
    EXPECT_EQ(panel->current_page(), 0);
    EXPECT_EQ(panel->status_colour(), "#f38ba8");
    delete panel.data();

    // Without an account every action does nothing.
    env::set("EUDIC_AUTHORIZATION", "NIS token");
    fake.clear_requests();
    // The factory returns no account: the panel stays on the login page, and sync and search start
    // no job, send no request and do not enter search mode.
    make_panel([] { return std::shared_ptr<eudic::EudicAccount>(); });
    EXPECT_EQ(panel->current_page(), 0);
    EXPECT_EQ(panel->status_colour(), "#f38ba8");
    panel->sync_button()->click();
    panel->search_input()->setText("app");
    // Runs the search at once instead of waiting for the typing delay.
    panel->_do_search();
    EXPECT_EQ(panel->running_jobs(), 0);
    EXPECT_FALSE(panel->search_mode());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EudicPanelTest, TypingSearchesOnceAfterAPauseAndClearingRestoresTheBooks) {
    sync_cache();
    make_panel();
    QSignalSpy searched(panel.data(), &EudicPanel::searched);
    panel->search_input()->setText("ap");
    // Two edits close together give one search after the delay, with the latest text.
    panel->search_input()->setText("app");
    QTest::qWait(EudicPanel::SEARCH_DELAY_MS + 150);
    ASSERT_EQ(searched.count(), 1);
    EXPECT_EQ(searched[0][0].toString(), "app");
    // All books, cache order, without regard to case; stars repeated, context after a dash.
    EXPECT_EQ(lines(panel->category_list()),
              (QStringList{"[四级] ★★apple  — an apple a day", "[四级] Pineapple", "[六级] ★application"}));
    EXPECT_EQ(panel->stats_label()->text(), "搜索 \"app\"：找到 3 个结果");
    EXPECT_TRUE(panel->search_mode());

    panel->search_input()->clear();
    EXPECT_FALSE(panel->search_mode());
    EXPECT_EQ(panel->current_page(), 1);
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"四级  (3 词)", "六级  (1 词)"}));
    EXPECT_EQ(panel->stats_label()->text(), "2 个生词本，共 4 个生词，1 条笔记");
    // Refilling chose no book.
    EXPECT_FALSE(panel->current_category());
}

TEST_F(EudicPanelTest, AddingSplitsTheTextAndShowsTheBookAgain) {
    sync_cache();
    make_panel();
    // Choosing a book opens page 2, the words of that book.
    panel->category_list()->setCurrentRow(row_of("四级"));
    ASSERT_EQ(panel->current_page(), 2);
    EXPECT_EQ(panel->word_title()->text(), "四级");
    EXPECT_EQ(panel->word_count_label()->text(), "共 3 个生词");

    responder.on_dialog = [](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "添加单词到「四级」");
        // The fullwidth comma and the plain comma both separate words, and spaces are trimmed, so
        // this gives kiwi, plum and fig.
        d->findChild<QLineEdit*>("words")->setText(" kiwi，plum, fig ");
        return int(QDialog::Accepted);
    };
    panel->add_word_button()->click();
    // While the job runs, the status shows its busy colour and the sync button is disabled.
    EXPECT_EQ(panel->status_colour(), "#f9e2af");
    EXPECT_FALSE(panel->sync_button()->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips, (QStringList{"欧路词典|已添加 3 个生词|4000"}));
    EXPECT_EQ(
        requests_of("POST", "/api/open/v1/studylist/words"),
        (std::vector<std::string>{R"({"category_id":"7","language":"en","words":["kiwi","plum","fig"]})"}));
    // The book is shown again with 3 + 3 = 6 words.
    EXPECT_EQ(panel->word_count_label()->text(), "共 6 个生词");
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");
    EXPECT_TRUE(panel->sync_button()->isEnabled());

    // Only separators: nothing is sent.
    responder.on_dialog = [](QDialog* d) {
        // Separators and spaces only: no job is started and no request is sent.
        d->findChild<QLineEdit*>("words")->setText(" ，, ");
        return int(QDialog::Accepted);
    };
    fake.clear_requests();
    panel->add_word_button()->click();
    EXPECT_EQ(panel->running_jobs(), 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EudicPanelTest, AFailedDeletionTipsDeleteFailedOnly) {
    sync_cache();
    make_panel();
    panel->category_list()->setCurrentRow(row_of("四级"));
    fake.fail("DELETE", "/api/open/v1/studylist/words", 500);
    responder.answers = {true};
    ASSERT_EQ(panel->word_items().size(), 3);
    // banana is the third word in cache order.
    panel->word_items()[2]->delete_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(responder.last(), "yesno|删除单词|确定要删除「banana」吗？");
    ASSERT_EQ(tips.size(), 1);
    // Only the failure tip is shown; the book keeps all three words.
    EXPECT_TRUE(tips[0].startsWith("删除失败|HTTP 500")) << tips[0].toStdString();
    EXPECT_EQ(panel->word_items().size(), 3);

    // Answering no sends nothing; yes deletes and shows the book again.
    responder.answers = {false, true};
    fake.clear_requests();
    panel->word_items()[2]->delete_button()->click();
    EXPECT_TRUE(fake.requests().empty());
    panel->word_items()[2]->delete_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips.last(), "欧路词典|已删除「banana」|4000");
    EXPECT_EQ(panel->word_items().size(), 2);
}

TEST_F(EudicPanelTest, NotesAreShownCleanedAndAnEmptySaveStartsNothing) {
    sync_cache();
    make_panel();
    QString shown;
    responder.on_dialog = [&](QDialog* d) {
        shown = d->findChild<QPlainTextEdit*>("note")->toPlainText();
        d->findChild<QPlainTextEdit*>("note")->setPlainText("   \n ");
        return int(QDialog::Accepted);
    };
    fake.clear_requests();
    panel->_show_note_dialog("apple");
    // The meta wrapper is removed and the escaped newline becomes a line break; a save of only
    // whitespace starts nothing.
    EXPECT_EQ(shown, "红色\n水果");
    EXPECT_EQ(panel->running_jobs(), 0);
    EXPECT_TRUE(fake.requests().empty());

    // Saved as plain text, markup and all.
    responder.on_dialog = [](QDialog* d) {
        d->findChild<QPlainTextEdit*>("note")->setPlainText("<b>红</b> 苹果");
        return int(QDialog::Accepted);
    };
    panel->_show_note_dialog("apple");
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips.last(), "欧路词典|已保存「apple」的笔记|4000");
    // Markup typed in the note is stored verbatim.
    EXPECT_EQ(fake.notes().at("apple"), "<b>红</b> 苹果");

    // A word without a note has no delete button; the delete button removes a note.
    responder.on_dialog = [](QDialog* d) {
        // banana has no note, so its dialog has no deleteNote button.
        EXPECT_EQ(d->findChild<QPushButton*>("deleteNote"), nullptr);
        return int(QDialog::Rejected);
    };
    panel->_show_note_dialog("banana");
    responder.on_dialog = [](QDialog* d) {
        // The click ends the dialog; returning its result passes that outcome on to the panel.
        d->findChild<QPushButton*>("deleteNote")->click();
        return d->result();
    };
    panel->_show_note_dialog("apple");
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips.last(), "欧路词典|已删除「apple」的笔记|4000");
    EXPECT_TRUE(fake.notes().empty());
}

TEST_F(EudicPanelTest, WordDetailsComeFromTheCacheOrOneLookUp) {
    fake.set_detail("apple", {{"word", "apple"},
                              {"star", 2},
                              {"exp", "n. 苹果; <i>苹果树</i> ;; "},
                              {"add_time", "2024-03-04 05:06:07"}});
    sync_cache();
    make_panel();
    QStringList seen;
    responder.on_dialog = [&](QDialog* d) {
        seen << d->windowTitle();
        if (auto* exp = d->findChild<QTextBrowser*>("exp")) seen << exp->toPlainText().split('\n');
        if (auto* none = d->findChild<QLabel*>("noExp")) seen << none->text();
        if (auto* added = d->findChild<QLabel*>("added")) seen << added->text();
        return int(QDialog::Rejected);
    };
    panel->_show_word_detail("apple");
    // The first look-up of apple goes to the server, and the busy colour shows while it runs.
    EXPECT_EQ(panel->status_colour(), "#f9e2af");
    ASSERT_TRUE(test::spin_until([&] { return !seen.isEmpty(); }));
    // Markup in the explanation is text, each part a bullet.
    EXPECT_EQ(seen, (QStringList{"单词详情 — apple", "n. 苹果", "<i>苹果树</i>", "添加: 2024-03-04"}));
    seen.clear();
    fake.clear_requests();
    panel->_show_word_detail("apple");
    EXPECT_EQ(seen.value(0), "单词详情 — apple");
    // The second look-up of apple sends no request.
    EXPECT_TRUE(fake.requests().empty());

    // A look-up that finds nothing.
    panel->_show_word_detail("zzz");
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips.last(), "欧路词典|未找到「zzz」的详情|4000");

    // "查看笔记" goes on to the note of the word.
    responder.on_dialog = [&](QDialog* d) {
        seen << d->windowTitle();
        // Clicking openNote in the detail dialog makes the note dialog of the same word follow.
        if (d->windowTitle().startsWith("单词详情")) d->findChild<QPushButton*>("openNote")->click();
        return d->result();
    };
    seen.clear();
    panel->_show_word_detail("apple");
    EXPECT_EQ(seen, (QStringList{"单词详情 — apple", "笔记 — apple"}));
}

TEST_F(EudicPanelTest, ARowBelowZeroOrARefillOpensNothing) {
    sync_cache();
    make_panel();
    // Row -1 followed by a refill keeps page 1 and chooses no book.
    panel->category_list()->setCurrentRow(-1);
    panel->_refresh_category_list();
    EXPECT_EQ(panel->current_page(), 1);
    EXPECT_FALSE(panel->current_category());
    // In search mode a chosen line opens the detail of its word.
    panel->search_input()->setText("banana");
    panel->_do_search();
    QString title;
    responder.on_dialog = [&](QDialog* d) {
        title = d->windowTitle();
        return int(QDialog::Rejected);
    };
    fake.set_detail("banana", {{"word", "banana"}, {"exp", "n. 香蕉"}});
    // In search mode, row 0 is the banana line; choosing it opens the word's detail after a
    // look-up.
    panel->category_list()->setCurrentRow(0);
    ASSERT_TRUE(test::spin_until([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, "单词详情 — banana");
}

TEST_F(EudicPanelTest, SyncRefreshesAndReportsAFailure) {
    make_panel();
    // No cache was synced, so the list starts empty.
    EXPECT_EQ(lines(panel->category_list()), QStringList{});
    panel->sync_button()->click();
    EXPECT_EQ(panel->stats_label()->text(), "正在同步数据...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"四级  (3 词)", "六级  (1 词)"}));
    EXPECT_EQ(tips, (QStringList{"欧路词典|数据同步完成|4000"}));

    // From a book's words the sync shows that book again.
    panel->category_list()->setCurrentRow(row_of("六级"));
    fake.add_words("8", {Word("grape")});
    panel->sync_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 2);
    EXPECT_EQ(panel->word_count_label()->text(), "共 2 个生词");

    // The failed book request shows in the stats label, the status returns to its idle colour, and
    // no third tip is added.
    fake.fail("GET", "/api/open/v1/studylist/category", 502);
    panel->sync_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel->stats_label()->text().startsWith("同步失败: HTTP 502"))
        << panel->stats_label()->text().toStdString();
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");
    EXPECT_EQ(tips.size(), 2);
}

TEST_F(EudicPanelTest, BooksAreCreatedRenamedAndDeleted) {
    sync_cache();
    make_panel();
    responder.on_dialog = [](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "新建生词本");
        // The name is trimmed, and the new book appears last with 0 words.
        d->findChild<QLineEdit*>("name")->setText("  考研  ");
        return int(QDialog::Accepted);
    };
    panel->new_category_button()->click();
    EXPECT_EQ(panel->stats_label()->text(), "正在创建...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"四级  (3 词)", "六级  (1 词)", "考研  (0 词)"}));
    EXPECT_EQ(tips.last(), "欧路词典|创建成功|4000");

    responder.on_dialog = [](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "重命名「六级」");
        d->findChild<QLineEdit*>("name")->setText("六级核心");
        return int(QDialog::Accepted);
    };
    panel->_on_rename_category("8");
    ASSERT_TRUE(idle());
    EXPECT_EQ(tips.last(), "欧路词典|重命名成功|4000");
    EXPECT_EQ(fake.book_names(), (std::vector<std::string>{"四级", "六级核心", "考研"}));

    // The first delete fails with 403; the second attempt removes book 7.
    fake.fail("DELETE", "/api/open/v1/studylist/category", 403);
    responder.on_dialog = [](QDialog*) { return int(QDialog::Accepted); };
    panel->_on_delete_category("7");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel->stats_label()->text().startsWith("删除失败: HTTP 403"));
    panel->_on_delete_category("7");
    ASSERT_TRUE(idle());
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"六级核心  (1 词)", "考研  (0 词)"}));
}

TEST_F(EudicPanelTest, AClosedPanelDropsLateAnswers) {
    sync_cache();
    make_panel();
    panel->show();
    // The fake holds its answer until release(). The panel is closed while the sync request is
    // pending, deletes itself, and drops the late answer without a tip.
    fake.hold();
    panel->sync_button()->click();
    ASSERT_TRUE(test::spin_until([&] { return !fake.requests().empty(); }));
    panel->close_button()->click();
    fake.release();
    ASSERT_TRUE(test::spin_until([&] { return panel.isNull(); }));
    QTest::qWait(100);
    EXPECT_TRUE(tips.isEmpty());
}

// The whole round under a real screen: books, a book's words, two words added, one searched,
// its note edited; what the panel shows is what the cache files hold.
TEST_F(EudicPanelTest, ARoundOfUseLeavesTheFilesMatchingThePanel) {
    ball.setGeometry(200, 300, 110, 110);
    // No cache is filled beforehand; every book and word comes from the sync click.
    make_panel();
    panel->show();
    panel->sync_button()->click();
    ASSERT_TRUE(idle());
    panel->category_list()->setCurrentRow(row_of("六级"));
    responder.on_dialog = [](QDialog* d) {
        // A newline separates words too; the new words follow application in the order typed.
        d->findChild<QLineEdit*>("words")->setText("melon\ncherry");
        return int(QDialog::Accepted);
    };
    panel->add_word_button()->click();
    ASSERT_TRUE(idle());
    QStringList shown;
    for (auto* item : panel->word_items()) shown << QString::fromStdString(item->word().word);
    EXPECT_EQ(shown, (QStringList{"application", "melon", "cherry"}));

    panel->search_input()->setText("cherr");
    // Return runs the search at once; the next line checks the result without waiting.
    QTest::keyClick(panel->search_input(), Qt::Key_Return);
    EXPECT_EQ(lines(panel->category_list()), (QStringList{"[六级] cherry"}));
    responder.on_dialog = [](QDialog* d) {
        d->findChild<QPlainTextEdit*>("note")->setPlainText("樱桃\n复数 cherries");
        return int(QDialog::Accepted);
    };
    panel->_show_note_dialog("cherry");
    ASSERT_TRUE(idle());

    const auto words = jsonfile::read(test::home() + "/knowledge_files/textfile/eudic_words.txt").value;
    QStringList on_disk;
    for (const auto& w : words)
        if (w["category_id"] == "8") on_disk << QString::fromStdString(w["word"].get<std::string>());
    EXPECT_EQ(on_disk, shown);
    const auto notes = jsonfile::read(test::home() + "/knowledge_files/textfile/eudic_notes.txt").value;
    // The notes file holds apple's note from the fixture and then cherry's.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1]["word"], "cherry");
    EXPECT_EQ(notes[1]["note"], "樱桃\n复数 cherries");
    const auto books = jsonfile::read(test::home() + "/knowledge_files/textfile/eudic_categories.txt").value;
    EXPECT_EQ(books.size(), 2u);
    // Saving the note leaves the panel showing the search result.
    EXPECT_EQ(panel->stats_label()->text(), "搜索 \"cherr\"：找到 1 个结果");
}

// Placement needs the 1920 x 1080 screen of the Xvfb run (ctest: eudic_panel_screen).
TEST_F(EudicPanelTest, PlacedBesideTheBallOnItsScreenOrCentred) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || screen->availableGeometry() != QRect(0, 0, 1920, 1080))
        GTEST_SKIP() << "needs a 1920x1080 screen";
    ball.setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
    struct Case {
        QRect ball;
        QPoint panel;
    };
    // The panel is 520x720. x is the ball's right() plus 10, for example 209 + 10 = 219. y puts
    // the panel's middle on the ball's centre, for example 554 - 360 = 194. Both are then clamped
    // to the screen, for example 1080 - 720 - 1 = 359 at the bottom.
    const Case cases[] = {
        {QRect(100, 500, 110, 110), QPoint(219, 194)},    // right of the ball, vertically centred on it
        {QRect(1800, 500, 110, 110), QPoint(1399, 194)},  // held inside the right edge
        {QRect(300, 10, 110, 110), QPoint(419, 0)},       // held below the top
        {QRect(300, 1000, 70, 70), QPoint(379, 359)},     // held above the bottom
    };
    for (const Case& c : cases) {
        ball.setGeometry(c.ball);
        ball.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&ball));
        ball.setGeometry(c.ball);
        EXPECT_EQ(EudicPanel::placement(&ball, QSize(520, 720)), c.panel) << c.ball.x() << "," << c.ball.y();
    }
    ball.hide();
    // A hidden or missing ball centres the panel: (1920 - 520) / 2 = 700 and (1080 - 720) / 2 =
    // 180.
    EXPECT_EQ(EudicPanel::placement(&ball, QSize(520, 720)), QPoint(700, 180));
    EXPECT_EQ(EudicPanel::placement(nullptr, QSize(520, 720)), QPoint(700, 180));

    // Shown, the panel goes there by itself.
    ball.setGeometry(QRect(100, 500, 110, 110));
    ball.show();
    make_panel();
    panel->show();
    // Once shown, the panel moves itself to the first case's point within 2000 ms.
    ASSERT_TRUE(test::spin_until([&] { return panel->pos() == QPoint(219, 194); }, 2000))
        << panel->pos().x() << "," << panel->pos().y();
}

}  // namespace
}  // namespace lumora
