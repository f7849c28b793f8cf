#pragma once
// Code tools for the agent: write, change, read, run and inspect code on the user's machine.
// Every function returns one text for the model and never throws. The runs block the calling
// (worker) thread until the child ends or its time runs out.
#include <optional>
#include <string>

namespace lumora::code_util {

std::string create_code_file(const std::string& file_path, const std::string& code_content,
                             bool overwrite = false);
std::string edit_code_file(const std::string& file_path, const std::string& old_code,
                           const std::string& new_code);
std::string read_code_file(const std::string& file_path, int start_line = 1,
                           std::optional<int> end_line = std::nullopt, int max_lines = 100);
// Time limits of the runners, in seconds; a value outside is held to the nearer end.
inline constexpr int kMinTimeoutSeconds = 1;
inline constexpr int kMaxTimeoutSeconds = 3600;
std::string execute_python_code(const std::string& code, int timeout = 30);
std::string execute_cmd_command(const std::string& command, int timeout = 30);
std::string execute_code_file(const std::string& file_path, int timeout = 30);
std::string install_package(const std::string& package_name, bool use_pip = true);
std::string list_installed_packages();
std::string analyze_code_structure(const std::string& file_path);

// The interpreter every tool runs: the setting LUMORA_PYTHON, else python3 from PATH.
std::string python_interpreter();

// True when the snippet looks like a program that opens a window of its own.
bool is_gui_code(const std::string& code);

}  // namespace lumora::code_util
