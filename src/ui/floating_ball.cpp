/*
 * Builds the ball's features around the app core: the constructor makes the staging, reminder,
 * drop and desktop helpers, _setup_features sets up four fan segments and starts reminders, and
 * _setup_menu fills the context menu according to FeatureFlags. Each window opened from the ball
 * (chat, math plot, review, service panels) is kept in a member, so a visible one is brought
 * forward instead of being opened a second time. Dialogs run through the windows module get
 * _get_safe_dialog_position as their placer and are followed by _force_topmost. Optional features
 * are gated twice, by build macros and by the runtime flags.
 */
#include "ui/floating_ball.h"

#include <QAction>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QMetaObject>
#include <QStandardPaths>

#include "config/app_config.h"
#include "platform/clock.h"
#include "ui/desktop_actions.h"
#include "ui/dialog_seam.h"
#include "ui/drop_actions.h"
#include "ui/reminder_actions.h"
#include "ui/review_dialog.h"
#include "ui/staging_actions.h"
#include "ui/windows_module.h"

// _open_service_panel logs failures to open a panel here; they are not shown as dialogs.
Q_LOGGING_CATEGORY(lcFloatingBall, "floating_ball")

namespace lumora::ui {

namespace {

// Linux stand-ins for the Windows calculator, in order of preference.
const char* const kCalculators[] = {"gnome-calculator", "kcalc", "galculator", "qalculate-gtk", "xcalc"};

}  // namespace

// A flag is set only when its build macro is defined; every other flag keeps its default value.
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
#ifdef LUMORA_HAVE_EUDIC
    f.eudic = true;
#endif
#ifdef LUMORA_HAVE_BILIBILI
    f.bilibili = true;
#endif
    return f;
}

FloatingBall::FloatingBall(app::AppCore& core, FeatureFlags flags, QWidget* parent)
    : BaseFloatingBall(parent), _core(core), _flags(flags) {
    // The hook lambdas reach the helpers through this only when they are called, so no hook is
    // called before all helpers exist.
    _staging = new StagingActions(this, _core);
    _reminders = new ReminderActions(this, _core);
    DropActions::Hooks hooks;
    hooks.open_chat = [this] { return open_chat(); };
    hooks.tasks_changed = [this] { _reminders->refresh_task_manager(); };
    _drops = new DropActions(this, _core, std::move(hooks));
    // The desktop helper's callback toggles the current centre window when one exists, and
    // otherwise opens the chat.
    _desktop = new DesktopActions(this, [this] {
        if (center_gui)
            toggle_window(center_gui);
        else
            open_chat();
    });
}

FloatingBall::~FloatingBall() {
    // The panel runs its calls on the core's runner and tips through this ball's tray.
#ifdef LUMORA_HAVE_EUDIC
    if (_eudic_panel) _eudic_panel->close();
#endif
#ifdef LUMORA_HAVE_BILIBILI
    if (_bilibili_panel) _bilibili_panel->close();
#endif
}

void FloatingBall::_setup_features() {
    // Queued, so a fan action emitted from inside an event handler runs only after control is back
    // in the event loop.
    connect(this, &FloatingBall::trigger_fan_signal, this, &FloatingBall::_run_fan, Qt::QueuedConnection);
    // Called once at setup so the core starts with the current settings.
    _core.settings_changed();

    // The ball is a tool window: closing ordinary windows must not end the program.
    QCoreApplication::setQuitLockEnabled(false);

    const QColor white(255, 255, 255);
    // Four segments of 90 degrees each together cover the full circle, starting at -45. Each
    // callback passes its segment number 1–4 to _run_fan.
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

    // Reminders start only after the fan is configured.
    _reminders->start();
    if (_flags.agent_chat) {
        // Connected only when the chat is built; the greeting stays in the tray for 8000 ms.
        connect(&_core, &app::AppCore::greeting_ready, this, [this](const QString& text) {
            tray->showMessage(QStringLiteral("Lumo 小助手"), text, QSystemTrayIcon::Information, 8000);
        });
    }
}

void FloatingBall::_setup_menu() {
    // Cleared first, so calling this again rebuilds the menu rather than appending to it.
    menu->clear();
    // 复习 holds the knowledge review and, when built, the Eudic vocabulary; it is left out
    // while it would be empty.
    auto* review = new QMenu(QStringLiteral("复习"), menu);
    connect(review->addAction(QStringLiteral("知识闪卡")), &QAction::triggered, this,
            &FloatingBall::action_review);
    if (_flags.eudic)
        connect(review->addAction(QStringLiteral("欧路生词")), &QAction::triggered, this,
                [this] { open_eudic_panel(); });
    if (review->isEmpty()) {
        delete review;
    } else {
        menu->addMenu(review);
        menu->addSeparator();
    }
    if (_flags.bilibili) {
        connect(menu->addAction(QStringLiteral("B站订阅")), &QAction::triggered, this,
                [this] { open_bilibili_panel(); });
        menu->addSeparator();
    }
    // The reminder and desktop helpers add their own entries at these positions in the menu.
    _reminders->add_menus(menu);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("3D 数学绘图")), &QAction::triggered, this,
            &FloatingBall::open_math_plot);
    menu->addSeparator();
    // The MCP and knowledge entries need the agent chat; model and profile settings are always
    // offered.
    if (_flags.agent_chat) {
        connect(menu->addAction(QStringLiteral("MCP 服务器")), &QAction::triggered, this,
                [this] { open_mcp_dialog(); });
        connect(menu->addAction(QStringLiteral("知识库")), &QAction::triggered, this,
                [this] { open_knowledge_dialog(); });
    }
    QAction* model_settings = menu->addAction(QStringLiteral("模型配置"));
    connect(model_settings, &QAction::triggered, this, [this] { open_config_dialog(false); });
    QAction* profile_settings = menu->addAction(QStringLiteral("个性化设置"));
    connect(profile_settings, &QAction::triggered, this, [this] { open_profile_dialog(false); });
    _desktop->add_menus(menu);
    menu->addSeparator();
    QAction* exit = menu->addAction(QStringLiteral("Exit"));
    // Exit quits the application directly; closing windows does not, because the quit lock is
    // disabled in _setup_features.
    connect(exit, &QAction::triggered, qApp, &QCoreApplication::quit);
}

QWidget* FloatingBall::open_math_plot() {
    // A visible window is reused and returned as is; a hidden or destroyed one leads to a new
    // window.
    if (_mathplot3d_win && _mathplot3d_win->isVisible()) {
        _mathplot3d_win->activateWindow();
        _mathplot3d_win->raise();
        return _mathplot3d_win;
    }
    // Closing the window destroys it, which clears the pointer.
    QWidget* win = nullptr;
    // When the module is unavailable, its message is shown and nullptr is returned.
    try {
        win = windows_module().make_math_plot();
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(this, QStringLiteral("提示"), QString::fromStdString(e.what()));
        return nullptr;
    }
    win->setAttribute(Qt::WA_DeleteOnClose);
    _mathplot3d_win = win;
    win->show();
    win->raise();
    return win;
}

// The numbers follow the fan segments: 1 Add, 2 Check, 3 Calc, 4 Paint. Any other number does
// nothing.
void FloatingBall::_run_fan(int n) {
    switch (n) {
        case 1:
            _staging->add_log();
            break;
        case 2:
            _staging->check_log();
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

void FloatingBall::center_func() {
    // Model configuration comes first, and cancelling the first-run dialog ends here. The profile
    // dialog is shown once when missing, but its outcome does not stop the chat.
    if (!config::is_configured()) {
        if (!open_config_dialog(true)) return;
    }
    if (!config::profile_configured()) open_profile_dialog(true);
    if (!_flags.agent_chat) {
        dialogs::warn(
            this, QStringLiteral("提示"),
            QStringLiteral(
                "Agent 聊天功能不可用。\n请检查智能体组件（Agent 对话模块）是否已随程序一同构建。"));
        return;
    }
    open_chat();
}

QWidget* FloatingBall::open_chat() {
#ifdef LUMORA_HAVE_AGENT_CHAT
    // The chat is reused only while it is still the centre window and visible. A hidden chat leads
    // to a new one.
    if (QWidget* chat = _chat; chat && center_gui == chat && chat->isVisible()) {
        chat->raise();
        chat->activateWindow();
        chat->setFocus();
        return chat;
    }
    // The runtime flag is checked after the reuse path, so an existing chat is still brought
    // forward.
    if (!_flags.agent_chat) return nullptr;
    // Closing the window destroys it, which clears center_gui (a QPointer); the core greets
    // only while one exists.
    QWidget* chat = nullptr;
    try {
        chat = windows_module().make_chat(this, &_core.store(), &_core.chat_session());
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(this, QStringLiteral("提示"), QString::fromStdString(e.what()));
        return nullptr;
    }
    // Knowledge-build tips go to the tray only when a runtime exists. The QPointer makes a tip
    // arriving after the tray is gone do nothing.
    if (app::AgentRuntime* runtime = _core.agent_runtime()) {
        QPointer<BallTray> ball_tray = tray;
        windows_module().watch_knowledge_builds(
            runtime, [ball_tray](const QString& title, const QString& text, int msecs) {
                if (ball_tray) ball_tray->showMessage(title, text, QSystemTrayIcon::Information, msecs);
            });
    }
    chat->setAttribute(Qt::WA_DeleteOnClose);
    _chat = chat;
    center_gui = chat;
    // The core is told the chat is open now and closed when the window is destroyed. The
    // connection's context is the core, so it goes away with the core.
    _core.set_chat_window_open(true);
    connect(chat, &QObject::destroyed, &_core, [core = &_core] { core->set_chat_window_open(false); });
    chat->show();
    return chat;
#else
    return nullptr;
#endif
}

void FloatingBall::on_files_dropped(const QStringList& paths) {
    // Handled by the drop helper, one file at a time.
    _drops->handle(paths);
}

void FloatingBall::_show_reminder_popup(const json& reminder) {
    _reminders->show_popup(reminder);
}

void FloatingBall::_rebuild_chat_service() {
#ifdef LUMORA_HAVE_AGENT_CHAT
    // The rebuild runs on a worker; its outcome is the chat window's to show.
    if (QWidget* chat = _chat; chat && center_gui == chat) windows_module().rebuild_chat_service(chat);
#endif
}

// ---- review and settings ----

void FloatingBall::action_review() {
    // Without the scheduler built, only a warning is shown.
    if (!_flags.fsrs) {
        dialogs::warn(
            this, QStringLiteral("提示"),
            QStringLiteral(
                "FSRS 复习组件缺失，无法打开知识复习。\n请检查 FSRS 调度组件是否已随程序一同构建。"));
        return;
    }
    if (_review_dialog) {
        // A review under way on screen is brought forward, never driven by a second dialog.
        // A finished one (showing its summary) or one sent away with Esc (hidden, not
        // closed) gives way to a new review over what is due now.
        if (_review_dialog->isVisible() && !_review_dialog->at_summary()) {
            _review_dialog->raise();
            _review_dialog->activateWindow();
            return;
        }
        // A hidden or finished dialog is closed and forgotten before a new one is made, so at most
        // one review dialog is kept.
        _review_dialog->close();
        _review_dialog = nullptr;
    }
    // Placed before show() so it opens at the safe position; begin() runs once the dialog is on
    // screen.
    auto* dialog = new KnowledgeReviewDialog(this, _core);
    _review_dialog = dialog;
    dialog->move(_get_safe_dialog_position(dialog));
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->begin();
}

KnowledgeReviewDialog* FloatingBall::review_dialog() const {
    return _review_dialog;
}

// panel is the member itself, so assigning it here stores the new panel. Any exception is logged,
// and the return value is then the old panel or null.
QWidget* FloatingBall::_open_service_panel(QPointer<QWidget>& panel, const QString& failure,
                                           const MakePanel& make) {
    try {
        // A visible panel is only brought forward; a hidden or destroyed one is replaced.
        if (!panel || !panel->isVisible()) {
            QPointer<BallTray> ball_tray = tray;
            const auto tip = [ball_tray](const QString& title, const QString& text, int msecs) {
                if (ball_tray) ball_tray->showMessage(title, text, QSystemTrayIcon::Information, msecs);
            };
            // A hidden panel cancels its jobs as it goes; their workers end on their own.
            if (panel) panel->close();
            // The runtime is passed as a getter, so the panel asks the core when it needs the
            // runtime rather than keeping what exists now.
            panel =
                make(windows_module(), this, tip, &_core.jobs(), [this] { return _core.agent_runtime(); });
        }
        panel->show();
        panel->raise();
        panel->activateWindow();
    } catch (const std::exception& e) {
        qCWarning(lcFloatingBall).noquote()
            << QStringLiteral("%1: %2").arg(failure, QString::fromUtf8(e.what()));
    }
    return panel;
}

QWidget* FloatingBall::open_eudic_panel() {
#ifdef LUMORA_HAVE_EUDIC
    // Both the build macro and the runtime flag must allow the panel.
    if (!_flags.eudic) return nullptr;
    return _open_service_panel(
        _eudic_panel, QStringLiteral("打开欧路面板失败"),
        [](WindowsModule& windows, QWidget* ball, TrayTipFn tip, app::JobRunner* jobs, RuntimeFn runtime) {
            return windows.make_eudic_panel(ball, std::move(tip), jobs, std::move(runtime));
        });
#else
    return nullptr;
#endif
}

QWidget* FloatingBall::eudic_panel() const {
#ifdef LUMORA_HAVE_EUDIC
    return _eudic_panel;
#else
    return nullptr;
#endif
}

QWidget* FloatingBall::open_bilibili_panel() {
#ifdef LUMORA_HAVE_BILIBILI
    // The same two gates as the other service panel.
    if (!_flags.bilibili) return nullptr;
    return _open_service_panel(
        _bilibili_panel, QStringLiteral("打开B站面板失败"),
        [](WindowsModule& windows, QWidget* ball, TrayTipFn tip, app::JobRunner* jobs, RuntimeFn runtime) {
            return windows.make_bilibili_panel(ball, std::move(tip), jobs, std::move(runtime));
        });
#else
    return nullptr;
#endif
}

QWidget* FloatingBall::bilibili_panel() const {
#ifdef LUMORA_HAVE_BILIBILI
    return _bilibili_panel;
#else
    return nullptr;
#endif
}

bool FloatingBall::open_config_dialog(bool first_run) {
    // Saving updates the core's settings first, then rebuilds the chat service for the open chat.
    const auto saved = [this] {
        _core.settings_changed();
        _rebuild_chat_service();
    };
    // The module places its dialogs with the ball's safe-position rule.
    const auto place = [this](QWidget* dialog) { return _get_safe_dialog_position(dialog); };
    bool accepted = false;
    // A ModuleUnavailable exception shows a warning and returns false, which also stops
    // center_func.
    try {
        accepted = windows_module().run_config_dialog(this, first_run, place, saved,
                                                      [this] { return _core.agent_runtime(); });
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(this, QStringLiteral("提示"), QString::fromStdString(e.what()));
        return false;
    }
    // The first-run dialog does not announce its save, yet a service fetched before it was
    // built without a model and would stay unusable until the program restarts.
    if (accepted && first_run) saved();
    // Runs after the dialog whether it was accepted or not.
    _force_topmost();
    return accepted;
}

// The dialog's outcome is not used; a save only rebuilds the chat service.
void FloatingBall::open_profile_dialog(bool first_run) {
    const auto place = [this](QWidget* dialog) { return _get_safe_dialog_position(dialog); };
    try {
        windows_module().run_profile_dialog(this, first_run, place, [this] { _rebuild_chat_service(); });
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(this, QStringLiteral("提示"), QString::fromStdString(e.what()));
    }
    _force_topmost();
}

// Shared by the MCP and knowledge dialogs: both need a runtime, both turn any exception into a
// warning, and both end with _force_topmost.
void FloatingBall::_run_agent_settings_dialog(
    const std::function<void(const std::function<QPoint(QWidget*)>&, app::AgentRuntime*)>& run) {
    // Without a runtime, the core's reason is shown and no dialog runs.
    app::AgentRuntime* runtime = _core.agent_runtime();
    if (!runtime) {
        dialogs::warn(this, QStringLiteral("提示"), _core.agent_unavailable_reason());
        return;
    }
    try {
        run([this](QWidget* dialog) { return _get_safe_dialog_position(dialog); }, runtime);
    } catch (const std::exception& e) {
        dialogs::warn(this, QStringLiteral("提示"), QString::fromStdString(e.what()));
    }
    _force_topmost();
}

void FloatingBall::open_mcp_dialog() {
    _run_agent_settings_dialog([this](const PlaceFn& place, app::AgentRuntime* runtime) {
        // The MCP dialog also gets the chat session.
        windows_module().run_mcp_dialog(this, place, runtime, &_core.chat_session());
    });
}

void FloatingBall::open_knowledge_dialog() {
    _run_agent_settings_dialog([this](const PlaceFn& place, app::AgentRuntime* runtime) {
        // The knowledge dialog also gets the core's job runner.
        windows_module().run_knowledge_dialog(this, place, runtime, &_core.jobs());
    });
}

// ---- calculator and paint ----

void FloatingBall::_open_calculator() {
    // Both the Chinese and the English titles are searched, so an open calculator is found in
    // either language.
    const QStringList keywords{QStringLiteral("计算器"), QStringLiteral("Calculator")};
    if (auto handle = _find_window_by_title(keywords)) {
        _bring_window_to_front(*handle);
        _force_topmost();
        return;
    }
    QString program;
    // The first program found in kCalculators order is used.
    for (const char* name : kCalculators) {
        program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!program.isEmpty()) break;
    }
    QString error;
    if (program.isEmpty()) {
        error = QStringLiteral(
            "未找到计算器程序（已查找 gnome-calculator、kcalc、galculator、qalculate-gtk、xcalc）");
    } else {
        // The previous process object is released later, and a new one replaces it.
        if (_calc_process) _calc_process->deleteLater();
        _calc_process = new QProcess(this);
        _calc_process->setProgram(program);
        // A desktop calculator chatters on its output (GTK and D-Bus warnings): not into our log.
        _calc_process->setStandardOutputFile(QProcess::nullDevice());
        _calc_process->setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        // A failed start and a missing program both reach the one warning below.
        if (!_calc_process->startDetached(&pid)) error = QStringLiteral("无法启动 %1").arg(program);
    }
    if (!error.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("启动计算器失败：%1").arg(error));
        return;
    }
    // Give the calculator a moment to open its window, then bring it forward.
    QTimer::singleShot(500, this, [this, keywords] {
        // The search is tried once more after the delay; _force_topmost runs whether or not the
        // window was found.
        if (auto handle = _find_window_by_title(keywords)) _bring_window_to_front(*handle);
        _force_topmost();
    });
}

void FloatingBall::_open_paint() {
    // The same drawing API as the agent's paint tools, so both reach one paint program.
    app::AgentRuntime* agent = _core.agent_runtime();
    // Without a runtime, the core's reason is given and nothing is started.
    if (!agent) {
        dialogs::warn(this, QStringLiteral("提示"),
                      QStringLiteral("启动画图失败：%1").arg(_core.agent_unavailable_reason()));
        return;
    }
    app::AgentRuntime& paint = *agent;
    // An open paint program is reused only when a window with one of these titles is found;
    // otherwise it is opened again.
    if (paint.is_paint_open()) {
        const QStringList titles{QStringLiteral("Lumo Paint"), QStringLiteral("画图应用"),
                                 QStringLiteral("Paint - 画图应用")};
        if (auto handle = _find_window_by_title(titles)) {
            _bring_window_to_front(*handle);
            _force_topmost();
            return;
        }
    }
    // A successful open ends here with no message.
    if (paint.open_paint_app()) return;
    // Where there is no system paint program either, one warning says so (not two).
    const QString mspaint = QStandardPaths::findExecutable(QStringLiteral("mspaint.exe"));
    // When the system paint program exists, this warning comes before it is launched; when it is
    // missing, only the warning below is shown.
    if (!mspaint.isEmpty())
        dialogs::warn(this, QStringLiteral("提示"),
                      QStringLiteral("启动画图工具失败，将尝试打开 Windows 画图"));
    if (mspaint.isEmpty()) {
        dialogs::warn(this, QStringLiteral("提示"),
                      QStringLiteral("启动画图失败：%1").arg(QStringLiteral("未找到 mspaint.exe")));
        return;
    }
    // As with the calculator, the previous process object is released later before a new one is
    // made.
    if (_paint_process) _paint_process->deleteLater();
    _paint_process = new QProcess(this);
    _paint_process->setProgram(mspaint);
    // Only the start itself is checked; the program's later exit is not watched.
    if (!_paint_process->startDetached())
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("启动画图失败：无法启动 %1").arg(mspaint));
}

}  // namespace lumora::ui
