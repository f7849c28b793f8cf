#include "ui/app_start.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ui/ball_base.h"
#include "ui/dialog_seam.h"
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
        if (!ball) return;
        show_start_notice(ball.get());
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            show_wayland_notice_once(ball.get());
    }

    void close_main_view() override { ball.reset(); }

    std::unique_ptr<BaseFloatingBall> ball;
};

}  // namespace

void set_ball_factory(BallFactory factory) {
    factory_slot() = std::move(factory);
}

namespace {

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Peak resident size of this process image so far (kB), from the kernel's own count.
long long peak_rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Start-up measurement (bench/startup_compare.sh): with LUMORA_STARTUP_T0 (a monotonic clock
// reading taken just before this process was spawned) the program reports its first paint
// and leaves; with LUMORA_STARTUP_STORE it waits for the store to be open first.
StartOptions measured_start(long long t0) {
    StartOptions options;
    options.on_first_paint = [t0](BaseFloatingBall& ball) {
        std::printf("first_paint_ns=%lld\npeak_rss_kb=%lld\n", monotonic_ns() - t0, peak_rss_kb());
        std::fflush(stdout);
        if (!std::getenv("LUMORA_STARTUP_STORE")) {
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(0, &ball, [t0, &ball] {
            if (auto* fb = dynamic_cast<FloatingBall*>(&ball)) fb->core().open_store();
            std::printf("store_ready_ns=%lld\nstore_peak_rss_kb=%lld\n", monotonic_ns() - t0, peak_rss_kb());
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    };
    return options;
}

}  // namespace

int start_application(int, char**) {
    if (const char* t0 = std::getenv("LUMORA_STARTUP_T0"))
        return start_application(measured_start(std::atoll(t0)));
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
