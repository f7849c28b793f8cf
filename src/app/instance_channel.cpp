#include "app/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "config/app_config.h"

Q_LOGGING_CATEGORY(lcInstance, "app.instance")

namespace lumora::app {

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";
constexpr int kMaxRequest = 64;  // one short line is all a peer may send
constexpr int kPeerTimeoutMs = 2000;

// Where the socket lives: the temporary folder, named as QLocalServer would name it.
QByteArray socket_path(const QString& name) {
    return QFile::encodeName(QDir(QDir::tempPath()).filePath(name));
}

bool make_address(const QByteArray& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= int(sizeof address->sun_path)) return false;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, const QElapsedTimer& clock, int msecs) {
    for (;;) {
        const qint64 left = msecs - clock.elapsed();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// One connected peer of the running copy: reads its line, answers, and goes.
class InstanceChannel::Peer : public QObject {
  public:
    Peer(int fd, InstanceChannel* channel) : QObject(channel), _fd(fd), _channel(channel) {
        _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] { read_some(); });
        // A peer that says nothing is not kept.
        QTimer::singleShot(kPeerTimeoutMs, this, [this] { finish(); });
    }
    ~Peer() override {
        if (_fd >= 0) ::close(_fd);
    }

  private:
    void read_some() {
        char buffer[kMaxRequest + 1];
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return finish();
        _request.append(buffer, int(n));
        // Anything but the one request is dropped without a word.
        if (_request.size() > kMaxRequest) return finish();
        if (!_request.contains('\n')) return;
        if (_request == kShow) {
            emit _channel->show_requested();
            (void)!::write(_fd, kShown.constData(), size_t(kShown.size()));
        }
        finish();
    }
    void finish() {
        _notifier->setEnabled(false);
        deleteLater();
    }

    int _fd;
    InstanceChannel* _channel;
    QSocketNotifier* _notifier = nullptr;
    QByteArray _request;
};

QString InstanceChannel::name_for(const QString& app_dir) {
    // Socket names are short; the folder's hash tells copies of different folders apart.
    const QByteArray digest =
        QCryptographicHash::hash(QDir(app_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("lumora-") + QString::fromLatin1(digest.toHex().left(16));
}

QString InstanceChannel::default_name() {
    return name_for(config::get_base_dir());
}

InstanceChannel::InstanceChannel(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {}

InstanceChannel::~InstanceChannel() {
    if (_listen_fd < 0) return;
    ::close(_listen_fd);
    ::unlink(socket_path(_name).constData());
}

bool InstanceChannel::listen() {
    const QByteArray path = socket_path(_name);
    sockaddr_un address{};
    const auto fail = [this](const QString& why) {
        qCWarning(lcInstance).noquote() << QStringLiteral("无法监听本地通道 %1: %2").arg(_name, why);
        if (_listen_fd >= 0) ::close(_listen_fd);
        _listen_fd = -1;
        return false;
    };
    if (!make_address(path, &address)) return fail(QStringLiteral("路径过长"));
    _listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_listen_fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // Only the holder of the instance lock listens, so a socket already there was left by a
    // copy that was killed.
    ::unlink(path.constData());
    // Only this user may connect: the socket is made owner-only before it accepts anyone, and
    // every peer's credentials are checked as well.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(_listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(_listen_fd, 4) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    auto* notifier = new QSocketNotifier(_listen_fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        for (;;) {
            const int peer = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(peer);
                continue;
            }
            new Peer(peer, this);
        }
    });
    return true;
}

bool InstanceChannel::ask_running_to_show(int msecs) {
    sockaddr_un address{};
    if (!make_address(socket_path(_name), &address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    QByteArray answer;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN) && wait_for(fd, POLLOUT, clock, msecs)) {
        int error = 0;
        socklen_t len = sizeof error;
        rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) ? 0 : -1;
    }
    if (rc == 0 && ::write(fd, kShow.constData(), size_t(kShow.size())) == kShow.size()) {
        while (!answer.contains('\n') && answer.size() <= kMaxRequest && wait_for(fd, POLLIN, clock, msecs)) {
            char buffer[32];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, int(n));
        }
        ok = answer == kShown;
    }
    ::close(fd);
    return ok;
}

}  // namespace lumora::app
