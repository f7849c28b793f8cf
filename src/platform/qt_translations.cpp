/*
 * Loads Qt's Simplified Chinese translation of its own texts from Qt's translations directory and
 * installs it on the application, at most once while it lives.
 */
#include "platform/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "i18n")

namespace lumora::i18n {

bool install_qt_translations() {
    // One translator for the process, installed once.
    static QPointer<QTranslator> translator;
    if (translator) return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!candidate->load(QStringLiteral("qtbase_zh_CN"), dir)) {
        qCWarning(lcTranslations).noquote()
            << QStringLiteral("未找到 Qt 中文翻译 qtbase_zh_CN（%1），按钮将显示英文").arg(dir);
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

}  // namespace lumora::i18n
