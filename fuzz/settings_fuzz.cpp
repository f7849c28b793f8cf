// The settings file as anyone may leave it: loading gives settings (defaults for what is
// unreadable, the old bytes kept aside), and settings saved from it load back the same.
#include <QDir>
#include <QFile>

#include "config/app_config.h"
#include "fuzz_support.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/xdg")).toUtf8());
    if (!fuzzing::write_fresh(config::get_config_path(), data, size)) return 0;
    const json loaded = config::load_config();
    FUZZ_CHECK(loaded.is_object());
    std::string error;
    if (!config::save_config(loaded, &error)) return 0;
    const json again = config::load_config();
    FUZZ_CHECK(again == loaded, loaded.dump() + " != " + again.dump());
    return 0;
}
