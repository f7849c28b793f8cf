#pragma once
// layer4ai/mcp_server_config.json as the settings dialog edits it. The file stays the truth
// and keeps its format: the dialog changes only the records (and keys) it shows, keys it does
// not know survive, and a hand-edited file reads back as it was. Environment values and
// headers can hold keys, so the file is written readable by its owner only.
//
// A record's keys: `command`, `args`, `env`, `cwd` (stdio); `url`, `headers` (HTTP);
// `type` ("stdio", "sse" or "streamable_http") where the URL alone would pick another
// transport; `toolTimeout` (seconds, default 30); `enabled` (default true); `enabledTools`.
#include <QString>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::config {

QString mcp_config_path();

// "stdio", "sse", "streamable_http", or "" when the record has neither url nor command. An
// explicit `type` wins; else a URL ending in /sse (trailing slashes aside) is SSE, any other URL
// streamable HTTP, and a command stdio.
std::string mcp_transport_of(const json& record);
bool mcp_server_enabled(const json& record);

// What the dialog's form holds for one server. Lists are edited as text: arguments one per
// line, environment "NAME=value" and headers "Name: value" one per line.
struct McpServerForm {
    std::string name;
    std::string transport = "stdio";
    bool enabled = true;
    std::string command;
    std::string args_text;
    std::string env_text;
    std::string cwd;
    std::string url;
    std::string headers_text;
    double timeout_s = 30;
};

struct FieldError {
    std::string field;  // the McpServerForm member the message belongs to
    std::string message;
};

McpServerForm mcp_form_from_record(const std::string& name, const json& record);

// The record for `form`, built on `base` (the server's record before the edit, so keys the
// form does not show survive), or the form's errors. `servers` is the whole `mcpServers` map
// and `old_name` the server's name before the edit (empty for a new one), for the name check.
std::vector<FieldError> mcp_record_from_form(const McpServerForm& form, const json& base, const json& servers,
                                             const std::string& old_name, json* record);

class McpServersFile {
  public:
    explicit McpServersFile(QString path = QString());

    // Reads the file: a missing one has no servers. One that cannot be used (bad JSON, or no
    // object under `mcpServers`) is copied aside before anything overwrites it; false, with
    // the reason in Chinese.
    bool load(QString* error = nullptr);
    const json& servers() const;
    // Replaces the server `old_name` in its place (renamed to `name`), or adds `name` at the end.
    void put(const std::string& old_name, const std::string& name, const json& record);
    void remove(const std::string& name);
    void set_enabled(const std::string& name, bool enabled);
    // Atomically, mode 0600; the other top-level keys of the file are kept.
    bool save(QString* error = nullptr);
    const QString& path() const { return path_; }

  private:
    QString path_;
    json doc_ = json::object();
};

}  // namespace lumora::config
