#include "app/app_start.h"

#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "app/instance_channel.h"
#include "app/instance_lock.h"
#include "app/job_runner.h"
#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/logging.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "layer4ai/llm_control.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/mcp_bridge.h"
#include "layer4ai/skill_loader.h"
#endif

Q_LOGGING_CATEGORY(lcStart, "app.start")

namespace lumora::app {

bool install_qt_translations() {
    // One translator for the process, installed once; Qt's own buttons and standard texts
    // (OK, Cancel, Yes, No) then read in Chinese like the rest of the program.
    static QPointer<QTranslator> translator;
    if (translator) return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!candidate->load(QStringLiteral("qtbase_zh_CN"), dir)) {
        qCWarning(lcStart).noquote()
            << QStringLiteral("未找到 Qt 中文翻译 qtbase_zh_CN（%1），按钮将显示英文").arg(dir);
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

int start(StartViews& views, const StartOptions& options) {
    // Everything is painted by QPainter's raster engine. Without this, Qt's X11 platform loads
    // the GL stack (tens of MB of driver code) just to pick window visuals. A value the user
    // set is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");

    std::unique_ptr<QCoreApplication> owned_app;
    if (!QCoreApplication::instance()) owned_app = views.make_application();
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

    logging::install();
    // Only what this start keeps aside is told; earlier notes in the process are not ours.
    (void)files::take_kept_aside();
#ifdef LUMORA_HAVE_LLM_SERVICE
    // A model change drops the shared LLM service, so its next use builds a new model.
    ai::register_with_config();
    // The agent's prompt lists the skill files; the shipped ones arrive on the first run.
    ai::register_skills_provider();
    // The agent's tool catalogue: desktop utilities, documents, memory and the plug-in facilities.
    ai::register_control_layer();
    // The paint tools draw in the paint program the ball opens.
    ai::register_paint_api();
    // Servers listed in layer4ai/mcp_server_config.json join the agent's tools.
    ai::register_mcp_provider();
#endif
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
