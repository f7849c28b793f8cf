/*
 * Drives the ball's Add and Check actions against the core's record store. add_log makes numbered
 * editor windows and keeps ownership of them. check_log builds the CheckBoard, whose list and
 * buttons call copy_text, edit_selected, mark_selected_deleted, load_list and summarize. Each
 * action that changes the store ends with load_list, which rebuilds the list items and _records
 * together from the store. _board and _list are QPointers, and the list steps return early once
 * the board's list is gone.
 */
#include "ui/staging_actions.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <set>

#include "app/job_runner.h"
#include "platform/text_util.h"
#include "ui/ball_base.h"
#include "ui/dialog_seam.h"
#include "ui/tooltip_list.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "api/model_tasks.h"
#include "ui/windows_module.h"
#endif

Q_LOGGING_CATEGORY(lcStaging, "staging")

namespace lumora::ui {

namespace {

// Copies the record into the map each list item keeps under Qt::UserRole; the tooltip list's
// default reader takes title, tag, create_time and text from it, and item_record reads the id
// back.
QVariantMap record_data(const storage::TXTLog& r) {
    return QVariantMap{
        {QStringLiteral("id"), QString::fromStdString(r.id)},
        {QStringLiteral("text"), QString::fromStdString(r.text)},
        {QStringLiteral("title"), QString::fromStdString(r.title)},
        {QStringLiteral("tag"), QString::fromStdString(r.tag)},
        {QStringLiteral("create_time"), QString::fromStdString(r.create_time)},
        {QStringLiteral("update_time"), QString::fromStdString(r.update_time)},
        {QStringLiteral("is_deleted"), r.is_deleted},
    };
}

// The record behind a list item; empty when the item carries none.
std::optional<QVariantMap> item_record(const QListWidgetItem* item) {
    if (!item) return std::nullopt;
    const QVariantMap map = item->data(Qt::UserRole).toMap();
    // Data that is not a map converts to an empty map, so it counts as no record, like a map with
    // an empty id; copy, edit and delete then skip the item.
    if (map.value(QStringLiteral("id")).toString().isEmpty()) return std::nullopt;
    return map;
}

}  // namespace

StagingActions::StagingActions(BaseFloatingBall* ball, app::CoreServices& core)
    : QObject(ball), _ball(ball), _core(core) {}

StagingActions::~StagingActions() = default;

ScrollableTooltipList* StagingActions::list() const {
    return _list;
}

// ---- Add ----

void StagingActions::add_log() {
    // Closing an editor only hides it; the hidden ones are done with now.
    _log_windows.erase(std::remove_if(_log_windows.begin(), _log_windows.end(),
                                      [](const auto& w) { return !w || !w->isVisible(); }),
                       _log_windows.end());
    // The static pattern is compiled once. Open titles ending in 1 and 3 give taken = {1, 3}, so
    // the new window gets 2; a title without trailing digits takes no number.
    static const QRegularExpression trailing_digits(QStringLiteral("(\\d+)$"));
    std::set<int> taken;
    for (const auto& w : _log_windows) {
        const QRegularExpressionMatch m = trailing_digits.match(w->windowTitle());
        bool ok = false;
        const int n = m.hasMatch() ? m.captured(1).toInt(&ok) : 0;
        if (ok) taken.insert(n);
    }
    int number = 1;
    while (taken.count(number)) ++number;
    QWidget* window = nullptr;
    // If the editor module cannot be provided, its message is shown and nothing is added.
    try {
        window = windows_module().make_log_editor(&_core.store(), number);
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(_ball, QStringLiteral("提示"), QString::fromStdString(e.what()));
        return;
    }
    // From here the window is owned by _log_windows; erasing its entry deletes it.
    _log_windows.emplace_back(window);
    window->show();
    window->raise();
    window->activateWindow();
}

// ---- Check ----

void StagingActions::check_log() {
    // A visible board works as a toggle: closing it ends the dialog, and the finished handler
    // below schedules its deletion.
    if (_board && _board->isVisible()) {
        _board->close();
        _board = nullptr;
        return;
    }
    // A board that still exists but is hidden is thrown away and a fresh one is built.
    if (_board) _board->deleteLater();

    auto* dlg = new QDialog(_ball);
    dlg->setWindowTitle(QStringLiteral("CheckBoard"));
    dlg->setFixedSize(400, 200);
    dlg->move(_ball->_get_safe_dialog_position(dlg));
    auto* layout = new QVBoxLayout(dlg);
    auto* list = new ScrollableTooltipList(dlg);
    QFont font = list->font();
    font.setPointSize(13);
    list->setFont(font);
    layout->addWidget(list);

    auto* row = new QHBoxLayout;
    auto* edit = new QPushButton(QStringLiteral("编辑标题/标签"), dlg);
    auto* remove = new QPushButton(QStringLiteral("标记删除"), dlg);
    auto* refresh = new QPushButton(QStringLiteral("刷新列表"), dlg);
    auto* summary = new QPushButton(QStringLiteral("AI 总结"), dlg);
    auto* close = new QPushButton(QStringLiteral("关闭"), dlg);
    // Five buttons share 400 px: padding alone keeps the native look but drops the
    // style's minimum button width, so every label stays readable.
    for (QPushButton* b : {edit, remove, refresh, summary, close})
        b->setStyleSheet(QStringLiteral("padding: 4px 6px;"));
    row->setSpacing(4);
    for (QPushButton* b : {edit, remove, refresh, summary}) row->addWidget(b);
    row->addStretch();
    row->addWidget(close);
    layout->addLayout(row);

    // The summary button works only when the build includes the model service and the core reports
    // it available; otherwise it is disabled, with a tooltip saying why.
    bool ai_ready = false;
#ifdef LUMORA_HAVE_LLM_SERVICE
    if (const auto service = _core.llm_service()) ai_ready = service->available();
#endif
    if (!ai_ready) {
        summary->setEnabled(false);
        summary->setToolTip(QStringLiteral("AI 服务不可用"));
    }

    // A right-click on an item copies its text to the clipboard; the list emits the signal only
    // when an item is under the pointer.
    connect(list, &ScrollableTooltipList::itemRightClicked, this, &StagingActions::copy_text);
    connect(edit, &QPushButton::clicked, this, &StagingActions::edit_selected);
    connect(remove, &QPushButton::clicked, this, &StagingActions::mark_selected_deleted);
    connect(refresh, &QPushButton::clicked, this, &StagingActions::load_list);
    connect(summary, &QPushButton::clicked, this, &StagingActions::summarize);
    connect(close, &QPushButton::clicked, dlg, &QDialog::close);
    // Only the current board clears _board, and every finished dialog deletes itself later.
    connect(dlg, &QDialog::finished, this, [this, dlg] {
        if (_board == dlg) _board = nullptr;
        dlg->deleteLater();
    });

    // _list must point at the new list before load_list runs, because load_list fills whatever
    // _list holds.
    _board = dlg;
    _list = list;
    load_list();
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}

void StagingActions::load_list() {
    if (!_list) return;
    // Items and _records are cleared together and refilled in the same order, so the n-th item
    // matches _records[n].
    _list->clear();
    _records.clear();
    std::vector<storage::TXTLog> all;
    // A store that throws is logged, and the list stays empty rather than showing stale items.
    try {
        all = _core.store().list_text_log();
    } catch (const std::exception& e) {
        qCWarning(lcStaging).noquote()
            << QStringLiteral("读取暂存记录失败: %1").arg(QString::fromUtf8(e.what()));
    }
    for (storage::TXTLog& r : all) {
        // Soft-deleted records are neither shown nor kept in _records.
        if (r.is_deleted) continue;
        auto* item = new QListWidgetItem(
            QStringLiteral("[%1] %2").arg(QString::fromStdString(r.tag), QString::fromStdString(r.title)));
        item->setData(Qt::UserRole, record_data(r));
        _list->addItem(item);
        _records.push_back(std::move(r));
    }
}

void StagingActions::copy_text(QListWidgetItem* item) {
    if (const auto record = item_record(item))
        QApplication::clipboard()->setText(record->value(QStringLiteral("text")).toString());
}

void StagingActions::mark_selected_deleted() {
    if (!_list) return;
    const QList<QListWidgetItem*> selected = _list->selectedItems();
    if (selected.isEmpty()) {
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("请先选中要删除的日志"));
        return;
    }
    // All ids are collected before any store call, and selected items without an id are skipped.
    std::vector<std::string> ids;
    for (const QListWidgetItem* item : selected)
        if (const auto record = item_record(item))
            ids.push_back(record->value(QStringLiteral("id")).toString().toStdString());
    for (const std::string& id : ids) {
        bool ok = false;
        // When the store throws, its message is logged, ok stays false, and the id is logged as
        // well.
        try {
            ok = _core.store().mark_delete(id);
        } catch (const std::exception& e) {
            qCWarning(lcStaging).noquote()
                << QStringLiteral("标记删除失败: %1").arg(QString::fromUtf8(e.what()));
        }
        // The reloaded list shows what actually happened; the log says why.
        if (!ok)
            qCWarning(lcStaging).noquote()
                << QStringLiteral("标记删除失败: %1").arg(QString::fromStdString(id));
    }
    // The reload removes the newly deleted records from the view.
    load_list();
}

void StagingActions::edit_selected() {
    if (!_list) return;
    const QList<QListWidgetItem*> selected = _list->selectedItems();
    if (selected.isEmpty()) {
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("请先选中要编辑的日志"));
        return;
    }
    // When several items are selected, only the first is edited.
    const std::optional<QVariantMap> record = item_record(selected.first());
    if (!record) {
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("未找到日志数据"));
        return;
    }

    // Deleted with the CheckBoard should that close while the prompt is up.
    QPointer<QDialog> dlg = new QDialog(_board);
    dlg->setWindowTitle(QStringLiteral("Edit title/tag"));
    dlg->setFixedSize(350, 150);
    auto* grid = new QGridLayout(dlg);
    grid->addWidget(new QLabel(QStringLiteral("标题:"), dlg), 0, 0);
    auto* title_edit = new QLineEdit(record->value(QStringLiteral("title")).toString(), dlg);
    title_edit->setObjectName(QStringLiteral("title_edit"));
    grid->addWidget(title_edit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("标签:"), dlg), 1, 0);
    auto* tag_edit = new QLineEdit(record->value(QStringLiteral("tag")).toString(), dlg);
    tag_edit->setObjectName(QStringLiteral("tag_edit"));
    grid->addWidget(tag_edit, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("确定"), dlg);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), dlg);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);

    // If the prompt was destroyed while it ran, its line edits went with it, so nothing is read.
    const int result = dialogs::run(dlg);
    if (!dlg) return;
    // Both texts are read and stripped before the dialog is deleted, because the line edits are
    // its children.
    const QString title = text::strip(title_edit->text());
    const QString tag = text::strip(tag_edit->text());
    delete dlg.data();
    if (result != QDialog::Accepted) return;
    // Input of only spaces strips to empty and is refused without touching the store.
    if (title.isEmpty() || tag.isEmpty()) {
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("标题和标签不能为空"));
        return;
    }
    bool updated = false;
    QString error;
    try {
        // The store can refuse through its return value and error text; a thrown exception's
        // message goes into the same error, so both paths are logged the same way.
        updated = _core.store().update_title_tag(record->value(QStringLiteral("id")).toString().toStdString(),
                                                 title.toStdString(), tag.toStdString(), &error);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // The detailed error goes only to the log; the user sees a general failure message.
    if (!updated) {
        if (!error.isEmpty())
            qCWarning(lcStaging).noquote() << QStringLiteral("更新标题/标签失败: %1").arg(error);
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("更新失败"));
        return;
    }
    // The list is reloaded so the item shows the new "[tag] title".
    load_list();
}

void StagingActions::summarize() {
#ifdef LUMORA_HAVE_LLM_SERVICE
    const std::shared_ptr<ai::ModelTasks> service = _core.llm_service();
    // Availability is checked when the button is clicked, as well as when the board was built.
    if (!service || !service->available()) {
        dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("AI 服务不可用"));
        return;
    }
    // Only the tag and title of each non-deleted record go to the model; the record text is not
    // sent.
    json logs = json::array();
    try {
        for (const storage::TXTLog& r : _core.store().list_text_log())
            if (!r.is_deleted) logs.push_back(json{{"tag", r.tag}, {"title", r.title}});
    } catch (const std::exception& e) {
        qCWarning(lcStaging).noquote()
            << QStringLiteral("读取暂存记录失败: %1").arg(QString::fromUtf8(e.what()));
    }
    // When the store is empty or unreadable, an information box is shown instead of a request.
    if (logs.empty()) {
        dialogs::inform(_board, QStringLiteral("提示"), QStringLiteral("暂无记录可总结"));
        return;
    }

    auto* dlg = new QDialog(_board);
    // The dialog deletes itself on close, and _summary, a QPointer, then reads null.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(QStringLiteral("AI 总结"));
    dlg->setFixedSize(420, 200);
    dlg->move(_ball->_get_safe_dialog_position(dlg));
    auto* layout = new QVBoxLayout(dlg);
    auto* label = new QLabel(QStringLiteral("正在分析暂存记录..."), dlg);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 14px;"));
    layout->addWidget(label);
    auto* output = new QTextEdit(dlg);
    output->setReadOnly(true);
    output->hide();
    layout->addWidget(output);
    auto* close = new QPushButton(QStringLiteral("关闭"), dlg);
    close->hide();
    layout->addWidget(close);
    connect(close, &QPushButton::clicked, dlg, &QDialog::close);
    // _summary tracks only the latest dialog; an earlier one stays open on its own.
    _summary = dlg;
    dlg->show();

    // The answer may come after the dialog (or the whole CheckBoard) has gone.
    const QPointer<QDialog> target(dlg);
    // label, output and close are children of the dialog, so a live target also means they still
    // exist.
    const auto show_text = [target, label, output, close](const QString& text) {
        if (!target) return;
        label->hide();
        output->setPlainText(text);
        output->show();
        close->show();
    };
    // The work lambda holds its own copies of the service pointer and the logs. The success
    // handler turns an empty answer into a fallback text, the failure handler puts the message
    // after a prefix, and this object is passed as the job's context.
    _core.jobs().start(
        [service, logs]() -> QVariant { return QString::fromStdString(service->summarize_logs(logs)); },
        [show_text](const QVariant& result) {
            const QString text = result.toString();
            show_text(text.isEmpty() ? QStringLiteral("无法生成总结") : text);
        },
        [show_text](const QString& message) { show_text(QStringLiteral("总结失败：%1").arg(message)); },
        this);
#else
    // Without the model service compiled in, the action only warns.
    dialogs::warn(_board, QStringLiteral("提示"), QStringLiteral("AI 服务不可用"));
#endif
}

}  // namespace lumora::ui
