#pragma once
// A one-shot worker: runs one function on a thread of its own and reports the return value
// (finished) or the failure's message (error) on the thread that started it. The ball keeps
// every worker alive until it has finished, and waits for running ones when the program quits.
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>
#include <functional>

namespace lumora::ui {

class _AIWorker : public QObject {
    Q_OBJECT
public:
    using Task = std::function<QVariant()>;
    explicit _AIWorker(Task task, QObject* parent = nullptr);
    ~_AIWorker() override;

    void start();
    bool isRunning() const;
    // Waits up to `msecs` for the task to end; true when it has ended.
    bool wait(unsigned long msecs);

signals:
    void finished(const QVariant& result);
    void error(const QString& message);
    // Emitted after finished or error, when the thread has ended.
    void done();

private:
    class Thread;
    Task _task;
    Thread* _thread = nullptr;
};

}  // namespace lumora::ui
