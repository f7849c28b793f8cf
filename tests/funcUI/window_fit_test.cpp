// Windows open whole inside their screen's available area: the wanted size where it fits,
// shrunk to the screen where it does not (the offscreen screen is 800 × 600).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "funcUI/logEditor.h"
#include "funcUI/mathPlot3D.h"
#include "funcUI/taskManager.h"
#include "platform/screen_fit.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace lumora;

namespace {

// Each case fits with a frame of 4 left, 32 top, 4 right and 4 bottom, so framed widths grow by 8
// and heights by 36. In "reaches below the screen" the framed bottom would be 120 + 700 + 4 = 824,
// past 770, so y moves up to 770 − 4 − 700 = 66. In "taller than the screen" 800 + 36 exceeds 770,
// so the height drops to 734 and y rests on the top frame at 32.
TEST(ScreenFit, KeepsTheSizeWhereItFitsAndShrinksWhereNot) {
    const QMargins frame(4, 32, 4, 4);
    struct Case {
        const char* name;
        QRect wanted, available, expected;
    } cases[] = {
        {"fits as asked", QRect(100, 100, 1000, 700), QRect(0, 0, 1920, 1040), QRect(100, 100, 1000, 700)},
        {"reaches below the screen: moved up", QRect(100, 120, 1000, 700), QRect(0, 0, 1280, 770),
         QRect(100, 66, 1000, 700)},
        {"taller than the screen: shrunk", QRect(40, 40, 1100, 800), QRect(0, 0, 1280, 770),
         QRect(40, 32, 1100, 734)},
        {"too wide and tall", QRect(40, 40, 1200, 800), QRect(0, 0, 1024, 738), QRect(4, 32, 1016, 702)},
        {"off the right edge: moved back", QRect(1000, 100, 600, 400), QRect(0, 0, 1280, 770),
         QRect(676, 100, 600, 400)},
        {"on a second screen", QRect(1300, 50, 1100, 800), QRect(1280, 0, 1280, 800),
         QRect(1300, 32, 1100, 764)},
        {"no screen: as asked", QRect(5, 5, 50, 50), QRect(), QRect(5, 5, 50, 50)},
    };
    for (const Case& c : cases) {
        const QRect got = screen_fit::fit(c.wanted, c.available, frame);
        EXPECT_EQ(got, c.expected) << c.name;
        // An empty available area means no screen: fit returns the wanted rect unchanged, and
        // there is no area to contain it.
        if (!c.available.isEmpty()) {
            EXPECT_TRUE(c.available.contains(got.marginsAdded(frame))) << c.name;
        }
    }
}

void expect_whole_on_screen(const QWidget& w, QSize wanted) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect g = w.geometry();
    EXPECT_TRUE(area.contains(g.marginsAdded(screen_fit::kFrameAllowance)))
        << w.windowTitle().toStdString() << ": " << g.x() << "," << g.y() << " " << g.width() << "x"
        << g.height();
    // A minimum size larger than the area would stop the window from shrinking to fit.
    EXPECT_LE(w.minimumWidth(), area.width());
    EXPECT_LE(w.minimumHeight(), area.height());
    // The 8 and 36 are the frame totals across and down, as in the 4, 32, 4, 4 frame above; on a
    // full 800 × 600 area the plotter's 1200 × 800 comes out as 792 × 564.
    EXPECT_EQ(g.width(), std::min(wanted.width(), area.width() - 8));
    EXPECT_EQ(g.height(), std::min(wanted.height(), area.height() - 36));
}

// Each window lives in its own block, so it is destroyed before the next one is built.
TEST(WindowFit, FeatureWindowsOpenWholeOnASmallScreen) {
    storage::Storage store(false);
    {
        ui::MathPlot3DWindow plotter;
        expect_whole_on_screen(plotter, QSize(1200, 800));
    }
    {
        ui::LogEditWindow editor(&store, nullptr, 1);
        expect_whole_on_screen(editor, QSize(1000, 700));
    }
    {
        tasks::ReminderList reminders;
        ui::TaskManageWindow tasks(reminders, [] {});
        expect_whole_on_screen(tasks, QSize(900, 650));
    }
}

}  // namespace
