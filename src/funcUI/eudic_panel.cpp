/*
 * Builds a frameless, always-on-top panel over a vocabulary account, with three stacked pages: a
 * setup hint (0), the word books (1) and one book's words (2), plus a search row shared by all
 * pages. Reads come straight from the account on the UI thread. Every change or sync goes through
 * _run, which starts a job, turns the dot yellow and disables sync until all jobs end. Dialogs run
 * through dialogs::run or ask_yes_no, and QPointer checks follow each one because the panel can
 * close during it. _search_mode tells whether the book list holds book ids or searched words.
 */
#include "funcUI/eudic_panel.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "funcUI/ball_box.h"
#include "funcUI/eudic_text.h"
#include "platform/text_util.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcEudicPanel, "eudic_panel")

namespace lumora::ui {

namespace {

// _set_dot compares colours against kYellow to decide whether sync is enabled, so the busy colour
// must stay distinct from the other two.
const QString& kRed = panel_colours::kOff;
const QString& kGreen = panel_colours::kOk;
const QString& kYellow = panel_colours::kBusy;
const QString kTitle = QStringLiteral("欧路词典");
const char* const kWordProperty = "eudic_word";
const char* const kCategoryProperty = "eudic_category";

using text::q;

// _make_dialog applies this style to every dialog built here. The #cancel rules match any button
// whose object name is "cancel", as in button_row and the detail and note dialogs.
const QString kDialogStyle = QStringLiteral(
    "QDialog { background: #1e1e2e; }"
    "QLabel { color: #cdd6f4; font-size: 12px; }"
    "QLineEdit, QPlainTextEdit { background: #313244; color: #cdd6f4; border: 1px solid #45475a;"
    " border-radius: 6px; padding: 6px; }"
    "QPushButton { background: #a6e3a1; color: #1e1e2e; font-size: 12px; font-weight: bold;"
    " border: none; border-radius: 6px; padding: 6px 16px; }"
    "QPushButton:hover { background: #94e2d5; }"
    "QPushButton#cancel { background: #45475a; color: #cdd6f4; }"
    "QPushButton#cancel:hover { background: #585b70; }");

// The dialogs' button row: right-aligned "取消", then the accepting button.
QHBoxLayout* button_row(QDialog* dialog, const QString& accept_text = QStringLiteral("确定")) {
    // The accept button is the default, so Enter accepts the dialog. Its object name "accept" lets
    // _on_delete_category find it and recolour it.
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* ok = new QPushButton(accept_text, dialog);
    ok->setObjectName(QStringLiteral("accept"));
    ok->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(cancel);
    row->addWidget(ok);
    return row;
}

// Plain text keeps Qt from reading words, contexts and book names as rich text.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// ---- word item ----------------------------------------------------------------------------

EudicWordItem::EudicWordItem(const eudic::StudyWord& word, QWidget* parent)
    : QWidget(parent), _word(word), _shown_star(word.star > 0 ? 1 : 0) {
    // _shown_star is 1 for any positive star count and 0 otherwise, so a word with star 3 shows a
    // single filled star.
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 6, 10);
    layout->setSpacing(10);

    _star = new QPushButton(this);
    _star->setObjectName(QStringLiteral("star"));
    _star->setFixedSize(26, 26);
    _star->setCursor(Qt::PointingHandCursor);
    connect(_star, &QPushButton::clicked, this, [this] {
        // Toggling changes only what this row shows. The star value held in _word is left
        // untouched, and star_clicked tells listeners about the click.
        _shown_star = _shown_star > 0 ? 0 : 1;
        _show_star();
        emit star_clicked();
    });
    layout->addWidget(_star);
    _show_star();

    auto* text = plain_label(q(word.word), this);
    text->setObjectName(QStringLiteral("word"));
    text->setStyleSheet(
        QStringLiteral("color: #cdd6f4; font-size: 16px; font-weight: bold; background: transparent;"));
    layout->addWidget(text);
    // The context label appears only for a present, non-empty context. It takes the layout's
    // stretch, so a long context wraps instead of pushing the delete button away.
    if (word.context && !word.context->empty()) {
        auto* context = plain_label(QStringLiteral("— ") + q(*word.context), this);
        context->setObjectName(QStringLiteral("context"));
        context->setWordWrap(true);
        context->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        context->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 12px; background: transparent;"));
        layout->addWidget(context, 1);
    }
    layout->addStretch();

    _delete = new QPushButton(QStringLiteral("✕"), this);
    _delete->setObjectName(QStringLiteral("delete"));
    _delete->setFixedSize(24, 24);
    _delete->setCursor(Qt::PointingHandCursor);
    _delete->setStyleSheet(
        QStringLiteral("QPushButton { color: #585b70; font-size: 13px; border: none; border-radius: 12px;"
                       " background: transparent; }"
                       "QPushButton:hover { color: #f38ba8; background: rgba(243,139,168,15); }"));
    connect(_delete, &QPushButton::clicked, this, &EudicWordItem::delete_clicked);
    layout->addWidget(_delete);
}

// A filled star with a light colour is shown when _shown_star is positive; otherwise a hollow, dim
// one is shown.
void EudicWordItem::_show_star() {
    const bool set = _shown_star > 0;
    _star->setText(set ? QStringLiteral("★") : QStringLiteral("☆"));
    _star->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 18px; border: none; background: "
                                        "transparent; }")
                             .arg(set ? QStringLiteral("#f9e2af") : QStringLiteral("#585b70")));
}

// A left press emits clicked and a right press emits right_clicked; the panel maps these to the
// detail and note dialogs. The base handler still runs afterwards.
void EudicWordItem::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
    } else if (event->button() == Qt::RightButton) {
        emit right_clicked();
    }
    QWidget::mousePressEvent(event);
}

// ---- panel --------------------------------------------------------------------------------

EudicPanel::EudicPanel(QWidget* parent, QWidget* floating_ball, TrayTip tray_tip, app::JobRunner* jobs,
                       AccountFactory make_account)
    : QWidget(parent), _floating_ball(floating_ball), _tray_tip(std::move(tray_tip)), _jobs(this, jobs) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    // Closing ends the panel; the ball makes a new one when asked again.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(WIDTH, HEIGHT);
    setWindowTitle(kTitle);

    // Debounces typing. Each text change restarts this single-shot timer, so a search runs only
    // SEARCH_DELAY_MS after the last change.
    _search_timer = new QTimer(this);
    _search_timer->setSingleShot(true);
    _search_timer->setInterval(SEARCH_DELAY_MS);
    connect(_search_timer, &QTimer::timeout, this, &EudicPanel::_do_search);

    // The widgets must exist before the account check below, which writes the status dot and
    // switches the stacked page.
    _build_ui();

    // A factory that throws is handled like a missing factory: the warning is logged, and the
    // panel stays on the setup page with a red dot.
    try {
        _account = make_account ? make_account() : nullptr;
    } catch (const std::exception& e) {
        qCWarning(lcEudicPanel).noquote() << QStringLiteral("欧路账户不可用: %1").arg(text::error_text(e));
        _account.reset();
    }
    if (!_account) {
        _set_dot(kRed);
        _stack->setCurrentIndex(0);
        return;
    }
    // Only local files are read here, so it stays on the UI thread.
    if (_account->init_from_saved()) {
        // With saved state loaded, the book list is filled at once and page 1 is shown, before any
        // sync has run.
        _set_dot(kGreen);
        _refresh_category_list();
        _stack->setCurrentIndex(1);
    } else {
        _set_dot(kRed);
        _stack->setCurrentIndex(0);
    }
}

EudicPanel::~EudicPanel() = default;

void EudicPanel::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("eudicFrame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#eudicFrame { background: rgba(30, 30, 46, 245);"
                       " border: 1px solid rgba(255, 255, 255, 12); border-radius: 16px; }"));
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);

    // Title row.
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(10);
    _status_dot = new QLabel(frame);
    _status_dot->setFixedSize(10, 10);
    // This call comes before _sync_button is created, which is why _set_dot checks the button
    // first. The grey lasts until the constructor picks red or green.
    _set_dot(QStringLiteral("#555"));
    title_row->addWidget(_status_dot);
    auto* title = new QLabel(kTitle, frame);
    title->setStyleSheet(QStringLiteral("color: #cdd6f4; font-size: 16px; font-weight: bold;"));
    title_row->addWidget(title);
    title_row->addStretch();
    _sync_button = new QPushButton(QStringLiteral("同步"), frame);
    _sync_button->setCursor(Qt::PointingHandCursor);
    _sync_button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #89b4fa; border: 1px solid #89b4fa; font-size: 13px; border-radius: 6px;"
        " padding: 3px 12px; background: transparent; }"
        "QPushButton:hover { background: rgba(137,180,250,15); }"
        "QPushButton:disabled { color: #45475a; border-color: #45475a; }"));
    connect(_sync_button, &QPushButton::clicked, this, &EudicPanel::_on_sync);
    title_row->addWidget(_sync_button);
    _close_button = new QPushButton(QStringLiteral("×"), frame);
    _close_button->setFixedSize(28, 28);
    _close_button->setCursor(Qt::PointingHandCursor);
    _close_button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #a6adc8; font-size: 18px; font-weight: bold; border: none; border-radius: 14px;"
        " background: transparent; }"
        "QPushButton:hover { background: rgba(255,255,255,10); color: #f38ba8; }"));
    connect(_close_button, &QPushButton::clicked, this, &QWidget::close);
    title_row->addWidget(_close_button);
    layout->addLayout(title_row);

    auto* line = new QFrame(frame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,8); border: none;"));
    layout->addWidget(line);

    _stack = new QStackedWidget(frame);
    layout->addWidget(_stack, 1);

    // 0: login.
    auto* login = new QWidget(_stack);
    auto* login_layout = new QVBoxLayout(login);
    login_layout->setContentsMargins(0, 20, 0, 0);
    login_layout->setSpacing(12);
    auto* login_text = new QLabel(
        QStringLiteral("请在 .env 文件中配置 EUDIC_AUTHORIZATION\n或通过模型配置添加欧路词典授权"), login);
    login_text->setAlignment(Qt::AlignCenter);
    login_text->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 13px;"));
    login_layout->addWidget(login_text);
    auto* hint =
        new QLabel(QStringLiteral("获取方式：\n1. 打开欧路词典 App → 设置 → 开发者\n2. 复制 Authorization "
                                  "Token\n3. 添加到 .env 文件: EUDIC_AUTHORIZATION=你的token"),
                   login);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #585b70; font-size: 12px; padding: 10px;"));
    login_layout->addWidget(hint);
    login_layout->addStretch();
    _stack->addWidget(login);

    // 1: books.
    auto* books = new QWidget(_stack);
    auto* books_layout = new QVBoxLayout(books);
    books_layout->setContentsMargins(0, 0, 0, 0);
    books_layout->setSpacing(6);
    _stats_label = new QLabel(books);
    _stats_label->setTextFormat(Qt::PlainText);
    _stats_label->setStyleSheet(QStringLiteral("color: #a6adc8; font-size: 12px;"));
    books_layout->addWidget(_stats_label);
    _category_list = new QListWidget(books);
    _category_list->setSpacing(2);
    _category_list->setContextMenuPolicy(Qt::CustomContextMenu);
    _category_list->setStyleSheet(
        QStringLiteral("QListWidget { background: transparent; border: none; color: #cdd6f4; font-size: "
                       "14px; outline: none; }"
                       "QListWidget::item { padding: 6px 10px; border-bottom: 1px solid rgba(255,255,255,6); "
                       "border-radius: 6px; }"
                       "QListWidget::item:hover { background: rgba(255,255,255,8); }"
                       "QListWidget::item:selected { background: rgba(137,180,250,20); color: #89b4fa; }"
                       "QScrollBar:vertical { width: 5px; background: transparent; }"
                       "QScrollBar::handle:vertical { background: rgba(255,255,255,20); border-radius: 2px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
    // currentRowChanged covers picking a new row. The double-click connection also reopens the row
    // that is already current, which would not emit a row change.
    connect(_category_list, &QListWidget::currentRowChanged, this, &EudicPanel::_on_category_row);
    connect(_category_list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { _on_category_row(_category_list->row(item)); });
    // The menu is offered only for book rows. In search mode the items hold words rather than book
    // ids, and without an account nothing can be changed.
    connect(_category_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QListWidgetItem* item = _category_list->itemAt(at);
        if (_search_mode || !item || !_account) return;
        // The id is copied now, so either action still targets this book even if the list is
        // refilled before one is chosen.
        const QString id = item->data(Qt::UserRole).toString();
        auto* menu = new QMenu(this);
        // Nothing else keeps the menu, so WA_DeleteOnClose together with popup() lets it free
        // itself after it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        connect(menu->addAction(QStringLiteral("重命名")), &QAction::triggered, this,
                [this, id] { _on_rename_category(id); });
        connect(menu->addAction(QStringLiteral("删除")), &QAction::triggered, this,
                [this, id] { _on_delete_category(id); });
        menu->popup(_category_list->viewport()->mapToGlobal(at));
    });
    books_layout->addWidget(_category_list, 1);
    auto* new_row = new QHBoxLayout;
    new_row->addStretch();
    _new_category_button = new QPushButton(QStringLiteral("+ 新建生词本"), books);
    _new_category_button->setCursor(Qt::PointingHandCursor);
    _new_category_button->setStyleSheet(
        QStringLiteral("QPushButton { color: #89b4fa; font-size: 13px; border: 1px solid "
                       "rgba(137,180,250,60); border-radius: 6px;"
                       " padding: 4px 14px; background: transparent; }"
                       "QPushButton:hover { background: rgba(137,180,250,15); }"));
    connect(_new_category_button, &QPushButton::clicked, this, &EudicPanel::_on_new_category);
    new_row->addWidget(_new_category_button);
    books_layout->addLayout(new_row);
    _stack->addWidget(books);

    // 2: words of a book.
    auto* words = new QWidget(_stack);
    auto* words_layout = new QVBoxLayout(words);
    words_layout->setContentsMargins(0, 0, 0, 0);
    words_layout->setSpacing(6);
    auto* head = new QHBoxLayout;
    _word_title = new QLabel(words);
    _word_title->setTextFormat(Qt::PlainText);
    _word_title->setStyleSheet(QStringLiteral("color: #cdd6f4; font-size: 15px; font-weight: bold;"));
    head->addWidget(_word_title);
    head->addStretch();
    _add_word_button = new QPushButton(QStringLiteral("+ 添加"), words);
    _add_word_button->setCursor(Qt::PointingHandCursor);
    _add_word_button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #a6e3a1; border: 1px solid #a6e3a1; font-size: 13px; border-radius: 6px;"
        " padding: 3px 12px; background: transparent; }"
        "QPushButton:hover { background: rgba(166,227,161,15); }"));
    connect(_add_word_button, &QPushButton::clicked, this, &EudicPanel::_on_add_word);
    head->addWidget(_add_word_button);
    words_layout->addLayout(head);
    _word_count_label = new QLabel(words);
    _word_count_label->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 11px;"));
    words_layout->addWidget(_word_count_label);
    _word_list = new QListWidget(words);
    _word_list->setSpacing(2);
    _word_list->setStyleSheet(
        QStringLiteral("QListWidget { background: transparent; border: none; outline: none; }"
                       "QListWidget::item { border-bottom: 1px solid rgba(255,255,255,4); }"
                       "QListWidget::item:selected { background: transparent; }"
                       "QScrollBar:vertical { width: 4px; background: transparent; }"
                       "QScrollBar::handle:vertical { background: rgba(255,255,255,20); border-radius: 2px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
    words_layout->addWidget(_word_list, 1);
    _stack->addWidget(words);

    // Search row, below every page.
    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(8);
    _search_input = new QLineEdit(frame);
    _search_input->setPlaceholderText(QStringLiteral("输入搜索单词..."));
    _search_input->setStyleSheet(
        QStringLiteral("QLineEdit { background: rgba(255,255,255,8); border: 1px solid rgba(255,255,255,15); "
                       "border-radius: 22px;"
                       " padding: 8px 16px; color: #cdd6f4; font-size: 14px; }"
                       "QLineEdit:focus { border-color: rgba(137,180,250,100); }"));
    // Typing goes through the debounce timer, while Enter and the search button search at once.
    connect(_search_input, &QLineEdit::textChanged, this, &EudicPanel::_on_search_text_changed);
    connect(_search_input, &QLineEdit::returnPressed, this, &EudicPanel::_do_search);
    search_row->addWidget(_search_input, 1);
    _search_button = new QPushButton(QStringLiteral("查"), frame);
    _search_button->setFixedSize(38, 38);
    _search_button->setCursor(Qt::PointingHandCursor);
    _search_button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #89b4fa; color: #1e1e2e; font-size: 14px; font-weight: bold; border: none;"
        " border-radius: 19px; }"
        "QPushButton:hover { background: #74c7ec; }"));
    connect(_search_button, &QPushButton::clicked, this, &EudicPanel::_do_search);
    search_row->addWidget(_search_button);
    layout->addLayout(search_row);
}

// Delegates to eudic::parse_note_content. _show_note_dialog uses the result as the editable text
// of a stored note.
QString EudicPanel::_parse_note_content(const QString& note) {
    return eudic::parse_note_content(note);
}

int EudicPanel::current_page() const {
    return _stack->currentIndex();
}

// Rows whose widget is not an EudicWordItem are skipped, so the result can be shorter than
// _word_list->count().
QList<EudicWordItem*> EudicPanel::word_items() const {
    QList<EudicWordItem*> out;
    for (int i = 0; i < _word_list->count(); ++i)
        if (auto* item = qobject_cast<EudicWordItem*>(_word_list->itemWidget(_word_list->item(i))))
            out << item;
    return out;
}

void EudicPanel::_set_dot(const QString& colour) {
    _dot_colour = colour;
    paint_status_dot(_status_dot, colour);
    // Sync stays disabled while the dot is yellow, that is, while jobs are running, so a second
    // sync cannot be started on top of one in progress.
    if (_sync_button) _sync_button->setEnabled(colour != kYellow);
}

void EudicPanel::_tip(const QString& title, const QString& text) {
    // Tips are shown only when both a floating ball and a tip callback were given; otherwise
    // results pass silently.
    if (_floating_ball && _tray_tip) _tray_tip(title, text, TRAY_TIP_MS);
}

void EudicPanel::_run(std::function<void()> task, std::function<void(bool ok, const QString& error)> done) {
    // After close, or without an account, the task is dropped and done is never called. No caller
    // may rely on its handler running.
    if (_closed || !_account) return;
    _set_dot(kYellow);
    const bool started = _jobs.start(
        [task] {
            task();
            return QVariant();
        },
        [this, done](bool ok, const QVariant&, const QString& error) {
            done(ok, error);
            _set_dot(_jobs.running() == 0 ? kGreen : kYellow);
        });
    // A program that is leaving takes no new work.
    if (!started) _set_dot(_jobs.running() == 0 ? kGreen : kYellow);
}

// ---- book list and words ----------------------------------------------------------------

void EudicPanel::_refresh_category_list() {
    // The three lists are read once up front. Each book's count then scans all words, so a refill
    // costs books × words comparisons.
    if (!_account) return;
    const auto books = _account->categories();
    const auto words = _account->words();
    const auto notes = _account->notes();
    {
        // Refilling must not look like the user choosing a book.
        const QSignalBlocker block(_category_list);
        _category_list->clear();
        int total = 0;
        for (const eudic::Category& c : books) {
            const int n = static_cast<int>(std::count_if(
                words.begin(), words.end(), [&](const auto& w) { return w.category_id == c.id; }));
            total += n;
            // Each row shows the book name and its word count, and keeps the book id under
            // Qt::UserRole for _on_category_row and the context menu.
            auto* item =
                new QListWidgetItem(QStringLiteral("%1  (%2 词)").arg(q(c.name)).arg(n), _category_list);
            item->setData(Qt::UserRole, q(c.id));
        }
        // Refilling always leaves search mode, because the rows hold book ids again.
        _search_mode = false;
        // With 2 books holding 3 and 5 words and 4 notes, this reports 2 books, 8 words and 4
        // notes. Words whose category matches no book add nothing to the total.
        _stats_label->setText(QStringLiteral("%1 个生词本，共 %2 个生词，%3 条笔记")
                                  .arg(books.size())
                                  .arg(total)
                                  .arg(notes.size()));
    }
}

void EudicPanel::_on_category_row(int row) {
    // Rows out of range, such as -1, are ignored.
    if (row < 0 || row >= _category_list->count()) return;
    QListWidgetItem* item = _category_list->item(row);
    // In search mode UserRole holds the word itself, so the row opens its detail. Otherwise it
    // holds a book id, and the row opens that book's words.
    if (_search_mode) {
        _show_word_detail(item->data(Qt::UserRole).toString());
    } else {
        _show_category_words(item->data(Qt::UserRole).toString());
    }
}

void EudicPanel::_show_category_words(const QString& category_id) {
    if (!_account) return;
    std::optional<eudic::Category> book;
    // If several books share the id, the last one found wins. An unknown id leaves the page
    // unchanged.
    for (const auto& c : _account->categories())
        if (q(c.id) == category_id) book = c;
    if (!book) return;
    // The add-word and delete-word actions, and the reload after a sync, all act on
    // _current_category.
    _current_category = book;
    _word_title->setText(q(book->name));
    std::vector<eudic::StudyWord> words;
    for (const auto& w : _account->words())
        if (w.category_id == book->id) words.push_back(w);
    {
        // Signals are blocked while the list is rebuilt. Each row's handlers capture the word text
        // rather than the row, so they need nothing else from the list.
        const QSignalBlocker block(_word_list);
        _word_list->clear();
        for (const auto& w : words) {
            auto* item = new QListWidgetItem(_word_list);
            auto* row = new EudicWordItem(w, _word_list);
            item->setSizeHint(row->sizeHint());
            _word_list->setItemWidget(item, row);
            const QString word = q(w.word);
            connect(row, &EudicWordItem::clicked, this, [this, word] { _show_word_detail(word); });
            connect(row, &EudicWordItem::right_clicked, this, [this, word] { _show_note_dialog(word); });
            connect(row, &EudicWordItem::delete_clicked, this, [this, word] { _on_delete_word(word); });
        }
    }
    // The count is the number of words matched to this book, so an empty book shows 0.
    _word_count_label->setText(QStringLiteral("共 %1 个生词").arg(words.size()));
    _stack->setCurrentIndex(2);
}

void EudicPanel::_on_sync() {
    if (!_account) return;
    // The page and the book are recorded before the job starts. The handler then compares against
    // where the user was when the sync began.
    const int page = _stack->currentIndex();
    const std::optional<std::string> book_id =
        _current_category ? std::optional<std::string>(_current_category->id) : std::nullopt;
    _stats_label->setText(QStringLiteral("正在同步数据..."));
    auto acc = _account;
    // The task and the handler share why. The task keeps the first cause any step reports, and the
    // handler reads it after the job ends.
    auto why = std::make_shared<std::string>();
    _run(
        [acc, why] {
            // The first cause a step reports makes the sync a failure; what did arrive is kept.
            std::string step;
            acc->fetch_categories("en", &step);
            if (why->empty()) *why = step;
            acc->fetch_all_words("en", &step);
            if (why->empty()) *why = step;
            acc->fetch_all_notes("en", 100, &step);
            if (why->empty()) *why = step;
        },
        [this, page, book_id, why](bool ok, const QString& error) {
            // The list is refilled even on failure so that data which did arrive is shown. This
            // happens before the failure text because refilling overwrites the stats label. A
            // cause reported by a step is shown if the job ran; otherwise the runner's error is
            // shown.
            if (!ok || !why->empty()) {
                _refresh_category_list();
                _stats_label->setText(QStringLiteral("同步失败: %1").arg(ok ? q(*why) : error));
                return;
            }
            _refresh_category_list();
            // The book is reopened only when the sync started on the word page and the book still
            // exists after the refresh.
            if (page == 2 && book_id) {
                const auto books = _account->categories();
                if (std::any_of(books.begin(), books.end(), [&](const auto& c) { return c.id == *book_id; }))
                    _show_category_words(q(*book_id));
            }
            _tip(kTitle, QStringLiteral("数据同步完成"));
        });
}

// ---- search -------------------------------------------------------------------------------

void EudicPanel::_on_search_text_changed(const QString& text) {
    // Each change cancels the pending search. An emptied field leaves search results for the book
    // list, and any other text restarts the countdown.
    _search_timer->stop();
    if (text.isEmpty()) {
        if (_search_mode) {
            _refresh_category_list();
            _stack->setCurrentIndex(1);
        }
        return;
    }
    if (_account) _search_timer->start();
}

void EudicPanel::_do_search() {
    // Stopping the timer keeps a pending debounce from running the same search again after Enter
    // or the button.
    _search_timer->stop();
    // Surrounding whitespace is stripped, so a field of only spaces searches nothing.
    const QString text = text::strip(_search_input->text());
    if (text.isEmpty() || !_account) return;
    const auto books = _account->categories();
    const auto words = _account->words();
    int found = 0;
    {
        const QSignalBlocker block(_category_list);
        _category_list->clear();
        _search_mode = true;
        for (const eudic::StudyWord& w : words) {
            const QString word = q(w.word);
            // The match is a case-insensitive substring of the word, so "APP" finds both "apple"
            // and "pineapple".
            if (!word.contains(text, Qt::CaseInsensitive)) continue;
            QString book_name;
            // A word whose book is not among the categories gets empty brackets.
            for (const auto& c : books)
                if (c.id == w.category_id) {
                    book_name = q(c.name);
                    break;
                }
            const QString ctx =
                w.context && !w.context->empty() ? QStringLiteral("  — ") + q(*w.context) : QString();
            // For example, "apple" with star 2 in book "GRE" with context "an apple a day" becomes
            // "[GRE]", two copies of the star character, "apple", then "  — an apple a day". A
            // star of 0 or below adds no character.
            auto* item = new QListWidgetItem(
                QStringLiteral("[%1] %2%3%4")
                    .arg(book_name, QString(std::max(0, w.star), QChar(0x2605)), word, ctx),
                _category_list);
            // The row stores the word instead of a book id; _on_category_row reads it that way
            // while _search_mode is set.
            item->setData(Qt::UserRole, word);
            ++found;
        }
    }
    _stats_label->setText(QStringLiteral("搜索 \"%1\"：找到 %2 个结果").arg(text).arg(found));
    // Results always appear on the books page, whichever page was showing.
    _stack->setCurrentIndex(1);
    // Listeners get the stripped query and the match count, even when the count is 0.
    emit searched(text, found);
}

// ---- changes ------------------------------------------------------------------------------

QDialog* EudicPanel::_make_dialog(const QString& title, QSize size) {
    // Each dialog is a child of the panel, so it dies with the panel. Callers hold it in a
    // QPointer and delete it themselves once it has run.
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(title);
    dialog->setFixedSize(size);
    dialog->setStyleSheet(kDialogStyle);
    return dialog;
}

void EudicPanel::_on_new_category() {
    if (!_account) return;
    QPointer<QDialog> dialog = _make_dialog(QStringLiteral("新建生词本"), QSize(340, 140));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("生词本名称："), dialog));
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(QStringLiteral("name"));
    edit->setPlaceholderText(QStringLiteral("例如：考研英语核心词汇"));
    layout->addWidget(edit);
    layout->addLayout(button_row(dialog));
    QPointer<EudicPanel> self(this);
    // dialogs::run may spin an event loop during which the panel can close and be deleted, taking
    // the dialog with it. The QPointer then reads null, so the edit is not touched and the delete
    // does nothing.
    const int result = dialogs::run(dialog);
    const QString name = dialog ? text::strip(edit->text()) : QString();
    delete dialog;
    // self guards the rest of the method, which uses members. An empty or blank name is not sent.
    if (!self || result != QDialog::Accepted || name.isEmpty()) return;

    _stats_label->setText(QStringLiteral("正在创建..."));
    auto acc = _account;
    // The job fills made. The handler treats an empty optional as failure and shows the cause the
    // account wrote to why.
    auto made = std::make_shared<std::optional<eudic::Category>>();
    auto why = std::make_shared<std::string>();
    _run([acc, made, why, name] { *made = acc->create_category(name.toStdString(), "en", why.get()); },
         [this, made, why](bool ok, const QString& error) {
             if (ok && *made) {
                 _refresh_category_list();
                 _stack->setCurrentIndex(1);
                 _tip(kTitle, QStringLiteral("创建成功"));
             } else {
                 // When ok is true but no category came back, the account reported the failure
                 // through why. When ok is false, the job itself failed and the runner's error is
                 // shown.
                 _stats_label->setText(QStringLiteral("创建失败: %1").arg(ok ? q(*why) : error));
             }
         });
}

void EudicPanel::_on_rename_category(const QString& category_id) {
    if (!_account) return;
    std::optional<eudic::Category> book;
    for (const auto& c : _account->categories())
        if (q(c.id) == category_id) book = c;
    if (!book) return;
    QPointer<QDialog> dialog =
        _make_dialog(QStringLiteral("重命名「%1」").arg(q(book->name)), QSize(340, 140));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("新名称："), dialog));
    auto* edit = new QLineEdit(q(book->name), dialog);
    edit->setObjectName(QStringLiteral("name"));
    layout->addWidget(edit);
    layout->addLayout(button_row(dialog));
    QPointer<EudicPanel> self(this);
    const int result = dialogs::run(dialog);
    const QString name = dialog ? text::strip(edit->text()) : QString();
    delete dialog;
    // Nothing is sent when the name is cleared or unchanged. For example, renaming "GRE" to " GRE
    // " strips back to the old name.
    if (!self || result != QDialog::Accepted || name.isEmpty() || name == q(book->name)) return;

    _stats_label->setText(QStringLiteral("正在修改..."));
    auto acc = _account;
    auto done = std::make_shared<bool>(false);
    auto why = std::make_shared<std::string>();
    const std::string id = book->id;
    _run(
        [acc, done, why, id, name] { *done = acc->update_category(id, name.toStdString(), "en", why.get()); },
        [this, done, why](bool ok, const QString& error) {
            if (ok && *done) {
                _refresh_category_list();
                _tip(kTitle, QStringLiteral("重命名成功"));
            } else {
                _stats_label->setText(QStringLiteral("重命名失败: %1").arg(ok ? q(*why) : error));
            }
        });
}

void EudicPanel::_on_delete_category(const QString& category_id) {
    if (!_account) return;
    std::optional<eudic::Category> book;
    for (const auto& c : _account->categories())
        if (q(c.id) == category_id) book = c;
    if (!book) return;
    QPointer<QDialog> dialog = _make_dialog(QStringLiteral("确认删除"), QSize(340, 130));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plain_label(
        QStringLiteral("确定要删除生词本「%1」吗？\n该操作不可撤销。").arg(q(book->name)), dialog));
    layout->addLayout(button_row(dialog, QStringLiteral("删除")));
    // The button is found by the object name button_row gives it, then recoloured as a destructive
    // action.
    if (auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("accept")))
        confirm->setStyleSheet(
            QStringLiteral("QPushButton { background: #f38ba8; }"
                           "QPushButton:hover { background: #eba0ac; }"));
    QPointer<EudicPanel> self(this);
    const int result = dialogs::run(dialog);
    delete dialog;
    if (!self || result != QDialog::Accepted) return;

    _stats_label->setText(QStringLiteral("正在删除..."));
    auto acc = _account;
    auto done = std::make_shared<bool>(false);
    auto why = std::make_shared<std::string>();
    const std::string id = book->id;
    _run([acc, done, why, id] { *done = acc->delete_category(id, "en", why.get()); },
         [this, done, why, id](bool ok, const QString& error) {
             if (ok && *done) {
                 // Forgetting the deleted book keeps the add-word action and later syncs from
                 // targeting a book that no longer exists.
                 if (_current_category && _current_category->id == id) _current_category.reset();
                 _refresh_category_list();
                 _stack->setCurrentIndex(1);
                 _tip(kTitle, QStringLiteral("删除成功"));
             } else {
                 _stats_label->setText(QStringLiteral("删除失败: %1").arg(ok ? q(*why) : error));
             }
         });
}

void EudicPanel::_on_add_word() {
    // Adding needs a book, which is set only once _show_category_words has opened one.
    if (!_account || !_current_category) return;
    // The book is copied because _current_category can change or be cleared while the dialog runs.
    const eudic::Category book = *_current_category;
    QPointer<QDialog> dialog =
        _make_dialog(QStringLiteral("添加单词到「%1」").arg(q(book.name)), QSize(360, 160));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("输入要添加的单词（多个用逗号或换行分隔）："), dialog));
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(QStringLiteral("words"));
    edit->setPlaceholderText(QStringLiteral("apple, banana, cherry"));
    // Enter in the field accepts the dialog, the same as the default accept button.
    connect(edit, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    layout->addWidget(edit);
    layout->addLayout(button_row(dialog));
    QPointer<EudicPanel> self(this);
    const int result = dialogs::run(dialog);
    const QString text = dialog ? edit->text() : QString();
    delete dialog;
    if (!self || result != QDialog::Accepted) return;
    // eudic::split_words turns the entered text into the list that is sent. An empty list ends
    // here without a request.
    const QStringList words = eudic::split_words(text);
    if (words.isEmpty()) return;

    std::vector<std::string> sent;
    for (const QString& w : words) sent.push_back(w.toStdString());
    auto acc = _account;
    auto done = std::make_shared<bool>(false);
    auto why = std::make_shared<std::string>();
    const std::string id = book.id;
    // count comes from the split list, so the tip reports how many words were sent.
    _run([acc, done, why, id, sent] { *done = acc->add_word_to_category(id, sent, "en", why.get()); },
         [this, done, why, id, count = words.size()](bool ok, const QString& error) {
             if (ok && *done) {
                 _tip(kTitle, QStringLiteral("已添加 %1 个生词").arg(count));
                 // On success the word page is rebuilt for that book and shown, even if the user
                 // had moved to another page meanwhile.
                 _show_category_words(q(id));
             } else {
                 _tip(QStringLiteral("添加失败"), ok ? q(*why) : error);
             }
         });
}

void EudicPanel::_on_delete_word(const QString& word) {
    if (!_account || !_current_category) return;
    QPointer<EudicPanel> self(this);
    const bool yes = dialogs::ask_yes_no(this, QStringLiteral("删除单词"),
                                         QStringLiteral("确定要删除「%1」吗？").arg(word), false);
    // _current_category is checked again because it can be cleared while the confirmation is open,
    // for instance when a book deletion finishes.
    if (!self || !yes || !_current_category) return;
    auto acc = _account;
    auto done = std::make_shared<bool>(false);
    auto why = std::make_shared<std::string>();
    // The book id is read after the confirmation, so the word is removed from whichever book is
    // current at that moment.
    const std::string id = _current_category->id;
    _run([acc, done, why, id,
          w = word.toStdString()] { *done = acc->delete_word_from_category(id, {w}, "en", why.get()); },
         [this, done, why, id, word](bool ok, const QString& error) {
             if (ok && *done) {
                 _tip(kTitle, QStringLiteral("已删除「%1」").arg(word));
                 _show_category_words(q(id));
             } else {
                 _tip(QStringLiteral("删除失败"), ok ? q(*why) : error);
             }
         });
}

// ---- look-ups and notes -------------------------------------------------------------------

void EudicPanel::_show_word_detail(const QString& word) {
    // A cached detail opens at once without a job. Otherwise the detail is fetched through _run
    // and opened once the job ends.
    if (!_account || word.isEmpty()) return;
    // open builds and runs the detail dialog for one WordDetail. It captures word by value so the
    // job handler can keep it and call it later.
    const auto open = [this, word](const eudic::WordDetail& d) {
        QPointer<QDialog> dialog = _make_dialog(QStringLiteral("单词详情 — %1").arg(word), QSize(520, 560));
        auto* layout = new QVBoxLayout(dialog);
        layout->setSpacing(10);

        auto* head = new QHBoxLayout;
        auto* title = plain_label(q(d.word), dialog);
        title->setObjectName(QStringLiteral("word"));
        title->setStyleSheet(QStringLiteral("color: #89b4fa; font-size: 24px; font-weight: bold;"));
        head->addWidget(title);
        if (d.star > 0) {
            auto* star = new QLabel(QStringLiteral("★"), dialog);
            star->setStyleSheet(QStringLiteral("color: #f9e2af; font-size: 20px;"));
            head->addWidget(star);
        }
        head->addStretch();
        if (d.add_time && !d.add_time->empty()) {
            auto* added = plain_label(QStringLiteral("添加: ") + text::left(q(*d.add_time), 10), dialog);
            added->setObjectName(QStringLiteral("added"));
            added->setStyleSheet(QStringLiteral("color: #585b70; font-size: 11px;"));
            head->addWidget(added);
        }
        layout->addLayout(head);
        auto* line = new QFrame(dialog);
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,8); border: none;"));
        layout->addWidget(line);

        auto* box = new QFrame(dialog);
        box->setObjectName(QStringLiteral("expBox"));
        box->setStyleSheet(
            QStringLiteral("QFrame#expBox { background: rgba(49, 50, 68, 200); border-radius: 10px; }"));
        auto* box_layout = new QVBoxLayout(box);
        box_layout->setContentsMargins(14, 12, 14, 12);
        box_layout->setSpacing(6);
        auto* heading = new QLabel(QStringLiteral("释义"), box);
        heading->setStyleSheet(QStringLiteral("color: #a6adc8; font-size: 12px; font-weight: bold;"));
        box_layout->addWidget(heading);
        QStringList parts;
        // The explanation is split on ';', each part is trimmed, and empty parts are dropped. For
        // example, "n. fruit; ; v. to pick" yields two list items. Each part is HTML-escaped
        // before it goes into the list markup.
        for (const QString& p : q(d.exp).split(u';')) {
            const QString part = text::strip(p);
            if (!part.isEmpty()) parts << part;
        }
        if (!d.exp.empty() && !parts.isEmpty()) {
            QString html = QStringLiteral("<ul style=\"margin-top: 0px; margin-bottom: 0px;\">");
            for (const QString& part : parts)
                html += QStringLiteral("<li style=\"margin-bottom: 3px;\">%1</li>").arg(part.toHtmlEscaped());
            html += QStringLiteral("</ul>");
            auto* view = new QTextBrowser(box);
            view->setObjectName(QStringLiteral("exp"));
            // Links are not followed, so the browser only displays the list.
            view->setOpenLinks(false);
            view->setReadOnly(true);
            view->setFrameShape(QFrame::NoFrame);
            view->setStyleSheet(
                QStringLiteral("QTextBrowser { background: transparent; color: #cdd6f4; font-size: 15px; }"));
            view->document()->setDefaultStyleSheet(QStringLiteral("li { line-height: 180%; }"));
            view->document()->setIndentWidth(18);
            view->setHtml(html);
            box_layout->addWidget(view, 1);
        } else {
            auto* none = new QLabel(QStringLiteral("暂无释义"), box);
            none->setObjectName(QStringLiteral("noExp"));
            none->setStyleSheet(QStringLiteral("color: #585b70; font-size: 13px;"));
            box_layout->addWidget(none);
            box_layout->addStretch();
        }
        layout->addWidget(box, 1);

        auto* row = new QHBoxLayout;
        row->addStretch();
        auto* note = new QPushButton(QStringLiteral("查看笔记"), dialog);
        note->setObjectName(QStringLiteral("openNote"));
        // OPEN_NOTE is a custom result code passed through done(). The caller reads it from
        // dialogs::run once the dialog has closed.
        connect(note, &QPushButton::clicked, dialog, [dialog] { dialog->done(OPEN_NOTE); });
        auto* close = new QPushButton(QStringLiteral("关闭"), dialog);
        close->setObjectName(QStringLiteral("cancel"));
        connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
        row->addWidget(note);
        row->addWidget(close);
        layout->addLayout(row);

        QPointer<EudicPanel> self(this);
        const int result = dialogs::run(dialog);
        // The note dialog opens only after this dialog is deleted, and only if the panel still
        // exists.
        delete dialog;
        if (self && result == OPEN_NOTE) _show_note_dialog(word);
    };

    // The cache is keyed by language and word, the same pair the fetch below is given.
    if (const auto cached = _account->cached_detail(eudic::detail_key("en", word.toStdString()))) {
        open(*cached);
        return;
    }
    auto acc = _account;
    auto got = std::make_shared<std::optional<eudic::WordDetail>>();
    _run([acc, got, w = word.toStdString()] { *got = acc->fetch_word_detail(w, "en", false); },
         [this, got, word, open](bool ok, const QString& error) {
             if (!ok) {
                 _tip(QStringLiteral("查词失败"), error);
             } else if (*got) {
                 // The dialog runs after the dot has settled, not inside this handler.
                 const eudic::WordDetail detail = **got;
                 // With this as the timer's context, the call is dropped if the panel is deleted
                 // first.
                 QTimer::singleShot(0, this, [open, detail] { open(detail); });
             } else {
                 // A job that ran but returned no detail is reported as not found, not as a
                 // failure.
                 _tip(kTitle, QStringLiteral("未找到「%1」的详情").arg(word));
             }
         });
}

void EudicPanel::_show_note_dialog(const QString& word) {
    if (!_account) return;
    std::optional<eudic::WordNote> note;
    // The first note for this word is used. Without one, the dialog starts empty and has no delete
    // button.
    for (const auto& n : _account->notes())
        if (q(n.word) == word) {
            note = n;
            break;
        }
    QPointer<QDialog> dialog = _make_dialog(QStringLiteral("笔记 — %1").arg(word), QSize(420, 300));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plain_label(QStringLiteral("「%1」的笔记内容：").arg(word), dialog));
    auto* edit = new QPlainTextEdit(dialog);
    edit->setObjectName(QStringLiteral("note"));
    edit->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: #313244; color: #cdd6f4; border: 1px solid #45475a;"
                       " border-radius: 6px; padding: 8px; font-size: 14px; }"));
    edit->setPlaceholderText(QStringLiteral("在这里记录你对这个单词的理解..."));
    // Stored note content goes through _parse_note_content before it is shown for editing.
    edit->setPlainText(note ? _parse_note_content(q(note->note)) : QString());
    layout->addWidget(edit, 1);
    auto* row = new QHBoxLayout;
    if (note) {
        auto* remove = new QPushButton(QStringLiteral("删除笔记"), dialog);
        remove->setObjectName(QStringLiteral("deleteNote"));
        remove->setStyleSheet(
            QStringLiteral("QPushButton { background: #f38ba8; color: #1e1e2e; padding: 6px 12px; }"
                           "QPushButton:hover { background: #eba0ac; }"));
        // DELETE_NOTE is another custom result code, which dialogs::run returns like accept or
        // reject.
        connect(remove, &QPushButton::clicked, dialog, [dialog] { dialog->done(DELETE_NOTE); });
        row->addWidget(remove);
    }
    row->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* save = new QPushButton(QStringLiteral("保存"), dialog);
    save->setObjectName(QStringLiteral("accept"));
    connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(cancel);
    row->addWidget(save);
    layout->addLayout(row);

    QPointer<EudicPanel> self(this);
    const int result = dialogs::run(dialog);
    // The text is read before the dialog is deleted. The dialog pointer can be null if the panel
    // closed while it ran.
    const QString text = dialog ? text::strip(edit->toPlainText()) : QString();
    delete dialog;
    if (!self) return;

    auto acc = _account;
    auto done = std::make_shared<bool>(false);
    auto why = std::make_shared<std::string>();
    // Deletion happens only when a note existed. Otherwise the result falls through to the save
    // check.
    if (result == DELETE_NOTE && note) {
        _run([acc, done, why, w = word.toStdString()] { *done = acc->delete_note(w, "en", why.get()); },
             [this, done, why, word](bool ok, const QString& error) {
                 if (ok && *done) {
                     _tip(kTitle, QStringLiteral("已删除「%1」的笔记").arg(word));
                 } else {
                     _tip(QStringLiteral("删除笔记失败"), ok ? q(*why) : error);
                 }
             });
        return;
    }
    // An emptied note is not a deletion: that takes the button.
    if (result != QDialog::Accepted || text.isEmpty()) return;
    // Saving sends the stripped text through add_note, whether or not a note existed before.
    _run([acc, done, why, w = word.toStdString(),
          t = text.toStdString()] { *done = acc->add_note(w, t, "en", why.get()); },
         [this, done, why, word](bool ok, const QString& error) {
             if (ok && *done) {
                 _tip(kTitle, QStringLiteral("已保存「%1」的笔记").arg(word));
             } else {
                 _tip(QStringLiteral("保存笔记失败"), ok ? q(*why) : error);
             }
         });
}

// ---- window -------------------------------------------------------------------------------

QPoint EudicPanel::placement(const QWidget* ball, QSize panel) {
    // Next to a visible ball, the panel's left edge sits 10 pixels right of the ball's box and its
    // vertical centre lines up with the ball's. Both coordinates are then clamped into the
    // screen's available area.
    if (ball && ball->isVisible()) {
        const QRect g = ball_box_of(ball);
        QScreen* screen = QGuiApplication::screenAt(g.center());
        // The ball's centre picks the screen. The primary screen is used when that point lies on
        // none.
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect a = screen->availableGeometry();
            // For example, with the ball box's right() at 100 and its centre at y=300, a 400×500
            // panel on an available area of (0,0,1920,1080) lands at x=110, y=50. A ball near the
            // right edge would clamp x to 1919-400=1519.
            int x = g.right() + 10;
            int y = g.center().y() - panel.height() / 2;
            x = std::max(a.left(), std::min(x, a.right() - panel.width()));
            y = std::max(a.top(), std::min(y, a.bottom() - panel.height()));
            return {x, y};
        }
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    // With no screen at all, the panel goes to the origin.
    if (!primary) return {0, 0};
    const QRect a = primary->availableGeometry();
    // half_floor rounds toward minus infinity, so a panel larger than the area is offset
    // consistently. For example, -5 gives -3, where plain -5/2 would give -2.
    const auto half_floor = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    return {a.x() + half_floor(a.width() - panel.width()), a.y() + half_floor(a.height() - panel.height())};
}

void EudicPanel::_position_near_ball() {
    move(placement(_floating_ball, size()));
}

void EudicPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fade_in(this);
    QTimer::singleShot(10, this, &EudicPanel::_position_near_ball);
}

void EudicPanel::closeEvent(QCloseEvent* event) {
    // The jobs' requests stop at once and their answers are dropped; the account they hold
    // stays alive with them, so nothing has to be waited for here.
    _closed = true;
    // _closed makes _run refuse new jobs. Stopping the timer keeps a pending debounced search from
    // running on a closing panel.
    _search_timer->stop();
    _jobs.cancel_all();
    QWidget::closeEvent(event);
}

}  // namespace lumora::ui
