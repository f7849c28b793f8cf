// The ball's Paint segment opens the paint program through the process's drawing API, the one
// the agent's paint tools use: a second click finds it running instead of starting another.
#include <gtest/gtest.h>

#include <QTest>

#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/floating_ball.h"
#include "utilities/paint_util.h"

using namespace lumora;

using FloatingBallPaintTest = lumora::test::BallTest;

TEST_F(FloatingBallPaintTest, PaintSegmentOpensOurPaintProgramOnce) {
    auto ball = make_ball();
    paint::DrawingApi& api = paint::drawing_api();
    api.set_program(LUMORA_PAINT_PROGRAM);
    ball->_open_paint();
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join("\n").toStdString();
    ASSERT_TRUE(api.is_paint_open());
    const long pid = api.paint_pid();
    ball->_open_paint();
    EXPECT_EQ(api.paint_pid(), pid);
    // What the agent draws lands in the window the ball opened.
    EXPECT_TRUE(api.draw_rectangle(10, 10, 60, 60, "red"));
    EXPECT_TRUE(api.wait_for_drawing_complete(10));
    api.close_paint_app();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !api.is_paint_open(); }, 5000));
    api.set_program({});
}
