#pragma once
// SIGTERM, SIGINT and SIGHUP (a session logging out) end the program the way "退出" does: the
// handler only writes the signal's number to a pipe, and the event loop, reading it, is asked
// to end; the start sequence's bounded shutdown then runs as after the menu's Exit.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace lumora::app {

class QuitSignals : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers (one object at a time); the earlier ones come back on destruction.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    bool installed() const { return _notifier != nullptr; }

  signals:
    void received(int signal_number);

  private:
    void drain();
    std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace lumora::app
