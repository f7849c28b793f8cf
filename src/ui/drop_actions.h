#pragma once
// What the ball does with dropped files, in the order received; a failing file does not stop
// the rest. The kinds and the card import are the core's; the dialogs are here.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

#include "app/app_core.h"

namespace lumora::ui {

class BaseFloatingBall;

class DropActions : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        // Opens (or brings forward) the chat window; null when there is none.
        std::function<QWidget*()> open_chat;
        // The reminder list changed (an imported time plan).
        std::function<void()> tasks_changed;
    };
    // `ball` parents and places the dialogs; `core` must outlive this object.
    DropActions(BaseFloatingBall* ball, app::AppCore& core, Hooks hooks);

    void handle(const QStringList& paths);

    enum class CsvChoice { Import, OpenInVSCode, Cancel };
    // The "处理 CSV 文件" dialog; closing it counts as opening in VS Code.
    CsvChoice ask_csv_choice(const QString& path);
    // Imports a time plan into the reminder list and shows the outcome; false when refused.
    bool import_time_plan(const QString& path);
    void open_in_vscode(const QString& path);
    struct QuestionTag {
        bool accepted = false;
        QString question;
        QString tag;
    };
    // The "设置卡片信息" dialog: the trimmed question and tag ("待分配" when empty).
    QuestionTag show_question_tag_dialog(const QString& filename, const QString& file_content);
    // A code or text file as a knowledge card, after the question dialog.
    void import_file_as_card(const QString& path, bool is_code);
    // A PDF or Word file: a prepared question in the chat's input box, not sent.
    void ask_chat_about_document(const QString& path);
    // A picture: its text is read on a worker behind a busy note, then the chat answers it.
    void recognize_image(const QString& path);

  private:
    BaseFloatingBall* _ball;
    app::AppCore& _core;
    Hooks _hooks;
};

}  // namespace lumora::ui
