/*
 * Tests the floating ball's settings flow. On an unconfigured store, the first centre click opens
 * the model dialog and then the profile dialog. Saving writes the config, a protected key and
 * environment values, and menu entries reopen the dialogs later. The fixture's responder hands
 * every dialog it intercepts to on_dialog, so each helper installs a lambda that fills in or
 * rejects the dialog and appends its title to shown. Results are read back through
 * config::load_config, the raw config file and env::value, while responder.messages holds the
 * message boxes that appeared.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "funcUI/config_dialog.h"
#include "funcUI/profile_dialog.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

class BallSettingsTest : public test::BallTest {
  protected:
    // Answers the model dialog by saving a custom provider, the profile dialog by saving a
    // nickname; records the title of every dialog shown.
    void answer_by_saving(const std::string& base_url) {
        // The lambda runs later, when the ball opens a dialog, so base_url is captured by value to
        // outlive this call; this must stay valid while the lambda is installed.
        responder.on_dialog = [this, base_url](QDialog* dialog) {
            shown << dialog->windowTitle();
            if (auto* cfg = qobject_cast<ConfigDialog*>(dialog)) {
                // The provider is chosen first, then the model and the custom fields are filled,
                // and only then is save clicked.
                cfg->provider_combo()->setCurrentIndex(cfg->provider_combo()->findData("custom"));
                cfg->model_combo()->setEditText("fake-model");
                cfg->key_field("custom_base_url")->setText(QString::fromStdString(base_url));
                cfg->key_field("custom_key")->setText("sk-first-run");
                cfg->save_button()->click();
            } else if (auto* profile = qobject_cast<ProfileDialog*>(dialog)) {
                profile->nickname_edit()->setText("阿明");
                profile->save_button()->click();
            }
            // Returns whatever result the save click left on the dialog rather than assuming
            // Accepted, so a save the dialog does not accept is reported as such.
            return dialog->result();
        };
    }
    void answer_by_closing() {
        responder.on_dialog = [this](QDialog* dialog) {
            shown << dialog->windowTitle();
            // Rejecting the dialog and returning Rejected gives the ball the same outcome as a
            // user closing the window.
            dialog->reject();
            return static_cast<int>(QDialog::Rejected);
        };
    }
    // Stores a config already marked configured with provider ollama, so the centre click skips
    // the model dialog and goes straight to the profile step. The ASSERT_TRUE inside a void helper
    // only leaves the helper on failure, not the test.
    static void store_configured() {
        json cfg = config::default_config();
        cfg["configured"] = true;
        cfg["llm_provider"] = "ollama";
        ASSERT_TRUE(config::save_config(cfg));
    }
    QStringList shown;
};

// Start of the warning shown when agent chat is not built in; messages are recorded as title and
// text joined by '|', so startsWith matches both.
const char* const kAgentWarning = "提示|Agent 聊天功能不可用。";

}  // namespace

TEST_F(BallSettingsTest, FirstCentreClickWalksThroughBothDialogs) {
    fakes::FakeProvider fake;
    auto ball = make_ball(FeatureFlags{});
    answer_by_saving(fake.base_url());
    // With default FeatureFlags (no agent chat), one click runs the whole first-run path and then
    // the chat warning.
    ball->center_func();

    // The order is fixed: the model dialog first, then the profile dialog.
    EXPECT_EQ(shown, (QStringList{"欢迎使用 Lumora", "认识一下"}));
    // Exactly one message box: the agent warning still appears after both dialogs are saved.
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith(kAgentWarning));

    const json cfg = config::load_config();
    EXPECT_TRUE(config::is_configured(cfg));
    EXPECT_EQ(cfg["llm_provider"], "custom");
    EXPECT_EQ(cfg["user_profile"]["nickname"], "阿明");
    EXPECT_TRUE(cfg["profile_configured"].get<bool>());
    // Reads the file's bytes directly so the stored form of custom_key is checked, not the value
    // load_config returns.
    const json raw = *jsonfile::parse(test::read_file(config::get_config_path()).toStdString());
    EXPECT_TRUE(secret::is_protected(raw["custom_key"].get<std::string>()));
    // Saving also exports the chosen settings into the process environment, with the key as typed.
    EXPECT_EQ(env::value("LLM_PROVIDER"), "custom");
    EXPECT_EQ(env::value("LLM_MODEL"), "fake-model");
    EXPECT_EQ(env::value("CUSTOM_API_KEY"), "sk-first-run");
    EXPECT_EQ(env::value("CUSTOM_BASE_URL"), fake.base_url());

    // Both are done: the next click shows no dialog.
    shown.clear();
    // Clears the record so the second click is judged on its own.
    responder.messages.clear();
    ball->center_func();
    EXPECT_TRUE(shown.isEmpty());
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith(kAgentWarning));
}

TEST_F(BallSettingsTest, CancellingTheFirstRunModelDialogOpensNothingElse) {
    auto ball = make_ball(FeatureFlags{});
    answer_by_closing();
    ball->center_func();
    // A cancelled model dialog stops the flow: no profile dialog, no warning and no config file
    // written.
    EXPECT_EQ(shown, QStringList{"欢迎使用 Lumora"});
    EXPECT_TRUE(responder.messages.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));
}

TEST_F(BallSettingsTest, SkippingTheFirstRunProfileIsNotOfferedAgain) {
    store_configured();
    auto ball = make_ball(FeatureFlags{});
    responder.on_dialog = [this](QDialog* dialog) {
        shown << dialog->windowTitle();
        // Skip is clicked only on the profile dialog; any other dialog would be returned with its
        // current result.
        if (auto* profile = qobject_cast<ProfileDialog*>(dialog)) profile->skip_button()->click();
        return dialog->result();
    };
    ball->center_func();
    ball->center_func();
    // Only one title across two clicks: a skipped profile counts as done and is not offered again.
    EXPECT_EQ(shown, QStringList{"认识一下"});
    EXPECT_EQ(responder.messages.size(), 2);  // the chat warning, after the dialog and alone
}

TEST_F(BallSettingsTest, MenuEntriesOpenTheDialogsInNormalMode) {
    auto ball = make_ball(FeatureFlags{});
    const QStringList texts = menu_texts(ball->menu);
    // The settings block is the last seven entries, so at least that many are required before
    // slicing.
    ASSERT_GE(texts.size(), 7);
    EXPECT_EQ(texts.mid(texts.size() - 7),
              (QStringList{"---", "模型配置", "个性化设置", "开机启动", "快捷键", "---", "Exit"}));
    // No two separators may be adjacent, so entries left out of the menu must not leave a doubled
    // "---".
    for (int i = 1; i < texts.size(); ++i)
        EXPECT_FALSE(texts[i] == "---" && texts[i - 1] == "---") << texts.join(",").toStdString();

    // Both dialogs are closed unsaved, so neither writes the config file.
    answer_by_closing();
    for (QAction* a : ball->menu->actions()) {
        if (a->text() == "模型配置" || a->text() == "个性化设置") a->trigger();
    }
    EXPECT_EQ(shown, (QStringList{"模型配置", "个性化设置"}));
    EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));
}

#ifdef LUMORA_HAVE_LLM_SERVICE
// A save drops the ball's cached service, so the next AI call is built on the new settings;
// the first-run save as well, although that dialog does not announce it.
TEST_F(BallSettingsTest, SavingTheModelDialogDropsTheCachedService) {
    fakes::FakeProvider fake;
    FeatureFlags flags;
    flags.llm_service = true;
    auto ball = make_ball(flags);
    // Runs once as the first-run dialog and once as the normal one; each save must replace the
    // cached service pointer.
    for (bool first_run : {true, false}) {
        const auto before = ball->core().llm_service();
        ASSERT_NE(before, nullptr);
        answer_by_saving(fake.base_url());
        EXPECT_TRUE(ball->open_config_dialog(first_run));
        const auto after = ball->core().llm_service();
        EXPECT_NE(after, before) << first_run;
    }
    // Closing without saving keeps it.
    const auto kept = ball->core().llm_service();
    answer_by_closing();
    EXPECT_FALSE(ball->open_config_dialog(false));
    EXPECT_EQ(ball->core().llm_service(), kept);
}
#endif

// With the agent built in, "MCP 服务器" and "知识库" sit above the model settings and open
// their dialogs.
TEST_F(BallSettingsTest, AgentSettingsEntriesOpenTheirDialogs) {
    FeatureFlags flags;
    flags.agent_chat = true;
    auto ball = make_ball(flags);
    const QStringList texts = menu_texts(ball->menu);
    // indexOf gives -1 when the entry is missing, so ASSERT_GE stops the test before the slice
    // below.
    const int at = texts.indexOf("MCP 服务器");
    ASSERT_GE(at, 0) << texts.join(",").toStdString();
    EXPECT_EQ(texts.mid(at, 3), (QStringList{"MCP 服务器", "知识库", "模型配置"}));

    // Both agent dialogs are closed unsaved; only their titles matter here.
    answer_by_closing();
    for (QAction* a : ball->menu->actions())
        if (a->text() == "MCP 服务器" || a->text() == "知识库") a->trigger();
    EXPECT_EQ(shown, (QStringList{"MCP 服务器", "知识库"}));
}
