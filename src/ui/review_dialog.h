#pragma once
// The flashcard review opened from the ball: the due cards in passes (cards rated "again"
// come back after the rest of the pass), question first, then the answer and four ratings
// that reschedule the card in the store at once, and a summary at the end. From the same
// dialog the model turns pasted text into question-and-answer cards that can be saved.
//
// All review state lives here, so one dialog drives one review; the ball only keeps a
// pointer to the open dialog.
#include <QDialog>
#include <QString>
#include <array>
#include <vector>

#include "app/core_services.h"
#include "platform/json_file.h"
#include "storage/storage.h"

class QFont;
class QLabel;
class QPushButton;
class QTextBrowser;
class QWidget;

namespace lumora::ui {

class BaseFloatingBall;

struct GeneratedCard {
    QString question;
    QString answer;
};

// Whether narrow and wide letters ("iiii", "MMMM") take the same width in `font`.
bool looks_monospaced(const QFont& font);

// The cards in a model's reply. Members other than strings are written out as JSON text
// and missing ones are empty; an element that is not an object makes the whole reply
// unusable (throws std::runtime_error with the message shown to the user).
std::vector<GeneratedCard> generated_cards_from_reply(const json& reply);

// Where one generation shows its progress and then its result.
class FlashcardResultDialog : public QDialog {
    Q_OBJECT
  public:
    explicit FlashcardResultDialog(QWidget* parent);

    void show_cards(std::vector<GeneratedCard> cards);
    void show_error(const QString& message);

    const std::vector<GeneratedCard>& cards() const { return _cards; }
    // The Markdown source of the result view (empty until cards arrive).
    const QString& markdown() const { return _markdown; }
    static QString cards_markdown(const std::vector<GeneratedCard>& cards);

    QLabel* _status = nullptr;
    QTextBrowser* _result_view = nullptr;
    QPushButton* _save_button = nullptr;
    QPushButton* _close_button = nullptr;

  private:
    std::vector<GeneratedCard> _cards;
    QString _markdown;
};

class KnowledgeReviewDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* kRatingTexts[4] = {"重来", "困难", "良好", "简单"};
    static constexpr const char* kRatingColors[4] = {"#e74c3c", "#f39c12", "#27ae60", "#3498db"};

    // Loads the due cards of the core's store; begin() shows the first one. The ball is the
    // parent and places the dialogs; the model work goes through the core's job runner.
    KnowledgeReviewDialog(BaseFloatingBall* ball, app::CoreServices& core);

    void begin();
    // True once the last pass has ended and the summary is shown.
    bool at_summary() const { return _at_summary; }

    void _show_card();
    void _show_answer();
    // Records rating `value` (1 again, 2 hard, 3 good, 4 easy) for the card shown.
    void _rate(int value);
    void _show_summary();
    static QString summary_text(const std::vector<int>& ratings);

    // "AI 生成闪卡": asks for the text and the number of cards, then generates them on a
    // worker; the result goes to a FlashcardResultDialog.
    void _generate_flashcards();
    void _save_generated(FlashcardResultDialog* result);

    std::vector<storage::KnowledgeCard> _review_cards;
    std::vector<storage::KnowledgeCard> _review_again_cards;
    std::size_t _review_index = 0;
    bool _review_answer_shown = false;
    std::vector<int> _review_ratings;

    QLabel* _heading = nullptr;
    QLabel* _question_label = nullptr;  // "问题:", gone with the summary
    QLabel* _question = nullptr;
    QPushButton* _show_button = nullptr;
    QTextBrowser* _answer = nullptr;
    QWidget* _rating_row = nullptr;
    std::array<QPushButton*, 4> _rating_buttons{};
    QPushButton* _ai_button = nullptr;
    QPushButton* _close_button = nullptr;

  private:
    void _load_due_cards();

    BaseFloatingBall* _ball;
    app::CoreServices& _core;
    storage::Storage& _store;
    bool _at_summary = false;
};

}  // namespace lumora::ui
