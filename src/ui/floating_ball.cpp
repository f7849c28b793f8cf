#include "ui/floating_ball.h"

#include <QAction>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QMetaObject>
#include <QStandardPaths>

#include "config/app_config.h"
#ifdef LUMORA_HAVE_AGENT_CHAT
#include "funcUI/agent_chat.h"
#endif
#include "funcUI/dialog_seam.h"
#include "platform/clock.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "layer4ai/llm_service.h"
#endif

Q_LOGGING_CATEGORY(lcFloatingBall, "floating_ball")

namespace lumora::ui {

namespace {

constexpr int kProactiveFirstMs = 1800000;
constexpr int kProactiveRepeatMs = 3600000;

// Linux stand-ins for the Windows calculator, in order of preference.
const char* const kCalculators[] = {"gnome-calculator", "kcalc", "galculator", "qalculate-gtk", "xcalc"};

}  // namespace

FeatureFlags FeatureFlags::from_build() {
    FeatureFlags f;
#ifdef LUMORA_HAVE_FSRS
    f.fsrs = true;
#endif
#ifdef LUMORA_HAVE_LLM_SERVICE
    f.llm_service = true;
#endif
#ifdef LUMORA_HAVE_AGENT_CHAT
    f.agent_chat = true;
#endif
#ifdef LUMORA_HAVE_BILIBILI
    f.bilibili = true;
#endif
#ifdef LUMORA_HAVE_EUDIC
    f.eudic = true;
#endif
    return f;
}

FloatingBall::FloatingBall(QWidget* parent, FeatureFlags flags) : BaseFloatingBall(parent), _flags(flags) {
    _fsrs_available = flags.fsrs;
    _llm_service_available = flags.llm_service;
    _agent_chat_available = flags.agent_chat;
    _bilibili_available = flags.bilibili;
    _eudic_available = flags.eudic;
    // Workers still running when the program quits are waited for: a running QThread is
    // never destroyed.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [this] { _wait_for_workers(5000); });
}

FloatingBall::~FloatingBall() {
    _wait_for_workers(-1);
}

void FloatingBall::_setup_features() {
    manager = std::make_unique<storage::Storage>();
    connect(this, &FloatingBall::trigger_fan_signal, this, &FloatingBall::_run_fan, Qt::QueuedConnection);
    _llm_service.reset();

    // The ball is a tool window: closing ordinary windows must not end the program.
    QCoreApplication::setQuitLockEnabled(false);

    const QColor white(255, 255, 255);
    fan_configs = {
        {{-45, 45},
         QColor(255, 80, 80, 220),
         white,
         QStringLiteral("Add"),
         QStringLiteral("+"),
         [this] { _run_fan(1); }},
        {{45, 135},
         QColor(80, 255, 80, 220),
         white,
         QStringLiteral("Check"),
         QStringLiteral("✓"),
         [this] { _run_fan(2); }},
        {{135, 225},
         QColor(80, 80, 255, 220),
         white,
         QStringLiteral("Calc"),
         QStringLiteral("∑"),
         [this] { _run_fan(3); }},
        {{225, 315},
         QColor(200, 200, 200, 220),
         white,
         QStringLiteral("Paint"),
         QStringLiteral("✎"),
         [this] { _run_fan(4); }},
    };

    _setup_reminders();
    _setup_life_prompts();

    if (_agent_chat_available) {
        _proactive_timer = new QTimer(this);
        _proactive_timer->setSingleShot(true);
        connect(_proactive_timer, &QTimer::timeout, this, &FloatingBall::_on_proactive_timer);
        _proactive_timer->start(kProactiveFirstMs);
    }
}

void FloatingBall::_setup_menu() {
    _build_menu();
}

void FloatingBall::_build_menu() {
    menu->clear();
    // 复习 holds the knowledge review and, when built, the Eudic vocabulary; it is left out
    // while it would be empty.
    auto* review = new QMenu(QStringLiteral("复习"), menu);
    connect(review->addAction(QStringLiteral("知识闪卡")), &QAction::triggered, this,
            &FloatingBall::action_review);
    if (review->isEmpty()) {
        delete review;
    } else {
        menu->addMenu(review);
        menu->addSeparator();
    }
    QMenu* plan = menu->addMenu(QStringLiteral("时间规划"));
    QAction* all_tasks = plan->addAction(QStringLiteral("查看所有任务"));
    connect(all_tasks, &QAction::triggered, this, &FloatingBall::_open_task_manager);
    QAction* purge = plan->addAction(QStringLiteral("删除已完成工作流"));
    connect(purge, &QAction::triggered, this, &FloatingBall::_delete_completed_tasks);
    menu->addSeparator();
    _life_menu = menu->addMenu(QStringLiteral("Daily Life: 开（60分钟）"));
    for (int minutes : _life_time_interval) {
        QAction* a = _life_menu->addAction(QStringLiteral("%1分钟间隔").arg(minutes));
        connect(a, &QAction::triggered, this, [this, minutes] { _set_life_interval(minutes); });
    }
    QAction* off = _life_menu->addAction(QStringLiteral("关闭Daily Life"));
    connect(off, &QAction::triggered, this, &FloatingBall::_disable_life_reminder);
    menu->addSeparator();
    QAction* model_settings = menu->addAction(QStringLiteral("模型配置"));
    connect(model_settings, &QAction::triggered, this, [this] { _open_config_dialog(false); });
    QAction* profile_settings = menu->addAction(QStringLiteral("个性化设置"));
    connect(profile_settings, &QAction::triggered, this, [this] { _open_profile_dialog(false); });
    menu->addSeparator();
    QAction* exit = menu->addAction(QStringLiteral("Exit"));
    connect(exit, &QAction::triggered, qApp, &QCoreApplication::quit);
}

void FloatingBall::_run_fan(int n) {
    switch (n) {
        case 1:
            action_add_log();
            break;
        case 2:
            action_check_log();
            break;
        case 3:
            _open_calculator();
            break;
        case 4:
            _open_paint();
            break;
        default:
            break;
    }
}

std::shared_ptr<ai::LLMService> FloatingBall::_get_llm_service() {
    if (!_llm_service_available) return nullptr;
#ifdef LUMORA_HAVE_LLM_SERVICE
    if (!_llm_service) {
        try {
            _llm_service = ai::get_llm_service();
        } catch (const std::exception& e) {
            qCWarning(lcFloatingBall).noquote() << QStringLiteral("获取 LLM 服务失败: %1").arg(e.what());
            _llm_service.reset();
        }
    }
#endif
    return _llm_service;
}

_AIWorker* FloatingBall::_start_ai_worker(_AIWorker::Task task,
                                          std::function<void(const QVariant&)> on_result,
                                          std::function<void(const QString&)> on_error) {
    auto* worker = new _AIWorker(std::move(task), this);
    _workers.remove_if([](const QPointer<_AIWorker>& w) { return w.isNull(); });
    _workers.emplace_back(worker);
    connect(worker, &_AIWorker::finished, this, [on_result](const QVariant& v) {
        if (on_result) on_result(v);
    });
    connect(worker, &_AIWorker::error, this, [on_error](const QString& m) {
        if (on_error) on_error(m);
    });
    connect(worker, &_AIWorker::done, worker, &QObject::deleteLater);
    worker->start();
    return worker;
}

void FloatingBall::_wait_for_workers(int msecs_each) {
    for (auto& w : _workers) {
        if (!w || !w->isRunning()) continue;
        if (msecs_each < 0) {
            w->wait(ULONG_MAX);
        } else if (!w->wait(static_cast<unsigned long>(msecs_each))) {
            // Still busy in a blocking call: let it go with the process rather than destroy
            // a running thread.
            w->setParent(nullptr);
            qCWarning(lcFloatingBall).noquote() << QStringLiteral("后台任务仍在运行，退出时不再等待");
        }
    }
}

void FloatingBall::center_func() {
    if (!config::is_configured()) {
        if (!_open_config_dialog(true)) return;
    }
    if (!_profile_configured()) _open_profile_dialog(true);
    if (center_gui && center_gui->isVisible()) {
        center_gui->raise();
        center_gui->activateWindow();
        center_gui->setFocus();
        return;
    }
    if (!_agent_chat_available) {
        dialogs::warn(
            this, QStringLiteral("提示"),
            QStringLiteral(
                "Agent 聊天功能不可用。\n请检查智能体组件（Agent 对话模块）是否已随程序一同构建。"));
        return;
    }
#ifdef LUMORA_HAVE_AGENT_CHAT
    // Closing the window destroys it, which clears center_gui (a QPointer).
    auto* chat = new AgentChatBubble(nullptr, this, manager.get());
    chat->setAttribute(Qt::WA_DeleteOnClose);
    center_gui = chat;
    chat->show();
#endif
}

void FloatingBall::_on_config_saved() {
    _llm_service.reset();
    _rebuild_chat_service();
}

void FloatingBall::_on_profile_saved() {
    _rebuild_chat_service();
}

void FloatingBall::_rebuild_chat_service() {
    // The chat window offers _rebuild_service; a failure there is not the ball's concern.
    if (center_gui) QMetaObject::invokeMethod(center_gui, "_rebuild_service", Qt::DirectConnection);
}

// ---- calculator and paint ----

void FloatingBall::_open_calculator() {
    const QStringList keywords{QStringLiteral("计算器"), QStringLiteral("Calculator")};
    if (auto handle = _find_window_by_title(keywords)) {
        _bring_window_to_front(*handle);
        _force_topmost();
        return;
    }
    QString program;
    for (const char* name : kCalculators) {
        program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!program.isEmpty()) break;
    }
    QString error;
    if (program.isEmpty()) {
        error = QStringLiteral(
            "未找到计算器程序（已查找 gnome-calculator、kcalc、galculator、qalculate-gtk、xcalc）");
    } else {
        if (calc_process) calc_process->deleteLater();
        calc_process = new QProcess(this);
        calc_process->setProgram(program);
        // A desktop calculator chatters on its output (GTK and D-Bus warnings): not into our log.
        calc_process->setStandardOutputFile(QProcess::nullDevice());
        calc_process->setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!calc_process->startDetached(&pid)) error = QStringLiteral("无法启动 %1").arg(program);
    }
    if (!error.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("启动计算器失败：%1").arg(error));
        return;
    }
    // Give the calculator a moment to open its window, then bring it forward.
    QTimer::singleShot(500, this, [this, keywords] {
        if (auto handle = _find_window_by_title(keywords)) _bring_window_to_front(*handle);
        _force_topmost();
    });
}

void FloatingBall::_open_paint() {
    // The drawing program of our own is not part of this build, so this is the path on
    // which the paint interface is missing: fall back to the system paint program.
    qCWarning(lcFloatingBall).noquote()
        << QStringLiteral("启动画图工具失败: %1").arg(QStringLiteral("画图组件不可用"));
    const QString mspaint = QStandardPaths::findExecutable(QStringLiteral("mspaint.exe"));
    if (mspaint.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"),
                      QStringLiteral("启动画图失败：%1").arg(QStringLiteral("未找到 mspaint.exe")));
        return;
    }
    if (mspaint_process) mspaint_process->deleteLater();
    mspaint_process = new QProcess(this);
    mspaint_process->setProgram(mspaint);
    if (!mspaint_process->startDetached())
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("启动画图失败：无法启动 %1").arg(mspaint));
}

// ---- proactive greeting ----

QString FloatingBall::_greeting_for_hour(int hour) {
    if (hour >= 9 && hour <= 11) return QStringLiteral("上午工作进展如何？有什么需要帮忙的吗？");
    if (hour >= 12 && hour <= 13) return QStringLiteral("午间小憩时间到～需要我帮你看点什么吗？");
    if (hour >= 14 && hour <= 17) return QStringLiteral("下午好！遇到什么问题了吗？");
    if (hour >= 18 && hour <= 21) return QStringLiteral("晚上还在忙吗？注意休息哦～");
    return QStringLiteral("夜深了，早点休息吧！");
}

void FloatingBall::_on_proactive_timer() {
    // Without the agent or an opened chat window there is no greeting, now or later.
    if (!_agent_chat_available || !center_gui) return;
    QString text = _greeting_for_hour(clock::now().time().hour());
#ifdef LUMORA_HAVE_AGENT_CHAT
    try {
        if (chat_agent_source().available())
            if (const auto agent = chat_agent_source().get_agent())
                if (const auto message = agent->get_proactive_message(); message && !message->empty())
                    text = QString::fromStdString(*message);
    } catch (const std::exception& e) {
        qCWarning(lcFloatingBall).noquote() << QStringLiteral("主动关怀消息生成失败: %1").arg(e.what());
    }
#endif
    tray->showMessage(QStringLiteral("Lumo 小助手"), text, QSystemTrayIcon::Information, 8000);
    if (_proactive_timer) _proactive_timer->start(kProactiveRepeatMs);
}

}  // namespace lumora::ui
