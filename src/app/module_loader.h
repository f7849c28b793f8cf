#pragma once
// Opens one of the program's shared modules (liblumora_agent.so, liblumora_windows.so) beside
// the core library and returns its entry point. A module is opened once, on first use, and
// stays for the life of the process.
#include <QString>
#include <mutex>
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

// One module of the process: its entry, installed (a program that links the module's code) or
// found in the shared library `file` on first use.
template <class Module>
class ModuleSlot {
  public:
    using Entry = Module* (*)();
    ModuleSlot(const char* file, const char* entry) : _file(file), _entry_name(entry) {}

    // The module's one object, made by the entry on the first call.
    Module& get() {
        Entry make = entry();
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_module) _module = make();
        return *_module;
    }
    // The entry itself, for modules whose entry makes a new object on every call.
    Entry entry() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_installed) return _installed;
        if (!_opened) _opened = reinterpret_cast<Entry>(open_module_entry(_file, _entry_name));
        return _opened;
    }
    void install(Entry entry) {
        std::lock_guard<std::mutex> lock(_mutex);
        _installed = entry;
        _module = nullptr;
    }

  private:
    const char* _file;
    const char* _entry_name;
    std::mutex _mutex;
    Entry _installed = nullptr;
    Entry _opened = nullptr;
    Module* _module = nullptr;
};

}  // namespace lumora::app
