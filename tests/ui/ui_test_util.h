#pragma once
// Helpers for the shell's widget tests: synthetic mouse/drag events with explicit screen
// positions, a ball that records what its hooks were asked to do, and a tray notifier
// that keeps the balloon messages.
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/ball_base.h"
#include "ui/tray.h"

namespace lumora::test {

// The source tree's asset folder.
inline QString source_asset_dir() {
    return QStringLiteral(LUMORA_SOURCE_DIR "/asset");
}

inline void send_mouse(QWidget* target, QEvent::Type type, QPoint local, QPoint global,
                       Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Mouse actions on a top-level window given in screen coordinates.
struct Pointer {
    QWidget* window;
    QPoint origin{};  // where the coordinates taken by at() start, relative to the window
    QPoint local(QPoint global) const { return global - window->pos(); }
    void press(QPoint global, Qt::MouseButton b = Qt::LeftButton) const {
        send_mouse(window, QEvent::MouseButtonPress, local(global), global, b, b);
    }
    void move(QPoint global, Qt::MouseButtons held = Qt::LeftButton) const {
        send_mouse(window, QEvent::MouseMove, local(global), global, Qt::NoButton, held);
    }
    void release(QPoint global, Qt::MouseButton b = Qt::LeftButton) const {
        send_mouse(window, QEvent::MouseButtonRelease, local(global), global, b, Qt::NoButton);
    }
    // Global point of a point given relative to `origin`.
    QPoint at(int x, int y) const { return window->pos() + origin + QPoint(x, y); }
};

// The ball's rules are written in the coordinates of its box, so its tests point in them too.
inline QPoint ball_box_offset(const ui::BaseFloatingBall& ball) {
    return ball.ball_box().topLeft() - ball.frameGeometry().topLeft();
}
inline Pointer ball_pointer(ui::BaseFloatingBall* ball) {
    return Pointer{ball, ball_box_offset(*ball)};
}

class ProbeBall : public ui::BaseFloatingBall {
  public:
    std::vector<std::string> calls;  // hooks in the order they ran
    std::vector<QStringList> drops;

    void center_func() override { calls.push_back("center"); }
    void on_files_dropped(const QStringList& paths) override { drops.push_back(paths); }

    QTimer* show_timer() const { return _show_timer; }
    QTimer* hide_timer() const { return _hide_timer; }
    QAbstractAnimation* animations() const { return _anim_group; }
    void fire_show_timer() { _on_show_timer(); }
    void fire_hide_timer() { _on_hide_timer(); }
    void set_fans_shown(bool shown) {
        _show_fan = shown;
        update();
    }

  protected:
    void _setup_features() override {
        calls.push_back("setup_features");
        BaseFloatingBall::_setup_features();
        for (size_t i = 0; i < fan_configs.size(); ++i)
            fan_configs[i].func = [this, i] { calls.push_back("fan" + std::to_string(i + 1)); };
    }
    void _setup_menu() override {
        calls.push_back("setup_menu");
        menu->addAction(QStringLiteral("Exit"));
    }
};

struct TrayMessage {
    QString title, text;
    QSystemTrayIcon::MessageIcon icon;
    int msecs;
};

class RecordingNotifier : public ui::TrayNotifier {
  public:
    explicit RecordingNotifier(std::vector<TrayMessage>* sink) : _sink(sink) {}
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override {
        _sink->push_back({title, text, icon, msecs});
    }

  private:
    std::vector<TrayMessage>* _sink;
};

// Colours equal within `tolerance` per channel (antialiasing and premultiplication round).
inline bool near_colour(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline std::string describe(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha())
        .toStdString();
}

}  // namespace lumora::test
