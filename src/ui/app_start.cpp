#include "ui/app_start.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "app/instance_lock.h"
#include "app/job_runner.h"
#include "config/app_config.h"
#include "funcUI/dialog_seam.h"
#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "ui/ball_base.h"
#include "ui/ball_log.h"
#include "ui/floating_ball.h"
#include "ui/start_notice.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "layer4ai/llm_control.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/mcp_bridge.h"
#include "layer4ai/skill_loader.h"
#endif

namespace lumora::ui {
namespace {

BallFactory& factory_slot() {
    static BallFactory factory;
    return factory;
}

std::unique_ptr<BaseFloatingBall> make_ball(app::AppCore* core) {
    if (factory_slot()) return factory_slot()();
    return std::make_unique<FloatingBall>(nullptr, FeatureFlags::from_build(), core);
}

}  // namespace

bool install_qt_translations() {
    // One translator for the process, installed once; Qt's own buttons and standard texts
    // (OK, Cancel, Yes, No) then read in Chinese like the rest of the program.
    static QPointer<QTranslator> translator;
    if (translator) return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!candidate->load(QStringLiteral("qtbase_zh_CN"), dir)) {
        qCWarning(lcBallBase).noquote()
            << QStringLiteral("未找到 Qt 中文翻译 qtbase_zh_CN（%1），按钮将显示英文").arg(dir);
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

void set_ball_factory(BallFactory factory) {
    factory_slot() = std::move(factory);
}

int start_application(int, char**) {
    return start_application(StartOptions{});
}

int start_application(const StartOptions& options) {
    // Everything is painted by QPainter's raster engine. Without this, Qt's X11 platform loads
    // the GL stack (tens of MB of driver code) just to pick window visuals. A value the user
    // set is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");

    // Qt gets an empty argument list; QT_QPA_PLATFORM and the other Qt variables still apply.
    static int qt_argc = 0;
    std::unique_ptr<QApplication> owned_app;
    if (!QApplication::instance()) owned_app = std::make_unique<QApplication>(qt_argc, nullptr);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    install_qt_translations();

    // A second copy would rewrite the same task and staging files: it says so and leaves
    // before it reads or writes any of them.
    app::InstanceLock lock;
    if (!lock.acquire()) {
        std::fprintf(stderr, "%s\n", lock.error().toLocal8Bit().constData());
        dialogs::inform(
            nullptr, QStringLiteral("Lumora"),
            QStringLiteral("Lumora 已在运行，请使用屏幕上已有的悬浮球。\n（%1）").arg(lock.error()));
        return 1;
    }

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
    // Servers listed in layer4ai/mcp_server_config.json join the agent's tools.
    ai::register_mcp_provider();
#endif
    config::inject_to_env();

    // The application under the ball; it outlives the ball, which is a view on it.
    const FeatureFlags flags = FeatureFlags::from_build();
    app::AppCore::Options core_options;
    core_options.llm_service = flags.llm_service;
    core_options.proactive_greeting = flags.agent_chat;
    app::AppCore core(core_options);

    std::unique_ptr<BaseFloatingBall> ball = make_ball(&core);
    ball->init();

    if (options.quit_after_first_paint || options.on_first_paint) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        BaseFloatingBall* raw = ball.get();
        *connection = QObject::connect(ball.get(), &BaseFloatingBall::painted, ball.get(), [=] {
            QObject::disconnect(*connection);
            // Queued so the paint reaches the screen before anything else happens.
            QTimer::singleShot(0, raw, [=] {
                if (options.on_first_paint) options.on_first_paint(*raw);
                if (options.quit_after_first_paint) QCoreApplication::quit();
            });
        });
    }

    // After the first paint the store is read (a large card list does not delay the ball),
    // then whatever was kept aside at start is told, beside the ball on screen.
    auto first_paint = std::make_shared<QMetaObject::Connection>();
    *first_paint = QObject::connect(ball.get(), &BaseFloatingBall::painted, ball.get(),
                                    [first_paint, &core, raw = ball.get()] {
                                        QObject::disconnect(*first_paint);
                                        QTimer::singleShot(0, raw, [&core, raw] {
                                            core.open_store();
                                            show_start_notice(raw);
                                        });
                                    });

    ball->run();
    const int code = QApplication::exec();
    qCInfo(lcBallBase).noquote() << QStringLiteral("事件循环结束，退出码 %1").arg(code);
    ball.reset();
    if (app::ThreadJobRunner::abandoned() > 0) {
        // A job still inside a blocking call must not meet the static destructors: leave
        // now, with the files closed and the log flushed.
        qCWarning(lcBallBase).noquote() << QStringLiteral("仍有后台任务未结束，直接退出");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace lumora::ui
