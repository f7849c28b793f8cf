#include "app/instance_lock.h"

#include <QDir>
#include <QFileInfo>

#include "config/app_config.h"

namespace lumora::app {

QString InstanceLock::default_path() {
    return config::get_base_dir() + QStringLiteral("/lumora.lock");
}

InstanceLock::InstanceLock(QString path) : _path(std::move(path)) {}

InstanceLock::~InstanceLock() {
    if (_lock && _lock->isLocked()) _lock->unlock();
}

bool InstanceLock::acquire(qint64* holder_pid) {
    if (held()) return true;
    QDir().mkpath(QFileInfo(_path).absolutePath());
    _lock = std::make_unique<QLockFile>(_path);
    // The program runs for days: a lock is stale only when its process is gone (QLockFile
    // checks the pid), never because of its age.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        _error.clear();
        return true;
    }
    switch (_lock->error()) {
        case QLockFile::LockFailedError: {
            qint64 pid = 0;
            QString host, app;
            _lock->getLockInfo(&pid, &host, &app);
            if (holder_pid) *holder_pid = pid;
            _error = QStringLiteral("另一个实例正在运行（进程 %1）").arg(pid);
            break;
        }
        case QLockFile::PermissionError:
            _error = QStringLiteral("无法创建锁文件 %1：没有权限").arg(_path);
            break;
        default:
            _error = QStringLiteral("无法创建锁文件 %1").arg(_path);
            break;
    }
    return false;
}

bool InstanceLock::held() const {
    return _lock && _lock->isLocked();
}

}  // namespace lumora::app
