/*
 * Builds, reads and writes an XDG autostart desktop entry. autostart_path picks the folder from
 * XDG_CONFIG_HOME or the home folder. autostart_entry builds the text, quoting each Exec argument
 * through exec_argument. set_autostart writes the entry atomically for the executable that
 * /proc/self/exe links to, or removes it. autostart_enabled scans the file's lines for the two
 * switch-off keys.
 */
#include "app/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/env_table.h"

Q_LOGGING_CATEGORY(lcAutostart, "autostart")

namespace lumora::app {
namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting
// rules of the desktop entry format, then escaped once more as a string value.
QString exec_argument(const QString& arg) {
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    // An empty argument is quoted, so it stays an argument ("") instead of vanishing.
    bool quote = arg.isEmpty();
    for (const QChar c : arg)
        if (reserved.contains(c)) quote = true;
    QString out;
    if (!quote) {
        out = arg;
    } else {
        out = QStringLiteral("\"");
        for (const QChar c : arg) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    }
    // The second escaping doubles backslashes and percent signs, since % starts a field code in
    // Exec. Example: a b\c becomes "a b\\c" after quoting, then "a b\\\\c"; 100% needs no quotes
    // and becomes 100%%.
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    out.replace(QLatin1String("%"), QLatin1String("%%"));
    return out;
}

QString running_executable() {
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

}  // namespace

QString autostart_path() {
    const QString xdg = QString::fromStdString(env::value("XDG_CONFIG_HOME"));
    QString base = xdg;
    // An empty or relative XDG_CONFIG_HOME is ignored; HOME is used, then QDir::homePath() when
    // HOME is empty.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = QString::fromStdString(env::value("HOME"));
        base = (home.isEmpty() ? QDir::homePath() : home) + QStringLiteral("/.config");
    }
    // cleanPath collapses doubled slashes, e.g. /x/ gives /x/autostart/lumora.desktop.
    return QDir::cleanPath(base + QStringLiteral("/autostart/lumora.desktop"));
}

QString autostart_entry(const QString& executable, const QString& lumora_home) {
    // A newline cannot be written in an Exec line; the empty result is what set_autostart reports
    // as failure.
    if (executable.contains(QLatin1Char('\n')) || lumora_home.contains(QLatin1Char('\n'))) return QString();
    QString exec = exec_argument(executable);
    // The whole assignment is one argument, so a home with a space gives env "LUMORA_HOME=/data/my
    // home" /usr/bin/lumora.
    if (!lumora_home.isEmpty())
        exec = QStringLiteral("env ") + exec_argument(QStringLiteral("LUMORA_HOME=") + lumora_home) +
               QLatin1Char(' ') + exec;
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Lumora\n"
               "Comment=悬浮球桌面助手\n"
               "Exec=%1\n"
               "Icon=lumora\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(exec);
}

bool autostart_enabled() {
    QFile file(autostart_path());
    // A missing or unreadable file counts as switched off.
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        // Lines are trimmed, but the match is exact, so Hidden = true with spaces does not count.
        const QByteArray line = raw.trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

bool set_autostart(bool enabled, QString* error) {
    const QString path = autostart_path();
    if (!enabled) {
        // A file that is already gone counts as success.
        if (!QFileInfo::exists(path) || QFile::remove(path)) {
            qCInfo(lcAutostart).noquote() << QStringLiteral("已关闭开机启动");
            return true;
        }
        if (error) *error = QStringLiteral("无法删除 %1").arg(path);
        return false;
    }
    const QString home = QString::fromStdString(env::value("LUMORA_HOME"));
    // The data folder is written only when LUMORA_HOME is set, and it is taken from
    // config::get_base_dir() rather than the raw variable.
    const QString text =
        autostart_entry(running_executable(), home.isEmpty() ? QString() : config::get_base_dir());
    if (text.isEmpty()) {
        if (error) *error = QStringLiteral("程序路径含有换行，无法写入开机启动项");
        return false;
    }
    // mkpath creates every missing parent of the autostart folder.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error) *error = QStringLiteral("无法创建文件夹 %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    QString why;
    if (!files::write_atomic(path, text.toUtf8(), &why)) {
        if (error) *error = QStringLiteral("无法写入 %1：%2").arg(path, why);
        return false;
    }
    qCInfo(lcAutostart).noquote() << QStringLiteral("已开启开机启动: %1").arg(path);
    return true;
}

}  // namespace lumora::app
