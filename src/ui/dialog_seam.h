#pragma once
// Every prompt and message box of the windows goes through these functions, so tests can
// answer them (install a DialogResponder) instead of blocking on a modal dialog.
#include <QMessageBox>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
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

// Where dialogs go. The ball installs its safe-position rule here: given the size a dialog
// takes on screen (window frame included), the top-left for it. `owner` identifies the
// installer, so only it can take the rule away again. Without a placer Qt places dialogs.
using DialogPlacer = std::function<std::optional<QPoint>(QSize frame_size)>;
void set_dialog_placer(const void* owner, DialogPlacer placer);
void clear_dialog_placer(const void* owner);

namespace dialogs {

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial = QString());
std::optional<int> ask_choice(QWidget* parent, const QString& title, const QString& label,
                              const QStringList& items, int current = 0);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes = false);
void inform(QWidget* parent, const QString& title, const QString& text);
void warn(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
// Places the dialog (see set_dialog_placer), then runs it modally.
int run(QDialog* dialog);

// Moves a top-level window where the installed placer puts a window of its size; nothing
// without a placer. Every dialog and message box of the seam goes through here; windows
// shown without the seam call it before show().
void place(QWidget* window);

// The size `window` will take on screen with its frame: its size once shown or resized, else
// the size its layout asks for, plus a title bar and borders when the window has a frame
// and the window manager has not told them yet.
QSize expected_frame_size(const QWidget* window);

// A message box as the seam shows it: plain text, a width that keeps its title whole, placed
// by the placer when it is shown.
std::unique_ptr<QMessageBox> make_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button);

// Opens a text prompt without a nested event loop (window-modal over `parent`) and returns
// at once; `done` runs exactly once, with the text, or nullopt when cancelled or when the
// prompt went away with its parent.
void ask_text_async(QWidget* parent, const QString& title, const QString& label, const QString& initial,
                    std::function<void(std::optional<QString>)> done);

}  // namespace dialogs
}  // namespace lumora::ui
