#pragma once
// The chat window's side of the kept conversations: the conversation the session continues
// is shown when the window opens (its newest messages first, older ones as the user scrolls
// up), the history drawer switches, renames, pins, exports and deletes, Ctrl+N starts a new
// conversation, and the last exchange can be regenerated or its question edited and sent
// again (the stored conversation loses the replaced messages first, so the next request's
// history never holds them).
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>

#include "api/conversations.h"

class QPushButton;
class QWidget;

namespace lumora::ui {

class AgentChatBubble;
class ConversationDrawer;

class ChatHistory : public QObject {
    Q_OBJECT
  public:
    // Messages put into the window at a time.
    static constexpr int PAGE = 30;

    explicit ChatHistory(AgentChatBubble& window);

    // False when the session's conversation is not kept (nothing of this applies).
    bool active() const { return _kept != nullptr; }
    api::KeptConversation* kept() const { return _kept; }
    ConversationDrawer* drawer();
    QPushButton* history_button() const { return _button; }
    QWidget* action_row() const { return _actions; }

    // Shows the conversation the session continues (and the archive's notice), before the
    // greeting.
    void restore();
    // Opens a stored conversation in the window, at `position` (-1: its newest messages).
    void show_conversation(std::int64_t id, int position = -1);
    void toggle_drawer();
    void new_conversation();
    // Loads the page above the oldest message shown; false when there is none.
    bool load_older();
    bool load_newer();
    // The first and last stored position the window shows (-1 when none).
    int oldest_shown() const { return _oldest; }
    int newest_shown() const { return _newest; }

    // The window's hooks.
    void before_send();
    void reply_ended();
    void reply_stopped(const QString& shown);
    void reply_failed(const QString& shown);
    void cleared();

    void regenerate();
    void edit_last_question();
    bool editing() const { return _editing_from >= 0; }

  private:
    void _add_action_row();
    void _remove_action_row();
    // Removes the bubbles from the last user bubble on.
    void _remove_last_exchange_bubbles();
    QWidget* _bubble_for(int role, const std::string& text, std::int64_t time_ms);
    void _on_scroll(int value);

    AgentChatBubble& _window;
    api::KeptConversation* _kept = nullptr;
    std::shared_ptr<api::ConversationArchive> _archive;
    QPointer<ConversationDrawer> _drawer;
    QPushButton* _button = nullptr;
    QPointer<QWidget> _actions;
    int _oldest = -1;
    int _newest = -1;
    int _editing_from = -1;
    bool _loading = false;
};

}  // namespace lumora::ui
