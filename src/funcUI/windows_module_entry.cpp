// The windows module's entry: the ball's requests for its windows, answered with the real ones.
#include "api/agent_runtime.h"
#include "api/windows_module.h"
#include "app/chat_session.h"
#include "funcUI/agent_chat.h"
#include "funcUI/bilibili_panel.h"
#include "funcUI/config_dialog.h"
#include "funcUI/eudic_panel.h"
#include "funcUI/knowledge_dialog.h"
#include "funcUI/logEditor.h"
#include "funcUI/mathPlot3D.h"
#include "funcUI/mcp_dialog.h"
#include "funcUI/profile_dialog.h"
#include "funcUI/taskManager.h"
#include "ui/dialog_seam.h"

namespace lumora::ui {
namespace {

// Answers each WindowsModule request by constructing the concrete window or dialog. Hooks that
// take an existing QWidget check its type with qobject_cast and do nothing for a widget of another
// type or a null one.
class Module : public WindowsModule {
  public:
    QWidget* make_chat(QWidget* ball, storage::Storage* store, app::ChatSession* session) override {
        // The session is dereferenced, so the caller must pass one.
        return new AgentChatBubble(*session, nullptr, ball, store);
    }
    void rebuild_chat_service(QWidget* chat) override {
        if (auto* c = qobject_cast<AgentChatBubble*>(chat)) c->_rebuild_service();
    }
    void set_chat_input(QWidget* chat, const QString& text) override {
        if (auto* c = qobject_cast<AgentChatBubble*>(chat)) c->set_input_text(text);
    }
    void reply_to_dropped_image(QWidget* chat, const QString& name, const QString& text) override {
        if (auto* c = qobject_cast<AgentChatBubble*>(chat)) c->reply_to_dropped_image(name, text);
    }
    QWidget* make_log_editor(storage::Storage* store, int number) override {
        return new LogEditWindow(store, nullptr, number);
    }
    QWidget* make_task_manager(tasks::ReminderList& reminders, std::function<void()> write) override {
        // The window keeps a reference to reminders and edits it directly; write is the callback
        // it uses to save.
        return new TaskManageWindow(reminders, std::move(write));
    }
    void refresh_task_manager(QWidget* window, bool full_rebuild) override {
        if (auto* w = qobject_cast<TaskManageWindow*>(window)) w->refresh(full_rebuild);
    }
    QWidget* make_math_plot() override { return new MathPlot3DWindow; }
    QWidget* make_eudic_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs,
                              RuntimeFn runtime) override {
        // The Eudic account is looked up through runtime on each call of this lambda; a missing
        // runtime function or runtime yields null.
        return new EudicPanel(nullptr, ball, std::move(tip), jobs,
                              [runtime]() -> std::shared_ptr<eudic::EudicBooks> {
                                  app::AgentRuntime* r = runtime ? runtime() : nullptr;
                                  return r ? r->eudic_account() : nullptr;
                              });
    }
    QWidget* make_bilibili_panel(QWidget* ball, TrayTipFn tip, app::JobRunner* jobs,
                                 RuntimeFn runtime) override {
        app::AgentRuntime* r = runtime ? runtime() : nullptr;
        // Unlike the Eudic panel, the Bilibili accounts are fetched once here, so a runtime that
        // appears later is not seen by this panel.
        return new BilibiliPanel(nullptr, ball, std::move(tip), jobs, r ? r->bilibili_accounts() : nullptr);
    }
    bool run_config_dialog(QWidget* parent, bool first_run, PlaceFn place, std::function<void()> saved,
                           RuntimeFn runtime) override {
        // The settings are looked up lazily through runtime; null when no runtime is available.
        ConfigDialog dialog(parent, first_run, [runtime]() -> api::AgentSettings* {
            app::AgentRuntime* r = runtime ? runtime() : nullptr;
            return r ? &r->settings() : nullptr;
        });
        if (place) dialog.move(place(&dialog));
        // The connection uses the stack dialog as context, so it ends with the dialog; saved may
        // be empty and is then skipped.
        QObject::connect(&dialog, &ConfigDialog::config_saved, &dialog, [saved] {
            if (saved) saved();
        });
        // True only when the dialog was accepted.
        return dialogs::run(&dialog) == QDialog::Accepted;
    }
    void run_profile_dialog(QWidget* parent, bool first_run, PlaceFn place,
                            std::function<void()> saved) override {
        ProfileDialog dialog(parent, first_run);
        if (place) dialog.move(place(&dialog));
        QObject::connect(&dialog, &ProfileDialog::profile_saved, &dialog, [saved] {
            if (saved) saved();
        });
        dialogs::run(&dialog);
    }
    void run_mcp_dialog(QWidget* parent, PlaceFn place, app::AgentRuntime* runtime,
                        app::ChatSession* session) override {
        // A null runtime or session passes null settings or jobs to the dialog.
        McpServersDialog dialog(parent, runtime ? &runtime->settings() : nullptr,
                                session ? &session->jobs() : nullptr,
                                [session] { apply_mcp_config(session); });
        // Keeps the dialog's list current when the agent becomes ready while it is open.
        if (session)
            QObject::connect(session, &app::ChatSession::agent_ready, &dialog, &McpServersDialog::refresh);
        if (place) dialog.move(place(&dialog));
        dialogs::run(&dialog);
    }
    void run_knowledge_dialog(QWidget* parent, PlaceFn place, app::AgentRuntime* runtime,
                              app::JobRunner* jobs) override {
        // Without a runtime or job runner the dialog is not shown at all.
        if (!runtime || !jobs) return;
        KnowledgeDialog dialog(parent, &runtime->settings(), jobs);
        if (place) dialog.move(place(&dialog));
        dialogs::run(&dialog);
    }
    void watch_knowledge_builds(app::AgentRuntime* runtime, TrayTipFn tip) override {
        if (runtime) ui::watch_knowledge_builds(&runtime->settings(), std::move(tip));
    }
};

}  // namespace
}  // namespace lumora::ui

extern "C" lumora::ui::WindowsModule* lumora_windows_module() {
    // A function-local static, created on the first call and returned on every later one; extern
    // "C" keeps the symbol name unmangled.
    static lumora::ui::Module module;
    return &module;
}
