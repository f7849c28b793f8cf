#include "platform/json_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/atomic_file.h"

namespace lumora::jsonfile {
namespace {

// The ".corrupt-*" copy with the same bytes that already sits beside the file, if any.
QString already_kept(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
    const QStringList copies =
        info.dir().entryList({info.fileName() + QStringLiteral(".corrupt-*")}, QDir::Files);
    for (const QString& name : copies) {
        QByteArray other;
        const QString copy = info.dir().filePath(name);
        if (files::read_all(copy, &other) &&
            QCryptographicHash::hash(other, QCryptographicHash::Sha1) == digest)
            return copy;
    }
    return QString();
}

QString keep_bytes_aside_once(const QString& path, const QByteArray& bytes) {
    const QString earlier = already_kept(path, bytes);
    if (earlier.isEmpty()) return files::keep_aside(path);
    files::note_kept_aside(path, earlier);
    return earlier;
}

}  // namespace

std::string dump(const json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_python_compact(const json& value) {
    // nlohmann's compact form has no spaces; Python's default adds one after ',' and ':'.
    // Walk the compact text and insert them outside of strings.
    const std::string compact = dump(value, -1);
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    bool in_string = false;
    bool escaped = false;
    for (char c : compact) {
        out += c;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            out += ' ';
        }
    }
    return out;
}

std::optional<json> parse(const std::string& text, std::string* error) {
    // The parser takes a NUL byte for the end of the text, so "[]\0..." would read as "[]"
    // and whatever follows the NUL would be lost on the next rewrite.
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        if (error) *error = "parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte";
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

ReadResult read(const QString& path) {
    ReadResult r;
    if (!QFileInfo::exists(path)) return r;
    QByteArray bytes;
    QString err;
    if (!files::read_all(path, &bytes, &err)) {
        r.status = ReadStatus::Unreadable;
        r.error = err;
        return r;
    }
    std::string perr;
    auto v = parse(bytes.toStdString(), &perr);
    if (!v) {
        r.status = ReadStatus::Unreadable;
        r.error = QString::fromStdString(perr);
        r.kept_as = keep_bytes_aside_once(path, bytes);
        return r;
    }
    r.status = ReadStatus::Ok;
    r.value = std::move(*v);
    return r;
}

QString keep_aside_once(const QString& path) {
    QByteArray bytes;
    if (!files::read_all(path, &bytes)) return QString();
    return keep_bytes_aside_once(path, bytes);
}

bool write(const QString& path, const json& value, QString* error) {
    return files::write_atomic(path, QByteArray::fromStdString(dump(value, 2)), error);
}

}  // namespace lumora::jsonfile
