#include "ui/picture_cache.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>

#include "config/app_config.h"

Q_LOGGING_CATEGORY(lcPictureCache, "picture_cache")

namespace lumora::ui {

QImage cached_picture(const QString& svg_path, QSize pixels, bool* invalid) {
    if (invalid) *invalid = false;
    const QFileInfo source(svg_path);
    if (!source.isFile()) return QImage();
    // The copy's name carries what it was made from: a changed file or size makes a new one.
    const QString dir = config::get_config_dir() + QStringLiteral("/picture_cache");
    const QString stem = source.completeBaseName();
    const QString name = QStringLiteral("%1-%2x%3-%4-%5.png")
                             .arg(stem)
                             .arg(pixels.width())
                             .arg(pixels.height())
                             .arg(source.size())
                             .arg(source.lastModified().toMSecsSinceEpoch());
    const QString path = QDir(dir).filePath(name);
    QImage image;
    // PNG holds straight alpha: every caller gets the same pixels from the same PNG data.
    if (image.load(path, "PNG") && image.size() == pixels)
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    QImageReader reader(svg_path, "svg");
    reader.setScaledSize(pixels);
    image = reader.read();
    if (image.isNull()) {
        if (invalid) *invalid = true;
        qCWarning(lcPictureCache).noquote()
            << QStringLiteral("无法绘制图片 %1: %2").arg(svg_path, reader.errorString());
        return QImage();
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    // Older copies of this picture at this size go; the new one is written whole, then renamed.
    QDir().mkpath(dir);
    const QString prefix = QStringLiteral("%1-%2x%3-").arg(stem).arg(pixels.width()).arg(pixels.height());
    for (const QString& old : QDir(dir).entryList({prefix + QStringLiteral("*.png")}, QDir::Files))
        QFile::remove(QDir(dir).filePath(old));
    const QString partial = path + QStringLiteral(".part");
    if (image.save(partial, "PNG")) {
        QFile::remove(path);
        if (!QFile::rename(partial, path)) QFile::remove(partial);
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace lumora::ui
