#pragma once
// The Eudic panel: a rounded dark panel beside the ball in which the user browses the
// vocabulary books, adds and deletes words, looks words up, searches the collected words and
// edits word notes. Every call to the service runs as a job off the UI thread; the account is
// shared with the jobs, so a panel closed while a call runs drops the late answer and nothing
// dangles. Results are announced through the ball's tray.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/eudic_books.h"
#include "app/job_runner.h"
#include "funcUI/service_panel.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace lumora::ui {

// One row of the word list: star, word, context and a delete button.
class EudicWordItem : public QWidget {
    Q_OBJECT
  public:
    explicit EudicWordItem(const eudic::StudyWord& word, QWidget* parent = nullptr);

    const eudic::StudyWord& word() const { return _word; }
    QPushButton* star_button() const { return _star; }
    QPushButton* delete_button() const { return _delete; }
    // The star as shown: 1 set, 0 not set.
    int shown_star() const { return _shown_star; }

  signals:
    void clicked();
    void right_clicked();
    void delete_clicked();
    void star_clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void _show_star();

    eudic::StudyWord _word;
    int _shown_star;
    QPushButton* _star = nullptr;
    QPushButton* _delete = nullptr;
};

class EudicPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int WIDTH = 520;
    static constexpr int HEIGHT = 720;
    static constexpr int SEARCH_DELAY_MS = 200;
    static constexpr int TRAY_TIP_MS = 4000;
    // Result codes of the word-detail and note dialogs beyond accept and reject.
    static constexpr int OPEN_NOTE = 2;
    static constexpr int DELETE_NOTE = 2;

    using TrayTip = ui::TrayTip;
    // Makes the panel's account (the agent runtime's, on the settings); without one, or when
    // it gives none, the panel shows its login page.
    using AccountFactory = std::function<std::shared_ptr<eudic::EudicBooks>()>;

    // `floating_ball` places the panel and `tray_tip` reaches its tray (both may be absent);
    // `jobs` runs the service calls and must outlive the panel (null: the panel runs its own).
    explicit EudicPanel(QWidget* parent = nullptr, QWidget* floating_ball = nullptr, TrayTip tray_tip = {},
                        app::JobRunner* jobs = nullptr, AccountFactory make_account = {});
    ~EudicPanel() override;

    // Notes from the service may wrap their text in a meta comment; this is what is shown.
    static QString _parse_note_content(const QString& note);
    // Where the panel goes: beside a visible ball on the ball's screen, else centred on the
    // primary screen.
    static QPoint placement(const QWidget* ball, QSize panel);

    // ---- actions (also reached from the panel's controls) ----
    void _refresh_category_list();
    void _show_category_words(const QString& category_id);
    void _on_sync();
    void _do_search();
    void _on_new_category();
    void _on_add_word();
    void _on_delete_word(const QString& word);
    void _show_word_detail(const QString& word);
    void _show_note_dialog(const QString& word);
    // Not reachable from a control of the panel: the book list's context menu offers them.
    void _on_rename_category(const QString& category_id);
    void _on_delete_category(const QString& category_id);
    void _position_near_ball();

    // ---- state (for the ball and tests) ----
    std::shared_ptr<eudic::EudicBooks> account() const { return _account; }
    QString status_colour() const { return _dot_colour; }
    int current_page() const;
    std::optional<eudic::Category> current_category() const { return _current_category; }
    bool search_mode() const { return _search_mode; }
    // Jobs started and not yet answered.
    int running_jobs() const { return _jobs.running(); }
    QLabel* stats_label() const { return _stats_label; }
    QLabel* word_title() const { return _word_title; }
    QLabel* word_count_label() const { return _word_count_label; }
    QListWidget* category_list() const { return _category_list; }
    QListWidget* word_list() const { return _word_list; }
    QLineEdit* search_input() const { return _search_input; }
    QPushButton* search_button() const { return _search_button; }
    QPushButton* sync_button() const { return _sync_button; }
    QPushButton* close_button() const { return _close_button; }
    QPushButton* new_category_button() const { return _new_category_button; }
    QPushButton* add_word_button() const { return _add_word_button; }
    QTimer* search_timer() const { return _search_timer; }
    QList<EudicWordItem*> word_items() const;

  signals:
    // A search ran for `text` and found `found` words.
    void searched(const QString& text, int found);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build_ui();
    void _set_dot(const QString& colour);
    void _tip(const QString& title, const QString& text);
    void _on_search_text_changed(const QString& text);
    void _on_category_row(int row);
    // Runs `task` off the UI thread; `done` gets its outcome on the UI thread unless the panel
    // has closed. The dot is yellow while any job runs.
    void _run(std::function<void()> task, std::function<void(bool ok, const QString& error)> done);
    QDialog* _make_dialog(const QString& title, QSize size);

    QPointer<QWidget> _floating_ball;
    TrayTip _tray_tip;
    PanelJobs _jobs;
    std::shared_ptr<eudic::EudicBooks> _account;
    std::optional<eudic::Category> _current_category;
    bool _search_mode = false;
    bool _closed = false;
    QString _dot_colour;

    QLabel* _status_dot = nullptr;
    QPushButton* _sync_button = nullptr;
    QPushButton* _close_button = nullptr;
    QStackedWidget* _stack = nullptr;
    QLabel* _stats_label = nullptr;
    QListWidget* _category_list = nullptr;
    QPushButton* _new_category_button = nullptr;
    QLabel* _word_title = nullptr;
    QPushButton* _add_word_button = nullptr;
    QLabel* _word_count_label = nullptr;
    QListWidget* _word_list = nullptr;
    QLineEdit* _search_input = nullptr;
    QPushButton* _search_button = nullptr;
    QTimer* _search_timer = nullptr;
};

}  // namespace lumora::ui
