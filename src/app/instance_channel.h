#pragma once
// How a second copy reaches the running one: the running copy listens on a local (Unix) socket
// named after its application directory (only the same user may connect); a second copy asks it
// to show itself and leaves without a window of its own. The notice stays for when nobody
// answers. Plain sockets under the event loop: the network module is not loaded at start.
#include <QObject>
#include <QString>
#include <memory>

namespace lumora::app {

class InstanceChannel : public QObject {
    Q_OBJECT
  public:
    // The socket's name for an application directory (default: this program's).
    static QString name_for(const QString& app_dir);
    static QString default_name();

    explicit InstanceChannel(QString name = default_name(), QObject* parent = nullptr);
    ~InstanceChannel() override;

    // The running copy: starts listening (a socket left by a killed copy is replaced). False
    // when it cannot listen; the program runs on without it.
    bool listen();
    // A second copy: asks the running one to show itself and waits at most `msecs` for its
    // answer. True when it answered.
    bool ask_running_to_show(int msecs = 1500);

  signals:
    // Another copy asked this one to show itself.
    void show_requested();

  private:
    class Peer;
    QString _name;
    int _listen_fd = -1;
};

}  // namespace lumora::app
