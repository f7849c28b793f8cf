#include "ui/app_start.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

#include "funcUI/dialog_seam.h"
#include "ui/ball_base.h"
#include "ui/floating_ball.h"
#include "ui/start_notice.h"

namespace lumora::ui {
namespace {

BallFactory& factory_slot() {
    static BallFactory factory;
    return factory;
}

app::AppCore::Options core_options(const FeatureFlags& flags) {
    app::AppCore::Options options;
    options.llm_service = flags.llm_service;
    options.proactive_greeting = flags.agent_chat;
    return options;
}

// The ball as the program's main view.
class BallViews : public app::StartViews {
  public:
    std::unique_ptr<QCoreApplication> make_application() override {
        // Qt gets an empty argument list; QT_QPA_PLATFORM and the other Qt variables still apply.
        static int qt_argc = 0;
        return std::make_unique<QApplication>(qt_argc, nullptr);
    }

    void tell_already_running(const QString& error) override {
        dialogs::inform(nullptr, QStringLiteral("Lumora"),
                        QStringLiteral("Lumora 已在运行，请使用屏幕上已有的悬浮球。\n（%1）").arg(error));
    }

    void show_main_view(app::AppCore& core, std::function<void()> first_paint) override {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        if (factory_slot())
            ball = factory_slot()(core);
        else
            ball = std::make_unique<FloatingBall>(core);
        ball->init();
        auto connection = std::make_shared<QMetaObject::Connection>();
        BaseFloatingBall* raw = ball.get();
        *connection = QObject::connect(raw, &BaseFloatingBall::painted, raw, [=] {
            QObject::disconnect(*connection);
            // Queued so the paint reaches the screen before anything else happens.
            QTimer::singleShot(0, raw, first_paint);
        });
        ball->run();
    }

    void show_running() override {
        if (!ball) return;
        ball->show();
        ball->_force_topmost();
        ball->tray->showMessage(QStringLiteral("Lumora"), QStringLiteral("Lumora 已在运行"),
                                QSystemTrayIcon::Information, 3000);
    }

    void store_opened() override {
        if (ball) show_start_notice(ball.get());
    }

    void close_main_view() override { ball.reset(); }

    std::unique_ptr<BaseFloatingBall> ball;
};

}  // namespace

void set_ball_factory(BallFactory factory) {
    factory_slot() = std::move(factory);
}

int start_application(int, char**) {
    return start_application(StartOptions{});
}

int start_application(const StartOptions& options) {
    BallViews views;
    app::StartOptions start;
    start.core = core_options(FeatureFlags::from_build());
    start.quit_after_first_paint = options.quit_after_first_paint;
    if (options.on_first_paint)
        start.on_first_paint = [&views, &options] { options.on_first_paint(*views.ball); };
    return app::start(views, start);
}

}  // namespace lumora::ui
