#pragma once
// The agent's chat window: a frameless dark window beside the ball with Markdown bubbles,
// a reply streamed token by token from a worker thread, quick replies, a status dot, meal
// reminders, image text recognition and code from a reply opened in the record editor.
#include <QElapsedTimer>
#include <QFrame>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/chat_session.h"
#include "funcUI/chat_browser.h"
#include "funcUI/chat_input.h"
#include "funcUI/chat_markdown.h"
#include "funcUI/service_panel.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lumora::storage {
class Storage;
}

namespace lumora::ui {

class ChatHistory;
class LogEditWindow;

// The agent as the window sees it lives in the core's chat session.
using app::ChatAgent;
using app::ChatAgentSource;

// ---- the window -------------------------------------------------------------------------

class AgentChatBubble : public QWidget {
    Q_OBJECT
  public:
    static constexpr int WIDTH = 520;
    static constexpr int HEIGHT = 680;
    static constexpr int MEAL_CHECK_MS = 60000;
    // The rounded panel inside the window's translucent margin.
    static constexpr int kPanelMargin = 12;
    static constexpr int kPanelRadius = 18;

    // `session` is the core's conversation, `floating_ball` places the window and `manager` is
    // lent to the code editor; the last two may be null. Each must outlive the window.
    explicit AgentChatBubble(app::ChatSession& session, QWidget* parent = nullptr,
                             QWidget* floating_ball = nullptr, storage::Storage* manager = nullptr);
    ~AgentChatBubble() override;

    // Greeting and meal note for a time of day.
    static QString greeting_for_hour(int hour);
    // The meal window of a minute of the day: 0 none, 1 breakfast … 4 supper; its note.
    static int meal_window(int minute_of_day);
    static QString meal_note(int window);

    // ---- bubbles ----
    QWidget* _create_bubble(BubbleRole role, const QString& text, bool show_time = true);
    MarkdownBrowser* _append_message(BubbleRole role, const QString& text, bool show_time = true,
                                     bool skip_anim = false);
    void _adjust_browser_height(MarkdownBrowser* browser);
    void _copy_markdown(MarkdownBrowser* browser);
    void _add_code_actions(MarkdownBrowser* browser,
                           const std::vector<std::pair<QString, QString>>& code_blocks);
    void _open_code_in_editor(const QString& language, const QString& code);
    QPointer<LogEditWindow> code_editor_window() const { return _code_editor_window; }
    // The kept conversations' side of the window (list, switching, regenerating).
    ChatHistory* history() const { return _history; }

    // ---- conversation ----
    void _send_message();
    // Stops the reply under way: the turn is cancelled through the core (its request is
    // aborted, no tool starts after it), what arrived stays with "（已停止）" after it, and
    // the window takes the next message at once.
    void _stop_reply();
    // Starts a reply into a new assistant bubble with `placeholder` (used by dropped files).
    MarkdownBrowser* _start_reply(const QString& placeholder, const QString& message);
    // The reply to a picture dropped on the ball: its name is shown as the user's message, its
    // recognised text goes to the agent.
    void reply_to_dropped_image(const QString& name, const QString& text);
    // Streams a reply into an existing bubble, after what its source holds.
    void _stream_into(MarkdownBrowser* browser, const QString& message);
    void _enter_streaming(bool for_send);
    void _clear_chat();
    Q_INVOKABLE void _rebuild_service();
    void show_welcome_with_proactive(const QString& message);
    void _on_image_button();
    // Runs the meal-reminder check for the current time.
    void _check_meal_time();
    // Puts a prepared prompt into the input box without sending it.
    void set_input_text(const QString& text);
    // Scrolls to the bottom 50 ms from now.
    void _scroll_to_bottom();
    void _position_window();
    // Cuts the window to its panel where no compositor blends the translucent margin.
    void _update_shape();

    // ---- state (public for the ball and tests) ----
    bool streaming() const { return _streaming; }
    bool has_agent() const { return _session->ready(); }
    std::shared_ptr<ChatAgent> agent() const { return _session->agent(); }
    app::ChatSession& session() const { return *_session; }
    // "正在连接…" while the agent is being built, hidden otherwise.
    QLabel* connection_label() const { return _connection_label; }
    QString status_colour() const { return _dot_colour; }
    QTimer* pulse_timer() const { return _pulse_timer; }
    QTimer* meal_timer() const { return _meal_timer; }
    ChatInput* input() const { return _input; }
    QPushButton* send_button() const { return _send_button; }
    QPushButton* clear_button() const { return _clear_button; }
    QPushButton* image_button() const { return _image_button; }
    QPushButton* close_button() const { return _close_button; }
    QWidget* title_bar() const { return _title_bar; }
    QWidget* quick_reply_row() const { return _quick_row; }
    QList<QPushButton*> quick_replies() const;
    // The message bubbles' text views, oldest first.
    QList<MarkdownBrowser*> message_views() const;
    // The turn under way, null when none.
    app::ChatTurn* current_worker() const { return _turn; }

  signals:
    void message_sent(const QString& text);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    friend class ChatHistory;
    void _build_ui();
    // The scrolling column of bubbles (chat_browser.cpp) and the quick replies, input box and
    // its buttons below it (chat_input.cpp).
    void _build_message_view(QWidget* container, QVBoxLayout* layout);
    void _build_input_area(QWidget* container, QVBoxLayout* layout);
    void _setup_agent();
    QString _welcome_text() const;
    void _show_agent_state();
    void _on_agent_ready();
    void _on_agent_failed(const QString& error);
    void _rebuild_quick_replies();
    void _set_dot(const QString& colour, double opacity = 1.0);
    void _pulse();
    void _fade_in();
    void _animate_send_button();
    void _leave_streaming();
    void _on_stream_done(MarkdownBrowser* browser);
    void _on_stream_error(MarkdownBrowser* browser, const QString& error);
    void _drop_worker();
    void _on_quick_reply(const QString& text);

    // The ball can go before the window does (a pending placement then finds nothing to follow).
    QPointer<QWidget> _floating_ball;
    ChatHistory* _history = nullptr;
    storage::Storage* _manager;
    app::ChatSession* _session;
    bool _streaming = false;
    bool _pulse_phase = false;
    QPointer<app::ChatTurn> _turn;
    QPointer<MarkdownBrowser> _turn_view;  // the bubble the turn streams into
    app::JobId _ocr_job = 0;               // the recognition under way, 0 when none
    int _generation = 0;                   // later signals of an older turn or recognition are dropped
    int _build_generation = 0;             // _generation when the agent's build began
    std::optional<QPoint> _drag_offset;
    QPointer<LogEditWindow> _code_editor_window;
    int _animation_count = 0;
    int _last_meal_window = 0;
    QString _dot_colour;

    QWidget* _title_bar = nullptr;
    QLabel* _status_dot = nullptr;
    QLabel* _connection_label = nullptr;
    QPushButton* _clear_button = nullptr;
    QPushButton* _close_button = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _messages = nullptr;
    QVBoxLayout* _messages_layout = nullptr;
    QWidget* _quick_row = nullptr;
    QHBoxLayout* _quick_layout = nullptr;
    QPushButton* _image_button = nullptr;
    ChatInput* _input = nullptr;
    QPushButton* _send_button = nullptr;
    QTimer* _pulse_timer = nullptr;
    QTimer* _meal_timer = nullptr;
};

}  // namespace lumora::ui
