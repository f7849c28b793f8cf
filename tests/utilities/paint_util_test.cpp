// The drawing API against the real paint program (offscreen): one child at a time, commands
// that wait for a window, completion notices, captures of the canvas, and the child's end.
#include "utilities/paint_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QTest>

#include "platform/child_process.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::paint;

namespace {

// Collects every Qt log message so tests can count exact log texts; SetUp clears it for each test.
QStringList g_log;
void keep_log(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_log << text;
}

// Each test gets a fresh DrawingApi pointed at the built paint program. The log handler is swapped
// in at SetUp and the previous one restored at TearDown.
class DrawingApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api.set_program(LUMORA_PAINT_PROGRAM);
        g_log.clear();
        previous_ = qInstallMessageHandler(keep_log);
    }
    void TearDown() override { qInstallMessageHandler(previous_); }

    // Lists the files in the test home's screenshots folder, where captures are expected to land.
    QStringList screenshots() const {
        return QDir(test::home() + "/knowledge_files/screenshots").entryList(QDir::Files);
    }

    DrawingApi api;
    QtMessageHandler previous_ = nullptr;
};

// Signal 0 sends nothing; kill only reports whether the pid can still be signalled.
bool process_exists(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

// With no child running, a batch is refused and not buffered, there is no capture or file, and the
// result reports the program closed. A single draw call is still accepted and buffered for a later
// window. A program path that does not exist makes open fail with one logged failure line.
TEST_F(DrawingApiTest, ClosedProgramTexts) {
    EXPECT_FALSE(api.is_paint_open());
    EXPECT_EQ(api.submit_draw_batch({json{{"tool", "line"}, {"coords", {0, 0, 1, 1}}}}),
              (std::pair<bool, std::string>{false, "画图工具未打开，请先调用 open_paint_app()"}));
    EXPECT_EQ(api.buffered_batches(), 0u) << "a refused batch puts nothing";
    EXPECT_EQ(api.capture_drawing(), std::nullopt);
    EXPECT_TRUE(screenshots().isEmpty());
    const json r = api.get_drawing_result();
    EXPECT_EQ(r, (json{{"success", false},
                       {"completed", false},
                       {"screenshot_path", nullptr},
                       {"task_status", nullptr},
                       {"message", "画图工具未打开"}}));
    EXPECT_TRUE(api.draw_line(0, 0, 10, 10));
    EXPECT_EQ(api.buffered_batches(), 1u);
    api.set_program(test::temp_root().toStdString() + "/missing_paint");
    EXPECT_FALSE(api.open_paint_app());
    EXPECT_TRUE(g_log.filter("打开画图工具失败: ").size() == 1) << g_log.join("\n").toStdString();
}

// The second open reuses the running child and logs that it is already running, so exactly one
// start line with a PID appears.
TEST_F(DrawingApiTest, OpenTwiceStartsOneProcessAndBufferedCommandsAreDrawn) {
    // Sent before any window exists: drawn by the next one, as one task.
    EXPECT_TRUE(api.draw_line(20, 300, 220, 300, "black", 6));
    EXPECT_TRUE(api.draw_dot(300, 200, "red", 1));
    EXPECT_TRUE(api.draw_3d_box(400, 100, 500, 200, 30, true, "green"));
    ASSERT_TRUE(api.open_paint_app());
    const long pid = api.paint_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(api.open_paint_app());
    EXPECT_EQ(api.paint_pid(), pid);
    EXPECT_EQ(g_log.filter("画图工具已在运行").size(), 1);
    EXPECT_EQ(g_log.filter(QRegularExpression("^画图工具已在独立进程中启动 \\(PID: \\d+\\)$")).size(), 1);
    EXPECT_EQ(api.buffered_batches(), 0u);
    ASSERT_TRUE(api.wait_for_drawing_complete(10.0));
    const json notice = api.last_drawing_result();
    EXPECT_EQ(notice["command_count"], 3);
    EXPECT_EQ(notice["success"], true);

    const auto path = api.capture_drawing();
    ASSERT_TRUE(path);
    const QString name = QFileInfo(QString::fromStdString(*path)).fileName();
    EXPECT_TRUE(QRegularExpression("^drawing_\\d{13}\\.png$").match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(screenshots(), QStringList{name});
    const QImage image(QString::fromStdString(*path));
    ASSERT_FALSE(image.isNull());
    // (120, 300) is the middle of the 6-wide black line drawn from x 20 to 220.
    EXPECT_EQ(image.pixelColor(120, 300).name(), "#000000");
    // draw_dot with size 1 sends width 0: a disc of diameter 10.
    EXPECT_EQ(image.pixelColor(303, 200).name(), "#ff0000");
    // (307, 200) is 7 px from the dot's centre, outside its radius of 5, so it shows the white
    // background.
    EXPECT_EQ(image.pixelColor(307, 200).name(), "#ffffff");
    // (510, 150) lies right of the box's front edge at x = 500, on the side face, which is drawn
    // at 0.7 of green: 255 × 0.7 gives b2.
    EXPECT_EQ(image.pixelColor(510, 150).name(), "#00b200");
}

// A batch over the limit gets the same message as validate_commands. The valid three-command batch
// passes validation, yet its notice reports success false.
TEST_F(DrawingApiTest, BatchesWaitsAndResults) {
    ASSERT_TRUE(api.open_paint_app());
    std::vector<json> too_many(501, json{{"tool", "line"}, {"coords", {0, 0, 1, 1}}});
    EXPECT_EQ(api.submit_draw_batch(too_many),
              (std::pair<bool, std::string>{false, "命令数超过限制（500条）"}));
    const std::vector<json> batch = {json{{"tool", "sector"}, {"coords", {200, 200, 80, 0, 90}}},
                                     json{{"tool", "text"}, {"coords", {50, 50}}, {"text", "标题"}},
                                     json{{"tool", "line"}, {"coords", {0, 0, 100001, 1}}}};
    EXPECT_EQ(api.submit_draw_batch(batch), (std::pair<bool, std::string>{true, "已提交 3 条绘图命令"}));
    ASSERT_TRUE(api.wait_for_drawing_complete(10.0));
    EXPECT_EQ(api.last_drawing_result()["command_count"], 3) << "one write, one task";
    EXPECT_EQ(api.last_drawing_result()["success"], false);
    // A batch that finished before the wait does not count.
    EXPECT_FALSE(api.wait_for_drawing_complete(0.5));

    // With the first argument true and no wait, the result carries a screenshot path, an empty
    // message and a last drawing time on the epoch-seconds scale. Waiting 0.2 s with nothing
    // pending ends in the timeout message and no path.
    const json r = api.get_drawing_result(true, 0);
    EXPECT_EQ(r["completed"], false);
    EXPECT_EQ(r["message"], "");
    EXPECT_EQ(r["success"], true);
    EXPECT_TRUE(r["screenshot_path"].is_string());
    EXPECT_GT(r["last_drawing_time"].get<double>(), 1e9);
    const json waited = api.get_drawing_result(false, 0.2);
    EXPECT_EQ(waited["message"], "等待绘图完成超时（0.2秒）");
    EXPECT_EQ(waited["screenshot_path"], nullptr);
}

TEST_F(DrawingApiTest, ChildLeavesWhenItsInputEnds) {
    ASSERT_TRUE(api.open_paint_app());
    const long pid = api.paint_pid();
    // Another child started now must not hold the paint program's input open.
    std::string error;
    ASSERT_TRUE(proc::start_detached({"sleep", "5"}, {}, &error)) << error;
    // Polls for up to 5000 ms for the child to end after close_paint_app, then checks that its pid
    // is gone.
    api.close_paint_app();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !api.is_paint_open(); }, 5000));
    EXPECT_FALSE(process_exists(pid));
    // Commands sent now wait for the next window.
    EXPECT_TRUE(api.clear_paint());
    EXPECT_EQ(api.buffered_batches(), 1u);
    EXPECT_EQ(api.capture_drawing(), std::nullopt);
}
