// layer4ai/mcp_server_config.json as anyone may leave it, through the settings dialog's model:
// loading never fails outward, every server's form makes a record that gives the same form
// back, and a saved file loads back the same servers.
#include <QDir>
#include <QFile>

#include "config/app_config.h"
#include "config/mcp_servers_file.h"
#include "fuzz_support.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::data_home();
    const QString path = config::mcp_config_path();
    if (!fuzzing::write_fresh(path, data, size)) return 0;
    config::McpServersFile file;
    file.load();
    const json servers = file.servers();
    FUZZ_CHECK(servers.is_object());
    for (const auto& [name, record] : servers.items()) {
        const config::McpServerForm form = config::mcp_form_from_record(name, record);
        json made;
        if (!config::mcp_record_from_form(form, record, servers, name, &made).empty()) continue;
        const config::McpServerForm again = config::mcp_form_from_record(name, made);
        FUZZ_CHECK(again.transport == form.transport && again.enabled == form.enabled, made.dump());
        FUZZ_CHECK(config::mcp_transport_of(made) == form.transport, made.dump());
        file.put(name, name, made);
    }
    if (!file.save()) return 0;
    config::McpServersFile back;
    FUZZ_CHECK(back.load());
    FUZZ_CHECK(back.servers() == file.servers());
    return 0;
}
