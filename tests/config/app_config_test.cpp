/*
 * Tests the JSON configuration module against files under the per-test home. It covers defaults
 * and key order, and the provider rules behind is_configured and the variables inject_to_env sets.
 * It also covers sealing of credentials with the key file at secret::key_path, corrupt or
 * unwritable files, migration from the old location, and how the data folder is chosen. Each test
 * writes the file or a json value itself, calls load, save or inject, and then inspects the file
 * bytes or the env table.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::test::home;
using lumora::test::read_file;
using lumora::test::write_file;

namespace {

// The process environment is shared between cases, so every model variable and the three
// custom-provider names are unset to start clean.
void clear_model_env() {
    for (const auto& v : config::LLM_ENV_VARS()) env::unset(v);
    for (const char* v : {"CUSTOM_API_KEY", "CUSTOM_BASE_URL", "CUSTOM_NAME"}) env::unset(v);
}

}  // namespace

TEST(AppConfig, LoadWithoutFolderCreatesItAndWritesNothing) {
    // With no folder present, load creates the coreball folder, writes no config.json and returns
    // default_config unchanged.
    const json cfg = config::load_config();
    EXPECT_TRUE(QFileInfo(home() + "/coreball").isDir());
    EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));
    EXPECT_EQ(cfg, config::default_config());
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so the json type keeps keys in insertion order; the
    // test depends on that.
    for (auto& [k, v] : cfg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"configured", "llm_provider", "llm_model", "api_keys",
                                              "user_profile", "ball_persona", "profile_configured"}));
}

TEST(AppConfig, PartialFileKeepsItsOrderAndAppendsDefaults) {
    write_file(config::get_config_path(), R"({"zeta": 1, "llm_provider": "deepseek"})");
    const json cfg = config::load_config();
    std::vector<std::string> keys;
    for (auto& [k, v] : cfg.items()) keys.push_back(k);
    // Keys from the file come first in file order. Defaults missing from the file are appended in
    // default order, and llm_provider, already present, is not added twice.
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "llm_provider", "configured", "llm_model", "api_keys",
                                              "user_profile", "ball_persona", "profile_configured"}));
    EXPECT_EQ(cfg["llm_provider"], "deepseek");
    // The file has no configured:true, so a provider alone does not count as configured.
    EXPECT_FALSE(config::is_configured());
    // Saving writes the same order, two-space indented, non-ASCII as is.
    json c = cfg;
    c["user_profile"]["nickname"] = "小明";
    ASSERT_TRUE(config::save_config(c));
    const QByteArray text = read_file(config::get_config_path());
    EXPECT_TRUE(
        text.startsWith("{\n  \"zeta\": 1,\n  \"llm_provider\": \"deepseek\",\n  \"configured\": false,"));
    EXPECT_TRUE(text.contains("\"nickname\": \"小明\""));
}

// One row of the table: the file text, the expected is_configured result, variables that must hold
// a given value after inject_to_env, and names that must be absent.
struct ConfiguredCase {
    const char* name;
    const char* json_text;
    bool configured;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_absent;
};

TEST(AppConfig, IsConfiguredAndInjectTable) {
    // Worked rows: with configured false the provider and key are still injected. Custom needs
    // both a base URL and a key, taken from custom_key or api_keys. Xunfei needs key and secret
    // but not appid. Deepseek injects only its own key though zhipu_key is stored, and a file with
    // just a provider yields LLM_MODEL GLM-4-Flash.
    const std::vector<ConfiguredCase> cases = {
        {"not configured flag",
         R"({"configured": false, "llm_provider": "zhipu", "api_keys": {"zhipu_key": "k"}})",
         false,
         {{"LLM_PROVIDER", "zhipu"}, {"ZHIPUAI_API_KEY", "k"}},
         {}},
        {"empty provider", R"({"configured": true, "llm_provider": ""})", false, {}, {"LLM_PROVIDER"}},
        {"ollama without keys",
         R"({"configured": true, "llm_provider": "ollama", "llm_model": "qwen2"})",
         true,
         {{"LLM_PROVIDER", "ollama"}, {"LLM_MODEL", "qwen2"}},
         {"ZHIPUAI_API_KEY", "LLM_API_KEY", "CUSTOM_API_KEY"}},
        {"custom without key",
         R"({"configured": true, "llm_provider": "custom", "custom_base_url": "http://x/v1", "custom_key": ""})",
         false,
         {{"CUSTOM_BASE_URL", "http://x/v1"}},
         {"CUSTOM_API_KEY"}},
        {"custom key from api_keys",
         R"({"configured": true, "llm_provider": "custom", "custom_base_url": "http://x/v1", "api_keys": {"custom_key": "ck"}})",
         false,
         {{"CUSTOM_API_KEY", "ck"}},
         {}},
        {"custom complete",
         R"({"configured": true, "llm_provider": "custom", "custom_name": "N", "custom_base_url": "u", "custom_key": "k"})",
         true,
         {{"CUSTOM_API_KEY", "k"}, {"CUSTOM_NAME", "N"}},
         {}},
        {"xunfei without appid",
         R"({"configured": true, "llm_provider": "xunfei", "api_keys": {"xunfei_key": "a", "xunfei_secret": "b"}})",
         true,
         {{"XUNFEI_API_KEY", "a"}, {"XUNFEI_API_SECRET", "b"}},
         {"XUNFEI_APPID"}},
        {"xunfei without secret",
         R"({"configured": true, "llm_provider": "xunfei", "api_keys": {"xunfei_key": "a"}})",
         false,
         {},
         {}},
        {"deepseek",
         R"({"configured": true, "llm_provider": "deepseek", "api_keys": {"deepseek_key": "d", "zhipu_key": "z"}})",
         true,
         {{"DEEPSEEK_API_KEY", "d"}},
         {"ZHIPUAI_API_KEY"}},
        {"only provider", R"({"llm_provider": "deepseek"})", false, {{"LLM_MODEL", "GLM-4-Flash"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_model_env();
        write_file(config::get_config_path(), c.json_text);
        EXPECT_EQ(config::is_configured(), c.configured);
        config::inject_to_env();
        // "<absent>" is the fallback for a missing name, so a missing variable fails the compare
        // instead of matching an empty string.
        for (const auto& [k, v] : c.env_set) EXPECT_EQ(env::value(k, "<absent>"), v) << k;
        for (const auto& k : c.env_absent) EXPECT_FALSE(env::contains(k)) << k;
    }
}

TEST(AppConfig, PresentVariableWinsUntilRefresh) {
    clear_model_env();
    env::set("LLM_MODEL", "from-env");
    env::set("ZHIPUAI_API_KEY", "");  // present but empty still counts as present
    write_file(
        config::get_config_path(),
        R"({"configured": true, "llm_provider": "zhipu", "llm_model": "glm-x", "api_keys": {"zhipu_key": "k"}})");
    // inject_to_env leaves variables that already exist, even empty ones; refresh_env_and_reset
    // below overwrites both with the file's values.
    config::inject_to_env();
    EXPECT_EQ(env::value("LLM_MODEL"), "from-env");
    EXPECT_EQ(env::value("ZHIPUAI_API_KEY"), "");
    config::refresh_env_and_reset();
    EXPECT_EQ(env::value("LLM_MODEL"), "glm-x");
    EXPECT_EQ(env::value("ZHIPUAI_API_KEY"), "k");
}

TEST(AppConfig, SwitchingAwayFromCustomKeepsCustomVariables) {
    clear_model_env();
    json c = config::default_config();
    c["configured"] = true;
    c["llm_provider"] = "custom";
    c["custom_base_url"] = "http://h/v1";
    c["custom_key"] = "ck";
    // The config is passed by pointer and never saved, yet the environment follows it, so refresh
    // uses c rather than the file.
    config::refresh_env_and_reset(&c);
    c["llm_provider"] = "moonshot";
    c["api_keys"]["moonshot_key"] = "mk";
    config::refresh_env_and_reset(&c);
    // Switching to moonshot replaces the provider and adds its key, while CUSTOM_API_KEY from the
    // earlier refresh is left in place.
    EXPECT_EQ(env::value("CUSTOM_API_KEY"), "ck");
    EXPECT_EQ(env::value("LLM_PROVIDER"), "moonshot");
    EXPECT_EQ(env::value("MOONSHOT_API_KEY"), "mk");
}

TEST(AppConfig, CredentialsAreStoredProtectedAndReadBack) {
    json c = config::default_config();
    c["api_keys"]["zhipu_key"] = "sk-secret-123";
    c["api_keys"]["xunfei_appid"] = "appid-plain";
    c["api_keys"]["xunfei_secret"] = "shh";
    c["custom_key"] = "custom-secret";
    ASSERT_TRUE(config::save_config(c));
    const QByteArray text = read_file(config::get_config_path());
    // None of the three secret values appears in clear, while xunfei_appid stays plain. The
    // trailing quote in "shh\"" matches only a JSON string that ends in shh.
    EXPECT_FALSE(text.contains("sk-secret-123"));
    EXPECT_FALSE(text.contains("shh\""));
    EXPECT_FALSE(text.contains("custom-secret"));
    EXPECT_TRUE(text.contains("\"xunfei_appid\": \"appid-plain\""));
    EXPECT_TRUE(text.contains("enc:v1:"));
    struct stat st {};
    ASSERT_EQ(::stat(secret::key_path().toLocal8Bit().constData(), &st), 0);
    // The key file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const json back = config::load_config();
    // load_config opens the sealed values, so callers get the plain text back.
    EXPECT_EQ(back["api_keys"]["zhipu_key"], "sk-secret-123");
    EXPECT_EQ(back["api_keys"]["xunfei_secret"], "shh");
    EXPECT_EQ(back["custom_key"], "custom-secret");
}

TEST(AppConfig, PlainLegacyValueIsReadAndProtectedOnSave) {
    write_file(config::get_config_path(),
               R"({"configured": true, "llm_provider": "zhipu", "api_keys": {"zhipu_key": "plain-key"}})");
    json c = config::load_config();
    EXPECT_EQ(c["api_keys"]["zhipu_key"], "plain-key");
    EXPECT_TRUE(config::is_configured());
    ASSERT_TRUE(config::save_config(c));
    // A plain value from an older file is accepted on load, sealed by the next save, and still
    // loads back as plain-key.
    EXPECT_FALSE(read_file(config::get_config_path()).contains("plain-key"));
    EXPECT_EQ(config::load_config()["api_keys"]["zhipu_key"], "plain-key");
}

TEST(AppConfig, UnreadableKeyFileRefusesToSaveInClear) {
    write_file(secret::key_path(), "short");  // exists but is not a key
    json c = config::default_config();
    c["api_keys"]["zhipu_key"] = "sk-1";
    std::string err;
    // A key file that exists but is unusable makes save fail with a message containing 密钥. No
    // config file is written, so there is no clear-text fallback.
    EXPECT_FALSE(config::save_config(c, &err));
    EXPECT_NE(err.find("密钥"), std::string::npos) << err;
    EXPECT_FALSE(QFileInfo::exists(config::get_config_path()));
}

TEST(AppConfig, SecretThatCannotBeOpenedSurvivesASave) {
    json c = config::default_config();
    c["api_keys"]["zhipu_key"] = "sk-1";
    ASSERT_TRUE(config::save_config(c));
    const std::string stored =
        json::parse(read_file(config::get_config_path()).toStdString())["api_keys"]["zhipu_key"];
    QFile::remove(secret::key_path());
    write_file(secret::key_path(), QByteArray(32, 'x'));  // a different key
    json loaded = config::load_config();
    // Under a different 32-byte key the stored string cannot be opened. Load keeps it as the
    // sealed text, and a later save writes it back unchanged.
    EXPECT_EQ(loaded["api_keys"]["zhipu_key"], stored);
    loaded["llm_model"] = "m2";
    ASSERT_TRUE(config::save_config(loaded));
    const json again = json::parse(read_file(config::get_config_path()).toStdString());
    EXPECT_EQ(again["api_keys"]["zhipu_key"], stored);
    // It is not handed to the environment as a key.
    loaded["configured"] = true;
    env::unset("ZHIPUAI_API_KEY");
    config::inject_to_env(&loaded);
    // This holds even with configured set to true.
    EXPECT_FALSE(env::contains("ZHIPUAI_API_KEY"));
}

// Start-up hands credentials to the environment still sealed (the crypto library is not
// needed for the first paint); the first read of the variable opens it, and a child's
// environment (snapshot) never carries a sealed value.
TEST(AppConfig, KeysReachTheEnvironmentSealedAndOpenOnFirstRead) {
    clear_model_env();
    json c = config::default_config();
    c["configured"] = true;
    c["llm_provider"] = "deepseek";
    c["api_keys"]["deepseek_key"] = "sk-deep";
    ASSERT_TRUE(config::save_config(c));
    // Handed over without the key: nothing is opened yet.
    const QString key = secret::key_path();
    ASSERT_TRUE(QFile::rename(key, key + ".away"));
    config::inject_to_env();
    ASSERT_TRUE(QFile::rename(key + ".away", key));
    // The value reads as plain text although injection ran without the key file, so opening
    // happens at read time, after the file is back. The snapshot carries the opened value too.
    EXPECT_EQ(env::value("DEEPSEEK_API_KEY"), "sk-deep");
    EXPECT_EQ(env::snapshot().at("DEEPSEEK_API_KEY"), "sk-deep");

    // OTHER_KEY is given the sealed string straight from the file, so it is opened on read like
    // the injected key.
    env::set("OTHER_KEY",
             json::parse(read_file(config::get_config_path()).toStdString())["api_keys"]["deepseek_key"]
                 .get<std::string>());
    QFile::remove(secret::key_path());
    write_file(secret::key_path(), QByteArray(32, 'y'));  // a different key: cannot be opened
    // Once the key is replaced, OTHER_KEY cannot be opened, and contains, value and snapshot all
    // treat it as absent. DEEPSEEK_API_KEY, opened earlier, keeps its plain value.
    EXPECT_FALSE(env::contains("OTHER_KEY"));
    EXPECT_EQ(env::value("OTHER_KEY", "<absent>"), "<absent>");
    EXPECT_EQ(env::snapshot().count("OTHER_KEY"), 0u);
    EXPECT_EQ(env::value("DEEPSEEK_API_KEY"), "sk-deep");  // opened once, kept open
}

TEST(AppConfig, GarbageFileGivesDefaultsAndIsKeptAsideBeforeSave) {
    write_file(config::get_config_path(), "{ not json \xff");
    EXPECT_EQ(config::load_config(), config::default_config());
    ASSERT_TRUE(config::save_config(config::default_config()));
    const QStringList kept = QDir(config::get_config_dir()).entryList({"config.json.corrupt-*"});
    // After one load and one save exactly one config.json.corrupt-* copy exists, and it holds the
    // original bytes.
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(read_file(config::get_config_dir() + "/" + kept[0]), QByteArray("{ not json \xff"));
    // Loading again does not pile up copies of the same bytes.
    write_file(config::get_config_path(), "{ not json \xff");
    config::load_config();
    config::load_config();
    // Two more loads of identical bytes still leave a single copy.
    EXPECT_EQ(QDir(config::get_config_dir()).entryList({"config.json.corrupt-*"}).size(), 1);
}

TEST(AppConfig, WriteFailureReachesCallerAndKeepsOldFile) {
    ASSERT_TRUE(config::save_config(config::default_config()));
    const QByteArray before = read_file(config::get_config_path());
    // The hook makes every write to a path ending in config.json fail. Save must return false with
    // a message and leave the earlier bytes in place.
    files::set_write_failure_hook([](const QString& p) { return p.endsWith("config.json"); });
    json c = config::default_config();
    c["llm_model"] = "other";
    std::string err;
    EXPECT_FALSE(config::save_config(c, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(read_file(config::get_config_path()), before);
}

TEST(AppConfig, MigratesOldConfigWithoutRemovingIt) {
    // A config found only in knowledge_files/config.json is read, and config.json then exists at
    // the new path while the old file stays.
    write_file(home() + "/knowledge_files/config.json", R"({"llm_provider": "ark"})");
    EXPECT_EQ(config::load_config()["llm_provider"], "ark");
    EXPECT_TRUE(QFileInfo::exists(config::get_config_path()));
    EXPECT_TRUE(QFileInfo::exists(home() + "/knowledge_files/config.json"));
}

TEST(AppConfig, ProfileAndPersona) {
    // Whitespace-only fields are trimmed to empty strings, yet profile_configured still becomes
    // true.
    EXPECT_TRUE(config::save_user_profile("  ", "", "\t"));
    json c = config::load_config();
    EXPECT_TRUE(c["profile_configured"].get<bool>());
    EXPECT_EQ(c["user_profile"], (json{{"nickname", ""}, {"hobbies", ""}, {"goals", ""}}));
    ASSERT_TRUE(config::save_user_profile(" 小明 ", "读书", " 早睡 "));
    const auto p = config::load_user_profile();
    EXPECT_EQ(p.nickname, "小明");
    EXPECT_EQ(p.goals, "早睡");
    ASSERT_TRUE(config::save_ball_persona(" 露露 ", "助手", "", "温柔"));
    const auto b = config::load_ball_persona();
    EXPECT_EQ(b.name, "露露");
    EXPECT_EQ(b.speak_style, "温柔");
    // Saving the persona leaves the saved profile untouched.
    EXPECT_EQ(config::load_user_profile().nickname, "小明");
}

TEST(AppConfig, BaseDirFollowsLumoraHome) {
    // When LUMORA_HOME is set, its absolute path is the base; once it is unset, this test program
    // falls back to its executable's folder.
    EXPECT_EQ(config::get_base_dir(), QDir(home()).absolutePath());
    env::unset("LUMORA_HOME");
    EXPECT_EQ(config::get_base_dir(), QCoreApplication::applicationDirPath());
}

// Where the data lives: LUMORA_HOME first, then the user's data folder for an installed program,
// else beside the executable (a build tree).
TEST(AppConfig, BaseDirFollowsHowTheProgramWasFound) {
    // Each row feeds choose_base_dir LUMORA_HOME, the executable folder, XDG_DATA_HOME and the
    // user home. For example, prefix/bin with prefix/share/lumora counts as installed, so with no
    // XDG_DATA_HOME the answer is root/u/.local/share/lumora. A relative XDG_DATA_HOME is treated
    // as unset, and root/h/../h2 is normalised to root/h2.
    const QString root = test::temp_root();
    const QString build = root + "/checkout/build";
    const QString prefix = root + "/opt/lumora";
    QDir().mkpath(build);
    QDir().mkpath(prefix + "/bin");
    QDir().mkpath(prefix + "/share/lumora");
    // A bin/ folder without share/lumora beside it is someone's build tree, not an install.
    const QString lone_bin = root + "/tree/bin";
    QDir().mkpath(lone_bin);

    struct Case {
        const char* name;
        QString lumora_home, exe_dir, xdg_data_home, user_home, want;
    };
    const std::vector<Case> cases = {
        {"build tree", "", build, root + "/data", root + "/u", build},
        {"bin without share", "", lone_bin, root + "/data", root + "/u", lone_bin},
        {"installed, XDG_DATA_HOME set", "", prefix + "/bin", root + "/data", root + "/u",
         root + "/data/lumora"},
        {"installed, XDG_DATA_HOME unset", "", prefix + "/bin", "", root + "/u",
         root + "/u/.local/share/lumora"},
        {"installed, relative XDG_DATA_HOME ignored", "", prefix + "/bin", "data", root + "/u",
         root + "/u/.local/share/lumora"},
        {"LUMORA_HOME over an install", root + "/h", prefix + "/bin", root + "/data", root + "/u",
         root + "/h"},
        {"LUMORA_HOME over a build tree", root + "/h/../h2", build, "", root + "/u", root + "/h2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config::choose_base_dir(c.lumora_home, c.exe_dir, c.xdg_data_home, c.user_home), c.want)
            << c.name;
}

TEST(AppConfig, AnUnwritableExecutableFolderCountsAsInstalled) {
    // Root can write into a 0555 folder, so the premise fails and the test is skipped.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
    const QString dir = test::temp_root() + "/ro";
    QDir().mkpath(dir);
    // Mode 0555 makes the folder unwritable, so it counts as installed without share/lumora beside
    // it, and the base becomes the XDG data folder plus lumora.
    ASSERT_EQ(::chmod(dir.toLocal8Bit().constData(), 0555), 0);
    EXPECT_TRUE(config::is_installed_layout(dir));
    EXPECT_EQ(config::choose_base_dir("", dir, "/x/data", "/x/u"), "/x/data/lumora");
    ::chmod(dir.toLocal8Bit().constData(), 0755);
}

TEST(AppConfig, BuildTreeKeepsItsLayoutAndItsWorkingDirectoryLog) {
    // The test program runs from the build tree: LUMORA_HOME (set per test) wins, and without
    // it the data sits beside the executable; logs stay in the working directory.
    EXPECT_EQ(config::get_base_dir(), home());
    env::unset("LUMORA_HOME");
    EXPECT_EQ(config::get_base_dir(), config::executable_dir());
    EXPECT_FALSE(config::is_installed_layout(config::executable_dir()));
    // The log path comes back as the bare name, relative to the working directory, and a build
    // tree has no shared data folder.
    EXPECT_EQ(config::log_file_path("ai_control.log"), "ai_control.log");
    EXPECT_TRUE(config::shared_data_dir().isEmpty());
}
