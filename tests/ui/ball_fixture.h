#pragma once
// A feature-layer ball for tests: message boxes and prompts are recorded and answered from
// a script, tray messages are recorded.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <deque>
#include <functional>

#include "app/app_core.h"
#include "ui/dialog_seam.h"
#include "ui/drop_actions.h"
#include "ui/floating_ball.h"
#include "ui/reminder_actions.h"
#include "ui/staging_actions.h"

namespace lumora::test {

struct RecordingResponder : ui::DialogResponder {
    QStringList messages;                      // "title|text" of every message and yes/no question
    std::deque<std::optional<QString>> texts;  // answers for ask_text, in order (empty: cancel)
    std::deque<std::optional<int>> choices;    // answers for ask_choice
    bool yes = true;
    // Runs a window's own modal dialog instead of exec(); returns its result code.
    std::function<int(QDialog*)> on_dialog = [](QDialog*) { return static_cast<int>(QDialog::Rejected); };

    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label,
                                    const QString&) override {
        messages << title + "|" + label;
        if (texts.empty()) return std::nullopt;
        auto t = texts.front();
        texts.pop_front();
        return t;
    }
    std::optional<int> ask_choice(QWidget*, const QString& title, const QString& label, const QStringList&,
                                  int) override {
        messages << title + "|" + label;
        if (choices.empty()) return std::nullopt;
        auto c = choices.front();
        choices.pop_front();
        return c;
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool) override {
        messages << title + "|" + text;
        return yes;
    }
    void message(QWidget*, ui::MessageKind, const QString& title, const QString& text) override {
        messages << title + "|" + text;
    }
    int run_dialog(QDialog* dialog) override { return on_dialog(dialog); }
};

struct RecordingTray : ui::TrayNotifier {
    QStringList* out;
    explicit RecordingTray(QStringList* o) : out(o) {}
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon,
                     int msecs) override {
        *out << QStringLiteral("%1|%2|%3").arg(title, text).arg(msecs);
    }
};

class BallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::set_dialog_responder(&responder);
        saved_path = qgetenv("PATH");
    }
    void TearDown() override {
        ui::set_dialog_responder(nullptr);
        qputenv("PATH", saved_path);
    }

    // Each ball gets a core of its own, as the program's start-up gives it one; the cores
    // outlive the balls (they are destroyed with the fixture).
    std::unique_ptr<ui::FloatingBall> make_ball(ui::FeatureFlags flags = ui::FeatureFlags::from_build()) {
        app::AppCore::Options options;
        options.llm_service = flags.llm_service;
        options.proactive_greeting = flags.agent_chat;
        options.agent_source = agent_source;
        cores.push_back(std::make_unique<app::AppCore>(options));
        auto ball = std::make_unique<ui::FloatingBall>(*cores.back(), flags);
        ball->init();
        ball->tray->set_notifier(std::make_unique<RecordingTray>(&tray_messages));
        return ball;
    }

    static QStringList menu_texts(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
        return out;
    }

    // Where the cores' chats get their agent (null: the agent module, as in the program).
    app::ChatAgentSource* agent_source = nullptr;
    std::vector<std::unique_ptr<app::AppCore>> cores;
    RecordingResponder responder;
    QStringList tray_messages;
    QByteArray saved_path;
};

}  // namespace lumora::test
