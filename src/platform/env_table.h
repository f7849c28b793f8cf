#pragma once
// The program's environment: one mutex-guarded table seeded from the process environment
// on first use. Every read of a setting variable goes through it, so worker threads may
// read while the UI thread refreshes (raw setenv/getenv across threads is undefined).
#include <QString>
#include <map>
#include <optional>
#include <string>

namespace lumora::env {

std::optional<std::string> get(const std::string& name);
// Value, or `fallback` when the variable is absent (an empty value counts as present).
std::string value(const std::string& name, const std::string& fallback = std::string());
bool contains(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
std::map<std::string, std::string> snapshot();

// Re-seeds the table from the process environment, dropping every change (tests).
void reseed_from_process();

// Reads KEY=VALUE lines of a .env file into the table. Without `override`, variables that
// are already present keep their value. Returns the number of variables read from the file
// (0 when it does not exist).
int load_dotenv(const QString& path, bool override = false);

// Parses .env text into ordered pairs: blank lines and '#' comments skipped, an optional
// "export " prefix, quotes around values removed (escapes honoured inside double quotes),
// inline " #" comments removed from unquoted values.
std::map<std::string, std::string> parse_dotenv(const std::string& text);

}  // namespace lumora::env
