#pragma once
// The windows module (liblumora_windows.so): the editors, the chat window, the task manager,
// the plotter, the panels and the settings dialogs. The ball holds the windows it gets as
// plain widgets and asks the module for everything else, so no window type crosses the line.
#include <QPoint>
#include <QString>
#include <functional>

#include "api/export.h"
#include "storage/task_file.h"

class QWidget;

namespace lumora::storage {
class Storage;
}
namespace lumora::app {
class AgentRuntime;
class ChatSession;
class JobRunner;
}  // namespace lumora::app

namespace lumora::ui {

// A tray tip: title, text, how long it shows (ms).
using TrayTipFn = std::function<void(const QString&, const QString&, int)>;
// Where a dialog goes, given the dialog (the ball's safe position beside it).
using PlaceFn = std::function<QPoint(QWidget*)>;
// The core's agent runtime, opened on the first call (on the UI thread); null when the agent
// module cannot be opened. Windows that need the agent's side only now and then hold this
// instead of the runtime, so opening them does not open the agent module.
using RuntimeFn = std::function<app::AgentRuntime*()>;

class LUMORA_API WindowsModule {
  public:
    virtual ~WindowsModule() = default;

    // The agent chat window beside `ball`, on the core's store and conversation.
    virtual QWidget* make_chat(QWidget* ball, storage::Storage* store, app::ChatSession* session) = 0;
    // The model or the profile changed: the chat builds its agent again (on a worker).
    virtual void rebuild_chat_service(QWidget* chat) = 0;
    virtual void set_chat_input(QWidget* chat, const QString& text) = 0;
    virtual void reply_to_dropped_image(QWidget* chat, const QString& name, const QString& text) = 0;

    // A numbered note editor on the store.
    virtual QWidget* make_log_editor(storage::Storage* store, int number) = 0;
    // The day's task tree on the ball's reminder list; every change is written through `write`.
    virtual QWidget* make_task_manager(tasks::ReminderList& reminders, std::function<void()> write) = 0;
    virtual void refresh_task_manager(QWidget* window, bool full_rebuild) = 0;
    virtual QWidget* make_math_plot() = 0;
    // The Eudic panel's account comes from the agent runtime.
    virtual QWidget* make_eudic_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs,
                                      RuntimeFn runtime) = 0;
    // The Bilibili panel reaches the process's subscription account through the agent runtime.
    virtual QWidget* make_bilibili_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs,
                                         RuntimeFn runtime) = 0;

    // The model settings dialog, modal; `saved` runs whenever it saves. True when accepted.
    // Its connection test reaches the model clients through `runtime`.
    virtual bool run_config_dialog(QWidget* parent, bool first_run, PlaceFn place,
                                   std::function<void()> saved, RuntimeFn runtime) = 0;
    // The personalisation dialog, modal; `saved` runs whenever it saves.
    virtual void run_profile_dialog(QWidget* parent, bool first_run, PlaceFn place,
                                    std::function<void()> saved) = 0;
    // The "MCP 服务器" dialog, modal; a saved change reaches the agent of `session`.
    virtual void run_mcp_dialog(QWidget* parent, PlaceFn place, app::AgentRuntime* runtime,
                                app::ChatSession* session) = 0;
    // The "知识库" dialog, modal; its blocking work runs on `jobs`.
    virtual void run_knowledge_dialog(QWidget* parent, PlaceFn place, app::AgentRuntime* runtime,
                                      app::JobRunner* jobs) = 0;
    // A tray tip when an index build the agent's search started ends unwatched (installed once).
    virtual void watch_knowledge_builds(app::AgentRuntime* runtime, TrayTipFn tip) = 0;
};

}  // namespace lumora::ui

// The module's entry point, exported by liblumora_windows.so.
extern "C" LUMORA_API lumora::ui::WindowsModule* lumora_windows_module();
