#pragma once
// "知识库": the knowledge domains with their folder, document count, last build and embedding
// model; add a domain over any folder, enable or disable, remove (the files stay), and
// "重建索引" on a job with a progress bar and a cancel button. The agent's searches keep using
// the last complete index meanwhile; a build the agent's search started shows here too.
#include <QDialog>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/agent_settings.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace lumora::app {
class JobRunner;
}

namespace lumora::ui {

class KnowledgeAddDialog : public QDialog {
    Q_OBJECT
  public:
    KnowledgeAddDialog(QWidget* parent, api::AgentSettings* settings);
    QLineEdit* name_edit() const { return _name; }
    QLineEdit* folder_edit() const { return _folder; }
    QLineEdit* description_edit() const { return _description; }
    QLabel* name_error() const { return _name_error; }
    QLabel* folder_error() const { return _folder_error; }
    // Adds the domain: true when it was saved, else the fields show why not.
    bool submit();

  private:
    api::AgentSettings* _settings;
    QLineEdit* _name = nullptr;
    QLineEdit* _folder = nullptr;
    QLineEdit* _description = nullptr;
    QLabel* _name_error = nullptr;
    QLabel* _folder_error = nullptr;
};

class KnowledgeDialog : public QDialog {
    Q_OBJECT
  public:
    KnowledgeDialog(QWidget* parent, api::AgentSettings* settings, app::JobRunner* jobs);
    ~KnowledgeDialog() override;

    QTableWidget* table() const { return _table; }
    QPushButton* rebuild_button() const { return _rebuild_btn; }
    QPushButton* cancel_button() const { return _cancel_btn; }
    QPushButton* add_button() const { return _add_btn; }
    QPushButton* remove_button() const { return _remove_btn; }
    QProgressBar* progress() const { return _progress; }
    QLabel* progress_label() const { return _progress_label; }
    QLabel* notice() const { return _notice; }
    QPushButton* notice_rebuild_button() const { return _notice_btn; }
    QLabel* status_label() const { return _status; }

    // Reads the domains' status on a job; `loaded` follows.
    void reload();
    void rebuild();
    void cancel_build();
    void add_domain();
    void remove_domain(int row);
    void set_enabled(int row, bool enabled);
    bool build_running() const { return _build_running; }
    // Open dialogs (the tray tip is for builds nobody watches here).
    static int open_count();

    using FormRunner = std::function<int(KnowledgeAddDialog*)>;
    void set_form_runner(FormRunner runner) { _run_form = std::move(runner); }

  signals:
    void loaded();
    void build_event(int kind, int done, int total, const QString& current, int stored, bool cancelled);

  private:
    void show_status(const api::IndexStatus& status);
    void on_event(const api::BuildEvent& event);
    void build_ended();

    api::AgentSettings* _settings;
    app::JobRunner* _jobs;
    FormRunner _run_form;
    int _listener = 0;
    struct Relay;
    std::shared_ptr<Relay> _relay;
    std::uint64_t _build_job = 0;
    bool _build_running = false;
    bool _filling = false;
    std::vector<api::DomainStatus> _domains;

    QLabel* _notice = nullptr;
    QPushButton* _notice_btn = nullptr;
    QTableWidget* _table = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _remove_btn = nullptr;
    QPushButton* _rebuild_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _progress_label = nullptr;
    QLabel* _status = nullptr;
};

// Installs (once) the tray tip for a first build the agent's search started while no
// "知识库" dialog is open: when it ends, the count and the time it took.
void watch_knowledge_builds(api::AgentSettings* settings,
                            std::function<void(const QString&, const QString&, int)> tip);

}  // namespace lumora::ui
