#pragma once
// One running copy of the program per application directory: two copies would rewrite the
// same task and staging files. The lock is a QLockFile in the application directory; a
// lock left by a killed process is taken over.
#include <QLockFile>
#include <QString>
#include <memory>

namespace lumora::app {

class InstanceLock {
  public:
    // <application directory>/lumora.lock
    static QString default_path();

    explicit InstanceLock(QString path = default_path());
    ~InstanceLock();  // releases the lock when held

    // True when this process now holds the lock. False when another live process holds it
    // (its pid in *holder_pid when given), or when the lock file cannot be created.
    bool acquire(qint64* holder_pid = nullptr);
    bool held() const;
    QString path() const { return _path; }
    // Why acquire() failed, for the log.
    QString error() const { return _error; }

  private:
    QString _path;
    std::unique_ptr<QLockFile> _lock;
    QString _error;
};

}  // namespace lumora::app
