#pragma once
// The application under the ball: the knowledge store, the task file with its reminder
// check, the Daily Life and greeting timers, and the job runner for model calls. It holds
// no widget; the ball and its windows are views on it and react to its signals.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <vector>

#include "api/agent_runtime.h"
#include "app/chat_session.h"
#include "app/core_services.h"
#include "app/job_runner.h"
#include "storage/storage.h"
#include "storage/task_file.h"

namespace lumora::app {

// How long Exit waits for running model jobs once they are cancelled.
inline constexpr int kQuitWaitMs = 2000;

class AppCore : public QObject, public CoreServices {
    Q_OBJECT
  public:
    struct Options {
        bool llm_service = true;          // the build carries the LLM service
        bool proactive_greeting = false;  // the build carries the agent chat
        // Where the chat's agent comes from instead of the agent module (tests); not owned.
        ChatAgentSource* agent_source = nullptr;
    };

    explicit AppCore(Options options, QObject* parent = nullptr);
    AppCore() : AppCore(Options{}) {}
    // Shuts the jobs down (see shutdown) when that has not been done yet.
    ~AppCore() override;

    // ---- knowledge store ----
    // Opens the store on first use: one read of the card list and one of the staging file,
    // which drops the records soft-deleted long enough ago (and rewrites only then).
    storage::Storage& store() override;
    bool store_open() const { return static_cast<bool>(_store); }
    void open_store() { store(); }

    // ---- model jobs ----
    JobRunner& jobs() override { return _jobs; }
    std::shared_ptr<ai::ModelTasks> llm_service() override;
    // The model settings changed: the next llm_service() builds a new service, and the agent
    // runtime (when open) builds its model, memory and agent again on their next use.
    void settings_changed();
    // The agent module's runtime, opened on first use; null when the module cannot be opened
    // (the reason is logged and the chat says it).
    AgentRuntime* agent_runtime() override;
    // Why agent_runtime() is null (the loader's words).
    const QString& agent_unavailable_reason() const { return _agent_unavailable; }
    // What the chat's agent comes from: the runtime, or the test's source, or a source that
    // says why there is no agent.
    ChatAgentSource& agent_source();
    ChatSession& chat_session() override;
    // Exit: cancels every job and waits at most `msecs` for them. True when none was left
    // running. Later calls do nothing and return the first answer.
    bool shutdown(int msecs = kQuitWaitMs);

    // ---- reminders ----
    // Reads and cleans the task file once and starts the one-second check. The result
    // carries the warning to show when the file was unusable and was moved aside.
    tasks::LoadResult load_tasks();
    tasks::ReminderList& reminders() { return _reminders; }
    tasks::TaskFile& task_file();
    // Writes the reminder list; a failure is logged and returned.
    bool write_tasks(QString* error = nullptr);
    // One tick: every due reminder is announced (reminder_due, with the record as it was),
    // then marked fired; the list is written and reminders_changed follows.
    void check_reminders(const QDateTime& now);
    // Removes completed tasks and writes the list; how many went.
    int remove_completed_tasks();
    QTimer* reminder_timer() { return &_reminder_timer; }

    // ---- Daily Life ----
    const std::vector<int>& life_intervals() const { return _life_intervals; }
    bool life_enabled() const { return _life_enabled; }
    int life_interval_minutes() const { return _life_timer.interval() / 60000; }
    void set_life_interval(int minutes);
    void disable_life();
    // The timer's step: one tip from the quotes file (life_tip), then the next wait when on.
    void on_life_timer();
    QString quotes_file() const { return _quotes_file; }
    QTimer* life_timer() { return &_life_timer; }

    // ---- proactive greeting ----
    // Single-shot; started when the build has the agent chat. When it fires while a chat
    // window exists, the agent is asked (on a worker) for a message and greeting_ready tells
    // it, or the default greeting for the hour when it has none; the timer is then set for an
    // hour later. Without a chat window there is no greeting, now or later.
    QTimer* proactive_timer() { return &_proactive_timer; }
    void on_greeting_timer();
    // The view tells whether a chat window exists.
    void set_chat_window_open(bool open) { _chat_window_open = open; }
    // The default greeting for an hour of the day.
    static QString greeting_for_hour(int hour);

    // ---- willingness ----
    // Records the answer of a reminder popup in the day's willingness file; a failure is logged.
    bool record_willingness(const QString& reminder_time, const QString& content, int value,
                            const QString& reason);

  signals:
    void reminder_due(const json& reminder);
    void reminders_changed();
    void life_tip(const QString& tip);
    void greeting_ready(const QString& text);

  private:
    Options _options;
    std::unique_ptr<storage::Storage> _store;
    ThreadJobRunner _jobs;
    std::unique_ptr<AgentRuntime> _runtime;
    std::unique_ptr<ChatAgentSource> _missing_agent;  // when the module cannot be opened
    QString _agent_unavailable;
    std::shared_ptr<ai::ModelTasks> _llm_service;
    std::unique_ptr<ChatSession> _chat;  // after _jobs and the runtime: it goes first
    bool _shut_down = false;
    bool _shutdown_clean = true;

    std::unique_ptr<tasks::TaskFile> _task_file;
    tasks::ReminderList _reminders;
    QTimer _reminder_timer;

    bool _life_enabled = true;
    std::vector<int> _life_intervals{5, 20, 60};
    QString _quotes_file;
    QTimer _life_timer;

    QTimer _proactive_timer;
    bool _chat_window_open = false;
};

}  // namespace lumora::app
