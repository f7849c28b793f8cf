#pragma once
// The chat's message view: a bubble's text view, which keeps the Markdown source it shows and
// paces its renders while a reply streams in.
#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <functional>

#include "funcUI/chat_markdown.h"

class QLabel;
class QPushButton;

namespace lumora::ui {

// Links in model output are opened with open_link (service_panel.h); tests record them with
// set_link_opener.

enum class BubbleRole { User, Assistant, System };

// A bubble's text view. It keeps the Markdown source it shows (never read back from the
// document) and renders appended text at most once per frame. Renders are paced by what they
// cost: after a render that took t ms the next one waits
//  - RENDER_COST_FACTOR * t ms, so however costly renders get, a streaming reply leaves the
//    UI thread most of its time;
//  - and until the new text would cost at least t / RENDER_BUDGET in one render of the whole
//    reply (as far as the bubble has measured that), so streaming a reply costs a few whole
//    renders of it however finely it is cut; text waits at most MAX_WAIT_MS for this.
class MarkdownBrowser : public QTextBrowser {
    Q_OBJECT
  public:
    static constexpr int FRAME_MS = 16;
    static constexpr int MAX_CHARS_PER_FRAME = 4096;
    static constexpr int MIN_CHARS_PER_FRAME = 256;
    static constexpr int RENDER_COST_FACTOR = 4;
    static constexpr double RENDER_BUDGET = 1.5;
    static constexpr int MAX_WAIT_MS = 1000;

    MarkdownBrowser(BubbleRole role, QWidget* parent = nullptr);

    BubbleRole role() const { return _role; }
    const QString& markdown_source() const { return _source; }
    // Replaces the source and renders it at once.
    void set_markdown_source(const QString& source);
    // Appends to the source; the view catches up at the next frame (or flush()).
    void append_markdown(const QString& text);
    // Renders everything pending now.
    void flush();
    // The end of a stream: renders everything pending, and the whole source once if the
    // pieces rendered on the way could differ from one render of it.
    void finish();
    bool render_pending() const { return _frame_timer.isActive(); }
    // What the frame timer runs: renders pending text once its time has come.
    void render_if_due();
    // The clock the pacing reads (milliseconds, monotonic). A benchmark replays a stream on a
    // clock of its own; the cost of a render is always measured in real time.
    void set_pacing_clock(std::function<qint64()> now_ms);
    // Shows `text` without making it the source (the placeholder of a reply).
    void show_placeholder(const QString& text);

    // Fits the fixed height to the laid-out document: document height + 20, at least 36.
    void fit_height();

    // The assistant wrapper (toolbar, view, code row) and its copy button; null otherwise.
    QPointer<QWidget> wrapper;
    QPointer<QPushButton> copy_button;

  signals:
    // The view changed size after new content (the window scrolls to the bottom).
    void content_rendered();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _render();
    // Runs the renderer on source[0, upto) and notes what it cost.
    void _render_upto(int upto);
    // When the text not shown yet may render (pacing clock).
    qint64 _due_ms() const;
    void _schedule();
    BubbleRole _role;
    QString _source;
    QString _view_text;  // the source as laid out for the view (tool lines on their own)
    ToolLineLayout _layout;
    MarkdownStreamRenderer _renderer;
    QTimer _frame_timer;
    std::function<qint64()> _clock;
    qint64 _next_render_ms = 0;    // no render before this time (pacing clock)
    qint64 _armed_ms = 0;          // when the frame timer fires
    qint64 _waiting_since_ms = 0;  // when the oldest text not shown arrived
    qint64 _last_cost_ns = 0;      // what the last render took
    int _fitted_width = -1;
    int _shown = 0;  // how much of the view text the view shows
};

// The round "AI" badge of the title bar and of an assistant bubble.
QLabel* ai_badge(int size, int font_px);

}  // namespace lumora::ui
