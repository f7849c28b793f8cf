// What opening the feature modules costs the first feature that needs them: a process linked
// like the program (the core library only) opens the windows module and a note editor, then
// the agent module and the chat window, and prints the time of each step in milliseconds and
// how many shared objects the process has mapped at start, after the editor and after the chat.
// bench/module_open.sh runs it repeatedly and prints the medians.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QWidget>
#include <cstdio>

#include "app/agent_module.h"
#include "app/chat_session.h"
#include "app/job_runner.h"
#include "storage/storage.h"
#include "ui/windows_module.h"

namespace {

// Distinct shared objects mapped into this process.
int loaded_objects() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return -1;
    QSet<QByteArray> paths;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0) continue;
        const QByteArray path = line.mid(slash);
        if (path.contains(".so")) paths.insert(path);
    }
    return paths.size();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int at_start = loaded_objects();
    QElapsedTimer timer;
    timer.start();
    lumora::ui::WindowsModule& windows = lumora::ui::windows_module();
    const double windows_ms = timer.nsecsElapsed() / 1e6;
    lumora::storage::Storage store(false, 30);
    QWidget* editor = windows.make_log_editor(&store, 1);
    const int after_editor = loaded_objects();

    timer.restart();
    std::unique_ptr<lumora::app::AgentRuntime> agent = lumora::app::open_agent_runtime();
    const double agent_ms = timer.nsecsElapsed() / 1e6;
    (void)agent->available();
    timer.restart();
    lumora::app::ThreadJobRunner jobs;
    lumora::app::ChatSession session(jobs, *agent);
    QWidget* window = windows.make_chat(nullptr, nullptr, &session);
    const double chat_ms = timer.nsecsElapsed() / 1e6;
    const int after_chat = loaded_objects();
    delete window;
    delete editor;
    std::printf(
        "agent_module_ms=%.2f\nwindows_module_ms=%.2f\nchat_window_ms=%.2f\nobjects_at_start=%d\n"
        "objects_after_editor=%d\nobjects_after_chat=%d\n",
        agent_ms, windows_ms, chat_ms, at_start, after_editor, after_chat);
    return 0;
}
