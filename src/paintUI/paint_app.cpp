/*
 * Runs the paint window, where hand drawing and agent drawing commands both end up on one
 * PaintCanvas. The view turns left-button presses, drags and releases into scene coordinates and
 * passes them to PaintApp. PaintApp uses the current tool, colour and width to draw previews
 * during a drag and history entries on release. Every dialog goes through a PaintPrompts table of
 * callbacks, which PaintPrompts::dialogs fills with real Qt dialogs; message boxes are placed by
 * box_position so they are not hidden under the ball. For the agent, tick drains the command queue
 * into a batch, enqueues it as a task, runs the next task on the canvas one command at a time, and
 * shows progress in the status bar. One poll interval after a task ends, a completion notice goes
 * to the notify option; ticks repeat on a single-shot timer only when the run_loop option is set.
 */
#include "paintUI/paint_app.h"

#include <QApplication>
#include <QColorDialog>
#include <QCursor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QGraphicsItem>
#include <QHBoxLayout>
#include <QImageReader>
#include <QInputDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ball_place.h"
#include "platform/clock.h"
#include "platform/qt_translations.h"
#include "platform/screen_fit.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcPaintApp, "paint_util")

namespace lumora::paint {

namespace {

using text::q;

// One tool-bar button: the label shown, the tool key passed to select_tool, and the icon text
// placed before the label.
struct ToolRow {
    const char* name;
    const char* tool;
    const char* icon;
};
const ToolRow kTools[] = {
    {"画笔", "pen", "✏️"},  {"橡皮", "eraser", "🧹"},   {"直线", "line", "📏"},
    {"矩形", "rectangle", "▭"}, {"椭圆", "oval", "⭕"},        {"扇形", "sector", "🥧"},
    {"圆点", "dot", "●"},       {"虚线", "dashed_line", "┈"}, {"网格", "grid", "▦"},
    {"3D盒", "3d_box", "📦"},    {"文字", "text", "T"},        {"选择", "select", "↖"}};
// Preset colour names; each becomes a swatch button and is turned into a colour by
// PaintCanvas::to_qcolor.
const char* const kColors[] = {"black", "red", "blue", "green", "yellow", "purple", "orange", "white"};

// Builds a DrawCommand and returns its dictionary form, which is what the demo actions put on the
// queue; tick turns each one back with DrawCommand::from_dict.
json cmd(const char* tool, json coords, const char* color, int width, const char* text = "") {
    DrawCommand c;
    c.tool = tool;
    c.coords = std::move(coords);
    c.color = color;
    c.width = width;
    c.text = text;
    return c.to_dict();
}

}  // namespace

// Centres the box over `over` and clamps it into the area. If the ball's rectangle overlaps that
// spot, it tries one spot each to the left of, right of, below and above the ball, 20 px away and
// also clamped, and ball_place::least_covering picks among them, with the centred point passed as
// well. Example: over (0,0,1000,800) with a 200x100 box gives a centred spot of (400,350).
QPoint box_position(const QRect& over, QSize box, const std::optional<QRect>& ball, const QRect& area) {
    auto inside = [&](QPoint p) {
        // An empty area means nothing is clamped.
        if (area.isEmpty()) return p;
        // The upper bound is the last top-left corner at which the box still fits. Taking the max
        // with the area's left edge keeps the range valid when the box is wider than the area, so
        // the box is then pinned to that edge. Example: an area 1000 wide starting at 0 and a box
        // 200 wide give x in [0, 800].
        return QPoint(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - box.width())),
                      std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - box.height())));
    };
    const QPoint centred =
        inside({over.x() + (over.width() - box.width()) / 2, over.y() + (over.height() - box.height()) / 2});
    // With no known ball, or no overlap, the centred spot is used.
    if (!ball || !QRect(centred, box).intersects(*ball)) return centred;
    constexpr int gap = 20;
    const QRect& b = *ball;
    // The left and right candidates are centred vertically on the ball; beside_x centres the above
    // and below candidates horizontally.
    const int beside_y = b.y() + (b.height() - box.height()) / 2;
    const int beside_x = b.x() + (b.width() - box.width()) / 2;
    const std::vector<QPoint> candidates = {
        inside({b.left() - gap - box.width(), beside_y}),
        inside({b.right() + 1 + gap, beside_y}),
        inside({beside_x, b.bottom() + 1 + gap}),
        inside({beside_x, b.top() - gap - box.height()}),
    };
    return ball_place::least_covering(candidates, box, b, centred);
}

namespace {

// Runs a message box where the ball does not hide it.
int run_clear_of_ball(QMessageBox& box, QWidget* owner) {
    // The box is sized to its text first, so box.size() is right before it is placed.
    box.adjustSize();
    // Placed over the owner's window frame; with no owner, over the available area of the screen
    // under the pointer.
    const QRect over = owner ? owner->frameGeometry() : screen_fit::available_at(QCursor::pos());
    const QRect area = screen_fit::available_at(over.center());
    // The frame the window manager adds is not known before the box is shown.
    const QSize size = box.size().grownBy(screen_fit::kFrameAllowance);
    // last_box may hold no rectangle; box_position then only centres and clamps.
    box.move(box_position(over, size, ball_place::last_box(), area));
    // Blocks until the box closes and returns the code of the button pressed.
    return box.exec();
}

}  // namespace

// Each callback holds a QPointer, so once the parent widget is destroyed the pointer is null and
// the dialog opens without a parent.
PaintPrompts PaintPrompts::dialogs(QWidget* parent) {
    PaintPrompts p;
    QPointer<QWidget> owner(parent);
    p.ask_int = [owner](const QString& title, const QString& label, int initial, int min,
                        int max) -> std::optional<int> {
        bool ok = false;
        // Cancelling gives nullopt; the value is limited to [min, max] in steps of 1.
        const int v = QInputDialog::getInt(owner, title, label, initial, min, max, 1, &ok);
        return ok ? std::optional<int>(v) : std::nullopt;
    };
    p.ask_text = [owner](const QString& title, const QString& label) -> std::optional<QString> {
        bool ok = false;
        const QString v = QInputDialog::getText(owner, title, label, QLineEdit::Normal, QString(), &ok);
        return ok ? std::optional<QString>(v) : std::nullopt;
    };
    // Only the Yes button counts as yes; closing the box counts as no.
    p.ask_yes_no = [owner](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
        return run_clear_of_ball(box, owner) == QMessageBox::Yes;
    };
    p.message = [owner](const QString& kind, const QString& title, const QString& text) {
        // "error" maps to Critical and "warning" to Warning; any other kind, such as "info", maps
        // to Information.
        const QMessageBox::Icon icon = kind == QLatin1String("error")     ? QMessageBox::Critical
                                       : kind == QLatin1String("warning") ? QMessageBox::Warning
                                                                          : QMessageBox::Information;
        QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
        run_clear_of_ball(box, owner);
    };
    p.choose_color = [owner](const QColor& initial, const QString& title) -> std::optional<QColor> {
        const QColor c = QColorDialog::getColor(initial, owner, title);
        // QColorDialog returns an invalid colour when cancelled, which becomes nullopt.
        return c.isValid() ? std::optional<QColor>(c) : std::nullopt;
    };
    p.open_file = [owner] {
        // Returns an empty string when cancelled; action_open checks for this.
        return QFileDialog::getOpenFileName(owner, QString(), QString(),
                                            QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp)"));
    };
    p.save_file = [owner] {
        QFileDialog dialog(owner);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an extension gets ".png".
        dialog.setDefaultSuffix(QStringLiteral("png"));
        dialog.setNameFilters({QStringLiteral("PNG (*.png)"), QStringLiteral("JPG (*.jpg)")});
        // Returns an empty string when cancelled or nothing was selected; action_save treats that
        // as cancelled.
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                   ? dialog.selectedFiles().first()
                   : QString();
    };
    return p;
}

// ---- View ---------------------------------------------------------------------------------------

PaintView::PaintView(QGraphicsScene* scene, PaintApp* app) : QGraphicsView(scene), app_(app) {
    // Top-left alignment keeps the scene origin at the view's corner when the scene is smaller
    // than the view.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setBackgroundBrush(Qt::white);
    setFocusPolicy(Qt::StrongFocus);
}

void PaintView::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    // Scrolling to the corner happens only on the first show, so later shows keep the user's
    // scroll position.
    if (shown_) return;
    shown_ = true;
    // Canvas coordinates start at the top-left corner, where the view opens.
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
    verticalScrollBar()->setValue(verticalScrollBar()->minimum());
}

void PaintView::mousePressEvent(QMouseEvent* event) {
    // Only the left button draws. The position is mapped to scene coordinates so the canvas does
    // not depend on scrolling.
    if (event->button() == Qt::LeftButton) app_->press(mapToScene(event->pos()));
}

void PaintView::mouseMoveEvent(QMouseEvent* event) {
    // Move events carry no triggering button, so the held buttons are tested instead.
    if (event->buttons() & Qt::LeftButton) app_->drag(mapToScene(event->pos()));
}

void PaintView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) app_->release(mapToScene(event->pos()));
}

void PaintView::keyPressEvent(QKeyEvent* event) {
    // Delete is handled here, not as a menu shortcut; build_menus only shows it in the label.
    if (event->key() == Qt::Key_Delete) {
        app_->action_delete_selected();
        return;
    }
    // Any other key, such as the arrow keys, gets the view's default handling.
    QGraphicsView::keyPressEvent(event);
}

// ---- Window -------------------------------------------------------------------------------------

PaintApp::PaintApp(std::shared_ptr<CommandQueue> queue, Options options)
    : queue_(queue ? std::move(queue) : std::make_shared<CommandQueue>()),
      options_(std::move(options)),
      tasks_(options_.tasks ? options_.tasks : &get_task_queue()) {
    // The paint program is a process of its own: its Qt dialogs ("Save As", "Look in",
    // "Cancel") speak Chinese only with a translator installed here too.
    i18n::install_qt_translations();
    // Single-shot: each tick re-arms the timer through schedule_tick when it ends, so ticks never
    // overlap and the next one comes kPollMs after the previous one finishes.
    poll_.setSingleShot(true);
    connect(&poll_, &QTimer::timeout, this, [this] { tick(); });
    prompts_ = PaintPrompts::dialogs(this);
    setWindowTitle(QStringLiteral("Lumo Paint - 智能画图工具"));
    // Centred on the screen under the pointer (where the ball was clicked), whole on it.
    const QRect screen = screen_fit::available_at(QCursor::pos());
    // A 1100x800 window centred on the screen; the offset is half its size, and fit keeps it
    // within the screen.
    setGeometry(screen_fit::fit(QRect(screen.center() - QPoint(550, 400), QSize(1100, 800)), screen));
    build_menus();
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_tool_bar());
    layout->addWidget(build_color_bar());
    auto* frame = new QFrame(central);
    frame->setStyleSheet(QStringLiteral("background: white;"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(5, 5, 5, 5);
    // The view must exist before select_tool sets the viewport cursor.
    view_ = new PaintView(canvas_.scene(), this);
    view_->setCursor(Qt::CrossCursor);
    frame_layout->addWidget(view_);
    layout->addWidget(frame, 1);
    status_ = new QLabel(QStringLiteral("就绪 | 画布: 1100x800"), central);
    status_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(status_);
    setCentralWidget(central);
    // Runs after the tool bar is built, so the pen button is checked and the label is set.
    select_tool("pen");
    view_->setFocus();
    // The first tick runs straight away; it schedules the next one only when run_loop is set.
    tick();
}

PaintApp::~PaintApp() = default;

void PaintApp::build_menus() {
    // Adds a menu action that calls f when triggered.
    auto entry = [this](QMenu* menu, const QString& text, const QString& accel, std::function<void()> f) {
        // A shown accelerator acts. Delete is the canvas's own key (it must not reach past a
        // focused prompt), so the menu only names it.
        const bool own_key = accel == QLatin1String("Delete");
        // Delete appears only as tab-separated text in the label, so no shortcut takes the key
        // away from the canvas or a focused prompt.
        QAction* a = menu->addAction(own_key ? text + QLatin1Char('\t') + accel : text);
        // Every other accelerator becomes a real shortcut on the action.
        if (!accel.isEmpty() && !own_key) a->setShortcut(QKeySequence(accel));
        connect(a, &QAction::triggered, this, [f] { f(); });
    };
    QMenu* file = menuBar()->addMenu(QStringLiteral("文件"));
    entry(file, QStringLiteral("新建"), QStringLiteral("Ctrl+N"), [this] { action_new(); });
    entry(file, QStringLiteral("打开图片"), QStringLiteral("Ctrl+O"), [this] { action_open(); });
    entry(file, QStringLiteral("保存"), QStringLiteral("Ctrl+S"), [this] { action_save(); });
    file->addSeparator();
    entry(file, QStringLiteral("退出"), QStringLiteral("Ctrl+Q"), [] { QApplication::quit(); });
    QMenu* edit = menuBar()->addMenu(QStringLiteral("编辑"));
    entry(edit, QStringLiteral("撤销"), QStringLiteral("Ctrl+Z"), [this] { action_undo(); });
    entry(edit, QStringLiteral("重做"), QStringLiteral("Ctrl+Y"), [this] { action_redo(); });
    edit->addSeparator();
    entry(edit, QStringLiteral("清空画布"), QStringLiteral("Ctrl+E"), [this] { action_clear(); });
    entry(edit, QStringLiteral("删除选中"), QStringLiteral("Delete"), [this] { action_delete_selected(); });
    QMenu* tools = menuBar()->addMenu(QStringLiteral("工具"));
    // A pair of nulls marks a separator.
    const std::pair<const char*, const char*> menu_tools[] = {
        {"画笔", "pen"},    {"橡皮擦", "eraser"},  {"直线", "line"},   {"矩形", "rectangle"},
        {"椭圆", "oval"},   {"扇形", "sector"},    {"圆点", "dot"},    {"虚线", "dashed_line"},
        {"网格", "grid"},   {"3D盒", "3d_box"},    {nullptr, nullptr}, {"文本", "text"},
        {nullptr, nullptr}, {"选择工具", "select"}};
    for (const auto& [label, tool] : menu_tools) {
        if (!label) {
            tools->addSeparator();
            continue;
        }
        // The key is copied into the lambda, which outlives this loop.
        const std::string t = tool;
        entry(tools, QString::fromUtf8(label), QString(), [this, t] { select_tool(t); });
    }
    QMenu* agent = menuBar()->addMenu(QStringLiteral("Agent"));
    entry(agent, QStringLiteral("演示: 画房子"), QString(), [this] { action_demo_house(); });
    entry(agent, QStringLiteral("演示: 画流程图"), QString(), [this] { action_demo_flowchart(); });
    agent->addSeparator();
    entry(agent, QStringLiteral("清空并等待指令"), QString(), [this] { action_agent_wait(); });
}

QWidget* PaintApp::build_tool_bar() {
    auto* bar = new QWidget(this);
    bar->setAutoFillBackground(true);
    bar->setStyleSheet(QStringLiteral("background: #f0f0f0;"));
    // The window keeps its 1100 pixels even where the icons' font makes the buttons wider.
    bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(2);
    // Sizes are given in digit widths so they scale with the font.
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    for (const auto& t : kTools) {
        auto* b = new QToolButton(bar);
        b->setText(QString::fromUtf8(t.icon) + QLatin1Char(' ') + QString::fromUtf8(t.name));
        b->setCheckable(true);
        b->setMinimumWidth(8 * char_width);
        const std::string tool = t.tool;
        connect(b, &QToolButton::clicked, this, [this, tool] { select_tool(tool); });
        // Buttons are kept by tool key so select_tool can check only the matching one.
        tool_buttons_[tool] = b;
        row->addWidget(b);
    }
    row->addSpacing(20);
    row->addWidget(new QLabel(QStringLiteral("线宽:"), bar));
    row->addSpacing(5);
    width_spin_ = new QSpinBox(bar);
    // Width ranges from 1 to 20 and starts at 3. valueChanged writes canvas_.current_width, so
    // set_line_width goes through the spin box to change it.
    width_spin_->setRange(1, 20);
    width_spin_->setValue(3);
    width_spin_->setMinimumWidth(5 * char_width);
    connect(width_spin_, qOverload<int>(&QSpinBox::valueChanged), this,
            [this](int v) { canvas_.current_width = v; });
    row->addWidget(width_spin_);
    row->addStretch(1);
    tool_label_ = new QLabel(QStringLiteral("当前: 画笔"), bar);
    row->addWidget(tool_label_);
    row->addSpacing(20);
    return bar;
}

QWidget* PaintApp::build_color_bar() {
    auto* bar = new QWidget(this);
    bar->setStyleSheet(QStringLiteral("QWidget { background: #e0e0e0; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(2);
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    for (const char* name : kColors) {
        auto* b = new QToolButton(bar);
        b->setCheckable(true);
        b->setFixedSize(3 * char_width + 8, fontMetrics().height() + 6);
        b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px outset #a0a0a0; }"
                                        "QToolButton:checked { border: 2px inset #606060; }")
                             .arg(PaintCanvas::to_qcolor(name).name()));
        const std::string colour = name;
        connect(b, &QToolButton::clicked, this, [this, colour] { select_color(colour); });
        // Buttons are kept by colour name so select_color can check the matching one.
        color_buttons_[colour] = b;
        row->addWidget(b);
    }
    row->addSpacing(10);
    auto* custom = new QToolButton(bar);
    custom->setText(QStringLiteral("自定义..."));
    connect(custom, &QToolButton::clicked, this, [this] { action_choose_color(); });
    row->addWidget(custom);
    row->addStretch(1);
    swatch_ = new QLabel(bar);
    swatch_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    swatch_->setFixedWidth(4 * char_width + 8);
    row->addWidget(swatch_);
    // Runs after the buttons and swatch exist, so black is checked and the swatch shows it.
    select_color("black");
    return bar;
}

QString PaintApp::tool_display_name(const std::string& tool) {
    static const std::map<std::string, const char*> names = {
        {"pen", "画笔"},  {"eraser", "橡皮擦"},    {"line", "直线"},   {"rectangle", "矩形"},
        {"oval", "椭圆"}, {"text", "文字"},        {"select", "选择"}, {"sector", "扇形"},
        {"dot", "圆点"},  {"dashed_line", "虚线"}, {"grid", "网格"},   {"3d_box", "3D盒"}};
    const auto it = names.find(tool);
    // A tool key with no Chinese name is shown as the key itself.
    return it == names.end() ? q(tool) : QString::fromUtf8(it->second);
}

void PaintApp::select_tool(const std::string& tool) {
    tool_ = tool;
    if (tool_label_) tool_label_->setText(QStringLiteral("当前: ") + tool_display_name(tool));
    // Only the matching button stays checked; an unknown key unchecks every button.
    for (auto& [name, button] : tool_buttons_) button->setChecked(name == tool);
    // The checks let this run before the label or view exist; the select tool gets an arrow cursor
    // and every other tool a cross.
    if (view_) view_->viewport()->setCursor(tool == "select" ? Qt::ArrowCursor : Qt::CrossCursor);
}

void PaintApp::select_color(const std::string& color) {
    canvas_.current_color = color;
    // A colour from the custom chooser (e.g. "#12ab34") matches no preset button, so every swatch
    // button is unchecked.
    swatch_color_ = color;
    if (swatch_)
        swatch_->setStyleSheet(QStringLiteral("background: %1;").arg(PaintCanvas::to_qcolor(color).name()));
    for (auto& [name, button] : color_buttons_) button->setChecked(name == color);
}

void PaintApp::set_line_width(int width) {
    // Setting the spin box fires valueChanged, which updates the canvas width.
    width_spin_->setValue(width);
}

QString PaintApp::status_text() const {
    return status_->text();
}

QString PaintApp::current_tool_label() const {
    return tool_label_->text();
}

QString PaintApp::swatch_color() const {
    return q(swatch_color_);
}

void PaintApp::set_status(const QString& text) {
    status_->setText(text);
}

void PaintApp::message(const QString& kind, const QString& title, const QString& text) {
    // Does nothing when no message callback is set.
    if (prompts_.message) prompts_.message(kind, title, text);
}

// ---- Manual tools -------------------------------------------------------------------------------

void PaintApp::press(QPointF p) {
    // Both points are set for every tool; drag and release act only while start_ holds a point.
    start_ = p;
    previous_ = p;
    const std::string& colour = canvas_.current_color;
    const int width = canvas_.current_width;
    try {
        if (tool_ == "eraser") {
            // The eraser works on the press and again on each drag.
            canvas_.erase_at(p);
        } else if (tool_ == "dot") {
            HistoryEntry e;
            e.kind = "dot";
            e.coords = {p.x(), p.y()};
            e.color = colour;
            // A dot's size is twice the line width: width 3 gives 6.
            e.size = 2.0 * width;
            canvas_.draw_and_record(std::move(e));
        } else if (tool_ == "grid") {
            const QString title = QStringLiteral("网格");
            // Rows and columns range 1–50 with a default of 5, and spacing 10–500 px with a
            // default of 50. Cancelling any prompt draws nothing.
            const auto rows = prompts_.ask_int(title, QStringLiteral("行数:"), 5, 1, 50);
            if (!rows) return;
            const auto cols = prompts_.ask_int(title, QStringLiteral("列数:"), 5, 1, 50);
            if (!cols) return;
            const auto spacing = prompts_.ask_int(title, QStringLiteral("间距(px):"), 50, 10, 500);
            if (!spacing) return;
            // Grid lines are always 1 px wide, whatever the width setting.
            canvas_.draw_and_record(PaintCanvas::grid_entry(p, *rows, *cols, *spacing, colour, 1));
        } else if (tool_ == "text") {
            const auto text =
                prompts_.ask_text(QStringLiteral("输入文字"), QStringLiteral("请输入要添加的文字:"));
            // Cancelled or empty text draws nothing.
            if (!text || text->isEmpty()) return;
            HistoryEntry e;
            e.kind = "text";
            e.coords = {p.x(), p.y()};
            e.text = text->toStdString();
            e.color = colour;
            // The font size comes from the line width through text_size.
            e.font_size = PaintCanvas::text_size(width);
            canvas_.draw_and_record(std::move(e));
        } else if (tool_ == "select") {
            // Each press replaces the selection, so pressing an empty spot clears it.
            canvas_.selected.clear();
            if (QGraphicsItem* item = canvas_.item_at(p)) {
                canvas_.selected.push_back(item);
                // Dragging only starts when an item was hit.
                dragging_ = true;
                drag_origin_ = p;
            }
        }
    } catch (const std::exception& e) {
        // A drawing error is logged and stops there; it never reaches Qt's event handling.
        qCWarning(lcPaintApp).noquote() << QStringLiteral("绘图失败: %1").arg(q(e.what()));
    }
}

void PaintApp::drag(QPointF p) {
    // Without a recorded press, moves do nothing.
    if (!start_) return;
    const std::string& colour = canvas_.current_color;
    const int width = canvas_.current_width;
    const QPointF s = *start_;
    if (tool_ == "pen") {
        HistoryEntry e;
        e.kind = "pen";
        // Each move records a segment from the previous point to the current one, so one pen
        // stroke becomes many small history entries.
        e.coords = {previous_->x(), previous_->y(), p.x(), p.y()};
        e.color = colour;
        e.width = width;
        canvas_.draw_and_record(std::move(e));
        previous_ = p;
    } else if (tool_ == "eraser") {
        canvas_.erase_at(p);
    } else if (tool_ == "line" || tool_ == "rectangle" || tool_ == "oval") {
        HistoryEntry e;
        e.kind = tool_;
        e.coords = {s.x(), s.y(), p.x(), p.y()};
        e.color = colour;
        e.width = width;
        // During a drag only a preview is shown: the old one is cleared and a new one drawn from
        // the press point. Nothing is recorded until release.
        canvas_.clear_preview();
        canvas_.set_preview(canvas_.draw_entry(e));
    } else if (tool_ == "dashed_line") {
        canvas_.clear_preview();
        // When dashed_entry gives no entry, the preview stays cleared.
        if (auto e = PaintCanvas::dashed_entry(s, p, colour, width))
            canvas_.set_preview(canvas_.draw_segments(e->segments, colour, width));
    } else if (tool_ == "sector") {
        canvas_.set_preview(canvas_.draw_manual_sector_preview(s, p, colour, width));
    } else if (tool_ == "3d_box") {
        canvas_.clear_preview();
        // The box depth of 30 matches the depth release uses.
        canvas_.set_preview(canvas_.draw_wire_box(s, p, colour, width, 30));
    } else if (tool_ == "select" && dragging_ && drag_origin_) {
        // Items move by the change since the last move event, and the origin then advances, so the
        // moves add up to the pointer's whole travel. These moves are not recorded in history.
        const QPointF d = p - *drag_origin_;
        for (auto* item : canvas_.selected) item->moveBy(d.x(), d.y());
        drag_origin_ = p;
    }
}

void PaintApp::release(QPointF p) {
    if (start_) {
        const QPointF s = *start_;
        const std::string& colour = canvas_.current_color;
        const int width = canvas_.current_width;
        // The preview is removed before the final shape is drawn.
        canvas_.clear_preview();
        if (tool_ == "line" || tool_ == "rectangle" || tool_ == "oval") {
            HistoryEntry e;
            e.kind = tool_;
            e.coords = {s.x(), s.y(), p.x(), p.y()};
            e.color = colour;
            e.width = width;
            // The final shape spans from the press point to the release point.
            canvas_.draw_and_record(std::move(e));
        } else if (tool_ == "dashed_line") {
            if (auto e = PaintCanvas::dashed_entry(s, p, colour, width))
                canvas_.draw_and_record(std::move(*e));
        } else if (tool_ == "sector") {
            if (auto e = PaintCanvas::manual_sector_entry(s, p, colour, width)) {
                // The manual sector shows its radius and chord; a redraw shows all three lines.
                canvas_.draw_manual_sector_preview(s, p, colour, width);
                // Only recorded, because the line above already drew it.
                canvas_.record(std::move(*e));
            }
        } else if (tool_ == "3d_box") {
            canvas_.draw_and_record(PaintCanvas::box_entry(s, p, colour, width, 30, true));
        }
    }
    // Reset for every tool, so the next press starts a fresh gesture.
    dragging_ = false;
    start_.reset();
    previous_.reset();
}

// ---- Menu actions -------------------------------------------------------------------------------

void PaintApp::action_new() {
    // Asks for confirmation only when there is something to lose.
    if (!canvas_.history().empty() &&
        !prompts_.ask_yes_no(QStringLiteral("新建"), QStringLiteral("当前内容将丢失，确认新建？")))
        return;
    canvas_.clear();
}

void PaintApp::action_open() {
    const QString path = prompts_.open_file();
    if (path.isEmpty()) return;
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        message(QStringLiteral("error"), QStringLiteral("错误"),
                QStringLiteral("打开失败：%1").arg(reader.errorString()));
        return;
    }
    // Opening replaces the canvas: the image becomes the one history entry at (0,0).
    canvas_.clear();
    // Large images are shrunk to fit 1000x600 with their aspect ratio kept: 2000x600 becomes
    // 1000x300.
    if (image.width() > 1000 || image.height() > 600)
        image = image.scaled(1000, 600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    HistoryEntry e;
    e.kind = "image";
    e.coords = {0, 0};
    e.image = image;
    canvas_.draw_and_record(std::move(e));
}

void PaintApp::action_save() {
    // An empty history gives a warning and no save dialog.
    if (canvas_.history().empty()) {
        message(QStringLiteral("warning"), QStringLiteral("提示"), QStringLiteral("画布为空"));
        return;
    }
    const QString path = prompts_.save_file();
    if (path.isEmpty()) return;
    const auto [ok, error] = capture_canvas(path.toStdString());
    if (ok)
        message(QStringLiteral("info"), QStringLiteral("成功"), QStringLiteral("图片保存完成"));
    else
        message(QStringLiteral("error"), QStringLiteral("错误"),
                QStringLiteral("保存失败：%1").arg(q(error)));
}

std::pair<bool, std::string> PaintApp::capture_canvas(const std::string& path) {
    // The canvas's own pixels, not the screen's: a window in front of it never lands in the file.
    const QPixmap picture = view_->viewport()->grab();
    if (picture.isNull()) return {false, "无法读取画布"};
    const QString file = q(path);
    // .jpg and .jpeg, in any case, are saved as JPG; any other name is saved as PNG.
    const QByteArray format = file.endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive) ||
                                      file.endsWith(QLatin1String(".jpeg"), Qt::CaseInsensitive)
                                  ? QByteArray("JPG")
                                  : QByteArray("PNG");
    if (!picture.save(file, format.constData())) return {false, "无法写入 " + path};
    return {true, ""};
}

void PaintApp::action_clear() {
    canvas_.clear();
}

void PaintApp::action_undo() {
    canvas_.undo();
}

void PaintApp::action_redo() {
    canvas_.redo();
}

void PaintApp::action_delete_selected() {
    canvas_.delete_selected();
}

void PaintApp::action_choose_color() {
    const auto chosen =
        prompts_.choose_color(PaintCanvas::to_qcolor(canvas_.current_color), QStringLiteral("选择颜色"));
    if (!chosen) return;
    // The chosen colour is stored as its #rrggbb name.
    select_color(chosen->name().toStdString());
}

void PaintApp::action_demo_house() {
    canvas_.clear();
    // The demos clear the canvas and only put commands on the queue; tick draws them later.
    queue_->put_many(
        {cmd("rectangle", {300, 300, 500, 500}, "brown", 3), cmd("line", {300, 300, 400, 200}, "red", 3),
         cmd("line", {400, 200, 500, 300}, "red", 3), cmd("rectangle", {370, 400, 430, 500}, "blue", 2),
         cmd("rectangle", {320, 340, 360, 380}, "yellow", 2),
         cmd("rectangle", {440, 340, 480, 380}, "yellow", 2), cmd("oval", {380, 210, 420, 250}, "white", 2),
         cmd("oval", {390, 190, 430, 230}, "white", 2)});
}

void PaintApp::action_demo_flowchart() {
    canvas_.clear();
    queue_->put_many(
        {cmd("rectangle", {400, 100, 600, 160}, "black", 2), cmd("text", {420, 115}, "black", 14, "开始"),
         cmd("line", {500, 160, 500, 220}, "black", 2), cmd("rectangle", {400, 220, 600, 300}, "blue", 2),
         cmd("text", {450, 250}, "blue", 14, "处理数据"), cmd("line", {500, 300, 500, 360}, "black", 2),
         cmd("rectangle", {400, 360, 600, 440}, "green", 2),
         cmd("text", {430, 395}, "green", 14, "条件判断?"), cmd("line", {500, 440, 500, 500}, "black", 2),
         cmd("rectangle", {400, 500, 600, 560}, "black", 2), cmd("text", {420, 515}, "black", 14, "结束")});
}

void PaintApp::action_agent_wait() {
    canvas_.clear();
    set_status(QStringLiteral("Agent 模式: 等待绘图指令..."));
    message(QStringLiteral("info"), QStringLiteral("Agent 模式"),
            QStringLiteral("画布已清空，等待 Agent 发送绘图指令。"));
}

// ---- Agent loop ---------------------------------------------------------------------------------

void PaintApp::schedule_tick() {
    // Without run_loop, no further tick is scheduled.
    if (options_.run_loop) poll_.start(kPollMs);
}

void PaintApp::take_batch_now() {
    // A zero delay takes the batch on the next event-loop pass; starting the timer replaces any
    // wait already pending.
    if (options_.run_loop) poll_.start(0);
}

void PaintApp::tick() {
    // Next's destructor re-arms the timer on every way out of tick, including early returns and
    // caught exceptions.
    struct Next {
        PaintApp* app;
        ~Next() { app->schedule_tick(); }
    } next{this};
    try {
        std::vector<DrawCommand> batch;
        // Drains the queue until it is empty or gives a null item; a null stops the drain and
        // leaves the rest for later ticks. Items that are not objects are skipped.
        while (auto item = queue_->get_nowait()) {
            if (item->is_null()) break;
            if (item->is_object()) batch.push_back(DrawCommand::from_dict(*item));
        }
        if (!batch.empty()) {
            if (!current_task_id_.empty()) {
                const auto status = tasks_->get_task_status(current_task_id_);
                // While the current task is still running, the new batch is only enqueued, not
                // run.
                if (status && status->value("status", std::string()) == "running") {
                    const Enqueued r = tasks_->enqueue_task(batch);
                    if (r.task_id.empty())
                        qCWarning(lcPaintApp).noquote()
                            << QStringLiteral("无法创建绘图任务: %1").arg(q(r.error));
                    return;
                }
            }
            const Enqueued r = tasks_->enqueue_task(batch);
            if (r.task_id.empty()) {
                qCWarning(lcPaintApp).noquote() << QStringLiteral("无法创建绘图任务: %1").arg(q(r.error));
                return;
            }
            // The task taken next may be an older pending task rather than this batch.
            if (auto task = tasks_->get_next_task()) {
                current_task_id_ = task->id;
                execute_task(*task);
            }
        }
        if (!current_task_id_.empty()) {
            // A timed-out task is forgotten here and the user is told in the status bar.
            if (auto timed_out = tasks_->check_task_timeout()) {
                current_task_id_.clear();
                qCWarning(lcPaintApp).noquote() << QStringLiteral("绘图任务执行超时: %1").arg(q(*timed_out));
                set_status(QStringLiteral("绘图超时，已自动停止"));
            }
        }
        const json queue_status = tasks_->get_queue_status();
        // Progress is shown only when the queue reports a running task id: executed/total and the
        // pending count.
        if (queue_status.at("running_task").is_string()) {
            if (auto status = tasks_->get_task_status(queue_status.at("running_task").get<std::string>()))
                set_status(QStringLiteral("执行中: %1/%2 | 待处理: %3")
                               .arg(status->value("executed", 0))
                               .arg(status->value("total", 0))
                               .arg(queue_status.value("pending_count", 0)));
        }
    } catch (const std::exception& e) {
        // Any error is logged; Next still schedules the next tick.
        qCCritical(lcPaintApp).noquote() << QStringLiteral("Agent 指令处理异常: %1").arg(q(e.what()));
    }
}

void PaintApp::execute_task(const DrawTask& task) {
    bool success = true;
    std::string error;
    for (std::size_t i = 0; i < task.commands.size(); ++i) {
        const DrawCommand& c = task.commands[i];
        // The status is read before each command, so a task cancelled, timed out or failed
        // elsewhere skips its remaining commands; a missing status stops it too.
        const auto status = tasks_->get_task_status(task.id);
        const std::string state = status ? status->value("status", std::string()) : std::string();
        if (!status || state == "cancelled" || state == "timeout" || state == "failed") {
            qCInfo(lcPaintApp).noquote() << QStringLiteral("任务 %1 已停止，跳过剩余命令").arg(q(task.id));
            break;
        }
        QElapsedTimer timer;
        timer.start();
        try {
            // A failed command is logged and the task goes on with the next one. error keeps only
            // the latest failure, and any failure makes success false.
            canvas_.execute(c);
            tasks_->increment_executed_count(task.id);
            if (timer.elapsed() > 1000)
                qCWarning(lcPaintApp).noquote() << QStringLiteral("命令执行较慢: %1 用时 %2 秒")
                                                       .arg(q(c.tool))
                                                       .arg(timer.elapsed() / 1000.0);
        } catch (const std::exception& e) {
            // The command number counts from 1.
            error = "第" + std::to_string(i + 1) + "条命令执行失败: " + c.tool + " - " + e.what();
            qCWarning(lcPaintApp).noquote() << q(error);
            success = false;
        }
    }
    // The task is completed with its overall result, whether it ran to the end or stopped early.
    tasks_->complete_task(task.id, success, error);
    current_task_id_.clear();
    if (!success)
        qCWarning(lcPaintApp).noquote()
            << QStringLiteral("任务 %1 执行完成但有错误: %2").arg(q(task.id), q(error));
    // The timestamp is a placeholder until the notice is sent.
    json notice = {{"task_id", task.id},
                   {"success", success},
                   {"command_count", task.commands.size()},
                   {"timestamp", 0.0}};
    // The notice goes out kPollMs later on the event loop and is stamped with the time it is sent.
    // notify is optional, and any exception it throws is logged.
    QTimer::singleShot(kPollMs, this, [this, notice]() mutable {
        notice["timestamp"] = static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
        try {
            if (options_.notify) options_.notify(notice);
        } catch (const std::exception& e) {
            qCWarning(lcPaintApp).noquote() << QStringLiteral("发送完成通知失败: %1").arg(q(e.what()));
        }
    });
}

}  // namespace lumora::paint
