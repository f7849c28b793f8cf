// The chat's input: the box that grows with its text (Enter sends, Shift+Enter breaks the line,
// Esc stops the reply), the picture and send buttons beside it and the quick replies above.
#include "funcUI/chat_input.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "funcUI/agent_chat.h"
#include "platform/text_util.h"

// Declared here so the failure to fetch quick replies logs under the chat's own category.
Q_DECLARE_LOGGING_CATEGORY(lcAgentChat)

namespace lumora::ui {

using lumora::text::q;
using text::error_text;

// ---- input box --------------------------------------------------------------------------

ChatInput::ChatInput(QWidget* parent) : QPlainTextEdit(parent) {
    setMinimumHeight(MIN_HEIGHT);
    setMaximumHeight(MAX_HEIGHT);
    // The fixed height, not the layout, sizes the box; _adjust_height replaces it on every text
    // change, always within [MIN_HEIGHT, MAX_HEIGHT].
    setFixedHeight(MIN_HEIGHT);
    setPlaceholderText(QStringLiteral("输入消息... (Shift+Enter 换行)"));
    // Both bars start off so none takes width while the box still grows; _adjust_height turns the
    // vertical one on only at MAX_HEIGHT.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A 40 px box with a 2 px border keeps room for one line only with a small margin.
    document()->setDocumentMargin(2);
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInput::_adjust_height);
}

void ChatInput::keyPressEvent(QKeyEvent* event) {
    // Plain Enter is checked first, so only Enter with Shift reaches the next branch; Enter from
    // the keypad (Key_Enter) counts too, and Enter with Ctrl or Alt also sends.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & Qt::ShiftModifier)) {
        emit send_requested();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Inserting "\n" itself starts a new text block, which _adjust_height counts as at least
        // one line.
        textCursor().insertText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        emit stop_requested();
        event->accept();
        return;
    }
    // Every other key, typing included, keeps the base editor's behaviour.
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInput::_adjust_height() {
    // The flag makes a nested call return at once while this one is still resizing the box.
    if (_adjusting) return;
    _adjusting = true;
    // QPlainTextEdit's document counts lines; the layout gives pixels.
    const QFontMetrics fm(font());
    double doc_height = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        // A block whose layout has no lines yet still counts as one line, so an empty box is never
        // measured at zero.
        const int lines = b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
        doc_height += lines * fm.lineSpacing();
    }
    // The 12 px allowance plus twice the margin of 2 adds 16 px; with a line spacing of 17, one
    // line gives 33 and clamps to 40, three give 67, and eight give 152, which clamps to 150.
    const int h =
        std::clamp(int(doc_height) + 12 + int(document()->documentMargin() * 2), MIN_HEIGHT, MAX_HEIGHT);
    setFixedHeight(h);
    // Scrolling is only offered once the text no longer fits, that is when the height is clamped
    // at MAX_HEIGHT.
    setVerticalScrollBarPolicy(h >= MAX_HEIGHT ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    _adjusting = false;
}

// ---- the window's input area ----------------------------------------------------------

void AgentChatBubble::_build_input_area(QWidget* container, QVBoxLayout* layout) {
    // The quick-reply row goes into the layout before the input row, so it sits above it; it must
    // exist before _rebuild_quick_replies fills it.
    _quick_row = new QWidget(container);
    _quick_layout = new QHBoxLayout(_quick_row);
    _quick_layout->setContentsMargins(0, 0, 0, 0);
    _quick_layout->setSpacing(8);
    layout->addWidget(_quick_row);
    _rebuild_quick_replies();

    auto* input_row = new QHBoxLayout;
    input_row->setSpacing(10);
    _image_button = new QPushButton(QStringLiteral("🖼"), container);
    _image_button->setFixedSize(40, 40);
    _image_button->setToolTip(QStringLiteral("识别图片中的文字"));
    _image_button->setCursor(Qt::PointingHandCursor);
    _image_button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2a2a3e; border: 2px solid #45475a; border-radius: 20px; color: #89b4fa; "
        "font-size: 18px; }"
        "QPushButton:hover { background: #363652; border-color: #585b70; }"
        "QPushButton:pressed { background: #404060; }"));
    connect(_image_button, &QPushButton::clicked, this, &AgentChatBubble::_on_image_button);
    // Bottom alignment keeps the button level with the box's bottom edge while the box grows
    // upward.
    input_row->addWidget(_image_button, 0, Qt::AlignBottom);
    _input = new ChatInput(container);
    _input->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: #2a2a3e; border: 2px solid #45475a; border-radius: 20px; "
        "padding: 7px 20px; color: #cdd6f4; font-size: 14px; }"
        "QPlainTextEdit:focus { border-color: #89b4fa; background: #2d2d44; }"));
    // Enter in the box and a click on the send button both end in _send_message.
    connect(_input, &ChatInput::send_requested, this, &AgentChatBubble::_send_message);
    input_row->addWidget(_input, 1);
    _send_button = new QPushButton(QStringLiteral("▶"), container);
    _send_button->setFixedSize(44, 44);
    _send_button->setCursor(Qt::PointingHandCursor);
    _send_button->setStyleSheet(QStringLiteral(
        "QPushButton { border-radius: 22px; color: #1e1e2e; font-size: 16px; font-weight: bold; border: "
        "none; "
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #89b4fa, stop:1 #74c7ec); }"
        "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #9dc4ff, stop:1 "
        "#89d8f0); }"
        "QPushButton:pressed { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #b4befe, "
        "stop:1 #89b4fa); }"
        "QPushButton:disabled { background: #45475a; color: #6c7086; }"));
    // While a reply streams the button reads "停止" and stops it.
    connect(_send_button, &QPushButton::clicked, this, [this] {
        // While _turn or _ocr_job is set, the same button stops the work instead of sending.
        if (_turn || _ocr_job)
            _stop_reply();
        else
            _send_message();
    });
    connect(_input, &ChatInput::stop_requested, this, &AgentChatBubble::_stop_reply);
    input_row->addWidget(_send_button, 0, Qt::AlignBottom);
    layout->addLayout(input_row);
}

QList<QPushButton*> AgentChatBubble::quick_replies() const {
    // Only buttons parented directly to _quick_row are returned, which are the quick replies made
    // below.
    return _quick_row->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void AgentChatBubble::_rebuild_quick_replies() {
    // The old buttons go first; then every item left in the layout, including the stretch added
    // last time, is taken out and freed.
    for (QPushButton* b : quick_replies()) delete b;
    while (_quick_layout->count() > 0) delete _quick_layout->takeAt(0);
    const std::shared_ptr<ChatAgent> agent = _session->agent();
    // Without an agent the row stays empty.
    if (!agent) return;
    std::vector<std::string> starters;
    try {
        starters = agent->get_conversation_starters();
    } catch (const std::exception& e) {
        qCWarning(lcAgentChat).noquote() << QStringLiteral("获取快捷回复失败: %1").arg(error_text(e));
        // An agent that throws leaves the row empty, with only a warning logged.
        return;
    }
    int n = 0;
    for (const std::string& s : starters) {
        // The check runs before a button is made, so at most three appear; with five starters, the
        // fourth stops the loop.
        if (n++ == 3) break;
        const QString text = q(s);
        auto* button = new QPushButton(text, _quick_row);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(137, 180, 250, "
            "12), "
            "stop:1 rgba(116, 199, 236, 12)); color: #89b4fa; font-size: 12px; "
            "border: 1px solid rgba(137, 180, 250, 25); border-radius: 14px; padding: 6px 12px; }"
            "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgba(137, 180, "
            "250, 25), "
            "stop:1 rgba(116, 199, 236, 25)); border: 1px solid rgba(137, 180, 250, 128); }"));
        // The text is captured by value, so the lambda holds its own QString.
        connect(button, &QPushButton::clicked, this, [this, text] { _on_quick_reply(text); });
        _quick_layout->addWidget(button);
    }
    // The stretch after the buttons packs them at the left.
    _quick_layout->addStretch();
}

void AgentChatBubble::_on_quick_reply(const QString& text) {
    _input->setPlainText(text);
    _input->setFocus();
    QTextCursor cursor = _input->textCursor();
    // The cursor lands on the first "...", so the user types in place of it; "Explain ... to me"
    // puts it at 8, and text without "..." puts it at the end.
    const int dots = text.indexOf(QStringLiteral("..."));
    cursor.setPosition(dots >= 0 ? dots : text.size());
    _input->setTextCursor(cursor);
}

void AgentChatBubble::set_input_text(const QString& text) {
    _input->setPlainText(text);
    _input->setFocus();
    // Unlike a quick reply, text set from outside leaves the cursor at its end.
    _input->moveCursor(QTextCursor::End);
}

void AgentChatBubble::_animate_send_button() {
    const QRect g = _send_button->geometry();
    // The animation is parented to the button and freed on stop; over 100 ms a 44×44 button
    // shrinks by 2 px per side to 40×40 at 50 ms, then returns.
    auto* anim = new QPropertyAnimation(_send_button, "geometry", _send_button);
    anim->setDuration(100);
    anim->setStartValue(g);
    anim->setKeyValueAt(0.5, g.adjusted(2, 2, -2, -2));
    anim->setEndValue(g);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace lumora::ui
