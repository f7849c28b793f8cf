// What opening the feature modules costs the first feature that needs them: a process linked
// like the program (the core library only) opens the agent module, then the windows module,
// then builds the chat window, and prints the time of each step in milliseconds.
// bench/module_open.sh runs it repeatedly and prints the medians.
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdio>

#include "app/agent_module.h"
#include "app/chat_session.h"
#include "app/job_runner.h"
#include "funcUI/agent_chat.h"
#include "ui/windows_module.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QElapsedTimer timer;
    timer.start();
    lumora::app::AgentModule& agent = lumora::app::agent_module();
    const double agent_ms = timer.nsecsElapsed() / 1e6;
    (void)agent.agent_source().available();
    timer.restart();
    lumora::ui::WindowsModule& windows = lumora::ui::windows_module();
    const double windows_ms = timer.nsecsElapsed() / 1e6;
    timer.restart();
    lumora::app::ThreadJobRunner jobs;
    lumora::app::ChatSession session(jobs);
    auto* chat = windows.make_chat(nullptr, nullptr, &session);
    QWidget* window = chat;  // the class by definition only: nothing of it is linked here
    window->deleteLater();
    const double chat_ms = timer.nsecsElapsed() / 1e6;
    std::printf("agent_module_ms=%.2f\nwindows_module_ms=%.2f\nchat_window_ms=%.2f\n", agent_ms, windows_ms,
                chat_ms);
    return 0;
}
