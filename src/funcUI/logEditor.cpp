/*
 * A note window with two tabs, plain text and a code editor with per-language syntax highlighting,
 * whose content can be kept in staging under a tag or saved as a knowledge card with a review
 * question. A card can be imported back into the matching tab, and while it is loaded the import
 * button turns into a re-save button that overwrites that card. The constructor builds the
 * widgets, binds Ctrl+S, Ctrl+Shift+S and Ctrl+F, and restores the window opacity kept in
 * QSettings. current_tab follows the tab widget and decides which editor the new saves and a new
 * search read. The find bar is built on demand; each keystroke recomputes the matches for the
 * current tab, and the text tab paints them as extra selections, only around the view once there
 * are more than kAllHighlights.
 */
#include "funcUI/logEditor.h"

#include <Qsci/qscilexercpp.h>
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjava.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexermarkdown.h>
#include <Qsci/qscilexerpython.h>
#include <Qsci/qscilexersql.h>
#include <Qsci/qsciscintilla.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "funcUI/icons.h"
#include "platform/screen_fit.h"
#include "platform/text_util.h"
#include "storage/storage.h"
#include "ui/dialog_seam.h"

// Category for the failures to read or re-save a card that are logged as well as shown in a
// message box.
Q_LOGGING_CATEGORY(lcLogEditor, "logEditor")

namespace lumora::ui {
namespace {

constexpr char32_t kStickyNoteGlyph = 0xf249;  // fa-sticky-note
// Toolbar style, also what the pin button returns to when unpinned and the import button when the
// imported state clears.
const char* const kButtonStyle =
    "font-size: 12px; padding: 4px 10px; border: 1px solid #aaa; border-radius: 4px;";
// Pin button style while the window stays on top.
const char* const kPinnedStyle =
    "font-size: 12px; padding: 4px 10px; border: 1px solid #2E86AB; border-radius: 4px; background: #e8f4fd;";
// Import button style while a card is loaded and the button re-saves it.
const char* const kResaveStyle =
    "font-size: 12px; padding: 4px 10px; border: 1px solid #e67e22; border-radius: 4px; background: #fef3e2; "
    "color: #e67e22;";
// Scoped by the object name find_bar that action_show_find_bar gives the frame; the other
// selectors style the input, buttons and labels inside it.
const char* const kFindBarStyle =
    "QFrame#find_bar { background: #45475a; border-radius: 6px; }"
    "QLineEdit { background: #313244; color: #cdd6f4; border: 1px solid #585b70; border-radius: 4px;"
    " padding: 4px 8px; font-size: 13px; }"
    "QLineEdit:focus { border: 1px solid #89b4fa; }"
    "QPushButton { background: transparent; color: #cdd6f4; border: none; }"
    "QPushButton:hover { background: #585b70; }"
    "QLabel { color: #a6adc8; font-size: 12px; }";
// Background of every match highlight in the text tab.
const QColor kMatchBackground(0xf9, 0xe2, 0xaf);
// The import button switches between this text and kResaveText; both are read with fromUtf8
// because they hold non-Latin characters.
const char* const kImportText = "📥从知识库导入";
const char* const kResaveText = "🔄重新保存";

// The storage API takes and returns std::string; these two convert through UTF-8 in each
// direction.
QString u(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& q) {
    return q.toStdString();
}

// One font for the code editor, its lexer and the line-number margin, so every path in
// _on_language_changed sets the same one.
QFont code_font() {
    return QFont(QStringLiteral("Consolas"), 12);
}

// Names must match those in languages() exactly. Go and Rust have no lexer here and get nullptr,
// so the editor shows them unstyled; the lexer is parented to the editor passed in.
QsciLexer* make_lexer(const QString& language, QObject* parent) {
    if (language == QLatin1String("Python")) return new QsciLexerPython(parent);
    if (language == QLatin1String("Java")) return new QsciLexerJava(parent);
    if (language == QLatin1String("C/C++")) return new QsciLexerCPP(parent);
    if (language == QLatin1String("JavaScript")) return new QsciLexerJavaScript(parent);
    if (language == QLatin1String("HTML/CSS")) return new QsciLexerHTML(parent);
    if (language == QLatin1String("SQL")) return new QsciLexerSQL(parent);
    if (language == QLatin1String("Markdown")) return new QsciLexerMarkdown(parent);
    return nullptr;
}

// A dialog of our own that is deleted after use even when its parent went away meanwhile.
struct OwnedDialog {
    // A QPointer becomes null when the parent deletes the dialog while it is running, so the
    // destructor's delete of null does nothing instead of deleting twice; callers test get() after
    // run for the same reason.
    QPointer<QDialog> dialog;
    explicit OwnedDialog(QWidget* parent) : dialog(new QDialog(parent)) {}
    ~OwnedDialog() { delete dialog.data(); }
    QDialog* operator->() const { return dialog; }
    QDialog* get() const { return dialog; }
};

// The dialog's buttons at the right, in the given order; the accepting one is the default,
// so Enter in a field confirms.
QHBoxLayout* button_row(QDialog* dialog, const QString& accept_text, bool accept_first) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton(accept_text, dialog);
    ok->setObjectName(QStringLiteral("ok_button"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("cancel_button"));
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(accept_first ? ok : cancel);
    row->addWidget(accept_first ? cancel : ok);
    return row;
}

// Percent opacity, 100 when the key is unset; a non-number also gives 100, and 10 becomes 30 and
// 150 becomes 100, the same range as the slider.
int stored_opacity() {
    QSettings settings(QString::fromLatin1(LogEditWindow::SETTINGS_ORGANIZATION),
                       QString::fromLatin1(LogEditWindow::SETTINGS_APPLICATION));
    bool ok = false;
    const int value = settings.value(QString::fromLatin1(LogEditWindow::OPACITY_KEY), 100).toInt(&ok);
    // A hand-edited or foreign value must not make the window vanish.
    return ok ? qBound(30, value, 100) : 100;
}

}  // namespace

// Built once on first call. The order is the combo's order, so Python, the first entry, is the
// initial selection and thus the initial lexer; the extension is what a code card's meta records.
const std::vector<CodeLanguage>& LogEditWindow::languages() {
    static const std::vector<CodeLanguage> list = {
        {QStringLiteral("Python"), QStringLiteral("py")},
        {QStringLiteral("Java"), QStringLiteral("java")},
        {QStringLiteral("C/C++"), QStringLiteral("cpp")},
        {QStringLiteral("JavaScript"), QStringLiteral("js")},
        {QStringLiteral("HTML/CSS"), QStringLiteral("html")},
        {QStringLiteral("Go"), QStringLiteral("go")},
        {QStringLiteral("Rust"), QStringLiteral("rs")},
        {QStringLiteral("SQL"), QStringLiteral("sql")},
        {QStringLiteral("Markdown"), QStringLiteral("md")},
    };
    return list;
}

// Any name not in the list, an empty one included, gives txt.
QString LogEditWindow::extension_for(const QString& language) {
    for (const CodeLanguage& l : languages())
        if (l.name == language) return l.extension;
    return QStringLiteral("txt");
}

// The number only becomes the title suffix.
LogEditWindow::LogEditWindow(storage::Storage* manager, QWidget* parent, int window_num)
    : LogEditWindow(manager, parent, QString::number(window_num)) {}

LogEditWindow::LogEditWindow(storage::Storage* manager, QWidget* parent, const QString& window_num)
    : QWidget(parent), window_num(window_num), _manager(manager) {
    // An empty suffix leaves the bare title.
    setWindowTitle(window_num.isEmpty() ? QStringLiteral("暂存/记录")
                                        : QStringLiteral("暂存/记录") + window_num);
    // Asks for 1000x700 at (100,100) and lets screen_fit shrink or move it to fit the screen at
    // that point.
    setGeometry(screen_fit::fit(QRect(100, 100, 1000, 700), screen_fit::available_at(QPoint(100, 100))));
    setWindowIcon(icons::icon(kStickyNoteGlyph, QColor(QStringLiteral("#2E86AB"))));
    // Must come before the shortcuts and the opacity code, which use widgets it creates.
    _build_ui();

    auto* save = new QShortcut(QKeySequence(QStringLiteral("Ctrl+S")), this);
    connect(save, &QShortcut::activated, this, &LogEditWindow::action_save_to_staging);
    auto* save_kb = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")), this);
    connect(save_kb, &QShortcut::activated, this, &LogEditWindow::action_save_to_knowledge);
    auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
    connect(find, &QShortcut::activated, this, &LogEditWindow::action_show_find_bar);

    // The slider is set before its signal is connected, so restoring the value does not write it
    // back to QSettings, and the opacity is applied by hand for the same reason.
    const int opacity = stored_opacity();
    opacity_slider->setValue(opacity);
    setWindowOpacity(opacity / 100.0);
    connect(opacity_slider, &QSlider::valueChanged, this, &LogEditWindow::_on_opacity_changed);
}

LogEditWindow::~LogEditWindow() = default;

void LogEditWindow::_build_ui() {
    // The toolbar sits at index 0 and the tabs after it; the find bar is later inserted at index 1
    // between them.
    _main_layout = new QVBoxLayout(this);
    _main_layout->setContentsMargins(15, 15, 15, 15);
    _main_layout->setSpacing(10);

    auto* tools = new QHBoxLayout;
    save_button = new QPushButton(QStringLiteral("💾暂存"), this);
    knowledge_button = new QPushButton(QStringLiteral("📂保存到知识库"), this);
    import_button = new QPushButton(QString::fromUtf8(kImportText), this);
    for (QPushButton* b : {save_button, knowledge_button, import_button}) {
        b->setStyleSheet(QString::fromLatin1(kButtonStyle));
        tools->addWidget(b);
    }
    tools->addStretch();
    auto* sun = new QLabel(QStringLiteral("🔆"), this);
    sun->setToolTip(QStringLiteral("窗口透明度"));
    tools->addWidget(sun);
    opacity_slider = new QSlider(Qt::Horizontal, this);
    // Same bounds as stored_opacity, so a restored value always fits.
    opacity_slider->setRange(30, 100);
    opacity_slider->setFixedWidth(100);
    opacity_slider->setToolTip(QStringLiteral("调节窗口透明度"));
    tools->addWidget(opacity_slider);
    // Checkable: its toggled signal, not clicked, drives _on_pin_toggled.
    pin_button = new QPushButton(QStringLiteral("📌 不常驻"), this);
    pin_button->setCheckable(true);
    pin_button->setStyleSheet(QString::fromLatin1(kButtonStyle));
    tools->addWidget(pin_button);
    _main_layout->addLayout(tools);

    connect(save_button, &QPushButton::clicked, this, &LogEditWindow::action_save_to_staging);
    connect(knowledge_button, &QPushButton::clicked, this, &LogEditWindow::action_save_to_knowledge);
    connect(import_button, &QPushButton::clicked, this, &LogEditWindow::action_import_from_knowledge);
    connect(pin_button, &QPushButton::toggled, this, &LogEditWindow::_on_pin_toggled);

    tab_widget = new QTabWidget(this);
    tab_widget->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));

    auto* text_page = new QWidget(tab_widget);
    auto* text_layout = new QVBoxLayout(text_page);
    text_edit = new QTextEdit(text_page);
    text_edit->setPlaceholderText(QStringLiteral("请输入需要的暂存内容："));
    QFont text_font = text_edit->font();
    text_font.setPointSize(14);
    text_edit->setFont(text_font);
    // Starts as plain text; the checkbox below toggles this, which governs what later pastes and
    // drops may bring in, not the text already there.
    text_edit->setAcceptRichText(false);
    // With many matches only those in view carry a highlight: follow the view.
    connect(text_edit->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // With at most kAllHighlights matches all are already painted, so scrolling needs no
        // repaint.
        if (_find_bar && _text_matches.size() > kAllHighlights) _highlight_text_matches();
    });
    text_layout->addWidget(text_edit);
    rich_text_check = new QCheckBox(QStringLiteral("启用富文本编辑"), text_page);
    connect(rich_text_check, &QCheckBox::toggled, text_edit, &QTextEdit::setAcceptRichText);
    text_layout->addWidget(rich_text_check);
    tab_widget->addTab(text_page, QStringLiteral("普通文本"));

    auto* code_page = new QWidget(tab_widget);
    auto* code_layout = new QVBoxLayout(code_page);
    auto* lang_row = new QHBoxLayout;
    lang_row->addWidget(new QLabel(QStringLiteral("代码语言："), code_page));
    lang_combo = new QComboBox(code_page);
    // Fills the combo in languages() order; make_lexer looks the same names up.
    for (const CodeLanguage& l : languages()) lang_combo->addItem(l.name);
    lang_row->addWidget(lang_combo);
    lang_row->addStretch();
    code_layout->addLayout(lang_row);

    code_editor = new QsciScintilla(code_page);
    // In UTF-8 mode Scintilla positions are byte offsets, which the code search and SCI_SETSEL
    // rely on.
    code_editor->setUtf8(true);
    code_editor->setWrapMode(QsciScintilla::WrapNone);
    code_editor->setTabWidth(4);
    code_editor->setIndentationsUseTabs(false);
    code_editor->setAutoIndent(true);
    code_editor->setBackspaceUnindents(true);
    // Margin 0 carries the line numbers; its width is set in _on_language_changed.
    code_editor->setMarginLineNumbers(0, true);
    code_editor->setFolding(QsciScintilla::BoxedTreeFoldStyle);
    code_editor->setFont(code_font());
    code_layout->addWidget(code_editor);

    auto* clear_row = new QHBoxLayout;
    clear_code_button = new QPushButton(QStringLiteral(" 清空内容 "), code_page);
    // Clearing the editor leaves any imported card state as it is.
    connect(clear_code_button, &QPushButton::clicked, code_editor, &QsciScintilla::clear);
    clear_row->addWidget(clear_code_button);
    clear_row->addStretch();
    code_layout->addLayout(clear_row);
    tab_widget->addTab(code_page, QStringLiteral("代码编辑"));

    _main_layout->addWidget(tab_widget);
    // Index 0 is the text tab and 1 the code tab; the save actions and the search compare against
    // 1.
    connect(tab_widget, &QTabWidget::currentChanged, this, [this](int index) { current_tab = index; });

    // Called once by hand before connecting, because the combo already holds its first item and no
    // change signal will come for it.
    _on_language_changed(lang_combo->currentText());
    connect(lang_combo, &QComboBox::currentTextChanged, this, &LogEditWindow::_on_language_changed);
}

// Null while the language has no lexer, e.g. Go or Rust.
QsciLexer* LogEditWindow::lexer() const {
    return code_editor->lexer();
}

void LogEditWindow::_on_language_changed(const QString& language) {
    // The editor is detached from the old lexer before it is deleted, so it never holds a deleted
    // lexer.
    QsciLexer* old = code_editor->lexer();
    code_editor->setLexer(nullptr);
    delete old;
    if (QsciLexer* lexer = make_lexer(language, code_editor)) {
        lexer->setDefaultFont(code_font());
        lexer->setFont(code_font());
        code_editor->setLexer(lexer);
    } else {
        // Without a lexer the editor's own font applies to the text.
        code_editor->setFont(code_font());
    }
    // A lexer brings its own margin font; the line numbers keep the editor's, and the
    // margin width is measured in it.
    code_editor->setMarginsFont(code_font());
    // The margin width is that of four digits, so line numbers up to 9999 fit.
    code_editor->setMarginWidth(0, QStringLiteral("0000"));
}

void LogEditWindow::_on_pin_toggled(bool pinned) {
    setWindowFlag(Qt::WindowStaysOnTopHint, pinned);
    // Text and style show the current state, so the button reads as a status.
    pin_button->setText(pinned ? QStringLiteral("📌 已常驻") : QStringLiteral("📌 不常驻"));
    pin_button->setStyleSheet(QString::fromLatin1(pinned ? kPinnedStyle : kButtonStyle));
    // Changing the window flags hides the window.
    show();
}

// Each slider step writes QSettings; the value is already within 30..100 because of the slider's
// range.
void LogEditWindow::_on_opacity_changed(int value) {
    setWindowOpacity(value / 100.0);
    QSettings settings(QString::fromLatin1(SETTINGS_ORGANIZATION), QString::fromLatin1(SETTINGS_APPLICATION));
    settings.setValue(QString::fromLatin1(OPACITY_KEY), value);
}

// ---- saving ----

QComboBox* LogEditWindow::_make_tag_combo(QWidget* parent, const QString& edit_text) {
    // Editable so a new tag can be typed; NoInsert keeps a typed tag out of the list. The tags are
    // read from storage each time a dialog opens.
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("tag_combo"));
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& tag : _manager->get_all_tags()) combo->addItem(u(tag));
    combo->setEditText(edit_text);
    return combo;
}

// Gives nullopt when cancelled or when the dialog was destroyed while running; a blank or
// whitespace-only tag becomes the unassigned tag.
std::optional<QString> LogEditWindow::_ask_tag() {
    OwnedDialog dlg(this);
    dlg->setWindowTitle(QStringLiteral("选择标签"));
    dlg->setFixedSize(340, 140);
    auto* layout = new QVBoxLayout(dlg.get());
    layout->addWidget(new QLabel(QStringLiteral("选择历史标签或输入新标签："), dlg.get()));
    QComboBox* combo = _make_tag_combo(dlg.get(), QString::fromUtf8(storage::kUnassignedTag));
    layout->addWidget(combo);
    layout->addLayout(button_row(dlg.get(), QStringLiteral("确定"), false));
    // The combo is a child of the dialog, so it is read only after checking the dialog still
    // exists.
    if (dialogs::run(dlg.get()) != QDialog::Accepted || !dlg.get()) return std::nullopt;
    const QString tag = text::strip(combo->currentText());
    return tag.isEmpty() ? QString::fromUtf8(storage::kUnassignedTag) : tag;
}

// Gives the stripped tag and question, either possibly empty; the callers decide what an empty one
// means, or nullopt when cancelled or destroyed.
std::optional<LogEditWindow::CardDetails> LogEditWindow::_ask_card_details(const QString& title,
                                                                           const QString& tag,
                                                                           const QString& question,
                                                                           const QString& hint) {
    OwnedDialog dlg(this);
    dlg->setWindowTitle(title);
    dlg->setFixedSize(420, 240);
    auto* layout = new QVBoxLayout(dlg.get());
    auto* tag_row = new QHBoxLayout;
    tag_row->addWidget(new QLabel(QStringLiteral("🏷 标签:"), dlg.get()));
    QComboBox* combo = _make_tag_combo(dlg.get(), tag);
    tag_row->addWidget(combo, 1);
    layout->addLayout(tag_row);
    layout->addWidget(new QLabel(QStringLiteral("❓ 问题（用于复习时提问）:"), dlg.get()));
    auto* question_edit = new QTextEdit(dlg.get());
    question_edit->setObjectName(QStringLiteral("question_edit"));
    question_edit->setAcceptRichText(false);
    question_edit->setMaximumHeight(80);
    question_edit->setPlaceholderText(QStringLiteral("输入复习时要问的问题..."));
    question_edit->setPlainText(question);
    layout->addWidget(question_edit);
    auto* hint_label = new QLabel(hint, dlg.get());
    hint_label->setObjectName(QStringLiteral("hint_label"));
    // Plain text so the caller's hint, which may contain a language name, is never read as markup.
    hint_label->setTextFormat(Qt::PlainText);
    hint_label->setStyleSheet(QStringLiteral("color: #888; font-size: 11px;"));
    layout->addWidget(hint_label);
    layout->addLayout(button_row(dlg.get(), QStringLiteral("确定"), true));
    if (dialogs::run(dlg.get()) != QDialog::Accepted || !dlg.get()) return std::nullopt;
    // Tag and question are stripped here so the callers' empty checks catch whitespace-only input.
    return CardDetails{text::strip(combo->currentText()), text::strip(question_edit->toPlainText())};
}

void LogEditWindow::action_save_to_staging() {
    // Without a storage manager nothing can be saved; the same guard opens every action that
    // touches storage.
    if (!_manager) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("未绑定日志管理器，无法保存！"));
        return;
    }
    QString content;
    // Code is wrapped in a fence that names the language in brackets, e.g. code print(1) in Python
    // is saved as ```[Python], a newline, print(1), a newline and ```.
    if (current_tab == 1) {
        const QString code = text::strip(code_editor->text());
        if (code.isEmpty()) {
            dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("内容不能为空！"));
            return;
        }
        content = QStringLiteral("```[%1]\n%2\n```").arg(lang_combo->currentText(), code);
    } else {
        content = text::strip(text_edit->toPlainText());
        if (content.isEmpty()) {
            dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("内容不能为空！"));
            return;
        }
    }
    std::optional<QString> tag;
    // The tag dialog and the store call share one try: a false return shows the store's error
    // text, a thrown exception its message. tag lives outside so the success message can show it.
    try {
        tag = _ask_tag();
        if (!tag) return;
        QString error;
        if (!_manager->add_text_log(s(content), s(*tag), &error)) {
            dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("保存失败：%1").arg(error));
            return;
        }
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("错误"),
                          QStringLiteral("保存失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("暂存内容已保存！\n标签：%1").arg(*tag));
}

void LogEditWindow::action_save_to_knowledge() {
    if (!_manager) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("未绑定管理器，无法保存！"));
        return;
    }
    // The card type follows the current tab, not any imported card; the language is read either
    // way but only used for code.
    const bool code = current_tab == 1;
    const QString content = text::strip(code ? code_editor->text() : text_edit->toPlainText());
    const QString language = lang_combo->currentText();
    if (content.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("编辑区内容为空！"));
        return;
    }
    // For a code card the hint names the language, e.g. SQL, so the user sees what the answer will
    // be.
    const QString type_hint =
        code ? QStringLiteral("代码卡片 (") + language + u')' : QStringLiteral("文本卡片");
    try {
        const auto details =
            _ask_card_details(QStringLiteral("保存到知识库"), QString::fromUtf8(storage::kUnassignedTag),
                              QString(), QStringLiteral("答案内容：编辑区当前内容（%1）").arg(type_hint));
        if (!details) return;
        // The question is what review asks, so a card without one is refused; an empty tag instead
        // falls back to the unassigned tag.
        if (details->question.isEmpty()) {
            dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("问题不能为空！"));
            return;
        }
        const QString tag =
            details->tag.isEmpty() ? QString::fromUtf8(storage::kUnassignedTag) : details->tag;
        // Text cards get an empty object; a Rust card, for example, gets language Rust and
        // extension rs, which import later reads back.
        json code_meta = json::object();
        if (code) code_meta = json{{"language", s(language)}, {"extension", s(extension_for(language))}};
        // The content type stored here, code or text, is what import checks to choose the tab.
        const auto card_id = _manager->add_knowledge_card(s(content), code ? "code" : "text",
                                                          s(details->question), s(tag), code_meta);
        if (!card_id) {
            // The store said no without throwing: that is still a failed save.
            const QString cause = _manager->last_error();
            dialogs::critical(this, QStringLiteral("错误"),
                              QStringLiteral("保存失败：%1")
                                  .arg(cause.isEmpty() ? QStringLiteral("未能写入知识库") : cause));
            return;
        }
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("错误"),
                          QStringLiteral("保存失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    // Saving as a new card drops any imported state, so the import button reverts; the card that
    // was imported stays as it was.
    _clear_imported_state();
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("已保存到知识库！"));
}

// ---- import and re-save ----

void LogEditWindow::action_import_from_knowledge() {
    if (!_manager) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("未绑定管理器，无法操作！"));
        return;
    }
    // While a card is loaded the same button re-saves it instead of importing another.
    if (_imported_card_id) {
        action_resave_card();
        return;
    }
    // The list rows are added in this order, so a row number indexes straight into cards.
    const std::vector<storage::KnowledgeCard> cards = _manager->list_all_knowledge_cards();
    if (cards.empty()) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("知识库为空，没有可导入的卡片。"));
        return;
    }
    OwnedDialog dlg(this);
    dlg->setWindowTitle(QStringLiteral("从知识库导入"));
    dlg->setFixedSize(500, 400);
    auto* layout = new QVBoxLayout(dlg.get());
    layout->addWidget(new QLabel(QStringLiteral("选择要导入的知识卡片："), dlg.get()));
    auto* list = new QListWidget(dlg.get());
    list->setObjectName(QStringLiteral("card_list"));
    for (const storage::KnowledgeCard& card : cards) {
        const QString icon = card.content_type == "code" ? QStringLiteral("💻") : QStringLiteral("📄");
        list->addItem(QStringLiteral("%1 [%2] %3").arg(icon, u(card.tag), u(card.title)));
    }
    layout->addWidget(list);
    layout->addLayout(button_row(dlg.get(), QStringLiteral("导入"), true));
    if (dialogs::run(dlg.get()) != QDialog::Accepted || !dlg.get()) return;
    // No current item gives -1, which the bounds check turns into a warning.
    const int row = list->currentItem() ? list->currentRow() : -1;
    if (row < 0 || row >= static_cast<int>(cards.size())) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("请先选择一个卡片！"));
        return;
    }
    const storage::KnowledgeCard& card = cards[static_cast<size_t>(row)];
    std::optional<std::string> content;
    try {
        // A thrown error is only logged; content stays empty and the user gets the same message as
        // for missing content.
        content = _manager->get_knowledge_card_content(card.id);
    } catch (const std::exception& e) {
        qCWarning(lcLogEditor).noquote()
            << QStringLiteral("读取卡片内容失败: %1").arg(QString::fromUtf8(e.what()));
    }
    if (!content) {
        dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("读取卡片内容失败！"));
        return;
    }
    if (card.content_type == "code") {
        // Python is used when the meta has no string language; a name absent from the combo leaves
        // the current language and lexer as they are.
        QString language = QStringLiteral("Python");
        if (auto it = card.code_meta.find("language"); it != card.code_meta.end() && it->is_string())
            language = u(it->get<std::string>());
        const int index = lang_combo->findText(language);
        // Changing the index fires currentTextChanged, which swaps the lexer before the text goes
        // in.
        if (index >= 0) lang_combo->setCurrentIndex(index);
        code_editor->setText(u(*content));
        // Switching the tab also updates current_tab through the currentChanged connection.
        tab_widget->setCurrentIndex(1);
    } else {
        text_edit->setPlainText(u(*content));
        tab_widget->setCurrentIndex(0);
    }
    // This state is what turns the import button into the re-save button and what
    // action_resave_card reads.
    _imported_card_id = card.id;
    _imported_content_type = card.content_type;
    // Any non-object meta is stored as an empty object.
    _imported_code_meta = card.code_meta.is_object() ? card.code_meta : json::object();
    import_button->setText(QString::fromUtf8(kResaveText));
    import_button->setStyleSheet(QString::fromLatin1(kResaveStyle));
}

void LogEditWindow::action_resave_card() {
    if (!_manager || !_imported_card_id) return;
    // The imported card's type, not the current tab, decides which editor is read, so the content
    // goes back as the same kind of card.
    const bool code = _imported_content_type == "code";
    const QString content = text::strip(code ? code_editor->text() : text_edit->toPlainText());
    if (content.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("编辑区内容为空！"));
        return;
    }
    const std::string card_id = *_imported_card_id;
    // Re-read so the dialog starts from the card's current tag and title; a card deleted since
    // import ends the imported state.
    const std::optional<storage::KnowledgeCard> card = _manager->get_knowledge_card_by_id(card_id);
    if (!card) {
        dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("原卡片已被删除，无法重新保存！"));
        _clear_imported_state();
        return;
    }
    const auto details = _ask_card_details(QStringLiteral("重新保存到知识库"), u(card->tag), u(card->title),
                                           QStringLiteral("将覆盖原卡片内容并更新元信息"));
    if (!details) return;
    if (details->question.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("问题不能为空！"));
        return;
    }
    // Unlike a new card, an empty tag here keeps the card's existing tag.
    const QString tag = details->tag.isEmpty() ? u(card->tag) : details->tag;
    QString failure;
    try {
        // Metadata is only touched once the content is safely written, so a failed write
        // leaves the card exactly as it was.
        if (!_manager->update_knowledge_card_content(card_id, s(content)) ||
            !_manager->update_knowledge_card_meta(card_id, s(tag), s(details->question))) {
            // The or short-circuits, so the meta update runs only after the content update
            // returned true; a false from either reads the store's error text.
            failure = _manager->last_error();
            if (failure.isEmpty()) failure = QStringLiteral("原卡片不存在");
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        // The card stays loaded so the user can try again.
        qCWarning(lcLogEditor).noquote() << QStringLiteral("重新保存知识卡片失败: %1").arg(failure);
        dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("保存失败：%1").arg(failure));
        return;
    }
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("已重新保存到知识库！"));
    // Only a successful re-save clears the state and returns the button to import.
    _clear_imported_state();
}

// Resets all three imported fields together with the button, which is what every path out of the
// imported state relies on.
void LogEditWindow::_clear_imported_state() {
    _imported_card_id.reset();
    _imported_content_type.clear();
    _imported_code_meta = json::object();
    import_button->setText(QString::fromUtf8(kImportText));
    import_button->setStyleSheet(QString::fromLatin1(kButtonStyle));
}

// ---- find bar ----

void LogEditWindow::action_show_find_bar() {
    // A second Ctrl+F only refocuses the input and selects its text, keeping the matches and the
    // current position.
    if (_find_bar) {
        _find_input->setFocus();
        _find_input->selectAll();
        return;
    }
    _clear_highlights();
    // The tab the bar searches is recorded now and again at each search.
    _search_tab = current_tab;

    _find_bar = new QFrame(this);
    _find_bar->setObjectName(QStringLiteral("find_bar"));
    _find_bar->setStyleSheet(QString::fromLatin1(kFindBarStyle));
    auto* row = new QHBoxLayout(_find_bar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    row->addWidget(new QLabel(QStringLiteral("🔍"), _find_bar));
    _find_input = new QLineEdit(_find_bar);
    _find_input->setFixedWidth(220);
    _find_input->setPlaceholderText(QStringLiteral("查找..."));
    // Lets eventFilter see Escape in the input.
    _find_input->installEventFilter(this);
    row->addWidget(_find_input);
    _find_counter = new QLabel(QStringLiteral("0/0"), _find_bar);
    row->addWidget(_find_counter);
    auto* prev = new QPushButton(QStringLiteral("▲"), _find_bar);
    auto* next = new QPushButton(QStringLiteral("▼"), _find_bar);
    auto* close = new QPushButton(QStringLiteral("✕"), _find_bar);
    for (QPushButton* b : {prev, next, close}) {
        b->setFixedSize(28, 28);
        row->addWidget(b);
    }
    close->setStyleSheet(QStringLiteral("QPushButton { color: #f38ba8; }"));
    row->addStretch();
    // Index 1 puts the bar between the toolbar and the tabs.
    _main_layout->insertWidget(1, _find_bar);

    // Every edit of the input reruns the whole search; Return steps to the next match.
    connect(_find_input, &QLineEdit::textChanged, this, &LogEditWindow::_search);
    connect(_find_input, &QLineEdit::returnPressed, this, &LogEditWindow::_find_next);
    connect(next, &QPushButton::clicked, this, &LogEditWindow::_find_next);
    connect(prev, &QPushButton::clicked, this, &LogEditWindow::_find_prev);
    connect(close, &QPushButton::clicked, this, &LogEditWindow::_close_find_bar);
    _find_input->setFocus();
}

bool LogEditWindow::eventFilter(QObject* watched, QEvent* event) {
    // Escape in the input closes the bar and is consumed; every other event goes on as usual.
    if (watched == _find_input && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        _close_find_bar();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void LogEditWindow::_close_find_bar() {
    if (!_find_bar) return;
    _main_layout->removeWidget(_find_bar);
    _find_bar->hide();
    _find_input->removeEventFilter(this);
    // The bar's own button or key handler may be running: delete it once that has returned.
    _find_bar->deleteLater();
    // These null pointers are what the scroll handler and _update_counter test to know the bar is
    // closed.
    _find_bar = nullptr;
    _find_input = nullptr;
    _find_counter = nullptr;
    _text_matches.clear();
    _code_matches.clear();
    // With the lists emptied, match_count is 0 and next and previous do nothing until a new
    // search.
    _match_index = -1;
}

void LogEditWindow::_clear_highlights() {
    text_edit->setExtraSelections({});
}

int LogEditWindow::match_count() const {
    // Counts the list of the tab searched last, which may differ from the tab now shown.
    return static_cast<int>(_search_tab == 1 ? _code_matches.size() : _text_matches.size());
}

void LogEditWindow::_search(const QString& keyword) {
    _clear_highlights();
    _text_matches.clear();
    _code_matches.clear();
    _match_index = -1;
    // The tab is captured at search time, so after switching tabs, stepping still walks the
    // searched editor until the text in the input changes.
    _search_tab = current_tab;
    if (keyword.isEmpty()) {
        // An empty keyword shows 0/0, while a keyword with no match shows the no-match text from
        // _update_counter.
        if (_find_counter) _find_counter->setText(QStringLiteral("0/0"));
        return;
    }
    if (_search_tab == 1) {
        // Scintilla positions are byte offsets into the UTF-8 text. A match of valid UTF-8
        // can only begin on a character boundary, so stepping one byte past a match start
        // finds the same (overlapping) matches as stepping one character.
        const QByteArray haystack = code_editor->text().toUtf8();
        const QByteArray needle = keyword.toUtf8();
        // The byte search is case-sensitive and finds overlapping matches: aa in aaa matches at 0
        // and at 1.
        for (int pos = haystack.indexOf(needle); pos >= 0; pos = haystack.indexOf(needle, pos + 1))
            _code_matches.push_back(CodeMatch{pos, pos + static_cast<int>(needle.size())});
    } else {
        // What the document's own search finds (case ignored, a no-break space matching a
        // space, no match across paragraphs, the next search starting at the end of the
        // last match), found in one pass over the text: the document's search copies its
        // whole paragraph for every match, which froze the window for seconds on a long line.
        const QString text = text_edit->document()->toPlainText();
        const int length = static_cast<int>(keyword.size());
        // Case is ignored and the next search starts after the match, so aa in aaa matches only at
        // 0.
        for (int pos = text.indexOf(keyword, 0, Qt::CaseInsensitive); pos >= 0;
             pos = text.indexOf(keyword, pos + length, Qt::CaseInsensitive))
            _text_matches.push_back(TextMatch{pos, pos + length});
        _highlight_text_matches();
    }
    // The first match is selected at once, and the counter then shows 1/N.
    if (match_count() > 0) {
        _match_index = 0;
        _select_match();
    }
    _update_counter();
}

void LogEditWindow::_highlight_text_matches() {
    // Only the text tab has extra-selection highlights; the code tab's match is shown by its
    // selection alone.
    if (_search_tab != 0 || _text_matches.empty()) return;
    size_t first = 0;
    size_t last = _text_matches.size();
    if (_text_matches.size() > kAllHighlights) {
        // Thousands of highlights cost a layout walk each; only the matches on screen (and a
        // screen's worth around them) are painted, and again whenever the view moves.
        const QRect view = text_edit->viewport()->rect();
        // span is the number of characters in view; e.g. a view over positions 1000 to 1800 gives
        // span 800 and a window from 200 to 2600.
        const int span = std::max(1, text_edit->cursorForPosition(view.bottomRight()).position() -
                                         text_edit->cursorForPosition(view.topLeft()).position());
        const int from = text_edit->cursorForPosition(view.topLeft()).position() - span;
        const int to = text_edit->cursorForPosition(view.bottomRight()).position() + span;
        // Matches are sorted and do not overlap, so lower_bound on the end finds the first match
        // that ends at or after from.
        first = static_cast<size_t>(std::lower_bound(_text_matches.begin(), _text_matches.end(), from,
                                                     [](const TextMatch& m, int at) { return m.end < at; }) -
                                    _text_matches.begin());
        last = first;
        // From there matches are taken while they start within the window, and never more than
        // kAllHighlights.
        while (last < _text_matches.size() && _text_matches[last].start <= to &&
               last - first < kAllHighlights)
            ++last;
    }
    QList<QTextEdit::ExtraSelection> highlights;
    highlights.reserve(static_cast<int>(last - first));
    QTextCursor c(text_edit->document());
    // One cursor is moved for each match; each ExtraSelection keeps its own copy of it.
    for (size_t i = first; i < last; ++i) {
        c.setPosition(_text_matches[i].start);
        c.setPosition(_text_matches[i].end, QTextCursor::KeepAnchor);
        QTextEdit::ExtraSelection sel;
        sel.cursor = c;
        sel.format.setBackground(kMatchBackground);
        highlights << sel;
    }
    // Extra selections leave the text's own formatting untouched.
    text_edit->setExtraSelections(highlights);
}

void LogEditWindow::_select_match() {
    // A negative index means no match is selected, which is the case whenever the list is empty.
    if (_match_index < 0) return;
    if (_search_tab == 1) {
        const CodeMatch& m = _code_matches[static_cast<size_t>(_match_index)];
        // The anchor goes to the start and the caret to the end, both as UTF-8 byte offsets.
        code_editor->SendScintilla(QsciScintilla::SCI_SETSEL, static_cast<unsigned long>(m.start),
                                   static_cast<long>(m.end));
    } else {
        const TextMatch& m = _text_matches[static_cast<size_t>(_match_index)];
        QTextCursor c(text_edit->document());
        c.setPosition(m.start);
        c.setPosition(m.end, QTextCursor::KeepAnchor);
        text_edit->setTextCursor(c);
        text_edit->ensureCursorVisible();
        // Above the cap, the highlights follow the match that was just scrolled into view.
        if (_text_matches.size() > kAllHighlights) _highlight_text_matches();
    }
}

void LogEditWindow::_update_counter() {
    if (!_find_counter) return;
    const int total = match_count();
    // The index is shown one-based, e.g. index 2 of 12 matches reads 3/12.
    _find_counter->setText(total == 0 ? QStringLiteral("无匹配")
                                      : QStringLiteral("%1/%2").arg(_match_index + 1).arg(total));
}

void LogEditWindow::_find_next() {
    const int total = match_count();
    if (total == 0) return;
    // Wraps around: with 5 matches, stepping from index 4 goes to 0.
    _match_index = (_match_index + 1) % total;
    _select_match();
    _update_counter();
}

void LogEditWindow::_find_prev() {
    const int total = match_count();
    if (total == 0) return;
    // Adding total before the modulo keeps the result non-negative: with 5 matches, stepping back
    // from 0 goes to 4.
    _match_index = (_match_index - 1 + total) % total;
    _select_match();
    _update_counter();
}

}  // namespace lumora::ui
