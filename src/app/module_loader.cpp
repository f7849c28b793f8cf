/*
 * Finds the folder of the program's shared modules and opens one of them, returning the address of
 * a named function inside it. ModuleSlot calls open_module_entry() at most once per module. On
 * failure the full path is logged, then ModuleUnavailable is thrown carrying the file name and the
 * loader's reason.
 */
#include "app/module_loader.h"

#include <dlfcn.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include "platform/env_table.h"

Q_LOGGING_CATEGORY(lcModules, "modules")

namespace lumora::app {

QString module_dir() {
    const std::string configured = env::value("LUMORA_MODULE_DIR");
    if (!configured.empty()) return QString::fromStdString(configured);
    // dladdr() on this very function names the file that holds this code, so modules are looked
    // for beside it; if that fails, the current directory is used.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_dir), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

void* open_module_entry(const char* file, const char* entry) {
    const QString path = QDir(module_dir()).filePath(QString::fromLatin1(file));
    QElapsedTimer timer;
    timer.start();
    // Local: the modules meet only through the interfaces, never through each other's symbols.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved symbol fail dlopen() here, so it is reported like a missing
    // file instead of surfacing in a later call.
    if (!handle) {
        const QString why = QString::fromLocal8Bit(dlerror());
        qCWarning(lcModules).noquote() << QStringLiteral("无法加载模块 %1: %2").arg(path, why);
        throw ModuleUnavailable(
            QStringLiteral("组件 %1 无法加载：%2").arg(QString::fromLatin1(file), why).toStdString());
    }
    void* address = dlsym(handle, entry);
    if (!address) {
        qCWarning(lcModules).noquote()
            << QStringLiteral("模块 %1 缺少入口 %2").arg(path, QString::fromLatin1(entry));
        throw ModuleUnavailable(QStringLiteral("组件 %1 已损坏（缺少入口 %2）")
                                    .arg(QString::fromLatin1(file), QString::fromLatin1(entry))
                                    .toStdString());
    }
    qCInfo(lcModules).noquote() << QStringLiteral("已加载模块 %1（%2 ms）").arg(path).arg(timer.elapsed());
    return address;
}

}  // namespace lumora::app
