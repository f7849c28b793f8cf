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

Q_LOGGING_CATEGORY(lcFloatingBall, "floating_ball")

namespace lumora::ui {

namespace {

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

namespace {

app::AppCore::Options core_options(const FeatureFlags& flags) {
    app::AppCore::Options options;
    options.llm_service = flags.llm_service;
    options.proactive_greeting = flags.agent_chat;
    return options;
}

}  // namespace

FloatingBall::FloatingBall(QWidget* parent, FeatureFlags flags, app::AppCore* core)
    : BaseFloatingBall(parent),
      _owned_core(core ? nullptr : std::make_unique<app::AppCore>(core_options(flags))),
      _core(core ? core : _owned_core.get()),
      manager(_core),
      _reminders(_core->reminders()),
      _flags(flags) {
    _fsrs_available = flags.fsrs;
    _llm_service_available = flags.llm_service;
    _agent_chat_available = flags.agent_chat;
    _bilibili_available = flags.bilibili;
    _eudic_available = flags.eudic;
    // Exit cancels the model jobs and waits a bounded time for them.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [this] { _core->shutdown(app::kQuitWaitMs); });
    // The store is read after the first paint, so a large card list does not delay the ball:
    // two turns of the event loop later, behind whatever the paint itself queued.
    auto opened = std::make_shared<QMetaObject::Connection>();
    *opened = connect(this, &BaseFloatingBall::painted, this, [this, opened] {
        disconnect(*opened);
        QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, [this] { _core->open_store(); }); });
    });
}

FloatingBall::~FloatingBall() = default;

void FloatingBall::_setup_features() {
    connect(this, &FloatingBall::trigger_fan_signal, this, &FloatingBall::_run_fan, Qt::QueuedConnection);
    _core->forget_llm_service();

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
        _proactive_timer = _core->proactive_timer();
        connect(_core, &app::AppCore::greeting_due, this, &FloatingBall::_on_proactive_timer);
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
    for (int minutes : _core->life_intervals()) {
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
    return _core->llm_service();
}

app::JobId FloatingBall::_start_ai_worker(app::JobTask task, std::function<void(const QVariant&)> on_result,
                                          std::function<void(const QString&)> on_error) {
    return _core->jobs().start(std::move(task), std::move(on_result), std::move(on_error), this);
}

void FloatingBall::_wait_for_workers(int msecs) {
    _core->jobs().wait(msecs);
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
    auto* chat = new AgentChatBubble(nullptr, this, manager.get(), &_core->chat_session());
    chat->setAttribute(Qt::WA_DeleteOnClose);
    center_gui = chat;
    chat->show();
#endif
}

void FloatingBall::_on_config_saved() {
    _core->forget_llm_service();
    _rebuild_chat_service();
}

void FloatingBall::_on_profile_saved() {
    _rebuild_chat_service();
}

void FloatingBall::_rebuild_chat_service() {
#ifdef LUMORA_HAVE_AGENT_CHAT
    // The rebuild runs on a worker; its outcome is the chat window's to show.
    if (auto* chat = qobject_cast<AgentChatBubble*>(center_gui.data())) chat->_rebuild_service();
#endif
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

void FloatingBall::_on_proactive_timer() {
    // Without the agent or an opened chat window there is no greeting, now or later.
    if (!_agent_chat_available || !center_gui) return;
    _core->repeat_greeting();
    const QString greeting = _greeting_for_hour(clock::now().time().hour());
    const auto show = [this, greeting](const QString& message) {
        tray->showMessage(QStringLiteral("Lumo 小助手"), message.isEmpty() ? greeting : message,
                          QSystemTrayIcon::Information, 8000);
    };
#ifdef LUMORA_HAVE_AGENT_CHAT
    // The agent's message needs its memory (an embedding call, perhaps the agent's start):
    // asked on a worker, so the ball never waits for the network.
    if (chat_agent_source().available()) {
        _core->jobs().start(
            [] {
                QString text;
                if (const auto agent = chat_agent_source().get_agent())
                    if (const auto message = agent->get_proactive_message(); message && !message->empty())
                        text = QString::fromStdString(*message);
                return QVariant(text);
            },
            [show](const QVariant& text) { show(text.toString()); },
            [show](const QString& error) {
                qCWarning(lcFloatingBall).noquote() << QStringLiteral("主动关怀消息生成失败: %1").arg(error);
                show(QString());
            },
            this);
        return;
    }
#endif
    show(QString());
}

}  // namespace lumora::ui
