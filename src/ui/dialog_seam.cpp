#include "ui/dialog_seam.h"

#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpacerItem>
#include <memory>
#include <utility>

namespace lumora::ui {
namespace {

DialogResponder* g_responder = nullptr;
const void* g_placer_owner = nullptr;
DialogPlacer g_placer;

// Room for a title bar and borders that the window manager adds around a window it has not
// framed yet; generous rather than short, so a dialog near the bottom edge keeps its buttons
// on the screen.
constexpr int kFrameSides = 2 * 4;
constexpr int kFrameTopBottom = 32 + 4;

bool has_frame(const QWidget* w) {
    const Qt::WindowFlags flags = w->windowFlags();
    const Qt::WindowType type = w->windowType();
    return !(flags & Qt::FramelessWindowHint) && type != Qt::ToolTip && type != Qt::Popup &&
           type != Qt::SplashScreen;
}

// Places a dialog when it is shown: only then is the size of a laid-out dialog final.
class PlaceOnShow : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            dialogs::place(static_cast<QWidget*>(watched));
        return false;
    }
};

// Width that keeps a window title whole beside the title bar's buttons.
int title_width(const QWidget* window, const QString& title) {
    QFont font = window->font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + 120;
}

void place_on_show(QWidget* window) {
    if (window->findChild<PlaceOnShow*>(QString(), Qt::FindDirectChildrenOnly)) return;
    window->installEventFilter(new PlaceOnShow(window));
}

// A message box sets its own size as it is shown, so it is placed after that.
class SeamMessageBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        dialogs::place(this);
    }
};

// Texts carry user content (task names, file names): never let Qt guess they are HTML.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    return dialogs::make_box(parent, icon, title, text, buttons, default_button)->exec();
}

}  // namespace

void set_dialog_responder(DialogResponder* responder) {
    g_responder = responder;
}

void set_dialog_placer(const void* owner, DialogPlacer placer) {
    g_placer_owner = owner;
    g_placer = std::move(placer);
}

void clear_dialog_placer(const void* owner) {
    if (g_placer_owner != owner) return;
    g_placer_owner = nullptr;
    g_placer = nullptr;
}

namespace dialogs {

QSize expected_frame_size(const QWidget* window) {
    if (!window) return QSize();
    QSize size = window->size();
    if (!window->isVisible() && !window->testAttribute(Qt::WA_Resized))
        size = window->sizeHint().expandedTo(window->minimumSize()).boundedTo(window->maximumSize());
    if (!has_frame(window)) return size;
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    if (window->isVisible() && frame.size() != inner.size()) return size + (frame.size() - inner.size());
    return size + QSize(kFrameSides, kFrameTopBottom);
}

void place(QWidget* window) {
    if (!g_placer || !window || !window->isWindow()) return;
    if (const auto at = g_placer(expected_frame_size(window))) window->move(*at);
}

std::unique_ptr<QMessageBox> make_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton default_button) {
    auto box = std::make_unique<SeamMessageBox>(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(default_button);
    // A message box is as wide as its text, and the window manager elides a longer title
    // ("已存…本库"). A spacer as wide as the title, its buttons and the icon keeps it whole.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(
            new QSpacerItem(title_width(box.get(), title), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
            grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial) {
    if (g_responder) return g_responder->ask_text(parent, title, label, initial);
    QInputDialog dlg(parent);
    dlg.setWindowTitle(title);
    dlg.setLabelText(label);
    dlg.setInputMode(QInputDialog::TextInput);
    dlg.setTextValue(initial);
    dlg.setMinimumWidth(title_width(&dlg, title));
    place_on_show(&dlg);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return dlg.textValue();
}

std::optional<int> ask_choice(QWidget* parent, const QString& title, const QString& label,
                              const QStringList& items, int current) {
    if (g_responder) return g_responder->ask_choice(parent, title, label, items, current);
    QInputDialog dlg(parent);
    dlg.setWindowTitle(title);
    dlg.setLabelText(label);
    dlg.setComboBoxItems(items);
    dlg.setComboBoxEditable(false);
    if (current >= 0 && current < items.size()) dlg.setTextValue(items[current]);
    dlg.setMinimumWidth(title_width(&dlg, title));
    place_on_show(&dlg);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    // Equal labels are possible: the combo box knows which one was picked, the text does not.
    if (auto* combo = dlg.findChild<QComboBox*>()) return combo->currentIndex();
    const int index = items.indexOf(dlg.textValue());
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) {
    if (g_responder) return g_responder->ask_yes_no(parent, title, text, default_yes);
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
    // Placed now (a responder sees where it would go) and again when shown, at its final size.
    place(dialog);
    if (g_responder) return g_responder->run_dialog(dialog);
    place_on_show(dialog);
    return dialog->exec();
}

void ask_text_async(QWidget* parent, const QString& title, const QString& label, const QString& initial,
                    std::function<void(std::optional<QString>)> done) {
    if (g_responder) return g_responder->ask_text_async(parent, title, label, initial, std::move(done));
    auto* dlg = new QInputDialog(parent);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    place_on_show(dlg);
    dlg->setWindowTitle(title);
    dlg->setLabelText(label);
    dlg->setInputMode(QInputDialog::TextInput);
    dlg->setTextValue(initial);
    dlg->setMinimumWidth(title_width(dlg, title));
    // Shared by both ends so the answer is given once: on finish, or (cancelled) when the
    // prompt is destroyed first.
    auto pending = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, pending](int result) {
        auto callback = std::exchange(*pending, nullptr);
        if (!callback) return;
        if (result == QDialog::Accepted)
            callback(dlg->textValue());
        else
            callback(std::nullopt);
    });
    QObject::connect(dlg, &QObject::destroyed, [pending] {
        if (auto callback = std::exchange(*pending, nullptr)) callback(std::nullopt);
    });
    dlg->open();
}

}  // namespace dialogs
}  // namespace lumora::ui
