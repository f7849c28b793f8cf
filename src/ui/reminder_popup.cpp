/*
 * Builds the popup for a due reminder. It shows the scheduled time, the content and an optional
 * detail as plain-text labels, a 0..5 willingness slider whose label recolours as it moves, and a
 * one-minute countdown. The first slider release fixes the answer and disables the slider. The OK
 * button accepts, and the countdown rejects at zero. Every way of closing goes through done(),
 * which stops the timer and emits answered once, with the fixed value or 0 when the slider was
 * never released.
 */
#include "ui/reminder_popup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <array>

#include "storage/task_file.h"
#include "ui/will_slider.h"

namespace lumora::ui {

namespace {

QLabel* plain_label(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Reminder texts come from the user or a dropped file: never let Qt read them as HTML.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

QString countdown_text(int seconds) {
    return QStringLiteral("%1秒后自动关闭").arg(seconds);
}

}  // namespace

// The six entries belong to slider values 0 to MAX_WILLINGNESS in order. qBound clamps first, so
// -2 gets the first colour, 9 gets the last, and the index never leaves the array.
QColor ReminderPopup::value_colour(int value) {
    static const std::array<const char*, MAX_WILLINGNESS + 1> colours{"#e74c3c", "#e67e22", "#f39c12",
                                                                      "#2ecc71", "#27ae60", "#1abc9c"};
    return QColor(QString::fromLatin1(colours[static_cast<size_t>(qBound(0, value, MAX_WILLINGNESS))]));
}

ReminderPopup::ReminderPopup(const json& reminder, QWidget* parent) : QDialog(parent) {
    _reminder_time = tasks::str(reminder, "time");
    _content = tasks::str(reminder, "content");
    const QString detail = tasks::str(reminder, "detail");

    setWindowTitle(QStringLiteral("⏰ 提醒"));
    setFixedSize(420, 320);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(18, 14, 18, 14);

    layout->addWidget(plain_label(QStringLiteral("提醒时间：%1").arg(_reminder_time),
                                  QStringLiteral("color: #888; font-size: 11px;"), this));
    auto* content = plain_label(_content, QStringLiteral("font-size: 16px; font-weight: bold;"), this);
    content->setWordWrap(true);
    layout->addWidget(content);
    // An empty or missing detail adds no label, and the stretch below takes its room.
    if (!detail.isEmpty()) {
        auto* detail_label = plain_label(detail, QStringLiteral("font-size: 13px; color: #555;"), this);
        detail_label->setWordWrap(true);
        layout->addWidget(detail_label);
    }
    layout->addStretch();

    auto* will = new QVBoxLayout();
    will->setSpacing(6);
    auto* hint = plain_label(QStringLiteral("拖动滑块表示您对任务的意愿程度："),
                             QStringLiteral("color: #666; font-size: 12px;"), this);
    hint->setAlignment(Qt::AlignCenter);
    will->addWidget(hint);
    auto* ends = new QHBoxLayout();
    ends->addWidget(
        plain_label(QStringLiteral("不想做"), QStringLiteral("color: #e74c3c; font-size: 10px;"), this));
    ends->addStretch();
    ends->addWidget(
        plain_label(QStringLiteral("立刻去做!"), QStringLiteral("color: #27ae60; font-size: 10px;"), this));
    will->addLayout(ends);
    // The slider starts at 0, the same value answer() gives when no choice was fixed.
    slider = new WillSlider(this);
    slider->setRange(0, MAX_WILLINGNESS);
    slider->setValue(0);
    will->addWidget(slider);
    value_label = plain_label(QStringLiteral("意愿值：0"),
                              QStringLiteral("font-size: 13px; font-weight: bold; color: #888;"), this);
    value_label->setAlignment(Qt::AlignCenter);
    will->addWidget(value_label);
    layout->addLayout(will);

    auto* bottom = new QHBoxLayout();
    countdown_label =
        plain_label(countdown_text(COUNTDOWN_SECONDS), QStringLiteral("color: #aaa; font-size: 11px;"), this);
    bottom->addWidget(countdown_label);
    bottom->addStretch();
    ok_button = new QPushButton(QStringLiteral("知道了"), this);
    ok_button->setMinimumHeight(35);
    bottom->addWidget(ok_button);
    layout->addLayout(bottom);

    connect(slider, &QSlider::valueChanged, this, &ReminderPopup::_on_value_changed);
    connect(slider, &QSlider::sliderReleased, this, &ReminderPopup::_on_slider_released);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);

    // The timer is a child of the popup and starts here, so the minute runs from construction
    // rather than from when the popup is shown.
    countdown_timer = new QTimer(this);
    countdown_timer->setInterval(1000);
    connect(countdown_timer, &QTimer::timeout, this, &ReminderPopup::_on_countdown_tick);
    countdown_timer->start();
}

// The label follows every slider movement, but only the value at release becomes the answer.
void ReminderPopup::_on_value_changed(int value) {
    value_label->setText(QStringLiteral("意愿值：%1").arg(value));
    value_label->setStyleSheet(
        QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(value_colour(value).name()));
}

// Only the first release counts: the value is kept and the slider disabled, so later drags cannot
// change the answer.
void ReminderPopup::_on_slider_released() {
    if (_fixed) return;
    _fixed = true;
    _fixed_value = slider->value();
    slider->setEnabled(false);
}

void ReminderPopup::_on_countdown_tick() {
    // Ticks after zero do nothing. From 60, the sixtieth tick shows 0, stops the timer and
    // rejects, which closes the popup through done().
    if (_seconds_left <= 0) return;
    --_seconds_left;
    countdown_label->setText(countdown_text(_seconds_left));
    if (_seconds_left == 0) {
        countdown_timer->stop();
        reject();
    }
}

// The timer is stopped first so that no later tick reaches reject() on a closed popup. The
// _answered flag makes answered fire only once even if done() is called again.
void ReminderPopup::done(int result) {
    countdown_timer->stop();
    QDialog::done(result);
    if (_answered) return;
    _answered = true;
    emit answered(answer());
}

}  // namespace lumora::ui
