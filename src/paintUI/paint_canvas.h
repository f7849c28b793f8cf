#pragma once
// The paint program's canvas without its window: the scene, the drawing history and redo list,
// the executor of drawing commands, undo/redo and the manual tools' effects. Only the recorded
// entries survive a redraw; 3D scenes, erasing and moved or deleted selections do not.
#include <QColor>
#include <QGraphicsScene>
#include <QImage>
#include <QPointF>
#include <QString>
#include <algorithm>
#include <string>
#include <vector>

#include "utilities/paint_commands.h"
#include "utilities/paint_geometry.h"

namespace lumora::paint {

struct HistoryEntry {
    std::string kind;  // pen, line, rectangle, oval, text, dot, dashed_line, sector, grid, 3d_box, image
    std::vector<double> coords;
    std::string color = "black";  // fill, outline or colour, as the kind uses it
    double width = 1;
    std::string text;
    int font_size = 12;
    double size = 0;  // a dot's diameter
    double dash_len = 10, gap_len = 5;
    std::vector<Segment> segments;  // a dashed line's drawn dashes
    int depth = 30;
    bool shading = false;
    QImage image;
};

class PaintCanvas {
  public:
    static constexpr int kSceneWidth = 2000;
    static constexpr int kSceneHeight = 1500;
    static constexpr double kMaxCoordinate = 100000;
    static constexpr int kMaxTextSize = 1000;

    // The font size of a text of line width `width`: three times it, at least 12 and, so that a
    // command cannot ask the font engine for a glyph the size of a city, at most 1000.
    static int text_size(int width) {
        return static_cast<int>(std::clamp(3LL * width, 12LL, static_cast<long long>(kMaxTextSize)));
    }

    PaintCanvas();
    QGraphicsScene* scene() { return &scene_; }

    std::string current_color = "black";
    int current_width = 3;

    const std::vector<HistoryEntry>& history() const { return history_; }
    const std::vector<HistoryEntry>& redo_list() const { return redo_; }

    // Draws an entry's items without recording it.
    std::vector<QGraphicsItem*> draw_entry(const HistoryEntry& entry);
    // Records a drawing: history grows, the redo list empties.
    void record(HistoryEntry entry);
    void draw_and_record(HistoryEntry entry);

    // Executes one agent command. Throws std::runtime_error with the failure text.
    void execute(const DrawCommand& command);

    void undo();
    void redo();
    void redraw();
    void clear();

    // The manual tools' entries (nothing when the shape has no length).
    static std::optional<HistoryEntry> dashed_entry(QPointF a, QPointF b, const std::string& color,
                                                    double width, double dash = 10, double gap = 5);
    static HistoryEntry box_entry(QPointF a, QPointF b, const std::string& color, double width, int depth,
                                  bool shading);
    static HistoryEntry grid_entry(QPointF at, int rows, int cols, int spacing, const std::string& color,
                                   double width);
    // Manual sector: radius and direction from the centre to `release`, 45 degrees wide.
    static std::optional<HistoryEntry> manual_sector_entry(QPointF centre, QPointF release,
                                                           const std::string& color, double width);

    // Temporary items for a drag; the caller removes them.
    std::vector<QGraphicsItem*> draw_wire_box(QPointF a, QPointF b, const std::string& color, double width,
                                              int depth = 30);
    // The drag preview: replaced whole, removed by clear_preview, and forgotten by any redraw or
    // clear (which delete its items), so a command arriving mid-drag leaves no dangling item.
    void set_preview(std::vector<QGraphicsItem*> items);
    void clear_preview();
    std::vector<QGraphicsItem*> draw_manual_sector_preview(QPointF centre, QPointF release,
                                                           const std::string& color, double width);
    std::vector<QGraphicsItem*> draw_segments(const std::vector<Segment>& segments, const std::string& color,
                                              double width, Qt::PenCapStyle cap = Qt::FlatCap);

    // Deletes every item overlapping the eraser's square around `p` (not recorded).
    void erase_at(QPointF p, double size = 20);
    // The topmost item near `p`, or null.
    QGraphicsItem* item_at(QPointF p);
    std::vector<QGraphicsItem*> selected;
    void delete_selected();

    // The 3D scene of a command, drawn without recording.
    void draw_scene(const DrawCommand& command, Pt centre);

    // A colour's Qt form: the darkening rule's names and "#rrggbb" first, then Qt's names.
    // Throws std::runtime_error for a colour no one knows.
    static QColor to_qcolor(const std::string& color);

  private:
    QGraphicsItem* line(double x1, double y1, double x2, double y2, const std::string& color, double width,
                        Qt::PenCapStyle cap = Qt::FlatCap);
    QGraphicsItem* polygon(const std::vector<Pt>& points, const std::string& fill, const std::string& outline,
                           double width);
    void execute_drawing(const DrawCommand& command, const std::vector<double>& c);

    QGraphicsScene scene_;
    std::vector<HistoryEntry> history_;
    std::vector<HistoryEntry> redo_;
    std::vector<QGraphicsItem*> preview_;
};

}  // namespace lumora::paint
