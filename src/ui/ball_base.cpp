/*
 * Draws and drives the floating ball: a frameless, top-most, translucent window with an orange
 * disc and an optional picture, which on hover turns and grows and, after a delay, shows a ring of
 * fan segments. A left press near the centre arms a drag; the release either saves the position
 * for its screen or, for a click, goes through geometry::release_target to center_func or a
 * segment's func. Where the probe reports no compositor, the window is cut to the drawn pixels and
 * painted from an opaque copy, rechecked at each show and hover. Dragged URLs bring up the drop
 * indicator beside the ball. After construction, init() must run the overridable setup before
 * run() restores the position and shows the window.
 */
#include "ui/ball_base.h"

#include <QApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEasingCurve>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "platform/ball_place.h"
#include "platform/desktop/x11.h"
#include "platform/win32/win32.h"
#include "ui/assets.h"
#include "ui/ball_log.h"
#include "ui/dialog_seam.h"
#include "ui/picture_cache.h"
#include "ui/screen_areas.h"
#include "ui/shaped_window.h"

Q_LOGGING_CATEGORY(lcBallBase, "ball_base")

namespace lumora::ui {
namespace {

// Three states: true with a compositor, false without, nullopt when unknown; callers compare with
// false, so an unknown answer is treated like a running compositor and the window stays unshaped.
std::optional<bool> compositor_running() {
    return x11::compositor_for_windows();
}

}  // namespace

void BaseFloatingBall::set_compositor_probe(std::function<std::optional<bool>()> probe) {
    x11::set_compositor_probe(std::move(probe));
}

// Unshaped, the mask is cleared only when one is set; shaped, it is rebuilt from a fresh
// rendering, so it follows the current rotation, scale and fan state.
void BaseFloatingBall::_update_shape() {
    if (!_shaped) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    // Exactly the pixels the drawing covers: a shape reaching past them would show black there.
    setMask(shaped::covered(_content_image()));
}

// Offscreen rendering of exactly what paintEvent draws, at the window's size on a transparent
// fill; it feeds both the mask and the opaque shaped paint.
QImage BaseFloatingBall::_content_image() const {
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    _paint_content(painter);
    return img;
}

BaseFloatingBall::BaseFloatingBall(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WINDOW_SIZE, WINDOW_SIZE);
    setCursor(Qt::PointingHandCursor);

    // Both delays are single-shot and restarted on every enter or leave, and each hover handler
    // stops the other timer, so only the last hover change takes effect.
    _show_timer = new QTimer(this);
    _show_timer->setSingleShot(true);
    _show_timer->setInterval(SHOW_DELAY_MS);
    connect(_show_timer, &QTimer::timeout, this, &BaseFloatingBall::_on_show_timer);
    _hide_timer = new QTimer(this);
    _hide_timer->setSingleShot(true);
    _hide_timer->setInterval(HIDE_DELAY_MS);
    connect(_hide_timer, &QTimer::timeout, this, &BaseFloatingBall::_on_hide_timer);

    tray = new BallTray(this);
    connect(tray, &BallTray::show_requested, this, [this] {
        show();
        _force_topmost();
    });

    // Both animations drive the Q_PROPERTYs for 500 ms side by side, so every frame passes through
    // setRotate and setScale and repaints, and reshapes when shaped.
    _anim_group = new QParallelAnimationGroup(this);
    _rotate_anim = new QPropertyAnimation(this, "rotate", _anim_group);
    _rotate_anim->setDuration(500);
    _scale_anim = new QPropertyAnimation(this, "scale", _anim_group);
    _scale_anim->setDuration(500);
    _scale_anim->setEasingCurve(QEasingCurve::OutElastic);
    _anim_group->addAnimation(_rotate_anim);
    _anim_group->addAnimation(_scale_anim);

    // Loaded once: the picture does not change while the program runs.
    const QString picture_path = asset_path(QStringLiteral("lumora-ball.svg"));
    if (QFileInfo::exists(picture_path)) {
        // Drawn at 40 x 40 and grown by the hover animation: rendered with room to spare.
        bool invalid = false;
        _ball_picture = cached_picture(picture_path, QSize(160, 160), &invalid);
        if (invalid)
            qCWarning(lcBallBase).noquote() << QStringLiteral("悬浮球图片无效: %1").arg(picture_path);
    } else {
        qCInfo(lcBallBase).noquote() << QStringLiteral("悬浮球图片不存在，只画圆盘: %1").arg(picture_path);
    }

    drop_window = new DropReceiveWindow(this);
    // Queued: the drop event and the indicator finish before the dropped files open their
    // dialogs, so the indicator is not left on screen behind them.
    connect(drop_window, &DropReceiveWindow::file_dropped, this, &BaseFloatingBall::on_files_dropped,
            Qt::QueuedConnection);
    setAcceptDrops(true);

    // Left empty here; _setup_menu overrides fill it.
    menu = new QMenu(this);

    // Every dialog of the seam opens beside the ball, never under it.
    set_dialog_placer(
        this, [this](QSize frame) { return std::optional<QPoint>(_get_safe_dialog_position(frame)); });
}

BaseFloatingBall::~BaseFloatingBall() {
    clear_dialog_placer(this);
}

void BaseFloatingBall::init() {
    // A second call returns at once. The setup is not done in the constructor because virtual
    // calls made there reach only the base versions.
    if (_initialised) return;
    _initialised = true;
    _setup_features();
    _setup_menu();
    _force_topmost();
}

void BaseFloatingBall::run() {
    QCoreApplication::setApplicationName(QStringLiteral("Lumora"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    // Restored before show() so that the window first appears at the saved place.
    _restore_position();
    show();
}

static_assert(ball_place::kBoxSize == geometry::BALL_BOX_SIZE,
              "other processes read the ball box the ball records");

void BaseFloatingBall::_restore_position() {
    // Only the screen used last counts. If it is gone or has no saved position, the window keeps
    // the place Qt gives it.
    const QString last = ball_place::last_screen();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() != last) continue;
        const auto saved = ball_place::recorded(last);
        if (!saved) return;
        // The screen may have shrunk since: the ball stays whole on it.
        const QSize box(BALL_BOX_SIZE, BALL_BOX_SIZE);
        move_ball_box(geometry::clamp_to_area(*saved, box, screen->availableGeometry()));
        return;
    }
}

void BaseFloatingBall::_remember_position() {
    const QRect box = ball_box();
    // The screen is looked up at the box's centre; when the centre is on no screen, nothing is
    // saved.
    QScreen* screen = QGuiApplication::screenAt(box.center());
    if (!screen) return;
    // The box, not the window: positions saved before the window had its margin stay valid.
    ball_place::record(screen->name(), box.topLeft());
}

QRect BaseFloatingBall::ball_box() const {
    // ball_box and move_ball_box are inverses: both go through the geometry helpers that add or
    // remove WINDOW_MARGIN.
    return geometry::ball_box_at(frameGeometry().topLeft());
}

void BaseFloatingBall::move_ball_box(QPoint top_left) {
    move(geometry::window_top_left_for_box(top_left));
}

void BaseFloatingBall::setRotate(qreal degrees) {
    _rotate = degrees;
    update();
}

void BaseFloatingBall::setScale(qreal factor) {
    // Reshaped at every animation frame because the disc's covered area grows with the scale.
    _scale = factor;
    if (_shaped) _update_shape();
    update();
}

void BaseFloatingBall::_setup_features() {
    qCInfo(lcBallBase).noquote() << QStringLiteral("基础悬浮球: 使用默认扇区");
    const QColor border(255, 255, 255);
    // Four 90-degree segments cover the whole circle; the first is centred on 12 o'clock (-45 to
    // 45), and the others follow clockwise.
    fan_configs = {
        {{-45, 45},
         QColor(255, 80, 80, 220),
         border,
         QStringLiteral("fan1"),
         QStringLiteral("1"),
         [] { qCInfo(lcBallBase).noquote() << QStringLiteral("扇区 1"); }},
        {{45, 135},
         QColor(80, 255, 80, 220),
         border,
         QStringLiteral("fan2"),
         QStringLiteral("2"),
         [] { qCInfo(lcBallBase).noquote() << QStringLiteral("扇区 2"); }},
        {{135, 225},
         QColor(80, 80, 255, 220),
         border,
         QStringLiteral("fan3"),
         QStringLiteral("3"),
         [] { qCInfo(lcBallBase).noquote() << QStringLiteral("扇区 3"); }},
        {{225, 315},
         QColor(200, 200, 200, 220),
         border,
         QStringLiteral("fan4"),
         QStringLiteral("4"),
         [] { qCInfo(lcBallBase).noquote() << QStringLiteral("扇区 4"); }},
    };
}

void BaseFloatingBall::_setup_menu() {
    qCInfo(lcBallBase).noquote() << QStringLiteral("基础悬浮球: 菜单为空");
}

void BaseFloatingBall::center_func() {
    qCInfo(lcBallBase).noquote() << QStringLiteral("中心点击");
}

void BaseFloatingBall::on_files_dropped(const QStringList& paths) {
    qCInfo(lcBallBase).noquote() << QStringLiteral("收到拖放文件 %1 个").arg(paths.size());
}

void BaseFloatingBall::_show_reminder_popup(const json& reminder) {
    // The content is used only when the reminder is an object whose "content" member is a string;
    // any other input logs an empty content.
    const auto it = reminder.is_object() ? reminder.find("content") : reminder.end();
    const QString content = (it != reminder.end() && it->is_string())
                                ? QString::fromStdString(it->get<std::string>())
                                : QString();
    qCInfo(lcBallBase).noquote() << QStringLiteral("提醒: %1").arg(content);
}

void BaseFloatingBall::_force_topmost() {
    // Raised before it is activated, so the ball is on top when it takes focus.
    raise();
    activateWindow();
    // winId() would create a native window before the first show; only Win32 needs it.
    if (!win32::available()) return;
    const auto handle = static_cast<win32::WindowHandle>(winId());
    win32::set_topmost(handle);
    win32::set_window_text(handle, QStringLiteral("Lumora"));
    win32::set_console_title(QStringLiteral("Lumora"));
}

QPoint BaseFloatingBall::_get_safe_dialog_position(const QWidget* dialog) const {
    // Callers place a dialog before showing it, when its size is still Qt's default: take
    // the size it will have, with its title bar, or it may reach under the screen's edge.
    return _get_safe_dialog_position(dialogs::expected_frame_size(dialog));
}

QPoint BaseFloatingBall::_get_safe_dialog_position(QSize dialog) const {
    const QRect ball = ball_box();
    // clear_dialog_position prefers spots that keep the dialog off the ball box, inside the
    // available area at the box's centre.
    return geometry::clear_dialog_position(ball, dialog, available_area_at(ball.center()));
}

std::vector<std::pair<int, int>> BaseFloatingBall::_fan_ranges() const {
    std::vector<std::pair<int, int>> ranges;
    // Copied in fan_configs order, so the segment index release_target returns indexes fan_configs
    // directly.
    ranges.reserve(fan_configs.size());
    for (const FanConfig& f : fan_configs) ranges.push_back(f.angle_range);
    return ranges;
}

void BaseFloatingBall::_animate_to(qreal rotate, qreal scale) {
    // Stopping first makes the current, possibly half-animated values the start values, so a hover
    // that ends early reverses smoothly from where the ball is.
    _anim_group->stop();
    _rotate_anim->setStartValue(_rotate);
    _rotate_anim->setEndValue(rotate);
    _scale_anim->setStartValue(_scale);
    _scale_anim->setEndValue(scale);
    _anim_group->start();
    update();
}

void BaseFloatingBall::enterEvent(QEvent* event) {
    // Rechecked on every hover, as at show. Stopping the hide timer keeps the ring up when the
    // pointer leaves and comes back within HIDE_DELAY_MS; the ring itself appears only after
    // SHOW_DELAY_MS.
    _shaped = compositor_running() == false;
    _hide_timer->stop();
    _show_timer->start();
    // A full turn to 360 degrees and a 1.2 scale on enter; _on_hide_timer turns it back to 0
    // degrees and 1.0.
    _animate_to(360.0, 1.2);
    QWidget::enterEvent(event);
}

void BaseFloatingBall::leaveEvent(QEvent* event) {
    _show_timer->stop();
    _hide_timer->start();
    QWidget::leaveEvent(event);
}

void BaseFloatingBall::_on_show_timer() {
    _show_fan = true;
    _update_shape();
    update();
}

void BaseFloatingBall::_on_hide_timer() {
    // The ring is hidden and the shape recut before the shrinking animation starts, so the mask
    // drops the ring at once.
    _show_fan = false;
    _update_shape();
    _animate_to(0.0, 1.0);
}

void BaseFloatingBall::paintEvent(QPaintEvent*) {
    {
        QPainter painter(this);
        if (_shaped) {
            painter.drawImage(0, 0, shaped::opaque(_content_image()));
        } else {
            _paint_content(painter);
        }
    }
    emit painted();
}

void BaseFloatingBall::_paint_content(QPainter& painter) const {
    {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);

        // Rotation and scale are saved and restored around the disc only, so the ring and its
        // labels are drawn neither turned nor scaled.
        painter.save();
        painter.translate(BALL_CENTER, BALL_CENTER);
        painter.rotate(_rotate);
        painter.scale(_scale, _scale);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(240, 120, 20, 230));
        // A disc of radius 25 with the 40 x 40 picture centred on it; ball_shape uses the same 25
        // for the mask.
        painter.drawEllipse(QRectF(-25, -25, 50, 50));
        if (!_ball_picture.isNull()) painter.drawImage(QRectF(-20, -20, 40, 40), _ball_picture);
        painter.restore();

        if (_show_fan) _paint_fans(painter);
    }
}

void BaseFloatingBall::_paint_fans(QPainter& painter) const {
    painter.save();
    painter.translate(BALL_CENTER, BALL_CENTER);
    const QRectF outer(-FAN_OUTER_RADIUS, -FAN_OUTER_RADIUS, 2 * FAN_OUTER_RADIUS, 2 * FAN_OUTER_RADIUS);
    const QRectF inner(-FAN_INNER_RADIUS, -FAN_INNER_RADIUS, 2 * FAN_INNER_RADIUS, 2 * FAN_INNER_RADIUS);
    QFont font(QStringLiteral("Arial"), 14);
    font.setBold(true);
    const double label_radius = (FAN_INNER_RADIUS + FAN_OUTER_RADIUS) / 2.0;
    for (const FanConfig& fan : fan_configs) {
        const double start = fan.angle_range.first;
        const double end = fan.angle_range.second;
        // Qt measures counter-clockwise from 3 o'clock; the segments clockwise from 12.
        QPainterPath path;
        // Segment 45..135: the outer arc starts at Qt's 45 degrees and sweeps -90 (clockwise) to
        // -45, then the inner arc runs from -45 back by +90, closing the band.
        path.arcMoveTo(outer, 90.0 - start);
        path.arcTo(outer, 90.0 - start, -(end - start));
        path.arcTo(inner, 90.0 - end, end - start);
        path.closeSubpath();
        painter.setPen(QPen(fan.border_color, FAN_BORDER_WIDTH, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(fan.color);
        painter.drawPath(path);

        // The mid-angle in radians; sin for x and -cos for y put 0 at 12 o'clock, growing
        // clockwise on a screen whose y axis points down. For 45..135 the label sits at
        // (label_radius, 0), at 3 o'clock.
        const double middle = (start + end) / 2.0 * M_PI / 180.0;
        const QPointF at(label_radius * std::sin(middle), -label_radius * std::cos(middle));
        painter.setPen(QPen(Qt::white, 3));
        painter.setFont(font);
        painter.drawText(QRectF(at.x() - 14, at.y() - 14, 28, 28), Qt::AlignCenter, fan.symbol);
    }
    painter.restore();
}

void BaseFloatingBall::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Only presses inside the press zone arm a drag; a press outside it arms nothing, so later
        // moves do nothing. The offset is taken from the box, not the window.
        if (geometry::in_press_zone(event->pos())) {
            _press_pos = event->globalPos();
            _drag_offset = event->globalPos() - ball_box().topLeft();
            _dragging = false;
            setCursor(Qt::ClosedHandCursor);
        }
    } else if (event->button() == Qt::RightButton) {
        // A right press opens the menu at the pointer; every press is accepted whatever its
        // button.
        menu->popup(event->globalPos());
    }
    event->accept();
}

void BaseFloatingBall::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !_press_pos || !_drag_offset) return;
    // The ball follows from the first move. The threshold only decides when the gesture stops
    // counting as a click, which is what the release checks.
    if (!_dragging && (event->globalPos() - *_press_pos).manhattanLength() >= geometry::DRAG_THRESHOLD) {
        _dragging = true;
        setCursor(Qt::SizeAllCursor);
    }
    // The box stops flush with the area's edges; the margin may reach past them.
    const QPoint wanted = event->globalPos() - *_drag_offset;
    const QRect box = ball_box();
    // Without a known area, the move is not clamped.
    if (const auto area = available_area_at(box.center()))
        move_ball_box(geometry::clamp_to_area(wanted, box.size(), *area));
    else
        move_ball_box(wanted);
}

void BaseFloatingBall::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A finished drag saves the position and triggers no centre or segment action.
    if (_dragging) {
        setCursor(Qt::PointingHandCursor);
        _press_pos.reset();
        _drag_offset.reset();
        _dragging = false;
        _remember_position();
        return;
    }
    // A click that lands on the centre diamond runs center_func; a release in the ring band runs
    // that segment's func whether or not it was a click, as long as the ring is shown.
    const auto target =
        geometry::release_target(_press_pos, event->globalPos(), event->pos(), _show_fan, _fan_ranges());
    setCursor(Qt::PointingHandCursor);
    _press_pos.reset();
    if (target.kind == geometry::ReleaseTarget::Center) {
        center_func();
    } else if (target.kind == geometry::ReleaseTarget::Segment) {
        const FanConfig& fan = fan_configs[size_t(target.segment)];
        if (fan.func) fan.func();
    }
}

void BaseFloatingBall::showEvent(QShowEvent* event) {
    // Without a compositor the translucent window would be an opaque black square. Asked at
    // each show and hover, as a compositor can come and go while the ball lives.
    _shaped = compositor_running() == false;
    // The shape is set before the base show, and top-most is enforced after it, once the window
    // exists.
    _update_shape();
    QWidget::showEvent(event);
    _force_topmost();
}

void BaseFloatingBall::dragEnterEvent(QDragEnterEvent* event) {
    // Drags without URLs are not accepted, so they can never drop here.
    if (!event->mimeData()->hasUrls()) return;
    // Never over the ball: a drop must land on the ball, not on the indicator covering it.
    drop_window->show_beside(ball_box());
    event->acceptProposedAction();
}

void BaseFloatingBall::dragLeaveEvent(QDragLeaveEvent*) {
    // A drag that moved on to the indicator is its own now; it hides itself when left.
    if (drop_window->drag_over() || drop_window->geometry().contains(QCursor::pos())) return;
    drop_window->hide();
}

void BaseFloatingBall::dropEvent(QDropEvent* event) {
    // The drop is handed to the indicator's own handler, then the indicator is hidden.
    drop_window->dropEvent(event);
    drop_window->hide();
}

}  // namespace lumora::ui
