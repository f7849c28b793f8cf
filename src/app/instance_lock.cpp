#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <cerrno>

#include "config/app_config.h"

namespace lumora::app {

QString InstanceLock::default_path() {
    return config::get_base_dir() + QStringLiteral("/lumora.lock");
}

InstanceLock::InstanceLock(QString path) : _path(std::move(path)) {}

InstanceLock::~InstanceLock() {
    if (_fd < 0) return;
    // Removed while still held, so a copy starting now either sees our lock or a new file.
    ::unlink(QFile::encodeName(_path).constData());
    ::close(_fd);
}

bool InstanceLock::acquire(qint64* holder_pid) {
    if (held()) return true;
    QDir().mkpath(QFileInfo(_path).absolutePath());
    const QByteArray native = QFile::encodeName(_path);
    // The kernel holds the lock for the life of the descriptor: a copy that was killed leaves
    // at most a file, never a lock.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            _error = errno == EACCES ? QStringLiteral("无法创建锁文件 %1：没有权限").arg(_path)
                                     : QStringLiteral("无法创建锁文件 %1").arg(_path);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            QByteArray text(64, '\0');
            const ssize_t n = ::pread(fd, text.data(), size_t(text.size()), 0);
            ::close(fd);
            if (why != EWOULDBLOCK) {
                _error = QStringLiteral("无法创建锁文件 %1").arg(_path);
                return false;
            }
            const qint64 pid = n > 0 ? text.left(int(n)).split('\n').value(0).trimmed().toLongLong() : 0;
            if (holder_pid) *holder_pid = pid;
            _error = QStringLiteral("另一个实例正在运行（进程 %1）").arg(pid);
            return false;
        }
        // The file may have been removed by the copy that held it just before we locked it.
        struct stat opened {
        }, named{};
        if (::fstat(fd, &opened) != 0 || ::stat(native.constData(), &named) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        // Who holds it, for the message a second copy shows.
        const QByteArray info = QByteArray::number(QCoreApplication::applicationPid()) + "\nlumora\n" +
                                QSysInfo::machineHostName().toUtf8() + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, info.constData(), size_t(info.size()), 0);
        _fd = fd;
        _error.clear();
        return true;
    }
    _error = QStringLiteral("无法创建锁文件 %1").arg(_path);
    return false;
}

bool InstanceLock::held() const {
    return _fd >= 0;
}

}  // namespace lumora::app
