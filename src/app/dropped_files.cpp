/*
 * Sorts a dropped file by its lower-cased extension, reads code and text files as strict UTF-8,
 * and stores them as knowledge cards. extension_of feeds both drop_kind and the language lookup
 * for code cards. read_utf8_file supplies the content that add_file_card passes to the store. Each
 * step reports failure as false with a message in *error.
 */
#include "app/dropped_files.h"

#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/json_file.h"
#include "storage/storage.h"

namespace lumora::app {

QString extension_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    // Leading dots are skipped so a hidden name has no extension: for ".csv", start becomes 1 and
    // the dot at 0 is rejected, giving an empty string.
    int start = 0;
    while (start < name.size() && name[start] == u'.') ++start;
    const int dot = name.lastIndexOf(u'.');
    // Also covers a name with no dot at all, where lastIndexOf returns -1.
    if (dot < start) return QString();
    return name.mid(dot + 1).toLower();
}

DropKind drop_kind(const QString& path) {
    static const QStringList spreadsheets{"xls", "xlsb", "xlsm", "xlsx", "xltx"};
    static const QStringList documents{"pdf", "docx"};
    static const QStringList code{"py", "c", "cpp", "js", "html", "css", "md", "markdown", "sql"};
    static const QStringList images{"bmp", "gif", "jpg", "png", "jpeg", "webp"};
    // The lists are matched exactly, so an unknown or empty extension falls through to
    // Unsupported.
    const QString ext = extension_of(path);
    if (ext == QLatin1String("csv")) return DropKind::Csv;
    if (spreadsheets.contains(ext)) return DropKind::Spreadsheet;
    if (documents.contains(ext)) return DropKind::Document;
    if (code.contains(ext)) return DropKind::Code;
    if (ext == QLatin1String("txt")) return DropKind::Text;
    if (images.contains(ext)) return DropKind::Image;
    return DropKind::Unsupported;
}

QString language_of(const QString& ext) {
    static const std::pair<const char*, const char*> names[] = {
        {"py", "Python"}, {"cpp", "C++"}, {"c", "c"},         {"js", "JavaScript"},
        {"html", "HTML"}, {"css", "CSS"}, {"md", "Markdown"}, {"sql", "SQL"},
    };
    for (const auto& [e, name] : names)
        if (ext == QLatin1String(e)) return QString::fromLatin1(name);
    return QStringLiteral("Plain Text");
}

bool read_utf8_file(const QString& path, QString* text, QString* error) {
    QByteArray bytes;
    if (!files::read_all(path, &bytes, error)) return false;
    // The state records bad byte sequences, and also a multibyte character cut off at the end of
    // the file (remainingChars).
    QTextCodec::ConverterState state;
    *text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0) {
        *error = QStringLiteral("文件不是有效的 UTF-8 文本");
        return false;
    }
    return true;
}

bool add_file_card(storage::Storage& store, const QString& path, const QString& content, bool is_code,
                   const QString& question, const QString& tag, QString* error) {
    // A text card is stored with an empty metadata object.
    json code_meta = json::object();
    if (is_code) {
        const QString ext = extension_of(path);
        code_meta["language"] = language_of(ext).toStdString();
        code_meta["extension"] = ext.toStdString();
    }
    const auto id = store.add_knowledge_card(content.toStdString(), is_code ? "code" : "text",
                                             question.toStdString(), tag.toStdString(), code_meta);
    if (id) return true;
    // The store said no: the user must not be told the file is kept.
    *error = store.last_error();
    // Falls back to a fixed message when the store refused without giving a reason.
    if (error->isEmpty()) *error = QStringLiteral("知识库未保存该卡片");
    return false;
}

}  // namespace lumora::app
