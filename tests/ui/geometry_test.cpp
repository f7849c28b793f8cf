// The ball's pure rules, as tables: hit testing, placement, clamping, the slider's track.
#include <gtest/gtest.h>

#include "ui/ball_geometry.h"

using namespace lumora::ui::geometry;

namespace {

// Four fans given as start and end in clock degrees. Each is 90 wide, centred on up, right, down
// and left in index order. The last one, 225..315, covers what clock_angle reports as -135..-45.
const std::vector<std::pair<int, int>> kFans = {{-45, 45}, {45, 135}, {135, 225}, {225, 315}};

// The cases give points in the ball box's coordinates (centre 70, 70); the rules take window
// points, and the window has a margin around the box.
QPointF in_window(QPointF in_box) {
    // The point and the ball centre move by the same margin, so each case keeps its distance and
    // angle from the centre; only the frame of reference changes.
    return in_box + QPointF(WINDOW_MARGIN, WINDOW_MARGIN);
}
// Integer twin for the rules that take QPoint: the press zone, the diamond and the release target.
QPoint in_window(QPoint in_box) {
    return in_box + QPoint(WINDOW_MARGIN, WINDOW_MARGIN);
}

}  // namespace

// Angles run clockwise from straight up because screen y grows downward. (70, 20) lies 50 px above
// the centre and reads 0, and (120, 70) to the right reads 90. The left half comes out negative,
// so straight down is 180 and lower left is -135.
TEST(BallGeometry, ClockAngleIsZeroUpAndClockwise) {
    struct Case {
        QPointF p;
        double angle;
    } cases[] = {
        {{70, 20}, 0},   {{120, 70}, 90}, {{70, 120}, 180},  {{20, 70}, -90},
        {{105, 35}, 45}, {{35, 35}, -45}, {{105, 105}, 135}, {{35, 105}, -135},
    };
    // The angles are doubles, so each is compared within 1e-9 rather than exactly.
    for (const auto& c : cases)
        EXPECT_NEAR(clock_angle(in_window(c.p)), c.angle, 1e-9) << c.p.x() << "," << c.p.y();
}

// The switch points sit five degrees past each listed edge: 50 is still fan 0 and 51 is fan 1, and
// likewise 140/141 and -130/-129. At the 315/-45 edge fan 0 also keeps -50 while -51 goes to fan
// 3, so at every shared edge the lower index wins.
TEST(BallGeometry, BoundariesBelongToTheEarlierSegment) {
    struct Case {
        double angle;
        int segment;
    } cases[] = {
        {0, 0},   {45, 0},   {50, 0},   {51, 1},   {90, 1},  {135, 1}, {140, 1}, {141, 2},
        {180, 2}, {-135, 2}, {-130, 2}, {-129, 3}, {-90, 3}, {-51, 3}, {-50, 0}, {-45, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(segment_for_angle(c.angle, kFans), c.segment) << "angle " << c.angle;
    // An empty fan list has no segment to give, so any angle yields -1.
    EXPECT_EQ(segment_for_angle(0, {}), -1);
    // A single segment crossing 180 (150..250 -> 150..-110).
    EXPECT_EQ(segment_for_angle(170, {{150, 250}}), 0);
    // -115 is 245 on the 0..360 scale, inside 150..250.
    EXPECT_EQ(segment_for_angle(-115, {{150, 250}}), 0);
    // -100 is 260, ten degrees past the end and beyond the five-degree reach an edge gets.
    EXPECT_EQ(segment_for_angle(-100, {{150, 250}}), -1);
}

TEST(BallGeometry, SegmentNeedsTheRingPlusMargin) {
    struct Case {
        QPointF p;
        int segment;
    } cases[] = {
        {{70, 70}, -1},        // the centre itself
        {{70, 36}, -1},        // 34 px: inside the inner margin
        {{70, 35}, 0},         // 35 px
        {{150, 70}, 1},        // 80 px
        {{151, 70}, -1},       // 81 px
        {{70, 135}, 2},        // 65 px straight down
        {{105.36, 34.64}, 0},  // exactly 45 degrees, 50 px
    };
    // A segment needs a distance from the centre of 35..80 px inclusive, so 34 and 81 fail. The
    // 45-degree case, about 50 px out, lands in fan 0 by the boundary rule.
    for (const auto& c : cases)
        EXPECT_EQ(segment_at(in_window(c.p), kFans), c.segment) << c.p.x() << "," << c.p.y();
}

// The press zone is a disc measured in a straight line: (95, 95) is 25 px across and down, 35.4 px
// away, and passes the 36 px limit. The diamond instead sums |dx| + |dy| and needs under 30, which
// is why (100, 70) at 30 px fails.
TEST(BallGeometry, PressZoneAndCentreDiamond) {
    EXPECT_TRUE(in_press_zone(in_window(QPoint{70, 70})));
    EXPECT_TRUE(in_press_zone(in_window(QPoint{106, 70})));   // 36 px
    EXPECT_FALSE(in_press_zone(in_window(QPoint{107, 70})));  // 37 px
    EXPECT_TRUE(in_press_zone(in_window(QPoint{95, 95})));    // 35.4 px on the diagonal
    EXPECT_TRUE(in_center_diamond(in_window(QPoint{70, 70})));
    EXPECT_TRUE(in_center_diamond(in_window(QPoint{84, 85})));   // Manhattan 29
    EXPECT_FALSE(in_center_diamond(in_window(QPoint{85, 85})));  // Manhattan 30
    EXPECT_FALSE(in_center_diamond(in_window(QPoint{100, 70})));
}

TEST(BallGeometry, ReleaseTargets) {
    // A window offset of (500, 300) keeps global and local points apart, so a rule that mixed them
    // up would hit the wrong target.
    const QPoint offset(500, 300);  // window top-left on screen
    auto global = [&](QPoint local) { return local + offset; };
    using T = ReleaseTarget;
    struct Case {
        const char* name;
        std::optional<QPoint> press_local;
        QPoint release_local;
        bool fans;
        T::Kind kind;
        int segment;
    } cases[] = {
        {"click in the diamond", QPoint(80, 80), QPoint(82, 81), false, T::Center, -1},
        {"press-release 5 px apart is no click", QPoint(70, 70), QPoint(73, 72), false, T::Nothing, -1},
        {"33 px diagonal click falls through, fans hidden", QPoint(93, 93), QPoint(95, 93), false, T::Nothing,
         -1},
        {"33 px diagonal click, fans shown, still inside the ring margin", QPoint(93, 93), QPoint(95, 93),
         true, T::Nothing, -1},
        {"no press recorded, fans hidden", std::nullopt, QPoint(70, 20), false, T::Nothing, -1},
        {"no press recorded (press on a segment), fans shown", std::nullopt, QPoint(70, 20), true, T::Segment,
         0},
        {"release at 45 degrees runs the top segment", std::nullopt, QPoint(105, 35), true, T::Segment, 0},
        {"left segment", std::nullopt, QPoint(15, 70), true, T::Segment, 3},
        {"release in the diamond without a press does nothing", std::nullopt, QPoint(72, 72), true,
         T::Nothing, -1},
    };
    for (const auto& c : cases) {
        std::optional<QPoint> press;
        // Only a recorded press is turned into a global point; an absent press stays nullopt.
        if (c.press_local) press = global(in_window(*c.press_local));
        const QPoint release = in_window(c.release_local);
        // A click in the diamond needs a recorded press and a release a few pixels off: (80, 80)
        // to (82, 81) counts as Center, while moving (3, 2) does not. The 33 px cases release at
        // (95, 93), 34 px out and outside the diamond (25 + 23 = 48), yet inside the ring's 35 px
        // inner margin, so nothing is hit even with fans shown.
        const T t = release_target(press, global(release), release, c.fans, kFans);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        // A segment needs the fans shown: the same release 50 px above the centre gives Nothing
        // with fans hidden and segment 0 with them shown. A release in the diamond without a press
        // is Nothing.
        EXPECT_EQ(t.segment, c.segment) << c.name;
    }
}

TEST(BallGeometry, ScreenForAPointFallsBackToThePrimary) {
    // Each entry pairs a screen's full rectangle with its available one, and the rule returns the
    // available one, here 40 px shorter.
    const std::vector<ScreenArea> screens = {
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
        {QRect(1920, 0, 1920, 1080), QRect(1920, 0, 1920, 1040)},
    };
    EXPECT_EQ(area_for_point({100, 100}, screens, 0), QRect(0, 0, 1920, 1040));
    EXPECT_EQ(area_for_point({2500, 100}, screens, 0), QRect(1920, 0, 1920, 1040));
    // (-500, 100) lies on neither screen, so the fallback index 1 picks the second screen.
    EXPECT_EQ(area_for_point({-500, 100}, screens, 1), QRect(1920, 0, 1920, 1040));
    // With no screens and index -1 there is nothing to fall back to, so the result is empty.
    EXPECT_EQ(area_for_point({100, 100}, {}, -1), std::nullopt);
}

// The largest top-left is area.right() - width and area.bottom() - height: 799 - 140 = 659 and 559
// - 140 = 419. So (660, 420) is pulled back by one on each axis, and negatives go to the area's
// origin.
TEST(BallGeometry, DragStaysFlushInsideTheAvailableArea) {
    const QSize ball(140, 140);
    const QRect area(0, 0, 800, 560);  // right() 799, bottom() 559: task bar excluded
    struct Case {
        QPoint wanted, expected;
    } cases[] = {
        {{100, 100}, {100, 100}}, {{900, 900}, {659, 419}}, {{-50, -40}, {0, 0}},
        {{659, 419}, {659, 419}}, {{660, 420}, {659, 419}},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_to_area(c.wanted, ball, area), c.expected);
    // On the second screen right() is 1920 + 1920 - 1 = 3839, giving x 3699, while y 10 is already
    // inside and stays.
    EXPECT_EQ(clamp_to_area({3900, 10}, ball, QRect(1920, 0, 1920, 1040)), QPoint(3839 - 140, 10));
}

// In the first case x is the ball's right side 240 plus a 20 px gap, 260, and y centres 200 on
// 140: 100 + (140 - 200) / 2 = 70. With 201 the offset is -30.5 and goes down to -31, giving 69.
// When the right side overflows, the dialog goes left: 1780 - 20 - 300 = 1460.
TEST(BallGeometry, SafeDialogPosition) {
    const QRect primary(0, 0, 1920, 1040);
    struct Case {
        const char* name;
        QRect ball;
        QSize dialog;
        std::optional<QRect> area;
        QPoint expected;
    } cases[] = {
        {"right of the ball, centred", QRect(100, 100, 140, 140), {300, 200}, primary, {260, 70}},
        {"odd height rounds down", QRect(100, 100, 140, 140), {300, 201}, primary, {260, 69}},
        {"at the right edge: left of the ball", QRect(1780, 100, 140, 140), {300, 200}, primary, {1460, 70}},
        {"second monitor right edge: left of the ball there",
         QRect(3700, 500, 140, 140),
         {300, 200},
         QRect(1920, 0, 1920, 1040),
         {3380, 470}},
        {"too wide for either side", QRect(1700, 100, 140, 140), {1800, 200}, primary, {10, 70}},
        {"below the bottom", QRect(100, 1000, 140, 140), {300, 200}, primary, {260, 830}},
        {"above the top", QRect(100, 0, 140, 140), {300, 400}, primary, {260, 10}},
        {"no screen: 1920 x 1080", QRect(1800, 1000, 140, 140), {300, 200}, std::nullopt, {1480, 870}},
    };
    // Where 1700 - 20 - 1800 is negative the dialog pins 10 px from the left edge. Bottom overflow
    // gives 1040 - 200 - 10 = 830, and a top overflow of -130 pins to 10. Without an area 1920 x
    // 1080 is assumed, so the bottom limit becomes 1080 - 200 - 10 = 870.
    for (const auto& c : cases)
        EXPECT_EQ(safe_dialog_position(c.ball, c.dialog, c.area), c.expected) << c.name;
}

// Dialogs opened from the ball never cover it: the rule's place when it clears the ball,
// else below, else above; always inside the ball's screen area.
TEST(BallGeometry, DialogPositionClearsTheBall) {
    // For the 236 tall dialog, y = 100 + (140 - 236) / 2 = 52. When neither side fits, it centres
    // under the ball: x = 900 + (140 - 1000) / 2 = 470, y = 240 + 20 = 260. If that overflows the
    // bottom it goes above, at 900 - 20 - 300 = 580.
    const QRect primary(0, 0, 1920, 1040);
    const QRect second(1920, 0, 1920, 1040);
    struct Case {
        const char* name;
        QRect ball;
        QSize dialog;
        QRect area;
        QPoint expected;
    } cases[] = {
        {"beside the ball: the rule", QRect(100, 100, 140, 140), {300, 236}, primary, {260, 52}},
        {"top right corner: left of it", QRect(1780, 0, 140, 140), {300, 236}, primary, {1460, 10}},
        {"bottom left corner", QRect(0, 900, 140, 140), {300, 236}, primary, {160, 794}},
        {"too wide for either side: below", QRect(900, 100, 140, 140), {1000, 300}, primary, {470, 260}},
        {"too wide, ball at the bottom: above", QRect(900, 900, 140, 140), {1000, 300}, primary, {470, 580}},
        {"too wide on the second screen", QRect(2900, 100, 140, 140), {1000, 300}, second, {2470, 260}},
        {"too wide, near the right edge: below, kept inside",
         QRect(1700, 100, 140, 140),
         {1800, 200},
         primary,
         {110, 260}},
    };
    // Each case checks the exact spot and two promises: no overlap with the ball, and wholly
    // inside the area. The near-right case centres at 870, then is pulled left to 1920 - 10 - 1800
    // = 110.
    for (const auto& c : cases) {
        const QPoint at = clear_dialog_position(c.ball, c.dialog, c.area);
        EXPECT_EQ(at, c.expected) << c.name;
        EXPECT_FALSE(QRect(at, c.dialog).intersects(c.ball)) << c.name;
        EXPECT_TRUE(c.area.contains(QRect(at, c.dialog))) << c.name;
    }
    // Room neither beside, below nor above: the candidate covering the least of the ball.
    const QRect ball(900, 150, 140, 140);
    // Below would end at 310 + 800 = 1110, and above would start at -670. The chosen (70, 230) is
    // the below candidate pushed up to 1040 - 10 - 800. It overlaps ball rows 230..289, 60 px,
    // whereas the above one pinned at 10 would cover all 140.
    const QPoint at = clear_dialog_position(ball, {1800, 800}, primary);
    EXPECT_EQ(at, QPoint(70, 230));
    EXPECT_EQ(QRect(at, QSize(1800, 800)).intersected(ball).height(), 60);
}

TEST(BallGeometry, PreviewPlacement) {
    const QRect area(0, 0, 800, 600);
    // The preview sits 15 px right of and 10 px below the point.
    EXPECT_EQ(preview_position({100, 100}, area), QPoint(115, 110));
    // Past the right edge it flips to the point's left: 600 - 315 = 285.
    EXPECT_EQ(preview_position({600, 100}, area), QPoint(285, 110));  // would pass the right edge
    // Past the bottom it is not flipped but pulled up, to 599 - 210 = 389.
    EXPECT_EQ(preview_position({100, 500}, area), QPoint(115, 389));  // would pass the bottom
    EXPECT_EQ(preview_position({474, 379}, area), QPoint(489, 389));  // 489 + 310 = 799: still fits
    // With no area nothing is checked, so the plain offset stands.
    EXPECT_EQ(preview_position({600, 100}, std::nullopt), QPoint(615, 110));
}

TEST(BallGeometry, DropIndicatorSitsAtTheTopRightCorner) {
    // The indicator sits 240 px left of the area's right() and 20 px below its top. The second
    // case shows both follow the area's own origin: a top of 30 gives y 50.
    EXPECT_EQ(drop_indicator_position(QRect(0, 0, 800, 600)), QPoint(799 - 240, 20));
    EXPECT_EQ(drop_indicator_position(QRect(0, 30, 1920, 1050)), QPoint(1919 - 240, 50));
}

// While files are dragged over the ball, the indicator sits beside the ball box on the side
// facing the screen's middle, centred on the ball and inside the area; it never covers the
// box, and when neither side has room it goes below, then above.
TEST(BallGeometry, DropIndicatorBesideTheBall) {
    // The traces imply a 220 x 160 indicator. A ball ending at 340 gives x 360 and y 400 + (140 -
    // 160) / 2 = 390; on the right half, 1500 - 20 - 220 = 1260. A ball centred at 960, the exact
    // middle, goes right.
    const QRect primary(0, 0, 1920, 1040);
    const QRect second(1920, 0, 1920, 1040);
    const QRect narrow(0, 0, 400, 1040);
    struct Case {
        const char* name;
        QRect area, ball;
        QPoint expected;
    } cases[] = {
        {"left half: right of the ball", primary, QRect(200, 400, 140, 140), {360, 390}},
        {"right half: left of the ball", primary, QRect(1500, 400, 140, 140), {1260, 390}},
        {"middle of the screen: right", primary, QRect(890, 400, 140, 140), {1050, 390}},
        {"top left corner", primary, QRect(0, 0, 140, 140), {160, 0}},
        {"top right corner", primary, QRect(1780, 0, 140, 140), {1540, 0}},
        {"bottom left corner", primary, QRect(0, 900, 140, 140), {160, 880}},
        {"bottom right corner", primary, QRect(1780, 900, 140, 140), {1540, 880}},
        {"near the top edge", primary, QRect(1700, 10, 140, 140), {1460, 0}},
        {"a tall box", primary, QRect(1600, 0, 300, 1040), {1360, 440}},
        {"second screen, right edge", second, QRect(3700, 500, 140, 140), {3460, 490}},
        {"second screen, left edge", second, QRect(1920, 500, 140, 140), {2080, 490}},
        {"no room beside: below", narrow, QRect(130, 400, 140, 140), {90, 560}},
        {"no room beside or below: above", narrow, QRect(130, 900, 140, 140), {90, 720}},
    };
    for (const auto& c : cases) {
        // Unlike dialogs, the indicator is clamped flush to the area with no 10 px margin: at the
        // top -10 becomes 0, at the bottom 1040 - 160 = 880. In the narrow area neither side fits,
        // so it centres under the ball at 130 + (140 - 220) / 2 = 90, y 560, or goes above at 900
        // - 20 - 160 = 720.
        const QRect at(drop_indicator_position(c.area, c.ball), QSize(DROP_WIDTH, DROP_HEIGHT));
        EXPECT_EQ(at.topLeft(), c.expected) << c.name;
        EXPECT_FALSE(at.intersects(c.ball)) << c.name;
        EXPECT_TRUE(c.area.contains(at)) << c.name;
    }
}

// The window adds a transparent margin around the ball box so the ring shows whole; the box
// is what a drag keeps inside the area, so the margin may reach past the area's edges.
TEST(BallGeometry, TheWindowHoldsTheBallBoxAndTheWholeRing) {
    EXPECT_EQ(BALL_BOX_SIZE, 140);
    // This keeps the ring and its border within BALL_CENTER of the centre, so they fit inside the
    // window.
    EXPECT_GE(BALL_CENTER, FAN_OUTER_RADIUS + FAN_BORDER_WIDTH);
    const QRect area(0, 0, 800, 560);
    const QSize box(BALL_BOX_SIZE, BALL_BOX_SIZE);
    // Negative and off-screen positions are included because the window may sit past the area.
    // ball_box_at and window_top_left_for_box must undo each other at each one.
    for (const QPoint& window : {QPoint(0, 0), QPoint(-8, -8), QPoint(300, 200), QPoint(2000, -30)}) {
        const QRect ball = ball_box_at(window);
        EXPECT_EQ(ball.size(), box);
        // The box is centred on the window point BALL_CENTER in from its top-left.
        EXPECT_EQ(QRectF(ball).center(), QPointF(window + QPoint(BALL_CENTER, BALL_CENTER))) << "centred";
        EXPECT_EQ(window_top_left_for_box(ball.topLeft()), window);
    }
    struct Case {
        QPoint wanted_box, box, window;
    } cases[] = {
        {{100, 100}, {100, 100}, {92, 92}},
        {{-50, -40}, {0, 0}, {-8, -8}},
        {{900, 900}, {659, 419}, {651, 411}},
    };
    // The box, not the window, is clamped; the window then sits 8 px up and left of it. A box at
    // (0, 0) thus puts the window at (-8, -8), past the area's edge.
    for (const auto& c : cases) {
        const QPoint box_at = clamp_to_area(c.wanted_box, box, area);
        EXPECT_EQ(box_at, c.box);
        EXPECT_EQ(window_top_left_for_box(box_at), c.window);
    }
}

TEST(WillSliderRules, PixelToValue) {
    struct Case {
        int x, width, min, max, value;
    } cases[] = {
        {14, 228, 0, 100, 0},    {114, 228, 0, 100, 50}, {214, 228, 0, 100, 100},
        {400, 228, 0, 100, 100}, {0, 228, 0, 100, 0},    {114, 228, 0, 5, 2},  // 2.5 rounds to even
        {134, 228, 0, 5, 3},     {16, 32, 0, 1, 0},                            // 0.5 rounds to even: 0
        {16, 32, 1, 2, 2},                                                     // 1.5 rounds to even: 2
        {50, 28, 3, 9, 3},                                                     // no track: the minimum
        {50, 20, 3, 9, 3},
    };
    // The track runs from 14 to width - 14, here 14..214 (200 px), so x 114 is halfway: 50 on
    // 0..100. x outside the track clamps, and halves round to even. A width of 28 leaves no track
    // and 20 a negative one; both give the minimum.
    for (const auto& c : cases)
        EXPECT_EQ(slider::value_at(c.x, c.width, c.min, c.max), c.value)
            << "x=" << c.x << " w=" << c.width << " [" << c.min << "," << c.max << "]";
}

TEST(WillSliderRules, HandleColourNeverTakesTheLastStop) {
    struct Case {
        double ratio;
        const char* colour;
    } cases[] = {
        {0.0, "#e74c3c"}, {0.19, "#e74c3c"}, {0.2, "#e67e22"}, {0.5, "#f1c40f"},
        {0.7, "#2ecc71"}, {0.99, "#27ae60"}, {1.0, "#27ae60"},
    };
    // The stops: below 0.2 red, from 0.2 orange, from 0.5 yellow, from 0.7 green. 0.99 and 1.0
    // share the same darker green.
    for (const auto& c : cases) EXPECT_EQ(slider::handle_color(c.ratio).name(), c.colour) << c.ratio;
    // An empty range 5..5 gives ratio 0 instead of dividing by zero.
    EXPECT_EQ(slider::ratio(5, 5, 5), 0.0);
    EXPECT_DOUBLE_EQ(slider::ratio(3, 0, 5), 0.6);
}
