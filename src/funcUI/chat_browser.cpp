// The chat's message view: a bubble's Markdown text view, paced while a reply streams, and the
// window's column of bubbles (user, assistant with its toolbar and code buttons, system notes).
#include "funcUI/chat_browser.h"

#include <Qsci/qsciscintilla.h>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "funcUI/agent_chat.h"
#include "funcUI/logEditor.h"
#include "funcUI/service_panel.h"
#include "platform/clock.h"
#include "platform/text_util.h"

Q_DECLARE_LOGGING_CATEGORY(lcAgentChat)

namespace lumora::ui {

namespace {

// The current time as HH:mm in a 40 px label, right-aligned beside user bubbles and left-aligned
// in the assistant toolbar.
QLabel* time_label(bool align_right) {
    auto* label = new QLabel(clock::now().toString(QStringLiteral("HH:mm")));
    label->setStyleSheet(QStringLiteral("color: #585b70; font-size: 10px; background: transparent;"));
    label->setFixedWidth(40);
    label->setAlignment((align_right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return label;
}

}  // namespace

// A square "AI" label whose corner radius is half its side, so the badge is round (size 20 gives
// radius 10).
QLabel* ai_badge(int size, int font_px) {
    auto* icon = new QLabel(QStringLiteral("AI"));
    icon->setFixedSize(size, size);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #89b4fa, "
                                       "stop:1 #74c7ec); color: #1e1e2e; font-size: %1px; font-weight: bold; "
                                       "border-radius: %2px;")
                            .arg(font_px)
                            .arg(size / 2));
    return icon;
}

// ---- MarkdownBrowser --------------------------------------------------------------------

MarkdownBrowser::MarkdownBrowser(BubbleRole role, QWidget* parent)
    : QTextBrowser(parent), _role(role), _renderer(document()) {
    // Streamed text is appended many times; with undo off, none of it builds up undo history.
    document()->setUndoRedoEnabled(false);
    document()->setDocumentMargin(0);
    setReadOnly(true);
    // Clicks are handled by the anchorClicked handler below instead of the browser navigating
    // itself.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No scroll bars: fit_height grows the view to its content, which the Fixed vertical policy
    // below relies on.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Installs the default elapsed-timer clock.
    set_pacing_clock(nullptr);
    _frame_timer.setSingleShot(true);
    _frame_timer.setTimerType(Qt::PreciseTimer);
    connect(&_frame_timer, &QTimer::timeout, this, &MarkdownBrowser::render_if_due);
    // Only links that pass is_openable_link are opened; any other scheme is refused and logged.
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (is_openable_link(url)) {
            open_link(url);
        } else {
            qCWarning(lcAgentChat).noquote()
                << QStringLiteral("拒绝打开链接（协议不受支持）: %1").arg(url.scheme());
        }
    });
}

// A null clock is replaced by an elapsed timer started now; the shared_ptr keeps the timer alive
// in every copy of the lambda. The next render time is reset because it was measured on the old
// clock.
void MarkdownBrowser::set_pacing_clock(std::function<qint64()> now_ms) {
    if (!now_ms) {
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        now_ms = [since] { return since->elapsed(); };
    }
    _clock = std::move(now_ms);
    _next_render_ms = 0;
}

// Replaces the whole text and renders it at once through finish, with no pacing; the layout is
// reset first so the view text is rebuilt from this source alone.
void MarkdownBrowser::set_markdown_source(const QString& source) {
    _source = source;
    _layout.reset();
    _view_text = _layout.append(source);
    _frame_timer.stop();
    _renderer.reset();
    _renderer.finish(_view_text);
    _shown = _view_text.size();
    fit_height();
    emit content_rendered();
}

// Empty text changes nothing and schedules nothing. When everything was already shown, the wait is
// timed from this first unshown text.
void MarkdownBrowser::append_markdown(const QString& text) {
    if (text.isEmpty()) return;
    if (_shown == _view_text.size()) _waiting_since_ms = _clock();
    _source += text;
    _view_text += _layout.append(text);
    _schedule();
}

// Renders all pending text at once, but only if a render is pending; unlike finish it does not
// call the renderer's finish, so streaming can go on.
void MarkdownBrowser::flush() {
    if (!_frame_timer.isActive()) return;
    _frame_timer.stop();
    _render_upto(_view_text.size());
    emit content_rendered();
}

// The final render: the renderer's finish runs on all the view text whether or not a frame was
// pending.
void MarkdownBrowser::finish() {
    _frame_timer.stop();
    _renderer.finish(_view_text);
    _shown = _view_text.size();
    fit_height();
    emit content_rendered();
}

// Clears the source, so copying a placeholder copies nothing; the text goes straight into the
// document, bypassing the renderer and the pacing.
void MarkdownBrowser::show_placeholder(const QString& text) {
    _source.clear();
    _view_text.clear();
    _layout.reset();
    _shown = 0;
    _frame_timer.stop();
    _renderer.reset();
    render_markdown(document(), text);
    fit_height();
}

// The earliest time is one frame after waiting began, or the time the last render's cost allows,
// whichever is later. If the pending text looks cheap, the wait stretches to MAX_WAIT_MS after
// waiting began so more text is batched. For example, 50 chars at 100 ns cost 5000 ns; if
// RENDER_BUDGET times that is still below the last render's cost, the text waits.
qint64 MarkdownBrowser::_due_ms() const {
    const qint64 due = std::max(_waiting_since_ms + FRAME_MS, _next_render_ms);
    // Until part of the reply is stable the bubble knows no cost per character yet.
    const double per_char_ns = _renderer.stable_ns_per_char();
    const double new_text_ns = (_view_text.size() - _shown) * per_char_ns;
    if (per_char_ns <= 0 || new_text_ns * RENDER_BUDGET >= _last_cost_ns) return due;
    return std::max(due, _waiting_since_ms + MAX_WAIT_MS);
}

void MarkdownBrowser::_schedule() {
    // Appended text mostly leaves the time as it was: the timer is set again only when the
    // time moves.
    const qint64 due = _due_ms();
    if (_frame_timer.isActive() && due == _armed_ms) return;
    _armed_ms = due;
    // The remaining delay, clamped to 0 when the due time has already passed.
    _frame_timer.start(int(std::max<qint64>(0, due - _clock())));
}

// The timer's slot. It stops when nothing is pending. If it fires before the due time (the due
// time moved later after arming), it re-arms instead of rendering.
void MarkdownBrowser::render_if_due() {
    if (_shown == _view_text.size()) {
        _frame_timer.stop();
        return;
    }
    if (_clock() < _due_ms()) {
        if (!_frame_timer.isActive()) _schedule();
        return;
    }
    _frame_timer.stop();
    _render();
}

void MarkdownBrowser::_render() {
    // A frame takes in about what a whole render handles in an eighth of a frame (up to a line end),
    // between MIN_ and MAX_CHARS_PER_FRAME characters, so text that arrives all at once is
    // shown over several frames instead of stalling one. Before part of the reply is stable,
    // the last render's cost per character stands in for that of a whole render.
    double per_char_ns = _renderer.stable_ns_per_char();
    // With no stable cost yet, the last render's time divided by the characters it showed is used.
    if (per_char_ns <= 0 && _shown > 0) per_char_ns = double(_last_cost_ns) / _shown;
    // For example, a 16 ms frame at 2000 ns per char gives 16e6 / 8 / 2000 = 1000 characters
    // before clamping; with no cost known at all, only the minimum is taken.
    const int chars = per_char_ns > 0 ? std::clamp(int(FRAME_MS * 1e6 / 8 / per_char_ns), MIN_CHARS_PER_FRAME,
                                                   MAX_CHARS_PER_FRAME)
                                      : MIN_CHARS_PER_FRAME;
    int upto = _view_text.size();
    // The cut moves forward to the first newline at or after _shown + chars, so a frame ends on a
    // line end; with no later newline, everything pending is rendered.
    if (upto - _shown > chars) {
        const int nl = _view_text.indexOf(QLatin1Char('\n'), _shown + chars);
        if (nl >= 0) upto = nl + 1;
    }
    _render_upto(upto);
    // Text is still left, so the wait restarts now and the next frame is scheduled.
    if (_shown < _view_text.size()) {
        _waiting_since_ms = _clock();
        _schedule();
    }
    emit content_rendered();
}

// Times the render together with the height fit, and renders only the prefix up to `upto`.
void MarkdownBrowser::_render_upto(int upto) {
    QElapsedTimer cost;
    cost.start();
    _renderer.render(upto == _view_text.size() ? _view_text : _view_text.left(upto));
    _shown = upto;
    fit_height();
    _last_cost_ns = cost.nsecsElapsed();
    // The wait is the cost times RENDER_COST_FACTOR, rounded up to whole ms. A 3.2 ms cost with
    // factor 2 gives (6400000 + 999999) / 1000000 = 7 ms, and the next render comes no sooner than
    // one frame or that wait.
    const qint64 wait_ms = (_last_cost_ns * RENDER_COST_FACTOR + 999999) / 1000000;
    _next_render_ms = _clock() + std::max<qint64>(FRAME_MS, wait_ms);
}

void MarkdownBrowser::fit_height() {
    // The layout of the document gives the height; no event processing is needed (a nested
    // event loop here could clear the conversation under the caller).
    const QMargins m = contentsMargins();
    int width = viewport()->width();
    // Before the view is shown, or while its width is 0, the layout width is the maximum width
    // (480 when unlimited) minus the side margins; a user view (max 340) lays out at 340 minus its
    // margins.
    if (!testAttribute(Qt::WA_WState_ExplicitShowHide) || width <= 0 || !isVisible())
        width = (maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : 480) - m.left() - m.right();
    // Setting the width lays out the whole document again, even when it does not change.
    if (document()->textWidth() != std::max(1, width)) document()->setTextWidth(std::max(1, width));
    // Remembered so resizeEvent refits only when the width really changes.
    _fitted_width = width;
    // The view's margins hold its padding (10 px above and below) and border.
    const int height = std::max(36, int(std::ceil(document()->size().height())) + m.top() + m.bottom());
    // A fixed height, never below 36 px, so the column's layout gives the view exactly its
    // content's height.
    setFixedHeight(height);
}

// Height-only resizes, such as the ones setFixedHeight causes, skip the refit; only a new viewport
// width lays the document out again.
void MarkdownBrowser::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    if (viewport()->width() != _fitted_width) fit_height();
}

// ---- the window's message column -------------------------------------------------------

void AgentChatBubble::_build_message_view(QWidget* container, QVBoxLayout* layout) {
    _scroll = new QScrollArea(container);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollBar:vertical { width: 6px; margin: 4px 2px; background: transparent; }"
        "QScrollBar::handle:vertical { background: rgba(137, 180, 250, 77); border-radius: 3px; min-height: "
        "30px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(137, 180, 250, 128); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    // The column holding every bubble, at most 520 px wide inside the scroll area.
    _messages = new QWidget;
    _messages->setObjectName(QStringLiteral("messageColumn"));
    _messages->setStyleSheet(QStringLiteral("#messageColumn { background: transparent; }"));
    _messages->setMaximumWidth(520);
    _messages_layout = new QVBoxLayout(_messages);
    _messages_layout->setContentsMargins(4, 8, 4, 8);
    _messages_layout->setSpacing(8);
    // A trailing stretch keeps bubbles at the top; _append_message always inserts before it.
    _messages_layout->addStretch();
    _scroll->setWidget(_messages);
    _scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    layout->addWidget(_scroll, 1);
}

QWidget* AgentChatBubble::_create_bubble(BubbleRole role, const QString& text, bool show_time) {
    auto* bubble = new QFrame;
    bubble->setStyleSheet(QStringLiteral("QFrame { background: transparent; border: none; }"));
    // Assistant bubbles may be 500 px wide, the others 360; the view inside stays narrower (480 or
    // 340) to leave room for the row's spacing.
    bubble->setMaximumWidth(role == BubbleRole::Assistant ? 500 : 360);
    auto* row = new QHBoxLayout(bubble);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto* browser = new MarkdownBrowser(role);
    browser->setMaximumWidth(role == BubbleRole::User ? 340 : 480);
    // Links readable on the bubble's own background.
    if (role == BubbleRole::User) browser->document()->setProperty(kLinkColourProperty, QColor("#1e1e2e"));
    switch (role) {
        case BubbleRole::User:
            browser->setStyleSheet(QStringLiteral(
                "QTextBrowser { background: #7aa2f7; color: #1e1e2e; font-size: 14px; border-radius: 16px; "
                "border: none; padding: 10px 14px; }"));
            break;
        case BubbleRole::Assistant:
            browser->setStyleSheet(QStringLiteral(
                "QTextBrowser { background: #2a2a3e; color: #cdd6f4; font-size: 14px; border-radius: 14px; "
                "border: 1px solid #3d3d5c; padding: 10px 14px; }"));
            break;
        case BubbleRole::System:
            browser->setStyleSheet(QStringLiteral(
                "QTextBrowser { color: #fab387; font-size: 12px; padding: 8px 16px; border: none; "
                "background: rgba(250, 179, 135, 26); border-radius: 12px; }"));
            break;
    }
    // The text is rendered first, so the centring below applies to the blocks that rendering
    // produced.
    browser->set_markdown_source(text);
    if (role == BubbleRole::System) {
        QTextCursor all(browser->document());
        all.select(QTextCursor::Document);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignCenter);
        all.mergeBlockFormat(centred);
    }

    // User: view, optional time and a stretch. Assistant: a wrapper column with a toolbar (badge,
    // hidden copy button, optional time) above the view. System: the view between two stretches.
    if (role == BubbleRole::User) {
        row->addWidget(browser);
        if (show_time) row->addWidget(time_label(true));
        row->addStretch();
    } else if (role == BubbleRole::Assistant) {
        auto* wrapper = new QWidget;
        wrapper->setMaximumWidth(490);
        auto* column = new QVBoxLayout(wrapper);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* toolbar = new QHBoxLayout;
        toolbar->setSpacing(8);
        toolbar->addWidget(ai_badge(20, 9));
        auto* copy = new QPushButton(QStringLiteral("复制"));
        copy->setFixedSize(40, 20);
        copy->setCursor(Qt::PointingHandCursor);
        copy->setStyleSheet(
            QStringLiteral("QPushButton { color: #6c7086; font-size: 10px; border: none; padding: 0 4px; "
                           "background: transparent; }"
                           "QPushButton:hover { color: #89b4fa; }"));
        copy->hide();
        toolbar->addWidget(copy);
        if (show_time) toolbar->addWidget(time_label(false));
        toolbar->addStretch();
        column->addLayout(toolbar);
        column->addWidget(browser);
        // Kept on the view so _copy_markdown and _add_code_actions can reach the bubble's wrapper
        // and copy button.
        browser->wrapper = wrapper;
        browser->copy_button = copy;
        // The click does nothing once the view has been deleted.
        QPointer<MarkdownBrowser> guarded(browser);
        connect(copy, &QPushButton::clicked, this, [this, guarded] {
            if (guarded) _copy_markdown(guarded);
        });
        wrapper->installEventFilter(this);
        // A reply takes the column's width from its first chunk on: tables and code are laid
        // out once, not squeezed while streaming and widened at the end.
        wrapper->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        row->addWidget(wrapper, 1);
    } else {
        row->addStretch();
        row->addWidget(browser);
        row->addStretch();
    }
    // Every render asks the column to scroll to the bottom.
    connect(browser, &MarkdownBrowser::content_rendered, this, &AgentChatBubble::_scroll_to_bottom);
    QPointer<MarkdownBrowser> guarded(browser);
    // Refits the height on the next event-loop turn, once the bubble sits in the layout and has
    // its real width.
    QTimer::singleShot(0, browser, [this, guarded] {
        if (guarded) _adjust_browser_height(guarded);
    });
    return bubble;
}

MarkdownBrowser* AgentChatBubble::_append_message(BubbleRole role, const QString& text, bool show_time,
                                                  bool skip_anim) {
    QWidget* bubble = _create_bubble(role, text, show_time);
    // Inserted before the trailing stretch (the last item).
    _messages_layout->insertWidget(_messages_layout->count() - 1, bubble);
    // Unless skipped, the bubble fades in from opacity 0 to 1 over 250 ms, and the effect is
    // removed when the fade ends.
    if (!skip_anim) {
        ++_animation_count;
        auto* effect = new QGraphicsOpacityEffect(bubble);
        effect->setOpacity(0.0);
        bubble->setGraphicsEffect(effect);
        auto* anim = new QPropertyAnimation(effect, "opacity", bubble);
        anim->setDuration(250);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> guarded(bubble);
        connect(anim, &QPropertyAnimation::finished, bubble, [guarded] {
            if (guarded) guarded->setGraphicsEffect(nullptr);
        });
        // The animation deletes itself when done; it is also parented to the bubble, so it goes if
        // the bubble goes first.
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    _scroll_to_bottom();
    // The view created in _create_bubble is the bubble's only MarkdownBrowser.
    return bubble->findChild<MarkdownBrowser*>();
}

void AgentChatBubble::_adjust_browser_height(MarkdownBrowser* browser) {
    if (browser) browser->fit_height();
}

// Copies the Markdown source, not the rendered text; an empty source leaves the clipboard
// unchanged. It then shows "copied" feedback on a visible wrapper button.
void AgentChatBubble::_copy_markdown(MarkdownBrowser* browser) {
    if (!browser) return;
    if (!browser->markdown_source().isEmpty())
        QGuiApplication::clipboard()->setText(browser->markdown_source(), QClipboard::Clipboard);
    if (!browser->wrapper) return;
    // The first visible button of the wrapper: the copy button while the pointer is there.
    QPushButton* shown = nullptr;
    for (QPushButton* b : browser->wrapper->findChildren<QPushButton*>())
        if (b->isVisible()) {
            shown = b;
            break;
        }
    if (!shown) return;
    const QString old_text = shown->text();
    const QString old_style = shown->styleSheet();
    shown->setText(QStringLiteral("已复制"));
    QString copied_style = old_style;
    // Both the hover and the normal grey turn green while the button reads "copied".
    shown->setStyleSheet(copied_style.replace(QStringLiteral("#89b4fa"), QStringLiteral("#a6e3a1"))
                             .replace(QStringLiteral("#6c7086"), QStringLiteral("#a6e3a1")));
    QPointer<QPushButton> guarded(shown);
    // After 1500 ms the old text and style return, but only if the button still exists.
    QTimer::singleShot(1500, shown, [guarded, old_text, old_style] {
        if (!guarded) return;
        guarded->setText(old_text);
        guarded->setStyleSheet(old_style);
    });
}

// Only assistant bubbles have a wrapper, so other views, and an empty block list, get no row.
void AgentChatBubble::_add_code_actions(MarkdownBrowser* browser,
                                        const std::vector<std::pair<QString, QString>>& code_blocks) {
    if (!browser || !browser->wrapper || code_blocks.empty()) return;
    auto* row_widget = new QWidget;
    row_widget->setObjectName(QStringLiteral("codeActions"));
    // The buttons wrap onto further rows rather than shrink past their text: a reply with many
    // code blocks keeps every button readable inside the bubble.
    auto* rows = new QVBoxLayout(row_widget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    constexpr int kSpacing = 6;
    // The wrapper's maximum width (490 px) is the width of each row.
    const int budget = browser->wrapper->maximumWidth();
    QHBoxLayout* row = nullptr;
    int used = 0;
    // A greedy fill: a new row starts when there is none or when the widget would pass the budget.
    // With a budget of 490, 400 used and a 90 px button, 400 + 6 + 90 = 496 starts a new row; a
    // widget wider than the budget still goes alone on its own row.
    const auto place = [&](QWidget* w) {
        w->ensurePolished();
        const int width = w->sizeHint().width();
        if (!row || (used > 0 && used + kSpacing + width > budget)) {
            if (row) row->addStretch();
            row = new QHBoxLayout;
            row->setSpacing(kSpacing);
            rows->addLayout(row);
            used = 0;
        }
        row->addWidget(w);
        used += (used > 0 ? kSpacing : 0) + width;
    };
    auto* label = new QLabel(QStringLiteral("Code:"), row_widget);
    label->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 11px; background: transparent;"));
    place(label);
    for (const auto& [language, code] : code_blocks) {
        auto* button = new QPushButton(
            (language.isEmpty() ? QStringLiteral("code") : language) + QStringLiteral(" ▶"), row_widget);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral(
            "QPushButton { color: #89b4fa; font-size: 11px; border: 1px solid rgba(137, 180, 250, 40); "
            "border-radius: 10px; padding: 2px 8px; background: transparent; }"
            "QPushButton:hover { background: rgba(137, 180, 250, 15); }"));
        // The button never shrinks below its text's width.
        button->setMinimumWidth(button->sizeHint().width());
        // The lambda keeps its own copies of the language and the code.
        const QString lang = language;
        const QString body = code;
        connect(button, &QPushButton::clicked, this,
                [this, lang, body] { _open_code_in_editor(lang, body); });
        place(button);
    }
    // Never null here: the label has already started the first row.
    row->addStretch();
    // The row goes under the view in the wrapper's column.
    static_cast<QVBoxLayout*>(browser->wrapper->layout())->addWidget(row_widget);
    _scroll_to_bottom();
}

void AgentChatBubble::_open_code_in_editor(const QString& language, const QString& code) {
    // An open editor window is reused; a new one opens when there is none or it is hidden, and it
    // deletes itself on close.
    if (!_code_editor_window || !_code_editor_window->isVisible()) {
        auto* editor = new LogEditWindow(_manager, nullptr, QStringLiteral("对话"));
        editor->setAttribute(Qt::WA_DeleteOnClose);
        _code_editor_window = editor;
        editor->show();
    }
    LogEditWindow* editor = _code_editor_window;
    editor->raise();
    // Switches to tab 1 and keeps current_tab in step with it.
    editor->tab_widget->setCurrentIndex(1);
    editor->current_tab = 1;
    // The block's language is mapped to an editor language; if the combo has no match, the current
    // language stays.
    const int index = editor->lang_combo->findText(editor_language_for(language));
    if (index >= 0) editor->lang_combo->setCurrentIndex(index);
    editor->code_editor->setText(text::strip(code));
}

// The trailing stretch has no widget and is skipped; each bubble gives its one view.
QList<MarkdownBrowser*> AgentChatBubble::message_views() const {
    QList<MarkdownBrowser*> views;
    for (int i = 0; i < _messages_layout->count(); ++i)
        if (QWidget* w = _messages_layout->itemAt(i)->widget())
            if (auto* b = w->findChild<MarkdownBrowser*>()) views.append(b);
    return views;
}

// Scrolls after 50 ms so the layout has grown the column before the maximum is read; the scroll
// area is guarded in case it is gone by then.
void AgentChatBubble::_scroll_to_bottom() {
    QPointer<QScrollArea> scroll(_scroll);
    QTimer::singleShot(50, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

}  // namespace lumora::ui
