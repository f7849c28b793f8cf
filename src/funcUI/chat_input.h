#pragma once
// The chat's input box: it grows with its text up to MAX_HEIGHT; Enter sends, Shift+Enter
// breaks the line, Esc stops the reply under way.
#include <QPlainTextEdit>

namespace lumora::ui {

class ChatInput : public QPlainTextEdit {
    Q_OBJECT
  public:
    static constexpr int MIN_HEIGHT = 40;
    static constexpr int MAX_HEIGHT = 150;
    explicit ChatInput(QWidget* parent = nullptr);

  signals:
    void send_requested();
    // Esc: stop the reply under way.
    void stop_requested();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void _adjust_height();
    bool _adjusting = false;
};

}  // namespace lumora::ui
