#include "funcUI/agent_chat.h"

#include <Qsci/qsciscintilla.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <exception>

#include "api/agent_runtime.h"
#include "funcUI/ball_box.h"
#include "funcUI/chat_history.h"
#include "funcUI/logEditor.h"
#include "funcUI/mcp_dialog.h"
#include "platform/clock.h"
#include "platform/desktop/x11.h"
#include "platform/text_util.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcAgentChat, "agent_chat")

namespace lumora::ui {

namespace {

using lumora::text::q;

const char* const kNothingRecognised = "（图片中没有识别到文字）";

using text::error_text;

QLabel* time_label(bool align_right) {
    auto* label = new QLabel(clock::now().toString(QStringLiteral("HH:mm")));
    label->setStyleSheet(QStringLiteral("color: #585b70; font-size: 10px; background: transparent;"));
    label->setFixedWidth(40);
    label->setAlignment((align_right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return label;
}

QLabel* round_icon(int size, int font_px) {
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

}  // namespace

// ---- MarkdownBrowser --------------------------------------------------------------------

MarkdownBrowser::MarkdownBrowser(BubbleRole role, QWidget* parent)
    : QTextBrowser(parent), _role(role), _renderer(document()) {
    document()->setUndoRedoEnabled(false);
    document()->setDocumentMargin(0);
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    set_pacing_clock(nullptr);
    _frame_timer.setSingleShot(true);
    _frame_timer.setTimerType(Qt::PreciseTimer);
    connect(&_frame_timer, &QTimer::timeout, this, &MarkdownBrowser::render_if_due);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (is_openable_link(url)) {
            open_link(url);
        } else {
            qCWarning(lcAgentChat).noquote()
                << QStringLiteral("拒绝打开链接（协议不受支持）: %1").arg(url.scheme());
        }
    });
}

void MarkdownBrowser::set_pacing_clock(std::function<qint64()> now_ms) {
    if (!now_ms) {
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        now_ms = [since] { return since->elapsed(); };
    }
    _clock = std::move(now_ms);
    _next_render_ms = 0;
}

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

void MarkdownBrowser::append_markdown(const QString& text) {
    if (text.isEmpty()) return;
    if (_shown == _view_text.size()) _waiting_since_ms = _clock();
    _source += text;
    _view_text += _layout.append(text);
    _schedule();
}

void MarkdownBrowser::flush() {
    if (!_frame_timer.isActive()) return;
    _frame_timer.stop();
    _render_upto(_view_text.size());
    emit content_rendered();
}

void MarkdownBrowser::finish() {
    _frame_timer.stop();
    _renderer.finish(_view_text);
    _shown = _view_text.size();
    fit_height();
    emit content_rendered();
}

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
    _frame_timer.start(int(std::max<qint64>(0, due - _clock())));
}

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
    if (per_char_ns <= 0 && _shown > 0) per_char_ns = double(_last_cost_ns) / _shown;
    const int chars = per_char_ns > 0 ? std::clamp(int(FRAME_MS * 1e6 / 8 / per_char_ns), MIN_CHARS_PER_FRAME,
                                                   MAX_CHARS_PER_FRAME)
                                      : MIN_CHARS_PER_FRAME;
    int upto = _view_text.size();
    if (upto - _shown > chars) {
        const int nl = _view_text.indexOf(QLatin1Char('\n'), _shown + chars);
        if (nl >= 0) upto = nl + 1;
    }
    _render_upto(upto);
    if (_shown < _view_text.size()) {
        _waiting_since_ms = _clock();
        _schedule();
    }
    emit content_rendered();
}

void MarkdownBrowser::_render_upto(int upto) {
    QElapsedTimer cost;
    cost.start();
    _renderer.render(upto == _view_text.size() ? _view_text : _view_text.left(upto));
    _shown = upto;
    fit_height();
    _last_cost_ns = cost.nsecsElapsed();
    const qint64 wait_ms = (_last_cost_ns * RENDER_COST_FACTOR + 999999) / 1000000;
    _next_render_ms = _clock() + std::max<qint64>(FRAME_MS, wait_ms);
}

void MarkdownBrowser::fit_height() {
    // The layout of the document gives the height; no event processing is needed (a nested
    // event loop here could clear the conversation under the caller).
    const QMargins m = contentsMargins();
    int width = viewport()->width();
    if (!testAttribute(Qt::WA_WState_ExplicitShowHide) || width <= 0 || !isVisible())
        width = (maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : 480) - m.left() - m.right();
    // Setting the width lays out the whole document again, even when it does not change.
    if (document()->textWidth() != std::max(1, width)) document()->setTextWidth(std::max(1, width));
    _fitted_width = width;
    // The view's margins hold its padding (10 px above and below) and border.
    const int height = std::max(36, int(std::ceil(document()->size().height())) + m.top() + m.bottom());
    setFixedHeight(height);
}

void MarkdownBrowser::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    if (viewport()->width() != _fitted_width) fit_height();
}

// ---- input box --------------------------------------------------------------------------

ChatInput::ChatInput(QWidget* parent) : QPlainTextEdit(parent) {
    setMinimumHeight(MIN_HEIGHT);
    setMaximumHeight(MAX_HEIGHT);
    setFixedHeight(MIN_HEIGHT);
    setPlaceholderText(QStringLiteral("输入消息... (Shift+Enter 换行)"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A 40 px box with a 2 px border keeps room for one line only with a small margin.
    document()->setDocumentMargin(2);
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInput::_adjust_height);
}

void ChatInput::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & Qt::ShiftModifier)) {
        emit send_requested();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        textCursor().insertText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        emit stop_requested();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInput::_adjust_height() {
    if (_adjusting) return;
    _adjusting = true;
    // QPlainTextEdit's document counts lines; the layout gives pixels.
    const QFontMetrics fm(font());
    double doc_height = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        const int lines = b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
        doc_height += lines * fm.lineSpacing();
    }
    const int h =
        std::clamp(int(doc_height) + 12 + int(document()->documentMargin() * 2), MIN_HEIGHT, MAX_HEIGHT);
    setFixedHeight(h);
    setVerticalScrollBarPolicy(h >= MAX_HEIGHT ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    _adjusting = false;
}

// ---- the window -------------------------------------------------------------------------

QString AgentChatBubble::greeting_for_hour(int hour) {
    if (hour >= 6 && hour <= 11) return QStringLiteral("早上好！");
    if (hour >= 12 && hour <= 13) return QStringLiteral("中午好！");
    if (hour >= 14 && hour <= 17) return QStringLiteral("下午好！");
    if (hour >= 18 && hour <= 21) return QStringLiteral("晚上好！");
    return QStringLiteral("这么晚还没休息？");
}

int AgentChatBubble::meal_window(int m) {
    if (m >= 450 && m <= 510) return 1;
    if (m >= 690 && m <= 750) return 2;
    if (m >= 1050 && m <= 1110) return 3;
    if (m >= 1260 && m <= 1350) return 4;
    return 0;
}

QString AgentChatBubble::meal_note(int window) {
    switch (window) {
        case 1:
            return QStringLiteral("🍳 早餐时间到了，记得吃早餐哦！");
        case 2:
            return QStringLiteral("🍜 午饭时间到啦，别饿着肚子！");
        case 3:
            return QStringLiteral("🍽️ 晚饭时间到了，好好享用晚餐吧！");
        case 4:
            return QStringLiteral("🌙 夜宵时间，不过建议早点休息哦！");
        default:
            return QString();
    }
}

AgentChatBubble::AgentChatBubble(app::ChatSession& session, QWidget* parent, QWidget* floating_ball,
                                 storage::Storage* manager)
    : QWidget(parent), _floating_ball(floating_ball), _manager(manager), _session(&session) {
    connect(_session, &app::ChatSession::agent_building, this, &AgentChatBubble::_show_agent_state);
    connect(_session, &app::ChatSession::agent_ready, this, &AgentChatBubble::_on_agent_ready);
    connect(_session, &app::ChatSession::agent_failed, this, &AgentChatBubble::_on_agent_failed);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WIDTH, HEIGHT);
    setWindowTitle(QStringLiteral("Lumo 小助手"));
    _build_ui();
    _pulse_timer = new QTimer(this);
    connect(_pulse_timer, &QTimer::timeout, this, &AgentChatBubble::_pulse);
    // Meal notes start with a working agent.
    _meal_timer = new QTimer(this);
    _meal_timer->setInterval(MEAL_CHECK_MS);
    connect(_meal_timer, &QTimer::timeout, this, &AgentChatBubble::_check_meal_time);
    _history = new ChatHistory(*this);
    _history->restore();
    _setup_agent();
    _fade_in();
    _pulse_timer->start(800);
}

AgentChatBubble::~AgentChatBubble() {
    _drop_worker();
}

void AgentChatBubble::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kPanelMargin, kPanelMargin, kPanelMargin, kPanelMargin);
    auto* container = new QFrame(this);
    container->setObjectName(QStringLiteral("chatContainer"));
    container->setStyleSheet(QStringLiteral(
        "#chatContainer { background: #1e1e2e; border: 1px solid #3d3d5c; border-radius: 18px; }"));
    outer->addWidget(container);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(8);

    _title_bar = new QWidget(container);
    _title_bar->setCursor(Qt::SizeAllCursor);
    _title_bar->installEventFilter(this);
    auto* title = new QHBoxLayout(_title_bar);
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(12);
    title->addWidget(round_icon(28, 14));
    _status_dot = new QLabel(_title_bar);
    _status_dot->setFixedSize(10, 10);
    _set_dot(QStringLiteral("#555"));
    title->addWidget(_status_dot);
    auto* name = new QLabel(QStringLiteral("Lumo 小助手"), _title_bar);
    name->setStyleSheet(
        QStringLiteral("color: #cdd6f4; font-size: 15px; font-weight: bold; background: transparent;"));
    title->addWidget(name);
    _connection_label = new QLabel(QStringLiteral("正在连接…"), _title_bar);
    _connection_label->setStyleSheet(
        QStringLiteral("color: #6c7086; font-size: 11px; background: transparent;"));
    _connection_label->hide();
    title->addWidget(_connection_label);
    title->addStretch();
    _clear_button = new QPushButton(QStringLiteral("清空"), _title_bar);
    _clear_button->setFixedSize(40, 24);
    _clear_button->setToolTip(QStringLiteral("清空对话历史"));
    _clear_button->setCursor(Qt::PointingHandCursor);
    _clear_button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #6c7086; font-size: 11px; border: 1px solid #45475a; border-radius: 12px; "
        "background: transparent; }"
        "QPushButton:hover { color: #cdd6f4; border-color: #585b70; background: rgba(255, 255, 255, 13); }"));
    connect(_clear_button, &QPushButton::clicked, this, &AgentChatBubble::_clear_chat);
    auto* mcp = new QPushButton(QStringLiteral("MCP"), _title_bar);
    mcp->setObjectName(QStringLiteral("mcp_button"));
    mcp->setFixedSize(44, 24);
    mcp->setToolTip(QStringLiteral("MCP 服务器"));
    mcp->setCursor(Qt::PointingHandCursor);
    mcp->setStyleSheet(_clear_button->styleSheet());
    connect(mcp, &QPushButton::clicked, this, [this] {
        // The session's agent comes from the core's runtime; a test's scripted source has
        // no servers to show.
        auto* runtime = dynamic_cast<app::AgentRuntime*>(&_session->source());
        McpServersDialog dialog(this, runtime ? &runtime->settings() : nullptr, &_session->jobs(),
                                [session = _session] { apply_mcp_config(session); });
        connect(_session, &app::ChatSession::agent_ready, &dialog, &McpServersDialog::refresh);
        dialogs::run(&dialog);
    });
    title->addWidget(mcp);
    title->addWidget(_clear_button);
    _close_button = new QPushButton(QStringLiteral("×"), _title_bar);
    _close_button->setFixedSize(24, 24);
    _close_button->setCursor(Qt::PointingHandCursor);
    _close_button->setStyleSheet(
        QStringLiteral("QPushButton { color: #6c7086; font-size: 18px; font-weight: bold; border: none; "
                       "background: transparent; }"
                       "QPushButton:hover { background: #45475a; color: #f38ba8; border-radius: 12px; }"));
    connect(_close_button, &QPushButton::clicked, this, &QWidget::close);
    title->addWidget(_close_button);
    layout->addWidget(_title_bar);

    auto* separator = new QFrame(container);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral(
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 transparent, stop:0.5 #45475a, "
        "stop:1 transparent); border: none;"));
    layout->addWidget(separator);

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
    _messages = new QWidget;
    _messages->setObjectName(QStringLiteral("messageColumn"));
    _messages->setStyleSheet(QStringLiteral("#messageColumn { background: transparent; }"));
    _messages->setMaximumWidth(520);
    _messages_layout = new QVBoxLayout(_messages);
    _messages_layout->setContentsMargins(4, 8, 4, 8);
    _messages_layout->setSpacing(8);
    _messages_layout->addStretch();
    _scroll->setWidget(_messages);
    _scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    layout->addWidget(_scroll, 1);

    _quick_row = new QWidget(container);
    _quick_layout = new QHBoxLayout(_quick_row);
    _quick_layout->setContentsMargins(0, 0, 0, 0);
    _quick_layout->setSpacing(8);
    layout->addWidget(_quick_row);
    _rebuild_quick_replies();

    auto* input_row = new QHBoxLayout;
    input_row->setSpacing(10);
    _image_button = new QPushButton(QStringLiteral("🖼"), container);
    _image_button->setFixedSize(40, 40);
    _image_button->setToolTip(QStringLiteral("识别图片中的文字"));
    _image_button->setCursor(Qt::PointingHandCursor);
    _image_button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2a2a3e; border: 2px solid #45475a; border-radius: 20px; color: #89b4fa; "
        "font-size: 18px; }"
        "QPushButton:hover { background: #363652; border-color: #585b70; }"
        "QPushButton:pressed { background: #404060; }"));
    connect(_image_button, &QPushButton::clicked, this, &AgentChatBubble::_on_image_button);
    input_row->addWidget(_image_button, 0, Qt::AlignBottom);
    _input = new ChatInput(container);
    _input->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: #2a2a3e; border: 2px solid #45475a; border-radius: 20px; "
        "padding: 7px 20px; color: #cdd6f4; font-size: 14px; }"
        "QPlainTextEdit:focus { border-color: #89b4fa; background: #2d2d44; }"));
    connect(_input, &ChatInput::send_requested, this, &AgentChatBubble::_send_message);
    input_row->addWidget(_input, 1);
    _send_button = new QPushButton(QStringLiteral("▶"), container);
    _send_button->setFixedSize(44, 44);
    _send_button->setCursor(Qt::PointingHandCursor);
    _send_button->setStyleSheet(QStringLiteral(
        "QPushButton { border-radius: 22px; color: #1e1e2e; font-size: 16px; font-weight: bold; border: "
        "none; "
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #89b4fa, stop:1 #74c7ec); }"
        "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #9dc4ff, stop:1 "
        "#89d8f0); }"
        "QPushButton:pressed { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #b4befe, "
        "stop:1 #89b4fa); }"
        "QPushButton:disabled { background: #45475a; color: #6c7086; }"));
    // While a reply streams the button reads "停止" and stops it.
    connect(_send_button, &QPushButton::clicked, this, [this] {
        if (_turn || _ocr_job)
            _stop_reply();
        else
            _send_message();
    });
    connect(_input, &ChatInput::stop_requested, this, &AgentChatBubble::_stop_reply);
    input_row->addWidget(_send_button, 0, Qt::AlignBottom);
    layout->addLayout(input_row);
    setFocusPolicy(Qt::StrongFocus);
}

QString AgentChatBubble::_welcome_text() const {
    const QDateTime now = clock::now();
    const QString greeting = greeting_for_hour(now.time().hour());
    const int window = meal_window(now.time().hour() * 60 + now.time().minute());
    const QString meal = window ? QStringLiteral("\n\n") + meal_note(window) : QString();
    return greeting + QStringLiteral(" 有什么可以帮你的吗？") + meal;
}

// The window greets at once and can be typed in while the session builds the agent; a
// message sent meanwhile waits for it.
void AgentChatBubble::_setup_agent() {
    _append_message(BubbleRole::Assistant, _welcome_text(), true, true);
    _build_generation = _generation;
    _session->ensure_agent();
    _show_agent_state();
}

void AgentChatBubble::_show_agent_state() {
    switch (_session->state()) {
        case app::ChatSession::AgentState::Unavailable:
            _connection_label->hide();
            _set_dot(QStringLiteral("#f38ba8"));
            _append_message(BubbleRole::System,
                            QStringLiteral("⚠️ AI 服务不可用，请检查模型配置。"), true,
                            true);
            break;
        case app::ChatSession::AgentState::Building:
            _connection_label->show();
            break;
        case app::ChatSession::AgentState::Ready:
            _on_agent_ready();
            break;
        case app::ChatSession::AgentState::NotBuilt:
        case app::ChatSession::AgentState::Failed:
            break;
    }
}

void AgentChatBubble::_on_agent_ready() {
    _connection_label->hide();
    const QString notice = _session->take_notice();
    if (!notice.isEmpty()) _append_message(BubbleRole::System, notice);
    // A reply or recognition since the build began owns the dot (busy, or red after an error).
    if (!_streaming && _generation == _build_generation) _set_dot(QStringLiteral("#a6e3a1"));
    _meal_timer->start(MEAL_CHECK_MS);
}

void AgentChatBubble::_on_agent_failed(const QString& error) {
    _connection_label->hide();
    _set_dot(QStringLiteral("#f38ba8"));
    _append_message(BubbleRole::System, QStringLiteral("⚠️ Agent 初始化失败: ") + error, true, true);
}

void AgentChatBubble::_rebuild_service() {
    _append_message(BubbleRole::Assistant, _welcome_text(), true, true);
    _build_generation = _generation;
    _session->rebuild();
    _show_agent_state();
}

void AgentChatBubble::_set_dot(const QString& colour, double opacity) {
    _dot_colour = colour;
    QColor c(colour);
    c.setAlphaF(opacity);
    _status_dot->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, %4); border-radius: 5px;")
                                   .arg(c.red())
                                   .arg(c.green())
                                   .arg(c.blue())
                                   .arg(c.alpha()));
}

void AgentChatBubble::_pulse() {
    _pulse_phase = !_pulse_phase;
    if (_streaming)
        _set_dot(QStringLiteral("#f9e2af"), _pulse_phase ? 0.6 : 1.0);
    else
        _set_dot(QStringLiteral("#f9e2af"), _pulse_phase ? 0.3 : 0.6);
}

void AgentChatBubble::_fade_in() {
    setWindowOpacity(0.0);
    auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
    anim->setDuration(250);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- bubbles ----

QWidget* AgentChatBubble::_create_bubble(BubbleRole role, const QString& text, bool show_time) {
    auto* bubble = new QFrame;
    bubble->setStyleSheet(QStringLiteral("QFrame { background: transparent; border: none; }"));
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
    browser->set_markdown_source(text);
    if (role == BubbleRole::System) {
        QTextCursor all(browser->document());
        all.select(QTextCursor::Document);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignCenter);
        all.mergeBlockFormat(centred);
    }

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
        toolbar->addWidget(round_icon(20, 9));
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
        browser->wrapper = wrapper;
        browser->copy_button = copy;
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
    connect(browser, &MarkdownBrowser::content_rendered, this, &AgentChatBubble::_scroll_to_bottom);
    QPointer<MarkdownBrowser> guarded(browser);
    QTimer::singleShot(0, browser, [this, guarded] {
        if (guarded) _adjust_browser_height(guarded);
    });
    return bubble;
}

MarkdownBrowser* AgentChatBubble::_append_message(BubbleRole role, const QString& text, bool show_time,
                                                  bool skip_anim) {
    QWidget* bubble = _create_bubble(role, text, show_time);
    _messages_layout->insertWidget(_messages_layout->count() - 1, bubble);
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
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    _scroll_to_bottom();
    return bubble->findChild<MarkdownBrowser*>();
}

void AgentChatBubble::_adjust_browser_height(MarkdownBrowser* browser) {
    if (browser) browser->fit_height();
}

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
    shown->setStyleSheet(copied_style.replace(QStringLiteral("#89b4fa"), QStringLiteral("#a6e3a1"))
                             .replace(QStringLiteral("#6c7086"), QStringLiteral("#a6e3a1")));
    QPointer<QPushButton> guarded(shown);
    QTimer::singleShot(1500, shown, [guarded, old_text, old_style] {
        if (!guarded) return;
        guarded->setText(old_text);
        guarded->setStyleSheet(old_style);
    });
}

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
    const int budget = browser->wrapper->maximumWidth();
    QHBoxLayout* row = nullptr;
    int used = 0;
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
        button->setMinimumWidth(button->sizeHint().width());
        const QString lang = language;
        const QString body = code;
        connect(button, &QPushButton::clicked, this,
                [this, lang, body] { _open_code_in_editor(lang, body); });
        place(button);
    }
    row->addStretch();
    static_cast<QVBoxLayout*>(browser->wrapper->layout())->addWidget(row_widget);
    _scroll_to_bottom();
}

void AgentChatBubble::_open_code_in_editor(const QString& language, const QString& code) {
    if (!_code_editor_window || !_code_editor_window->isVisible()) {
        auto* editor = new LogEditWindow(_manager, nullptr, QStringLiteral("对话"));
        editor->setAttribute(Qt::WA_DeleteOnClose);
        _code_editor_window = editor;
        editor->show();
    }
    LogEditWindow* editor = _code_editor_window;
    editor->raise();
    editor->tab_widget->setCurrentIndex(1);
    editor->current_tab = 1;
    const int index = editor->lang_combo->findText(editor_language_for(language));
    if (index >= 0) editor->lang_combo->setCurrentIndex(index);
    editor->code_editor->setText(text::strip(code));
}

// ---- quick replies ----

QList<QPushButton*> AgentChatBubble::quick_replies() const {
    return _quick_row->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void AgentChatBubble::_rebuild_quick_replies() {
    for (QPushButton* b : quick_replies()) delete b;
    while (_quick_layout->count() > 0) delete _quick_layout->takeAt(0);
    const std::shared_ptr<ChatAgent> agent = _session->agent();
    if (!agent) return;
    std::vector<std::string> starters;
    try {
        starters = agent->get_conversation_starters();
    } catch (const std::exception& e) {
        qCWarning(lcAgentChat).noquote() << QStringLiteral("获取快捷回复失败: %1").arg(error_text(e));
        return;
    }
    int n = 0;
    for (const std::string& s : starters) {
        if (n++ == 3) break;
        const QString text = q(s);
        auto* button = new QPushButton(text, _quick_row);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(137, 180, 250, "
            "12), "
            "stop:1 rgba(116, 199, 236, 12)); color: #89b4fa; font-size: 12px; "
            "border: 1px solid rgba(137, 180, 250, 25); border-radius: 14px; padding: 6px 12px; }"
            "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(137, 180, "
            "250, 25), "
            "stop:1 rgba(116, 199, 236, 25)); border: 1px solid rgba(137, 180, 250, 128); }"));
        connect(button, &QPushButton::clicked, this, [this, text] { _on_quick_reply(text); });
        _quick_layout->addWidget(button);
    }
    _quick_layout->addStretch();
}

void AgentChatBubble::_on_quick_reply(const QString& text) {
    _input->setPlainText(text);
    _input->setFocus();
    QTextCursor cursor = _input->textCursor();
    const int dots = text.indexOf(QStringLiteral("..."));
    cursor.setPosition(dots >= 0 ? dots : text.size());
    _input->setTextCursor(cursor);
}

void AgentChatBubble::set_input_text(const QString& text) {
    _input->setPlainText(text);
    _input->setFocus();
    _input->moveCursor(QTextCursor::End);
}

// ---- sending and streaming ----

void AgentChatBubble::_animate_send_button() {
    const QRect g = _send_button->geometry();
    auto* anim = new QPropertyAnimation(_send_button, "geometry", _send_button);
    anim->setDuration(100);
    anim->setStartValue(g);
    anim->setKeyValueAt(0.5, g.adjusted(2, 2, -2, -2));
    anim->setEndValue(g);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void AgentChatBubble::_send_message() {
    const QString text = text::strip(_input->toPlainText());
    if (text.isEmpty() || _streaming) return;
    _input->clear();
    _quick_row->hide();
    _animate_send_button();
    _history->before_send();
    _append_message(BubbleRole::User, text);
    emit message_sent(text);
    const auto state = _session->state();
    if (state != app::ChatSession::AgentState::Ready && state != app::ChatSession::AgentState::Building) {
        _append_message(BubbleRole::System, QStringLiteral("Agent 不可用"));
        return;
    }
    _enter_streaming(true);
    _start_reply(QStringLiteral("正在思考..."), text);
}

void AgentChatBubble::_enter_streaming(bool for_send) {
    _streaming = true;
    _set_dot(QStringLiteral("#f9e2af"));
    if (for_send) {
        _pulse_timer->start(500);
        _send_button->setText(QStringLiteral("停止"));
        _send_button->setToolTip(QStringLiteral("停止回复（Esc）"));
    }
}

void AgentChatBubble::_stop_reply() {
    if (!_turn && !_ocr_job) return;
    QPointer<MarkdownBrowser> target = _turn_view;
    _drop_worker();
    ++_generation;
    if (target) {
        // Nothing arrived yet: the placeholder gives way to the note alone.
        const QString shown = target->markdown_source();
        target->set_markdown_source(shown.isEmpty() ? QStringLiteral("（已停止）")
                                                    : shown + QStringLiteral("\n\n（已停止）"));
        _history->reply_stopped(shown);
    }
    _leave_streaming();
    _set_dot(QStringLiteral("#a6e3a1"));
    _rebuild_quick_replies();
    _quick_row->show();
    _input->setFocus();
}

MarkdownBrowser* AgentChatBubble::_start_reply(const QString& placeholder, const QString& message) {
    MarkdownBrowser* browser = _append_message(BubbleRole::Assistant, placeholder, true, true);
    // The first chunk replaces the placeholder.
    browser->show_placeholder(placeholder);
    _scroll_to_bottom();
    _stream_into(browser, message);
    return browser;
}

void AgentChatBubble::reply_to_dropped_image(const QString& name, const QString& text) {
    _append_message(BubbleRole::User, QStringLiteral("🖼️ 提取图片信息: ") + name);
    if (text::strip(text).isEmpty()) {
        // Nothing to ask the model about.
        _append_message(BubbleRole::Assistant, QString::fromUtf8(kNothingRecognised));
        return;
    }
    _enter_streaming(false);
    _start_reply(QStringLiteral("正在分析图片中的文字..."),
                 QStringLiteral("我上传了一张图片，识别出的文字内容是：\n\n") + text +
                     QStringLiteral("\n\n请帮我分析或回答关于这张图片的问题。"));
}

void AgentChatBubble::_stream_into(MarkdownBrowser* browser, const QString& message) {
    _drop_worker();
    const int generation = ++_generation;
    QPointer<MarkdownBrowser> target(browser);
    app::ChatTurn* turn = _session->send(message);
    if (!turn) {
        _on_stream_error(target, QStringLiteral("Agent 不可用"));
        _leave_streaming();
        return;
    }
    _turn = turn;
    _turn_view = target;
    connect(turn, &app::ChatTurn::chunk_received, this, [this, generation, target](const QString& chunk) {
        if (generation != _generation || !target) return;
        target->append_markdown(chunk);
    });
    connect(turn, &app::ChatTurn::replyFinished, this, [this, generation, target] {
        if (generation != _generation) return;
        _turn = nullptr;
        _on_stream_done(target);
        _leave_streaming();
    });
    connect(turn, &app::ChatTurn::error_received, this, [this, generation, target](const QString& error) {
        if (generation != _generation) return;
        _turn = nullptr;
        _on_stream_error(target, error);
        _leave_streaming();
    });
}

void AgentChatBubble::_leave_streaming() {
    _streaming = false;
    _pulse_timer->stop();
    _send_button->setEnabled(true);
    _send_button->setText(QStringLiteral("▶"));
    _send_button->setToolTip(QString());
}

void AgentChatBubble::_on_stream_done(MarkdownBrowser* browser) {
    _streaming = false;
    _pulse_timer->stop();
    _set_dot(QStringLiteral("#a6e3a1"));
    _rebuild_quick_replies();
    _quick_row->show();
    _send_button->setEnabled(true);
    _send_button->setText(QStringLiteral("▶"));
    _history->reply_ended();
    if (!browser) return;
    // A reply that ended without a word must not leave "正在思考..." standing as its answer.
    if (browser->markdown_source().isEmpty())
        browser->set_markdown_source(QStringLiteral("（模型没有返回内容）"));
    // The pacing may hold back the last piece; the finished reply shows whole at once, as one
    // render of the whole reply.
    browser->finish();
    const auto blocks = find_code_blocks(browser->markdown_source());
    if (!blocks.empty()) _add_code_actions(browser, blocks);
}

void AgentChatBubble::_on_stream_error(MarkdownBrowser* browser, const QString& error) {
    _streaming = false;
    _pulse_timer->stop();
    _set_dot(QStringLiteral("#f38ba8"));
    if (browser) {
        // What arrived before the failure stays; the error follows it, as text.
        const QString shown = browser->markdown_source();
        const QString note = QStringLiteral("**出错:** ") + plain_text_markdown(error);
        browser->set_markdown_source(shown.isEmpty() ? note : shown + QStringLiteral("\n\n") + note);
        _history->reply_failed(browser->markdown_source());
        _scroll_to_bottom();
    }
    // Quick replies follow an answer; after a failure the next step is the user's own.
    _quick_row->hide();
    _send_button->setEnabled(true);
    _send_button->setText(QStringLiteral("▶"));
}

void AgentChatBubble::_drop_worker() {
    // The session cancels the turn and cuts it off; a recognition's job is cancelled too (its
    // call may finish, but its outcome is never delivered).
    if (_turn) {
        _session->cancel_turn();
        _turn = nullptr;
    }
    if (_ocr_job) {
        _session->jobs().cancel(_ocr_job);
        _ocr_job = 0;
    }
}

void AgentChatBubble::_clear_chat() {
    _drop_worker();
    // The session forgets the short-term history too: the agent starts the next turn afresh.
    _session->clear_conversation();
    ++_generation;
    while (_messages_layout->count() > 1) {
        QLayoutItem* item = _messages_layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    _leave_streaming();
    _set_dot(QStringLiteral("#a6e3a1"));
    _rebuild_quick_replies();
    _quick_row->show();
    _history->cleared();
    // A kept conversation stays in the history; the next message starts a new one.
    _append_message(BubbleRole::System, _history->active()
                                            ? QStringLiteral("已开始新对话，之前的对话可在历史记录中找到。")
                                            : QStringLiteral("对话已清空，可以开始新对话了。"));
    _scroll_to_bottom();
}

QList<MarkdownBrowser*> AgentChatBubble::message_views() const {
    QList<MarkdownBrowser*> views;
    for (int i = 0; i < _messages_layout->count(); ++i)
        if (QWidget* w = _messages_layout->itemAt(i)->widget())
            if (auto* b = w->findChild<MarkdownBrowser*>()) views.append(b);
    return views;
}

void AgentChatBubble::show_welcome_with_proactive(const QString& message) {
    if (!isVisible()) {
        show();
        QTimer::singleShot(10, this, &AgentChatBubble::_position_window);
    }
    _append_message(BubbleRole::Assistant, message);
}

// ---- image text recognition ----

void AgentChatBubble::_on_image_button() {
    if (_streaming) return;
    const auto answer = dialogs::ask_text(this, QStringLiteral("图片文字识别"),
                                          QStringLiteral("请输入图片 URL 或本地路径："));
    if (!answer) return;
    const QString source = text::strip(*answer);
    if (source.isEmpty()) return;
    _append_message(BubbleRole::User, QStringLiteral("🖼️ 识别图片: ") + source);
    // A recognition can take half a minute: the stop button covers it as it covers a reply.
    _enter_streaming(true);
    MarkdownBrowser* browser = _append_message(BubbleRole::Assistant, QString(), true, true);
    browser->show_placeholder(QStringLiteral("正在识别图片中的文字..."));
    _drop_worker();
    const int turn = ++_generation;
    QPointer<MarkdownBrowser> target(browser);
    _turn_view = target;
    // Runs on a worker, through the agent runtime as a dropped picture does: the recognised
    // text, or a throw with what the user is told.
    auto recognize = [session = _session, source]() -> QVariant {
        const ai::OcrResult result = session->recognize_image(source.toStdString());
        if (!result.success) throw std::runtime_error(result.error ? *result.error : std::string("识别失败"));
        return q(result.text);
    };
    auto on_text = [this, turn, target](const QVariant& value) {
        if (turn != _generation) return;
        _ocr_job = 0;
        const QString text = value.toString();
        if (text::strip(text).isEmpty()) {
            if (target) target->set_markdown_source(QString::fromUtf8(kNothingRecognised));
            _leave_streaming();
            _set_dot(QStringLiteral("#a6e3a1"));
            _rebuild_quick_replies();
            _quick_row->show();
            return;
        }
        QString shown = text::left(text, 500);
        if (text::code_point_count(text) > 500) shown += QStringLiteral("...");
        // The service's text is shown as it reads, never as Markdown or HTML of its own.
        if (target)
            target->set_markdown_source(QStringLiteral("**图片识别结果：**\n\n") +
                                        plain_text_markdown(shown));
        _scroll_to_bottom();
        if (has_agent()) {
            // The reply gets a bubble of its own below the recognised text.
            _start_reply(QStringLiteral("正在分析图片中的文字..."),
                         QStringLiteral("我上传了一张图片，识别出的文字内容是：\n\n") + text +
                             QStringLiteral("\n\n请帮我分析或回答关于这张图片的问题。"));
        } else {
            _leave_streaming();
            _set_dot(QStringLiteral("#a6e3a1"));
        }
    };
    auto on_error = [this, turn, target](const QString& error) {
        if (turn != _generation) return;
        _ocr_job = 0;
        _leave_streaming();
        _set_dot(QStringLiteral("#f38ba8"));
        if (target)
            target->set_markdown_source(QStringLiteral("**图片识别失败：** ") + plain_text_markdown(error));
        _rebuild_quick_replies();
        _quick_row->show();
    };
    _ocr_job = _session->jobs().start(std::move(recognize), std::move(on_text), std::move(on_error), this);
}

// ---- timers, position, events ----

void AgentChatBubble::_check_meal_time() {
    const QTime t = clock::now().time();
    const int window = meal_window(t.hour() * 60 + t.minute());
    if (window == 0) {
        _last_meal_window = 0;
        return;
    }
    if (window == _last_meal_window) return;
    _last_meal_window = window;
    _append_message(BubbleRole::Assistant, meal_note(window));
}

void AgentChatBubble::_scroll_to_bottom() {
    QPointer<QScrollArea> scroll(_scroll);
    QTimer::singleShot(50, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

void AgentChatBubble::_position_window() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (_floating_ball && _floating_ball->isVisible()) {
        const QRect ball = ball_box_of(_floating_ball);
        QScreen* screen = QGuiApplication::screenAt(ball.center());
        if (!screen) screen = primary;
        if (screen) {
            const QRect area = screen->availableGeometry();
            int x = ball.right() + 1 + 10;
            // Beside the ball as the panels are, never over it: left of it when the right has no room.
            if (x + width() > area.right() + 1) x = ball.left() - 10 - width();
            int y = ball.center().y() - height() / 2;
            x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - width()));
            y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - height()));
            move(x, y);
            return;
        }
    }
    if (primary) {
        const QRect area = primary->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void AgentChatBubble::_update_shape() {
    // Without a compositor the translucent margin and the panel's corners would show black:
    // the window is cut to its rounded panel instead (asked at each show, as a compositor can
    // come and go).
    if (x11::compositor_for_windows() != false) {
        clearMask();
        return;
    }
    QPainterPath panel;
    const QRect r = rect().adjusted(kPanelMargin, kPanelMargin, -kPanelMargin, -kPanelMargin);
    panel.addRoundedRect(QRectF(r).adjusted(0, 0, 1, 1), kPanelRadius, kPanelRadius);
    setMask(QRegion(panel.toFillPolygon().toPolygon()));
}

void AgentChatBubble::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _update_shape();
    _fade_in();
    QTimer::singleShot(10, this, &AgentChatBubble::_position_window);
    QPointer<QScrollArea> scroll(_scroll);
    QTimer::singleShot(100, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

void AgentChatBubble::closeEvent(QCloseEvent* event) {
    if (_meal_timer) _meal_timer->stop();
    QWidget::closeEvent(event);
}

void AgentChatBubble::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    _input->setFocus();
}

bool AgentChatBubble::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _title_bar) {
        // Only mouse events are QMouseEvents: the cast waits for the type.
        const auto mouse = [event] { return static_cast<QMouseEvent*>(event); };
        if (event->type() == QEvent::MouseButtonPress && mouse()->button() == Qt::LeftButton) {
            _drag_offset = mouse()->globalPos() - frameGeometry().topLeft();
            return true;
        }
        if (event->type() == QEvent::MouseMove && (mouse()->buttons() & Qt::LeftButton) && _drag_offset) {
            move(mouse()->globalPos() - *_drag_offset);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            _drag_offset.reset();
            _code_editor_window = nullptr;
            return true;
        }
        return false;
    }
    if (auto* wrapper = qobject_cast<QWidget*>(watched)) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
            for (MarkdownBrowser* b : wrapper->findChildren<MarkdownBrowser*>())
                if (b->wrapper == wrapper && b->copy_button)
                    b->copy_button->setVisible(event->type() == QEvent::Enter);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AgentChatBubble::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton &&
        _title_bar->geometry().contains(_title_bar->parentWidget()->mapFrom(this, event->pos())))
        _drag_offset = event->globalPos() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void AgentChatBubble::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && _drag_offset) move(event->globalPos() - *_drag_offset);
    QWidget::mouseMoveEvent(event);
}

void AgentChatBubble::mouseReleaseEvent(QMouseEvent* event) {
    _drag_offset.reset();
    _code_editor_window = nullptr;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace lumora::ui
