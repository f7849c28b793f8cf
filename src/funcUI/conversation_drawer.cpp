/*
 * Shows archived conversations page by page when the search box is empty, and search hits over all
 * of them when it is not. Each change to the search text bumps a generation counter and restarts a
 * single-shot timer. When the timer fires, a search runs on the job runner, or inline without one,
 * and its completion is dropped if the generation has moved on since. Hits replace the list, and a
 * search whose first page is not yet full keeps itself going from the archive's resume point. Row
 * menu actions call the archive and then refresh; _rows and _hits mirror the list's rows in order.
 */
#include "funcUI/conversation_drawer.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/job_runner.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "ui/dialog_seam.h"

namespace lumora::ui {

namespace {

// Data kept on each list item: the conversation id, the message position (-1 on conversation rows)
// and the row kind, which _on_item and set_current use to tell rows apart.
enum Role { IdRole = Qt::UserRole, PositionRole, KindRole };
// A MoreRow item carries only its kind, with no id or position; clicking it continues the search
// instead of opening a conversation.
enum Kind { ConversationRow, HitRow, MoreRow };

const char* const DRAWER_STYLE = R"(
QFrame#conversationDrawer { background: #181825; border: 1px solid #3d3d5c; border-radius: 14px; }
QLabel#drawerTitle { color: #cdd6f4; font-size: 14px; font-weight: bold; }
QPushButton#drawerNew, QPushButton#drawerClose {
  color: #89b4fa; font-size: 12px; border: 1px solid rgba(137, 180, 250, 100); border-radius: 12px;
  padding: 2px 10px; background: transparent; }
QPushButton#drawerNew:hover, QPushButton#drawerClose:hover { background: rgba(137, 180, 250, 40); }
QLineEdit#drawerSearch {
  background: #2a2a3e; border: 1px solid #45475a; border-radius: 14px; padding: 5px 12px;
  color: #cdd6f4; font-size: 13px; }
QLineEdit#drawerSearch:focus { border-color: #89b4fa; }
QListWidget#conversationList { background: transparent; border: none; outline: none; }
QListWidget#conversationList::item { border-radius: 10px; margin: 1px 0; }
QListWidget#conversationList::item:hover { background: rgba(255, 255, 255, 12); }
QListWidget#conversationList::item:selected { background: rgba(137, 180, 250, 30); }
QLabel#drawerEmpty { color: #6c7086; font-size: 12px; }
QToolButton#rowMenu { color: #6c7086; border: none; font-size: 14px; background: transparent; }
QToolButton#rowMenu:hover { color: #cdd6f4; }
QScrollBar:vertical { background: transparent; width: 6px; margin: 4px 2px; }
QScrollBar::handle:vertical { background: rgba(137, 180, 250, 77); border-radius: 3px; min-height: 30px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
)";

// Builds a label with a pixel-sized font and a transparent background, in plain text so a title
// that looks like markup shows literally; the hit row switches its snippet label to rich text
// afterwards.
QLabel* label(const QString& text, int px, const QString& colour, bool bold, QWidget* parent) {
    auto* l = new QLabel(parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    return l;
}

// The width is floored at 20 pixels so even a very narrow drawer shows a few characters followed
// by the ellipsis.
QString elided(const QLabel* l, const QString& text, int width) {
    return QFontMetrics(l->font()).elidedText(text, Qt::ElideRight, std::max(width, 20));
}

// A file name made of the title: characters no file system takes are left out.
QString file_name_for(const QString& title) {
    QString name;
    for (const QChar c : title)
        if (!QStringLiteral("\\/:*?\"<>|").contains(c) && c.category() != QChar::Other_Control) name += c;
    // Trimming after removal means a title of only spaces or forbidden characters falls back to
    // the default name; for example "a/b: c" becomes "ab c.md".
    name = name.trimmed();
    return (name.isEmpty() ? QStringLiteral("对话") : name) + QStringLiteral(".md");
}

}  // namespace

// The archive is shared so a search task still running can keep it alive; jobs may be null, which
// makes searches run inline.
ConversationDrawer::ConversationDrawer(std::shared_ptr<api::ConversationArchive> archive,
                                       app::JobRunner* jobs, QWidget* parent)
    : QFrame(parent), _archive(std::move(archive)), _jobs(jobs) {
    setObjectName(QStringLiteral("conversationDrawer"));
    setStyleSheet(QString::fromUtf8(DRAWER_STYLE));
    // The style sheet paints the rounded panel; a filled background would show at its corners.
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("历史对话"), this);
    title->setObjectName(QStringLiteral("drawerTitle"));
    header->addWidget(title);
    header->addStretch();
    _new = new QPushButton(QStringLiteral("＋ 新对话"), this);
    _new->setObjectName(QStringLiteral("drawerNew"));
    _new->setToolTip(QStringLiteral("开始新对话 (Ctrl+N)"));
    _new->setCursor(Qt::PointingHandCursor);
    header->addWidget(_new);
    auto* close = new QPushButton(QStringLiteral("收起"), this);
    close->setObjectName(QStringLiteral("drawerClose"));
    close->setToolTip(QStringLiteral("收起历史 (Esc)"));
    close->setCursor(Qt::PointingHandCursor);
    header->addWidget(close);
    layout->addLayout(header);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("drawerSearch"));
    _search->setPlaceholderText(QStringLiteral("搜索全部对话…"));
    _search->setClearButtonEnabled(true);
    layout->addWidget(_search);

    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("conversationList"));
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(_list, 1);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("drawerEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->hide();
    layout->addWidget(_empty);

    _search_timer.setSingleShot(true);
    _search_timer.setInterval(SEARCH_DELAY_MS);
    // The timer starts a fresh search, which takes a new generation of its own.
    connect(&_search_timer, &QTimer::timeout, this, [this] { _start_search(false); });
    connect(_search, &QLineEdit::textChanged, this, [this] {
        ++_search_generation;  // what an earlier search finds is no longer wanted
        // Any search already under way is abandoned, but searching() stays true because the timer
        // is running until the new search starts.
        _search_running = false;
        _search_timer.start();
    });
    connect(_new, &QPushButton::clicked, this, [this] {
        emit new_conversation_requested();
        close_drawer();
    });
    connect(close, &QPushButton::clicked, this, &ConversationDrawer::close_drawer);
    connect(_list, &QListWidget::itemClicked, this, &ConversationDrawer::_on_item);
    connect(_list, &QListWidget::itemActivated, this, &ConversationDrawer::_on_item);
    // The next page of the list when the user scrolls to its end.
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        // Paging happens only in list mode and only while the last page came back full; the next
        // page starts at offset _rows.size().
        if (_search->text().trimmed().isEmpty() && !_list_complete &&
            v == _list->verticalScrollBar()->maximum())
            _fill_list(true);
    });
    // The drawer stays hidden until open_over places and shows it.
    hide();
}

ConversationDrawer::~ConversationDrawer() = default;

void ConversationDrawer::open_over(const QRect& area) {
    // The list is reread before showing so the drawer never opens with stale rows.
    setGeometry(area);
    refresh();
    show();
    raise();
    _search->setFocus();
}

void ConversationDrawer::close_drawer() {
    // The guard keeps closed from being emitted twice, for example when Esc arrives after a row
    // choice has already closed the drawer.
    if (isHidden()) return;
    hide();
    emit closed();
}

void ConversationDrawer::set_current(std::int64_t id) {
    // The id is kept so that each refill can mark the current conversation again through
    // _fill_list.
    _current = id;
    for (int i = 0; i < _list->count(); ++i) {
        QListWidgetItem* it = _list->item(i);
        // Only conversation rows are selected; hit rows carry conversation ids too but are never
        // marked.
        if (it->data(KindRole).toInt() == ConversationRow)
            it->setSelected(it->data(IdRole).toLongLong() == id);
    }
}

void ConversationDrawer::refresh() {
    // The mode follows the search text: an empty or blank query lists conversations, anything else
    // searches.
    if (_search->text().trimmed().isEmpty()) {
        _fill_list(false);
    } else {
        search_now();
    }
}

std::vector<std::int64_t> ConversationDrawer::shown_conversations() const {
    std::vector<std::int64_t> out;
    for (const auto& r : _rows) out.push_back(r.id);
    return out;
}

// Compares local calendar dates: the same day gives "HH:mm", the day before gives the 昨天 prefix
// plus the time, the same year gives month and day, and anything older gives the full
// year/month/day.
QString ConversationDrawer::time_text(std::int64_t ms, const QDateTime& now) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    if (t.date() == now.date()) return t.toString(QStringLiteral("HH:mm"));
    if (t.date() == now.date().addDays(-1))
        return QStringLiteral("昨天 ") + t.toString(QStringLiteral("HH:mm"));
    if (t.date().year() == now.date().year()) return t.toString(QStringLiteral("M月d日"));
    return t.toString(QStringLiteral("yyyy/M/d"));
}

// Highlights are pairs of offsets into the UTF-8 snippet bytes, taken in order; a pair starting
// before the end of the previous mark, or ending past the snippet, is skipped. Every piece is
// HTML-escaped, so the snippet text cannot add markup. Example: snippet "abcdef" with mark (1,3)
// gives "a", then "bc" inside the span, then "def".
QString ConversationDrawer::marked_snippet(const api::SearchHit& hit) {
    QString out;
    int at = 0;
    auto plain = [&](int from, int to) {
        return QString::fromUtf8(hit.snippet.data() + from, to - from).toHtmlEscaped();
    };
    for (const auto& [b, e] : hit.highlights) {
        if (b < at || e > int(hit.snippet.size())) continue;
        out += plain(at, b);
        out += QStringLiteral("<span style=\"background-color:#6b5b2e; color:#f9e2af;\">") + plain(b, e) +
               QStringLiteral("</span>");
        at = e;
    }
    out += plain(at, int(hit.snippet.size()));
    return out;
}

void ConversationDrawer::_fill_list(bool append) {
    // A fresh fill also clears the hits, so leaving search mode empties shown_hits.
    if (!append) {
        _rows.clear();
        _hits.clear();
        _list->clear();
        _list_complete = false;
    }
    const auto page = _archive->list(PAGE, int(_rows.size()));
    // A page shorter than PAGE ends the paging; for example, 100 rows followed by 37 marks the
    // list complete at 137.
    _list_complete = int(page.size()) < PAGE;
    for (const auto& s : page) {
        _rows.push_back(s);
        _add_row(s);
    }
    _empty->setText(QStringLiteral("还没有保存的对话"));
    _empty->setVisible(_rows.empty());
    // Rows that were just added get the current conversation's selection.
    set_current(_current);
}

void ConversationDrawer::_add_row(const api::ConversationSummary& s) {
    auto* item = new QListWidgetItem(_list);
    item->setData(IdRole, qint64(s.id));
    item->setData(PositionRole, -1);
    item->setData(KindRole, ConversationRow);
    auto* row = new QWidget(_list);
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(8, 6, 4, 6);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    // The drawer width is floored at 300 pixels, and 110 is left for the time and the menu button;
    // a drawer 420 pixels wide gives titles 310 pixels.
    const int width = std::max(this->width(), 300) - 110;
    const QString title = QString::fromStdString(s.title.empty() ? std::string("新对话") : s.title);
    auto* t = label(QString(), 13, QStringLiteral("#cdd6f4"), true, row);
    t->setText(elided(t, (s.pinned ? QStringLiteral("📌 ") : QString()) + title, width));
    t->setToolTip(title);
    grid->addWidget(t, 0, 0);
    grid->addWidget(label(time_text(s.updated_ms, clock::now()), 10, QStringLiteral("#6c7086"), false, row),
                    0, 1, Qt::AlignRight);
    auto* menu = new QToolButton(row);
    menu->setObjectName(QStringLiteral("rowMenu"));
    menu->setText(QStringLiteral("⋯"));
    menu->setToolTip(QStringLiteral("置顶、重命名、导出或删除"));
    menu->setCursor(Qt::PointingHandCursor);
    menu->setStyleSheet(QStringLiteral(
        "QToolButton { color: #6c7086; border: none; font-size: 14px; background: transparent; }"
        "QToolButton:hover { color: #cdd6f4; }"));
    const std::int64_t id = s.id;
    // The lambda captures the id rather than the summary, so the menu reads fresh state from the
    // archive when opened.
    connect(menu, &QToolButton::clicked, this, [this, id, menu] { _show_menu(id, menu); });
    grid->addWidget(menu, 0, 2, 2, 1, Qt::AlignVCenter);
    auto* p = label(QString(), 11, QStringLiteral("#7f849c"), false, row);
    // The preview line has no time label beside it, so it gets 40 pixels more than the title.
    p->setText(elided(p, QString::fromStdString(s.preview), width + 40));
    grid->addWidget(p, 1, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    item->setSizeHint(QSize(0, 50));
    _list->setItemWidget(item, row);
}

void ConversationDrawer::search_now() {
    _search_timer.stop();
    _start_search(false);
}

void ConversationDrawer::_start_search(bool more) {
    // A blank query returns to the conversation list and clears the running flag.
    const std::string query = _search->text().trimmed().toStdString();
    if (query.empty()) {
        _search_running = false;
        _fill_list(false);
        return;
    }
    // A continuation keeps the current generation so its results still count, and it resumes from
    // the point the last slice returned; a new search takes a new generation and starts from 0.
    const int generation = more ? _search_generation : ++_search_generation;
    const std::int64_t before = more ? _resume_before : 0;
    auto result = std::make_shared<api::SearchResult>();
    auto archive = _archive;
    // The task captures only copies (the shared archive, the query and the shared result), never
    // this, so it can finish after the drawer is gone.
    auto task = [archive, query, before, result] {
        *result = archive->search(query, SEARCH_PAGE, before);
        return QVariant();
    };
    auto done = [this, generation, result, more](const QVariant&) {
        // Results from an outdated search are dropped; typing after a search started bumps the
        // generation, so its hits never reach the list.
        if (generation != _search_generation) return;
        _search_running = false;
        _show_hits(*result, more);
    };
    _search_running = true;
    // Without a runner, the search and its display happen synchronously before _start_search
    // returns.
    if (!_jobs) {
        task();
        done(QVariant());
        return;
    }
    _jobs->start(
        task, done,
        [this, generation](const QString&) {
            if (generation == _search_generation) _search_running = false;
        },
        this);
}

void ConversationDrawer::_show_hits(const api::SearchResult& result, bool append) {
    if (!append) {
        _rows.clear();
        _hits.clear();
        _list->clear();
    } else if (_list->count() > 0 && _list->item(_list->count() - 1)->data(KindRole).toInt() == MoreRow) {
        delete _list->takeItem(_list->count() - 1);
    }
    for (const auto& h : result.hits) {
        _hits.push_back(h);
        _add_hit_row(h);
    }
    _more_hits = result.more;
    _resume_before = result.resume_before;
    // A short word is looked for slice by slice: the search goes on by itself until a page is
    // full, showing what it has found so far.
    if (_more_hits && int(_hits.size()) < SEARCH_PAGE && int(result.hits.size()) < SEARCH_PAGE) {
        _add_more_row();
        _start_search(true);
        return;
    }
    if (_more_hits) _add_more_row();
    _empty->setText(QStringLiteral("没有找到包含这些文字的消息"));
    // The empty notice shows only when nothing was found and nothing remains to search.
    _empty->setVisible(_hits.empty() && !_more_hits);
}

void ConversationDrawer::_add_hit_row(const api::SearchHit& hit) {
    auto* item = new QListWidgetItem(_list);
    item->setData(IdRole, qint64(hit.conversation));
    // The message position travels with the row so that choosing it opens the conversation at that
    // message.
    item->setData(PositionRole, hit.position);
    item->setData(KindRole, HitRow);
    auto* row = new QWidget(_list);
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(8, 6, 8, 6);
    grid->setVerticalSpacing(2);
    const int width = std::max(this->width(), 300) - 110;
    auto* t = label(QString(), 12, QStringLiteral("#a6adc8"), true, row);
    // Any role other than "user" is labelled as the assistant.
    const QString who = hit.role == "user" ? QStringLiteral("我") : QStringLiteral("Lumo");
    t->setText(elided(t,
                      QString::fromStdString(hit.title.empty() ? std::string("新对话") : hit.title) +
                          QStringLiteral(" · ") + who,
                      width));
    grid->addWidget(t, 0, 0);
    grid->addWidget(label(time_text(hit.time_ms, clock::now()), 10, QStringLiteral("#6c7086"), false, row), 0,
                    1, Qt::AlignRight);
    auto* s = label(QString(), 12, QStringLiteral("#cdd6f4"), false, row);
    s->setTextFormat(Qt::RichText);
    s->setWordWrap(true);
    s->setText(marked_snippet(hit));
    grid->addWidget(s, 1, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    item->setSizeHint(QSize(0, 76));  // two lines of snippet
    _list->setItemWidget(item, row);
}

// A plain text item with no row widget; only KindRole is set, which routes its click in _on_item.
void ConversationDrawer::_add_more_row() {
    auto* item = new QListWidgetItem(QStringLiteral("搜索更早的消息…"), _list);
    item->setData(KindRole, MoreRow);
    item->setTextAlignment(Qt::AlignCenter);
    item->setForeground(QColor(QStringLiteral("#89b4fa")));
    item->setSizeHint(QSize(0, 36));
}

void ConversationDrawer::_on_item(QListWidgetItem* item) {
    // Connected to both itemClicked and itemActivated, so a single choice can arrive twice; the
    // second call finds the drawer already closed and emits the signal again.
    if (!item) return;
    const int kind = item->data(KindRole).toInt();
    if (kind == MoreRow) {
        _start_search(true);
        return;
    }
    const std::int64_t id = item->data(IdRole).toLongLong();
    const int position = item->data(PositionRole).toInt();
    // The drawer is closed before the signal, so receivers see it hidden. Conversation rows pass
    // -1, meaning the newest message.
    close_drawer();
    emit conversation_chosen(id, position);
}

void ConversationDrawer::keyPressEvent(QKeyEvent* event) {
    // Esc closes the drawer; every other key goes to QFrame as usual.
    if (event->key() == Qt::Key_Escape) {
        close_drawer();
        return;
    }
    QFrame::keyPressEvent(event);
}

std::optional<api::ConversationSummary> ConversationDrawer::_summary(std::int64_t id) const {
    // Each action rereads the conversation, so the menu shows the current pin state; a
    // conversation that is gone yields nothing, and the action does nothing.
    return _archive->conversation(id);
}

void ConversationDrawer::_show_menu(std::int64_t id, QWidget* anchor) {
    const auto s = _summary(id);
    if (!s) return;
    auto* menu = new QMenu(this);
    // The menu deletes itself when closed, and popup does not block; it opens under the anchor's
    // bottom-left corner.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral(
        "QMenu { background: #1e1e2e; color: #cdd6f4; border: 1px solid #45475a; padding: 4px; }"
        "QMenu::item { padding: 5px 18px; border-radius: 6px; }"
        "QMenu::item:selected { background: #313244; }"));
    const bool pinned = s->pinned;
    menu->addAction(pinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶"), this,
                    [this, id, pinned] { pin(id, !pinned); });
    menu->addAction(QStringLiteral("重命名…"), this, [this, id] { rename(id); });
    menu->addAction(QStringLiteral("导出为 Markdown…"), this, [this, id] { export_markdown(id); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("删除…"), this, [this, id] { remove(id); });
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

void ConversationDrawer::pin(std::int64_t id, bool pinned) {
    _archive->set_pinned(id, pinned);
    // The refresh redraws the list in whichever mode it is in, so the new pin order or title shows
    // at once.
    refresh();
}

void ConversationDrawer::rename(std::int64_t id) {
    const auto s = _summary(id);
    if (!s) return;
    const auto title = dialogs::ask_text(this, QStringLiteral("重命名对话"), QStringLiteral("新的标题："),
                                         QString::fromStdString(s->title));
    // A cancelled dialog or a blank title leaves the conversation unchanged; the new title is
    // stored trimmed.
    if (!title || title->trimmed().isEmpty()) return;
    _archive->rename(id, title->trimmed().toStdString());
    refresh();
}

void ConversationDrawer::remove(std::int64_t id) {
    const auto s = _summary(id);
    if (!s) return;
    const QString title = QString::fromStdString(s->title.empty() ? std::string("新对话") : s->title);
    if (!dialogs::ask_yes_no(this, QStringLiteral("删除对话"),
                             QStringLiteral("确定要删除对话“%1”吗？\n其中的 %2 条消息将一并删除，无法恢复。")
                                 .arg(title)
                                 .arg(s->message_count),
                             false))
        return;
    // On failure the user is warned, and there is no refresh and no signal, so the row stays.
    if (!_archive->remove(id)) {
        dialogs::warn(this, QStringLiteral("删除对话"), QStringLiteral("删除失败，对话仍然保留。"));
        return;
    }
    // The list is refreshed before the signal, so receivers see a list without the removed
    // conversation.
    refresh();
    emit conversation_removed(id);
}

void ConversationDrawer::export_markdown(std::int64_t id) {
    const auto s = _summary(id);
    if (!s) return;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The suggested path is the documents folder, or home when there is none, with a file name
    // built from the title.
    const QString start = QDir(documents.isEmpty() ? QDir::homePath() : documents)
                              .filePath(file_name_for(QString::fromStdString(s->title)));
    QFileDialog dlg(this, QStringLiteral("导出对话"), start, QStringLiteral("Markdown 文件 (*.md)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix(QStringLiteral("md"));
    dlg.setLabelText(QFileDialog::Accept, QStringLiteral("导出"));
    dlg.setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    dlg.setLabelText(QFileDialog::FileName, QStringLiteral("文件名："));
    dlg.setLabelText(QFileDialog::FileType, QStringLiteral("文件类型："));
    dlg.setLabelText(QFileDialog::LookIn, QStringLiteral("位置："));
    if (dialogs::run(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    QString path = dlg.selectedFiles().first();
    if (path.isEmpty()) return;
    // A name typed without a suffix gets ".md" here, whatever the dialog itself did with its
    // default suffix.
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".md");
    QString error;
    // The archive's Markdown goes through write_atomic, and its error text is shown when writing
    // fails.
    if (!files::write_atomic(path, QByteArray::fromStdString(_archive->export_markdown(id)), &error)) {
        dialogs::warn(this, QStringLiteral("导出失败"), QStringLiteral("无法写入 %1：%2").arg(path, error));
        return;
    }
    dialogs::inform(this, QStringLiteral("导出完成"), QStringLiteral("对话已导出到：\n") + path);
}

}  // namespace lumora::ui
