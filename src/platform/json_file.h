#pragma once
// JSON text and files in the program's one format: UTF-8 as is, two-space indentation,
// ": " between key and value, key order kept (nlohmann::ordered_json).
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumora {
using json = nlohmann::ordered_json;
}

namespace lumora::jsonfile {

// Pretty form (indent 2) or compact form (indent < 0). Invalid UTF-8 is replaced, never thrown.
std::string dump(const json& value, int indent = 2);

// Compact form with Python's default separators: ", " between members, ": " after keys.
std::string dump_python_compact(const json& value);

// Parses text; nullopt (and *error) on a syntax error (a NUL byte anywhere is one).
std::optional<json> parse(const std::string& text, std::string* error = nullptr);

enum class ReadStatus { Ok, Missing, Unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::Missing;
    json value;
    QString error;    // why the file could not be used
    QString kept_as;  // where an unparsable file was copied aside, if it was
};

// Reads and parses a JSON file. A file that exists but cannot be parsed is copied aside as
// "<name>.corrupt-<timestamp>" (once per distinct content) before anyone can overwrite it;
// `kept_as` then names the copy (also when it was made earlier).
ReadResult read(const QString& path);

// Keeps an unusable file aside unless a ".corrupt-*" copy with the same bytes already sits
// beside it; returns the copy (new or earlier), empty when none could be made. Either way the
// copy is noted for the user (files::note_kept_aside).
QString keep_aside_once(const QString& path);

// Writes `value` in the pretty form atomically.
bool write(const QString& path, const json& value, QString* error = nullptr);

}  // namespace lumora::jsonfile
