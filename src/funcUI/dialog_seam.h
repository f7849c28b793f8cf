#pragma once
// Every prompt and message box of the windows goes through these functions, so tests can
// answer them (install a DialogResponder) instead of blocking on a modal dialog.
#include <QString>
#include <QStringList>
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

}  // namespace dialogs
}  // namespace lumora::ui
