/*
 * Tests for the log editor window, each driven through the window's own widgets and actions
 * against a fresh Storage kept under the test's temporary root, with QSettings redirected there
 * too. Modal dialogs are answered by a ScriptedResponder that records every call as a
 * "kind|title|text" string. So a helper such as answer_tag, answer_card or answer_import must
 * install its callback before the action that opens the dialog runs. The callback records what the
 * dialog showed into the fixture's seen_* fields, fills it in and presses one of its buttons.
 * Failing writes are simulated with files::set_write_failure_hook, which each test resets right
 * after the one call it covers.
 */
#include <Qsci/qscilexerpython.h>
#include <Qsci/qscilexersql.h>
#include <Qsci/qsciscintilla.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>

#include "funcUI/logEditor.h"
#include "platform/atomic_file.h"
#include "scripted_responder.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::ui::LogEditWindow;

namespace {

// Presses the dialog's own button, so the buttons' wiring is part of every test.
int press(QDialog* d, bool accept) {
    // Clicks the first button whose text is "取消" when cancelling, or the first one that is not
    // "取消" when accepting, and returns the result the click left on the dialog.
    for (auto* b : d->findChildren<QPushButton*>())
        if ((b->text() == "取消") != accept) {
            b->click();
            return d->result();
        }
    // Reached only when no button fits, e.g. a dialog with nothing but "取消" asked to accept; the
    // dialog then counts as rejected, so the action under test sees a cancel.
    ADD_FAILURE() << "no button to press";
    return QDialog::Rejected;
}

// The dialog's button texts from left to right.
QStringList button_texts(QDialog* d) {
    // Activating the layout gives the buttons their laid-out geometry before they are sorted by x,
    // so the order reflects placement rather than creation order.
    d->layout()->activate();
    auto buttons = d->findChildren<QPushButton*>();
    // Sorting by left edge tells the tag prompt, which gives {"取消", "确定"}, apart from the card
    // dialog, which gives {"确定", "取消"}.
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->geometry().x() < b->geometry().x(); });
    QStringList out;
    for (auto* b : buttons) out << b->text();
    return out;
}

// Each test gets its own store and responder; the seen_* and import_items fields hold what the
// most recent scripted dialog showed before it was answered.
struct LogEditor : ::testing::Test {
    void SetUp() override {
        // The opacity lives in QSettings: keep it inside this test's folder.
        settings_dir = test::temp_root() + "/settings";
        // Both the native and the INI user-scope paths point into the test folder, so
        // QSettings("Lumora", "LogEditWindow") reads and writes there whichever format is in use.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir);
        store = std::make_unique<storage::Storage>(false);
    }

    // A window bound to the fixture's store, with no parent; num becomes the suffix of its title.
    std::unique_ptr<LogEditWindow> make(const QString& num = "1") {
        return std::make_unique<LogEditWindow>(store.get(), nullptr, num);
    }

    // Answers the tag prompt ("选择标签") with `tag`, or cancels it.
    void answer_tag(std::optional<QString> tag) {
        // The tag is captured by value. The combo's items, edit text and button order are recorded
        // before anything is changed, so the tests see the prompt's initial state. The edit text
        // is set only when accepting.
        dialogs.on_dialog = [this, tag](QDialog* d) {
            seen_tags.clear();
            auto* combo = d->findChild<QComboBox*>("tag_combo");
            for (int i = 0; i < combo->count(); ++i) seen_tags << combo->itemText(i);
            seen_edit_text = combo->currentText();
            seen_buttons = button_texts(d);
            if (tag) combo->setEditText(*tag);
            return press(d, tag.has_value());
        };
    }

    // Answers a question-and-tag dialog; records its hint and initial values.
    void answer_card(const QString& tag, const QString& question, bool accept = true) {
        // The initial tag, question and hint are read before the new values are typed in, so a
        // resave test can check which card's values the dialog was filled with.
        dialogs.on_dialog = [=](QDialog* d) {
            auto* combo = d->findChild<QComboBox*>("tag_combo");
            auto* edit = d->findChild<QTextEdit*>("question_edit");
            seen_edit_text = combo->currentText();
            seen_question = edit->toPlainText();
            seen_hint = d->findChild<QLabel*>("hint_label")->text();
            seen_buttons = button_texts(d);
            combo->setEditText(tag);
            edit->setPlainText(question);
            return press(d, accept);
        };
    }

    // Picks row `row` of the import list (-1: none) and presses "导入".
    void answer_import(int row) {
        // With row -1 no row is made current, so "导入" is pressed with nothing chosen and the
        // action warns "请先选择一个卡片！".
        dialogs.on_dialog = [=](QDialog* d) {
            auto* list = d->findChild<QListWidget*>("card_list");
            import_items.clear();
            for (int i = 0; i < list->count(); ++i) import_items << list->item(i)->text();
            seen_buttons = button_texts(d);
            if (row >= 0) list->setCurrentRow(row);
            return press(d, true);
        };
    }

    // Returns the new card's id; the tests pass it on to get_knowledge_card_by_id and
    // get_knowledge_card_content.
    std::string add_card(const std::string& content, const std::string& type, const std::string& title,
                         const std::string& tag, json meta = json()) {
        return store->add_knowledge_card(content, type, title, tag, meta).value();
    }

    QString settings_dir;
    std::unique_ptr<storage::Storage> store;
    test::ScriptedResponder dialogs;
    QStringList seen_tags;
    QString seen_edit_text, seen_question, seen_hint;
    QStringList import_items;
    QStringList seen_buttons;
};

// One line per recorded call, so the number of '\n' in the result is the call count minus one.
QString kinds(const test::ScriptedResponder& r) {
    QStringList out;
    for (const auto& c : r.calls) out << c.kind + '|' + c.title + '|' + c.text;
    return out.join('\n');
}

}  // namespace

// The title is "暂存/记录" followed by the number, which may be any text or empty; the int constructor
// gives "7".
TEST_F(LogEditor, TitleTabsLanguagesAndLexers) {
    EXPECT_EQ(make("3")->windowTitle(), "暂存/记录3");
    EXPECT_EQ(make("对话")->windowTitle(), "暂存/记录对话");
    EXPECT_EQ(make("")->windowTitle(), "暂存/记录");
    EXPECT_EQ(LogEditWindow(store.get(), nullptr, 7).window_num, "7");

    auto w = make();
    // 1000 × 700 at (100, 100) where the screen has room; whole on a smaller one
    // (window_fit_test.cpp).
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // On a screen with 1920 × 1040 free this expects 1000 × 700; on one with 900 × 600 it expects
    // 892 × 564.
    EXPECT_EQ(w->size(), QSize(std::min(1000, area.width() - 8), std::min(700, area.height() - 36)));
    EXPECT_EQ(w->tab_widget->tabText(0), "普通文本");
    EXPECT_EQ(w->tab_widget->tabText(1), "代码编辑");
    EXPECT_FALSE(w->text_edit->acceptRichText());
    w->rich_text_check->setChecked(true);
    EXPECT_TRUE(w->text_edit->acceptRichText());

    QStringList names;
    for (int i = 0; i < w->lang_combo->count(); ++i) names << w->lang_combo->itemText(i);
    EXPECT_EQ(names, (QStringList{"Python", "Java", "C/C++", "JavaScript", "HTML/CSS", "Go", "Rust", "SQL",
                                  "Markdown"}));
    // Any language not in the list, such as "Kotlin", gets the "txt" extension.
    const std::vector<std::pair<QString, QString>> ext = {{"Python", "py"},     {"C/C++", "cpp"},
                                                          {"HTML/CSS", "html"}, {"Rust", "rs"},
                                                          {"Markdown", "md"},   {"Kotlin", "txt"}};
    for (const auto& [lang, e] : ext) EXPECT_EQ(LogEditWindow::extension_for(lang), e) << lang.toStdString();

    // Python, the first language, has a lexer from the start; Go has none, so lexer() returns
    // null, and SQL's lexer uses Consolas.
    EXPECT_NE(dynamic_cast<QsciLexerPython*>(w->lexer()), nullptr);
    w->lang_combo->setCurrentText("Go");
    EXPECT_EQ(w->lexer(), nullptr);
    w->lang_combo->setCurrentText("SQL");
    EXPECT_NE(dynamic_cast<QsciLexerSQL*>(w->lexer()), nullptr);
    EXPECT_EQ(w->lexer()->defaultFont().family(), "Consolas");

    EXPECT_TRUE(w->code_editor->isUtf8());
    EXPECT_EQ(w->code_editor->tabWidth(), 4);
    EXPECT_FALSE(w->code_editor->indentationsUseTabs());
    w->tab_widget->setCurrentIndex(1);
    EXPECT_EQ(w->current_tab, 1);
    w->code_editor->setText("x = 1");
    w->clear_code_button->click();
    EXPECT_TRUE(w->code_editor->text().isEmpty());
}

// Unbound, whitespace-only and empty-code saves each end in a warning before any tag prompt.
TEST_F(LogEditor, StagingSaveRefusesWhatCannotBeSaved) {
    LogEditWindow unbound(nullptr);
    unbound.text_edit->setPlainText("内容");
    unbound.action_save_to_staging();
    EXPECT_EQ(dialogs.last(), "warn|提示|未绑定日志管理器，无法保存！");

    auto w = make();
    w->text_edit->setPlainText(" \n\t ");
    w->action_save_to_staging();
    EXPECT_EQ(dialogs.last(), "warn|提示|内容不能为空！");
    // The code tab checks its own editor, even when the text tab has content.
    w->text_edit->setPlainText("文本");
    w->tab_widget->setCurrentIndex(1);
    w->code_editor->setText("   \n");
    w->action_save_to_staging();
    EXPECT_EQ(dialogs.last(), "warn|提示|内容不能为空！");
    // Three warnings and nothing else: no refusal reached the tag dialog.
    EXPECT_EQ(dialogs.calls.size(), 3u);  // no tag prompt was shown
    EXPECT_TRUE(store->list_text_log().empty());

    // Cancelling the tag prompt writes nothing.
    w->tab_widget->setCurrentIndex(0);
    // A cancelled prompt leaves the dialog as the last call, with empty text and no success
    // message.
    answer_tag(std::nullopt);
    w->action_save_to_staging();
    EXPECT_EQ(dialogs.last(), "dialog|选择标签|");
    EXPECT_TRUE(store->list_text_log().empty());
}

// The existing log's tag "学习" is the only item the prompt offers, while its edit text starts at
// "待分配".
TEST_F(LogEditor, StagingSaveStoresTextAndFencedCode) {
    store->add_text_log("旧记录", "学习");
    auto w = make();
    w->text_edit->setPlainText("  今天学了 QScintilla \n");
    answer_tag(QString("  工作 "));
    w->action_save_to_staging();
    EXPECT_EQ(seen_tags, QStringList{"学习"});
    EXPECT_EQ(seen_buttons, (QStringList{"取消", "确定"}));
    EXPECT_EQ(seen_edit_text, "待分配");
    EXPECT_EQ(dialogs.last(), "info|成功|暂存内容已保存！\n标签：工作");
    EXPECT_EQ(w->text_edit->toPlainText(), "  今天学了 QScintilla \n");  // the editor keeps its content

    // An empty tag field gives "待分配"; the code tab stores the fenced block.
    w->tab_widget->setCurrentIndex(1);
    w->lang_combo->setCurrentText("SQL");
    w->code_editor->setText("\nSELECT *\nFROM t;\n\n");
    answer_tag(QString("   "));
    w->action_save_to_staging();
    EXPECT_EQ(dialogs.last(), "info|成功|暂存内容已保存！\n标签：待分配");

    // Three records: the old one, the trimmed text with the trimmed tag "工作", and the code. The
    // code loses its blank lines at both ends and is wrapped in a fence naming the language.
    const auto logs = store->list_text_log();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[1].text, "今天学了 QScintilla");
    EXPECT_EQ(logs[1].tag, "工作");
    EXPECT_EQ(logs[2].text, "```[SQL]\nSELECT *\nFROM t;\n```");
    EXPECT_EQ(logs[2].tag, "待分配");
    // The record is one line of the file, its first line the opening fence.
    const QList<QByteArray> lines = test::read_file(store->staging_path()).split('\n');
    EXPECT_TRUE(lines[2].contains(R"("text": "```[SQL]\nSELECT *\nFROM t;\n```")")) << lines[2].toStdString();
}

TEST_F(LogEditor, StagingWriteFailureIsReported) {
    auto w = make();
    w->text_edit->setPlainText("会失败");
    answer_tag(QString("t"));
    // Only the staging file's write fails. The hook is cleared right after the call so that later
    // writes in this test are not affected.
    files::set_write_failure_hook([](const QString& p) { return p.endsWith("暂存区.txt"); });
    w->action_save_to_staging();
    files::set_write_failure_hook(nullptr);
    EXPECT_TRUE(dialogs.last().startsWith("critical|错误|保存失败：")) << dialogs.last().toStdString();
    EXPECT_TRUE(store->list_text_log().empty());
    EXPECT_EQ(w->text_edit->toPlainText(), "会失败");
}

// An empty editor is refused before any dialog is shown.
TEST_F(LogEditor, KnowledgeSaveOfTextAndCodeCards) {
    auto w = make();
    w->action_save_to_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|编辑区内容为空！");

    w->text_edit->setPlainText("  答案文本  ");
    answer_card("  ", "  什么是FSRS？ ");
    w->action_save_to_knowledge();
    EXPECT_EQ(seen_edit_text, "待分配");
    EXPECT_EQ(seen_hint, "答案内容：编辑区当前内容（文本卡片）");
    EXPECT_EQ(seen_buttons, (QStringList{"确定", "取消"}));
    EXPECT_EQ(dialogs.last(), "info|成功|已保存到知识库！");

    w->tab_widget->setCurrentIndex(1);
    w->lang_combo->setCurrentText("C/C++");
    w->code_editor->setText("\nint main() {}\n");
    answer_card("cpp 基础", "入口函数？");
    w->action_save_to_knowledge();
    EXPECT_EQ(seen_hint, "答案内容：编辑区当前内容（代码卡片 (C/C++)）");

    // The text card gets an empty code_meta. The code card gets the language and the extension_for
    // value, a file name ending ".cpp", and a file under "codefile/" holding the trimmed code.
    const auto cards = store->list_all_knowledge_cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].content_type, "text");
    EXPECT_EQ(cards[0].title, "什么是FSRS？");
    EXPECT_EQ(cards[0].tag, "待分配");
    EXPECT_EQ(cards[0].code_meta, json::object());
    EXPECT_EQ(cards[1].content_type, "code");
    EXPECT_EQ(cards[1].tag, "cpp 基础");
    EXPECT_EQ(cards[1].code_meta, (json{{"language", "C/C++"}, {"extension", "cpp"}}));
    EXPECT_TRUE(QString::fromStdString(cards[1].file_name).endsWith(".cpp"));
    const QString code_file = store->base_path() + "/codefile/" + QString::fromStdString(cards[1].file_name);
    EXPECT_EQ(test::read_file(code_file), "int main() {}");
}

// A blank question warns, while a cancel leaves the dialog as the last call; neither stores a
// card.
TEST_F(LogEditor, KnowledgeSaveRefusalsAndFailures) {
    store->add_text_log("x", "常用");
    auto w = make();
    w->text_edit->setPlainText("答案");

    answer_card("t", "   ");
    w->action_save_to_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|问题不能为空！");
    answer_card("t", "问题", false);
    w->action_save_to_knowledge();
    EXPECT_EQ(dialogs.last(), "dialog|保存到知识库|");
    EXPECT_TRUE(store->list_all_knowledge_cards().empty());

    // The store cannot write the card list: no card id, so no success.
    answer_card("t", "问题");
    // The card's metadata file cannot be written, so the store yields no id and the window reports
    // the failure instead of success.
    files::set_write_failure_hook([](const QString& p) { return p.endsWith("知识库元信息.json"); });
    w->action_save_to_knowledge();
    files::set_write_failure_hook(nullptr);
    EXPECT_TRUE(dialogs.last().startsWith("critical|错误|保存失败：")) << dialogs.last().toStdString();
    EXPECT_TRUE(store->list_all_knowledge_cards().empty());

    // An unbound window gives different warnings for saving and for importing.
    LogEditWindow unbound(nullptr);
    unbound.action_save_to_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|未绑定管理器，无法保存！");
    unbound.action_import_from_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|未绑定管理器，无法操作！");
}

TEST_F(LogEditor, ImportPutsCardsIntoTheirTab) {
    auto w = make();
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.last(), "info|提示|知识库为空，没有可导入的卡片。");

    // Four cards: one text card and three code cards. Their code_meta holds a language in the
    // combo, a language not in it, and no language.
    add_card("正文", "text", "文本题", "笔记");
    add_card("fn main() {}", "code", "Rust 入口", "rust", json{{"language", "Rust"}, {"extension", "rs"}});
    add_card("fun main() {}", "code", "Kotlin 入口", "kt", json{{"language", "Kotlin"}, {"extension", "kt"}});
    add_card("print(1)", "code", "无语言", "py", json::object());

    answer_import(-1);
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|请先选择一个卡片！");
    EXPECT_EQ(seen_buttons, (QStringList{"导入", "取消"}));
    // Each row is an icon for the type (📄 text, 💻 code), the tag in brackets, then the title.
    EXPECT_EQ(import_items,
              (QStringList{"📄 [笔记] 文本题", "💻 [rust] Rust 入口", "💻 [kt] Kotlin 入口", "💻 [py] 无语言"}));

    // Importing the Rust card fills the code editor, switches to the code tab and selects Rust. It
    // also keeps the card's type and meta and turns the import button into a resave button.
    answer_import(1);
    w->action_import_from_knowledge();
    EXPECT_EQ(w->lang_combo->currentText(), "Rust");
    EXPECT_EQ(w->code_editor->text(), "fn main() {}");
    EXPECT_EQ(w->current_tab, 1);
    EXPECT_EQ(w->import_button->text(), "🔄重新保存");
    EXPECT_EQ(w->_imported_content_type, "code");
    EXPECT_EQ(w->_imported_code_meta, (json{{"language", "Rust"}, {"extension", "rs"}}));

    // An unknown language keeps the selection; a card without one selects Python.
    const std::vector<std::pair<int, QString>> cases = {{2, "Rust"}, {3, "Python"}};
    // Row 2's "Kotlin" is not in the combo, so the earlier "Rust" stays selected; row 3 has empty
    // meta, so Python is chosen.
    for (const auto& [row, lang] : cases) {
        w->_clear_imported_state();
        EXPECT_EQ(w->import_button->text(), "📥从知识库导入");
        answer_import(row);
        w->action_import_from_knowledge();
        EXPECT_EQ(w->lang_combo->currentText(), lang) << row;
    }

    w->_clear_imported_state();
    answer_import(0);
    w->action_import_from_knowledge();
    EXPECT_EQ(w->text_edit->toPlainText(), "正文");
    EXPECT_EQ(w->current_tab, 0);

    // A content file that went missing cannot be imported.
    w->_clear_imported_state();
    // Deletes the text card's content file under "textfile/". The responder still picks row 0 from
    // the earlier answer_import, so the next import reaches the missing file.
    const auto cards = store->list_all_knowledge_cards();
    QFile::remove(store->base_path() + "/textfile/" + QString::fromStdString(cards[0].file_name));
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.last(), "critical|错误|读取卡片内容失败！");
    EXPECT_FALSE(w->_imported_card_id.has_value());
}

// While a card is loaded, the import button resaves it: the card dialog opens filled with the
// card's tag and title.
TEST_F(LogEditor, ResaveRewritesTheLoadedCard) {
    const std::string id =
        add_card("SELECT 1", "code", "查询", "sql", json{{"language", "SQL"}, {"extension", "sql"}});
    const auto before = store->get_knowledge_card_by_id(id).value();
    auto w = make();
    answer_import(0);
    w->action_import_from_knowledge();
    // The text tab's content does not matter for a code card.
    w->text_edit->clear();
    w->code_editor->setText("SELECT 2;\n");

    answer_card("  ", "新问题");
    // A blank tag keeps the old "sql". The file name and code meta stay as they were, while the
    // code is stored trimmed as "SELECT 2;". After the resave the window is back in import mode.
    w->import_button->click();
    EXPECT_EQ(seen_edit_text, "sql");
    EXPECT_EQ(seen_question, "查询");
    EXPECT_EQ(seen_hint, "将覆盖原卡片内容并更新元信息");
    EXPECT_EQ(dialogs.last(), "info|成功|已重新保存到知识库！");
    EXPECT_EQ(w->import_button->text(), "📥从知识库导入");
    EXPECT_FALSE(w->_imported_card_id.has_value());

    const auto after = store->get_knowledge_card_by_id(id).value();
    EXPECT_EQ(after.title, "新问题");
    EXPECT_EQ(after.tag, "sql");  // an empty tag keeps the old one
    EXPECT_EQ(after.file_name, before.file_name);
    EXPECT_EQ(after.code_meta, before.code_meta);
    EXPECT_EQ(*store->get_knowledge_card_content(id), "SELECT 2;");
}

// The same action resaves while a card is loaded, and a blank question is refused.
TEST_F(LogEditor, ResaveFailuresKeepOrDropTheLoadedCard) {
    const std::string id = add_card("原文", "text", "题目", "标签");
    auto w = make();
    answer_import(0);
    w->action_import_from_knowledge();
    w->text_edit->setPlainText("新文");

    answer_card("标签", "  ");
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.last(), "warn|提示|问题不能为空！");

    // A failed write says so and leaves the card loaded, so the user can try again. When
    // the content cannot be written the metadata is not touched either.
    const std::vector<std::pair<const char*, const char*>> failures = {{"textfile/", "原文"},
                                                                       {"知识库元信息.json", "新文"}};
    // With the content write failing, both the content ("原文") and the metadata stay old. With the
    // metadata write failing, the new content "新文" is already on disk. In both cases the card
    // stays loaded.
    for (const auto& [failing, content] : failures) {
        answer_card("新标签", "新题目");
        files::set_write_failure_hook(
            [f = failing](const QString& p) { return p.contains(QString::fromUtf8(f)); });
        w->action_import_from_knowledge();
        files::set_write_failure_hook(nullptr);
        EXPECT_TRUE(dialogs.last().startsWith("critical|错误|保存失败："))
            << failing << dialogs.last().toStdString();
        EXPECT_EQ(w->import_button->text(), "🔄重新保存");
        EXPECT_EQ(w->_imported_card_id, id);
        EXPECT_EQ(*store->get_knowledge_card_content(id), content) << failing;
    }
    // Neither failed attempt put the new title into the card list.
    EXPECT_EQ(test::read_file(store->cards_path()).count("新题目"), 0);

    // Deleted elsewhere: the error, and the button returns to import.
    store->delete_knowledge_card(id);
    // A card deleted from the store is noticed before any dialog opens: exactly one more call, the
    // error itself.
    const size_t calls = dialogs.calls.size();
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.calls.size(), calls + 1);  // no dialog before the error
    EXPECT_EQ(dialogs.last(), "critical|错误|原卡片已被删除，无法重新保存！");
    EXPECT_EQ(w->import_button->text(), "📥从知识库导入");
    EXPECT_FALSE(w->_imported_card_id.has_value());

    // An empty edit area is refused before anything else.
    add_card("另一张", "text", "题", "t");
    answer_import(0);
    w->action_import_from_knowledge();
    ASSERT_TRUE(w->_imported_card_id.has_value());
    w->text_edit->setPlainText("  ");
    // A blank edit area gives exactly one warning, with no card dialog before it.
    const size_t before_empty = dialogs.calls.size();
    w->action_import_from_knowledge();
    EXPECT_EQ(dialogs.calls.size(), before_empty + 1);
    EXPECT_EQ(dialogs.last(), "warn|提示|编辑区内容为空！");
}

// A plain knowledge save while a card is loaded adds a second card instead of overwriting the
// first, and returns the button to import.
TEST_F(LogEditor, SavingANewCardEndsImporting) {
    add_card("原文", "text", "题目", "标签");
    auto w = make();
    answer_import(0);
    w->action_import_from_knowledge();
    answer_card("标签", "另一问");
    w->action_save_to_knowledge();
    EXPECT_EQ(w->import_button->text(), "📥从知识库导入");
    EXPECT_EQ(store->list_all_knowledge_cards().size(), 2u);
}

TEST_F(LogEditor, FindCountsMatchesPerTab) {
    auto w = make();
    w->text_edit->setPlainText("aaa");
    w->code_editor->setText("aaa");
    w->action_show_find_bar();
    ASSERT_NE(w->find_bar(), nullptr);
    EXPECT_EQ(w->find_counter()->text(), "0/0");

    w->find_input()->setText("aa");
    EXPECT_EQ(w->match_count(), 1);  // the text tab does not overlap matches
    EXPECT_EQ(w->find_counter()->text(), "1/1");
    EXPECT_EQ(w->text_edit->extraSelections().size(), 1);

    w->tab_widget->setCurrentIndex(1);
    w->_search("aa");
    EXPECT_EQ(w->match_count(), 2);  // the code tab does
    EXPECT_EQ(w->find_counter()->text(), "1/2");
    w->_find_next();
    EXPECT_EQ(w->find_counter()->text(), "2/2");
    int l1, i1, l2, i2;
    w->code_editor->getSelection(&l1, &i1, &l2, &i2);
    EXPECT_EQ(std::vector<int>({l1, i1, l2, i2}), std::vector<int>({0, 1, 0, 3}));
    w->_find_next();
    EXPECT_EQ(w->find_counter()->text(), "1/2");  // wraps around
    w->_find_prev();
    EXPECT_EQ(w->find_counter()->text(), "2/2");

    // A term with no match shows "无匹配"; an empty term resets the counter to "0/0".
    w->_search("b");
    EXPECT_EQ(w->find_counter()->text(), "无匹配");
    w->_search("");
    EXPECT_EQ(w->find_counter()->text(), "0/0");
}

TEST_F(LogEditor, FindInChineseTextAndCase) {
    auto w = make();
    w->tab_widget->setCurrentIndex(1);
    w->code_editor->setText("# 注释：中文\nprint('中文😀中文')\n");
    w->action_show_find_bar();
    w->find_input()->setText("中文");
    EXPECT_EQ(w->match_count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w->code_editor->selectedText(), "中文") << i;
        w->_find_next();
    }
    w->_find_prev();
    int line, index;
    w->code_editor->getCursorPosition(&line, &index);
    EXPECT_EQ(line, 1);
    // A term that starts with an emoji (a surrogate pair) is still selected in full.
    w->_search("😀中");
    EXPECT_EQ(w->code_editor->selectedText(), "😀中");
    w->_search("PRINT");
    EXPECT_EQ(w->find_counter()->text(), "无匹配");  // case-sensitive on the code tab

    // On the text tab "PRINT" matches both "Print" and "print", and the first of them is selected.
    w->tab_widget->setCurrentIndex(0);
    w->text_edit->setPlainText("Print 中文 print");
    w->_search("PRINT");
    EXPECT_EQ(w->find_counter()->text(), "1/2");  // case is ignored on the text tab
    EXPECT_EQ(w->text_edit->textCursor().selectedText(), "Print");
    w->_search("中文");
    EXPECT_EQ(w->text_edit->textCursor().selectedText(), "中文");
}

// Matches are shown as extra selections with a #f9e2af background, so the document's own bold
// format at position 1 is left in place.
TEST_F(LogEditor, FindHighlightsKeepTheTextsOwnFormatting) {
    auto w = make();
    w->rich_text_check->setChecked(true);
    w->text_edit->setHtml("<b>bold</b> plain bold");
    w->action_show_find_bar();
    w->find_input()->setText("bold");
    EXPECT_EQ(w->match_count(), 2);
    const auto sels = w->text_edit->extraSelections();
    ASSERT_EQ(sels.size(), 2);
    EXPECT_EQ(sels[0].format.background().color(), QColor("#f9e2af"));
    QTextCursor c(w->text_edit->document());
    c.setPosition(1);
    EXPECT_EQ(c.charFormat().fontWeight(), QFont::Bold);

    // Closing keeps the highlights; opening the bar again clears them.
    QTest::keyClick(w->find_input(), Qt::Key_Escape);
    EXPECT_EQ(w->find_bar(), nullptr);
    EXPECT_EQ(w->match_count(), 0);
    EXPECT_EQ(w->text_edit->extraSelections().size(), 2);
    w->action_show_find_bar();
    EXPECT_TRUE(w->text_edit->extraSelections().isEmpty());
    EXPECT_EQ(c.charFormat().fontWeight(), QFont::Bold);

    // Ctrl+F on an open bar keeps it and selects its input.
    QFrame* bar = w->find_bar();
    w->find_input()->setText("plain");
    w->action_show_find_bar();
    EXPECT_EQ(w->find_bar(), bar);
    EXPECT_EQ(w->find_input()->selectedText(), "plain");
}

// The pin button toggles the stay-on-top flag and its label. The window is visible after each
// toggle.
TEST_F(LogEditor, PinAndSharedOpacity) {
    auto w = make();
    EXPECT_EQ(w->opacity_slider->value(), 100);
    EXPECT_EQ(w->pin_button->text(), "📌 不常驻");
    w->pin_button->click();
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->pin_button->text(), "📌 已常驻");
    EXPECT_TRUE(w->pin_button->styleSheet().contains("#e8f4fd"));
    EXPECT_TRUE(w->isVisible());
    w->pin_button->click();
    EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->pin_button->text(), "📌 不常驻");
    EXPECT_TRUE(w->isVisible());

    // The slider value is saved to settings, so a second window created afterwards starts at 55.
    w->opacity_slider->setValue(55);
    EXPECT_NEAR(w->windowOpacity(), 0.55, 0.005);  // kept in 1/255 steps
    auto other = make("2");
    EXPECT_EQ(other->opacity_slider->value(), 55);
    EXPECT_TRUE(QDir(settings_dir).exists());

    // A stored value outside the slider's range is brought into it.
    QSettings("Lumora", "LogEditWindow").setValue("window_opacity", 5);
    EXPECT_EQ(make("3")->opacity_slider->value(), 30);
    QSettings("Lumora", "LogEditWindow").setValue("window_opacity", "abc");
    EXPECT_EQ(make("4")->opacity_slider->value(), 100);
}

// The window is shown and made active so that the key presses reach its shortcuts. Ctrl+S runs the
// staging save, Ctrl+Shift+S the knowledge save, and Ctrl+F opens the find bar.
TEST_F(LogEditor, ShortcutsRunTheActions) {
    auto w = make();
    w->show();
    QApplication::setActiveWindow(w.get());
    w->text_edit->setFocus();
    QTest::keyClick(w->text_edit, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(dialogs.last(), "warn|提示|内容不能为空！");
    QTest::keyClick(w->text_edit, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dialogs.last(), "warn|提示|编辑区内容为空！");
    w->tab_widget->setCurrentIndex(1);
    w->code_editor->setFocus();
    QTest::keyClick(w->code_editor, Qt::Key_F, Qt::ControlModifier);
    EXPECT_NE(w->find_bar(), nullptr);
    // Exactly two calls were recorded, the two warnings; opening the find bar added none.
    EXPECT_EQ(kinds(dialogs).count('\n'), 1);
}

// A 300 KB single line with tens of thousands of matches: all are counted as the document's
// search would count them, the first is selected, and only those around the view are painted.
TEST_F(LogEditor, FindInAHugeSingleLineKeepsPositions) {
    // The pattern is repeated until the single line holds at least 300,000 characters. Counting
    // with case ignored includes the capital "A", as the text tab does.
    auto w = make();
    QString line;
    while (line.size() < 300000) line += QStringLiteral("var a=b(c,\"键\");if(A){d(a)}else{e()};");
    w->text_edit->setPlainText(line);
    w->resize(600, 400);
    w->show();
    w->action_show_find_bar();
    w->find_input()->setText("a");
    EXPECT_EQ(w->match_count(), line.count("a", Qt::CaseInsensitive));
    EXPECT_EQ(w->find_counter()->text(), QStringLiteral("1/%1").arg(w->match_count()));
    // The first match is selected: the first lowercase 'a' comes before any 'A' in the pattern.
    EXPECT_EQ(w->text_edit->textCursor().selectionStart(), line.indexOf('a'));
    EXPECT_EQ(w->text_edit->textCursor().selectedText(), "a");
    const auto first = w->text_edit->extraSelections();
    EXPECT_FALSE(first.isEmpty());
    // Fewer highlights than matches: only the matches around the view are painted.
    EXPECT_LT(first.size(), w->match_count());
    // After the wrap, the last highlight lies further along the line than before, since the
    // painted highlights follow the view to the end of the line.
    w->_find_prev();  // wraps to the last match at the end of the line
    EXPECT_EQ(w->text_edit->textCursor().selectionStart(), line.lastIndexOf('a', -1, Qt::CaseInsensitive));
    const auto last = w->text_edit->extraSelections();
    ASSERT_FALSE(last.isEmpty());
    EXPECT_GT(last.back().cursor.selectionStart(), first.back().cursor.selectionStart())
        << "the highlights follow the view";
}
