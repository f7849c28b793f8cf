#pragma once
// Every prompt and message box of the windows goes through these functions, so tests can
// answer them (install a DialogResponder) instead of blocking on a modal dialog.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace lumora::ui {

enum class MessageKind { Information, Warning, Critical };

class DialogResponder {
  public:
    virtual ~DialogResponder() = default;
    // nullopt: cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial) = 0;
    // The index of the chosen item, or nullopt when cancelled.
    virtual std::optional<int> ask_choice(QWidget* parent, const QString& title, const QString& label,
                                          const QStringList& items, int current) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) = 0;
    virtual void message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) = 0;
    // Runs a window's own modal dialog; returns its result code (QDialog::Accepted/Rejected).
    virtual int run_dialog(QDialog* dialog) = 0;
    // A text prompt that does not block its caller. Test responders answer at once, so the
    // default hands the synchronous answer straight to the callback.
    virtual void ask_text_async(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial, std::function<void(std::optional<QString>)> done) {
        done(ask_text(parent, title, label, initial));
    }
};

// Installs a responder (nullptr restores the real dialogs). The caller keeps ownership.
void set_dialog_responder(DialogResponder* responder);

namespace dialogs {

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial = QString());
std::optional<int> ask_choice(QWidget* parent, const QString& title, const QString& label,
                              const QStringList& items, int current = 0);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes = false);
void inform(QWidget* parent, const QString& title, const QString& text);
void warn(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
int run(QDialog* dialog);

// Opens a text prompt without a nested event loop (window-modal over `parent`) and returns
// at once; `done` runs exactly once, with the text, or nullopt when cancelled or when the
// prompt went away with its parent.
void ask_text_async(QWidget* parent, const QString& title, const QString& label, const QString& initial,
                    std::function<void(std::optional<QString>)> done);

}  // namespace dialogs
}  // namespace lumora::ui
