/*
 * Writes files so that a failure does not leave a torn target: a whole rewrite goes to a mkstemp
 * temporary in the same folder, is fsynced and then renamed over the target, while an append is
 * truncated back to the old size when it fails. Two test hooks, guarded by one mutex, let a test
 * force a failure or a byte limit for a path. A second mutex guards the list of kept-aside copies,
 * which keep_aside and note_kept_aside add to and take_kept_aside drains.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/clock.h"

namespace lumora::files {
namespace {

// Guards both test hooks, which are read and also called while it is held.
QMutex g_hook_mutex;
std::function<bool(const QString&)> g_fail_hook;
std::function<qint64(const QString&)> g_limit_hook;

QMutex g_kept_mutex;
std::vector<KeptAside> g_kept;

bool hook_fails(const QString& path) {
    QMutexLocker lock(&g_hook_mutex);
    return g_fail_hook && g_fail_hook(path);
}

qint64 hook_limit(const QString& path) {
    QMutexLocker lock(&g_hook_mutex);
    return g_limit_hook ? g_limit_hook(path) : -1;
}

void set_error(QString* error, const QString& text) {
    if (error) *error = text;
}

QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Writes all of `data`; with `limit` >= 0 only that many bytes, then fails with ENOSPC.
bool write_all_fd(int fd, const QByteArray& data, qint64 limit = -1) {
    const char* p = data.constData();
    qint64 left = data.size();
    // A limit below the data size makes the write torn: 100 bytes with limit 40 puts 40 bytes down
    // and then reports ENOSPC.
    const bool torn = limit >= 0 && limit < left;
    if (torn) left = limit;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    if (torn) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace

void set_write_failure_hook(std::function<bool(const QString&)> hook) {
    QMutexLocker lock(&g_hook_mutex);
    g_fail_hook = std::move(hook);
}

void set_write_limit_hook(std::function<qint64(const QString&)> hook) {
    QMutexLocker lock(&g_hook_mutex);
    g_limit_hook = std::move(hook);
}

namespace {
bool write_atomic_as(const QString& path, const QByteArray& data, QString* error, int forced_mode);
}

bool write_atomic(const QString& path, const QByteArray& data, QString* error) {
    return write_atomic_as(path, data, error, -1);
}

bool write_private(const QString& path, const QByteArray& data, QString* error) {
    return write_atomic_as(path, data, error, 0600);
}

namespace {
// A forced_mode of -1 keeps the replaced file's permissions; any other value is applied as given.
bool write_atomic_as(const QString& path, const QByteArray& data, QString* error, int forced_mode) {
    if (hook_fails(path)) {
        set_error(error, QStringLiteral("[Errno 28] No space left on device: '%1'").arg(path));
        return false;
    }
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    // The temporary sits in the target's own folder so that the rename stays within one file
    // system.
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        set_error(error, QStringLiteral("无法写入 %1: %2").arg(path, errno_text(errno)));
        return false;
    }
    // Keep the permissions of the file being replaced (or the usual 0644 for a new one),
    // unless the caller names them.
    struct stat st {};
    mode_t mode = 0644;
    if (forced_mode >= 0)
        mode = static_cast<mode_t>(forced_mode);
    else if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        mode = st.st_mode & 07777;
    ::fchmod(fd, mode);
    // The data is fsynced before the rename, so the name only points at bytes already on disk.
    bool ok = write_all_fd(fd, data, hook_limit(path)) && ::fsync(fd) == 0;
    // errno is saved at once because close, rename and unlink may overwrite it.
    int err = errno;
    // A close error only counts when the writes succeeded, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        err = errno;
    }
    // The rename was either never reached or failed, so the target keeps its old content and only
    // the temporary is removed.
    if (!ok) {
        ::unlink(tmpl.constData());
        set_error(error, QStringLiteral("无法写入 %1: %2").arg(path, errno_text(err)));
        return false;
    }
    return true;
}
}  // namespace

bool append(const QString& path, const QByteArray& data, QString* error) {
    if (hook_fails(path)) {
        set_error(error, QStringLiteral("[Errno 28] No space left on device: '%1'").arg(path));
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_error(error, QStringLiteral("无法写入 %1: %2").arg(path, errno_text(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        set_error(error, QStringLiteral("无法写入 %1: %2").arg(path, errno_text(err)));
        return false;
    }
    // The size before this call is the point the rollback truncates back to.
    const off_t old_size = st.st_size;
    QByteArray bytes;
    // The last byte is only checked when there is data to add and the file already has content; an
    // empty file needs no leading line feed.
    if (!data.isEmpty() && old_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, old_size - 1) != 1) {
            const int err = errno;
            ::close(fd);
            set_error(error, QStringLiteral("无法读取 %1: %2").arg(path, errno_text(err)));
            return false;
        }
        // The open fragment stays a line of its own; a reader keeps it aside as it is.
        if (last != '\n') bytes.append('\n');
    }
    bytes.append(data);
    bool ok = write_all_fd(fd, bytes, hook_limit(path));
    int err = errno;
    // Truncating to old_size removes every byte this call wrote, including any line feed added
    // above; only a failed truncate leaves bytes behind, and the error text then says so.
    const bool rollback_failed = !ok && ::ftruncate(fd, old_size) != 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        QString text = QStringLiteral("无法写入 %1: %2").arg(path, errno_text(err));
        if (rollback_failed) text += QStringLiteral("（未能恢复原有长度）");
        set_error(error, text);
        return false;
    }
    return true;
}

bool read_all(const QString& path, QByteArray* out, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        set_error(error, f.errorString());
        return false;
    }
    *out = f.readAll();
    return true;
}

QString keep_aside(const QString& path, bool note) {
    const QString stamp = lumora::clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    // When a copy with the same second's stamp exists, suffixes -1, -2 and so on are tried until a
    // free name is found.
    for (int i = 1; QFile::exists(target); ++i)
        target = path + QStringLiteral(".corrupt-") + stamp + QStringLiteral("-%1").arg(i);
    // A failed copy notes nothing and returns an empty string.
    if (!QFile::copy(path, target)) return QString();
    if (note) note_kept_aside(path, target);
    return target;
}

void note_kept_aside(const QString& original, const QString& copy) {
    QMutexLocker lock(&g_kept_mutex);
    // A pair already noted is not added again.
    for (const KeptAside& k : g_kept)
        if (k.original == original && k.copy == copy) return;
    g_kept.push_back({original, copy});
}

std::vector<KeptAside> take_kept_aside() {
    QMutexLocker lock(&g_kept_mutex);
    // The notes are handed back and the list is left empty in one step under the lock.
    return std::exchange(g_kept, {});
}

}  // namespace lumora::files
