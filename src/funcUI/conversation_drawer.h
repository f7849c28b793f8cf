#pragma once
// The chat window's history: a drawer laid over the message area with every kept
// conversation, newest first (pinned ones on top), and a search over all of them. A row shows
// the title, the time and a one-line preview; its "⋯" menu pins, renames, exports to
// Markdown or deletes (after asking). A search hit shows the matching line with the match
// marked; choosing it opens its conversation at that message.
#include <QDateTime>
#include <QFrame>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/conversations.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace lumora::app {
class JobRunner;
}

namespace lumora::ui {

class ConversationDrawer : public QFrame {
    Q_OBJECT
  public:
    static constexpr int PAGE = 100;
    static constexpr int SEARCH_PAGE = 50;
    static constexpr int SEARCH_DELAY_MS = 200;

    // Searches run on `jobs` (inline when null), which must outlive the drawer; a search still
    // running when the drawer goes keeps the archive alive until it ends.
    ConversationDrawer(std::shared_ptr<api::ConversationArchive> archive, app::JobRunner* jobs,
                       QWidget* parent);
    ~ConversationDrawer() override;

    // Shows the drawer over `area` (parent coordinates) with the list read afresh.
    void open_over(const QRect& area);
    void close_drawer();
    // The conversation the window shows, marked in the list.
    void set_current(std::int64_t id);
    void refresh();

    // Texts and date of a row (tests, and the rows themselves).
    static QString time_text(std::int64_t ms, const QDateTime& now);
    // The snippet as rich text: escaped, its marks highlighted.
    static QString marked_snippet(const api::SearchHit& hit);

    QLineEdit* search_box() const { return _search; }
    QListWidget* list() const { return _list; }
    QPushButton* new_button() const { return _new; }
    QLabel* empty_label() const { return _empty; }
    // The list's conversation ids / the search's hits, in their order.
    std::vector<std::int64_t> shown_conversations() const;
    const std::vector<api::SearchHit>& shown_hits() const { return _hits; }
    bool searching() const { return _search_timer.isActive() || _search_running; }
    // Runs the pending search now (tests).
    void search_now();

    // The row actions, as the "⋯" menu runs them (tests call them too).
    void pin(std::int64_t id, bool pinned);
    void rename(std::int64_t id);
    void remove(std::int64_t id);
    void export_markdown(std::int64_t id);

  signals:
    // position: the message to show (-1: the newest).
    void conversation_chosen(qint64 id, int position);
    void new_conversation_requested();
    void conversation_removed(qint64 id);
    void closed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void _fill_list(bool append);
    void _start_search(bool more);
    void _show_hits(const api::SearchResult& result, bool append);
    void _add_row(const api::ConversationSummary& s);
    void _add_hit_row(const api::SearchHit& hit);
    void _add_more_row();
    void _on_item(QListWidgetItem* item);
    void _show_menu(std::int64_t id, QWidget* anchor);
    std::optional<api::ConversationSummary> _summary(std::int64_t id) const;

    std::shared_ptr<api::ConversationArchive> _archive;
    app::JobRunner* _jobs;
    QLineEdit* _search = nullptr;
    QListWidget* _list = nullptr;
    QPushButton* _new = nullptr;
    QLabel* _empty = nullptr;
    QTimer _search_timer;
    std::int64_t _current = 0;
    std::vector<api::ConversationSummary> _rows;
    std::vector<api::SearchHit> _hits;
    bool _more_hits = false;
    std::int64_t _resume_before = 0;
    int _search_generation = 0;
    bool _search_running = false;
    bool _list_complete = false;
};

}  // namespace lumora::ui
