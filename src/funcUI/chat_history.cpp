/*
 * Lets the chat window show and page through the kept conversation its session continues, and edit
 * or regenerate its last exchange. The constructor finds a KeptConversation with an archive, and
 * without one it leaves _kept null so that every method returns early. Stored messages become
 * bubbles inserted ahead of the messages layout's final item, with _oldest and _newest tracking
 * which stored positions are on screen. Scrolling to either end pages more in, and the drawer
 * opens conversations by id. The window calls before_send, the reply_* hooks and cleared, which
 * keep the action row and the stored conversation in step with the bubbles.
 */
#include "funcUI/chat_history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "funcUI/agent_chat.h"
#include "funcUI/conversation_drawer.h"

namespace lumora::ui {

namespace {

// Shared by the regenerate and edit buttons and by the cancel button that the edit note adds.
const char* const SMALL_BUTTON_STYLE =
    "QPushButton { color: #89b4fa; font-size: 11px; border: 1px solid rgba(137, 180, 250, 40); "
    "border-radius: 10px; padding: 2px 8px; background: transparent; }"
    "QPushButton:hover { background: rgba(137, 180, 250, 15); }";

// A stopped reply carries a marker: with no text the marker stands alone, otherwise it follows a
// blank line. Failed and other endings show the text as stored.
QString shown_text(const api::StoredMessage& m) {
    const QString text = QString::fromStdString(m.text);
    if (m.end == api::MessageEnd::Stopped)
        return text.isEmpty() ? QStringLiteral("（已停止）") : text + QStringLiteral("\n\n（已停止）");
    return text;
}

}  // namespace

// With no kept conversation or no archive, no button, shortcuts or scroll hook are installed.
ChatHistory::ChatHistory(AgentChatBubble& window) : QObject(&window), _window(window) {
    _kept = dynamic_cast<api::KeptConversation*>(&_window._session->conversation());
    if (!_kept) return;
    _archive = _kept->archive();
    if (!_archive) {
        _kept = nullptr;
        return;
    }
    // The button goes just before the clear button and copies its style, but only when the title
    // bar's layout is a QHBoxLayout.
    if (auto* title = qobject_cast<QHBoxLayout*>(_window._title_bar->layout())) {
        _button = new QPushButton(QStringLiteral("历史"), _window._title_bar);
        _button->setObjectName(QStringLiteral("historyButton"));
        _button->setFixedSize(40, 24);
        _button->setToolTip(QStringLiteral("历史对话（Ctrl+H）"));
        _button->setCursor(Qt::PointingHandCursor);
        _button->setStyleSheet(_window._clear_button->styleSheet());
        title->insertWidget(title->indexOf(_window._clear_button), _button);
        connect(_button, &QPushButton::clicked, this, &ChatHistory::toggle_drawer);
    }
    auto* new_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+N")), &_window);
    connect(new_shortcut, &QShortcut::activated, this, &ChatHistory::new_conversation);
    auto* drawer_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+H")), &_window);
    connect(drawer_shortcut, &QShortcut::activated, this, &ChatHistory::toggle_drawer);
    // Reaching the top or bottom of the scroll bar is what triggers paging.
    connect(_window._scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatHistory::_on_scroll);
}

// Built on first use and parented to the scroll area's parent so it can be laid over the scroll
// area's geometry. Deleting the open conversation starts a new one.
ConversationDrawer* ChatHistory::drawer() {
    if (!_kept) return nullptr;
    if (!_drawer) {
        _drawer =
            new ConversationDrawer(_archive, &_window._session->jobs(), _window._scroll->parentWidget());
        connect(_drawer, &ConversationDrawer::conversation_chosen, this,
                [this](qint64 id, int position) { show_conversation(id, position); });
        connect(_drawer, &ConversationDrawer::new_conversation_requested, this,
                &ChatHistory::new_conversation);
        connect(_drawer, &ConversationDrawer::conversation_removed, this, [this](qint64 id) {
            if (_kept && _kept->id() == id) new_conversation();
        });
        connect(_drawer, &ConversationDrawer::closed, &_window, [this] { _window._input->setFocus(); });
    }
    return _drawer;
}

void ChatHistory::toggle_drawer() {
    ConversationDrawer* d = drawer();
    if (!d) return;
    if (d->isVisible()) {
        d->close_drawer();
        return;
    }
    d->set_current(_kept->id());
    d->open_over(_window._scroll->geometry());
}

void ChatHistory::restore() {
    if (!_kept) return;
    // The notice is taken before the messages are added, so it is appended below them. Id 0 means
    // no stored conversation is open.
    const std::string notice = _archive->take_notice();
    if (_kept->id() != 0) show_conversation(_kept->id(), -1);
    if (!notice.empty())
        _window._append_message(BubbleRole::System, QString::fromStdString(notice), false, true);
}

QWidget* ChatHistory::_bubble_for(int role, const std::string& text, std::int64_t time_ms) {
    QWidget* bubble =
        _window._create_bubble(static_cast<BubbleRole>(role), QString::fromStdString(text), true);
    // A kept message shows when it was written, and a page loaded above the view must not pull
    // the view to the bottom as it lays out.
    const QString then = QDateTime::fromMSecsSinceEpoch(time_ms).toString(QStringLiteral("HH:mm"));
    // The time label is recognised only by its fixed 40 px width: every label whose minimum and
    // maximum widths are both 40 gets the time.
    for (QLabel* l : bubble->findChildren<QLabel*>())
        if (l->minimumWidth() == 40 && l->maximumWidth() == 40) l->setText(then);
    if (auto* browser = bubble->findChild<MarkdownBrowser*>())
        disconnect(browser, &MarkdownBrowser::content_rendered, &_window, nullptr);
    return bubble;
}

void ChatHistory::show_conversation(std::int64_t id, int position) {
    if (!_kept) return;
    // Any running reply is stopped and the worker dropped before another conversation is opened
    // under it.
    if (_window._turn) _window._stop_reply();
    _window._drop_worker();
    _kept->open(id);
    _editing_from = -1;
    _remove_action_row();
    ++_window._generation;
    // Everything but the layout's final item goes. Widgets are hidden so they vanish at once, and
    // deleted later rather than immediately.
    while (_window._messages_layout->count() > 1) {
        QLayoutItem* item = _window._messages_layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    _window._leave_streaming();
    _oldest = _newest = -1;
    if (_drawer) _drawer->set_current(_kept->id());
    // Opening may leave id 0, and then there is nothing to load.
    if (_kept->id() == 0) return;
    const auto summary = _archive->conversation(id);
    const int count = summary ? summary->message_count : 0;
    // A page centred on the chosen message: position 50 in 100 messages gives before = min(100,
    // 65) = 65, so the page is the 30 positions below 65, 35 to 64.
    const int before = position < 0 ? -1 : std::min(count, position + PAGE / 2);
    const auto page = _archive->messages(id, before, PAGE);
    QWidget* target = nullptr;
    for (const auto& m : page) {
        const BubbleRole role = m.role == "user" ? BubbleRole::User : BubbleRole::Assistant;
        QWidget* bubble = _bubble_for(int(role), shown_text(m).toStdString(), m.time_ms);
        _window._messages_layout->insertWidget(_window._messages_layout->count() - 1, bubble);
        if (m.position == position) target = bubble;
    }
    if (!page.empty()) {
        _oldest = page.front().position;
        _newest = page.back().position;
    }
    // The action row only appears when the page reaches the last stored message and that message
    // is a reply.
    if (_newest == count - 1 && !page.empty() && page.back().role == "assistant") _add_action_row();
    // When no position is asked for, or the asked-for message is not in the page, the view goes to
    // the newest message.
    if (position < 0 || !target) {
        _window._scroll_to_bottom();
        return;
    }
    // The chosen message in view once the page is laid out (its heights are fitted first).
    QPointer<QWidget> guarded(target);
    // The 60 ms delay lets the bubbles fit their heights first. The QPointer skips the scroll if
    // the bubble was deleted meanwhile.
    QTimer::singleShot(60, this, [this, guarded] {
        if (guarded) _window._scroll->ensureWidgetVisible(guarded, 0, 40);
    });
}

bool ChatHistory::load_older() {
    // _oldest of 0 means the first stored message is already shown. _loading blocks a second load
    // while the scroll restore is still queued, because the bar sits at its minimum until then.
    if (!_kept || _kept->id() == 0 || _oldest <= 0 || _loading) return false;
    _loading = true;
    const auto page = _archive->messages(_kept->id(), _oldest, PAGE);
    // The first bubble shown is the anchor, and its distance from the top of the viewport is what
    // gets preserved.
    QWidget* anchor =
        _window._messages_layout->count() > 1 ? _window._messages_layout->itemAt(0)->widget() : nullptr;
    const int anchor_offset = anchor ? anchor->y() - _window._scroll->verticalScrollBar()->value() : 0;
    // Each message goes in at a rising index, so the page keeps its order above the bubbles
    // already shown.
    int at = 0;
    for (const auto& m : page) {
        const BubbleRole role = m.role == "user" ? BubbleRole::User : BubbleRole::Assistant;
        _window._messages_layout->insertWidget(
            at++, _bubble_for(int(role), shown_text(m).toStdString(), m.time_ms));
    }
    if (!page.empty()) _oldest = page.front().position;
    // The messages that were in view stay where they were once the new ones have their height.
    QPointer<QWidget> guarded(anchor);
    // After insertion the layout is activated so that y() is current, then the bar is moved by the
    // height added. For example, an anchor at y 0 with value 0 that ends up at y 2400 gives a
    // value of 2400.
    QTimer::singleShot(0, this, [this, guarded, anchor_offset] {
        if (guarded) {
            _window._messages_layout->activate();
            _window._scroll->verticalScrollBar()->setValue(guarded->y() - anchor_offset);
        }
        _loading = false;
    });
    // Without an anchor there is nothing to restore, so loading ends at once.
    if (!guarded) _loading = false;
    return !page.empty();
}

bool ChatHistory::load_newer() {
    if (!_kept || _kept->id() == 0 || _newest < 0 || _loading) return false;
    // Asking for the page below _newest + 1 + PAGE covers positions up to _newest + PAGE. For
    // example, _newest 29 gives 60, so positions 30 to 59. Positions already shown are skipped.
    const auto page = _archive->messages(_kept->id(), _newest + 1 + PAGE, PAGE);
    bool added = false;
    for (const auto& m : page) {
        if (m.position <= _newest) continue;
        const BubbleRole role = m.role == "user" ? BubbleRole::User : BubbleRole::Assistant;
        _window._messages_layout->insertWidget(
            _window._messages_layout->count() - 1,
            _bubble_for(int(role), shown_text(m).toStdString(), m.time_ms));
        _newest = m.position;
        added = true;
    }
    return added;
}

void ChatHistory::_on_scroll(int value) {
    QScrollBar* bar = _window._scroll->verticalScrollBar();
    // maximum() > 0 keeps a view that cannot scroll from paging. At the bottom, newer messages
    // load only if stored ones lie past _newest.
    if (value == bar->minimum() && bar->maximum() > 0) {
        load_older();
    } else if (value == bar->maximum() && _kept && _kept->id() != 0) {
        const auto s = _archive->conversation(_kept->id());
        if (s && _newest < s->message_count - 1) load_newer();
    }
}

void ChatHistory::new_conversation() {
    if (_drawer) _drawer->close_drawer();
    _window._clear_chat();
}

// Drawer current 0 means no conversation is marked.
void ChatHistory::cleared() {
    _remove_action_row();
    _oldest = _newest = -1;
    _editing_from = -1;
    if (_drawer) _drawer->set_current(0);
}

// When editing, the stored messages from the edited question on are dropped together with their
// bubbles before the new question is sent. Otherwise, if newer stored messages are not shown, the
// conversation is reshown at its newest so the new message follows them.
void ChatHistory::before_send() {
    if (!_kept) return;
    _remove_action_row();
    if (_editing_from >= 0) {
        _kept->drop_from(_editing_from);
        _remove_last_exchange_bubbles();
        _newest = _editing_from - 1;
        _editing_from = -1;
        return;
    }
    // A message goes after the newest one: the window shows them before it is added.
    if (_kept->id() != 0) {
        const auto s = _archive->conversation(_kept->id());
        if (s && _newest < s->message_count - 1) show_conversation(_kept->id(), -1);
    }
}

// Once the reply is stored, _newest is set to the last stored position and the action row is
// rebuilt under it.
void ChatHistory::reply_ended() {
    if (!_kept || _kept->id() == 0) return;
    const auto s = _archive->conversation(_kept->id());
    if (s) _newest = s->message_count - 1;
    _add_action_row();
}

// The text shown so far is stored with its ending before the usual end-of-reply handling runs.
void ChatHistory::reply_stopped(const QString& shown) {
    if (!_kept) return;
    _kept->record_unfinished(shown.toStdString(), api::MessageEnd::Stopped);
    reply_ended();
}

void ChatHistory::reply_failed(const QString& shown) {
    if (!_kept) return;
    _kept->record_unfinished(shown.toStdString(), api::MessageEnd::Failed);
    reply_ended();
}

// Any earlier row is removed first, so there is at most one. The row needs the last two stored
// messages to be a question followed by a reply.
void ChatHistory::_add_action_row() {
    _remove_action_row();
    if (!_kept || _kept->id() == 0) return;
    const auto last = _archive->messages(_kept->id(), -1, 2);
    if (last.size() < 2 || last.back().role != "assistant" || last.front().role != "user") return;
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("lastExchangeActions"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(28, 0, 0, 0);
    layout->setSpacing(8);
    auto* again = new QPushButton(QStringLiteral("↻ 重新生成"), row);
    again->setObjectName(QStringLiteral("regenerateButton"));
    again->setToolTip(QStringLiteral("让 Lumo 重新回答上一个问题"));
    auto* edit = new QPushButton(QStringLiteral("✎ 编辑提问"), row);
    edit->setObjectName(QStringLiteral("editQuestionButton"));
    edit->setToolTip(QStringLiteral("修改上一个问题后重新发送"));
    for (QPushButton* b : {again, edit}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QString::fromUtf8(SMALL_BUTTON_STYLE));
        layout->addWidget(b);
    }
    layout->addStretch();
    connect(again, &QPushButton::clicked, this, &ChatHistory::regenerate);
    connect(edit, &QPushButton::clicked, this, &ChatHistory::edit_last_question);
    _window._messages_layout->insertWidget(_window._messages_layout->count() - 1, row);
    _actions = row;
}

void ChatHistory::_remove_action_row() {
    if (!_actions) return;
    _window._messages_layout->removeWidget(_actions);
    _actions->hide();
    _actions->deleteLater();
    _actions = nullptr;
}

// Walks back from the item before the layout's final one, deleting each widget, including
// assistant, system and action-row widgets, until it has deleted the first bubble whose view has
// the User role. Items without a widget are skipped.
void ChatHistory::_remove_last_exchange_bubbles() {
    QVBoxLayout* layout = _window._messages_layout;
    for (int i = layout->count() - 2; i >= 0; --i) {
        QLayoutItem* item = layout->itemAt(i);
        QWidget* w = item ? item->widget() : nullptr;
        if (!w) continue;
        auto* browser = w->findChild<MarkdownBrowser*>();
        const bool user = browser && browser->role() == BubbleRole::User;
        layout->takeAt(i);
        w->hide();
        w->deleteLater();
        delete item;
        if (user) break;
    }
}

// Refused while a reply streams. If drop_from fails, the bubbles stay but the action row is
// already gone. Otherwise the question is put back in the input and sent again.
void ChatHistory::regenerate() {
    if (!_kept || _kept->id() == 0 || _window._streaming) return;
    const auto last = _archive->messages(_kept->id(), -1, 2);
    if (last.size() < 2 || last.front().role != "user" || last.back().role != "assistant") return;
    const int position = last.front().position;
    const QString question = QString::fromStdString(last.front().text);
    _remove_action_row();
    if (!_kept->drop_from(position)) return;
    _remove_last_exchange_bubbles();
    _newest = position - 1;
    _window._input->setPlainText(question);
    _window._send_message();
}

// Only records which position to replace: the stored messages stay until before_send drops them.
void ChatHistory::edit_last_question() {
    if (!_kept || _kept->id() == 0 || _window._streaming) return;
    const auto last = _archive->messages(_kept->id(), -1, 2);
    if (last.size() < 2 || last.front().role != "user") return;
    _editing_from = last.front().position;
    _window._input->setPlainText(QString::fromStdString(last.front().text));
    _window._input->setFocus();
    _window._input->moveCursor(QTextCursor::End);
    // The row's buttons are hidden and a note and a cancel button are put at its front. Cancel
    // forgets the edit, clears the input and rebuilds a fresh row, which removes this one.
    if (_actions) {
        for (QPushButton* b : _actions->findChildren<QPushButton*>()) b->hide();
        auto* note = new QLabel(QStringLiteral("正在编辑上一个问题，发送后替换它和它的回答"), _actions);
        note->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 11px; background: transparent;"));
        auto* cancel = new QPushButton(QStringLiteral("取消"), _actions);
        cancel->setStyleSheet(QString::fromUtf8(SMALL_BUTTON_STYLE));
        cancel->setCursor(Qt::PointingHandCursor);
        auto* layout = static_cast<QHBoxLayout*>(_actions->layout());
        layout->insertWidget(0, note);
        layout->insertWidget(1, cancel);
        connect(cancel, &QPushButton::clicked, this, [this] {
            _editing_from = -1;
            _window._input->clear();
            _add_action_row();
        });
    }
}

}  // namespace lumora::ui
