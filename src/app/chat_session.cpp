#include "app/chat_session.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/cancel_scope.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcChatSession, "app.chat")

namespace lumora::app {

namespace {

std::atomic<qint64> g_time_limit_ms{qint64(ChatTurn::TIME_LIMIT_SECONDS) * 1000};

const char* const kTimeoutText = "对话超时（480秒），请重试";

using text::error_text;

// Turns are shared between the session and the turn's worker; whoever lets go last hands the
// object back to the UI thread for deletion.
std::shared_ptr<ChatTurn> share_turn(ChatTurn* turn) {
    return std::shared_ptr<ChatTurn>(turn, [](ChatTurn* t) { t->deleteLater(); });
}

// One streamed turn on the worker, token by token. The deadline is tested when a chunk arrives, so a turn
// that says nothing is not cut off; a raised cancel flag ends the turn where it stands. Returns the reply
// recorded when the turn ended with its answer (empty otherwise).
std::string run_turn(ChatAgent& agent, api::Conversation& conversation, ChatTurn& turn,
                     const std::string& message) {
    QElapsedTimer started;
    started.start();
    const qint64 limit = g_time_limit_ms;
    const std::atomic<bool>* cancel = jobs::thread_cancel_flag();
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    bool timed_out = false;
    ai::FunctionObserver observer;
    observer.chunk = [&](const std::string& text) {
        if (timed_out || cancelled()) return;
        if (started.elapsed() > limit) {
            timed_out = true;
            return;
        }
        emit turn.chunk_received(QString::fromStdString(text));
    };
    observer.tool_end = [&](const std::string& tool, const std::string& output) {
        if (!cancelled())
            emit turn.tool_finished(QString::fromStdString(tool), QString::fromStdString(output));
    };
    observer.go_on = [&] { return !timed_out && !cancelled(); };
    std::string reply;
    try {
        reply = agent.stream_chat_astream(message, conversation, observer);
    } catch (const std::exception& e) {
        if (cancelled()) return {};
        if (!timed_out) {
            QString text = error_text(e);
            if (text::code_point_count(text) > 200) text = text::left(text, 200) + QStringLiteral("...");
            emit turn.error_received(text);
            return {};
        }
    }
    if (cancelled()) return {};
    if (timed_out) {
        emit turn.error_received(QString::fromUtf8(kTimeoutText));
        return {};
    }
    emit turn.replyFinished();
    return reply;
}

}  // namespace

// ---- the session ------------------------------------------------------------------------

struct ChatSession::TurnGate {
    // A cancelled turn ends within milliseconds unless a tool holds it; then the next turn
    // goes ahead after this long rather than keep the user waiting.
    static constexpr std::chrono::milliseconds kMaxWait{3000};
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Returns early when `cancel` is raised.
    void wait(const std::atomic<bool>* cancel) {
        const auto until = std::chrono::steady_clock::now() + kMaxWait;
        std::unique_lock<std::mutex> lock(mutex);
        while (!open && !(cancel && cancel->load()) && std::chrono::steady_clock::now() < until)
            cv.wait_for(lock, std::chrono::milliseconds(20));
    }
};

ChatSession::ChatSession(JobRunner& jobs, ChatAgentSource& source,
                         std::shared_ptr<api::Conversation> conversation, QObject* parent)
    : QObject(parent), _jobs(jobs), _source(source), _conversation(std::move(conversation)) {}

ChatSession::~ChatSession() {
    cancel_turn();
    if (_build_job) _jobs.cancel(_build_job);
}

void ChatSession::set_time_limit_ms(qint64 ms) {
    g_time_limit_ms = ms;
}

api::Conversation& ChatSession::conversation() {
    if (!_conversation) _conversation = _source.open_conversation();
    if (!_conversation) _conversation = std::make_shared<api::MemoryConversation>();
    return *_conversation;
}

void ChatSession::clear_conversation() {
    cancel_turn();
    conversation().clear();
}

ai::OcrResult ChatSession::recognize_image(const std::string& path) {
    try {
        return _source.recognize_image(path);
    } catch (const std::exception& e) {
        ai::OcrResult result;
        result.error = e.what();
        return result;
    }
}

void ChatSession::ensure_agent() {
    if (_state == AgentState::Ready || _state == AgentState::Building) return;
    _start_build(false);
}

void ChatSession::rebuild() {
    _start_build(true);
}

void ChatSession::_start_build(bool reset_first) {
    if (_build_job) _jobs.cancel(_build_job);
    _build_job = 0;
    const int generation = ++_build_generation;
    ChatAgentSource* source = &_source;
    if (!source->available()) {
        _agent.reset();
        _state = AgentState::Unavailable;
        _build_error = QStringLiteral("智能体组件不可用");
        if (_waiting) _on_build_failed(_build_error);
        return;
    }
    _state = AgentState::Building;
    emit agent_building();
    // The agent this session held may be the last reference: it is let go on the worker, so
    // closing its MCP servers never blocks the UI thread.
    auto old = std::make_shared<std::shared_ptr<ChatAgent>>(std::move(_agent));
    auto built = std::make_shared<std::shared_ptr<ChatAgent>>();
    _build_job = _jobs.start(
        [source, reset_first, old, built]() -> QVariant {
            old->reset();
            if (reset_first) source->reset_agent();
            *built = source->get_agent();
            if (!*built) throw std::runtime_error("智能体为空");
            return {};
        },
        [this, generation, built](const QVariant&) {
            if (generation == _build_generation) _on_built(*built);
        },
        [this, generation](const QString& error) {
            if (generation == _build_generation) _on_build_failed(error);
        },
        this);
    if (_build_job == 0) _on_build_failed(QStringLiteral("程序正在退出"));
}

void ChatSession::_on_built(const std::shared_ptr<ChatAgent>& agent) {
    _build_job = 0;
    _agent = agent;
    _state = AgentState::Ready;
    _build_error.clear();
    try {
        _notice = QString::fromStdString(agent->notice());
    } catch (const std::exception& e) {
        _notice.clear();
        qCWarning(lcChatSession).noquote() << QStringLiteral("读取智能体提示失败: %1").arg(error_text(e));
    }
    emit agent_ready();
    if (_waiting) {
        std::shared_ptr<ChatTurn> turn = std::move(_waiting);
        _waiting.reset();
        if (turn.get() == _turn.data()) _run_turn(std::move(turn));
    }
}

QString ChatSession::take_notice() {
    return std::exchange(_notice, QString());
}

void ChatSession::_on_build_failed(const QString& error) {
    _build_job = 0;
    _agent.reset();
    if (_state != AgentState::Unavailable) _state = AgentState::Failed;
    _build_error = error.isEmpty() ? QStringLiteral("未知错误") : error;
    qCWarning(lcChatSession).noquote() << QStringLiteral("Agent 初始化失败: %1").arg(_build_error);
    emit agent_failed(_build_error);
    if (_waiting) {
        std::shared_ptr<ChatTurn> turn = std::move(_waiting);
        _waiting.reset();
        if (turn.get() == _turn.data()) {
            _turn = nullptr;
            emit turn->error_received(QStringLiteral("Agent 初始化失败: ") + _build_error);
        }
    }
}

ChatTurn* ChatSession::send(const QString& message) {
    cancel_turn();
    if (_state == AgentState::NotBuilt) ensure_agent();
    if (_state != AgentState::Ready && _state != AgentState::Building) return nullptr;
    auto* turn = new ChatTurn(_next_turn++, message);
    _turn = turn;
    // Connected before any view's receivers, so a view hearing the end sees no turn running.
    const auto ended = [this, turn] {
        if (_turn == turn) _turn = nullptr;
    };
    connect(turn, &ChatTurn::replyFinished, this, ended);
    connect(turn, &ChatTurn::error_received, this, ended);
    if (_state == AgentState::Ready)
        _run_turn(share_turn(turn));
    else
        _waiting = share_turn(turn);
    return turn;
}

void ChatSession::_run_turn(std::shared_ptr<ChatTurn> turn) {
    // The worker shares the turn: it lives until the worker is done emitting on it.
    ChatTurn* raw = turn.get();
    std::shared_ptr<ChatAgent> agent = _agent;
    const std::string message = raw->message().toStdString();
    // Shared with the worker: a clear on the UI thread and the turn's own writes both lock it.
    conversation();
    std::shared_ptr<api::Conversation> history = _conversation;
    std::shared_ptr<TurnGate> previous = std::move(_last_gate);
    auto gate = std::make_shared<TurnGate>();
    _last_gate = gate;
    raw->_job = _jobs.start(
        [agent, history, turn = std::move(turn), message, previous, gate]() -> QVariant {
            struct Release {
                TurnGate& g;
                ~Release() { g.release(); }
            } release{*gate};
            if (previous) previous->wait(jobs::thread_cancel_flag());
            return QString::fromStdString(run_turn(*agent, *history, *turn, message));
        },
        [this, agent, message](const QVariant& reply) {
            if (!reply.toString().isEmpty()) _remember(agent, message, reply.toString().toStdString());
        },
        nullptr, this);
    if (raw->_job == 0) {
        // The core is shutting down: the turn ends before it began.
        _turn = nullptr;
        disconnect(raw, nullptr, nullptr, nullptr);
    }
}

void ChatSession::_remember(const std::shared_ptr<ChatAgent>& agent, const std::string& message,
                            const std::string& reply) {
    // Its own job, after the answer: the window has left "streaming" by now, and the model and
    // embedding calls of the memory write no longer hold the turn.
    _jobs.start(
        [agent, message, reply]() -> QVariant {
            agent->remember(message, reply);
            return {};
        },
        [this](const QVariant&) { emit memory_recorded(); },
        [this](const QString& error) {
            qCWarning(lcChatSession).noquote() << QStringLiteral("记录对话记忆失败: %1").arg(error);
            emit memory_recorded();
        },
        this);
}

void ChatSession::cancel_turn() {
    ChatTurn* turn = _turn.data();
    _turn = nullptr;
    if (!turn) return;
    // Cut off first: a chunk emitted on the worker from now on reaches no one.
    disconnect(turn, nullptr, nullptr, nullptr);
    if (turn->_job) _jobs.cancel(turn->_job);
    if (_waiting.get() == turn) _waiting.reset();
}

}  // namespace lumora::app
