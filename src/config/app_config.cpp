/*
 * Locates the program's data directory, loads and saves the JSON settings file, and exports the
 * chosen model provider's settings into the environment. Credentials are sealed on disk:
 * load_config() opens them for callers that need plain values, and save_config() seals them again
 * on a copy before writing. Readers that only test presence use the sealed form and skip
 * decryption. Every load fills absent top-level keys from default_config() and first copies a
 * settings file over from its older location when needed.
 */
#include "config/app_config.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "platform/secret.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcAppConfig, "app_config")

namespace lumora::config {
namespace {

// A credential is any entry whose name ends in _key or _secret; custom_key is sealed, while a name
// ending in _appid stays plain.
bool is_secret_name(const std::string& key) {
    auto ends = [&](const std::string& suffix) {
        return key.size() >= suffix.size() &&
               key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends("_key") || ends("_secret");
}

// Gives an empty string for a non-object, a missing key or a non-string value, so callers cannot
// tell an absent setting from an empty one.
std::string str_of(const json& obj, const char* key) {
    if (!obj.is_object()) return std::string();
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

// Opens protected values in place. A value that cannot be opened stays protected, so a
// later save writes it back unchanged and nothing is lost.
void unprotect_in_place(json& value) {
    if (!value.is_string()) return;
    const std::string stored = value.get<std::string>();
    if (!secret::is_protected(stored)) return;
    std::string plain;
    QString err;
    if (secret::unprotect(stored, &plain, &err)) {
        value = plain;
    } else {
        qCWarning(lcAppConfig).noquote() << QStringLiteral("无法解密已保存的凭据: %1").arg(err);
    }
}

// Returns true without change for a non-string, an empty value or one already sealed, so a
// credential that could not be opened at load goes back to disk as it was; on failure only *error
// is set.
bool protect_in_place(json& value, std::string* error) {
    if (!value.is_string()) return true;
    const std::string plain = value.get<std::string>();
    if (plain.empty() || secret::is_protected(plain)) return true;
    std::string stored;
    QString err;
    if (!secret::protect(plain, &stored, &err)) {
        if (error) *error = QStringLiteral("无法加密凭据: %1").arg(err).toStdString();
        return false;
    }
    value = stored;
    return true;
}

// An empty value neither sets nor clears a variable; without force, a variable already present in
// the environment is kept.
void set_var(const std::string& name, const std::string& value, bool force) {
    if (value.empty()) return;
    if (force || !env::contains(name)) env::set(name, value);
}

}  // namespace

QString executable_dir() {
    // Works without a QApplication: /proc/self/exe names the running executable.
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    // When the link cannot be resolved, the current directory is used.
    if (exe.exists()) return exe.absolutePath();
    return QDir::currentPath();
}

// Installed means a bin folder with ../share/lumora beside it, or a folder that is not writable;
// otherwise data lives beside the executable.
bool is_installed_layout(const QString& exe_dir) {
    const QDir dir(exe_dir);
    if (dir.dirName() == QLatin1String("bin") &&
        QFileInfo(dir.filePath(QStringLiteral("../share/lumora"))).isDir())
        return true;
    // A root-owned /usr/bin or /opt folder: data beside the executable could never be written.
    return !QFileInfo(exe_dir).isWritable();
}

// Order: LUMORA_HOME, then the executable's folder when not installed, then under an absolute
// XDG_DATA_HOME, then under the home folder. Example: installed, XDG_DATA_HOME=data (relative),
// home /home/u gives /home/u/.local/share/lumora.
QString choose_base_dir(const QString& lumora_home, const QString& exe_dir, const QString& xdg_data_home,
                        const QString& user_home) {
    if (!lumora_home.isEmpty()) return QDir(lumora_home).absolutePath();
    if (!is_installed_layout(exe_dir)) return exe_dir;
    // The base directory specification ignores a relative XDG_DATA_HOME.
    if (!xdg_data_home.isEmpty() && QDir::isAbsolutePath(xdg_data_home))
        return QDir::cleanPath(xdg_data_home + QStringLiteral("/lumora"));
    return QDir::cleanPath(user_home + QStringLiteral("/.local/share/lumora"));
}

QString get_base_dir() {
    const auto q = [](const char* name) { return QString::fromStdString(env::value(name)); };
    const QString home = q("LUMORA_HOME");
    if (!home.isEmpty()) return QDir(home).absolutePath();
    // HOME from the environment table first; Qt's home path only when it is empty.
    const QString user_home = q("HOME").isEmpty() ? QDir::homePath() : q("HOME");
    return choose_base_dir(QString(), executable_dir(), q("XDG_DATA_HOME"), user_home);
}

QString shared_data_dir() {
    const QString exe = executable_dir();
    // Only an installed bin/ layout has a shared data folder; otherwise the result is empty.
    if (QDir(exe).dirName() != QLatin1String("bin")) return QString();
    const QString share = QDir::cleanPath(exe + QStringLiteral("/../share/lumora"));
    return QFileInfo(share).isDir() ? share : QString();
}

QString log_file_path(const QString& name) {
    // Outside an installed layout the bare name is returned, a path relative to the current
    // directory.
    if (!is_installed_layout(executable_dir())) return name;
    return data_dir(QStringLiteral("logs")) + QLatin1Char('/') + name;
}

QString get_config_dir() {
    return get_base_dir() + QStringLiteral("/coreball");
}
QString get_config_path() {
    return get_config_dir() + QStringLiteral("/config.json");
}
QString get_env_path() {
    return get_config_dir() + QStringLiteral("/.env");
}

QString data_dir(const QString& name) {
    const QString dir = get_base_dir() + QLatin1Char('/') + name;
    // Creates the folder on every call, so callers can write into it at once.
    QDir().mkpath(dir);
    return dir;
}

// Each row pairs a provider name with its environment variable and its api_keys entry;
// inject_to_env() uses only the row of the chosen provider.
const std::vector<ProviderEnvRow>& PROVIDER_ENV_MAP() {
    static const std::vector<ProviderEnvRow> rows = {
        {"zhipu", "ZHIPUAI_API_KEY", "zhipu_key"},        {"dashscope", "DASHSCOPE_API_KEY", "dashscope_key"},
        {"deepseek", "DEEPSEEK_API_KEY", "deepseek_key"}, {"ark", "ARK_API_KEY", "ark_key"},
        {"moonshot", "MOONSHOT_API_KEY", "moonshot_key"}, {"xunfei", "XUNFEI_API_KEY", "xunfei_key"},
    };
    return rows;
}

const std::vector<std::string>& LLM_ENV_VARS() {
    static const std::vector<std::string> vars = {
        "LLM_PROVIDER",      "LLM_MODEL",        "LLM_API_KEY",     "LLM_BASE_URL", "ZHIPUAI_API_KEY",
        "DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY", "ARK_API_KEY",     "XUNFEI_APPID", "XUNFEI_API_KEY",
        "XUNFEI_API_SECRET", "MOONSHOT_API_KEY", "EMBEDDING_MODEL",
    };
    return vars;
}

json default_config() {
    json c = json::object();
    c["configured"] = false;
    c["llm_provider"] = "zhipu";
    c["llm_model"] = "GLM-4-Flash";
    c["api_keys"] = json::object();
    c["user_profile"] = json{{"nickname", ""}, {"hobbies", ""}, {"goals", ""}};
    c["ball_persona"] = json{{"name", ""}, {"identity", ""}, {"personality", ""}, {"speak_style", ""}};
    c["profile_configured"] = false;
    return c;
}

namespace {

// The settings as stored: credentials still sealed.
json load_config_sealed() {
    const QString dir = get_config_dir();
    QDir().mkpath(dir);
    const QString path = get_config_path();
    // The older location is copied only while the new file does not exist yet; the old file itself
    // is left in place.
    const QString old_path = get_base_dir() + QStringLiteral("/knowledge_files/config.json");
    if (!QFileInfo::exists(path) && QFileInfo::exists(old_path)) {
        QFile src(old_path);
        if (src.copy(path)) {
            // Keep the old file's timestamps on the copy.
            QFile dst(path);
            const QFileInfo oi(old_path);
            if (dst.open(QIODevice::ReadWrite)) {
                dst.setFileTime(oi.lastModified(), QFileDevice::FileModificationTime);
                dst.setFileTime(oi.lastRead(), QFileDevice::FileAccessTime);
            }
            qCInfo(lcAppConfig).noquote() << QStringLiteral("配置已从 %1 迁移至 %2").arg(old_path, path);
        } else {
            qCWarning(lcAppConfig).noquote() << QStringLiteral("配置迁移失败: %1").arg(src.errorString());
        }
    }
    const json defaults = default_config();
    if (!QFileInfo::exists(path)) return defaults;

    const auto r = jsonfile::read(path);
    if (r.status != jsonfile::ReadStatus::Ok || !r.value.is_object()) {
        const QString why =
            r.status == jsonfile::ReadStatus::Ok ? QStringLiteral("配置文件不是 JSON 对象") : r.error;
        qCWarning(lcAppConfig).noquote() << QStringLiteral("加载配置文件失败: %1").arg(why);
        // The parse error path already kept the bytes aside; a valid non-object file is kept too.
        if (r.status == jsonfile::ReadStatus::Ok) jsonfile::keep_aside_once(path);
        return defaults;
    }
    json cfg = r.value;
    // Only absent top-level keys are filled; a stored user_profile missing a field keeps that gap,
    // which str_of() later reads as empty.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (!cfg.contains(it.key())) cfg[it.key()] = it.value();
    }
    // After this, api_keys is always an object, so load_config() can iterate it without checks.
    if (!cfg["api_keys"].is_object()) cfg["api_keys"] = json::object();
    return cfg;
}

}  // namespace

json load_config() {
    json cfg = load_config_sealed();
    // Only credential names inside api_keys are opened; custom_key lives at the top level and is
    // opened separately.
    for (auto& [k, v] : cfg["api_keys"].items()) {
        if (is_secret_name(k)) unprotect_in_place(v);
    }
    if (cfg.contains("custom_key")) unprotect_in_place(cfg["custom_key"]);
    return cfg;
}

bool save_config(const json& config, std::string* error) {
    // Sealing works on a copy, so the caller's config keeps its plain values; the first credential
    // that fails to seal stops the save before the file is touched.
    json out = config;
    if (out.contains("api_keys") && out["api_keys"].is_object()) {
        for (auto& [k, v] : out["api_keys"].items()) {
            if (is_secret_name(k) && !protect_in_place(v, error)) return false;
        }
    }
    if (out.contains("custom_key") && !protect_in_place(out["custom_key"], error)) return false;
    const QString path = get_config_path();
    // A file that cannot be parsed is kept aside before it is replaced.
    if (QFileInfo::exists(path)) (void)jsonfile::read(path);
    QString err;
    if (!jsonfile::write(path, out, &err)) {
        qCWarning(lcAppConfig).noquote() << QStringLiteral("保存配置文件失败: %1").arg(err);
        if (error) *error = err.toStdString();
        return false;
    }
    return true;
}

// Lists the credentials still sealed after load_config(), that is, the ones unprotect_in_place()
// could not open.
std::vector<std::string> unopenable_credentials(const json& cfg) {
    std::vector<std::string> names;
    if (!cfg.is_object()) return names;
    auto still_protected = [](const json& v) {
        return v.is_string() && secret::is_protected(v.get<std::string>());
    };
    const auto keys = cfg.find("api_keys");
    if (keys != cfg.end() && keys->is_object()) {
        for (auto it = keys->begin(); it != keys->end(); ++it)
            if (is_secret_name(it.key()) && still_protected(it.value())) names.push_back(it.key());
    }
    const auto custom = cfg.find("custom_key");
    // An api_keys entry may itself be named custom_key; the find keeps that name from being listed
    // twice.
    if (custom != cfg.end() && still_protected(*custom) &&
        std::find(names.begin(), names.end(), "custom_key") == names.end())
        names.push_back("custom_key");
    return names;
}

// Needs configured=true and a provider whose credentials are present: ollama needs none, custom
// needs a base URL and a key, xunfei needs key and secret, and any other provider needs its
// <provider>_key. Sealed values count, since only emptiness is tested.
bool is_configured(const json& cfg) {
    if (!cfg.is_object()) return false;
    auto c = cfg.find("configured");
    if (c == cfg.end() || !c->is_boolean() || !c->get<bool>()) return false;
    const std::string provider = str_of(cfg, "llm_provider");
    if (provider.empty()) return false;
    if (provider == "ollama") return true;
    const json keys = cfg.contains("api_keys") ? cfg["api_keys"] : json::object();
    if (provider == "custom")
        return !str_of(cfg, "custom_base_url").empty() && !str_of(cfg, "custom_key").empty();
    if (provider == "xunfei")
        return !str_of(keys, "xunfei_key").empty() && !str_of(keys, "xunfei_secret").empty();
    return !str_of(keys, (provider + "_key").c_str()).empty();
}

bool is_configured() {
    // Sealed settings suffice here because only emptiness is checked, so nothing is decrypted.
    return is_configured(load_config_sealed());
}

bool profile_configured() {
    const json cfg = load_config_sealed();
    const auto it = cfg.find("profile_configured");
    return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

void inject_to_env(const json* config, bool force) {
    // Credentials go into the environment sealed: the environment opens one when it is read.
    const json cfg = config ? *config : load_config_sealed();
    const std::string provider = str_of(cfg, "llm_provider");
    const json keys =
        cfg.contains("api_keys") && cfg["api_keys"].is_object() ? cfg["api_keys"] : json::object();
    set_var("LLM_PROVIDER", provider, force);
    set_var("LLM_MODEL", str_of(cfg, "llm_model"), force);
    // Example: for the chosen provider P, api_keys.P_key goes into the row's variable; the two
    // extra xunfei variables are set only inside that provider's row.
    for (const auto& row : PROVIDER_ENV_MAP()) {
        if (provider != row.provider) continue;
        set_var(row.variable, str_of(keys, row.key), force);
        if (provider == "xunfei") {
            set_var("XUNFEI_APPID", str_of(keys, "xunfei_appid"), force);
            set_var("XUNFEI_API_SECRET", str_of(keys, "xunfei_secret"), force);
        }
    }
    if (provider == "custom") {
        // A top-level custom_key wins over one inside api_keys.
        std::string key = str_of(cfg, "custom_key");
        if (key.empty()) key = str_of(keys, "custom_key");
        set_var("CUSTOM_API_KEY", key, force);
        set_var("CUSTOM_BASE_URL", str_of(cfg, "custom_base_url"), force);
        set_var("CUSTOM_NAME", str_of(cfg, "custom_name"), force);
    }
    // The embeddings model of a custom endpoint or of Ollama ("向量模型" in the model dialog).
    if (provider == "custom" || provider == "ollama")
        set_var("EMBEDDING_MODEL", str_of(cfg, "embedding_model"), force);
}

void refresh_env_and_reset(const json* config) {
    // Unsetting first and then forcing makes the environment follow the settings exactly: a value
    // that is now empty leaves its variable unset instead of keeping the old one.
    for (const auto& name : LLM_ENV_VARS()) env::unset(name);
    inject_to_env(config, true);
}

UserProfile load_user_profile() {
    const json cfg = load_config();
    const json p = cfg.contains("user_profile") ? cfg["user_profile"] : json::object();
    return {str_of(p, "nickname"), str_of(p, "hobbies"), str_of(p, "goals")};
}

bool save_user_profile(const std::string& nickname, const std::string& hobbies, const std::string& goals,
                       std::string* error) {
    // Loads with credentials opened; save_config() seals them again, so the rest of the file is
    // written back as it was.
    json cfg = load_config();
    // Fields are stripped of surrounding whitespace, and profile_configured is set even when all
    // three are empty.
    cfg["user_profile"] = json{{"nickname", text::strip(nickname)},
                               {"hobbies", text::strip(hobbies)},
                               {"goals", text::strip(goals)}};
    cfg["profile_configured"] = true;
    return save_config(cfg, error);
}

BallPersona load_ball_persona() {
    const json cfg = load_config();
    const json p = cfg.contains("ball_persona") ? cfg["ball_persona"] : json::object();
    return {str_of(p, "name"), str_of(p, "identity"), str_of(p, "personality"), str_of(p, "speak_style")};
}

bool save_ball_persona(const std::string& name, const std::string& identity, const std::string& personality,
                       const std::string& speak_style, std::string* error) {
    // Unlike the profile, saving the persona sets no configured flag.
    json cfg = load_config();
    cfg["ball_persona"] = json{{"name", text::strip(name)},
                               {"identity", text::strip(identity)},
                               {"personality", text::strip(personality)},
                               {"speak_style", text::strip(speak_style)}};
    return save_config(cfg, error);
}

}  // namespace lumora::config
