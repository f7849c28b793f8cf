#pragma once
// The per-site cookie files shared by the web-navigation browser and the Bilibili account:
// web_data/web_turnto_cookies/<host>[_<port>].json, each a list of W3C WebDriver cookie
// objects. Written protected with the per-user secrets key (the whole JSON text as one
// "enc:v1:" value, mode 0600); a plain JSON list, as older or hand-made files hold, is still read.
#include <QString>
#include <string>

#include "platform/json_file.h"

namespace lumora::web {

// <app_dir>/web_data/web_turnto_cookies, created when missing.
QString cookies_dir(const QString& app_dir);

// The file stem of a page: host, plus "_" and the port when the address names one;
// "unknown" when the address has no host.
std::string cookie_file_stem(const std::string& url);

// Full path of a page's cookie file (the folder is created).
QString cookie_file_for(const QString& app_dir, const std::string& url);
// The same for a bare host name such as "www.bilibili.com".
QString cookie_file_for_host(const QString& app_dir, const std::string& host);

// Reads a cookie list. Throws std::runtime_error (with a Chinese reason) when the file cannot
// be read, cannot be opened with the key, or does not hold a JSON list.
json read_cookie_file(const QString& path);

// Writes the list protected, atomically, owner-only. Throws std::runtime_error when no key is
// usable or the write fails: cookies never reach the disk in clear.
void write_cookie_file(const QString& path, const json& cookies);

}  // namespace lumora::web
