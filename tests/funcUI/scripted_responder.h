/*
 * A test double for ui::DialogResponder. Constructing it installs it through
 * ui::set_dialog_responder, and destroying it installs nullptr regardless of which responder is
 * current, so it must live for as long as the code under test may prompt. Every prompt method
 * records a Call first and then answers from the front of its own queue: texts for ask_text,
 * choices for ask_choice, answers for ask_yes_no. An empty queue records a test failure and
 * returns a cancelling or false answer. message only records, and run_dialog hands the dialog to
 * on_dialog. Tests fill the queues before the action and inspect calls or last() afterwards.
 */
#pragma once
// Answers the windows' prompts from scripted queues and records every prompt shown.
#include <gtest/gtest.h>

#include <QDialog>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "ui/dialog_seam.h"

namespace lumora::test {

class ScriptedResponder : public ui::DialogResponder {
  public:
    // One record per prompt in the order shown. For text prompts, text holds the label plus the
    // initial value; for dialogs, title is the window title and text is empty.
    struct Call {
        QString kind;  // "text", "choice", "yesno", "info", "warn", "critical", "dialog"
        QString title;
        QString text;
    };

    ScriptedResponder() { ui::set_dialog_responder(this); }
    ~ScriptedResponder() override { ui::set_dialog_responder(nullptr); }

    // Filled by every prompt method, including message, so its size counts every prompt of every
    // kind.
    std::vector<Call> calls;
    // A std::nullopt entry answers a text prompt as if the user cancelled it.
    std::deque<std::optional<QString>> texts;
    std::deque<std::optional<int>> choices;
    std::deque<bool> answers;
    // Holds one entry per choice prompt, in the same order as the "choice" calls, so a test can
    // check which items were offered.
    std::vector<QStringList> choice_items;
    // Runs while a yes/no question is up (e.g. to rebuild the tree under the dialog).
    std::function<void()> during_question;
    // Returns the result code to report as the dialog's result. It may drive the dialog's child
    // widgets, for example clicking its save button, before returning.
    std::function<int(QDialog*)> on_dialog;

    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label,
                                    const QString& initial) override {
        // The initial value is appended in brackets. For example, label "请输入总目标：" with initial
        // "上线新版本" is recorded as "请输入总目标： [上线新版本]".
        calls.push_back({QStringLiteral("text"), title, label + QStringLiteral(" [") + initial + u']'});
        if (texts.empty()) {
            ADD_FAILURE() << "unexpected text prompt " << title.toStdString();
            return std::nullopt;
        }
        auto a = texts.front();
        texts.pop_front();
        return a;
    }
    std::optional<int> ask_choice(QWidget*, const QString& title, const QString& label,
                                  const QStringList& items, int) override {
        calls.push_back({QStringLiteral("choice"), title, label});
        choice_items.push_back(items);
        if (choices.empty()) {
            ADD_FAILURE() << "unexpected choice prompt " << title.toStdString();
            return std::nullopt;
        }
        auto a = choices.front();
        choices.pop_front();
        return a;
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool) override {
        calls.push_back({QStringLiteral("yesno"), title, text});
        // Runs after the call is recorded and before an answer is taken, so a test can change
        // state while the question is up. It runs even when the answer queue is empty.
        if (during_question) during_question();
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question " << title.toStdString();
            return false;
        }
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void message(QWidget*, ui::MessageKind kind, const QString& title, const QString& text) override {
        // Every kind other than Information and Warning is recorded as "critical".
        const char* k = kind == ui::MessageKind::Information ? "info"
                        : kind == ui::MessageKind::Warning   ? "warn"
                                                             : "critical";
        calls.push_back({QString::fromLatin1(k), title, text});
    }
    int run_dialog(QDialog* dialog) override {
        calls.push_back({QStringLiteral("dialog"), dialog->windowTitle(), QString()});
        // Without a handler the dialog counts as rejected and the test fails, so a dialog a test
        // did not expect never blocks it.
        if (!on_dialog) {
            ADD_FAILURE() << "unexpected dialog " << dialog->windowTitle().toStdString();
            return QDialog::Rejected;
        }
        return on_dialog(dialog);
    }

    // The last prompt, "kind|title|text".
    QString last() const {
        // Returns an empty string when nothing has been recorded.
        if (calls.empty()) return QString();
        const Call& c = calls.back();
        return c.kind + u'|' + c.title + u'|' + c.text;
    }
};

}  // namespace lumora::test
