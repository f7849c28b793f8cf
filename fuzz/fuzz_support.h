#pragma once
// Shared by the harnesses: a private data folder, silenced logging, and a check that stops
// the run (so libFuzzer keeps the input) when a parser breaks one of its promises.
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumora::fuzzing {

// The program's data folder for this process: a fresh folder under /dev/shm when there is
// one (the store flushes every rewrite; memory makes that cheap), set as LUMORA_HOME.
inline QString data_home() {
    static const QString home = [] {
        const QString root =
            QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        const QString dir = root + QStringLiteral("/lumora-fuzz-%1").arg(QString::number(qint64(::getpid())));
        QDir().mkpath(dir);
        qputenv("LUMORA_HOME", dir.toUtf8());
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        std::atexit([] { QDir(QString::fromUtf8(qgetenv("LUMORA_HOME"))).removeRecursively(); });
        return dir;
    }();
    return home;
}

// Writes the input as the file at `path`, in a folder emptied first (nothing of the last run
// is left to read). False when it cannot be written.
inline bool write_fresh(const QString& path, const uint8_t* data, size_t size) {
    const QString folder = QFileInfo(path).absolutePath();
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    return f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
           static_cast<qint64>(size);
}

inline void silence_logging() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

[[noreturn]] inline void broken(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "broken promise: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace lumora::fuzzing

#define FUZZ_CHECK(cond, ...)                                         \
    do {                                                              \
        if (!(cond)) ::lumora::fuzzing::broken(#cond, ##__VA_ARGS__); \
    } while (0)
