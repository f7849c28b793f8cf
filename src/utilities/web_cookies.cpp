/*
 * Maps a page address to its per-site cookie file under the app folder, and reads and writes those
 * files. cookie_file_for builds the path from cookie_file_stem, and each call also creates the
 * folder through cookies_dir. read_cookie_file accepts both protected and plain JSON text, while
 * write_cookie_file only writes the protected form, atomically, and then narrows the file to its
 * owner. Every failure surfaces as an exception carrying a Chinese reason.
 */
#include "utilities/web_cookies.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "platform/secret.h"

namespace lumora::web {

QString cookies_dir(const QString& app_dir) {
    const QString dir = QDir(app_dir).filePath(QStringLiteral("web_data/web_turnto_cookies"));
    QDir().mkpath(dir);
    return dir;
}

std::string cookie_file_stem(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    const QString host = u.host();
    if (host.isEmpty()) return "unknown";
    std::string stem = host.toStdString();
    if (u.port() >= 0) stem += "_" + std::to_string(u.port());
    // A host never holds a path separator, but the name must stay inside the folder whatever
    // an address says.
    for (char& c : stem)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    if (stem == "." || stem == "..") return "unknown";
    return stem;
}

QString cookie_file_for(const QString& app_dir, const std::string& url) {
    return QDir(cookies_dir(app_dir)).filePath(QString::fromStdString(cookie_file_stem(url)) + ".json");
}

QString cookie_file_for_host(const QString& app_dir, const std::string& host) {
    return cookie_file_for(app_dir, "https://" + host + "/");
}

json read_cookie_file(const QString& path) {
    QByteArray bytes;
    QString error;
    if (!files::read_all(path, &bytes, &error))
        throw std::runtime_error("无法读取 Cookie 文件: " + error.toStdString());
    // Surrounding whitespace, such as a trailing newline in a hand-edited file, is dropped before
    // both the protection check and the parse.
    std::string text = bytes.trimmed().toStdString();
    if (secret::is_protected(text)) {
        std::string plain;
        if (!secret::unprotect(text, &plain, &error))
            throw std::runtime_error("无法解密 Cookie 文件: " + error.toStdString());
        text = std::move(plain);
    }
    std::string parse_error;
    auto list = jsonfile::parse(text, &parse_error);
    if (!list) throw std::runtime_error("Cookie 文件格式错误: " + parse_error);
    if (!list->is_array()) throw std::runtime_error("Cookie 文件格式错误: 应为 Cookie 列表");
    return *list;
}

void write_cookie_file(const QString& path, const json& cookies) {
    if (!cookies.is_array()) throw std::invalid_argument("Cookie 应为列表");
    std::string sealed;
    QString error;
    // The whole list is serialised and protected as one value before anything touches the disk, so
    // a failed protect throws with the old file left as it was.
    if (!secret::protect(jsonfile::dump(cookies, -1), &sealed, &error))
        throw std::runtime_error("无法加密 Cookie，未保存: " + error.toStdString());
    if (!files::write_atomic(path, QByteArray::fromStdString(sealed), &error))
        throw std::runtime_error("写入 Cookie 文件失败: " + error.toStdString());
    // The mode is set after the write, on the file that now sits at path, and its result is not
    // checked.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace lumora::web
