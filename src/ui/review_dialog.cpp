/*
 * Builds the flashcard review dialog and the dialog that shows model-generated cards. The review
 * reads the due cards from the store, and begin() shows the first. _show_answer reveals the answer
 * and rating row, and _rate reschedules the card in the store, records the rating and queues cards
 * rated 1 for a later pass, until _show_summary counts the ratings. Generation asks for text and a
 * count, runs the model call and reply parsing on the core's job runner, and fills a
 * FlashcardResultDialog. Its save button sends the cards to _save_generated, which stores them and
 * reloads the due cards.
 */
#include "ui/review_dialog.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

#include "app/job_runner.h"
#include "platform/text_util.h"
#include "ui/ball_base.h"
#include "ui/dialog_seam.h"

#ifdef LUMORA_HAVE_LLM_SERVICE
#include "api/model_tasks.h"
#endif

// Failed generations are logged as warnings under this category.
Q_LOGGING_CATEGORY(lcReview, "floating_ball.review")

namespace lumora::ui {

namespace {

const char* const kHeadingStyle = "font-size:16px; font-weight:bold;";
const char* const kQuestionStyle =
    "background:#2c3e50; color:white; padding:10px; border-radius:6px;font-size:16px; min-height:60px;";
const char* const kSummaryStyle =
    "background:#27ae60; color:white; padding:10px; border-radius:6px; font-size:14px;";
// Styles the answer browser and thins its horizontal scroll bar.
const char* const kAnswerStyle =
    "QTextBrowser { background:#34495e; color:#ecf0f1; padding:10px; border-radius:6px; font-size:16px;"
    " min-height:40px; }"
    " QScrollBar:horizontal { height:4px; background:#567; }";
// %1 receives one colour from kRatingColors for each rating button.
const char* const kRatingStyle =
    "background:%1; color:white; font-size:14px; font-weight:bold;padding:8px 16px; border-radius:4px;";

// Message of the exception that generated_cards_from_reply throws for a reply that is not an array
// of objects.
const char* const kBadReply = "模型返回的卡片格式不正确";

using lumora::text::q;

}  // namespace

// What the reader sees: narrow and wide letters take the same room. (QFontInfo::fixedPitch
// is not that: Qt calls some monospaced faces, Noto Sans Mono among them, proportional.)
bool looks_monospaced(const QFont& font) {
    // Four narrow and four wide letters measure the same only when every glyph has one advance; in
    // a proportional face "iiii" comes out much narrower than "MMMM".
    const QFontMetrics m(font);
    return m.horizontalAdvance(QStringLiteral("iiii")) == m.horizontalAdvance(QStringLiteral("MMMM"));
}

namespace {

// The desktop's fixed-width font; without a desktop theme Qt offers a proportional one
// there, so fontconfig's monospace alias is asked for instead.
QFont code_font(const QFont& base) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!looks_monospaced(f)) {
        // The fallback keeps the size and other settings of `base` and only swaps the family and
        // hints; it is not measured again, so the result can still be proportional.
        f = base;
        f.setFamily(QStringLiteral("monospace"));
        f.setStyleHint(QFont::TypeWriter);
        f.setFixedPitch(true);
    }
    return f;
}

// A missing or null member gives an empty string, a string member gives its text, and anything
// else gives its JSON text, so {"answer": 42} yields "42".
QString member_text(const json& card, const char* key) {
    const auto it = card.find(key);
    if (it == card.end() || it->is_null()) return QString();
    if (it->is_string()) return q(it->get<std::string>());
    return q(jsonfile::dump(*it, -1));
}

// Model output is shown as Markdown, but raw HTML in it stays text and only web and mail
// links are followed.
void follow_safe_links(QTextBrowser* view) {
    // With link following off, the browser never navigates by itself. Every click goes to the
    // handler below, which hands http, https and mailto URLs to the desktop and ignores all other
    // schemes. The view is the connection's context, so the connection ends with it.
    view->setOpenLinks(false);
    QObject::connect(view, &QTextBrowser::anchorClicked, view, [](const QUrl& url) {
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
            scheme == QLatin1String("mailto"))
            QDesktopServices::openUrl(url);
    });
}

}  // namespace

std::vector<GeneratedCard> generated_cards_from_reply(const json& reply) {
    // All or nothing: a non-array reply, or any element that is not an object, throws, and the
    // cards read before it are discarded. An empty array returns no cards and is not an error.
    if (!reply.is_array()) throw std::runtime_error(kBadReply);
    std::vector<GeneratedCard> cards;
    cards.reserve(reply.size());
    for (const json& element : reply) {
        if (!element.is_object()) throw std::runtime_error(kBadReply);
        cards.push_back({member_text(element, "question"), member_text(element, "answer")});
    }
    return cards;
}

// ---------------------------------------------------------------- generation result

FlashcardResultDialog::FlashcardResultDialog(QWidget* parent) : QDialog(parent) {
    // Only the status line shows at first; show_cards or show_error reveals the result view and
    // the buttons.
    setWindowTitle(QStringLiteral("AI 生成中..."));
    resize(520, 400);
    auto* layout = new QVBoxLayout(this);
    _status = new QLabel(QStringLiteral("正在分析文本，提取知识点..."), this);
    _status->setAlignment(Qt::AlignCenter);
    layout->addWidget(_status);
    _result_view = new QTextBrowser(this);
    _result_view->setReadOnly(true);
    follow_safe_links(_result_view);
    _result_view->hide();
    layout->addWidget(_result_view, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    _save_button = new QPushButton(QStringLiteral("保存全部到知识库"), this);
    _save_button->hide();
    buttons->addWidget(_save_button);
    _close_button = new QPushButton(QStringLiteral("关闭"), this);
    _close_button->hide();
    connect(_close_button, &QPushButton::clicked, this, &QDialog::close);
    buttons->addWidget(_close_button);
    layout->addLayout(buttons);
}

// Cards are numbered from 1 and each block ends with a rule, so two cards give "## 卡片 1 … ---" and
// "## 卡片 2 … ---" joined by a newline. The two-argument arg() fills %2 and %3 in one pass, so a
// "%3" typed inside a question stays as written and does not receive the answer.
QString FlashcardResultDialog::cards_markdown(const std::vector<GeneratedCard>& cards) {
    QStringList blocks;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        blocks << QStringLiteral("## 卡片 %1\n**问题**：%2\n**答案**：%3\n---")
                      .arg(static_cast<qulonglong>(i + 1))
                      .arg(cards[i].question, cards[i].answer);
    }
    return blocks.join(QLatin1Char('\n'));
}

void FlashcardResultDialog::show_cards(std::vector<GeneratedCard> cards) {
    _cards = std::move(cards);
    _status->hide();
    _result_view->show();
    _close_button->show();
    // With no cards there is a plain message and no save button, and _markdown is left as it was.
    if (_cards.empty()) {
        _result_view->setPlainText(QStringLiteral("未生成有效卡片，请尝试输入更丰富的内容"));
        setWindowTitle(QStringLiteral("AI 生成完成"));
        return;
    }
    _markdown = cards_markdown(_cards);
    // The GitHub dialect renders Markdown in the cards, while MarkdownNoHTML keeps any HTML in the
    // model's text as literal text.
    _result_view->document()->setMarkdown(
        _markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                   QTextDocument::MarkdownNoHTML));
    _save_button->show();
    setWindowTitle(QStringLiteral("AI 生成完成 - %1 张卡片").arg(static_cast<qulonglong>(_cards.size())));
}

void FlashcardResultDialog::show_error(const QString& message) {
    // Clearing the cards means a save reached after an error finds nothing to store.
    _cards.clear();
    _status->hide();
    _result_view->setPlainText(QStringLiteral("生成失败：%1").arg(message));
    _result_view->show();
    _save_button->hide();
    _close_button->show();
}

// ---------------------------------------------------------------- review

KnowledgeReviewDialog::KnowledgeReviewDialog(BaseFloatingBall* ball, app::CoreServices& core)
    : QDialog(ball), _ball(ball), _core(core), _store(core.store()) {
    // The dialog deletes itself when closed, and while it is open the ball stays usable.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(QStringLiteral("知识复习"));
    setFixedSize(460, 440);
    // The due cards are read before any widget exists, but nothing is displayed until begin() is
    // called.
    _load_due_cards();
    _review_again_cards.clear();
    _review_ratings.clear();
    _review_index = 0;
    _review_answer_shown = false;

    auto* layout = new QVBoxLayout(this);
    _heading = new QLabel(QStringLiteral("知识复习"), this);
    _heading->setStyleSheet(QString::fromLatin1(kHeadingStyle));
    layout->addWidget(_heading);
    _question_label = new QLabel(QStringLiteral("问题:"), this);
    layout->addWidget(_question_label);

    // Titles and contents are the user's own text: shown exactly as written, never as markup.
    _question = new QLabel(this);
    _question->setTextFormat(Qt::PlainText);
    _question->setWordWrap(true);
    _question->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _question->setStyleSheet(QString::fromLatin1(kQuestionStyle));
    layout->addWidget(_question);

    _show_button = new QPushButton(QStringLiteral("显示答案"), this);
    _show_button->setStyleSheet(QStringLiteral("font-size:14px; padding:8px;"));
    connect(_show_button, &QPushButton::clicked, this, &KnowledgeReviewDialog::_show_answer);
    layout->addWidget(_show_button);

    _answer = new QTextBrowser(this);
    _answer->setReadOnly(true);
    // Answers are set with setPlainText, and link following is also off.
    _answer->setOpenLinks(false);
    _answer->setLineWrapMode(QTextEdit::WidgetWidth);
    _answer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _answer->setStyleSheet(QString::fromLatin1(kAnswerStyle));
    _answer->hide();
    layout->addWidget(_answer, 1);

    _rating_row = new QWidget(this);
    auto* ratings = new QHBoxLayout(_rating_row);
    ratings->setContentsMargins(0, 0, 0, 0);
    // Button i records rating i + 1, so the order of kRatingTexts and kRatingColors is the order
    // of the values 1 to 4.
    for (int i = 0; i < 4; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(kRatingTexts[i]), _rating_row);
        button->setStyleSheet(QString::fromLatin1(kRatingStyle).arg(QLatin1String(kRatingColors[i])));
        const int value = i + 1;
        connect(button, &QPushButton::clicked, this, [this, value] { _rate(value); });
        ratings->addWidget(button);
        _rating_buttons[static_cast<std::size_t>(i)] = button;
    }
    _rating_row->hide();
    layout->addWidget(_rating_row);

    layout->addStretch();
    auto* bottom = new QHBoxLayout;
    _ai_button = new QPushButton(QStringLiteral("AI 生成闪卡"), this);
    // The button is enabled only when the service is built in and reports itself available at
    // construction; _generate_flashcards checks again when clicked.
    bool ai_ready = false;
#ifdef LUMORA_HAVE_LLM_SERVICE
    const auto service = _core.llm_service();
    ai_ready = service && service->available();
#endif
    if (!ai_ready) {
        _ai_button->setEnabled(false);
        _ai_button->setToolTip(QStringLiteral("AI 服务不可用"));
    }
    connect(_ai_button, &QPushButton::clicked, this, &KnowledgeReviewDialog::_generate_flashcards);
    bottom->addWidget(_ai_button);
    bottom->addStretch();
    _close_button = new QPushButton(QStringLiteral("关闭"), this);
    connect(_close_button, &QPushButton::clicked, this, &QDialog::close);
    bottom->addWidget(_close_button);
    layout->addLayout(bottom);
}

void KnowledgeReviewDialog::_load_due_cards() {
    // This replaces only the current pass; the index, the again list and the ratings are left to
    // the caller.
    _review_cards = _store.get_due_knowledge_cards();
}

void KnowledgeReviewDialog::begin() {
    _show_card();
}

void KnowledgeReviewDialog::_show_card() {
    // At the end of a pass the again list becomes the next pass, in the order those cards were
    // rated, and when that list is empty the review ends. For example, three cards rated 1, 3, 1
    // give a second pass of the first and the third card. The moved-from list is cleared so that
    // it is surely empty. An empty due list goes straight to the summary on begin().
    if (_review_index >= _review_cards.size()) {
        if (_review_again_cards.empty()) {
            _show_summary();
            return;
        }
        _review_cards = std::move(_review_again_cards);
        _review_again_cards.clear();
        _review_index = 0;
    }
    _at_summary = false;
    const storage::KnowledgeCard& card = _review_cards[_review_index];
    _heading->setText(QStringLiteral("知识复习  (%1/%2)")
                          .arg(static_cast<qulonglong>(_review_index + 1))
                          .arg(static_cast<qulonglong>(_review_cards.size())));
    // The summary restyles this label, so the question style is set again for every card.
    _question->setStyleSheet(QString::fromLatin1(kQuestionStyle));
    _question->setText(q(card.title));

    // The answer is read from the card's file each time it is shown, and when nothing is read the
    // answer area stays empty. Cards of type "code" get the fixed-width font.
    const auto content = _store._read_content_from_file(card.content_type, card.file_name);
    _answer->setFont(card.content_type == "code" ? code_font(font()) : font());
    _answer->setPlainText(content ? q(*content) : QString());

    _review_answer_shown = false;
    _answer->hide();
    _rating_row->hide();
    _show_button->show();
}

void KnowledgeReviewDialog::_show_answer() {
    // Ignored at the summary, where there is no card to reveal.
    if (_at_summary) return;
    _review_answer_shown = true;
    _answer->show();
    _rating_row->show();
    _show_button->hide();
}

void KnowledgeReviewDialog::_rate(int value) {
    // Clicks after the summary or past the end change nothing. The card is copied because
    // _show_card may replace _review_cards.
    if (_at_summary || _review_index >= _review_cards.size()) return;
    const storage::KnowledgeCard card = _review_cards[_review_index];
    // The store keeps the new schedule in memory even when the file could not be written
    // (the next save writes it); the user still has to know the rating is not on disk yet.
    if (!_store.update_knowledge_card_review(card.id, value) && !_store.last_error().isEmpty())
        dialogs::critical(this, QStringLiteral("错误"), _store.last_error());
    // The rating is counted, and a rating of 1 queues the card again, even when the store reported
    // a failure.
    _review_ratings.push_back(value);
    if (value == 1) _review_again_cards.push_back(card);
    ++_review_index;
    _show_card();
}

QString KnowledgeReviewDialog::summary_text(const std::vector<int>& ratings) {
    // counts[1] to counts[4] hold the four ratings and counts[0] stays unused; values outside 1..4
    // add only to the total. Ratings {1, 3, 1, 4} give 4 cards: 2 again, 0 hard, 1 good, 1 easy.
    int counts[5] = {0, 0, 0, 0, 0};
    for (int r : ratings)
        if (r >= 1 && r <= 4) ++counts[r];
    return QStringLiteral("共复习 %1 张卡片\n\n重来: %2  |  困难: %3\n良好: %4  |  简单: %5")
        .arg(static_cast<qulonglong>(ratings.size()))
        .arg(counts[1])
        .arg(counts[2])
        .arg(counts[3])
        .arg(counts[4]);
}

void KnowledgeReviewDialog::_show_summary() {
    // From here on, _at_summary makes _show_answer and _rate ignore clicks.
    _at_summary = true;
    _review_answer_shown = false;
    _heading->setText(QStringLiteral("复习完成!"));
    _question_label->hide();
    _question->setStyleSheet(QString::fromLatin1(kSummaryStyle));
    _question->setText(summary_text(_review_ratings));
    _show_button->hide();
    _answer->hide();
    _rating_row->hide();
}

// ---------------------------------------------------------------- AI flashcards

void KnowledgeReviewDialog::_generate_flashcards() {
#ifdef LUMORA_HAVE_LLM_SERVICE
    const auto service = _core.llm_service();
    if (!service || !service->available()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("AI 服务不可用"));
        return;
    }

    // The input dialog is a child of this one; the count can be 1 to 10 and starts at 3.
    auto* input = new QDialog(this);
    input->setWindowTitle(QStringLiteral("AI 生成闪卡"));
    input->setFixedSize(520, 400);
    auto* layout = new QVBoxLayout(input);
    layout->addWidget(new QLabel(QStringLiteral("粘贴或输入学习内容，AI 将自动提取知识点生成闪卡："), input));
    auto* text_edit = new QPlainTextEdit(input);
    text_edit->setPlaceholderText(QStringLiteral("在此粘贴要学习的文本内容..."));
    layout->addWidget(text_edit, 1);
    auto* count_row = new QHBoxLayout;
    count_row->addWidget(new QLabel(QStringLiteral("生成数量："), input));
    auto* count_box = new QSpinBox(input);
    count_box->setRange(1, 10);
    count_box->setValue(3);
    count_row->addWidget(count_box);
    count_row->addStretch();
    layout->addLayout(count_row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* generate = new QPushButton(QStringLiteral("生成"), input);
    generate->setStyleSheet(QStringLiteral("font-weight:bold; padding:6px 20px;"));
    connect(generate, &QPushButton::clicked, input, &QDialog::accept);
    buttons->addWidget(generate);
    auto* cancel = new QPushButton(QStringLiteral("取消"), input);
    connect(cancel, &QPushButton::clicked, input, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    input->move(_ball->_get_safe_dialog_position(input));

    QPointer<KnowledgeReviewDialog> self(this);
    QPointer<QDialog> guard(input);
    // While dialogs::run is in progress, this dialog or the input may be destroyed, and the guards
    // keep the method from touching either afterwards. The text and the count are read before the
    // input is deleted, because both widgets are its children.
    const int answer = dialogs::run(input);
    if (!self || !guard) return;
    const QString source = text::strip(text_edit->toPlainText());
    const int count = count_box->value();
    delete input;
    // A cancelled input, or text that is blank after stripping, starts no generation.
    if (answer != QDialog::Accepted || source.isEmpty()) return;

    auto* result = new FlashcardResultDialog(this);
    // Closing the result dialog deletes it; its save button passes it to _save_generated.
    result->setAttribute(Qt::WA_DeleteOnClose);
    result->setModal(false);
    result->move(_ball->_get_safe_dialog_position(result));
    connect(result->_save_button, &QPushButton::clicked, this, [this, result] { _save_generated(result); });
    result->show();

    // The dialog may be closed before the model answers; its result is then dropped.
    QPointer<FlashcardResultDialog> target(result);
    _core.jobs().start(
        [service, source = source.toStdString(), count]() -> QVariant {
            const auto cards = generated_cards_from_reply(service->generate_flashcards_batch(source, count));
            QVariantList out;
            for (const GeneratedCard& c : cards) out << QVariant(QStringList{c.question, c.answer});
            return out;
        },
        [target](const QVariant& value) {
            if (!target) return;
            std::vector<GeneratedCard> cards;
            for (const QVariant& v : value.toList()) {
                const QStringList pair = v.toStringList();
                cards.push_back({pair.value(0), pair.value(1)});
            }
            target->show_cards(std::move(cards));
        },
        [target](const QString& message) {
            if (!target) return;
            qCWarning(lcReview).noquote() << QStringLiteral("生成闪卡失败: %1").arg(message);
            target->show_error(message);
        },
        result);
#else
    // Without the service built in, the button is already disabled at construction, so this only
    // answers a call made another way.
    dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("AI 服务不可用"));
#endif
}

void KnowledgeReviewDialog::_save_generated(FlashcardResultDialog* result) {
    const std::vector<GeneratedCard>& cards = result->cards();
    if (cards.empty()) {
        dialogs::inform(result, QStringLiteral("提示"), QStringLiteral("没有可保存的卡片"));
        return;
    }
    int saved = 0;
    // Both sides are stripped and a card with an empty side is skipped; a card counts as saved
    // only when the store accepts it. Three cards, one with a blank answer, report 2/3.
    for (const GeneratedCard& card : cards) {
        const QString question = text::strip(card.question);
        const QString answer = text::strip(card.answer);
        if (question.isEmpty() || answer.isEmpty()) continue;
        if (_store.add_knowledge_card(answer.toStdString(), "text", question.toStdString(), "AI生成",
                                      json::object()))
            ++saved;
    }
    dialogs::inform(
        result, QStringLiteral("保存完成"),
        QStringLiteral("已保存 %1/%2 张卡片到知识库").arg(saved).arg(static_cast<qulonglong>(cards.size())));
    // Closing deletes the result dialog, since it was created with WA_DeleteOnClose.
    result->close();
    if (isVisible()) {
        // The ratings and the again list so far stay: the summary counts the whole review.
        _load_due_cards();
        // A fresh pass starts over the store's due cards. If the summary was showing, the review
        // leaves it for those cards.
        _review_index = 0;
        _show_card();
    }
}

}  // namespace lumora::ui
