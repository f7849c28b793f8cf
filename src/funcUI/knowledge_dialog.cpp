/*
 * Two dialogs over the agent settings' knowledge domains: an add form that checks a name and a
 * folder, and a list that shows each domain's index state, turns domains on and off, removes them
 * and runs or cancels an index rebuild. Status reads and rebuilds run on the given job runner.
 * Build progress arrives from a settings listener through a shared relay that the destructor
 * clears, so late events reach no dead dialog. A process-wide count of open list dialogs lets the
 * tray watcher stay quiet while one is open.
 */
#include "funcUI/knowledge_dialog.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <mutex>

#include "app/job_runner.h"
#include "ui/dialog_seam.h"

// Lets IndexStatus travel inside the QVariant that the status job hands to its callback.
Q_DECLARE_METATYPE(lumora::api::IndexStatus)

namespace lumora::ui {
namespace {

// Raised in the KnowledgeDialog constructor and lowered in its destructor; open_count reads it.
std::atomic<int> g_open{0};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A hidden red plain-text label placed under a field; show_error shows it only when it has text.
QLabel* error_label() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: #c0392b; font-size: 11px;"));
    label->hide();
    return label;
}

// An empty text hides the label again, so passing "" clears an earlier error.
void show_error(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

}  // namespace

// Build events arrive on the building thread; this hands them to the dialog while it lives.
struct KnowledgeDialog::Relay {
    std::mutex mutex;
    KnowledgeDialog* target = nullptr;
};

// ---- adding a domain --------------------------------------------------------------------

KnowledgeAddDialog::KnowledgeAddDialog(QWidget* parent, api::AgentSettings* settings)
    : QDialog(parent), _settings(settings) {
    setWindowTitle(QStringLiteral("添加知识库"));
    setMinimumWidth(460);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    // Stacks a field over its error label with no margins, so the error sits right under the field
    // in its form row.
    const auto with_error = [](QWidget* w, QLabel* error) {
        auto* box = new QWidget;
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        v->addWidget(w);
        v->addWidget(error);
        return box;
    };
    _name = new QLineEdit;
    _name->setPlaceholderText(QStringLiteral("例如 读书笔记"));
    _name_error = error_label();
    form->addRow(QStringLiteral("名称"), with_error(_name, _name_error));
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    _folder = new QLineEdit;
    _folder->setPlaceholderText(QStringLiteral("存放 Markdown 或文本文件的文件夹"));
    auto* browse = new QPushButton(QStringLiteral("浏览…"));
    h->addWidget(_folder, 1);
    h->addWidget(browse);
    // The picker opens at the folder already typed; cancelling it returns an empty string and
    // leaves the field unchanged.
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir =
            QFileDialog::getExistingDirectory(this, QStringLiteral("选择文件夹"), _folder->text());
        if (!dir.isEmpty()) _folder->setText(dir);
    });
    _folder_error = error_label();
    form->addRow(QStringLiteral("文件夹"), with_error(row, _folder_error));
    _description = new QLineEdit;
    _description->setPlaceholderText(QStringLiteral("可留空"));
    form->addRow(QStringLiteral("说明"), _description);
    auto* note = new QLabel(QStringLiteral("文件夹中的 .md 和 .txt 文件会被收录（不含子文件夹）。"));
    note->setStyleSheet(QStringLiteral("color: #555; font-size: 11px;"));
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    auto* ok = new QPushButton(QStringLiteral("添加"));
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The form closes only when submit succeeds; otherwise the errors stay shown and the dialog
    // stays open.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (submit()) accept();
    });
}

// Both fields are checked before settings is asked to add, so both errors can show at once; the
// name goes untrimmed to check_domain_name, while folder and description are trimmed.
bool KnowledgeAddDialog::submit() {
    const std::string name = _name->text().toStdString();
    const std::string folder = _folder->text().trimmed().toStdString();
    std::string name_why = _settings->check_domain_name(name);
    std::string folder_why;
    if (folder.empty()) folder_why = "请选择文件夹";
    show_error(_name_error, q(name_why));
    show_error(_folder_error, q(folder_why));
    if (!name_why.empty() || !folder_why.empty()) return false;
    std::string error;
    if (_settings->add_domain(name, folder, _description->text().trimmed().toStdString(), &error))
        return true;
    // Only the folder can have gone wrong once the name passed.
    show_error(error == "文件夹不存在" ? _folder_error : _name_error, q(error));
    return false;
}

// ---- the list ---------------------------------------------------------------------------

KnowledgeDialog::KnowledgeDialog(QWidget* parent, api::AgentSettings* settings, app::JobRunner* jobs)
    : QDialog(parent), _settings(settings), _jobs(jobs), _relay(std::make_shared<Relay>()) {
    // Counted from construction, so open_count covers the dialog's whole life and not only while
    // it is shown.
    ++g_open;
    qRegisterMetaType<api::IndexStatus>();
    setWindowTitle(QStringLiteral("知识库"));
    resize(760, 420);
    // The form runner is a member, and add_domain calls whatever runner is stored there.
    _run_form = [](KnowledgeAddDialog* form) { return dialogs::run(form); };
    auto* layout = new QVBoxLayout(this);

    auto* notice_row = new QHBoxLayout;
    _notice = new QLabel;
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    _notice->setStyleSheet(QStringLiteral("color: #b9770e;"));
    _notice_btn = new QPushButton(QStringLiteral("用当前模型重建"));
    notice_row->addWidget(_notice, 1);
    notice_row->addWidget(_notice_btn);
    layout->addLayout(notice_row);
    _notice->hide();
    _notice_btn->hide();

    _table = new QTableWidget(0, 6);
    _table->setHorizontalHeaderLabels({QStringLiteral("启用"), QStringLiteral("名称"),
                                       QStringLiteral("文件夹"), QStringLiteral("文档数"),
                                       QStringLiteral("上次建立"), QStringLiteral("向量模型")});
    _table->verticalHeader()->hide();
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(_table, 1);

    auto* progress_row = new QHBoxLayout;
    _progress = new QProgressBar;
    // A 0..1 range shows an empty bar while idle; rebuild switches to 0..0, which Qt draws as a
    // busy bar.
    _progress->setRange(0, 1);
    _progress->setValue(0);
    _progress_label = new QLabel;
    _progress_label->setTextFormat(Qt::PlainText);
    _progress_label->setMinimumWidth(260);
    _cancel_btn = new QPushButton(QStringLiteral("取消"));
    _cancel_btn->setEnabled(false);
    progress_row->addWidget(_progress, 1);
    progress_row->addWidget(_progress_label);
    progress_row->addWidget(_cancel_btn);
    layout->addLayout(progress_row);
    _status = new QLabel;
    _status->setTextFormat(Qt::PlainText);
    _status->setWordWrap(true);
    layout->addWidget(_status);

    auto* buttons = new QHBoxLayout;
    _add_btn = new QPushButton(QStringLiteral("添加…"));
    _remove_btn = new QPushButton(QStringLiteral("删除"));
    _rebuild_btn = new QPushButton(QStringLiteral("重建索引"));
    auto* close = new QPushButton(QStringLiteral("关闭"));
    buttons->addWidget(_add_btn);
    buttons->addWidget(_remove_btn);
    buttons->addStretch();
    buttons->addWidget(_rebuild_btn);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(_add_btn, &QPushButton::clicked, this, &KnowledgeDialog::add_domain);
    connect(_remove_btn, &QPushButton::clicked, this, [this] { remove_domain(_table->currentRow()); });
    connect(_rebuild_btn, &QPushButton::clicked, this, &KnowledgeDialog::rebuild);
    connect(_notice_btn, &QPushButton::clicked, this, &KnowledgeDialog::rebuild);
    connect(_cancel_btn, &QPushButton::clicked, this, &KnowledgeDialog::cancel_build);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // _filling hides the itemChanged signals raised by show_status's own setCheckState calls, so
    // only a user toggle in column 0 reaches set_enabled.
    connect(_table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (_filling || item->column() != 0) return;
        set_enabled(item->row(), item->checkState() == Qt::Checked);
    });

    // The listener captures the shared relay, not this, so it may outlive the dialog; it reads
    // target under the relay's mutex.
    _relay->target = this;
    std::shared_ptr<Relay> relay = _relay;
    _listener = _settings->add_build_listener([relay](const api::BuildEvent& event) {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (!relay->target) return;
        KnowledgeDialog* target = relay->target;
        // Queued with the dialog as context, so on_event runs on the dialog's thread; Qt drops a
        // call still queued when its context object is destroyed.
        QMetaObject::invokeMethod(
            target, [target, event] { target->on_event(event); }, Qt::QueuedConnection);
    });
    reload();
}

KnowledgeDialog::~KnowledgeDialog() {
    {
        // The target is cleared before the listener is removed, so a listener call running during
        // destruction finds null and posts nothing.
        std::lock_guard<std::mutex> lock(_relay->mutex);
        _relay->target = nullptr;
    }
    _settings->remove_build_listener(_listener);
    --g_open;
}

int KnowledgeDialog::open_count() {
    return g_open.load();
}

// The status is read off the UI thread, and this is passed to the runner as the context of both
// callbacks.
void KnowledgeDialog::reload() {
    api::AgentSettings* settings = _settings;
    _jobs->start(
        [settings]() { return QVariant::fromValue(settings->knowledge_status()); },
        [this](const QVariant& v) {
            show_status(v.value<api::IndexStatus>());
            emit loaded();
        },
        [this](const QString& error) { _status->setText(QStringLiteral("读取知识库失败：") + error); }, this);
}

void KnowledgeDialog::show_status(const api::IndexStatus& st) {
    // _filling stays true through the whole refill, so the check boxes being set do not write back
    // to settings.
    _filling = true;
    // A copy of the domains lets table row numbers map back to domain names in remove_domain and
    // set_enabled.
    _domains = st.domains;
    _table->setRowCount(static_cast<int>(st.domains.size()));
    for (int row = 0; row < static_cast<int>(st.domains.size()); ++row) {
        const api::DomainStatus& d = st.domains[static_cast<std::size_t>(row)];
        auto* on = new QTableWidgetItem;
        on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        on->setCheckState(d.enabled ? Qt::Checked : Qt::Unchecked);
        _table->setItem(row, 0, on);
        auto* name = new QTableWidgetItem(q(d.name) + (d.builtin ? QStringLiteral("（内置）") : QString()));
        name->setToolTip(q(d.description));
        _table->setItem(row, 1, name);
        auto* folder =
            new QTableWidgetItem(d.folder_exists ? q(d.folder) : q(d.folder) + QStringLiteral("（不存在）"));
        folder->setToolTip(q(d.folder));
        _table->setItem(row, 2, folder);
        // Example: 3 documents from 5 files shows as "3 / 5 个文件".
        _table->setItem(row, 3,
                        new QTableWidgetItem(QStringLiteral("%1 / %2 个文件").arg(d.documents).arg(d.files)));
        _table->setItem(row, 4,
                        new QTableWidgetItem(d.built_at.empty() ? QStringLiteral("未建立") : q(d.built_at)));
        // The index's model is shown only for domains that have been built; unbuilt rows show a
        // dash.
        _table->setItem(row, 5,
                        new QTableWidgetItem(d.built_at.empty() ? QStringLiteral("—") : q(st.index_model)));
    }
    _table->resizeColumnsToContents();
    _table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    if (st.other_model) {
        _notice->setText(QStringLiteral("索引是用向量模型 %1 建立的，当前使用的是 %2，两者的向量不能混用。"
                                        "重建后才能按当前模型检索（助手下次检索时也会自动重建）。")
                             .arg(q(st.index_model), q(st.current_model)));
    }
    _notice->setVisible(st.other_model);
    _notice_btn->setVisible(st.other_model);
    // With no current vector model, the status line explains that the assistant falls back to
    // keyword search.
    if (st.current_model.empty())
        _status->setText(QStringLiteral("未配置向量服务：助手会改用关键词检索这些文件夹。"));
    // A build started elsewhere (the index is building while this dialog runs none) disables
    // rebuild until that build's Finished event.
    if (st.building && !_build_running) {
        _progress_label->setText(QStringLiteral("正在建立索引…"));
        _rebuild_btn->setEnabled(false);
    }
    _filling = false;
}

void KnowledgeDialog::on_event(const api::BuildEvent& event) {
    using Kind = api::BuildEvent::Kind;
    // max(1, total) keeps the range non-empty when total is 0, so the bar never turns into the
    // busy bar, and done is clamped to it. Example: done 7 and total 0 give range 0..1 and value
    // 1.
    _progress->setRange(0, std::max(1, event.total));
    _progress->setValue(std::min(event.done, std::max(1, event.total)));
    if (event.kind == Kind::Finished) {
        _progress_label->setText(event.cancelled ? QStringLiteral("已取消，继续使用上次的索引")
                                                 : QStringLiteral("完成：%1 个文档，用时 %2 秒")
                                                       .arg(event.stored)
                                                       .arg(event.seconds, 0, 'f', 1));
        // When this dialog runs the build, build_ended reloads instead, so only builds started
        // elsewhere reload here.
        if (!_build_running) reload();
    } else {
        _rebuild_btn->setEnabled(false);
        const QString who = event.by_search ? QStringLiteral("助手检索触发 · ") : QString();
        _progress_label->setText(
            who + QStringLiteral("已处理 %1/%2 · %3").arg(event.done).arg(event.total).arg(q(event.current)));
    }
    if (event.kind == Kind::Finished && !_build_running) _rebuild_btn->setEnabled(true);
    // The event kind is sent as its integer value.
    emit build_event(static_cast<int>(event.kind), event.done, event.total, q(event.current), event.stored,
                     event.cancelled);
}

// The shared end of the success, failure and cancel paths: it turns the controls back on and
// reloads the table.
void KnowledgeDialog::build_ended() {
    _build_running = false;
    _rebuild_btn->setEnabled(true);
    _notice_btn->setEnabled(true);
    _cancel_btn->setEnabled(false);
    // Leaves the busy bar when no progress event has set a real range.
    if (_progress->maximum() == 0) _progress->setRange(0, 1);
    reload();
}

void KnowledgeDialog::rebuild() {
    // A second click while a build runs is ignored, so at most one rebuild job belongs to this
    // dialog.
    if (_build_running) return;
    _build_running = true;
    _rebuild_btn->setEnabled(false);
    _notice_btn->setEnabled(false);
    _cancel_btn->setEnabled(true);
    _progress->setRange(0, 0);
    _progress_label->setText(QStringLiteral("正在读取文件…"));
    api::AgentSettings* settings = _settings;
    // The job's own cancel flag stops the build (the embeddings call under way included).
    _build_job =
        _jobs->start([settings]() { return QVariant(settings->rebuild_knowledge(nullptr)); },
                     [this](const QVariant& v) {
                         // A result of 0 means nothing was indexed.
                         if (v.toInt() == 0)
                             _progress_label->setText(QStringLiteral("没有可收录的文件，或向量服务不可用"));
                         build_ended();
                     },
                     [this](const QString& error) {
                         _status->setText(QStringLiteral("重建失败：") + error);
                         build_ended();
                     },
                     this);
}

void KnowledgeDialog::cancel_build() {
    if (!_build_running) return;
    // The cancelled job's outcome is dropped; the build stops at its next step and the
    // index it would have replaced stays.
    _jobs->cancel(_build_job);
    // build_ended runs at once instead of waiting for the job to stop, so the controls come back
    // immediately.
    build_ended();
    // Runs after build_ended, so the bar ends at empty instead of where the last event left it.
    _progress->setValue(0);
    _progress_label->setText(QStringLiteral("已取消，继续使用上次的索引"));
}

void KnowledgeDialog::add_domain() {
    KnowledgeAddDialog form(this, _settings);
    // The form lives on the stack and is run through _run_form; only an accepted form changes the
    // status line and reloads.
    if (_run_form(&form) != QDialog::Accepted) return;
    _status->setText(QStringLiteral("已添加。点“重建索引”收录其中的文件，或等助手下次检索时自动收录。"));
    reload();
}

void KnowledgeDialog::remove_domain(int row) {
    // Rejects -1 from an empty selection and rows from a table that no longer matches _domains.
    if (row < 0 || row >= static_cast<int>(_domains.size())) return;
    const api::DomainStatus& d = _domains[static_cast<std::size_t>(row)];
    // Built-in domains get a different question; what removal does to them is up to settings.
    const QString text =
        d.builtin ? QStringLiteral("“%1”是内置知识库，只能停用。停用它？").arg(q(d.name))
                  : QStringLiteral("从知识库中移除“%1”？文件夹里的文件不会被删除。").arg(q(d.name));
    if (!dialogs::ask_yes_no(this, QStringLiteral("删除知识库"), text)) return;
    std::string error;
    // The table reloads whether or not the removal succeeded, so it shows the state settings
    // actually holds.
    if (!_settings->remove_domain(d.name, &error)) _status->setText(q(error));
    reload();
}

void KnowledgeDialog::set_enabled(int row, bool enabled) {
    if (row < 0 || row >= static_cast<int>(_domains.size())) return;
    std::string error;
    if (!_settings->set_domain_enabled(_domains[static_cast<std::size_t>(row)].name, enabled, &error))
        _status->setText(q(error));
    // Reloading also turns a refused toggle's check box back to its stored state.
    reload();
}

// ---- the tray tip -----------------------------------------------------------------------

void watch_knowledge_builds(api::AgentSettings* settings,
                            std::function<void(const QString&, const QString&, int)> tip) {
    static bool installed = false;
    // One listener per process: later calls, and calls with null settings or an empty tip, do
    // nothing.
    if (installed || !settings || !tip) return;
    installed = true;
    settings->add_build_listener([tip](const api::BuildEvent& event) {
        // A tip is raised only for a finished, uncancelled build that a search started; builds
        // started from the dialog are reported in the dialog.
        if (event.kind != api::BuildEvent::Kind::Finished || !event.by_search || event.cancelled) return;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        const QString text =
            QStringLiteral("已收录 %1 个文档，用时 %2 秒").arg(event.stored).arg(event.seconds, 0, 'f', 1);
        QMetaObject::invokeMethod(
            app,
            [tip, text] {
                // open_count is checked when the queued call runs on the application's thread, so
                // an open knowledge dialog silences the tip; it shows for 6000 ms.
                if (KnowledgeDialog::open_count() == 0) tip(QStringLiteral("知识库索引已建立"), text, 6000);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace lumora::ui
