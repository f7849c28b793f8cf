#pragma once
// Settings and their hand-over to the environment. All operations are free functions that
// keep no state between calls: every load reads the file again.
#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace lumora::config {

// The application directory: $LUMORA_HOME when set; for an installed program
// $XDG_DATA_HOME/lumora (~/.local/share/lumora); otherwise the executable's folder (a build tree).
QString get_base_dir();
// The folder of the running executable.
QString executable_dir();
// Whether the executable in `exe_dir` is an installed program rather than a build tree: it sits
// in <prefix>/bin beside <prefix>/share/lumora, or its folder cannot be written.
bool is_installed_layout(const QString& exe_dir);
// The rule of get_base_dir on explicit inputs (empty values: unset).
QString choose_base_dir(const QString& lumora_home, const QString& exe_dir, const QString& xdg_data_home,
                        const QString& user_home);
// <prefix>/share/lumora of an installed program (its pictures); empty in a build tree.
QString shared_data_dir();
// Where the program's log file `name` goes: the application directory's logs/ for an installed
// program (a launcher's working directory is often / or the home folder), the working
// directory otherwise.
QString log_file_path(const QString& name);
QString get_config_dir();
QString get_config_path();
QString get_env_path();
// A folder directly under the application directory (created when missing).
QString data_dir(const QString& name);

json default_config();
json load_config();
// Writes the whole settings object atomically; credentials are stored protected.
// Returns false with *error when the file (or a credential) could not be written.
bool save_config(const json& config, std::string* error = nullptr);
// Names of stored credentials (api_keys members, custom_key) of a loaded settings object that
// are still protected: their key file is missing or another one, so they must be entered again.
std::vector<std::string> unopenable_credentials(const json& config);
bool is_configured();
bool is_configured(const json& config);
// Whether the personalisation dialog has been completed or skipped once.
bool profile_configured();

void inject_to_env(const json* config = nullptr, bool force = false);
// Puts the model settings into the environment afresh (the old ones cleared first). What was
// built from the old ones is the core's to drop (AppCore::settings_changed).
void refresh_env_and_reset(const json* config = nullptr);

struct UserProfile {
    std::string nickname, hobbies, goals;
};
struct BallPersona {
    std::string name, identity, personality, speak_style;
};
UserProfile load_user_profile();
bool save_user_profile(const std::string& nickname, const std::string& hobbies, const std::string& goals,
                       std::string* error = nullptr);
BallPersona load_ball_persona();
bool save_ball_persona(const std::string& name, const std::string& identity, const std::string& personality,
                       const std::string& speak_style, std::string* error = nullptr);

// Provider -> (variable, api_keys entry) for the six keyed providers, in table order.
struct ProviderEnvRow {
    const char* provider;
    const char* variable;
    const char* key;
};
const std::vector<ProviderEnvRow>& PROVIDER_ENV_MAP();
// The twelve variables cleared by refresh_env_and_reset, in order.
const std::vector<std::string>& LLM_ENV_VARS();

}  // namespace lumora::config
