#pragma once
// The conversation with the agent, without widgets: the agent is built as a job (skills, MCP
// connects and memory never run on the UI thread) and every turn runs as a cancellable job
// whose chunks, tool results and end reach the UI thread as signals. The chat window is a
// view on it; quitting the core cancels a running build and turn with the other jobs.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "api/chat_agent.h"
#include "api/conversation.h"
#include "app/job_runner.h"

namespace lumora::app {

// ---- one turn ---------------------------------------------------------------------------

// The channel of one turn. It lives on the UI thread and is emitted from the turn's worker,
// so receivers get its signals queued; it goes away (deleteLater) once the turn's worker is
// done with it. A cancelled turn is cut off from every receiver first: nothing late arrives.
class ChatTurn : public QObject {
    Q_OBJECT
  public:
    static constexpr int TIME_LIMIT_SECONDS = 480;
    int id() const { return _id; }
    const QString& message() const { return _message; }

  signals:
    void chunk_received(const QString& text);
    void tool_finished(const QString& tool, const QString& output);
    // The reply ended; error_received is sent instead after an error or a time-out.
    void replyFinished();
    void error_received(const QString& text);

  private:
    friend class ChatSession;
    ChatTurn(int id, QString message) : _id(id), _message(std::move(message)) {}
    int _id;
    QString _message;
    JobId _job = 0;
};

// ---- the session ------------------------------------------------------------------------

class ChatSession : public QObject {
    Q_OBJECT
  public:
    enum class AgentState { NotBuilt, Building, Ready, Failed, Unavailable };

    // The agent comes from `source` (the core's agent runtime); the session owns
    // `conversation`, or the one the source opens on first need when none is given.
    ChatSession(JobRunner& jobs, ChatAgentSource& source,
                std::shared_ptr<api::Conversation> conversation = nullptr, QObject* parent = nullptr);
    ~ChatSession() override;

    // Starts building the agent unless it is built, being built or missing from this build
    // (Unavailable, decided at once). A failed build is tried again.
    void ensure_agent();
    // Lets the shared agent go and builds a new one (the model or the profile changed).
    void rebuild();
    AgentState state() const { return _state; }
    bool ready() const { return _state == AgentState::Ready; }
    std::shared_ptr<ChatAgent> agent() const { return _agent; }
    // Why the last build failed.
    const QString& build_error() const { return _build_error; }
    // The built agent's notice, handed out once per build (empty after that, or when none).
    QString take_notice();

    // Starts a turn, cancelling the one under way. While the agent is being built the turn
    // waits for it; when the build fails the turn ends with error_received. Null when no
    // agent can come (unavailable, failed, or the session has shut down).
    ChatTurn* send(const QString& message);
    // Cancels the turn under way (running or waiting); none of its output arrives later.
    void cancel_turn();
    ChatTurn* current_turn() const { return _turn.data(); }
    bool turn_running() const { return !_turn.isNull(); }

    // The conversation the agent reads its history from, turn by turn.
    api::Conversation& conversation();
    // Forgets the short-term history: the next turn starts without it. A turn under way is
    // cancelled first, so it records nothing into the cleared conversation.
    void clear_conversation();

    // Text in a picture (a local path) through the agent's OCR provider. Blocking: call it in
    // a job. Never throws.
    ai::OcrResult recognize_image(const std::string& path);

    // The runner the session's jobs run on; a window runs its other blocking work there too.
    JobRunner& jobs() const { return _jobs; }

    // Tests shorten the time limit of a turn (TIME_LIMIT_SECONDS by default).
    static void set_time_limit_ms(qint64 ms);

  signals:
    // A reply's long-term memory has been written (or failed, which is logged); it runs as
    // its own job after the reply has ended.
    void memory_recorded();
    void agent_building();
    void agent_ready();
    void agent_failed(const QString& error);

  private:
    void _start_build(bool reset_first);
    void _run_turn(std::shared_ptr<ChatTurn> turn);
    void _on_built(const std::shared_ptr<ChatAgent>& agent);
    void _on_build_failed(const QString& error);

    void _remember(const std::shared_ptr<ChatAgent>& agent, const std::string& message,
                   const std::string& reply);

    JobRunner& _jobs;
    ChatAgentSource& _source;
    std::shared_ptr<api::Conversation> _conversation;
    AgentState _state = AgentState::NotBuilt;
    std::shared_ptr<ChatAgent> _agent;
    QString _build_error;
    QString _notice;
    JobId _build_job = 0;
    int _build_generation = 0;  // a superseded build's outcome is dropped
    int _next_turn = 1;
    QPointer<ChatTurn> _turn;
    // The turn held back until the agent is ready, kept alive by the session until then.
    std::shared_ptr<ChatTurn> _waiting;
    // Raised when the latest turn's worker is done; the next turn's worker waits for it (a
    // short while at most), so a stopped turn has taken back its question before the next
    // one reads the history.
    struct TurnGate;
    std::shared_ptr<TurnGate> _last_gate;
};

}  // namespace lumora::app
