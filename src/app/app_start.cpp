#include "app/app_start.h"

#include <QLoggingCategory>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/job_runner.h"
#include "app/quit_signals.h"
#include "app/session_platform.h"
#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/exit_hooks.h"
#include "platform/logging.h"
#include "platform/qt_translations.h"

Q_LOGGING_CATEGORY(lcStart, "app.start")

namespace lumora::app {

bool install_qt_translations() {
    return i18n::install_qt_translations();
}

int start(StartViews& views, const StartOptions& options) {
    // Everything is painted by QPainter's raster engine. Without this, Qt's X11 platform loads
    // the GL stack (tens of MB of driver code) just to pick window visuals. A value the user
    // set is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");

    // Decided before Qt picks its platform; told once the log is set up.
    PlatformChoice platform;
    std::unique_ptr<QCoreApplication> owned_app;
    if (!QCoreApplication::instance()) {
        platform = choose_platform(SessionEnvironment::from_process());
        if (!platform.platform.isEmpty()) qputenv("QT_QPA_PLATFORM", platform.platform);
        owned_app = views.make_application();
    }
    install_qt_translations();

    // A second copy would rewrite the same task and staging files: it says so and leaves
    // before it reads or writes any of them.
    InstanceLock lock;
    InstanceChannel channel;
    if (!lock.acquire()) {
        std::fprintf(stderr, "%s\n", lock.error().toLocal8Bit().constData());
        if (channel.ask_running_to_show()) return 0;
        views.tell_already_running(lock.error());
        return 1;
    }
    channel.listen();
    QObject::connect(&channel, &InstanceChannel::show_requested, [&views] { views.show_running(); });
    // A logout, `kill` or Ctrl+C ends the program as Exit does; and whatever way the process
    // leaves, the children it started (browser driver, MCP servers) leave with it.
    QuitSignals quit_signals;
    QObject::connect(&quit_signals, &QuitSignals::received, [] { QCoreApplication::quit(); });
    static std::once_flag atexit_once;
    std::call_once(atexit_once, [] { std::atexit(proc::run_exit_hooks); });

    logging::install();
    if (!platform.why.isEmpty()) qCInfo(lcStart).noquote() << platform.why;
    // Only what this start keeps aside is told; earlier notes in the process are not ours.
    (void)files::take_kept_aside();
    // The agent's facilities are registered when its module is first opened, not here: the
    // ball is on screen before any of it is loaded.
    config::inject_to_env();

    // The application under the views; it outlives them.
    AppCore core(options.core);
    // Exit cancels the model jobs, a chat turn and an agent build, and waits a bounded time.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &core,
                     [&core] { core.shutdown(kQuitWaitMs); });

    bool first_paint_seen = false;
    views.show_main_view(core, [&] {
        if (first_paint_seen) return;
        first_paint_seen = true;
        if (options.on_first_paint) options.on_first_paint();
        if (options.quit_after_first_paint) {
            QCoreApplication::quit();
            return;
        }
        // The store is read after the first paint (a large card list does not delay the view),
        // then whatever was kept aside at start is told, beside the view on screen.
        QTimer::singleShot(0, &core, [&core, &views] {
            core.open_store();
            views.store_opened();
        });
    });

    const int code = QCoreApplication::exec();
    qCInfo(lcStart).noquote() << QStringLiteral("事件循环结束，退出码 %1").arg(code);
    views.close_main_view();
    core.shutdown(kQuitWaitMs);
    proc::run_exit_hooks();
    if (ThreadJobRunner::abandoned() > 0) {
        // A job still inside a blocking call must not meet the static destructors: leave
        // now, with the files closed and the log flushed.
        qCWarning(lcStart).noquote() << QStringLiteral("仍有后台任务未结束，直接退出");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace lumora::app
