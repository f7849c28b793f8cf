// The "MCP 服务器" and "知识库" dialogs against the real agent code: the fake MCP server, the
// loopback embeddings, real files and jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "app/chat_session.h"
#include "app/job_runner.h"
#include "config/app_config.h"
#include "config/mcp_servers_file.h"
#include "fakes/fake_provider.h"
#include "funcUI/agent_chat.h"
#include "funcUI/knowledge_dialog.h"
#include "funcUI/mcp_dialog.h"
#include "layer4ai/agent_runtime.h"
#include "layer4ai/agent_settings.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/knowledge_domain.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/mcp_bridge.h"
#include "platform/env_table.h"
#include "scripted_responder.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// Returns the first row whose column-1 text starts with name, or -1. The match is by prefix, so a
// name that begins with another name also matches it. Rows with no item in column 1 are skipped.
int row_named(QTableWidget* table, const QString& name) {
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1) && table->item(row, 1)->text().startsWith(name)) return row;
    return -1;
}

// Clicks "测试连接" and waits for its answer.
QString run_test(McpServerEditDialog* form) {
    // The spy is attached before the click so that an answer emitted synchronously is still
    // caught. After 15 seconds without an answer the caller gets "(no answer)", which then fails
    // its string checks.
    QSignalSpy done(form, &McpServerEditDialog::test_done);
    form->test_button()->click();
    if (!done.wait(15000)) return QStringLiteral("(no answer)");
    return form->test_result()->text();
}

}  // namespace

// Add a server through the form (a bad command and a bad URL first), test it, save: the file
// is written for its owner only and the agent, built anew, offers the server's tools.
TEST(SettingsDialogs, McpServerAddedTestedSavedAndTheAgentSeesItsTools) {
    // The fake provider stands in for the LLM endpoints, and the environment routes the custom
    // provider to it. The location base URL and the MCP provider registration are global; the end
    // of the test undoes both.
    fakes::FakeProvider fake;
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    ai::LLMService::set_tencent_location_base_url(fake.root_url());
    ai::register_mcp_provider();

    ai::AgentRuntimeImpl runtime;
    app::ThreadJobRunner jobs;
    app::ChatSession session(jobs, runtime, std::make_shared<ai::ConversationBuffer>());
    QSignalSpy ready(&session, &app::ChatSession::agent_ready);
    // The last argument is the callback the dialog runs after a save. It applies the MCP config to
    // the session, which rebuilds the agent, and that rebuild is what emits agent_ready.
    McpServersDialog dialog(nullptr, &runtime.settings(), &jobs, [&] { apply_mcp_config(&session); });
    EXPECT_EQ(dialog.table()->rowCount(), 0);

    // The runner takes the place of running the edit form. Its return value is used as the form's
    // result.
    dialog.set_form_runner([&](McpServerEditDialog* form) {
        form->name_edit()->setText("demo");
        form->command_edit()->setText("no-such-command-lumora");
        // A stdio command that cannot be found must fail the connection test with the message
        // naming the command.
        EXPECT_EQ(run_test(form).toStdString(),
                  "连接失败：找不到命令“no-such-command-lumora”：请检查命令名，或填写它的完整路径");

        // A streamable_http transport with a URL lacking its scheme is refused on save. The field
        // error is set and the form result stays 0, so nothing is accepted.
        form->transport_box()->setCurrentIndex(form->transport_box()->findData("streamable_http"));
        form->url_edit()->setText("localhost:9/mcp");
        form->save_button()->click();
        EXPECT_EQ(form->field_error("url").toStdString(), "请填写以 http:// 或 https:// 开头的完整地址");
        EXPECT_EQ(form->result(), 0) << "a form with a mistake is not accepted";

        form->transport_box()->setCurrentIndex(form->transport_box()->findData("stdio"));
        // Switches back to stdio with the fake MCP server binary and one environment variable. The
        // connection test must then succeed and list the echo tool.
        form->command_edit()->setText(LUMORA_FAKE_MCP_STDIO);
        form->env_edit()->setPlainText("DEMO_TOKEN=secret");
        const QString result = run_test(form);
        EXPECT_TRUE(result.startsWith(QStringLiteral("连接成功"))) << result.toStdString();
        EXPECT_TRUE(result.contains(QStringLiteral("echo"))) << result.toStdString();
        form->save_button()->click();
        EXPECT_TRUE(form->field_error("url").isEmpty());
        // After a valid save the form result is Accepted, and that lets add_server write the file
        // and add a row.
        return form->result();
    });
    dialog.add_server();

    const QString path = config::mcp_config_path();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Only the owner's permission bits may be set: 0600 is read and write for the owner, with
    // nothing for the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const json saved = jsonfile::read(path).value;
    EXPECT_EQ(saved["mcpServers"]["demo"]["command"], LUMORA_FAKE_MCP_STDIO);
    EXPECT_EQ(saved["mcpServers"]["demo"]["env"]["DEMO_TOKEN"], "secret");
    ASSERT_EQ(dialog.table()->rowCount(), 1);

    // Waits up to 20 seconds for the rebuilt agent. Its tools are named from the server and the
    // tool, so "demo" with "echo" gives "mcp_demo_echo".
    ASSERT_TRUE(ready.wait(20000)) << "saving rebuilt the agent";
    EXPECT_NE(runtime.graph_agent()->tool_list_text().find("mcp_demo_echo"), std::string::npos);
    // The status column is read again after refresh, because the connection state is only known
    // once the agent is rebuilt.
    dialog.refresh();
    EXPECT_TRUE(dialog.table()->item(0, 3)->text().startsWith(QStringLiteral("已连接")))
        << dialog.table()->item(0, 3)->text().toStdString();

    // Editing an existing server shows its environment hidden until asked.
    dialog.set_form_runner([&](McpServerEditDialog* form) {
        // Stored values are masked and the field is read-only until the show-secrets box is
        // checked. Returning Rejected leaves the saved config unchanged.
        EXPECT_EQ(form->env_edit()->toPlainText().toStdString(), "DEMO_TOKEN= ••••••");
        EXPECT_TRUE(form->env_edit()->isReadOnly());
        form->show_secrets_box()->setChecked(true);
        EXPECT_EQ(form->env_edit()->toPlainText().toStdString(), "DEMO_TOKEN=secret");
        return int(QDialog::Rejected);
    });
    dialog.edit_server(0);

    // Switching it off is saved, and the state says so.
    dialog.table()->item(0, 0)->setCheckState(Qt::Unchecked);
    // Unchecking the column-0 box writes enabled: false at once, without any save button, and the
    // status column changes to "已停用".
    EXPECT_EQ(jsonfile::read(path).value["mcpServers"]["demo"]["enabled"], false);
    EXPECT_EQ(dialog.table()->item(0, 3)->text().toStdString(), "已停用");

    // Jobs are stopped before the agent is reset. Then the global MCP factory and location URL are
    // set back so later tests start clean.
    jobs.shutdown(20000);
    runtime.reset_agent();
    ai::set_mcp_provider_factory(nullptr);
    ai::LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}

// A folder anywhere on disk becomes a domain, is built with progress and searched; a cancelled
// rebuild leaves the last index answering.
TEST(SettingsDialogs, KnowledgeDomainAddedBuiltWithProgressSearchedAndCancelled) {
    fakes::FakeProvider fake;
    // The search assertions below depend on the fake's embeddings being set by words.
    fake.set_embeddings_by_words(true);
    env::set("LLM_PROVIDER", "dashscope");
    env::set("LLM_API_KEY", "test-key");
    env::set("LLM_BASE_URL", fake.base_url());
    ai::AgentRuntimeImpl runtime;
    const auto knowledge = runtime.knowledge();
    // The notes folder lies under the temp root rather than inside any app folder. The zero-padded
    // argument makes names like "n07.md" for i = 7. Each file holds the heading "笔记 i" and the
    // body "读书 第i".
    const QString outside = test::temp_root() + "/my-notes";
    for (int i = 0; i < 12; ++i)
        test::write_file(
            outside + QString("/n%1.md").arg(i, 2, 10, QChar('0')),
            QByteArray::fromStdString("# 笔记 " + std::to_string(i) + "\n读书 第" + std::to_string(i)));

    app::ThreadJobRunner jobs;
    // The tip list is held by shared_ptr, so the watcher's copied lambda keeps it alive past this
    // scope.
    auto tips = std::make_shared<std::vector<std::pair<QString, QString>>>();
    watch_knowledge_builds(&runtime.settings(), [tips](const QString& title, const QString& text, int) {
        tips->emplace_back(title, text);
    });
    {
        // The table loads asynchronously, so each check waits for loaded. The built-in
        // "command-shell" domain is listed before any domain is added.
        KnowledgeDialog dialog(nullptr, &runtime.settings(), &jobs);
        QSignalSpy loaded(&dialog, &KnowledgeDialog::loaded);
        ASSERT_TRUE(loaded.wait(10000));
        EXPECT_GE(row_named(dialog.table(), "command-shell"), 0);

        // submit returns false and fills the matching error label, first for a name containing "/"
        // and then for a folder that does not exist. Only the third attempt is accepted.
        dialog.set_form_runner([&](KnowledgeAddDialog* form) {
            form->name_edit()->setText("a/b");
            form->folder_edit()->setText(outside);
            EXPECT_FALSE(form->submit());
            EXPECT_EQ(form->name_error()->text().toStdString(), "名称不能包含路径分隔符");
            form->name_edit()->setText("读书");
            form->folder_edit()->setText("/no/such/folder");
            EXPECT_FALSE(form->submit());
            EXPECT_EQ(form->folder_error()->text().toStdString(), "文件夹不存在");
            form->folder_edit()->setText(outside);
            return form->submit() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        });
        dialog.add_domain();
        ASSERT_TRUE(loaded.wait(10000));
        int row = row_named(dialog.table(), "读书");
        ASSERT_GE(row, 0);
        EXPECT_EQ(dialog.table()->item(row, 2)->text(), outside);
        // A new domain shows 0 of its 12 files indexed and the state "未建立" until it is built.
        EXPECT_EQ(dialog.table()->item(row, 3)->text().toStdString(), "0 / 12 个文件");
        EXPECT_EQ(dialog.table()->item(row, 4)->text().toStdString(), "未建立");

        QSignalSpy events(&dialog, &KnowledgeDialog::build_event);
        // The load count is taken before the rebuild, so the wait below needs a reload that
        // happened after it.
        const int loads = loaded.count();
        dialog.rebuild_button()->click();
        // The rebuild button is disabled while a build runs, which prevents two builds of the same
        // domain at once.
        EXPECT_FALSE(dialog.rebuild_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.build_running() && loaded.count() > loads, 20000);
        // Argument 0 of build_event is a phase: 0 when the build starts and 2 when it finishes. At
        // least four events are expected. Argument 4 of the last event is the document count, 12.
        QTRY_VERIFY(!events.isEmpty() && events.last().at(0).toInt() == 2);
        EXPECT_EQ(events.first().at(0).toInt(), 0) << "started";
        EXPECT_GE(events.size(), 4) << "started, two batches, finished";
        EXPECT_EQ(events.last().at(4).toInt(), 12);
        EXPECT_EQ(dialog.progress()->value(), dialog.progress()->maximum());
        EXPECT_TRUE(dialog.progress_label()->text().startsWith(QStringLiteral("完成：12 个文档")));
        row = row_named(dialog.table(), "读书");
        EXPECT_EQ(dialog.table()->item(row, 3)->text().toStdString(), "12 / 12 个文件");
        EXPECT_EQ(dialog.table()->item(row, 5)->text().toStdString(), "text-embedding-v3");
        // Searches the "读书" domain for the top hit. Only n07.md holds the words "第7".
        auto hits = knowledge->search("读书 第7", 1, std::string("读书"));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].filename, "n07.md");

        // The rebuild stalls on the embeddings service and is cancelled: the old index answers.
        for (int i = 0; i < 12; ++i)
            test::write_file(outside + QString("/n%1.md").arg(i, 2, 10, QChar('0')), "# 改过 \n新内容");
        // Every note is rewritten and the next embeddings request is made to stall, so the second
        // rebuild hangs after it starts.
        fakes::RawReply stall;
        stall.fault = fakes::Fault::Stall;
        fake.push_reply("/v1/embeddings", stall);
        events.clear();
        dialog.rebuild_button()->click();
        // At least two events must have arrived, so the build is under way when cancel is pressed.
        QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 2, 10000);
        EXPECT_TRUE(dialog.cancel_button()->isEnabled());
        dialog.cancel_button()->click();
        // The dialog drops its running state at once, while the index itself may take longer to
        // stop; hence the separate wait on building().
        EXPECT_FALSE(dialog.build_running());
        EXPECT_EQ(dialog.progress_label()->text().toStdString(), "已取消，继续使用上次的索引");
        QTRY_VERIFY_WITH_TIMEOUT(!knowledge->building(), 10000);
        hits = knowledge->search("读书 第7", 1, std::string("读书"));
        ASSERT_EQ(hits.size(), 1u);
        // The title "笔记 7" comes from the old content, showing that the cancelled build replaced
        // nothing.
        EXPECT_EQ(hits[0].title, "笔记 7");
        // Builds the open dialog watched raised no tray tip.
        EXPECT_TRUE(tips->empty()) << "builds the dialog watched";
    }

    // A first build the agent's search starts while no dialog is open ends with a tray tip.
    knowledge->mark_dirty();
    (void)knowledge->search("新内容", 1);
    // After the dialog is gone, marking the index dirty and searching starts a build. Its end must
    // raise the tip titled "知识库索引已建立" with text starting "已收录 ".
    QTRY_VERIFY_WITH_TIMEOUT(!tips->empty(), 10000);
    EXPECT_EQ(tips->front().first.toStdString(), "知识库索引已建立");
    EXPECT_TRUE(tips->front().second.startsWith(QStringLiteral("已收录 ")))
        << tips->front().second.toStdString();
    jobs.shutdown(20000);
}

// The chat window's title bar opens the same dialog.
TEST(SettingsDialogs, TheChatTitleBarOpensTheMcpDialog) {
    test::ScriptedResponder responder;
    QStringList shown;
    // Records each dialog's title and rejects it, so the MCP dialog opened through run_dialog
    // returns at once.
    responder.on_dialog = [&](QDialog* dialog) {
        shown << dialog->windowTitle();
        return int(QDialog::Rejected);
    };
    ai::AgentRuntimeImpl runtime;
    app::ThreadJobRunner jobs;
    app::ChatSession session(jobs, runtime, std::make_shared<ai::ConversationBuffer>());
    AgentChatBubble window(session);
    // The button is looked up by its object name, so renaming it breaks this test.
    auto* button = window.findChild<QPushButton*>("mcp_button");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip().toStdString(), "MCP 服务器");
    button->click();
    EXPECT_EQ(shown, QStringList{"MCP 服务器"});
    jobs.shutdown(20000);
}
