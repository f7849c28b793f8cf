#include "ui/ai_worker.h"

#include <exception>

namespace lumora::ui {

// The thread runs the task and hands the outcome to the worker through queued signals, so
// results are always delivered on the thread that owns the worker.
class _AIWorker::Thread : public QThread {
public:
    explicit Thread(Task task) : _task(std::move(task)) {}
    QVariant result;
    QString failure;
    bool failed = false;

protected:
    void run() override {
        try {
            result = _task();
        } catch (const std::exception& e) {
            failed = true;
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
            failure = QStringLiteral("未知错误");
        }
    }

private:
    Task _task;
};

_AIWorker::_AIWorker(Task task, QObject* parent) : QObject(parent), _task(std::move(task)) {}

_AIWorker::~_AIWorker() {
    // A running QThread must never be destroyed: the owner waits before deleting a worker.
    if (_thread) {
        _thread->wait();
        delete _thread;
    }
}

void _AIWorker::start() {
    if (_thread) return;
    _thread = new Thread(_task);
    connect(_thread, &QThread::finished, this, [this] {
        if (_thread->failed) emit error(_thread->failure);
        else emit finished(_thread->result);
        emit done();
    });
    _thread->start();
}

bool _AIWorker::isRunning() const { return _thread && _thread->isRunning(); }

bool _AIWorker::wait(unsigned long msecs) { return !_thread || _thread->wait(msecs); }

}  // namespace lumora::ui
