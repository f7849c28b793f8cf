// The chat window: its frame and title bar, the agent's state, sending and streaming replies,
// picture recognition, meal notes and placement beside the ball. The message view is in
// chat_browser.cpp, the input area in chat_input.cpp.
#include "funcUI/agent_chat.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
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

// Shown as the answer when recognition returns only blank text, both for a dropped picture and for
// the image button.
const char* const kNothingRecognised = "（图片中没有识别到文字）";

using text::error_text;

}  // namespace

// Hours 6–11, 12–13, 14–17 and 18–21 each get their own greeting. Every other hour (22–5) gets the
// late-night line; hour 13, for example, gets the noon greeting.
QString AgentChatBubble::greeting_for_hour(int hour) {
    if (hour >= 6 && hour <= 11) return QStringLiteral("早上好！");
    if (hour >= 12 && hour <= 13) return QStringLiteral("中午好！");
    if (hour >= 14 && hour <= 17) return QStringLiteral("下午好！");
    if (hour >= 18 && hour <= 21) return QStringLiteral("晚上好！");
    return QStringLiteral("这么晚还没休息？");
}

// m is minutes since midnight, and each window includes both ends: 450–510 (7:30–8:30), 690–750,
// 1050–1110, 1260–1350 (21:00–22:30). The result is 1–4 in that order, or 0 outside them. 12:05 is
// 725, which gives 2.
int AgentChatBubble::meal_window(int m) {
    if (m >= 450 && m <= 510) return 1;
    if (m >= 690 && m <= 750) return 2;
    if (m >= 1050 && m <= 1110) return 3;
    if (m >= 1260 && m <= 1350) return 4;
    return 0;
}

// Window 0, or any number outside 1–4, gives an empty string.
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

// The session signals are connected before _setup_agent calls ensure_agent, so no state change
// during the build is missed. The history is restored before the greeting is appended.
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
    // This pulse timer drives _pulse at 800 ms from construction. _enter_streaming(true) restarts
    // it at 500 ms, and _leave_streaming stops it.
    _pulse_timer = new QTimer(this);
    connect(_pulse_timer, &QTimer::timeout, this, &AgentChatBubble::_pulse);
    // Meal notes start with a working agent.
    _meal_timer = new QTimer(this);
    // The meal timer is only created here; _on_agent_ready starts it.
    _meal_timer->setInterval(MEAL_CHECK_MS);
    connect(_meal_timer, &QTimer::timeout, this, &AgentChatBubble::_check_meal_time);
    _history = new ChatHistory(*this);
    _history->restore();
    _setup_agent();
    _fade_in();
    _pulse_timer->start(800);
}

// Has the session cancel any running turn or recognition before the window goes away.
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
    // Dragging by the title bar is handled in eventFilter.
    _title_bar->installEventFilter(this);
    auto* title = new QHBoxLayout(_title_bar);
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(12);
    title->addWidget(ai_badge(28, 14));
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
    // dialogs::run shows the dialog while this handler waits. When the session's source is not an
    // AgentRuntime, the dialog gets null settings. The agent_ready connection refreshes the dialog
    // while it is open and ends when the dialog is destroyed.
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

    _build_message_view(container, layout);
    _build_input_area(container, layout);
    setFocusPolicy(Qt::StrongFocus);
}

// Reads clock::now, so the meal line appears only when the window opens inside a meal window. At
// 7:45 (minute 465) the greeting is followed by the breakfast note.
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
    // _build_generation records the generation when the build starts. _on_agent_ready compares it
    // with _generation to decide whether the dot may turn green.
    _append_message(BubbleRole::Assistant, _welcome_text(), true, true);
    _build_generation = _generation;
    _session->ensure_agent();
    _show_agent_state();
}

// Runs on agent_building and right after ensure_agent or rebuild. Ready is handed to
// _on_agent_ready. NotBuilt and Failed change nothing here, because a failure is reported through
// _on_agent_failed.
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
    // Restarted on every ready signal, so meal notes follow each rebuilt agent.
    _meal_timer->start(MEAL_CHECK_MS);
}

void AgentChatBubble::_on_agent_failed(const QString& error) {
    _connection_label->hide();
    _set_dot(QStringLiteral("#f38ba8"));
    _append_message(BubbleRole::System, QStringLiteral("⚠️ Agent 初始化失败: ") + error, true, true);
}

// Same steps as _setup_agent, but the session builds a new agent instead of reusing one.
void AgentChatBubble::_rebuild_service() {
    _append_message(BubbleRole::Assistant, _welcome_text(), true, true);
    _build_generation = _generation;
    _session->rebuild();
    _show_agent_state();
}

// _dot_colour keeps the colour name without opacity. The opacity becomes the alpha channel from 0
// to 255, so 0.6 gives 153.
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

// The animation deletes itself when it stops. It runs at construction and again on every show.
void AgentChatBubble::_fade_in() {
    setWindowOpacity(0.0);
    auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
    anim->setDuration(250);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- sending and streaming ----

void AgentChatBubble::_send_message() {
    // Empty input, or a reply already running, sends nothing and leaves the input as it was.
    const QString text = text::strip(_input->toPlainText());
    if (text.isEmpty() || _streaming) return;
    _input->clear();
    _quick_row->hide();
    _animate_send_button();
    _history->before_send();
    _append_message(BubbleRole::User, text);
    emit message_sent(text);
    // Building is accepted because the message waits for the agent. In any other state the user's
    // message still shows, followed by a system line.
    const auto state = _session->state();
    if (state != app::ChatSession::AgentState::Ready && state != app::ChatSession::AgentState::Building) {
        _append_message(BubbleRole::System, QStringLiteral("Agent 不可用"));
        return;
    }
    _enter_streaming(true);
    _start_reply(QStringLiteral("正在思考..."), text);
}

// Only a send from the user turns the send button into a stop button and speeds up the pulse. A
// dropped picture passes false and leaves the button unchanged.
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
    // With no turn or recognition running there is nothing to stop.
    if (!_turn && !_ocr_job) return;
    // The bubble is captured before _drop_worker. Raising _generation makes signals that arrive
    // late from the dropped turn ignored.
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

// Returns the new bubble, so a caller can refer to the reply it started.
MarkdownBrowser* AgentChatBubble::_start_reply(const QString& placeholder, const QString& message) {
    MarkdownBrowser* browser = _append_message(BubbleRole::Assistant, placeholder, true, true);
    // The first chunk replaces the placeholder.
    browser->show_placeholder(placeholder);
    _scroll_to_bottom();
    _stream_into(browser, message);
    return browser;
}

// Entry point for a picture dropped on the ball whose text was recognised elsewhere. It passes
// false to _enter_streaming, so the send button does not become a stop button.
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

// Each stream gets a new generation, and every handler compares it, so signals from a stopped or
// replaced turn are dropped. target is a QPointer, so a bubble deleted by clearing the chat is
// skipped.
void AgentChatBubble::_stream_into(MarkdownBrowser* browser, const QString& message) {
    _drop_worker();
    const int generation = ++_generation;
    QPointer<MarkdownBrowser> target(browser);
    app::ChatTurn* turn = _session->send(message);
    // When send returns no turn, the error goes into the bubble and streaming ends at once.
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

// Leaves the dot alone; each caller sets the colour that fits.
void AgentChatBubble::_leave_streaming() {
    _streaming = false;
    _pulse_timer->stop();
    _send_button->setEnabled(true);
    _send_button->setText(QStringLiteral("▶"));
    _send_button->setToolTip(QString());
}

// Resets the streaming state itself, then turns the quick replies and the send button back on.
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
    // Code blocks are looked for only in the finished text, after finish has rendered it whole.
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
        // plain_text_markdown keeps the error text from being read as markup.
        const QString note = QStringLiteral("**出错:** ") + plain_text_markdown(error);
        browser->set_markdown_source(shown.isEmpty() ? note : shown + QStringLiteral("\n\n") + note);
        // The history stores the partial reply together with the error note.
        _history->reply_failed(browser->markdown_source());
        _scroll_to_bottom();
    }
    // Quick replies follow an answer; after a failure the next step is the user's own.
    _quick_row->hide();
    _send_button->setEnabled(true);
    _send_button->setText(QStringLiteral("▶"));
}

// Both fields are reset, so a second call does nothing.
void AgentChatBubble::_drop_worker() {
    // The session cancels the turn and cuts it off; a recognition's job is cancelled too (its
    // call may finish, but its outcome is never delivered).
    if (_turn) {
        _session->cancel_turn();
        _turn = nullptr;
    }
    // The job id returned by jobs().start is what cancel takes.
    if (_ocr_job) {
        _session->jobs().cancel(_ocr_job);
        _ocr_job = 0;
    }
}

// Cancels work first, then raises _generation so any late signal is dropped before the widgets are
// deleted.
void AgentChatBubble::_clear_chat() {
    _drop_worker();
    // The session forgets the short-term history too: the agent starts the next turn afresh.
    _session->clear_conversation();
    ++_generation;
    // Removes every item except the last one in the layout. Each widget is hidden at once and
    // deleted later, once pending events are done.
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

// The window is shown and positioned only when it was hidden; the message is always appended.
void AgentChatBubble::show_welcome_with_proactive(const QString& message) {
    if (!isVisible()) {
        show();
        QTimer::singleShot(10, this, &AgentChatBubble::_position_window);
    }
    _append_message(BubbleRole::Assistant, message);
}

// ---- image text recognition ----

void AgentChatBubble::_on_image_button() {
    // Refused while a reply or recognition is running. Cancelling the prompt or entering blank
    // text does nothing.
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
    // turn is this recognition's generation; both callbacks compare it before acting.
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
        // At most 500 code points are shown, followed by "..." when the text is longer. The model
        // is sent the full text.
        QString shown = text::left(text, 500);
        if (text::code_point_count(text) > 500) shown += QStringLiteral("...");
        // The service's text is shown as it reads, never as Markdown or HTML of its own.
        if (target)
            target->set_markdown_source(QStringLiteral("**图片识别结果：**\n\n") +
                                        plain_text_markdown(shown));
        _scroll_to_bottom();
        // With an agent, _start_reply begins a new stream in its own bubble and _streaming stays
        // true. Without one, streaming ends here.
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
    // The job id is kept so _drop_worker or a stop can cancel it.
    _ocr_job = _session->jobs().start(std::move(recognize), std::move(on_text), std::move(on_error), this);
}

// ---- timers, position, events ----

void AgentChatBubble::_check_meal_time() {
    // Runs every MEAL_CHECK_MS. _last_meal_window makes each window give one note: ticks at 7:30
    // and 7:35 yield a single breakfast note. Leaving the window resets it, so the same window
    // notes again the next day.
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

void AgentChatBubble::_position_window() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (_floating_ball && _floating_ball->isVisible()) {
        const QRect ball = ball_box_of(_floating_ball);
        QScreen* screen = QGuiApplication::screenAt(ball.center());
        if (!screen) screen = primary;
        if (screen) {
            const QRect area = screen->availableGeometry();
            // The gap is 10 px. The +1 is there because QRect::right() includes its last pixel.
            // With an area of 0–1919, a ball right edge of 1800 and a width of 400, x is 1811;
            // 2211 > 1920, so the window moves to the ball's left.
            int x = ball.right() + 1 + 10;
            // Beside the ball as the panels are, never over it: left of it when the right has no room.
            if (x + width() > area.right() + 1) x = ball.left() - 10 - width();
            int y = ball.center().y() - height() / 2;
            // max keeps clamp's lower bound at or below its upper bound when the window is wider
            // or taller than the area.
            x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - width()));
            y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - height()));
            move(x, y);
            return;
        }
    }
    // With no visible ball, or no screen found, the window is centred on the primary screen.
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
    // Widening by one pixel lets the rounded rectangle cover the inclusive right and bottom edge
    // of r.
    panel.addRoundedRect(QRectF(r).adjusted(0, 0, 1, 1), kPanelRadius, kPanelRadius);
    setMask(QRegion(panel.toFillPolygon().toPolygon()));
}

void AgentChatBubble::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _update_shape();
    _fade_in();
    // Placing the window and scrolling to the end are deferred so they run after show has laid the
    // window out. The QPointer skips a scroll area that has already been deleted.
    QTimer::singleShot(10, this, &AgentChatBubble::_position_window);
    QPointer<QScrollArea> scroll(_scroll);
    QTimer::singleShot(100, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

void AgentChatBubble::closeEvent(QCloseEvent* event) {
    // Meal notes stop while the window is closed; _on_agent_ready starts the timer again.
    if (_meal_timer) _meal_timer->stop();
    QWidget::closeEvent(event);
}

void AgentChatBubble::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    _input->setFocus();
}

bool AgentChatBubble::eventFilter(QObject* watched, QEvent* event) {
    // On the title bar, a left press records the offset, a move with the left button drags the
    // window, and a release ends the drag; all three are consumed.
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
    // Any other watched widget is a message wrapper: entering it shows its own bubble's copy
    // button, and leaving hides it.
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
    // Handles presses on the window itself. The point is mapped into the title bar's parent
    // coordinates so it can be tested against the title bar's geometry.
    if (event->button() == Qt::LeftButton &&
        _title_bar->geometry().contains(_title_bar->parentWidget()->mapFrom(this, event->pos())))
        _drag_offset = event->globalPos() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void AgentChatBubble::mouseMoveEvent(QMouseEvent* event) {
    // Moves only while the left button is held and a drag offset has been recorded.
    if ((event->buttons() & Qt::LeftButton) && _drag_offset) move(event->globalPos() - *_drag_offset);
    QWidget::mouseMoveEvent(event);
}

void AgentChatBubble::mouseReleaseEvent(QMouseEvent* event) {
    _drag_offset.reset();
    _code_editor_window = nullptr;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace lumora::ui
