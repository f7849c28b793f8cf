#include "ui/picture_cache.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <cstring>

#include "config/app_config.h"
#include "platform/atomic_file.h"

Q_LOGGING_CATEGORY(lcPictureCache, "picture_cache")

namespace lumora::ui {

namespace {

// A copy is the picture's premultiplied ARGB32 pixels behind a short header: reading it back is
// one file read, with no image decoder (or image plugin scan) involved.
constexpr char kMagic[8] = {'L', 'U', 'M', 'P', 'I', 'C', '1', '\n'};

QImage read_copy(const QString& path, QSize pixels) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QImage();
    const QByteArray bytes = f.readAll();
    const qsizetype header = sizeof kMagic + 2 * sizeof(quint32);
    const qsizetype body = qsizetype(pixels.width()) * pixels.height() * 4;
    if (bytes.size() != header + body || !bytes.startsWith(QByteArray(kMagic, sizeof kMagic)))
        return QImage();
    quint32 w = 0, h = 0;
    std::memcpy(&w, bytes.constData() + sizeof kMagic, sizeof w);
    std::memcpy(&h, bytes.constData() + sizeof kMagic + sizeof w, sizeof h);
    if (int(w) != pixels.width() || int(h) != pixels.height()) return QImage();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + header + qsizetype(y) * pixels.width() * 4,
                    size_t(pixels.width()) * 4);
    return image;
}

QByteArray copy_bytes(const QImage& image) {
    QByteArray out(kMagic, sizeof kMagic);
    const quint32 w = quint32(image.width()), h = quint32(image.height());
    out.append(reinterpret_cast<const char*>(&w), sizeof w);
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    for (int y = 0; y < image.height(); ++y)
        out.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
    return out;
}

}  // namespace

QImage cached_picture(const QString& svg_path, QSize pixels, bool* invalid) {
    if (invalid) *invalid = false;
    const QFileInfo source(svg_path);
    if (!source.isFile()) return QImage();
    // The copy's name carries what it was made from: a changed file or size makes a new one.
    const QString dir = config::get_config_dir() + QStringLiteral("/picture_cache");
    const QString stem = source.completeBaseName();
    const QString prefix = QStringLiteral("%1-%2x%3-").arg(stem).arg(pixels.width()).arg(pixels.height());
    const QString path = QDir(dir).filePath(
        prefix +
        QStringLiteral("%1-%2.argb").arg(source.size()).arg(source.lastModified().toMSecsSinceEpoch()));
    QImage image = read_copy(path, pixels);
    if (!image.isNull()) return image;

    QImageReader reader(svg_path, "svg");
    reader.setScaledSize(pixels);
    image = reader.read();
    if (image.isNull()) {
        if (invalid) *invalid = true;
        qCWarning(lcPictureCache).noquote()
            << QStringLiteral("无法绘制图片 %1: %2").arg(svg_path, reader.errorString());
        return QImage();
    }
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Older copies of this picture at this size go; the new one is written whole, then renamed.
    QDir().mkpath(dir);
    for (const QString& old : QDir(dir).entryList({prefix + QStringLiteral("*")}, QDir::Files))
        QFile::remove(QDir(dir).filePath(old));
    files::write_atomic(path, copy_bytes(image));
    return image;
}

}  // namespace lumora::ui
