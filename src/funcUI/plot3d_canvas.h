#pragma once
// The plotter's 3D figure, drawn with QPainter: a box with equal visual lengths of its three
// axes, back panes with grid lines, axes with ticks and labels, and the data as faces and
// line segments sorted back to front (painter's algorithm) for the current view. The same
// drawing goes to the screen, to a QImage (PNG), to QPdfWriter (PDF) and to QSvgGenerator
// (SVG), so the PDF and SVG files hold vector paths.
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <vector>

#include "utilities/plot3d_mesh.h"

class QPainter;
class QToolBar;
class QAction;

namespace lumora::ui {

namespace plot3d = utilities::plot3d;

// The viridis colour map at t in [0, 1] (clamped).
QColor viridis(double t);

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

    bool empty() const { return _prims.empty(); }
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
    void grow_bounds(double x, double y, double z);
    std::uint8_t add_style(const Style& s);
    // A face's colour: the map's colour at t, shaded by how squarely it faces the light.
    QRgb shade(double t, const plot3d::Vec3& a, const plot3d::Vec3& b, const plot3d::Vec3& c,
               double opacity) const;

    QString _title;
    std::vector<plot3d::Vec3> _points;
    std::vector<Prim> _prims;
    std::vector<Style> _styles;
    std::array<double, 6> _bounds{};  // data extent: x lo, x hi, y lo, y hi, z lo, z hi
    bool _has_bounds = false;
    bool _fixed_limits = false;
    std::array<plot3d::Range, 3> _limits{};
};

// The figure on screen: left drag rotates (or pans or zooms, as the tool bar says), right
// drag and the wheel zoom.
class Plot3DCanvas : public QWidget {
    Q_OBJECT
  public:
    explicit Plot3DCanvas(QWidget* parent = nullptr);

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

  signals:
    void save_requested();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

  private:
    Plot3DScene _scene;
    Mode _mode = Mode::Rotate;
    QPoint _last;
    Qt::MouseButton _button = Qt::NoButton;
};

// Writes `scene` drawn at `logical` size (pixels at 100 dpi) to `path` at 200 dpi, trimmed to
// the drawn content plus a small margin.
bool save_scene(const Plot3DScene& scene, QSize logical, const QString& path, QString* error);

}  // namespace lumora::ui
