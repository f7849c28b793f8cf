/*
 * Sends every prompt and message box through one switch. When a DialogResponder has been
 * installed, each dialogs:: function hands its arguments to it and returns its answer; otherwise
 * it builds and runs the real Qt dialog. The responder pointer is module-wide state that is read
 * on every call, so installing or clearing it affects every later prompt. Blocking prompts return
 * their answer directly, while ask_text_async opens the prompt and reports the answer through a
 * callback.
 */
#include "funcUI/dialog_seam.h"

#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <memory>
#include <utility>

namespace lumora::ui {
namespace {

// Null means the real Qt dialogs are shown. The pointer is stored as given and is never deleted
// here.
DialogResponder* g_responder = nullptr;

// Texts carry user content (task names, file names): never let Qt guess they are HTML.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    // exec() blocks in a nested event loop and returns the StandardButton that closed the box,
    // which callers compare with Yes.
    return box.exec();
}

}  // namespace

void set_dialog_responder(DialogResponder* responder) {
    g_responder = responder;
}

namespace dialogs {

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial) {
    // When a responder is installed it answers instead of the dialog. The same check opens every
    // function below, so no window is shown while one is set.
    if (g_responder) return g_responder->ask_text(parent, title, label, initial);
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // Cancelling or closing the window leaves ok false, so the result is nullopt even if the field
    // held text.
    if (!ok) return std::nullopt;
    return text;
}

std::optional<int> ask_choice(QWidget* parent, const QString& title, const QString& label,
                              const QStringList& items, int current) {
    if (g_responder) return g_responder->ask_choice(parent, title, label, items, current);
    QInputDialog dlg(parent);
    dlg.setWindowTitle(title);
    dlg.setLabelText(label);
    dlg.setComboBoxItems(items);
    dlg.setComboBoxEditable(false);
    // An out-of-range current, such as -1 or items.size(), leaves Qt's own first selection in
    // place.
    if (current >= 0 && current < items.size()) dlg.setTextValue(items[current]);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    // Equal labels are possible: the combo box knows which one was picked, the text does not.
    if (auto* combo = dlg.findChild<QComboBox*>()) return combo->currentIndex();
    // Used only when no combo box is found. It takes the first item with equal text, so duplicate
    // labels resolve to the earlier index.
    const int index = items.indexOf(dlg.textValue());
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) {
    if (g_responder) return g_responder->ask_yes_no(parent, title, text, default_yes);
    // default_yes only decides which button Enter triggers. Any answer other than Yes, including
    // closing the box, counts as false.
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    default_yes ? QMessageBox::Yes : QMessageBox::No) == QMessageBox::Yes;
}

void inform(QWidget* parent, const QString& title, const QString& text) {
    if (g_responder) return g_responder->message(parent, MessageKind::Information, title, text);
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void warn(QWidget* parent, const QString& title, const QString& text) {
    if (g_responder) return g_responder->message(parent, MessageKind::Warning, title, text);
    show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (g_responder) return g_responder->message(parent, MessageKind::Critical, title, text);
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

int run(QDialog* dialog) {
    if (g_responder) return g_responder->run_dialog(dialog);
    return dialog->exec();
}

void ask_text_async(QWidget* parent, const QString& title, const QString& label, const QString& initial,
                    std::function<void(std::optional<QString>)> done) {
    if (g_responder) return g_responder->ask_text_async(parent, title, label, initial, std::move(done));
    // The prompt is allocated on the heap because the function returns before the answer arrives.
    // WA_DeleteOnClose frees it once it closes.
    auto* dlg = new QInputDialog(parent);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(title);
    dlg->setLabelText(label);
    dlg->setInputMode(QInputDialog::TextInput);
    dlg->setTextValue(initial);
    // Shared by both ends so the answer is given once: on finish, or (cancelled) when the
    // prompt is destroyed first.
    auto pending = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, pending](int result) {
        // Taking the callback out of the shared slot leaves an empty function there. Any later
        // attempt, here or in the destroyed handler, then does nothing.
        auto callback = std::exchange(*pending, nullptr);
        if (!callback) return;
        if (result == QDialog::Accepted)
            callback(dlg->textValue());
        else
            callback(std::nullopt);
    });
    // This connection has no context object, so it still runs while the prompt is being torn down,
    // for example with its parent. After a normal finish it finds the slot empty.
    QObject::connect(dlg, &QObject::destroyed, [pending] {
        if (auto callback = std::exchange(*pending, nullptr)) callback(std::nullopt);
    });
    dlg->open();
}

}  // namespace dialogs
}  // namespace lumora::ui
