#pragma once
// The windows module (liblumora_windows.so): the editors, the chat window, the task manager,
// the plotter, the panels and the settings dialogs. The ball reaches them only through this
// interface, opened on first use; the types below are the module's own, known here by name
// (the ball holds and shows them as widgets and asks the module for everything else).
#include <QPoint>
#include <QString>
#include <functional>

#include "app/module_loader.h"
#include "storage/task_file.h"

class QWidget;

namespace lumora::storage {
class Storage;
}
namespace lumora::app {
class ChatSession;
class JobRunner;
}  // namespace lumora::app

namespace lumora::ui {

class AgentChatBubble;
class BilibiliPanel;
class EudicPanel;
class LogEditWindow;
class MathPlot3DWindow;
class TaskManageWindow;

// A tray tip: title, text, how long it shows (ms).
using TrayTipFn = std::function<void(const QString&, const QString&, int)>;
// Where a dialog goes, given the dialog (the ball's safe position beside it).
using PlaceFn = std::function<QPoint(QWidget*)>;

class WindowsModule {
  public:
    virtual ~WindowsModule() = default;

    // The agent chat window beside `ball`, on the core's store and conversation.
    virtual AgentChatBubble* make_chat(QWidget* ball, storage::Storage* store, app::ChatSession* session) = 0;
    // The model or the profile changed: the chat builds its agent again (on a worker).
    virtual void rebuild_chat_service(AgentChatBubble* chat) = 0;
    virtual void set_chat_input(AgentChatBubble* chat, const QString& text) = 0;
    virtual void reply_to_dropped_image(AgentChatBubble* chat, const QString& name, const QString& text) = 0;

    // A numbered note editor on the store.
    virtual LogEditWindow* make_log_editor(storage::Storage* store, int number) = 0;
    // The day's task tree on the ball's reminder list; every change is written through `write`.
    virtual TaskManageWindow* make_task_manager(tasks::ReminderList& reminders,
                                                std::function<void()> write) = 0;
    virtual void refresh_task_manager(TaskManageWindow* window, bool full_rebuild) = 0;
    virtual MathPlot3DWindow* make_math_plot() = 0;
    virtual EudicPanel* make_eudic_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs) = 0;
    virtual BilibiliPanel* make_bilibili_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs) = 0;

    // The model settings dialog, modal; `saved` runs whenever it saves. True when accepted.
    virtual bool run_config_dialog(QWidget* parent, bool first_run, PlaceFn place,
                                   std::function<void()> saved) = 0;
    // The personalisation dialog, modal; `saved` runs whenever it saves.
    virtual void run_profile_dialog(QWidget* parent, bool first_run, PlaceFn place,
                                    std::function<void()> saved) = 0;
    // The "MCP 服务器" dialog, modal; a saved change reaches the agent of `session`.
    virtual void run_mcp_dialog(QWidget* parent, PlaceFn place, app::ChatSession* session) = 0;
    // The "知识库" dialog, modal; its blocking work runs on `jobs`.
    virtual void run_knowledge_dialog(QWidget* parent, PlaceFn place, app::JobRunner* jobs) = 0;
    // A tray tip when an index build the agent's search started ends unwatched (installed once).
    virtual void watch_knowledge_builds(TrayTipFn tip) = 0;
};

// The module, opened on first call. Throws app::ModuleUnavailable when it cannot be opened.
WindowsModule& windows_module();
// Uses `entry` instead of opening the shared library (tests that link the windows directly);
// called on first use. nullptr goes back to opening the library.
using WindowsModuleEntry = WindowsModule* (*)();
void install_windows_module(WindowsModuleEntry entry);

}  // namespace lumora::ui

// The module's entry point, exported by liblumora_windows.so.
extern "C" lumora::ui::WindowsModule* lumora_windows_module();
