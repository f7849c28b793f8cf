/*
 * Two dialogs manage the assistant's MCP servers. McpServersDialog loads the server file into
 * `_file` and shows each server as a table row with an enable checkbox, its name, its transport
 * label and a live state taken from the settings. Adding or editing a server runs
 * McpServerEditDialog through `_run_form`. When that dialog is accepted, the list puts the
 * validated name and record into `_file`, saves it, and calls `_apply` so the assistant
 * reconnects. It then rebuilds the table. The edit dialog checks its fields with
 * config::mcp_record_from_form both before accepting and before a connection test, and shows each
 * field's first error under that field.
 */
#include "funcUI/mcp_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "api/agent_settings.h"
#include "app/chat_session.h"
#include "app/job_runner.h"
#include "ui/dialog_seam.h"

namespace lumora::ui {
namespace {

// Each pair holds the stored transport value and its displayed label. The order of the pairs sets
// the order of the combo box entries. The page switch sends "stdio" to the first page and every
// other value to the HTTP page.
const char* const kTransports[][2] = {
    {"stdio", "本地命令（stdio）"}, {"sse", "SSE"}, {"streamable_http", "可流式 HTTP"}};

// An empty or unknown transport gets the "未配置" label instead of a raw value.
QString transport_label(const std::string& transport) {
    for (const auto& t : kTransports)
        if (transport == t[0]) return QString::fromUtf8(t[1]);
    return QStringLiteral("未配置");
}

// The label starts hidden and only show_errors fills and shows it. Plain text keeps a validation
// message from being read as rich text.
QLabel* error_label() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: #c0392b; font-size: 11px;"));
    label->setWordWrap(true);
    label->hide();
    return label;
}

QPlainTextEdit* list_edit(const QString& placeholder) {
    auto* edit = new QPlainTextEdit;
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(64);
    return edit;
}

// "NAME=value" lines with the values hidden.
QString masked(const QString& text, QChar separator) {
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const int at = line.indexOf(separator);
        // Everything up to and including the first separator is kept, and the rest is replaced by
        // dots. For example, "TOKEN=abc" becomes "TOKEN= ••••••" and "Authorization: Bearer x"
        // becomes "Authorization: ••••••". A line without the separator is kept unchanged.
        out << (at < 0 ? line : line.left(at + 1) + QStringLiteral(" ••••••"));
    }
    return out.join(QLatin1Char('\n'));
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// ---- one server -------------------------------------------------------------------------

McpServerEditDialog::McpServerEditDialog(QWidget* parent, const std::string& name, const json& record,
                                         const json& servers, api::AgentSettings* settings,
                                         app::JobRunner* jobs)
    : QDialog(parent), _settings(settings), _jobs(jobs), _old_name(name), _base(record), _servers(servers) {
    // An empty name means a new server is being added.
    setWindowTitle(name.empty() ? QStringLiteral("添加 MCP 服务器") : QStringLiteral("编辑 MCP 服务器"));
    setMinimumWidth(520);
    const config::McpServerForm f = config::mcp_form_from_record(name, record);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    // `form` is captured by reference, so each later reassignment of `form` sends the following
    // rows to the stdio page, then the HTTP page, then the lower form. Each field's error label is
    // keyed by `field`. That key must equal the field names in the errors from
    // mcp_record_from_form, or those errors are never shown.
    const auto add_row = [&](const char* field, const QString& label, QWidget* widget) {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        v->addWidget(widget);
        QLabel* error = error_label();
        v->addWidget(error);
        _errors[field] = error;
        form->addRow(label, box);
    };

    _name_edit = new QLineEdit(q(f.name));
    _name_edit->setPlaceholderText(QStringLiteral("例如 filesystem"));
    add_row("name", QStringLiteral("名称"), _name_edit);
    _transport = new QComboBox;
    for (const auto& t : kTransports) _transport->addItem(QString::fromUtf8(t[1]), QString::fromLatin1(t[0]));
    // findData gives -1 for a transport that is not in the list, and max(0, …) falls back to the
    // first entry, stdio.
    _transport->setCurrentIndex(std::max(0, _transport->findData(q(f.transport))));
    add_row("transport", QStringLiteral("连接方式"), _transport);

    _pages = new QStackedWidget;
    auto* stdio = new QWidget;
    auto* stdio_form = new QFormLayout(stdio);
    stdio_form->setContentsMargins(0, 0, 0, 0);
    // The stacked pages go into the outer form before `form` is redirected into the stdio page.
    form->addRow(_pages);
    _pages->addWidget(stdio);
    form = stdio_form;
    _command = new QLineEdit(q(f.command));
    _command->setPlaceholderText(QStringLiteral("例如 npx 或 /usr/bin/python3"));
    add_row("command", QStringLiteral("命令"), _command);
    _args = list_edit(QStringLiteral("每行一个参数"));
    _args->setPlainText(q(f.args_text));
    add_row("args_text", QStringLiteral("参数"), _args);
    _env = list_edit(QStringLiteral("每行一个：名称=值"));
    // The environment box is left empty here; show_secrets fills it with either the real or the
    // masked text.
    add_row("env_text", QStringLiteral("环境变量"), _env);
    auto* cwd_row = new QWidget;
    auto* cwd_layout = new QHBoxLayout(cwd_row);
    cwd_layout->setContentsMargins(0, 0, 0, 0);
    _cwd = new QLineEdit(q(f.cwd));
    _cwd->setPlaceholderText(QStringLiteral("留空则不指定"));
    auto* browse = new QPushButton(QStringLiteral("浏览…"));
    cwd_layout->addWidget(_cwd, 1);
    cwd_layout->addWidget(browse);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir =
            QFileDialog::getExistingDirectory(this, QStringLiteral("选择工作目录"), _cwd->text());
        if (!dir.isEmpty()) _cwd->setText(dir);
    });
    add_row("cwd", QStringLiteral("工作目录"), cwd_row);

    auto* http = new QWidget;
    auto* http_form = new QFormLayout(http);
    http_form->setContentsMargins(0, 0, 0, 0);
    _pages->addWidget(http);
    form = http_form;
    _url = new QLineEdit(q(f.url));
    _url->setPlaceholderText(QStringLiteral("例如 http://127.0.0.1:8000/mcp"));
    add_row("url", QStringLiteral("地址"), _url);
    _headers = list_edit(QStringLiteral("每行一个：名称: 值"));
    add_row("headers_text", QStringLiteral("请求头"), _headers);

    form = new QFormLayout;
    layout->addLayout(form);
    _timeout = new QSpinBox;
    _timeout->setRange(1, 86400);
    _timeout->setSuffix(QStringLiteral(" 秒"));
    // The stored timeout is clamped into the spin box range and rounded. For example, 0.3 becomes
    // 1 and 90.6 becomes 91.
    _timeout->setValue(static_cast<int>(std::lround(std::max(1.0, std::min(86400.0, f.timeout_s)))));
    add_row("timeout_s", QStringLiteral("超时"), _timeout);
    _enabled = new QCheckBox(QStringLiteral("启用"));
    _enabled->setChecked(f.enabled);
    form->addRow(QString(), _enabled);

    _env_text = q(f.env_text);
    _headers_text = q(f.headers_text);
    _show_secrets = new QCheckBox(QStringLiteral("显示环境变量和请求头的值"));
    form->addRow(QString(), _show_secrets);
    // Values start visible only when there are no environment variables or headers yet, so a new
    // server can be typed straight in. Otherwise the two boxes start masked and read-only. The
    // checkbox is set before its signal is connected, so setting it does not call show_secrets a
    // second time.
    show_secrets(_env_text.isEmpty() && _headers_text.isEmpty());
    _show_secrets->setChecked(_secrets_shown);
    connect(_show_secrets, &QCheckBox::toggled, this, [this](bool on) { show_secrets(on); });

    _result = new QLabel;
    _result->setTextFormat(Qt::PlainText);
    _result->setWordWrap(true);
    _result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A server may offer dozens of tools: the list scrolls instead of growing the dialog.
    auto* result_area = new QScrollArea;
    result_area->setWidget(_result);
    result_area->setWidgetResizable(true);
    result_area->setFrameShape(QFrame::NoFrame);
    result_area->setMaximumHeight(140);
    layout->addWidget(result_area);

    auto* buttons = new QHBoxLayout;
    _test_btn = new QPushButton(QStringLiteral("测试连接"));
    // A connection test needs both the settings and a job runner.
    _test_btn->setEnabled(_settings && _jobs);
    buttons->addWidget(_test_btn);
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    _save_btn = new QPushButton(QStringLiteral("保存"));
    _save_btn->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(_save_btn);
    layout->addLayout(buttons);

    const auto switch_page = [this] {
        _pages->setCurrentIndex(_transport->currentData().toString() == QLatin1String("stdio") ? 0 : 1);
    };
    switch_page();
    connect(_transport, QOverload<int>::of(&QComboBox::currentIndexChanged), this, switch_page);
    connect(_test_btn, &QPushButton::clicked, this, &McpServerEditDialog::test_connection);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_btn, &QPushButton::clicked, this, [this] {
        // The dialog is accepted only after check() succeeds, so name() and record() hold the
        // validated result.
        if (check()) accept();
    });
}

// When hiding, the boxes are read back only if they were editable. While masked, they hold dots,
// which must not replace the real values. When showing, the stored real text is put back.
void McpServerEditDialog::show_secrets(bool shown) {
    if (!shown) {
        // Whatever was typed while shown is what the hidden text stands for.
        if (_secrets_shown) {
            _env_text = _env->toPlainText();
            _headers_text = _headers->toPlainText();
        }
        _env->setPlainText(masked(_env_text, QLatin1Char('=')));
        _headers->setPlainText(masked(_headers_text, QLatin1Char(':')));
    } else {
        _env->setPlainText(_env_text);
        _headers->setPlainText(_headers_text);
    }
    _env->setReadOnly(!shown);
    _headers->setReadOnly(!shown);
    _secrets_shown = shown;
}

config::McpServerForm McpServerEditDialog::form() const {
    config::McpServerForm f;
    f.name = _name_edit->text().toStdString();
    f.transport = _transport->currentData().toString().toStdString();
    f.enabled = _enabled->isChecked();
    f.command = _command->text().toStdString();
    f.args_text = _args->toPlainText().toStdString();
    // While the values are masked, the boxes hold dots, so the stored real text is used instead.
    f.env_text = (_secrets_shown ? _env->toPlainText() : _env_text).toStdString();
    f.cwd = _cwd->text().toStdString();
    f.url = _url->text().toStdString();
    f.headers_text = (_secrets_shown ? _headers->toPlainText() : _headers_text).toStdString();
    f.timeout_s = _timeout->value();
    return f;
}

// Returns an empty string for an unknown field or for a field whose label is hidden.
QString McpServerEditDialog::field_error(const std::string& field) const {
    const auto it = _errors.find(field);
    return it == _errors.end() || it->second->isHidden() ? QString() : it->second->text();
}

// Every label is cleared first, so errors from an earlier check do not stay on screen. Errors for
// fields that have no label are dropped.
void McpServerEditDialog::show_errors(const std::vector<config::FieldError>& errors) {
    for (auto& [field, label] : _errors) {
        label->clear();
        label->hide();
    }
    for (const auto& e : errors) {
        const auto it = _errors.find(e.field);
        if (it == _errors.end()) continue;
        // The first error of a field is the one to fix first.
        if (it->second->isHidden()) {
            it->second->setText(q(e.message));
            it->second->show();
        }
    }
}

// The form is checked against the base record, every configured server and the old name. On
// failure, `_name` and `_record` keep their previous values.
bool McpServerEditDialog::check() {
    json record;
    const config::McpServerForm f = form();
    const auto errors = config::mcp_record_from_form(f, _base, _servers, _old_name, &record);
    show_errors(errors);
    if (!errors.empty()) return false;
    // The stored name has surrounding whitespace trimmed.
    _name = QString::fromStdString(f.name).trimmed().toStdString();
    _record = std::move(record);
    return true;
}

// The form is validated first, so the record tested is exactly the one that would be saved. The
// worker gets copies of the settings pointer, name and record, so it touches no dialog member.
// Both callbacks are started with `this` as context, and each one re-enables the button and emits
// test_done.
void McpServerEditDialog::test_connection() {
    if (!_settings || !_jobs || !check()) return;
    _test_btn->setEnabled(false);
    _result->setStyleSheet(QStringLiteral("color: #555;"));
    _result->setText(QStringLiteral("正在连接…"));
    api::AgentSettings* settings = _settings;
    const std::string name = _name;
    const json record = _record;
    _jobs->start(
        [settings, name, record]() -> QVariant {
            const api::McpTestResult r = settings->test_mcp_server(name, record);
            QStringList tools;
            for (const auto& [tool, description] : r.tools)
                tools << (description.empty() ? q(tool) : q(tool) + QStringLiteral(" — ") + q(description));
            return QVariantMap{{QStringLiteral("ok"), r.ok},
                               {QStringLiteral("error"), q(r.error)},
                               {QStringLiteral("tools"), tools}};
        },
        [this](const QVariant& v) {
            const QVariantMap m = v.toMap();
            const bool ok = m.value(QStringLiteral("ok")).toBool();
            const QStringList tools = m.value(QStringLiteral("tools")).toStringList();
            _test_btn->setEnabled(true);
            if (ok) {
                _result->setStyleSheet(QStringLiteral("color: #27ae60;"));
                // For two tools, the text is "连接成功，共 2 个工具：" followed by one line per tool. With
                // no tools, only the count line is shown.
                _result->setText(
                    QStringLiteral("连接成功，共 %1 个工具").arg(tools.size()) +
                    (tools.isEmpty() ? QString() : QStringLiteral("：\n") + tools.join(QLatin1Char('\n'))));
            } else {
                _result->setStyleSheet(QStringLiteral("color: #c0392b;"));
                _result->setText(QStringLiteral("连接失败：") + m.value(QStringLiteral("error")).toString());
            }
            emit test_done(ok);
        },
        [this](const QString& error) {
            _test_btn->setEnabled(true);
            _result->setStyleSheet(QStringLiteral("color: #c0392b;"));
            _result->setText(QStringLiteral("连接失败：") + error);
            emit test_done(false);
        },
        this);
}

// ---- the list ---------------------------------------------------------------------------

McpServersDialog::McpServersDialog(QWidget* parent, api::AgentSettings* settings, app::JobRunner* jobs,
                                   std::function<void()> apply, const QString& path)
    : QDialog(parent), _settings(settings), _jobs(jobs), _apply(std::move(apply)), _file(path) {
    setWindowTitle(QStringLiteral("MCP 服务器"));
    resize(640, 360);
    // Forms run through this member, so the way an edit dialog is executed can be swapped without
    // touching add_server or edit_server.
    _run_form = [](McpServerEditDialog* form) { return dialogs::run(form); };
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(QStringLiteral("MCP 服务器为助手提供更多工具。保存后立即生效，无需重启。"));
    hint->setStyleSheet(QStringLiteral("color: #555;"));
    layout->addWidget(hint);
    _table = new QTableWidget(0, 4);
    _table->setHorizontalHeaderLabels(
        {QStringLiteral("启用"), QStringLiteral("名称"), QStringLiteral("连接方式"), QStringLiteral("状态")});
    // The state column takes the remaining width, because error texts can be long.
    _table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    _table->verticalHeader()->hide();
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(_table, 1);
    _status = new QLabel;
    _status->setTextFormat(Qt::PlainText);
    _status->setWordWrap(true);
    layout->addWidget(_status);
    auto* buttons = new QHBoxLayout;
    _add_btn = new QPushButton(QStringLiteral("添加"));
    _edit_btn = new QPushButton(QStringLiteral("编辑"));
    _remove_btn = new QPushButton(QStringLiteral("删除"));
    auto* close = new QPushButton(QStringLiteral("关闭"));
    buttons->addWidget(_add_btn);
    buttons->addWidget(_edit_btn);
    buttons->addWidget(_remove_btn);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(_add_btn, &QPushButton::clicked, this, &McpServersDialog::add_server);
    connect(_edit_btn, &QPushButton::clicked, this, [this] { edit_server(_table->currentRow()); });
    connect(_remove_btn, &QPushButton::clicked, this, [this] { remove_server(_table->currentRow()); });
    connect(_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { edit_server(row); });
    connect(_table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // fill() creates checkable items, which emits itemChanged. Without the `_filling` guard,
        // each row built would call set_enabled, which saves and refills in turn. Only the
        // checkbox column acts on a change.
        if (_filling || item->column() != 0) return;
        set_enabled(item->row(), item->checkState() == Qt::Checked);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    QString error;
    // A load failure is only reported. The dialog carries on, and saving writes the file anew.
    if (!_file.load(&error)) _status->setText(error + QStringLiteral("。保存时将写入新文件。"));
    fill();
}

// The whole table is rebuilt from `_file.servers()`. The state column is chosen in this order:
// disabled, connected with its tool count, the server's error, and otherwise not connected.
// Without settings, every enabled server shows as not connected.
void McpServersDialog::fill() {
    _filling = true;
    const std::map<std::string, api::McpServerState> states =
        _settings ? _settings->mcp_states() : std::map<std::string, api::McpServerState>{};
    const json& servers = _file.servers();
    _table->setRowCount(static_cast<int>(servers.size()));
    int row = 0;
    for (const auto& [name, record] : servers.items()) {
        auto* on = new QTableWidgetItem;
        on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        const bool enabled = config::mcp_server_enabled(record);
        on->setCheckState(enabled ? Qt::Checked : Qt::Unchecked);
        _table->setItem(row, 0, on);
        _table->setItem(row, 1, new QTableWidgetItem(q(name)));
        _table->setItem(row, 2, new QTableWidgetItem(transport_label(config::mcp_transport_of(record))));
        QString state;
        const auto it = states.find(name);
        if (!enabled)
            state = QStringLiteral("已停用");
        else if (it != states.end() && it->second.connected)
            state = QStringLiteral("已连接，%1 个工具").arg(it->second.tools);
        else if (it != states.end() && !it->second.error.empty())
            state = q(it->second.error);
        else
            state = QStringLiteral("未连接");
        auto* state_item = new QTableWidgetItem(state);
        state_item->setToolTip(state);
        _table->setItem(row, 3, state_item);
        ++row;
    }
    _table->resizeColumnsToContents();
    // Stretch is set again after sizing to contents, so the state column still fills the remaining
    // width.
    _table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    _filling = false;
}

// The reconnect message appears only when a save started a reconnect; the flag is then cleared, so
// later refreshes leave the status alone.
void McpServersDialog::refresh() {
    fill();
    if (_reconnecting) _status->setText(QStringLiteral("助手已按新配置重新连接。"));
    _reconnecting = false;
}

// If writing fails, `_apply` is not called and `_reconnecting` is left unchanged. On success, the
// flag makes the next refresh() report that the assistant reconnected.
bool McpServersDialog::save() {
    QString error;
    if (!_file.save(&error)) {
        _status->setText(QStringLiteral("保存失败：") + error);
        return false;
    }
    _status->setText(QStringLiteral("已保存，正在让助手重新连接服务器…"));
    _reconnecting = true;
    if (_apply) _apply();
    return true;
}

void McpServersDialog::add_server() {
    // An empty name and an empty record make the edit dialog treat this as a new server. All
    // configured servers are passed in for its checks.
    McpServerEditDialog form(this, std::string(), json::object(), _file.servers(), _settings, _jobs);
    if (_run_form(&form) != QDialog::Accepted) return;
    // An empty old name makes put add the server rather than replace one.
    _file.put(std::string(), form.name(), form.record());
    save();
    fill();
    _table->selectRow(_table->rowCount() - 1);
}

void McpServersDialog::edit_server(int row) {
    if (row < 0 || row >= _table->rowCount()) return;
    // Column 1 holds the server's key in the file; that key finds the record and becomes the old
    // name for a rename.
    const std::string name = _table->item(row, 1)->text().toStdString();
    McpServerEditDialog form(this, name, _file.servers().value(name, json::object()), _file.servers(),
                             _settings, _jobs);
    if (_run_form(&form) != QDialog::Accepted) return;
    // put replaces the entry under the old name with the one under the name that may have been
    // edited.
    _file.put(name, form.name(), form.record());
    save();
    fill();
    _table->selectRow(row);
}

void McpServersDialog::remove_server(int row) {
    if (row < 0 || row >= _table->rowCount()) return;
    const QString name = _table->item(row, 1)->text();
    // If the confirmation is declined, nothing is removed or saved.
    if (!dialogs::ask_yes_no(this, QStringLiteral("删除服务器"),
                             QStringLiteral("从配置中删除“%1”？").arg(name)))
        return;
    _file.remove(name.toStdString());
    save();
    fill();
}

// Each checkbox toggle is written to the file and applied at once, and the refill updates the
// state column.
void McpServersDialog::set_enabled(int row, bool enabled) {
    if (row < 0 || row >= _table->rowCount()) return;
    _file.set_enabled(_table->item(row, 1)->text().toStdString(), enabled);
    save();
    fill();
}

// A null session is ignored; otherwise the session rebuilds itself from the saved configuration.
void apply_mcp_config(app::ChatSession* session) {
    if (session) session->rebuild();
}

}  // namespace lumora::ui
