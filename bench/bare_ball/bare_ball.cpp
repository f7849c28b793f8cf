// The floor for the program's start-up: a bare Qt Widgets ball with the ball window's flags
// (frameless, always on top, tool window, translucent 140 x 140) painting an antialiased
// disc, and nothing else. It reports its first paint like the program does under
// bench/startup_compare.sh: the monotonic time since LUMORA_STARTUP_T0 and its peak RSS.
#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long peak_rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

class Ball : public QWidget {
  public:
    explicit Ball(long long t0) : _t0(t0) {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(140, 140);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(240, 120, 20, 230));
        p.drawEllipse(QPointF(70, 70), 30, 30);
        if (_reported) return;
        _reported = true;
        QTimer::singleShot(0, this, [this] {
            std::printf("first_paint_ns=%lld\npeak_rss_kb=%lld\n", monotonic_ns() - _t0, peak_rss_kb());
            std::fflush(stdout);
            QApplication::quit();
        });
    }

  private:
    long long _t0;
    bool _reported = false;
};

}  // namespace

int main(int argc, char** argv) {
    const char* t0 = std::getenv("LUMORA_STARTUP_T0");
    QApplication app(argc, argv);
    Ball ball(t0 ? std::atoll(t0) : monotonic_ns());
    ball.show();
    return app.exec();
}
