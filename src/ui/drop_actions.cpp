// Files dropped on the ball: time plans, spreadsheets for the editor, code or text files that
// become knowledge cards, documents the chat is asked about, and pictures whose text the chat
// is asked about.
#include "ui/drop_actions.h"

#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextEdit>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "app/dropped_files.h"
#include "ui/dialog_seam.h"
#ifdef LUMORA_HAVE_AGENT_CHAT
#include "ui/windows_module.h"
#endif
#include "platform/text_util.h"
#include "platform/win32/win32.h"
#include "storage/time_plan_csv.h"
#include "ui/ball_base.h"

// handle() reports here, rather than in a dialog, any std::exception thrown while one dropped file
// is being processed.
Q_LOGGING_CATEGORY(lcDrops, "drops")

namespace lumora::ui {

namespace {

// Result codes of the CSV choice dialog; Esc and the close control give QDialog::Rejected.
constexpr int kCsvImport = 10;
// These codes stay clear of QDialog::Rejected (0) and Accepted (1), so ask_csv_choice can tell the
// three buttons apart from Esc or the close control.
constexpr int kCsvOpen = 11;
constexpr int kCsvCancel = 12;

// Plain text, so a file name with markup characters in it is shown as typed and not read as rich
// text.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The editor's command: "code", then "code.cmd", on the search path (and on Windows in the
// usual install folders).
QString find_vscode() {
    // The first name found on the search path wins; "code" is tried before "code.cmd".
    for (const char* name : {"code", "code.cmd"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) return found;
    }
    // Reached only when neither name is on the search path. The first install candidate is taken,
    // and an empty result makes open_in_vscode show its "not found" warning.
    const QStringList installed = win32::vscode_install_candidates();
    return installed.isEmpty() ? QString() : installed.first();
}

}  // namespace

DropActions::DropActions(BaseFloatingBall* ball, app::AppCore& core, Hooks hooks)
    : QObject(ball), _ball(ball), _core(core), _hooks(std::move(hooks)) {}

// Paths are handled one after another. Each file's modal dialogs finish before the next file
// starts, and the try block is per file, so an exception from one file is logged and the loop goes
// on.
void DropActions::handle(const QStringList& paths) {
    using app::DropKind;
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        try {
            // Only a CSV asks what to do first; a spreadsheet goes straight to the editor, and
            // code and text files both become cards.
            switch (app::drop_kind(path)) {
                case DropKind::Csv:
                    switch (ask_csv_choice(path)) {
                        case CsvChoice::Import:
                            import_time_plan(path);
                            break;
                        case CsvChoice::OpenInVSCode:
                            open_in_vscode(path);
                            break;
                        case CsvChoice::Cancel:
                            break;
                    }
                    break;
                case DropKind::Spreadsheet:
                    open_in_vscode(path);
                    break;
                case DropKind::Code:
                    // true marks the card as code, which picks the code library and its messages
                    // in import_file_as_card.
                    import_file_as_card(path, true);
                    break;
                case DropKind::Text:
                    import_file_as_card(path, false);
                    break;
#ifdef LUMORA_HAVE_AGENT_CHAT
                case DropKind::Document:
                    ask_chat_about_document(path);
                    break;
                case DropKind::Image:
                    recognize_image(path);
                    break;
#else
                // Documents and pictures are the chat's to answer, which this build does not carry.
                case DropKind::Document:
                // Without the chat, both kinds fall through to the Unsupported warning below.
                case DropKind::Image:
#endif
                case DropKind::Unsupported:
                    dialogs::warn(_ball, QStringLiteral("不支持"),
                                  QStringLiteral("不支持的文件类型：%1").arg(name));
                    break;
            }
        } catch (const std::exception& e) {
            // e.what() is logged with the full path. No dialog appears, so a failing file is
            // silent to the user.
            qCWarning(lcDrops).noquote() << QStringLiteral("处理拖入文件失败 %1: %2").arg(path, e.what());
        }
    }
}

#ifdef LUMORA_HAVE_AGENT_CHAT
void DropActions::ask_chat_about_document(const QString& path) {
    // "pdf" gives PDF; any other document extension is labelled Word.
    const QString kind =
        app::extension_of(path) == QLatin1String("pdf") ? QStringLiteral("PDF") : QStringLiteral("Word");
    // A missing hook or a null window ends this without any message.
    QWidget* chat = _hooks.open_chat ? _hooks.open_chat() : nullptr;
    if (!chat) return;
    // Both %1 take the kind, e.g. "PDF". The full path goes into the text so the chat can reach
    // the file. The prompt is only placed in the input box, not sent.
    QString prompt = QStringLiteral("我拖入了一个%1文件: %2\n请帮我分析这个%1文件").arg(kind, path);
    if (kind == QLatin1String("PDF")) prompt += QStringLiteral("（如需指定页码请告诉我）");
    windows_module().set_chat_input(chat, prompt);
}

void DropActions::recognize_image(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    // A range of 0..0 shows a busy bar with no progress, and the empty cancel text and
    // setCancelButton(nullptr) leave no cancel button. Only the job's outcome closes the note.
    auto* busy = new QProgressDialog(QStringLiteral("正在识别图片..."), QString(), 0, 0, _ball);
    busy->setWindowTitle(QStringLiteral("OCR 识别"));
    busy->setWindowModality(Qt::WindowModal);
    busy->setCancelButton(nullptr);
    // A minimum duration of 0 shows the note at once instead of after a delay.
    busy->setMinimumDuration(0);
    // Closing deletes the note, and the QPointer then reads null, so close_busy does nothing once
    // the note is already gone.
    busy->setAttribute(Qt::WA_DeleteOnClose);
    // Placed by the ball's rule directly, because the note is shown with show() and not through
    // dialogs::run.
    busy->move(_ball->_get_safe_dialog_position(busy));
    busy->show();
    QPointer<QProgressDialog> shown(busy);
    auto close_busy = [shown] {
        if (shown) shown->close();
    };
    // The sub-agent's own failures come back as a result; only what it throws is an error.
    app::ChatAgentSource* agent = &_core.agent_source();
    // The work captures only the agent pointer and the path by value, and touches no widget. Its
    // result is packed into a QVariantMap so it comes back as a single QVariant.
    auto recognize = [agent, path]() -> QVariant {
        const ai::OcrResult result = agent->recognize_image(path.toStdString());
        QVariantMap out;
        out[QStringLiteral("success")] = result.success;
        out[QStringLiteral("text")] = QString::fromStdString(result.text);
        out[QStringLiteral("error")] = QString::fromStdString(result.error.value_or(std::string()));
        return out;
    };
    // An empty error text becomes the generic "识别失败". The chat is opened only after a success, and
    // only then gets the file name and the text that was read.
    auto on_result = [this, name, close_busy](const QVariant& value) {
        close_busy();
        const QVariantMap result = value.toMap();
        if (!result.value(QStringLiteral("success")).toBool()) {
            QString error = result.value(QStringLiteral("error")).toString();
            if (error.isEmpty()) error = QStringLiteral("识别失败");
            dialogs::warn(_ball, QStringLiteral("识别失败"), error);
            return;
        }
        QWidget* chat = _hooks.open_chat ? _hooks.open_chat() : nullptr;
        if (!chat) return;
        windows_module().reply_to_dropped_image(chat, name, result.value(QStringLiteral("text")).toString());
    };
    // Receives what the worker threw, as text, and shows it after closing the note.
    auto on_error = [this, close_busy](const QString& error) {
        close_busy();
        dialogs::warn(_ball, QStringLiteral("识别失败"), QStringLiteral("OCR 识别出错：%1").arg(error));
    };
    _core.jobs().start(std::move(recognize), std::move(on_result), std::move(on_error), this);
}
#endif

DropActions::CsvChoice DropActions::ask_csv_choice(const QString& path) {
    // A stack dialog run modally. It is destroyed on return, so the button lambdas that capture
    // &dialog cannot run after it is gone.
    QDialog dialog(_ball);
    dialog.setWindowTitle(QStringLiteral("处理 CSV 文件"));
    // The size is fixed before the move, so the safe position is computed from the dialog's final
    // size.
    dialog.setFixedSize(340, 150);
    dialog.move(_ball->_get_safe_dialog_position(&dialog));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(plain_label(QStringLiteral("文件：%1").arg(QFileInfo(path).fileName()), &dialog));
    layout->addWidget(plain_label(QStringLiteral("请选择处理方式："), &dialog));
    auto* buttons = new QHBoxLayout();
    const std::pair<QString, int> choices[] = {{QStringLiteral("📅 导入时间规划"), kCsvImport},
                                               {QStringLiteral("📊 VSCode 打开"), kCsvOpen},
                                               {QStringLiteral("取消"), kCsvCancel}};
    for (const auto& [text, code] : choices) {
        auto* button = new QPushButton(text, &dialog);
        // Without auto-default, Enter does not press whichever button has focus; a choice takes an
        // explicit click.
        button->setAutoDefault(false);
        // Copied into a plain int because a structured binding cannot be captured by a lambda in
        // C++17.
        const int result = code;
        connect(button, &QPushButton::clicked, &dialog, [&dialog, result] { dialog.done(result); });
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    // dialogs::run places the dialog and runs it. kCsvOpen and Rejected both reach default; for
    // example, Esc returns 0 and counts as opening in the editor.
    switch (dialogs::run(&dialog)) {
        case kCsvImport:
            return CsvChoice::Import;
        case kCsvCancel:
            return CsvChoice::Cancel;
        default:
            return CsvChoice::OpenInVSCode;
    }
}

bool DropActions::import_time_plan(const QString& path) {
    // The same list is read by the import and saved by the writer lambda, so the file gets the
    // list as the import left it.
    tasks::ReminderList& reminders = _core.reminders();
    const tasks::CsvImportResult result = tasks::import_time_plan_from_csv(
        path, reminders,
        [this, &reminders](QString* error) { return _core.task_file().write(reminders, error); });
    const tasks::UiMessage& message = result.message;
    // Only Information and Warning are shown; a message of any other kind shows nothing.
    if (message.kind == tasks::UiMessage::Kind::Information)
        dialogs::inform(_ball, message.title, message.text);
    else if (message.kind == tasks::UiMessage::Kind::Warning)
        dialogs::warn(_ball, message.title, message.text);
    // The task manager is refreshed only when the plan was accepted; a refused import leaves it as
    // it was.
    if (result.accepted && _hooks.tasks_changed) _hooks.tasks_changed();
    return result.accepted;
}

void DropActions::open_in_vscode(const QString& path) {
    const QFileInfo info(path);
    // The existence check comes before the editor search, so a vanished file gets its own message.
    if (!info.exists()) {
        dialogs::warn(_ball, QStringLiteral("文件不存在"), QStringLiteral("文件未找到：%1").arg(path));
        return;
    }
    const QString name = info.fileName();
    QString program = find_vscode();
    if (program.isEmpty()) {
        dialogs::warn(
            _ball, QStringLiteral("VSCode 未找到"),
            QStringLiteral(
                "无法打开文件：%1\n\n请确认已安装 Visual Studio Code\n并将其添加到系统 PATH 环境变量。")
                .arg(name));
        return;
    }
    program = win32::program_without_cmd_shell(program);
    // A local QProcess is enough: startDetached starts an independent process, so destroying this
    // object at return does not end the editor.
    QProcess process;
    process.setProgram(program);
    // Absolute, so the argument can never read as an option of the editor.
    process.setArguments({info.absoluteFilePath()});
    // All three streams go to the null device, so the editor keeps none of this program's handles.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    win32::hide_console_window(process);
    // A failed start shows the file name and QProcess's error text.
    if (!process.startDetached()) {
        dialogs::warn(_ball, QStringLiteral("打开失败"),
                      QStringLiteral("无法打开：%1\n错误：%2").arg(name, process.errorString()));
    }
}

DropActions::QuestionTag DropActions::show_question_tag_dialog(const QString& filename, const QString&) {
    QDialog dialog(_ball);
    dialog.setWindowTitle(QStringLiteral("设置卡片信息"));
    // Size fixed before the move, as in the CSV dialog, so the position fits the final size.
    dialog.setFixedSize(480, 280);
    dialog.move(_ball->_get_safe_dialog_position(&dialog));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(plain_label(QStringLiteral("文件：%1").arg(filename), &dialog));
    layout->addWidget(plain_label(QStringLiteral("问题（将作为标题）："), &dialog));
    auto* question = new QTextEdit(&dialog);
    // Pasted rich text arrives as plain text, so the question is what toPlainText reads below.
    question->setAcceptRichText(false);
    question->setPlaceholderText(QStringLiteral("输入这个文件要复习的问题..."));
    layout->addWidget(question);
    auto* tag_row = new QHBoxLayout();
    tag_row->addWidget(plain_label(QStringLiteral("标签："), &dialog));
    auto* tag = new QLineEdit(&dialog);
    tag->setPlaceholderText(QStringLiteral("例如：algorithm, python, note"));
    tag_row->addWidget(tag);
    layout->addLayout(tag_row);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("确定"), &dialog);
    auto* cancel = new QPushButton(QStringLiteral("取消"), &dialog);
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // The defaults (accepted false, empty strings) are what a cancel or a close returns.
    QuestionTag result;
    if (dialogs::run(&dialog) != QDialog::Accepted) return result;
    result.accepted = true;
    // Both values are trimmed. The question may end up empty; only an empty tag is replaced.
    result.question = text::strip(question->toPlainText());
    result.tag = text::strip(tag->text());
    // An empty tag becomes storage::kUnassignedTag, which the success message then shows.
    if (result.tag.isEmpty()) result.tag = QString::fromUtf8(storage::kUnassignedTag);
    return result;
}

void DropActions::import_file_as_card(const QString& path, bool is_code) {
    const QString name = QFileInfo(path).fileName();
    // One template serves both the read error and the save error, so the user sees the same
    // wording for either step.
    const QString failure =
        is_code ? QStringLiteral("代码文件导入失败：%1") : QStringLiteral("文本导入失败：%1");
    QString content;
    QString error;
    // The file is read before the dialog, so an unreadable file fails before any question is
    // asked.
    if (!app::read_utf8_file(path, &content, &error)) {
        dialogs::warn(_ball, QStringLiteral("失败"), failure.arg(error));
        return;
    }
    const QuestionTag answer = show_question_tag_dialog(name, content);
    // A cancelled dialog ends here silently; nothing is stored.
    if (!answer.accepted) return;
    // The card gets the path, the content already read, the kind, and the dialog's answers; error
    // is filled on failure.
    if (!app::add_file_card(_core.store(), path, content, is_code, answer.question, answer.tag, &error)) {
        dialogs::warn(_ball, QStringLiteral("失败"), failure.arg(error));
        return;
    }
    // The title names the library the card went to, and the text shows the final tag, including
    // the unassigned one.
    dialogs::inform(_ball, is_code ? QStringLiteral("已存入代码库") : QStringLiteral("已存入文本库"),
                    QStringLiteral("文件：%1\n标签：%2").arg(name, answer.tag));
}

}  // namespace lumora::ui
