/*
 * Implements AppCore. The store, the agent runtime and the LLM service are built on their first
 * call. Three Qt timers drive the reminder check, the Daily Life tips and the proactive greeting.
 * When open_agent_runtime throws, a MissingAgentSource stands in, so the chat still has a
 * ChatAgentSource that reports why. Every reminder tick marks due entries of _reminders in place
 * and rewrites the task file. shutdown stops all three timers, cancels the chat turn and waits on
 * the job runner; the destructor calls it only when nothing else has.
 */
#include "app/app_core.h"

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <exception>
#include <stdexcept>

#include "app/agent_module.h"
#include "platform/clock.h"

Q_LOGGING_CATEGORY(lcAppCore, "app")

namespace lumora::app {
namespace {
// The reminder check runs once a second, but only after load_tasks has started the timer.
constexpr int kReminderTickMs = 1000;
// The first Daily Life wait: 60 minutes, i.e. 60 * 60 * 1000 = 3600000 ms at the timer's start.
constexpr int kLifeStartMinutes = 60;
// The first greeting comes after 1800000 ms (30 minutes), and each later one 3600000 ms (an hour)
// after the previous.
constexpr int kGreetingFirstMs = 1800000;
constexpr int kGreetingRepeatMs = 3600000;
// Soft-deleted staging records older than this many minutes are dropped when the store opens.
constexpr int kPurgeMinutes = 30;

// The agent module could not be opened: the chat opens, greets and says why.
class MissingAgentSource : public ChatAgentSource {
  public:
    explicit MissingAgentSource(std::string why) : _why(std::move(why)) {}
    // Callers that check available() first never reach get_agent; one that does not gets the
    // reason as a runtime_error.
    bool available() override { return false; }
    std::shared_ptr<ChatAgent> get_agent() override { throw std::runtime_error(_why); }
    void reset_agent() override {}
    // Image recognition reports the reason in the result's error instead of throwing.
    ai::OcrResult recognize_image(const std::string&) override {
        ai::OcrResult result;
        result.error = _why;
        return result;
    }

  private:
    std::string _why;
};
}  // namespace

AppCore::AppCore(Options options, QObject* parent) : QObject(parent), _options(options) {
    _reminder_timer.setInterval(kReminderTickMs);
    connect(&_reminder_timer, &QTimer::timeout, this, [this] { check_reminders(clock::now()); });

    _quotes_file = tasks::default_quotes_path();
    // Single-shot, and re-armed by on_life_timer through start() with no argument, which reuses
    // the last interval: 60 minutes until set_life_interval changes it.
    _life_timer.setSingleShot(true);
    connect(&_life_timer, &QTimer::timeout, this, &AppCore::on_life_timer);
    _life_timer.start(kLifeStartMinutes * 60 * 1000);

    _proactive_timer.setSingleShot(true);
    connect(&_proactive_timer, &QTimer::timeout, this, &AppCore::on_greeting_timer);
    // Without the proactive_greeting option the greeting timer is never started, so
    // on_greeting_timer never runs from it.
    if (_options.proactive_greeting) _proactive_timer.start(kGreetingFirstMs);
}

AppCore::~AppCore() {
    if (!_shut_down) shutdown(kQuitWaitMs);
}

storage::Storage& AppCore::store() {
    // Built once with the scheduler's availability and the 30-minute purge; store_open() tells
    // whether this has happened.
    if (!_store)
        _store = std::make_unique<storage::Storage>(storage::Storage::scheduler_available(), kPurgeMinutes);
    return *_store;
}

AgentRuntime* AppCore::agent_runtime() {
    // A module that could not be opened is tried again on the next call; the source that
    // says why stays for whoever was handed it.
    if (!_runtime) {
        try {
            _runtime = open_agent_runtime();
        } catch (const std::exception& e) {
            qCWarning(lcAppCore).noquote() << QStringLiteral("智能体组件不可用: %1").arg(e.what());
            if (!_missing_agent) _missing_agent = std::make_unique<MissingAgentSource>(e.what());
            // The reason is overwritten on each failed try, so agent_unavailable_reason() shows
            // the latest loader message.
            _agent_unavailable = QString::fromStdString(e.what());
        }
    }
    return _runtime.get();
}

ChatAgentSource& AppCore::agent_source() {
    // A source given in the options wins even when the module could be opened; AppCore does not
    // own it.
    if (_options.agent_source) return *_options.agent_source;
    if (AgentRuntime* runtime = agent_runtime()) return *runtime;
    // Reached when agent_runtime() returned null, the case in which its catch has filled
    // _missing_agent.
    return *_missing_agent;
}

std::shared_ptr<ai::ModelTasks> AppCore::llm_service() {
    // With the option off, this is null at once and the agent module is not opened for it.
    if (!_options.llm_service) return nullptr;
    if (!_llm_service) {
        try {
            AgentRuntime* runtime = agent_runtime();
            // Nothing is cached here, so the next call tries to open the module again.
            if (!runtime) return nullptr;
            _llm_service = runtime->model_tasks();
        } catch (const std::exception& e) {
            qCWarning(lcAppCore).noquote() << QStringLiteral("获取 LLM 服务失败: %1").arg(e.what());
            // On failure the cache stays empty and null is returned; the next call asks the
            // runtime again.
            _llm_service.reset();
        }
    }
    return _llm_service;
}

void AppCore::settings_changed() {
    _llm_service.reset();
    // The runtime is told only when already open; one not yet opened reads the new settings when
    // it is.
    if (_runtime) _runtime->reconfigure();
}

ChatSession& AppCore::chat_session() {
    // The session is bound to whichever source agent_source() gives on this first call and keeps
    // that reference.
    if (!_chat) _chat = std::make_unique<ChatSession>(_jobs, agent_source());
    return *_chat;
}

bool AppCore::shutdown(int msecs) {
    if (_shut_down) return _shutdown_clean;
    _shut_down = true;
    // The timers stop first, so no reminder, tip or greeting fires while the jobs are wound down.
    _reminder_timer.stop();
    _life_timer.stop();
    _proactive_timer.stop();
    // A running turn and a build under way are jobs: cancelled and waited for with the rest.
    if (_chat) _chat->cancel_turn();
    _shutdown_clean = _jobs.shutdown(msecs);
    return _shutdown_clean;
}

// ---- reminders ----

tasks::LoadResult AppCore::load_tasks() {
    // Each call replaces the TaskFile and the in-memory list with what the file holds now.
    _task_file = std::make_unique<tasks::TaskFile>();
    tasks::LoadResult loaded = _task_file->load_and_clean();
    _reminders = loaded.records;
    // After shutdown the list is still loaded, but the check is not started.
    if (!_shut_down) _reminder_timer.start();
    return loaded;
}

tasks::TaskFile& AppCore::task_file() {
    if (!_task_file) _task_file = std::make_unique<tasks::TaskFile>();
    return *_task_file;
}

bool AppCore::write_tasks(QString* error) {
    QString err;
    // task_file() creates a TaskFile when load_tasks has not run yet.
    if (task_file().write(_reminders, &err)) return true;
    qCWarning(lcAppCore).noquote() << QStringLiteral("写入任务文件失败: %1").arg(err);
    if (error) *error = err;
    return false;
}

void AppCore::check_reminders(const QDateTime& now) {
    for (size_t index : tasks::due_reminders(_reminders, now)) {
        // A handler may change the list (a nested dialog, an import): announce a copy, then
        // mark the entry, which stays where it is.
        const json reminder = _reminders[index];
        emit reminder_due(reminder);
        if (index < _reminders.size()) tasks::mark_fired(_reminders[index], now);
    }
    // The list is written and reminders_changed is emitted on every tick, even one in which
    // nothing was due.
    write_tasks();
    emit reminders_changed();
}

int AppCore::remove_completed_tasks() {
    // The count reflects the in-memory removal; a failed write is only logged and does not change
    // it.
    const int removed = tasks::remove_completed(_reminders);
    write_tasks();
    return removed;
}

// ---- Daily Life ----

void AppCore::set_life_interval(int minutes) {
    _life_enabled = true;
    // Minutes to milliseconds, e.g. 20 gives 1200000; the wait restarts from now, even when the
    // timer was running.
    _life_timer.start(minutes * 60 * 1000);
}

void AppCore::disable_life() {
    _life_enabled = false;
    _life_timer.stop();
}

void AppCore::on_life_timer() {
    // The tips are read again at each step, so edits to the quotes file show without a restart.
    const QStringList tips = tasks::load_life_tips(_quotes_file);
    if (!tips.isEmpty())
        emit life_tip(tips.at(static_cast<int>(QRandomGenerator::global()->bounded(tips.size()))));
    if (_life_enabled && !_shut_down) _life_timer.start();
}

// ---- proactive greeting ----

void AppCore::on_greeting_timer() {
    if (!_chat_window_open || _shut_down) return;
    // Re-armed before the agent is asked, so a slow or failing job does not push the next greeting
    // back.
    _proactive_timer.start(kGreetingRepeatMs);
    // The fallback is computed on the UI thread now and carried into both callbacks.
    const QString fallback = greeting_for_hour(clock::now().time().hour());
    ChatAgentSource& source = agent_source();
    if (!source.available()) {
        emit greeting_ready(fallback);
        return;
    }
    // The agent's message needs its memory (an embedding call, perhaps the agent's start):
    // asked on a worker, so the ball never waits for the network.
    ChatAgentSource* from = &source;
    _jobs.start(
        [from]() -> QVariant {
            QString text;
            // A null agent, a missing message or an empty one all leave the text empty, which the
            // success callback turns into the fallback.
            if (const auto agent = from->get_agent())
                if (const auto message = agent->get_proactive_message(); message && !message->empty())
                    text = QString::fromStdString(*message);
            return text;
        },
        [this, fallback](const QVariant& text) {
            emit greeting_ready(text.toString().isEmpty() ? fallback : text.toString());
        },
        [this, fallback](const QString& error) {
            qCWarning(lcAppCore).noquote() << QStringLiteral("主动关怀消息生成失败: %1").arg(error);
            emit greeting_ready(fallback);
        },
        this);
}

bool AppCore::record_willingness(const QString& reminder_time, const QString& content, int value,
                                 const QString& reason) {
    QString error;
    try {
        const json entry =
            tasks::make_willingness_record(reminder_time, content, value, reason, clock::now());
        // A failed append fills `error` and falls through to the log below, as a thrown exception
        // does.
        if (tasks::append_willingness(entry, &error)) return true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    qCWarning(lcAppCore).noquote() << QStringLiteral("[Reminder] 记录意愿异常: %1").arg(error);
    return false;
}

QString AppCore::greeting_for_hour(int hour) {
    if (hour >= 9 && hour <= 11) return QStringLiteral("上午工作进展如何？有什么需要帮忙的吗？");
    if (hour >= 12 && hour <= 13) return QStringLiteral("午间小憩时间到～需要我帮你看点什么吗？");
    if (hour >= 14 && hour <= 17) return QStringLiteral("下午好！遇到什么问题了吗？");
    if (hour >= 18 && hour <= 21) return QStringLiteral("晚上还在忙吗？注意休息哦～");
    // Every hour outside 9 to 21, i.e. 0 to 8 and 22 to 23, gets this text.
    return QStringLiteral("夜深了，早点休息吧！");
}

}  // namespace lumora::app
