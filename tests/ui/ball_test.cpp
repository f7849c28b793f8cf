// The ball window's wiring: two-phase start, press/drag/release, hover timers, drops, looks.
#include <gtest/gtest.h>

#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <string>

#include "funcUI/ball_box.h"
#include "funcUI/eudic_panel.h"
#include "support/test_support.h"
#include "ui/dialog_seam.h"
#include "ui/screen_areas.h"
#include "ui_test_util.h"

using lumora::test::Pointer;
using lumora::test::ProbeBall;
using lumora::ui::BaseFloatingBall;

namespace {

// A shown ball whose box has its top-left at `at`.
std::unique_ptr<ProbeBall> shown_ball(QPoint at = QPoint(200, 150)) {
    auto ball = std::make_unique<ProbeBall>();
    ball->init();
    ball->move_ball_box(at);
    ball->show();
    return ball;
}

QRect screen_area() {
    return *lumora::ui::available_area_at(QPoint(0, 0));
}

void copy_assets_into_home() {
    const QString dst = lumora::test::home() + "/asset";
    QDir().mkpath(dst);
    const QString src = lumora::test::source_asset_dir();
    for (const QString& name : {QStringLiteral("lumora.svg"), QStringLiteral("lumora-ball.svg")})
        ASSERT_TRUE(QFile::copy(src + "/" + name, dst + "/" + name)) << name.toStdString();
}

// Runs a pending single-shot timer now instead of waiting for it.
void fire(QTimer* timer) {
    ASSERT_TRUE(timer->isActive());
    timer->stop();
    QMetaObject::invokeMethod(timer, "timeout");
}

// The window point of a point given in the ball box's coordinates.
QPoint in_window(const BaseFloatingBall& ball, QPoint in_box) {
    return in_box + lumora::test::ball_box_offset(ball);
}

// The ball's colour at a point of its box.
QColor pixel(BaseFloatingBall& ball, QPoint in_box) {
    return ball.grab().toImage().pixelColor(in_window(ball, in_box));
}

}  // namespace

TEST(BaseFloatingBall, InitRunsTheDerivedHooksOnceInOrder) {
    ProbeBall ball;
    EXPECT_TRUE(ball.calls.empty());
    EXPECT_TRUE(ball.fan_configs.empty());
    ball.init();
    ball.init();
    EXPECT_EQ(ball.calls, (std::vector<std::string>{"setup_features", "setup_menu"}));
    ASSERT_EQ(ball.fan_configs.size(), 4u);
    const std::vector<std::pair<int, int>> ranges = {{-45, 45}, {45, 135}, {135, 225}, {225, 315}};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ball.fan_configs[i].angle_range, ranges[i]);
    EXPECT_TRUE(ball.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(ball.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(ball.windowType(), Qt::Tool);
    EXPECT_TRUE(ball.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(ball.acceptDrops());
    // The ball's box keeps its size; the window around it holds the whole ring.
    EXPECT_EQ(ball.ball_box().size(), QSize(140, 140));
    EXPECT_TRUE(ball.frameGeometry().contains(ball.ball_box()));
    EXPECT_EQ(ball.frameGeometry().center(), ball.ball_box().center());
    EXPECT_GE(ball.width(), 2 * (BaseFloatingBall::FAN_OUTER_RADIUS + BaseFloatingBall::FAN_BORDER_WIDTH));
    EXPECT_EQ(ball.cursor().shape(), Qt::PointingHandCursor);
}

TEST(BaseFloatingBall, PressOutsideThePressZoneNeverDrags) {
    auto ball = shown_ball();
    Pointer p = lumora::test::ball_pointer(ball.get());
    const QPoint start = ball->pos();
    p.press(p.at(70 + 37, 70));
    p.move(p.at(70 + 37 + 40, 70 + 30));
    p.move(p.at(70 + 37 + 80, 70 + 60));
    EXPECT_FALSE(ball->dragging());
    EXPECT_EQ(ball->pos(), start);
    p.release(p.at(70 + 37 + 80, 70 + 60));
    EXPECT_EQ(ball->calls.size(), 2u) << "nothing ran";
}

TEST(BaseFloatingBall, ThreePixelsTurnAPressIntoADrag) {
    auto ball = shown_ball();
    Pointer p = lumora::test::ball_pointer(ball.get());
    const QPoint start = ball->pos();
    const QPoint press = p.at(70, 70);
    p.press(press);
    EXPECT_EQ(ball->cursor().shape(), Qt::ClosedHandCursor);
    p.move(press + QPoint(1, 1));  // Manhattan 2: still a press, but the window follows
    EXPECT_FALSE(ball->dragging());
    EXPECT_EQ(ball->pos(), start + QPoint(1, 1));
    p.move(press + QPoint(2, 1));  // Manhattan 3
    EXPECT_TRUE(ball->dragging());
    EXPECT_EQ(ball->cursor().shape(), Qt::SizeAllCursor);
    p.move(press + QPoint(30, 20));
    EXPECT_EQ(ball->pos(), start + QPoint(30, 20));
    p.release(press + QPoint(30, 20));
    EXPECT_FALSE(ball->dragging());
    EXPECT_EQ(ball->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(ball->calls.size(), 2u) << "a drag never clicks the centre";
}

// Where a drag leaves the ball is where the next run shows it.
TEST(BaseFloatingBall, TheNextRunShowsTheBallWhereADragLeftIt) {
    QPoint left_at;
    {
        auto ball = shown_ball();
        Pointer p = lumora::test::ball_pointer(ball.get());
        const QPoint press = p.at(70, 70);
        p.press(press);
        p.move(press + QPoint(40, 30));
        p.release(press + QPoint(40, 30));
        left_at = ball->pos();
    }
    lumora::test::ProbeBall next;
    next.init();
    next.run();
    EXPECT_EQ(next.pos(), left_at);
}

TEST(BaseFloatingBall, DragStopsFlushWithTheAvailableArea) {
    auto ball = shown_ball();
    const QRect area = screen_area();
    Pointer p = lumora::test::ball_pointer(ball.get());
    QPoint press = p.at(70, 70);
    p.press(press);
    p.move(press + QPoint(5000, 5000));
    // The box stops flush with the area; the transparent margin reaches past it.
    EXPECT_EQ(ball->ball_box().topLeft(), QPoint(area.right() - 140, area.bottom() - 140));
    EXPECT_GT(ball->frameGeometry().right(), area.right() - 1);
    p.release(press + QPoint(5000, 5000));

    press = p.at(70, 70);
    p.press(press);
    p.move(press - QPoint(5000, 5000));
    EXPECT_EQ(ball->ball_box().topLeft(), area.topLeft());
    EXPECT_LT(ball->pos().x(), area.left());
    p.release(press - QPoint(5000, 5000));
}

TEST(BaseFloatingBall, ClickInTheDiamondRunsCenterFunc) {
    auto ball = shown_ball();
    Pointer p = lumora::test::ball_pointer(ball.get());
    p.press(p.at(80, 80));
    p.release(p.at(82, 81));
    EXPECT_EQ(ball->calls.back(), "center");

    // 33 px along the diagonal, released 2 px away: a click outside the diamond.
    ball->calls.clear();
    p.press(p.at(93, 93));
    p.release(p.at(95, 93));
    EXPECT_TRUE(ball->calls.empty());
}

TEST(BaseFloatingBall, SegmentsRunOnlyWhileShown) {
    auto ball = shown_ball();
    Pointer p = lumora::test::ball_pointer(ball.get());
    ball->calls.clear();
    // A press on a segment records nothing, so the release is no click but still a segment hit.
    p.press(p.at(70, 20));
    p.move(p.at(70, 30));
    EXPECT_FALSE(ball->dragging());
    p.release(p.at(70, 20));
    EXPECT_TRUE(ball->calls.empty()) << "segments hidden";

    ball->set_fans_shown(true);
    for (auto [local, name] : {std::pair{QPoint(70, 20), "fan1"},
                               {QPoint(105, 35), "fan1"},
                               {QPoint(125, 70), "fan2"},
                               {QPoint(70, 125), "fan3"},
                               {QPoint(15, 70), "fan4"}}) {
        p.press(p.at(local.x(), local.y()));
        p.release(p.at(local.x(), local.y()));
        EXPECT_EQ(ball->calls.back(), name) << local.x() << "," << local.y();
    }
}

TEST(BaseFloatingBall, HoverShowsAfter400AndHidesAfter500) {
    auto ball = shown_ball();
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    EXPECT_EQ(ball->show_timer()->interval(), 400);
    EXPECT_EQ(ball->hide_timer()->interval(), 500);

    QApplication::sendEvent(ball.get(), &enter);
    EXPECT_TRUE(ball->show_timer()->isActive());
    EXPECT_FALSE(ball->fans_shown());
    ball->animations()->setCurrentTime(500);
    EXPECT_DOUBLE_EQ(ball->rotate(), 360.0);
    EXPECT_DOUBLE_EQ(ball->scale(), 1.2);
    fire(ball->show_timer());
    EXPECT_TRUE(ball->fans_shown());

    // Leaving and coming back within 500 ms keeps the segments.
    QApplication::sendEvent(ball.get(), &leave);
    EXPECT_TRUE(ball->hide_timer()->isActive());
    QApplication::sendEvent(ball.get(), &enter);
    EXPECT_FALSE(ball->hide_timer()->isActive());
    EXPECT_TRUE(ball->fans_shown());

    // Leaving before the show timer fires never shows them.
    QApplication::sendEvent(ball.get(), &leave);
    fire(ball->hide_timer());
    EXPECT_FALSE(ball->fans_shown());
    ball->animations()->setCurrentTime(500);
    EXPECT_DOUBLE_EQ(ball->rotate(), 0.0);
    EXPECT_DOUBLE_EQ(ball->scale(), 1.0);
    QApplication::sendEvent(ball.get(), &enter);
    QApplication::sendEvent(ball.get(), &leave);
    EXPECT_FALSE(ball->show_timer()->isActive());
    EXPECT_FALSE(ball->fans_shown());
}

TEST(BaseFloatingBall, HoverSpinRestartsFromTheCurrentAngle) {
    auto ball = shown_ball();
    QEvent enter(QEvent::Enter);
    ball->setRotate(200.0);
    QApplication::sendEvent(ball.get(), &enter);
    ball->animations()->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(ball->rotate(), 200.0);
    ball->animations()->setCurrentTime(250);
    EXPECT_NEAR(ball->rotate(), 280.0, 1e-6);  // linear easing
}

TEST(BaseFloatingBall, RightPressOpensTheMenu) {
    auto ball = shown_ball();
    Pointer p = lumora::test::ball_pointer(ball.get());
    p.press(p.at(70, 70), Qt::RightButton);
    EXPECT_TRUE(ball->menu->isVisible());
    ball->menu->hide();
}

TEST(BaseFloatingBall, DroppedLocalFilesReachTheHookAndLinksAreLeftOut) {
    auto ball = shown_ball();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/计划.csv"), QUrl("https://example.org/page"),
                  QUrl::fromLocalFile("/tmp/a b.txt")});
    QDragEnterEvent enter(QPoint(70, 70), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(ball.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(ball->drop_window->isVisible());

    QDragLeaveEvent leave;
    QApplication::sendEvent(ball.get(), &leave);
    EXPECT_FALSE(ball->drop_window->isVisible());

    QApplication::sendEvent(ball.get(), &enter);
    QDropEvent drop(QPointF(70, 70), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(ball.get(), &drop);
    EXPECT_FALSE(ball->drop_window->isVisible());
    EXPECT_TRUE(ball->drops.empty());  // handled after the drop event has finished
    QCoreApplication::processEvents();
    ASSERT_EQ(ball->drops.size(), 1u);
    EXPECT_EQ(ball->drops[0], (QStringList{"/tmp/计划.csv", "/tmp/a b.txt"}));
    EXPECT_FALSE(ball->drop_window->isVisible());

    QMimeData text_only;
    text_only.setText("hello");
    QDragEnterEvent text_enter(QPoint(70, 70), Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
    text_enter.ignore();
    QApplication::sendEvent(ball.get(), &text_enter);
    EXPECT_FALSE(text_enter.isAccepted());
    EXPECT_FALSE(ball->drop_window->isVisible());
}

// A ball parked at any corner of the screen: the indicator shows beside it and never covers
// it, and a drop on the ball or on the indicator reaches the hook.
TEST(BaseFloatingBall, DropsAtEveryCornerAreHandled) {
    const QRect area = screen_area();
    const QPoint corners[] = {area.topLeft(), QPoint(area.right() - 139, area.top()),
                              QPoint(area.left(), area.bottom() - 139),
                              QPoint(area.right() - 139, area.bottom() - 139)};
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/plan.csv")});
    for (const QPoint& corner : corners) {
        SCOPED_TRACE(corner.x() * 10000 + corner.y());
        auto ball = shown_ball(corner);
        ASSERT_EQ(ball->ball_box().topLeft(), corner);
        QDragEnterEvent enter(QPoint(70, 70), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(ball.get(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        ASSERT_TRUE(ball->drop_window->isVisible());
        EXPECT_FALSE(ball->drop_window->frameGeometry().intersects(ball->frameGeometry()));
        // Beside the ball, on the side facing the screen's middle and level with it, not in a
        // far corner.
        const QRect indicator = ball->drop_window->frameGeometry();
        const QRect box = ball->ball_box();
        const int gap = box.center().x() > area.center().x() ? box.left() - 1 - indicator.right()
                                                             : indicator.left() - 1 - box.right();
        EXPECT_EQ(gap, lumora::ui::geometry::DROP_GAP);
        EXPECT_TRUE(indicator.top() <= box.bottom() && indicator.bottom() >= box.top());
        QDropEvent drop(QPointF(70, 70), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(ball.get(), &drop);
        QCoreApplication::processEvents();
        ASSERT_EQ(ball->drops.size(), 1u);

        // The same drag taken onto the indicator and dropped there: the ball is left with
        // the pointer over the indicator, which then takes the drag.
        QApplication::sendEvent(ball.get(), &enter);
        QCursor::setPos(ball->drop_window->geometry().center());
        QDragLeaveEvent leave_ball;
        QApplication::sendEvent(ball.get(), &leave_ball);
        EXPECT_TRUE(ball->drop_window->isVisible()) << "the drag is over the indicator now";
        QDragEnterEvent on_indicator(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(ball->drop_window, &on_indicator);
        EXPECT_TRUE(on_indicator.isAccepted());
        QDropEvent drop_on_indicator(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(ball->drop_window, &drop_on_indicator);
        EXPECT_FALSE(ball->drop_window->isVisible());
        QCoreApplication::processEvents();
        ASSERT_EQ(ball->drops.size(), 2u);
        EXPECT_EQ(ball->drops[1], QStringList{"/tmp/plan.csv"});
    }
    QCursor::setPos(0, 0);
}

TEST(BaseFloatingBall, DropIndicatorTextFitsItsBox) {
    QFont font(QStringLiteral("Microsoft YaHei"), 12);
    font.setBold(true);
    const int width = lumora::ui::geometry::DROP_WIDTH - 20;
    const QString text = lumora::ui::DropReceiveWindow::label_text();
    font.setPointSize(lumora::ui::DropReceiveWindow::fitting_point_size(text, font, 12, width));
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(text), width);
    EXPECT_LE(font.pointSize(), 12);
}

// Without a compositor the window is cut to the disc (and the ring while the segments show);
// with one, or where that cannot be known, it stays whole and translucent.
TEST(BaseFloatingBall, ShapeMaskWithoutACompositor) {
    bool compositor = false;
    BaseFloatingBall::set_compositor_probe([&] { return std::optional<bool>(compositor); });
    {
        auto ball = shown_ball();
        const auto at = [&](int x, int y) { return in_window(*ball, {x, y}); };
        const QRegion disc = ball->mask();
        ASSERT_FALSE(disc.isEmpty());
        EXPECT_TRUE(disc.contains(at(70, 70)));
        EXPECT_TRUE(disc.contains(at(70 + 24, 70)));   // the disc's edge (radius 25)
        EXPECT_FALSE(disc.contains(at(70 + 26, 70)));  // no pixel the disc does not cover
        EXPECT_FALSE(disc.contains(at(2, 2)));         // a corner of the square
        EXPECT_FALSE(disc.contains(at(70 + 57, 70)));  // where a segment would be
        ball->setScale(1.2);                           // the hover growth stays inside
        EXPECT_TRUE(ball->mask().contains(at(70 + 29, 70)));
        ball->fire_show_timer();
        EXPECT_TRUE(ball->mask().contains(at(70 + 57, 70)));  // the segments' ring
        EXPECT_TRUE(ball->mask().contains(at(70, 70 - 57)));
        EXPECT_FALSE(ball->mask().contains(at(70 + 36, 70))) << "the gap between ball and ring";
        EXPECT_FALSE(ball->mask().contains(at(2, 2)));
        // The ring's outer rim is whole on all four axes, past the box's edges.
        for (const QPoint& rim : {at(70, 70 - 75), at(70 + 75, 70), at(70, 70 + 74), at(70 - 74, 70)})
            EXPECT_TRUE(ball->mask().contains(rim)) << rim.x() << "," << rim.y();
        // The window's margin outside the ring lets clicks through, like the box's corners.
        const QRect window = ball->rect();
        for (const QPoint& margin :
             {window.topLeft(), QPoint(3, 30), QPoint(30, 3), window.bottomRight() - QPoint(3, 30),
              window.bottomRight() - QPoint(30, 3)}) {
            ASSERT_FALSE(ball->ball_box().contains(ball->mapToGlobal(margin)));
            EXPECT_FALSE(ball->mask().contains(margin)) << margin.x() << "," << margin.y();
        }
        ball->fire_hide_timer();
        ball->setScale(1.0);
        EXPECT_FALSE(ball->mask().contains(at(70 + 57, 70)));

        compositor = true;
        ball->hide();
        ball->show();
        EXPECT_TRUE(ball->mask().isEmpty());
    }
    BaseFloatingBall::set_compositor_probe([] { return std::optional<bool>(); });
    EXPECT_TRUE(shown_ball()->mask().isEmpty());
    BaseFloatingBall::set_compositor_probe(nullptr);
}

TEST(BaseFloatingBall, TrayShowEntryShowsTheBall) {
    ProbeBall ball;
    ball.init();
    EXPECT_FALSE(ball.isVisible());
    ball.tray->show_action()->trigger();
    EXPECT_TRUE(ball.isVisible());
}

TEST(BaseFloatingBall, SafeDialogPositionUsesTheBallsScreen) {
    auto ball = shown_ball(QPoint(100, 100));
    // A window not shown yet is placed with room for the title bar and borders it will get.
    QWidget dialog;
    dialog.resize(300, 200);
    const QSize framed = lumora::ui::dialogs::expected_frame_size(&dialog);
    EXPECT_GT(framed.height(), 200);
    EXPECT_EQ(ball->_get_safe_dialog_position(&dialog), QPoint(260, 100 + (140 - framed.height()) / 2));
    const QRect area = screen_area();
    ball->move_ball_box({area.right() - 140, 100});
    EXPECT_EQ(ball->_get_safe_dialog_position(&dialog).x(), area.right() - 140 - framed.width() - 20);
    // A frameless window is placed at its own size.
    QWidget bare(nullptr, Qt::FramelessWindowHint);
    bare.resize(300, 200);
    EXPECT_EQ(ball->_get_safe_dialog_position(&bare), QPoint(area.right() - 140 - 320, 70));
}

TEST(BaseFloatingBall, LooksWithAndWithoutThePicture) {
    const QColor disc(240, 120, 20, 230);
    {
        // No asset folder in a fresh home: only the orange disc.
        ProbeBall ball;
        ball.init();
        ball.resize(140, 140);
        EXPECT_TRUE(lumora::test::near_colour(pixel(ball, {70, 70}), disc))
            << lumora::test::describe(pixel(ball, {70, 70}));
        EXPECT_TRUE(lumora::test::near_colour(pixel(ball, {70, 58}), disc));
        EXPECT_EQ(pixel(ball, {70, 40}).alpha(), 0) << "outside the disc, segments hidden";
        EXPECT_EQ(pixel(ball, {2, 2}).alpha(), 0);
    }
    copy_assets_into_home();
    ProbeBall ball;
    ball.init();
    // The star's upper arm is white over the disc; the disc still shows between the arms.
    const QColor arm = pixel(ball, {70, 64});
    EXPECT_TRUE(lumora::test::near_colour(arm, QColor(255, 255, 255), 6)) << lumora::test::describe(arm);
    EXPECT_TRUE(lumora::test::near_colour(pixel(ball, {70 + 23, 70}), disc, 12))
        << lumora::test::describe(pixel(ball, {70 + 23, 70}));
}

TEST(BaseFloatingBall, FanFillAtItsMiddleAngle) {
    ProbeBall ball;
    ball.init();
    ball.set_fans_shown(true);
    const QImage img = ball.grab().toImage();
    struct Case {
        QPoint p;
        QColor fill;
    } cases[] = {
        {{70, 25}, QColor(255, 80, 80, 220)},    // top, 45 px up (the symbol sits at 57.5)
        {{115, 70}, QColor(80, 255, 80, 220)},   // right
        {{70, 115}, QColor(80, 80, 255, 220)},   // bottom
        {{25, 70}, QColor(200, 200, 200, 220)},  // left
    };
    for (const auto& c : cases)
        EXPECT_TRUE(lumora::test::near_colour(img.pixelColor(in_window(ball, c.p)), c.fill))
            << c.p.x() << "," << c.p.y() << " "
            << lumora::test::describe(img.pixelColor(in_window(ball, c.p)));
    // Segment borders are white: on the 45-degree boundary between top and right, blue and
    // green are far above what either fill has.
    const QColor border = img.pixelColor(in_window(ball, {70 + 40, 70 - 40}));
    EXPECT_GT(border.red(), 200) << lumora::test::describe(border);
    EXPECT_GT(border.green(), 200) << lumora::test::describe(border);
    EXPECT_GT(border.blue(), 200) << lumora::test::describe(border);
}

// With the segments shown, the ring's outer rim is painted whole: the fill just inside it and
// the white border on it, on all four axes (a window the size of the box cuts them off).
TEST(BaseFloatingBall, TheRingsOuterRimIsNotCut) {
    ProbeBall ball;
    ball.init();
    ball.set_fans_shown(true);
    const QImage img = ball.grab().toImage();
    struct Case {
        QPoint axis;
        QColor fill;
    } cases[] = {
        {{0, -1}, QColor(255, 80, 80, 220)},
        {{1, 0}, QColor(80, 255, 80, 220)},
        {{0, 1}, QColor(80, 80, 255, 220)},
        {{-1, 0}, QColor(200, 200, 200, 220)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.axis.x()) + "," + std::to_string(c.axis.y()));
        const QPoint centre = in_window(ball, {70, 70});
        const QColor inside = img.pixelColor(centre + 72 * c.axis);
        EXPECT_TRUE(lumora::test::near_colour(inside, c.fill)) << lumora::test::describe(inside);
        const QColor rim = img.pixelColor(centre + 75 * c.axis);
        EXPECT_GT(rim.alpha(), 200) << lumora::test::describe(rim);
        EXPECT_GT(std::min({rim.red(), rim.green(), rim.blue()}), 200) << lumora::test::describe(rim);
    }
}

// Without a compositor every pixel of the cut window is shown opaque, so nothing blends its
// smoothed edges: each must already be at full strength in its own colour, never darkened
// towards black (the fringe), and the square's corners are not part of the window.
TEST(BaseFloatingBall, ShapedWindowsHaveNoBlackFringe) {
    BaseFloatingBall::set_compositor_probe([] { return std::optional<bool>(false); });
    {
        auto ball = shown_ball();
        ball->fire_show_timer();
        const QImage img = ball->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QRegion shape = ball->mask();
        ASSERT_FALSE(shape.isEmpty());
        int edge = 0;
        for (const QRect& r : shape) {
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    ASSERT_EQ(c.alpha(), 255) << x << "," << y;
                    // At the shape's edge: the disc's orange or the ring's light borders.
                    const bool at_edge =
                        !shape.contains(QPoint(x - 1, y)) || !shape.contains(QPoint(x + 1, y)) ||
                        !shape.contains(QPoint(x, y - 1)) || !shape.contains(QPoint(x, y + 1));
                    if (at_edge) {
                        ASSERT_GT(std::max({c.red(), c.green(), c.blue()}), 150)
                            << x << "," << y << " " << lumora::test::describe(c);
                    }
                }
            }
        }
        // The disc's own edge pixels (radius 24.5 to 25) keep the ball's orange.
        const QPoint centre = in_window(*ball, {70, 70});
        for (const QPoint& d :
             {QPoint(24, 0), QPoint(0, 24), QPoint(-24, 0), QPoint(0, -24), QPoint(17, 17)}) {
            const QColor c = img.pixelColor(centre + d);
            if (!shape.contains(centre + d)) continue;
            ++edge;
            EXPECT_GT(c.red(), 200) << lumora::test::describe(c);
            EXPECT_LT(c.blue(), 80) << lumora::test::describe(c);
        }
        EXPECT_GT(edge, 0);

        lumora::ui::DropReceiveWindow indicator;
        indicator.show_beside(ball->ball_box());
        const QRegion box = indicator.mask();
        ASSERT_FALSE(box.isEmpty()) << "the indicator is cut to its rounded box";
        EXPECT_FALSE(box.contains(QPoint(0, 0))) << "no square corners";
        EXPECT_FALSE(box.contains(QPoint(indicator.width() - 1, indicator.height() - 1)));
        EXPECT_TRUE(box.contains(QPoint(indicator.width() / 2, 10)));
        const QImage shot = indicator.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        for (const QRect& r : box)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    ASSERT_EQ(qAlpha(shot.pixel(x, y)), 255) << x << "," << y;
        // Its fill is the light blue it is meant to be, not navy over black.
        const QColor fill = shot.pixelColor(12, indicator.height() - 12);
        EXPECT_GT(fill.blue(), 200) << lumora::test::describe(fill);
        EXPECT_GT(fill.green(), 120) << lumora::test::describe(fill);
        indicator.hide();
    }
    BaseFloatingBall::set_compositor_probe(nullptr);
}

// The saved position is the ball box's top-left, as it was when the window was the box: a
// position saved by an earlier version puts the ball where it was, and a drag saves the box.
TEST(BaseFloatingBall, SavedPositionsMeanTheBallBox) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const QPoint flush(area.right() - 140, area.bottom() - 140);
    struct Case {
        const char* name;
        QPoint saved, box;
    } cases[] = {
        {"inside the area", {300, 200}, {300, 200}},
        {"flush with the bottom right, where a drag stops", flush, flush},
        {"flush with the top left", area.topLeft(), area.topLeft()},
        {"past the edge of a screen that has shrunk since", area.bottomRight(), flush},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings settings(QStringLiteral("Lumora"), QStringLiteral("FloatingBall"));
            settings.setValue(QStringLiteral("last_screen"), screen->name());
            settings.setValue(QStringLiteral("position/") + screen->name(), c.saved);
        }
        ProbeBall ball;
        ball.init();
        ball.run();
        EXPECT_EQ(ball.ball_box().topLeft(), c.box);

        Pointer p = lumora::test::ball_pointer(&ball);
        const QPoint press = p.at(70, 70);
        const QPoint step = c.box == area.topLeft() ? QPoint(40, 30) : QPoint(-40, -30);
        p.press(press);
        p.move(press + step);
        p.release(press + step);
        const QSettings settings(QStringLiteral("Lumora"), QStringLiteral("FloatingBall"));
        EXPECT_EQ(settings.value(QStringLiteral("position/") + screen->name()).toPoint(), c.box + step);
    }
}

// The windows placed beside the ball see its box, so they go where they went when the window
// was the box itself.
TEST(BaseFloatingBall, WindowsBesideTheBallSeeItsBox) {
    auto ball = shown_ball(QPoint(300, 200));
    EXPECT_EQ(lumora::ui::ball_box_of(ball.get()), QRect(300, 200, 140, 140));
    EXPECT_NE(ball->frameGeometry(), ball->ball_box());
    QWidget box_sized_window(nullptr, Qt::FramelessWindowHint | Qt::Tool);
    box_sized_window.setGeometry(ball->ball_box());
    box_sized_window.show();
    EXPECT_EQ(lumora::ui::ball_box_of(&box_sized_window), ball->ball_box());
    const QSize panel(200, 150);
    EXPECT_EQ(lumora::ui::EudicPanel::placement(ball.get(), panel),
              lumora::ui::EudicPanel::placement(&box_sized_window, panel));
    EXPECT_EQ(lumora::ui::EudicPanel::placement(ball.get(), panel), QPoint(300 + 139 + 10, 200 + 69 - 75));
}

// What the screen shows: with the segments up, the ring's outer rim is on screen all around,
// past the ball box's edges (the fill just inside it, the white border on it). Run on a real
// X screen by the ball_ring_screen test.
TEST(BaseFloatingBall, TheRingsOuterRimIsWholeOnScreen) {
    auto ball = shown_ball(QPoint(200, 150));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ball.get()));
    ball->fire_show_timer();
    ball->repaint();
    QCoreApplication::processEvents();
    const QPoint centre = ball->ball_box().topLeft() + QPoint(70, 70);
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, centre.x() - 80, centre.y() - 80, 161, 161).toImage();
    if (shot.isNull()) GTEST_SKIP() << "this platform cannot grab the screen";
    ASSERT_EQ(shot.size(), QSize(161, 161));
    const QPoint middle(80, 80);
    struct Case {
        QPoint axis;
        int strongest;  // the channel of the segment's fill: 0 red, 1 green, 2 blue
    } cases[] = {{{0, -1}, 0}, {{1, 0}, 1}, {{0, 1}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.axis.x()) + "," + std::to_string(c.axis.y()));
        const QColor inside = shot.pixelColor(middle + 72 * c.axis);
        const int channels[] = {inside.red(), inside.green(), inside.blue()};
        for (int i = 0; i < 3; ++i) {
            if (i == c.strongest) continue;
            EXPECT_GT(channels[c.strongest], channels[i] + 80) << lumora::test::describe(inside);
        }
        const QColor rim = shot.pixelColor(middle + 75 * c.axis);
        EXPECT_GT(std::min({rim.red(), rim.green(), rim.blue()}), 200) << lumora::test::describe(rim);
    }
    // The left segment is grey: its fill is even and far from the black of the screen.
    const QColor left_inside = shot.pixelColor(middle - QPoint(72, 0));
    EXPECT_GT(left_inside.red(), 120) << lumora::test::describe(left_inside);
    EXPECT_LE(std::abs(left_inside.red() - left_inside.blue()), 6) << lumora::test::describe(left_inside);
    const QColor left_rim = shot.pixelColor(middle - QPoint(75, 0));
    EXPECT_GT(std::min({left_rim.red(), left_rim.green(), left_rim.blue()}), 200)
        << lumora::test::describe(left_rim);
}

// The chat window beside the ball stays on top too; a drag that enters again brings the drop
// indicator back above it, wherever the chat window was raised to since.
TEST(BaseFloatingBall, TheDropIndicatorComesAboveWindowsRaisedAfterIt) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs a real X screen";
    auto ball = shown_ball(QPoint(200, 150));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ball.get()));
    ball->drop_window->show_beside(ball->ball_box());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ball->drop_window));
    const QRect spot = ball->drop_window->frameGeometry();
    QWidget other(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    QPalette red;
    red.setColor(QPalette::Window, Qt::red);
    other.setPalette(red);
    other.setAutoFillBackground(true);
    other.setGeometry(spot.adjusted(-20, -20, 20, 20));
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    other.raise();
    QTest::qWait(150);
    auto centre = [&] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, spot.center().x(), spot.center().y(), 1, 1)
            .toImage()
            .pixelColor(0, 0);
    };
    ASSERT_EQ(centre(), QColor(Qt::red)) << "the other window covers the indicator";
    ball->drop_window->show_beside(ball->ball_box());
    QTest::qWait(150);
    EXPECT_NE(centre(), QColor(Qt::red)) << lumora::test::describe(centre());
    ball->drop_window->hide();
}
