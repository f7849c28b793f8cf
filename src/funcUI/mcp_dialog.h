#pragma once
// "MCP 服务器": the servers of layer4ai/mcp_server_config.json with their transport, their state
// in the running agent and an enable switch; add, edit and remove, each saved to the file at
// once and taken into the running agent. "测试连接" runs on a job.
#include <QDialog>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/mcp_servers_file.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;

namespace lumora::api {
class AgentSettings;
}
namespace lumora::app {
class ChatSession;
class JobRunner;
}  // namespace lumora::app

namespace lumora::ui {

// One server's form. The record it makes keeps the keys it does not show.
class McpServerEditDialog : public QDialog {
    Q_OBJECT
  public:
    McpServerEditDialog(QWidget* parent, const std::string& name, const json& record, const json& servers,
                        api::AgentSettings* settings, app::JobRunner* jobs);

    const std::string& name() const { return _name; }
    const json& record() const { return _record; }
    // Checks the form: true with name() and record() set, else the fields show their errors.
    bool check();
    void test_connection();

    QLineEdit* name_edit() const { return _name_edit; }
    QComboBox* transport_box() const { return _transport; }
    QLineEdit* command_edit() const { return _command; }
    QPlainTextEdit* args_edit() const { return _args; }
    QPlainTextEdit* env_edit() const { return _env; }
    QLineEdit* cwd_edit() const { return _cwd; }
    QLineEdit* url_edit() const { return _url; }
    QPlainTextEdit* headers_edit() const { return _headers; }
    QSpinBox* timeout_box() const { return _timeout; }
    QCheckBox* show_secrets_box() const { return _show_secrets; }
    QPushButton* test_button() const { return _test_btn; }
    QPushButton* save_button() const { return _save_btn; }
    QLabel* test_result() const { return _result; }
    // The error shown under a field (McpServerForm member name), empty when none.
    QString field_error(const std::string& field) const;

  signals:
    void test_done(bool ok);

  private:
    config::McpServerForm form() const;
    void show_errors(const std::vector<config::FieldError>& errors);
    void show_secrets(bool shown);

    api::AgentSettings* _settings;
    app::JobRunner* _jobs;
    std::string _old_name;
    json _base;
    json _servers;
    std::string _name;
    json _record;
    // Environment values and headers start hidden; the real text is kept here meanwhile.
    QString _env_text, _headers_text;
    bool _secrets_shown = false;

    QLineEdit* _name_edit = nullptr;
    QComboBox* _transport = nullptr;
    QStackedWidget* _pages = nullptr;
    QLineEdit* _command = nullptr;
    QPlainTextEdit* _args = nullptr;
    QPlainTextEdit* _env = nullptr;
    QLineEdit* _cwd = nullptr;
    QLineEdit* _url = nullptr;
    QPlainTextEdit* _headers = nullptr;
    QSpinBox* _timeout = nullptr;
    QCheckBox* _enabled = nullptr;
    QCheckBox* _show_secrets = nullptr;
    QPushButton* _test_btn = nullptr;
    QPushButton* _save_btn = nullptr;
    QLabel* _result = nullptr;
    std::map<std::string, QLabel*> _errors;
};

class McpServersDialog : public QDialog {
    Q_OBJECT
  public:
    // `apply` takes a saved file into the running agent; `settings` may be null (no agent
    // module: no tests, no states).
    McpServersDialog(QWidget* parent, api::AgentSettings* settings, app::JobRunner* jobs,
                     std::function<void()> apply, const QString& path = QString());

    QTableWidget* table() const { return _table; }
    QPushButton* add_button() const { return _add_btn; }
    QPushButton* edit_button() const { return _edit_btn; }
    QPushButton* remove_button() const { return _remove_btn; }
    QLabel* status_label() const { return _status; }
    const config::McpServersFile& file() const { return _file; }

    // Runs the form (through the dialog seam) for a new server or the selected one.
    void add_server();
    void edit_server(int row);
    void remove_server(int row);
    void set_enabled(int row, bool enabled);
    // Shows the running agent's states again.
    void refresh();

    // Tests replace the form's run (default: the dialog seam).
    using FormRunner = std::function<int(McpServerEditDialog*)>;
    void set_form_runner(FormRunner runner) { _run_form = std::move(runner); }

  private:
    void fill();
    bool save();

    api::AgentSettings* _settings;
    app::JobRunner* _jobs;
    std::function<void()> _apply;
    config::McpServersFile _file;
    FormRunner _run_form;
    bool _filling = false;
    bool _reconnecting = false;

    QTableWidget* _table = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _edit_btn = nullptr;
    QPushButton* _remove_btn = nullptr;
    QLabel* _status = nullptr;
};

// Takes a saved server list into the running agent: the session builds its agent anew, and
// the new agent connects the servers the file lists now.
void apply_mcp_config(app::ChatSession* session);

}  // namespace lumora::ui
