#pragma once
// One running copy of the program per application directory: two copies would rewrite the
// same task and staging files. The lock is an flock() on lumora.lock in the application
// directory, held by the kernel for as long as the process lives: a killed process leaves no
// lock behind, and taking it costs no disk flush at start.
#include <QString>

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
    int _fd = -1;
    QString _error;
};

}  // namespace lumora::app
