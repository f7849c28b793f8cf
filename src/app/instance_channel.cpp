#include "app/instance_channel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include "config/app_config.h"

Q_LOGGING_CATEGORY(lcInstance, "app.instance")

namespace lumora::app {

namespace {
const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";
}  // namespace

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

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen() {
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the instance lock listens, so a socket already there was left by a
    // copy that was killed.
    QLocalServer::removeServer(_name);
    if (!_server->listen(_name)) {
        qCWarning(lcInstance).noquote()
            << QStringLiteral("无法监听本地通道 %1: %2").arg(_name, _server->errorString());
        _server.reset();
        return false;
    }
    connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = _server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // One short line is all a peer may send; anything else is dropped.
                if (peer->bytesAvailable() > 64) {
                    peer->abort();
                    return;
                }
                if (!peer->canReadLine()) return;
                if (peer->readLine() == kShow) {
                    emit show_requested();
                    peer->write(kShown);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool InstanceChannel::ask_running_to_show(int msecs) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(msecs)) return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(msecs)) return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(msecs)) return false;
    return socket.readLine() == kShown;
}

}  // namespace lumora::app
