#include "funcUI/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

Q_LOGGING_CATEGORY(lcIcons, "icons")

namespace lumora::ui::icons {
namespace {

const char* const kFontFile = "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf";

}  // namespace

QString font_family() {
    // Loaded once per process; the font database needs a GUI application.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontFile));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (families.isEmpty()) {
            qCWarning(lcIcons).noquote()
                << QStringLiteral("无法加载图标字体: %1").arg(QString::fromLatin1(kFontFile));
            return QString();
        }
        return families.first();
    }();
    return family;
}

QIcon icon(char32_t glyph, const QColor& color, int size) {
    const QString family = font_family();
    if (family.isEmpty()) return QIcon();
    // Trees ask for the same few icons on every rebuild; draw each one once. Never freed, so
    // no pixmap outlives the application object in a static destructor.
    static auto& cache = *new QHash<QString, QIcon>;
    const QString key = QStringLiteral("%1/%2/%3").arg(static_cast<uint>(glyph)).arg(color.rgba()).arg(size);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font(family);
    font.setPixelSize(size * 7 / 8);
    p.setFont(font);
    p.setPen(color);
    const uint cp = static_cast<uint>(glyph);
    p.drawText(pm.rect(), Qt::AlignCenter, QString::fromUcs4(&cp, 1));
    p.end();
    const QIcon result(pm);
    cache.insert(key, result);
    return result;
}

}  // namespace lumora::ui::icons
