#pragma once
// The plotter's 3D figure, drawn with QPainter: a box with equal visual lengths of its three
// axes, back panes with grid lines, axes with ticks and labels, and the data as faces and
// line segments sorted back to front (painter's algorithm) for the current view. The same
// drawing goes to the screen, to a QImage (PNG), to QPdfWriter (PDF) and to QSvgGenerator
// (SVG), so the PDF and SVG files hold vector paths.
//
// A figure of millions of faces takes seconds to draw, so on screen its data is drawn on a
// worker into a picture laid over the axes, and while it is being turned a coarse preview of
// it stands in. The UI thread never waits for such a drawing.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/job_runner.h"
#include "funcUI/plot3d_mesh.h"

class QPainter;
class QToolBar;
class QAction;

namespace lumora::ui {

namespace plot3d = utilities::plot3d;

// The viridis colour map at t in [0, 1] (clamped).
QColor viridis(double t);

// A figure. Copies are cheap and share the data until one of them changes it, so a worker
// can draw a copy while the window goes on with the original.
class Plot3DScene {
  public:
    // Empty axes: no data, no title, automatic limits.
    void clear();
    void set_title(const QString& title) { _title = title; }
    const QString& title() const { return _title; }

    // A surface coloured by the mean height of each face with the viridis map; faces with a
    // corner that is not finite are left out (gaps).
    void add_surface(const plot3d::SurfaceGrid& grid, double opacity);
    // A triangle mesh, each triangle coloured at the mean z of its vertices with z_range
    // mapped onto the whole colour map; edges drawn in `edge`.
    void add_mesh(const plot3d::TriMesh& mesh, plot3d::Range z_range, double opacity, QColor edge);
    // A polyline; segments touching a point that is not finite are left out.
    void add_line(const plot3d::Curve& curve, QColor colour, double width);
    // Fixed axis limits instead of the data's extent.
    void set_limits(plot3d::Range x, plot3d::Range y, plot3d::Range z);

    // The view: azimuth and elevation in degrees, zoom factor, pan in pixels.
    struct View {
        double azim = -60, elev = 30, zoom = 1;
        QPointF pan;
    };
    View view;
    void reset_view() { view = View(); }

    // Draws the whole figure into `area` (white background included).
    void paint(QPainter& p, const QRectF& area) const;
    // The same in three layers, for a view given apart from the scene's own: the white
    // background with the axes, the data (false when `cancel` was raised before it was done),
    // and the title.
    // `tick_labels` receives where the tick labels were drawn.
    void paint_axes(QPainter& p, const QRectF& area, const View& v,
                    std::vector<QRectF>* tick_labels = nullptr) const;
    bool paint_data(QPainter& p, const QRectF& area, const View& v,
                    const std::atomic<bool>* cancel = nullptr) const;
    void paint_title(QPainter& p, const QRectF& area) const;

    // A coarse version of the same figure, drawn while a large one is being turned.
    void set_preview(std::shared_ptr<const Plot3DScene> preview) { _preview = std::move(preview); }
    const Plot3DScene* preview() const { return _preview.get(); }
    // Names the data as it is: it changes with every change of it (not of the view or the
    // title), and no two scenes' data share one.
    std::uint64_t revision() const { return _revision; }

    bool empty() const { return !_d || _d->prims.empty(); }
    std::size_t primitive_count() const { return _d ? _d->prims.size() : 0; }
    std::size_t face_count() const;
    std::size_t segment_count() const;
    // The axis limits in use (data extent unless fixed), for x, y and z.
    std::array<plot3d::Range, 3> limits() const;

  private:
    struct Style {
        QColor pen;  // invalid: no outline
        double width = 0;
        bool faces = true;
    };
    struct Prim {
        std::uint32_t v[4];
        std::uint8_t count;  // 2 (segment), 3 or 4 (face)
        std::uint8_t style;
        QRgb colour;
    };
    struct Data {
        std::vector<plot3d::Vec3> points;
        std::vector<Prim> prims;
        std::vector<Style> styles;
        std::array<double, 6> bounds{};  // data extent: x lo, x hi, y lo, y hi, z lo, z hi
        bool has_bounds = false;
        bool fixed_limits = false;
        std::array<plot3d::Range, 3> limits{};
    };
    // The data to change: copied first when a copy of the scene still shares it.
    Data& edit();
    void grow_bounds(Data& d, double x, double y, double z);
    std::uint8_t add_style(Data& d, const Style& s);
    // A face's colour: the map's colour at t, shaded by how squarely it faces the light.
    QRgb shade(double t, const plot3d::Vec3& a, const plot3d::Vec3& b, const plot3d::Vec3& c,
               double opacity) const;

    QString _title;
    std::shared_ptr<Data> _d;
    std::shared_ptr<const Plot3DScene> _preview;
    std::uint64_t _revision = 0;
};

// The figure on screen: left drag rotates (or pans or zooms, as the tool bar says), right
// drag and the wheel zoom.
class Plot3DCanvas : public QWidget {
    Q_OBJECT
  public:
    explicit Plot3DCanvas(QWidget* parent = nullptr);
    ~Plot3DCanvas() override;

    // The figure shown. Changing its data (or replacing it) is seen at the next repaint.
    Plot3DScene& scene() { return _scene; }
    const Plot3DScene& scene() const { return _scene; }
    QSize sizeHint() const override { return {800, 600}; }

    // The navigation tool bar: rotate / pan / zoom modes, reset view, save.
    QToolBar* make_toolbar(QWidget* parent);
    // Saves the figure at 200 dpi, trimmed to what is drawn; the format follows the suffix
    // (.png, .pdf, .svg). False with a reason in `error` when the file cannot be written.
    bool save(const QString& path, QString* error) const;

    enum class Mode { Rotate, Pan, Zoom };
    Mode mode() const { return _mode; }
    void set_mode(Mode m) { _mode = m; }

    // Figures with more primitives than this have their data drawn on a worker.
    // (About the most the UI thread draws within 50 ms.)
    static constexpr std::size_t kDirectLimit = 50000;
    // True while the data of the current view is still being drawn on a worker.
    bool rendering() const { return _render_job != 0; }
    // True when the picture of the whole figure for the current view is at hand (a small
    // figure always is), not only its preview.
    bool whole_figure_ready() const;

  signals:
    void save_requested();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

  private:
    // What a drawn picture of the data shows.
    struct FrameKey {
        std::uint64_t revision = 0;
        double azim = 0, elev = 0, zoom = 0;
        QPointF pan;
        QSize size;
        qreal dpr = 1;
        bool operator==(const FrameKey& o) const {
            return revision == o.revision && azim == o.azim && elev == o.elev && zoom == o.zoom &&
                   pan == o.pan && size == o.size && dpr == o.dpr;
        }
    };
    FrameKey current_key() const;
    void request_frame(const FrameKey& key);
    void interacted();

    Plot3DScene _scene;
    Mode _mode = Mode::Rotate;
    QPoint _last;
    Qt::MouseButton _button = Qt::NoButton;
    // Turning, dragging or zooming: the preview stands in until the user lets go.
    bool _interacting = false;
    QTimer _settle;
    QImage _frame;
    FrameKey _frame_key;
    FrameKey _render_key;
    app::JobId _render_job = 0;
    std::unique_ptr<app::ThreadJobRunner> _runner;
};

// Writes `scene` drawn at `logical` size (pixels at 100 dpi) to `path` at 200 dpi, trimmed to
// the drawn content plus a small margin.
bool save_scene(const Plot3DScene& scene, QSize logical, const QString& path, QString* error);

}  // namespace lumora::ui
