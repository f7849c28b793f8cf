#pragma once
// The popup of a due reminder: what is due, and a slider on which the user says how willing
// they are to do it. It closes itself after a minute; however it closes, it reports the
// answer once (answered), and the ball records it.
#include <QDialog>
#include <QString>

#include "platform/json_file.h"

class QLabel;
class QPushButton;
class QTimer;

namespace lumora::ui {

class WillSlider;

class ReminderPopup : public QDialog {
    Q_OBJECT
  public:
    static constexpr int COUNTDOWN_SECONDS = 60;
    static constexpr int MAX_WILLINGNESS = 5;

    // `reminder` is the record as it was when it fell due (its scheduled time is shown).
    explicit ReminderPopup(const json& reminder, QWidget* parent = nullptr);

    const QString& reminder_time() const { return _reminder_time; }
    const QString& content() const { return _content; }
    // The value the popup answers with: the released slider value, or 0 when no choice was
    // fixed.
    int answer() const { return _fixed ? _fixed_value : 0; }
    bool choice_fixed() const { return _fixed; }
    int seconds_left() const { return _seconds_left; }

    // The label colour for a willingness value (0..5).
    static QColor value_colour(int value);

    // One second of the countdown; at zero the popup closes.
    void _on_countdown_tick();

    WillSlider* slider = nullptr;
    QLabel* value_label = nullptr;
    QLabel* countdown_label = nullptr;
    QPushButton* ok_button = nullptr;
    QTimer* countdown_timer = nullptr;

  signals:
    // Emitted once, when the popup closes by any means.
    void answered(int value);

  public slots:
    void done(int result) override;

  private:
    void _on_value_changed(int value);
    void _on_slider_released();

    QString _reminder_time;
    QString _content;
    int _seconds_left = COUNTDOWN_SECONDS;
    bool _fixed = false;
    int _fixed_value = 0;
    bool _answered = false;
};

}  // namespace lumora::ui
