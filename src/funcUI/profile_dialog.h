/*
 * Declares a dialog whose editors and buttons are all reachable through const accessors, so other
 * code can fill, read or press them without walking the layout. Its handlers _on_save and _on_skip
 * are public, and profile_saved is the signal for listeners to connect to.
 */
#pragma once
// The personalisation dialog: the user's profile and the ball's persona, which the agent
// writes into its system prompt.
#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace lumora::ui {

class ProfileDialog : public QDialog {
    Q_OBJECT
  public:
    // first_run defaults to false and is kept in _first_run. Each widget pointer below is
    // default-initialised to null, so an accessor returns null until the pointer is set.
    ProfileDialog(QWidget* parent = nullptr, bool first_run = false);

    QLineEdit* nickname_edit() const { return _nickname; }
    QPlainTextEdit* hobbies_edit() const { return _hobbies; }
    QPlainTextEdit* goals_edit() const { return _goals; }
    QLineEdit* name_edit() const { return _name; }
    QLineEdit* identity_edit() const { return _identity; }
    QPlainTextEdit* personality_edit() const { return _personality; }
    QPlainTextEdit* speak_style_edit() const { return _speak_style; }
    QPushButton* skip_button() const { return _skip_btn; }
    QPushButton* save_button() const { return _save_btn; }

    void _on_save();
    void _on_skip();

  signals:
    void profile_saved();

  private:
    bool _first_run;
    QLineEdit* _nickname = nullptr;
    QPlainTextEdit* _hobbies = nullptr;
    QPlainTextEdit* _goals = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _identity = nullptr;
    QPlainTextEdit* _personality = nullptr;
    QPlainTextEdit* _speak_style = nullptr;
    QPushButton* _skip_btn = nullptr;
    QPushButton* _save_btn = nullptr;
};

}  // namespace lumora::ui
