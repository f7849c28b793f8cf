#include "ui/app_start.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/logging.h"
#include "storage/storage.h"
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

std::unique_ptr<BaseFloatingBall> make_ball() {
    if (factory_slot()) return factory_slot()();
    return std::make_unique<FloatingBall>();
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
    storage::Storage().clean_expired_logs();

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

    std::unique_ptr<BaseFloatingBall> ball = make_ball();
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

    ball->run();
    // Once the loop runs and the ball is on screen, so the notice can be placed beside it.
    QTimer::singleShot(0, ball.get(), [raw = ball.get()] { show_start_notice(raw); });
    const int code = QApplication::exec();
    qCInfo(lcBallBase).noquote() << QStringLiteral("事件循环结束，退出码 %1").arg(code);
    return code;
}

}  // namespace lumora::ui
