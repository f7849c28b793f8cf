#pragma once
// File tools for the agent: path conversion between systems, directory listing with a glob,
// file search by name or content, opening folders and files with the desktop's handler, and
// reading a window of lines. Every function returns one text and reports failures in it.
#include <functional>
#include <optional>
#include <string>

namespace lumora::utilities {

enum class Os { Windows, Linux, Darwin };

// The system the program runs on, read once.
Os current_os();
const char* os_name(Os os);

// What path conversion depends on besides the path itself.
struct PathContext {
    Os os;
    std::string cwd;   // current working directory
    std::string home;  // the user's home directory
    static PathContext system();
};

std::string convert_path(const std::string& input_path, const PathContext& context = PathContext::system());

std::string list_files(const std::string& directory = ".", const std::string& pattern = "*",
                       int max_files = 50);
std::string search_files(const std::string& directory, const std::string& keyword, int max_results = 20);
std::string open_file_explorer(const std::string& directory = {});
std::string open_file(const std::string& file_path);
std::string read_file_content(const std::string& file_path, int start_line = 1,
                              std::optional<int> end_line = std::nullopt, int max_lines = 50);
std::string search_keyword_content(const std::string& keyword, const std::string& space, int max_lines = 50);

// Opens an absolute path with the desktop's default handler; false with *error on failure.
using Opener = std::function<bool(const std::string& absolute_path, std::string* error)>;
// Replaces the opener (tests); an empty function restores the desktop's handler.
void set_opener(Opener opener);

// Shell-style wildcard match of one name (* ? [seq] [!seq]), by code point, case-sensitive.
bool wildcard_match(const std::string& name, const std::string& pattern);

}  // namespace lumora::utilities
