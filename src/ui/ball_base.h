#pragma once
// The floating ball: the program's main window. A feature layer derives from
// BaseFloatingBall, overrides the hooks and fills fan_configs and menu; construction is
// two-phase (construct, then init()) because a base constructor cannot reach overrides.
#include <QColor>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json_file.h"
#include "ui/ball_geometry.h"
#include "ui/drop_window.h"
#include "ui/tray.h"
#include "ui/window_tools.h"

class QParallelAnimationGroup;
class QPropertyAnimation;
class QTimer;

namespace lumora::ui {

// One ring segment around the ball.
struct FanConfig {
    std::pair<int, int> angle_range;  // degrees clockwise from 12 o'clock, end > start
    QColor color;                     // fill
    QColor border_color;              // outline
    QString text;
    QString symbol;  // one character drawn on the segment
    std::function<void()> func;
};

class BaseFloatingBall : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal rotate READ rotate WRITE setRotate)
    Q_PROPERTY(qreal scale READ scale WRITE setScale)
    // Read by the windows placed beside the ball, which cannot include this header.
    Q_PROPERTY(QRect ball_box READ ball_box)

  public:
    static constexpr int BASE_SIZE = geometry::BASE_SIZE;
    static constexpr int BALL_BOX_SIZE = geometry::BALL_BOX_SIZE;
    static constexpr int WINDOW_MARGIN = geometry::WINDOW_MARGIN;
    static constexpr int WINDOW_SIZE = geometry::WINDOW_SIZE;
    static constexpr int BALL_CENTER = geometry::BALL_CENTER;
    static constexpr int BALL_RADIUS = geometry::BALL_RADIUS;
    static constexpr int FAN_INNER_RADIUS = geometry::FAN_INNER_RADIUS;
    static constexpr int FAN_OUTER_RADIUS = geometry::FAN_OUTER_RADIUS;
    static constexpr int FAN_BORDER_WIDTH = geometry::FAN_BORDER_WIDTH;
    static constexpr int SHOW_DELAY_MS = 400;
    static constexpr int HIDE_DELAY_MS = 500;

    explicit BaseFloatingBall(QWidget* parent = nullptr);
    ~BaseFloatingBall() override;

    // Second construction phase: _setup_features, _setup_menu, _force_topmost. Runs once.
    void init();
    // Names the application "Lumora" 1.0.0 and shows the ball where it was last left.
    void run();

    qreal rotate() const { return _rotate; }
    void setRotate(qreal degrees);
    qreal scale() const { return _scale; }
    void setScale(qreal factor);

    // The ball's box in global coordinates: the window without its transparent margin. Every
    // rule about where the ball is (dragging, the saved position, whatever is placed beside
    // it) means this box, never the window.
    QRect ball_box() const;
    // Moves the window so that the ball box's top-left lands at `top_left`.
    void move_ball_box(QPoint top_left);

    // Raises and activates the ball (and, on Windows, pins it top-most and titles it).
    void _force_topmost();
    // Top-left at which a dialog of this size goes beside the ball.
    QPoint _get_safe_dialog_position(const QWidget* dialog) const;
    QPoint _get_safe_dialog_position(QSize dialog) const;

    bool fans_shown() const { return _show_fan; }

    // Whether a compositor blends translucent windows; nullopt when that cannot be known
    // (no X11). Tests replace the probe; nullptr restores the real one.
    static void set_compositor_probe(std::function<std::optional<bool>()> probe);
    // Cuts the window to the ball's shape where no compositor runs, or removes the cut.
    void _update_shape();
    bool dragging() const { return _dragging; }

    // Hooks. The base versions only log; the feature layer overrides them.
    virtual void center_func();
    virtual void on_files_dropped(const QStringList& paths);
    virtual void _show_reminder_popup(const json& reminder);

    // The parts other windows reach through the ball.
    BallTray* tray = nullptr;
    QMenu* menu = nullptr;
    DropReceiveWindow* drop_window = nullptr;
    QPointer<QWidget> center_gui;  // the chat window opened from the centre, cleared when it is destroyed
    std::vector<FanConfig> fan_configs;

  signals:
    // Emitted after a paint of the ball has finished.
    void painted();

  protected:
    virtual void _setup_features();
    virtual void _setup_menu();

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The position a drag left the ball at, per screen, kept between runs.
    void _restore_position();
    void _remember_position();
    void _on_show_timer();
    void _on_hide_timer();
    void _animate_to(qreal rotate, qreal scale);
    std::vector<std::pair<int, int>> _fan_ranges() const;
    void _paint_fans(QPainter& painter) const;
    // The ball (and the ring while shown) as drawn over a transparent window.
    void _paint_content(QPainter& painter) const;
    QImage _content_image() const;

    bool _show_fan = false;
    bool _shaped = false;                // no compositor: the window is cut to the ball's shape
    std::optional<QPoint> _press_pos;    // global position of a press that may drag
    std::optional<QPoint> _drag_offset;  // press position relative to the ball box's top-left
    bool _dragging = false;
    QTimer* _show_timer = nullptr;
    QTimer* _hide_timer = nullptr;
    qreal _rotate = 0.0;
    qreal _scale = 1.0;
    QParallelAnimationGroup* _anim_group = nullptr;
    QPropertyAnimation* _rotate_anim = nullptr;
    QPropertyAnimation* _scale_anim = nullptr;
    QImage _ball_picture;  // null when the asset is missing or invalid

  private:
    bool _initialised = false;
};

}  // namespace lumora::ui
