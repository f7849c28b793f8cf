#pragma once
// The colourful willingness slider of the reminder popup: the value jumps to wherever the
// pointer presses and follows it while dragging.
#include <QSlider>

namespace lumora::ui {

class WillSlider : public QSlider {
    Q_OBJECT
  public:
    explicit WillSlider(QWidget* parent = nullptr);

    // Value for a pointer at window x, by the slider's track rule.
    int value_at(int x) const;
    QColor handle_color() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEvent* event) override;

  private:
    bool _dragging = false;
};

}  // namespace lumora::ui
