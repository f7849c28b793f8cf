/*
 * Routes every Qt log message through one handler that formats it as a timestamped "category -
 * LEVEL - message" line, then writes it to standard error and to each registered file sink, and
 * aborts on fatal messages. The handler, add_file_sink and clear_file_sinks all take one mutex, so
 * sinks can change while other threads log.
 */
#include "platform/logging.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace lumora::logging {
namespace {

// Guards g_sinks and g_installed, and keeps whole lines from interleaving when several threads log
// at once.
QMutex g_mutex;
std::vector<std::unique_ptr<QFile>> g_sinks;
bool g_installed = false;

const char* level_name(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return "DEBUG";
        case QtInfoMsg: return "INFO";
        case QtWarningMsg: return "WARNING";
        case QtCriticalMsg: return "ERROR";
        case QtFatalMsg: return "CRITICAL";
    }
    return "INFO";
}

void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    // Messages with no category, an empty one or Qt's "default" one are named "root".
    const char* name = (ctx.category && *ctx.category && qstrcmp(ctx.category, "default") != 0)
                           ? ctx.category
                           : "root";
    // The line is formatted before the lock is taken, so the lock covers only the writes.
    const QByteArray line = (format_line(type, name, msg) + QLatin1Char('\n')).toUtf8();
    QMutexLocker lock(&g_mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    for (auto& f : g_sinks) {
        f->write(line);
        f->flush();
    }
    if (type == QtFatalMsg) std::abort();
}

}  // namespace

QString format_line(QtMsgType type, const char* category, const QString& message) {
    const QDateTime t = lumora::clock::now();
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QStringLiteral(" - ") +
           QString::fromUtf8(category) + QStringLiteral(" - ") + QLatin1String(level_name(type)) +
           QStringLiteral(" - ") + message;
}

void install() {
    QMutexLocker lock(&g_mutex);
    if (g_installed) return;
    g_installed = true;
    qInstallMessageHandler(handler);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.*.info=false"));
}

bool add_file_sink(const QString& path) {
    auto f = std::make_unique<QFile>(path);
    if (!f->open(QIODevice::Append | QIODevice::WriteOnly)) return false;
    QMutexLocker lock(&g_mutex);
    g_sinks.push_back(std::move(f));
    return true;
}

void clear_file_sinks() {
    QMutexLocker lock(&g_mutex);
    g_sinks.clear();
}

}  // namespace lumora::logging
