/*
 * Exercises the model configuration dialog against the real config file, the environment table,
 * secret protection and a fake OpenAI-style provider. Helpers store a config before a dialog
 * opens, pick providers by their combo data, and run a connection test by clicking and waiting for
 * the button to come back. A dialog reads the file when it is built, so store() has to come first;
 * a dialog already open keeps what it read. The cases cover the window modes, per-provider fields,
 * validation texts, what saving writes to file and environment, connection probes, .env import,
 * results arriving late and keys that cannot be opened.
 */
#include "funcUI/config_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_settings.h"
#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::ui::ConfigDialog;

namespace {

// The model clients the connection test reaches, as the agent module gives them.
// Only the model probe is used here, so no knowledge domains and no MCP servers.
ConfigDialog::AgentSettingsFn agent() {
    // Built once and shared by every dialog in the run; the two null arguments leave out knowledge
    // domains and MCP servers.
    static const auto settings = ai::make_agent_settings(nullptr, nullptr);
    // Every call returns the same raw pointer, owned by the static, so it outlives each dialog.
    return [] { return settings.get(); };
}

void store(const json& cfg) {
    // An ASSERT in a void helper only returns from the helper, so a failed save marks the test
    // failed but the caller goes on.
    ASSERT_TRUE(config::save_config(cfg));
}

json base_config() {
    json cfg = config::default_config();
    // Marks setup done; the defaults fill every other setting.
    cfg["configured"] = true;
    return cfg;
}

void choose(ConfigDialog& d, const char* provider) {
    // Looks the provider up by item data, not by shown text; an unknown id gives -1 and fails the
    // assert.
    const int index = d.provider_combo()->findData(QString::fromLatin1(provider));
    ASSERT_GE(index, 0) << provider;
    // Changing the index rebuilds the key fields and model list, as a user's choice would.
    d.provider_combo()->setCurrentIndex(index);
}

QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
}

// The current provider's field keys in their order in the form.
QStringList field_keys(const ConfigDialog& d) {
    QStringList out;
    for (const auto& f : d.key_fields()) out << f.key;
    return out;
}

// Runs a connection test and waits for its last report (the button comes back).
QString run_test(ConfigDialog& d) {
    d.test_button()->click();
    // While running, the button is disabled and reads "测试中...".
    EXPECT_FALSE(d.test_button()->isEnabled());
    EXPECT_EQ(d.test_button()->text(), "测试中...");
    // Waits up to 30 s for the result to re-enable the button.
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.test_button()->isEnabled(); }, 30000));
    // The final (empty) report is queued right behind the result; let it arrive too.
    QCoreApplication::processEvents();
    // The label back to "测试连接" shows the run has fully ended; the status label then holds the last
    // report.
    EXPECT_EQ(d.test_button()->text(), "测试连接");
    return d.status_label()->text();
}

}  // namespace

TEST(ConfigDialogTest, ModesAndTheStoredProviderOnOpening) {
    // No settings file: the default provider (zhipu, the first row) still gets its fields.
    ConfigDialog first(nullptr, true, agent());
    EXPECT_EQ(first.windowTitle(), "欢迎使用 Lumora");
    // First-run mode is 520x500, normal mode 520x460.
    EXPECT_EQ(first.size(), QSize(520, 500));
    EXPECT_EQ(first.save_button()->text(), "保存并继续");
    EXPECT_EQ(first.current_provider(), "zhipu");
    EXPECT_EQ(field_keys(first), QStringList{"zhipu_key"});
    EXPECT_EQ(first.key_field("zhipu_key")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(first.key_field("zhipu_key")->placeholderText(), "请输入API Key");
    EXPECT_EQ(items(first.model_combo()),
              (QStringList{"GLM-4.7-Flash", "GLM-4.6V-Flash", "GLM-4.1V-Thinking-Flash", "GLM-5.1"}));
    // The current text is the settings' default model, which is not one of the listed items.
    EXPECT_EQ(first.model_combo()->currentText(), "GLM-4-Flash");  // the settings' default model
    EXPECT_TRUE(first.guide_label()->text().startsWith("获取地址："));
    EXPECT_EQ(first.provider_combo()->count(), 8);

    // A stored xunfei with its keys in a nested map, and a model of its own.
    json cfg = base_config();
    cfg["llm_provider"] = "xunfei";
    cfg["llm_model"] = "4.0Ultra";
    // Keys both in a nested map under the provider and flat at the level of api_keys; the flat
    // secret is ignored.
    cfg["api_keys"] = json{{"xunfei", {{"xunfei_appid", "app"}, {"xunfei_key", "k"}, {"xunfei_secret", ""}}},
                           {"xunfei_secret", "flat-secret"}};
    store(cfg);
    ConfigDialog normal(nullptr, false, agent());
    EXPECT_EQ(normal.windowTitle(), "模型配置");
    EXPECT_EQ(normal.size(), QSize(520, 460));
    EXPECT_EQ(normal.save_button()->text(), "保存");
    EXPECT_FALSE(normal.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(field_keys(normal), (QStringList{"xunfei_appid", "xunfei_key", "xunfei_secret"}));
    EXPECT_EQ(normal.key_field("xunfei_appid")->text(), "app");
    EXPECT_EQ(normal.key_field("xunfei_key")->text(), "k");
    EXPECT_EQ(normal.key_field("xunfei_secret")->text(), "");  // only the nested map is read
    EXPECT_EQ(normal.model_combo()->currentText(), "4.0Ultra");
}

// The toggle is the push button found beside the key field in the field's parent widget.
TEST(ConfigDialogTest, ShowHideToggleRevealsTheKey) {
    ConfigDialog d(nullptr, false, agent());
    QLineEdit* edit = d.key_field("zhipu_key");
    auto* toggle = edit->parentWidget()->findChild<QPushButton*>();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "显示");
    EXPECT_EQ(toggle->width(), 42);
    toggle->click();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(toggle->text(), "隐藏");
    toggle->click();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(toggle->text(), "显示");
}

TEST(ConfigDialogTest, ProviderFieldsAndSwitchingRefillsFromTheKeysOfOpening) {
    json cfg = base_config();
    cfg["api_keys"] = json{{"zhipu_key", "zk"}, {"deepseek_key", "dk"}};
    cfg["custom_name"] = "硅基流动";
    cfg["custom_base_url"] = "https://api.example.com/v1";
    cfg["custom_key"] = "top-key";
    store(cfg);
    ConfigDialog d(nullptr, false, agent());
    // The file changes after opening: the dialog keeps what it read.
    cfg["api_keys"]["deepseek_key"] = "changed";
    store(cfg);

    EXPECT_EQ(d.key_field("zhipu_key")->text(), "zk");
    // Typed but not saved: switching away and back refills the field from the keys read at
    // opening, so "zk" returns.
    d.key_field("zhipu_key")->setText("typed but not saved");
    choose(d, "deepseek");
    EXPECT_EQ(d.key_field("deepseek_key")->text(), "dk");
    EXPECT_EQ(d.model_combo()->currentText(), "deepseek-chat");
    choose(d, "zhipu");
    EXPECT_EQ(d.key_field("zhipu_key")->text(), "zk");

    choose(d, "ollama");
    // Ollama takes no key, only the embeddings model field.
    EXPECT_EQ(field_keys(d), (QStringList{"embedding_model"})) << "no key, only the embeddings model";
    EXPECT_EQ(d.model_combo()->currentText(), "qwen2.5:7b");

    choose(d, "custom");
    EXPECT_EQ(field_keys(d),
              (QStringList{"custom_name", "custom_base_url", "custom_key", "embedding_model"}));
    // The custom fields come from the top-level custom_* settings.
    EXPECT_EQ(d.key_field("custom_name")->text(), "硅基流动");
    EXPECT_EQ(d.key_field("custom_base_url")->text(), "https://api.example.com/v1");
    EXPECT_EQ(d.key_field("custom_key")->text(), "top-key");
    EXPECT_EQ(d.key_field("custom_name")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(d.key_field("custom_key")->echoMode(), QLineEdit::Password);
    // Custom has no model list, so the combo is empty until the user types a name.
    EXPECT_EQ(d.model_combo()->count(), 0);
    EXPECT_EQ(d.model_combo()->currentText(), "");
    EXPECT_EQ(d.guide_label()->text(), "输入支持 OpenAI API 格式的第三方服务商地址");
}

TEST(ConfigDialogTest, ValidationStopsTheSaveWithItsText) {
    struct Case {
        const char* provider;
        const char* model;
        std::vector<std::pair<const char*, const char*>> fields;
        const char* status;
    };
    // Each case leaves one required value blank or whitespace; for xunfei the secret is reported
    // before the APPID when both are checked, e.g. case 3 lacks only the secret.
    const std::vector<Case> cases = {
        {"zhipu", "   ", {{"zhipu_key", "k"}}, "请输入模型名称"},
        {"zhipu", "GLM-4.7-Flash", {{"zhipu_key", "  "}}, "请填写 API Key"},
        {"xunfei", "generalv3", {{"xunfei_appid", "a"}, {"xunfei_key", "k"}}, "请填写 API Secret"},
        {"xunfei", "generalv3", {{"xunfei_key", "k"}, {"xunfei_secret", "s"}}, "请填写 APPID"},
        {"custom", "m", {{"custom_key", "k"}}, "请填写 Base URL"},
        {"custom", "m", {{"custom_base_url", "http://x/v1"}}, "请填写 API Key"},
    };
    for (const auto& c : cases) {
        // A fresh dialog per case, so no case sees another's typing.
        ConfigDialog d(nullptr, false, agent());
        QSignalSpy saved(&d, &ConfigDialog::config_saved);
        choose(d, c.provider);
        d.model_combo()->setEditText(QString::fromUtf8(c.model));
        for (const auto& [key, value] : c.fields) d.key_field(key)->setText(QString::fromUtf8(value));
        d.save_button()->click();
        EXPECT_EQ(d.status_label()->text(), QString::fromUtf8(c.status)) << c.provider << " " << c.status;
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_EQ(saved.count(), 0);
        // A refused save writes nothing, so the config file is never created.
        EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));
    }
}

TEST(ConfigDialogTest, SavingOllamaReplacesOnlyItsOwnKeys) {
    json cfg = base_config();
    // Both ollama_* entries are dropped on save while zhipu and deepseek keys are kept.
    cfg["api_keys"] =
        json{{"zhipu_key", "z"}, {"ollama_old", "junk"}, {"ollama_key", "junk2"}, {"deepseek_key", "d"}};
    store(cfg);
    // Set before saving; after the save it is gone, since the environment is rebuilt from the file
    // alone.
    env::set("ZHIPUAI_API_KEY", "from-before");
    ConfigDialog d(nullptr, false, agent());
    QSignalSpy saved(&d, &ConfigDialog::config_saved);
    choose(d, "ollama");
    // Surrounding spaces are trimmed, so "llama3:8b" is saved.
    d.model_combo()->setEditText("  llama3:8b ");
    d.save_button()->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(d.status_label()->text(), "配置已保存！");
    const json out = config::load_config();
    EXPECT_EQ(out["api_keys"], (json{{"zhipu_key", "z"}, {"deepseek_key", "d"}}));
    EXPECT_EQ(out["llm_provider"], "ollama");
    EXPECT_EQ(out["llm_model"], "llama3:8b");
    EXPECT_TRUE(config::is_configured());
    // The environment now carries only what the file gives.
    EXPECT_EQ(env::get("LLM_PROVIDER"), std::optional<std::string>("ollama"));
    EXPECT_EQ(env::get("LLM_MODEL"), std::optional<std::string>("llama3:8b"));
    EXPECT_FALSE(env::contains("ZHIPUAI_API_KEY"));
}

TEST(ConfigDialogTest, SavingCustomWritesBothPlacesWithTheKeyProtected) {
    // First-run mode.
    ConfigDialog d(nullptr, true, agent());
    QSignalSpy saved(&d, &ConfigDialog::config_saved);
    choose(d, "custom");
    d.model_combo()->setEditText("my-model");
    d.key_field("custom_name")->setText(" 硅基流动 ");
    d.key_field("custom_base_url")->setText("http://127.0.0.1:9/v1");
    d.key_field("custom_key")->setText("sk-secret-value");
    d.key_field("embedding_model")->setText("bge-large-zh");
    d.save_button()->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    // In first-run mode a save accepts the dialog without emitting config_saved.
    EXPECT_EQ(saved.count(), 0);  // first run: accepted, no signal
    const json out = config::load_config();
    for (const char* where : {"top", "api_keys"}) {
        // The custom values are written both at the top level and inside api_keys.
        const json& o = std::string(where) == "top" ? out : out["api_keys"];
        EXPECT_EQ(o["custom_name"], "硅基流动") << where;
        EXPECT_EQ(o["custom_base_url"], "http://127.0.0.1:9/v1") << where;
        EXPECT_EQ(o["custom_key"], "sk-secret-value") << where;
    }
    const QByteArray file = test::read_file(config::get_config_path());
    // load_config hands back the plain key, but the file itself holds only protected text, at both
    // places.
    EXPECT_FALSE(file.contains("sk-secret-value"));
    const json raw = *jsonfile::parse(file.toStdString());
    EXPECT_TRUE(secret::is_protected(raw["custom_key"].get<std::string>()));
    EXPECT_TRUE(secret::is_protected(raw["api_keys"]["custom_key"].get<std::string>()));
    // The environment gets the plain values, with the name trimmed.
    EXPECT_EQ(env::value("CUSTOM_API_KEY"), "sk-secret-value");
    EXPECT_EQ(env::value("CUSTOM_BASE_URL"), "http://127.0.0.1:9/v1");
    EXPECT_EQ(env::value("CUSTOM_NAME"), "硅基流动");
    EXPECT_EQ(env::value("LLM_PROVIDER"), "custom");
    // The embeddings model is a setting of its own, not a credential.
    EXPECT_EQ(out["embedding_model"], "bge-large-zh");
    EXPECT_FALSE(out["api_keys"].contains("embedding_model"));
    EXPECT_EQ(env::value("EMBEDDING_MODEL"), "bge-large-zh");
}

TEST(ConfigDialogTest, AFailedWriteIsShownAndKeepsTheDialogOpen) {
    ConfigDialog d(nullptr, false, agent());
    QSignalSpy saved(&d, &ConfigDialog::config_saved);
    d.key_field("zhipu_key")->setText("k");
    // Every write fails while the hook returns true; it is removed right after so later writes
    // work.
    files::set_write_failure_hook([](const QString&) { return true; });
    d.save_button()->click();
    files::set_write_failure_hook(nullptr);
    EXPECT_TRUE(d.status_label()->text().startsWith("保存失败：")) << d.status_label()->text().toStdString();
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(saved.count(), 0);
    // A failed write leaves the environment untouched as well.
    EXPECT_FALSE(env::contains("LLM_PROVIDER"));
}

TEST(ConfigDialogTest, ConnectionTestAgainstTheFakeProvider) {
    FakeProvider fake;
    ConfigDialog d(nullptr, false, agent());
    choose(d, "custom");
    d.model_combo()->setEditText("fake-model");
    // Two trailing slashes are added; the request path below shows them stripped.
    d.key_field("custom_base_url")->setText(QString::fromStdString(fake.base_url()) + "//");
    d.key_field("custom_key")->setText("sk-form-key");

    // A long reply over several lines: one line, 80 characters.
    const std::string long_reply = "我是一个测试模型。\n" + std::string(100, 'x');
    fake.push_chat(ChatScript::text(long_reply));
    // Newlines become spaces and the reply is cut to 80 characters.
    QString expected = QString::fromStdString(long_reply).replace('\n', ' ').left(80);
    EXPECT_EQ(run_test(d), "连接成功！模型回复：" + expected);
    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");  // trailing slashes of the form removed
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-form-key");
    EXPECT_EQ(requests[0].json["model"], "fake-model");
    // The probe is one user message at temperature 0.1.
    EXPECT_DOUBLE_EQ(requests[0].json["temperature"].get<double>(), 0.1);
    ASSERT_EQ(requests[0].json["messages"].size(), 1u);
    EXPECT_EQ(requests[0].json["messages"][0]["role"], "user");
    EXPECT_EQ(requests[0].json["messages"][0]["content"], "你好，请用一句话介绍自己");

    // An empty reply is reported as a success with a warning about the model name.
    fake.push_chat(ChatScript::text(""));
    EXPECT_EQ(run_test(d), "连接成功但返回为空，请检查模型名称");

    // A refused key is a failure, not an empty answer; the long error text is cut.
    fake.push_chat(ChatScript::error(401, "Invalid API key: " + std::string(200, 'e')));
    const QString failed = run_test(d);
    EXPECT_TRUE(failed.startsWith("连接失败：HTTP 401")) << failed.toStdString();
    EXPECT_TRUE(failed.endsWith("...")) << failed.toStdString();
    // The error text after "连接失败：" is cut to 120 characters plus "...", so 5 + 120 + 3 = 128
    // characters in all.
    EXPECT_EQ(failed.size(), QString("连接失败：").size() + 120 + 3);
    // The key sent in the header never shows up in the status.
    EXPECT_FALSE(failed.contains("sk-form-key"));
}

TEST(ConfigDialogTest, ConnectionTestChecksTheFormBeforeAnyRequest) {
    FakeProvider fake;
    // The fake's address sits in the environment, so a request that bypassed the form would be
    // counted at the end; a zhipu key in the environment still does not satisfy the form.
    env::set("CUSTOM_BASE_URL", fake.base_url());  // the form wins over the environment
    env::set("ZHIPUAI_API_KEY", "env-key");
    struct Case {
        const char* provider;
        const char* model;
        std::vector<std::pair<const char*, const char*>> fields;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"zhipu", " ", {{"zhipu_key", "k"}}, "请先输入模型名称"},
        {"zhipu", "m", {}, "请先填写 API Key"},
        {"xunfei", "m", {{"xunfei_key", "k"}}, "请先填写 API Key"},
        {"custom", "m", {{"custom_key", "k"}, {"custom_base_url", " / "}}, "请先填写 Base URL"},
    };
    for (const auto& c : cases) {
        ConfigDialog d(nullptr, false, agent());
        choose(d, c.provider);
        d.model_combo()->setEditText(QString::fromUtf8(c.model));
        for (const auto& [key, value] : c.fields) d.key_field(key)->setText(QString::fromUtf8(value));
        // A blank model is refused at once: the button never disables, so run_test, which expects
        // a disabled button, cannot be used.
        if (QString::fromUtf8(c.model).trimmed().isEmpty()) {
            d.test_button()->click();
            EXPECT_TRUE(d.test_button()->isEnabled());
            EXPECT_EQ(d.status_label()->text(), QString::fromUtf8(c.status));
        } else {
            // The other checks are reported through the normal test run, with the button disabled
            // and re-enabled.
            EXPECT_EQ(run_test(d), QString::fromUtf8(c.status)) << c.provider;
        }
    }
    // No case reached the provider.
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ConfigDialogTest, ConnectionTestWithoutTheModelClientsSaysSoAndSendsNothing) {
    FakeProvider fake;
    for (const bool given : {false, true}) {
        ConfigDialog d(nullptr, false,
                       given ? ConfigDialog::AgentSettingsFn([] { return nullptr; }) : nullptr);
        choose(d, "custom");
        d.model_combo()->setEditText("m");
        d.key_field("custom_base_url")->setText(QString::fromStdString(fake.base_url()));
        d.key_field("custom_key")->setText("k");
        d.test_button()->click();
        EXPECT_TRUE(d.test_button()->isEnabled());
        EXPECT_EQ(d.test_button()->text(), "测试连接");
        EXPECT_EQ(d.status_label()->text(), "连接失败：模型组件无法加载");
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ConfigDialogTest, ImportFromDotEnv) {
    ConfigDialog d(nullptr, false, agent());
    d.import_button()->click();
    // Without a .env file nothing changes and the provider stays zhipu.
    EXPECT_EQ(d.status_label()->text(), "未找到 .env 文件");
    EXPECT_EQ(d.current_provider(), "zhipu");

    // An environment value set beforehand, which the import then overrides.
    env::set("LLM_PROVIDER", "zhipu");
    test::write_file(config::get_env_path(),
                     "LLM_PROVIDER=xunfei\nLLM_MODEL=generalv3\nXUNFEI_APPID=app-1\n"
                     "XUNFEI_API_KEY=key-1\nXUNFEI_API_SECRET=secret-1\n");
    d.import_button()->click();
    EXPECT_EQ(d.current_provider(), "xunfei");
    EXPECT_EQ(d.model_combo()->currentText(), "generalv3");
    EXPECT_EQ(d.key_field("xunfei_appid")->text(), "app-1");
    EXPECT_EQ(d.key_field("xunfei_key")->text(), "key-1");
    EXPECT_EQ(d.key_field("xunfei_secret")->text(), "secret-1");
    EXPECT_EQ(env::value("LLM_PROVIDER"), "xunfei");  // the import overrides

    // The same provider again: its fields take the file's new values, empty ones leave a field be.
    test::write_file(config::get_env_path(), "LLM_PROVIDER=xunfei\nXUNFEI_API_KEY=key-2\nXUNFEI_APPID=\n");
    d.import_button()->click();
    EXPECT_EQ(d.key_field("xunfei_key")->text(), "key-2");
    EXPECT_EQ(d.key_field("xunfei_appid")->text(), "app-1");
    // Importing fills the form but saves nothing.
    EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));  // nothing saved
}

TEST(ConfigDialogTest, AResultArrivingAfterTheDialogIsGoneIsDropped) {
    FakeProvider fake;
    ChatScript stalled = ChatScript::text("迟到的回复");
    // The fake holds the request open, so the dialog can be deleted while the test is still
    // running.
    stalled.fault = fakes::Fault::Stall;
    fake.push_chat(stalled);
    auto* d = new ConfigDialog(nullptr, false, agent());
    choose(*d, "custom");
    d->model_combo()->setEditText("fake-model");
    d->key_field("custom_base_url")->setText(QString::fromStdString(fake.base_url()));
    d->key_field("custom_key")->setText("k");
    d->test_button()->click();
    // Deletes only once the request has reached the fake, so the worker is in flight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.request_count() == 1; }, 30000));
    delete d;
    // The thread's reports find no dialog; nothing queued may reach the deleted one.
    QCoreApplication::processEvents();
}

// A data folder moved without its key file: the protected text is no key. The field stays
// empty with a notice, and neither a test nor a save sends or stores the text.
TEST(ConfigDialogTest, AKeyThatCannotBeOpenedIsShownEmptyAndNeverSent) {
    FakeProvider fake;
    json cfg = base_config();
    cfg["llm_provider"] = "deepseek";
    cfg["llm_model"] = "m";
    cfg["api_keys"] =
        json{{"deepseek_key", "sk-1"}, {"custom_base_url", fake.base_url()}, {"custom_key", "sk-2"}};
    store(cfg);
    // The stored key is protected text before its key file is removed.
    ASSERT_TRUE(test::read_file(config::get_config_path()).contains("enc:v1:"));
    ASSERT_TRUE(QFile::remove(secret::key_path()));

    // With the key file gone, the stored key cannot be opened.
    ConfigDialog d(nullptr, false, agent());
    EXPECT_EQ(d.key_field("deepseek_key")->text(), "");
    EXPECT_TRUE(d.status_label()->text().contains("API Key 无法解密"))
        << d.status_label()->text().toStdString();
    EXPECT_TRUE(d.status_label()->text().contains("请重新输入"));
    // The empty field is refused before any request.
    EXPECT_EQ(run_test(d), "请先填写 API Key");

    // Protected text pasted back into the field is refused the same way.
    const std::string stored = config::load_config()["api_keys"]["deepseek_key"].get<std::string>();
    ASSERT_TRUE(secret::is_protected(stored));
    d.key_field("deepseek_key")->setText(QString::fromStdString(stored));
    EXPECT_EQ(run_test(d), "请先填写 API Key");
    d.save_button()->click();
    // Save refuses it with its own wording, "请填写" rather than "请先填写".
    EXPECT_EQ(d.status_label()->text(), "请填写 API Key");

    // The custom provider shows its unopenable key empty too, the rest as stored.
    choose(d, "custom");
    // The custom key cannot be opened either and shows empty, while the base URL is shown as
    // stored.
    EXPECT_EQ(d.key_field("custom_key")->text(), "");
    EXPECT_EQ(d.key_field("custom_base_url")->text(), QString::fromStdString(fake.base_url()));
    EXPECT_TRUE(d.status_label()->text().contains("API Key 无法解密"));
    EXPECT_EQ(fake.request_count(), 0u);
}

// Enter in a key field saves (the save button is the dialog's default, not "测试连接").
TEST(ConfigDialogTest, EnterInAFieldSaves) {
    ConfigDialog d(nullptr, false, agent());
    QSignalSpy saved(&d, &ConfigDialog::config_saved);
    d.show();
    // The save button is the dialog's default, so Return in a line edit triggers it.
    EXPECT_TRUE(d.save_button()->isDefault());
    d.key_field("zhipu_key")->setFocus();
    d.key_field("zhipu_key")->setText("k-enter");
    QTest::keyClick(d.key_field("zhipu_key"), Qt::Key_Return);
    // Normal mode: accepted and config_saved emitted once, with the key saved as typed.
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(config::load_config()["api_keys"]["zhipu_key"], "k-enter");
}
