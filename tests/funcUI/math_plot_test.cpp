// The 3D plotter window: expressions drawn or refused with "绘制错误", the presets' ranges and
// labels, the mode's resolution reset, the figure's depth order, and saved files that are
// what their names say (PDF and SVG as vector paths).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "app/job_runner.h"
#include "funcUI/mathPlot3D.h"
#include "funcUI/plot3d_canvas.h"
#include "scripted_responder.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::ui::MathPlot3DWindow;

namespace {

namespace p3 = utilities::plot3d;

// Drawings are built on a worker: these wait until the figure (or the error) has arrived.
void draw(MathPlot3DWindow& w) {
    w.plot();
    ASSERT_TRUE(test::spin_until([&] { return !w.drawing(); }, 30000));
}
void example(MathPlot3DWindow& w, int index) {
    w.load_example(index);
    ASSERT_TRUE(test::spin_until([&] { return !w.drawing(); }, 30000));
}

QStringList criticals(const test::ScriptedResponder& r) {
    QStringList out;
    for (const auto& c : r.calls)
        if (c.kind == "critical") out << c.title + "|" + c.text;
    return out;
}

TEST(MathPlot3DTest, ExpressionsDrawOrEndInTheErrorBox) {
    struct Case {
        int mode;
        const char* text;
        QString error;  // empty: draws
    };
    const std::vector<Case> cases = {
        {MathPlot3DWindow::Explicit, "-x**2", ""},
        {MathPlot3DWindow::Explicit, "log(x)", ""},  // NaN for x <= 0: a gap, not an error
        {MathPlot3DWindow::Explicit, "foo(x) + 1",
         "绘制错误|未知的名称 foo（第 1 个字符），可用的变量是 x, y"},
        {MathPlot3DWindow::Explicit, "x.real", "绘制错误|第 2 个字符：不支持“.”取属性"},
        {MathPlot3DWindow::Explicit, "sin(x", "绘制错误|第 5 个字符附近缺少右括号"},
        {MathPlot3DWindow::Implicit, "x**2 + y**2 + z**2 + 1", "绘制错误|F 在给定范围内没有零点"},
        {MathPlot3DWindow::Implicit, "x**2 + y**2 + z**2 - w",
         "绘制错误|未知的名称 w（第 22 个字符），可用的变量是 x, y, z"},
        // Nothing finite anywhere: said, not drawn as empty axes.
        {MathPlot3DWindow::Explicit, "1/0", "绘制错误|表达式在给定范围内没有有限的值"},
        {MathPlot3DWindow::Explicit, "sqrt(-1 - x**2)", "绘制错误|表达式在给定范围内没有有限的值"},
        {MathPlot3DWindow::Implicit, "log(-1 - x**2) + z", "绘制错误|F 在给定范围内没有有限的值"},
    };
    for (const Case& c : cases) {
        test::ScriptedResponder responder;
        MathPlot3DWindow w;
        w.mode_combo()->setCurrentIndex(c.mode);
        (c.mode == MathPlot3DWindow::Implicit ? w.implicit_edit() : w.explicit_edit())->setText(c.text);
        draw(w);
        const QStringList errors = criticals(responder);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << c.text << ": " << errors.join("\n").toStdString();
            EXPECT_GT(w.canvas()->scene().face_count(), 0u) << c.text;
        } else {
            ASSERT_EQ(errors.size(), 1) << c.text;
            EXPECT_TRUE(errors[0].startsWith(c.error)) << errors[0].toStdString();
            EXPECT_GT(errors[0].size(), QString("绘制错误|").size()) << "a reason is given";
        }
    }
}

TEST(MathPlot3DTest, ExplicitSurfaceIsTheExpressionOverTheRanges) {
    test::ScriptedResponder responder;
    MathPlot3DWindow w;
    w.explicit_edit()->setText("  -x**2  ");
    w.resolution()->setValue(21);
    draw(w);
    const auto& scene = w.canvas()->scene();
    EXPECT_EQ(scene.title(), "z = -x**2");
    EXPECT_EQ(scene.face_count(), 20u * 20u);
    const auto lim = scene.limits();
    EXPECT_DOUBLE_EQ(lim[0].lo, -5);
    EXPECT_DOUBLE_EQ(lim[0].hi, 5);
    EXPECT_DOUBLE_EQ(lim[2].lo, -25);  // upside down: highest at 0, lowest at the ends
    EXPECT_DOUBLE_EQ(lim[2].hi, 0);

    // log(x) leaves out every face with a corner at x <= 0.
    w.explicit_edit()->setText("log(x)");
    draw(w);
    EXPECT_EQ(scene.face_count(), 20u * 9u);

    // An empty field draws nothing and says nothing; the last drawing stays.
    w.explicit_edit()->setText("   ");
    draw(w);
    EXPECT_EQ(scene.face_count(), 20u * 9u);
    EXPECT_TRUE(responder.calls.empty());

    w.clear_plot();
    EXPECT_TRUE(scene.empty());
    EXPECT_TRUE(scene.title().isEmpty());
}

TEST(MathPlot3DTest, PresetsSetRangesLabelsAndDraw) {
    test::ScriptedResponder responder;
    MathPlot3DWindow w;
    ASSERT_EQ(MathPlot3DWindow::examples().size(), 19u);
    ASSERT_EQ(w.example_combo()->count(), 19);

    example(w, 10);  // sphere: u 0 … π, v 0 … 2π as two-decimal spin boxes
    EXPECT_EQ(w.mode_combo()->currentIndex(), MathPlot3DWindow::Parametric);
    EXPECT_EQ(w.kind_combo()->currentIndex(), MathPlot3DWindow::Surface);
    EXPECT_DOUBLE_EQ(w.range_min(MathPlot3DWindow::U)->value(), 0);
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::U)->value(), 3.14);
    EXPECT_DOUBLE_EQ(w.range_min(MathPlot3DWindow::V)->value(), 0);
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::V)->value(), 6.28);
    EXPECT_EQ(w.range_label(MathPlot3DWindow::U)->text(), "u:");
    EXPECT_FALSE(w.range_row(MathPlot3DWindow::V)->isHidden());
    EXPECT_EQ(w.example_combo()->currentIndex(), 10);
    EXPECT_EQ(w.canvas()->scene().title(), "(sin(u)*cos(v), sin(u)*sin(v), cos(u))");
    const auto sphere = w.canvas()->scene().limits();
    for (const auto& r : sphere) {
        EXPECT_NEAR(r.lo, -1, 0.01);
        EXPECT_NEAR(r.hi, 1, 0.01);
    }

    example(w, 6);  // helix: t −4 … 4π
    EXPECT_EQ(w.kind_combo()->currentIndex(), MathPlot3DWindow::Curve);
    EXPECT_DOUBLE_EQ(w.range_min(MathPlot3DWindow::U)->value(), -4);
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::U)->value(), 12.57);
    EXPECT_EQ(w.range_label(MathPlot3DWindow::U)->text(), "t:");
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::V)->isHidden());
    EXPECT_FALSE(w.range_row(MathPlot3DWindow::U)->isHidden());
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::X)->isHidden());
    EXPECT_EQ(w.curve_edit(0)->text(), "(t**2+1)*sin(t)");
    EXPECT_EQ(w.canvas()->scene().segment_count(), 79u);
    EXPECT_DOUBLE_EQ(w.canvas()->scene().limits()[2].hi, 12.57);

    example(w, 7);  // 6π
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::U)->value(), 18.85);
    example(w, 14);  // helicoid: u to 4, v to 2π
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::U)->value(), 4);
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::V)->value(), 6.28);
    example(w, 12);  // Möbius: v −0.5 … 0.5
    EXPECT_DOUBLE_EQ(w.range_min(MathPlot3DWindow::V)->value(), -0.5);
    EXPECT_DOUBLE_EQ(w.range_max(MathPlot3DWindow::V)->value(), 0.5);
    example(w, 16);  // implicit torus: x, y, z −5 … 5 at the implicit resolution
    EXPECT_EQ(w.mode_combo()->currentIndex(), MathPlot3DWindow::Implicit);
    EXPECT_EQ(w.resolution()->value(), 30);
    EXPECT_DOUBLE_EQ(w.range_min(MathPlot3DWindow::Z)->value(), -5);
    EXPECT_EQ(w.canvas()->scene().title(), "(x**2+y**2+z**2+3)**2 - 16*(x**2+y**2) = 0");

    // The heading does nothing.
    const std::size_t faces = w.canvas()->scene().face_count();
    example(w, 0);
    EXPECT_EQ(w.canvas()->scene().face_count(), faces);
    EXPECT_EQ(w.example_combo()->currentIndex(), 16);

    // Every preset draws something, without an error.
    for (int i = 1; i < 19; ++i) {
        example(w, i);
        const auto& scene = w.canvas()->scene();
        EXPECT_FALSE(scene.empty()) << MathPlot3DWindow::examples()[i].name.toStdString();
    }
    EXPECT_TRUE(criticals(responder).isEmpty()) << criticals(responder).join("\n").toStdString();
}

TEST(MathPlot3DTest, ModeSetsRowsAndResetsTheResolution) {
    MathPlot3DWindow w;
    EXPECT_EQ(w.windowTitle(), "3D 数学表达式绘图器");
    EXPECT_EQ(w.resolution()->value(), 80);
    EXPECT_FALSE(w.range_row(MathPlot3DWindow::X)->isHidden());
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::Z)->isHidden());
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::U)->isHidden());
    EXPECT_TRUE(w.canvas()->scene().empty());

    w.mode_combo()->setCurrentIndex(MathPlot3DWindow::Implicit);
    EXPECT_EQ(w.resolution()->value(), 30);
    EXPECT_FALSE(w.range_row(MathPlot3DWindow::Z)->isHidden());
    w.resolution()->setValue(45);
    w.mode_combo()->setCurrentIndex(MathPlot3DWindow::Explicit);
    EXPECT_EQ(w.resolution()->value(), 80);
    w.resolution()->setValue(120);
    w.mode_combo()->setCurrentIndex(MathPlot3DWindow::Parametric);
    EXPECT_EQ(w.resolution()->value(), 80);
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::X)->isHidden());
    EXPECT_FALSE(w.range_row(MathPlot3DWindow::V)->isHidden());
    // The kind changes rows and labels, not the resolution.
    w.resolution()->setValue(100);
    w.kind_combo()->setCurrentIndex(MathPlot3DWindow::Curve);
    EXPECT_EQ(w.resolution()->value(), 100);
    EXPECT_EQ(w.range_label(MathPlot3DWindow::U)->text(), "t:");
    EXPECT_TRUE(w.range_row(MathPlot3DWindow::V)->isHidden());
}

// Two squares one above the other, the upper one listed first: whichever way the figure is
// seen from, the nearer one covers the middle of the picture.
TEST(MathPlot3DTest, NearerFacesCoverFartherOnes) {
    p3::TriMesh m;
    for (double z : {1.0, 0.0}) {
        const int b = static_cast<int>(m.vertices.size());
        m.vertices.push_back({0, 0, z});
        m.vertices.push_back({1, 0, z});
        m.vertices.push_back({1, 1, z});
        m.vertices.push_back({0, 1, z});
        m.triangles.push_back({b, b + 1, b + 2});
        m.triangles.push_back({b, b + 2, b + 3});
    }
    ui::Plot3DScene scene;
    scene.set_limits({0, 1}, {0, 1}, {0, 1});
    scene.add_mesh(m, {0, 1}, 1.0, QColor(0, 0, 0, 20));
    auto middle = [&](double elev) {
        scene.view.elev = elev;
        QImage img(400, 400, QImage::Format_RGB32);
        QPainter p(&img);
        scene.paint(p, QRectF(0, 0, 400, 400));
        p.end();
        return QColor(img.pixel(200, 212));
    };
    // The top of viridis is yellow (much red), its bottom purple (more blue than green).
    const QColor from_above = middle(80), from_below = middle(-80);
    EXPECT_GT(from_above.red(), 150) << from_above.name().toStdString();
    EXPECT_GT(from_above.green(), from_above.blue());
    EXPECT_LT(from_below.red(), 100) << from_below.name().toStdString();
    EXPECT_GT(from_below.blue(), from_below.green());
}

TEST(MathPlot3DTest, SavesPngPdfAndSvgAsVectorPaths) {
    test::ScriptedResponder responder;
    MathPlot3DWindow w;
    w.canvas()->resize(800, 600);
    example(w, 11);  // the torus
    QString chosen;
    responder.on_dialog = [&](QDialog* d) {
        auto* dlg = qobject_cast<QFileDialog*>(d);
        EXPECT_NE(dlg, nullptr);
        if (!dlg) return int(QDialog::Rejected);
        EXPECT_EQ(dlg->windowTitle(), "保存图片");
        EXPECT_EQ(dlg->nameFilters(), (QStringList{"PNG (*.png)", "PDF (*.pdf)", "SVG (*.svg)"}));
        if (chosen.isEmpty()) return int(QDialog::Rejected);
        dlg->selectFile(chosen);
        return int(QDialog::Accepted);
    };
    // Cancelling writes nothing and says nothing.
    w.save_image();
    EXPECT_EQ(responder.last(), "dialog|保存图片|");

    for (const QString name : {"plot.png", "plot.pdf", "plot.svg"}) {
        chosen = test::temp_root() + "/" + name;
        w.save_image();
        EXPECT_EQ(responder.last(), "info|已保存|图片已保存至：\n" + chosen);
    }
    const QByteArray png = test::read_file(test::temp_root() + "/plot.png");
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = QImage::fromData(png, "PNG");
    EXPECT_EQ(qRound(image.dotsPerMeterX() * 0.0254), 200);
    // 200 dpi from a 100 dpi figure, trimmed: never larger than twice the canvas, and
    // smaller in at least one direction.
    EXPECT_LE(image.width(), 1600);
    EXPECT_LE(image.height(), 1200);
    EXPECT_TRUE(image.width() < 1600 || image.height() < 1200) << image.width() << "x" << image.height();
    EXPECT_GT(image.width(), 800);

    const QByteArray svg = test::read_file(test::temp_root() + "/plot.svg");
    ASSERT_TRUE(svg.contains("<svg"));
    EXPECT_FALSE(svg.contains("<image"));
    EXPECT_GT(svg.count("<path"), 1000) << "the torus's faces are paths";

    const QByteArray pdf = test::read_file(test::temp_root() + "/plot.pdf");
    ASSERT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_FALSE(pdf.contains("/Subtype /Image"));
    // The page's content streams, inflated: path construction ("m", "l") and fills.
    QByteArray content;
    for (int at = pdf.indexOf(">>\nstream\n"); at >= 0; at = pdf.indexOf(">>\nstream\n", at + 1)) {
        const QByteArray dict = pdf.mid(pdf.lastIndexOf("<<", at), at - pdf.lastIndexOf("<<", at));
        at += 3;
        if (!dict.contains("/FlateDecode") || dict.contains("/Length1")) continue;  // not a font
        const int end = pdf.indexOf("endstream", at);
        QByteArray body = pdf.mid(at + 7, end - at - 7);
        QByteArray framed(4, '\0');
        framed[1] = 0x10;  // a size hint; qUncompress grows its buffer as needed
        content += qUncompress(framed + body);
    }
    EXPECT_GT(content.count(" m\n"), 1000) << "faces drawn as paths";
    EXPECT_GT(content.count("f\n") + content.count("f*\n"), 1000);

    // Every format is trimmed alike: the PDF page is the PNG's picture at 72 points per inch,
    // a wide one as well as a tall one.
    auto media_box = [](const QByteArray& file) {
        const int at = file.indexOf("/MediaBox [");
        const QList<QByteArray> v =
            file.mid(at + 11, file.indexOf(']', at) - at - 11).simplified().split(' ');
        return v.size() == 4 ? QSizeF(v[2].toDouble(), v[3].toDouble()) : QSizeF();
    };
    const QSizeF page = media_box(pdf);
    EXPECT_NEAR(page.width(), image.width() / 200.0 * 72, 1.5);
    EXPECT_NEAR(page.height(), image.height() / 200.0 * 72, 1.5);
    const QString wide = test::temp_root() + "/wide.pdf";
    ASSERT_TRUE(ui::save_scene(w.canvas()->scene(), QSize(1400, 300), wide, nullptr));
    const QSizeF wide_page = media_box(test::read_file(wide));
    EXPECT_GT(wide_page.width(), 1.3 * wide_page.height()) << wide_page.width() << "x" << wide_page.height();

    // A name without a suffix takes the chosen filter's.
    chosen = test::temp_root() + "/bare";
    responder.on_dialog = [&](QDialog* d) {
        auto* dlg = qobject_cast<QFileDialog*>(d);
        dlg->selectNameFilter("SVG (*.svg)");
        dlg->selectFile(chosen);
        return int(QDialog::Accepted);
    };
    w.save_image();
    EXPECT_TRUE(test::read_file(chosen + ".svg").contains("<svg"));
}

// The gyroid that froze every window: built on a worker, with progress, while the event loop
// runs; cancelling or starting another drawing keeps what is shown until a new figure is ready.
TEST(MathPlot3DTest, DrawsOnAWorkerWithProgressAndCancel) {
    test::ScriptedResponder responder;
    app::ThreadJobRunner runner;
    MathPlot3DWindow w(nullptr, &runner);
    w.resolution()->setValue(21);
    draw(w);
    const auto& scene = w.canvas()->scene();
    ASSERT_EQ(scene.face_count(), 20u * 20u);
    const std::uint64_t shown = scene.revision();

    w.mode_combo()->setCurrentIndex(MathPlot3DWindow::Implicit);
    w.implicit_edit()->setText("sin(3*x)*cos(3*y)+sin(3*y)*cos(3*z)+sin(3*z)*cos(3*x)");
    for (auto a : {MathPlot3DWindow::X, MathPlot3DWindow::Y, MathPlot3DWindow::Z}) {
        w.range_min(a)->setValue(-3);
        w.range_max(a)->setValue(3);
    }
    w.resolution()->setValue(400);
    w.plot();
    ASSERT_TRUE(w.drawing()) << "plot() returns before the figure is built";
    EXPECT_TRUE(w.progress_bar()->isVisibleTo(&w));
    EXPECT_TRUE(w.cancel_button()->isVisibleTo(&w));
    // The event loop goes on: timers fire and the progress bar moves while the worker samples.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    ASSERT_TRUE(test::spin_until([&] { return w.progress_bar()->value() > 0 && ticks >= 3; }, 20000));
    ASSERT_TRUE(w.drawing());
    EXPECT_EQ(scene.revision(), shown) << "the last figure stays while the new one is built";

    w.cancel_button()->click();
    EXPECT_FALSE(w.drawing());
    EXPECT_FALSE(w.progress_bar()->isVisibleTo(&w));
    ASSERT_TRUE(runner.wait(20000)) << "a cancelled drawing stops at its next plane";
    QTest::qWait(20);
    EXPECT_EQ(scene.revision(), shown);
    EXPECT_TRUE(criticals(responder).isEmpty());

    // A second drawing calls off the first; only the second's figure is shown.
    w.plot();
    w.resolution()->setValue(12);
    w.plot();
    ASSERT_TRUE(test::spin_until([&] { return !w.drawing(); }, 20000));
    ASSERT_TRUE(runner.wait(20000));
    QTest::qWait(20);
    EXPECT_NE(scene.revision(), shown);
    EXPECT_GT(scene.face_count(), 0u);
    EXPECT_LT(scene.face_count(), 20000u) << "the figure at resolution 12, not 400";
    EXPECT_TRUE(criticals(responder).isEmpty());
}

// A figure too large to draw on the UI thread is drawn on a worker and laid over the axes:
// the picture that arrives is the one the figure paints directly.
TEST(MathPlot3DTest, LargeFiguresArriveFromAWorkerAsTheyWouldPaint) {
    MathPlot3DWindow::PlotRequest r;
    r.mode = MathPlot3DWindow::Explicit;
    r.exprs[0] = "sin(sqrt(x**2 + y**2))";
    r.ranges[MathPlot3DWindow::X] = {-10, 10};
    r.ranges[MathPlot3DWindow::Y] = {-10, 10};
    r.n = 400;
    r.title = "z = sin(sqrt(x**2 + y**2))";
    ui::Plot3DScene built = MathPlot3DWindow::build_scene(r);
    ASSERT_GT(built.primitive_count(), ui::Plot3DCanvas::kDirectLimit);
    ASSERT_NE(built.preview(), nullptr);
    EXPECT_LT(built.preview()->primitive_count(), 10000u);

    ui::Plot3DCanvas canvas;
    canvas.resize(400, 300);
    canvas.scene() = built;
    canvas.grab();
    EXPECT_TRUE(canvas.rendering());
    ASSERT_TRUE(test::spin_until([&] { return !canvas.rendering(); }, 30000));
    const QImage shown = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);

    QImage direct(400, 300, QImage::Format_RGB32);
    {
        QPainter p(&direct);
        built.paint(p, QRectF(0, 0, 400, 300));
    }
    int differing = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            const QRgb a = shown.pixel(x, y), b = direct.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 3 || std::abs(qGreen(a) - qGreen(b)) > 3 ||
                std::abs(qBlue(a) - qBlue(b)) > 3)
                ++differing;
        }
    EXPECT_LT(differing, 400 * 300 / 200) << "the worker's picture is the figure";
}

// Long titles shrink and wrap inside the figure instead of running off both sides, and tick
// labels never print over each other where two axes meet.
TEST(MathPlot3DTest, TitleAndTickLabelsFitTheFigure) {
    ui::Plot3DScene scene;
    scene.set_limits({-1.5, 1.5}, {-1.5, 1.5}, {-1.5, 1.5});
    scene.set_title(QString("z = ") + QString("sin(x**2 + y**2) * cos(x - y) + ").repeated(6) + "1");
    // The figure sits in the middle of a wider picture: any ink outside it ran off the figure.
    QImage img(900, 300, QImage::Format_RGB32);
    img.fill(Qt::white);
    const QRectF area(300, 0, 300, 300);
    std::vector<QRectF> labels;
    {
        QPainter p(&img);
        scene.paint_axes(p, area, scene.view, &labels);
        scene.paint_title(p, area);
    }
    // A title cut by the figure's edges has ink up to them; a fitted one keeps clear of them.
    int at_edges = 0, inside = 0;
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 900; ++x)
            if (qGray(img.pixel(x, y)) < 128) ++(x < 304 || x >= 596 ? at_edges : inside);
    EXPECT_EQ(at_edges, 0);
    EXPECT_GT(inside, 0) << "the title is drawn";

    ASSERT_GT(labels.size(), 6u);
    for (double azim : {-60.0, 30.0, 120.0, -150.0}) {
        scene.view.azim = azim;
        QImage small(300, 300, QImage::Format_RGB32);
        QPainter p(&small);
        scene.paint_axes(p, QRectF(0, 0, 300, 300), scene.view, &labels);
        for (std::size_t i = 0; i < labels.size(); ++i)
            for (std::size_t j = i + 1; j < labels.size(); ++j)
                EXPECT_FALSE(labels[i].intersects(labels[j])) << azim << ": labels " << i << " and " << j;
    }
}

}  // namespace
