// The paint window under offscreen Qt: its agent loop driven tick by tick with a queue the test
// fills, the manual tools through the window's mouse steps, and the captured canvas's pixels.
#include "paintUI/paint_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <memory>

#include "paintUI/paint_channel.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::paint;

namespace {

// Builds a command object with the tool name and coordinates, then copies every extra key over it,
// so an extra "tool" or "coords" key would replace the one given.
json cmd(const std::string& tool, json coords, json extra = json::object()) {
    json d = {{"tool", tool}, {"coords", std::move(coords)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

// Fixture for the window's tests: a fake clock, a task queue on that clock, an empty command queue
// and a window that reports notices, messages and integer prompts into members the tests read
// back.
class PaintAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock sits behind a shared pointer that the task queue's lambda captures by value,
        // so advance() moves every timestamp the queue takes afterwards.
        clock_ = std::make_shared<double>(1700000000.0);
        tasks = std::make_unique<DrawTaskQueue>([c = clock_] { return *c; });
        queue = std::make_shared<CommandQueue>();
        PaintApp::Options options;
        options.tasks = tasks.get();
        // With run_loop off, the tests call tick() themselves, so queued items stay put between
        // test steps until a tick drains them.
        options.run_loop = false;
        options.notify = [this](const json& n) { notices.push_back(n); };
        app = std::make_unique<PaintApp>(queue, options);
        // Message boxes become strings of the form "kind|title|text" in messages instead of
        // dialogs, so a test compares them directly.
        app->prompts().message = [this](const QString& kind, const QString& title, const QString& text) {
            messages << kind + "|" + title + "|" + text;
        };
        // Answers are consumed front first: a negative answer returns the prompt's initial value
        // and an empty list returns nullopt, which the window takes as a cancel.
        app->prompts().ask_int = [this](const QString&, const QString&, int initial, int,
                                        int) -> std::optional<int> {
            if (answers.empty()) return std::nullopt;
            const int v = answers.front();
            answers.erase(answers.begin());
            return v < 0 ? initial : v;
        };
    }

    // Moves the shared fake clock forward by the given number of seconds.
    void advance(double seconds) { *clock_ += seconds; }

    std::shared_ptr<double> clock_;
    std::unique_ptr<DrawTaskQueue> tasks;
    std::shared_ptr<CommandQueue> queue;
    std::unique_ptr<PaintApp> app;
    std::vector<json> notices;
    QStringList messages;
    std::vector<int> answers;  // ask_int answers; -1 takes the initial value, none left cancels
};

}  // namespace

// One tick drains all three commands into one task; the second line's x of 100001 fails, yet the
// line before it and the text after it are still drawn.
TEST_F(PaintAppTest, OneTickRunsTheDrainedBatchAsOneTaskAndNotifiesLater) {
    EXPECT_EQ(app->windowTitle(), "Lumo Paint - 智能画图工具");
    EXPECT_EQ(app->status_text(), "就绪 | 画布: 1100x800");
    queue->put_many({cmd("line", {0, 0, 10, 10}), cmd("line", {0, 0, 100001, 5}),
                     cmd("text", {5, 5}, {{"text", "标题"}})});
    app->tick();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(app->canvas().history().size(), 2u) << "the other commands of a failing batch are drawn";
    // The first task the queue hands out carries the id draw_task_1_0.
    const json status = *tasks->get_task_status("draw_task_1_0");
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["error"], "第2条命令执行失败: line - 坐标值超出范围: 100001");
    EXPECT_EQ(status["executed"], 2);
    EXPECT_TRUE(app->current_task_id().empty());
    EXPECT_TRUE(notices.empty()) << "the notice follows 100 ms later";
    // qWaitFor runs the event loop for up to 2000 ms, which lets the delayed notice fire;
    // command_count reports all 3 commands even though only 2 were executed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.empty(); }, 2000));
    EXPECT_EQ(notices[0]["task_id"], "draw_task_1_0");
    EXPECT_EQ(notices[0]["success"], false);
    EXPECT_EQ(notices[0]["command_count"], 3);
    EXPECT_GT(notices[0]["timestamp"].get<double>(), 1e9);
}

// A batch that contains this eraser command is refused as a whole, so even the valid line before
// it is not drawn and no task completes.
TEST_F(PaintAppTest, RefusedBatchesAreDroppedWhole) {
    queue->put_many({cmd("line", {0, 0, 10, 10}), cmd("eraser", {1, 1})});
    app->tick();
    EXPECT_TRUE(app->canvas().history().empty()) << "the first command is not drawn either";
    EXPECT_EQ(tasks->get_queue_status()["completed_recent"], 0);
    // While a task runs, a new batch is refused and dropped too.
    ASSERT_FALSE(tasks->enqueue_task({DrawCommand::from_dict(cmd("line", {0, 0, 1, 1}))}).task_id.empty());
    ASSERT_TRUE(tasks->get_next_task());
    queue->put(cmd("line", {0, 0, 10, 10}));
    app->tick();
    EXPECT_TRUE(app->canvas().history().empty());
    EXPECT_EQ(queue->size(), 0u);
}

// The middle item differs from the first only by its extra "colour" key; the tick drains the first
// two items and loses both, while the oval stays queued.
TEST_F(PaintAppTest, MalformedItemIsReportedAndTheLoopGoesOn) {
    queue->put_many({cmd("line", {0, 0, 10, 10}),
                     json{{"tool", "line"}, {"coords", {1, 2, 3, 4}}, {"colour", "red"}},
                     cmd("oval", {0, 0, 10, 10})});
    app->tick();
    EXPECT_TRUE(app->canvas().history().empty()) << "what the tick drained is lost";
    EXPECT_EQ(queue->size(), 1u) << "later items stay for the next tick";
    // A bare string is not a command object, so the second tick skips it and draws only the oval
    // left from before.
    queue->put(json("not a command"));  // ignored
    app->tick();
    ASSERT_EQ(app->canvas().history().size(), 1u);
    EXPECT_EQ(app->canvas().history()[0].kind, "oval");
}

// While dragging, each step replaces the single preview; on release the rectangle spans from the
// press point to the release point, so the middle point (50,40) leaves no trace.
TEST_F(PaintAppTest, ManualRectangleAndUndo) {
    app->select_tool("rectangle");
    EXPECT_EQ(app->current_tool_label(), "当前: 矩形");
    app->press({10, 10});
    app->drag({50, 40});
    app->drag({60, 70});
    EXPECT_EQ(app->canvas().scene()->items().size(), 1) << "one preview at a time";
    EXPECT_TRUE(app->canvas().history().empty());
    app->release({60, 70});
    ASSERT_EQ(app->canvas().history().size(), 1u);
    EXPECT_EQ(app->canvas().history()[0].coords, (std::vector<double>{10, 10, 60, 70}));
    EXPECT_EQ(app->canvas().scene()->items().size(), 1);
    app->action_undo();
    EXPECT_TRUE(app->canvas().scene()->items().isEmpty());
    app->action_redo();
    EXPECT_EQ(app->canvas().scene()->items().size(), 1);
}

// A clear arrives by tick in the middle of a 3d_box drag; after release the history holds only the
// box, and the scene holds only its three parts with no old preview left behind.
TEST_F(PaintAppTest, CommandMidDragLeavesNoDanglingPreview) {
    app->select_tool("3d_box");
    app->press({10, 10});
    app->drag({80, 80});
    queue->put(cmd("clear", json::array()));
    app->tick();
    app->drag({90, 90});
    app->release({90, 90});
    EXPECT_EQ(app->canvas().history().size(), 1u);
    EXPECT_EQ(app->canvas().scene()->items().size(), 3) << "two shaded faces and the front";
}

// The grid tool asks for three integers when pressed: with answers {-1,-1} the first two take
// their initial values and the third finds the list empty, so it is cancelled and nothing is
// drawn.
TEST_F(PaintAppTest, GridPromptsAndEmptySave) {
    app->select_tool("grid");
    answers = {-1, -1};  // the third prompt is cancelled
    app->press({0, 0});
    app->release({0, 0});
    EXPECT_TRUE(app->canvas().history().empty());
    // With all three answered, the grid is committed on press, not on release, and its coords are
    // the press point followed by the answers: {0,0} + {2,3,20}.
    answers = {2, 3, 20};
    app->press({0, 0});
    ASSERT_EQ(app->canvas().history().size(), 1u);
    EXPECT_EQ(app->canvas().history()[0].coords, (std::vector<double>{0, 0, 2, 3, 20}));
    EXPECT_EQ(app->canvas().history()[0].width, 1);

    // A 3d_scene is drawn from the queue after the clear; saving then warns through the replaced
    // prompt instead of writing a file.
    app->action_clear();
    queue->put(
        cmd("3d_scene", {100, 100},
            {{"shapes", {{{"vertices", {{0, 0, 0}, {40, 0, 0}, {0, 40, 0}}}, {"faces", {{0, 1, 2}}}}}}}));
    app->tick();
    EXPECT_FALSE(app->canvas().scene()->items().isEmpty());
    app->action_save();
    EXPECT_EQ(messages, QStringList{"warning|提示|画布为空"});
}

// The house demo only queues its 8 commands; the next tick draws them all as a single completed
// task, and agent-wait then clears the history and reports through status and message.
TEST_F(PaintAppTest, DemonstrationsRunAsOneTaskOnTheNextTick) {
    app->action_demo_house();
    EXPECT_EQ(queue->size(), 8u);
    app->tick();
    EXPECT_EQ(app->canvas().history().size(), 8u);
    EXPECT_EQ(tasks->get_task_status("draw_task_1_0")->at("status"), "completed");
    app->action_agent_wait();
    EXPECT_TRUE(app->canvas().history().empty());
    EXPECT_EQ(app->status_text(), "Agent 模式: 等待绘图指令...");
    EXPECT_EQ(messages.last(), "info|Agent 模式|画布已清空，等待 Agent 发送绘图指令。");
}

// The window has to be shown and exposed before the capture holds rendered pixels.
TEST_F(PaintAppTest, CaptureHoldsTheCanvasPixels) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    queue->put_many({cmd("rectangle", {20, 20, 120, 80}, {{"color", "red"}, {"width", 4}}),
                     cmd("dot", {300, 200}, {{"color", "blue"}, {"width", 10}}),
                     cmd("3d_box", {400, 100, 500, 200}, {{"color", "green"}, {"shading", true}}),
                     cmd("line", {20, 300, 220, 300}, {{"color", "#123456"}, {"width", 6}})});
    app->tick();
    const QString path = test::temp_root() + "/canvas.png";
    const auto [ok, error] = app->capture_canvas(path.toStdString());
    ASSERT_TRUE(ok) << error;
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 600);
    struct Probe {
        int x, y;
        QColor colour;
    };
    // The shaded face colours come from scaling green's 255 and truncating: 255 × 0.7 = 178.5
    // gives 178, and 255 × 0.85 = 216.75 gives 216.
    const std::vector<Probe> probes = {
        {20, 50, QColor(255, 0, 0)},    // the rectangle's left edge
        {70, 50, Qt::white},            // its unfilled inside
        {300, 200, QColor(0, 0, 255)},  // the disc's centre
        {450, 150, Qt::white},          // the box's unfilled front
        {510, 150, QColor(0, 178, 0)},  // its right face, green darkened by 0.7
        {450, 90, QColor(0, 216, 0)},   // its top face, darkened by 0.85
        {120, 300, QColor(0x12, 0x34, 0x56)},
        {image.width() - 5, image.height() - 5, Qt::white},  // as far as the window shows
    };
    // Colours are compared by name(), the #rrggbb form, so alpha and image format do not affect
    // the comparison.
    for (const auto& p : probes)
        EXPECT_EQ(image.pixelColor(p.x, p.y).name(), p.colour.name()) << p.x << "," << p.y;
}

// The menus' accelerators act as shown (Delete is the canvas's own key), and Qt's own dialogs
// speak Chinese in this process too.
TEST_F(PaintAppTest, ShownAcceleratorsActAndQtSpeaksChinese) {
    // The string is looked up in the same translation context that Qt's standard buttons use.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消")
        << "qttranslations5-l10n (scripts/setup.sh) provides qtbase_zh_CN";
    QStringList shown;
    // Walks each top-level menu in order: an entry that carries its key after a tab in its text
    // must show Delete, and every other entry that has a shortcut adds that shortcut's text to
    // shown.
    for (QAction* menu : app->menuBar()->actions()) {
        if (!menu->menu()) continue;
        for (QAction* a : menu->menu()->actions()) {
            if (a->isSeparator()) continue;
            if (a->text().contains('\t')) {
                EXPECT_TRUE(a->text().endsWith("\tDelete")) << a->text().toStdString();
            } else if (!a->shortcut().isEmpty()) {
                shown << a->shortcut().toString();
            }
        }
    }
    EXPECT_EQ(shown, (QStringList{"Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+Q", "Ctrl+Z", "Ctrl+Y", "Ctrl+E"}));

    app->show();
    // Key clicks trigger the shortcuts only once the window is active.
    QApplication::setActiveWindow(app.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    app->select_tool("rectangle");
    app->press({10, 10});
    app->drag({60, 70});
    app->release({60, 70});
    ASSERT_EQ(app->canvas().scene()->items().size(), 1);
    QTest::keyClick(app.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(app->canvas().scene()->items().isEmpty()) << "Ctrl+Z undoes";
    QTest::keyClick(app.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(app->canvas().scene()->items().size(), 1) << "Ctrl+Y redoes";
    QTest::keyClick(app.get(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(app->canvas().scene()->items().isEmpty()) << "Ctrl+E clears";
}

// The window asks for 1100 × 800 and gets what the screen has room for, frame included.
TEST_F(PaintAppTest, OpensWholeOnTheScreen) {
    // The margins leave 8 px across and 36 px down for the frame; on a 1024×768 area, for example,
    // the window would come out at 1016×732.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect g = app->geometry();
    EXPECT_TRUE(area.contains(g.marginsAdded(QMargins(4, 32, 4, 4)))) << g.width() << "x" << g.height();
    EXPECT_EQ(g.width(), std::min(1100, area.width() - 8));
    EXPECT_EQ(g.height(), std::min(800, area.height() - 36));
}

// A batch line from the main process is taken by a tick at once, not at the end of the poll
// wait, and still as one task: the channel puts it whole before any tick can run.
TEST(PaintChannelTest, ALandedBatchIsTakenAtOnceAsOneTask) {
    // The channel reads fds[0]; writing to fds[1] plays the part of the main process. Run_loop
    // keeps its default here, so the window schedules its own ticks.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto tasks = std::make_unique<DrawTaskQueue>([] { return 1700000000.0; });
    auto queue = std::make_shared<CommandQueue>();
    PaintApp::Options options;
    options.tasks = tasks.get();
    options.notify = [](const json&) {};
    PaintApp app(queue, options);
    PaintChannel channel(fds[0], -1, queue);
    channel.set_app(&app);
    EXPECT_GT(app.next_tick_in(), 50) << "the first tick ran; the next waits its 100 ms";

    const std::string line = batch_line(
        {cmd("line", {0, 0, 10, 10}), cmd("rectangle", {5, 5, 50, 50}), cmd("oval", {1, 1, 20, 20})});
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The wait ends once the line has landed in the queue or has already been drawn; if it is
    // still queued, the next tick must be due at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->size() > 0 || !app.canvas().history().empty(); }, 2000));
    if (queue->size() > 0) EXPECT_EQ(app.next_tick_in(), 0) << "due now";
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.canvas().history().size() == 3u; }, 2000));
    const json status = *tasks->get_task_status("draw_task_1_0");
    EXPECT_EQ(status["total"], 3) << "one task for the whole batch";
    EXPECT_EQ(status["status"], "completed");
    EXPECT_GT(app.next_tick_in(), 0) << "one tick pending again, at the poll interval";
    ::close(fds[1]);
    ::close(fds[0]);
}

// Message boxes of the paint program open over its window, or beside the always-on-top ball
// when the ball would hide them; always inside the screen.
TEST(PaintBoxPosition, ClearOfTheBallInsideTheScreen) {
    // The expected points follow a 20 px gap: centred over the window the box sits at x = 90 +
    // (1100 − 300)/2 = 490 and y = (770 − 150)/2 = 310; left of a ball at x 570 it sits at 570 −
    // 300 − 20 = 250; right of a ball at x 150 it sits at 150 + 140 + 20 = 310.
    const QRect area(0, 0, 1280, 770);
    const QRect window(90, 0, 1100, 770);
    const QSize box(300, 150);
    struct Case {
        const char* name;
        QRect over;
        std::optional<QRect> ball;
        QPoint expected;
    } cases[] = {
        {"no ball known", window, std::nullopt, {490, 310}},
        {"ball elsewhere", window, QRect(1100, 600, 140, 140), {490, 310}},
        {"ball in the middle: to its left", window, QRect(570, 315, 140, 140), {250, 310}},
        {"no room on its left: to its right", QRect(0, 0, 400, 770), QRect(150, 315, 140, 140), {310, 310}},
    };
    for (const Case& c : cases) {
        const QPoint at = box_position(c.over, box, c.ball, area);
        EXPECT_EQ(at, c.expected) << c.name;
        EXPECT_TRUE(area.contains(QRect(at, box))) << c.name;
        if (c.ball) {
            EXPECT_FALSE(QRect(at, box).intersects(*c.ball)) << c.name;
        }
    }
    // A screen too narrow for either side: below the ball.
    const QRect narrow(0, 0, 400, 800);
    // The 400 px screen leaves no room for a 300 px box beside a 140 px ball, so the box goes
    // below it, 20 px under the ball's bottom edge at 220.
    const QPoint below = box_position(QRect(0, 0, 400, 300), box, QRect(130, 80, 140, 140), narrow);
    EXPECT_FALSE(QRect(below, box).intersects(QRect(130, 80, 140, 140)));
    EXPECT_EQ(below.y(), 80 + 140 + 20);
}
