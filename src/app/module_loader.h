#pragma once
// Opens one of the program's shared modules (liblumora_agent.so, liblumora_windows.so) beside
// the core library and returns its entry point. A module is opened once, on first use, and
// stays for the life of the process.
#include <QString>
#include <stdexcept>

namespace lumora::app {

// A module that cannot be opened: the feature that needs it says so, the rest goes on.
class ModuleUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The folder the modules are looked for in: beside the library holding this code (the
// executable's folder for the program), or LUMORA_MODULE_DIR when set.
QString module_dir();

// Opens `file` from module_dir() and returns the address of its function `entry`. Throws
// ModuleUnavailable with a Chinese reason (the loader's own text included) on failure.
void* open_module_entry(const char* file, const char* entry);

}  // namespace lumora::app
