#pragma once
// Model calls (and other blocking work) on worker threads. Every job carries a cancel flag
// that the HTTP module honours for every call the job makes (see http::CancelScope), its
// outcome is delivered on the thread that started it, and the outcome of a cancelled job,
// or of one whose receiver has gone, is dropped. Windows get the runner through this
// interface; they never wait for a job.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lumora::app {

using JobTask = std::function<QVariant()>;
using JobResultHandler = std::function<void(const QVariant&)>;
using JobErrorHandler = std::function<void(const QString&)>;
using JobId = std::uint64_t;

class JobRunner {
  public:
    virtual ~JobRunner() = default;

    // Runs `task` on a worker. `on_result` (the return value) or `on_error` (the message of
    // what it threw) runs later on this thread, unless the job was cancelled first or
    // `receiver` (when given) has been destroyed.
    virtual JobId start(JobTask task, JobResultHandler on_result, JobErrorHandler on_error,
                        QObject* receiver = nullptr) = 0;
    // Raises the job's cancel flag; its outcome will not be delivered. Unknown ids are ignored.
    virtual void cancel(JobId id) = 0;
    virtual void cancel_all() = 0;
    // Jobs whose worker is still running.
    virtual int running() const = 0;
    // Waits until no worker runs, at most `msecs` (< 0: without limit), without cancelling;
    // outcomes are delivered by the event loop afterwards. True when none is left running.
    virtual bool wait(int msecs) = 0;
    // Cancels every job and waits at most `msecs` in all for the workers to end. Workers
    // still busy after that are left to end with the process (a running thread is never
    // destroyed). True when none was left behind.
    virtual bool shutdown(int msecs) = 0;
};

// The runner of the program: one QThread per job.
class ThreadJobRunner : public QObject, public JobRunner {
    Q_OBJECT
  public:
    explicit ThreadJobRunner(QObject* parent = nullptr);
    // Shuts down with no wait at all when that has not been done yet.
    ~ThreadJobRunner() override;

    JobId start(JobTask task, JobResultHandler on_result, JobErrorHandler on_error,
                QObject* receiver = nullptr) override;
    void cancel(JobId id) override;
    void cancel_all() override;
    int running() const override;
    bool wait(int msecs) override;
    bool shutdown(int msecs) override;

    // Workers left running by a shutdown in this process (the exit path must not run static
    // destructors under them).
    static int abandoned();

  private:
    class Worker;
    struct Job {
        JobId id = 0;
        Worker* thread = nullptr;
        std::shared_ptr<std::atomic<bool>> cancel;
        JobResultHandler on_result;
        JobErrorHandler on_error;
        QPointer<QObject> receiver;
        bool has_receiver = false;
    };
    void deliver(JobId id);

    std::vector<Job> _jobs;
    JobId _next_id = 1;
    bool _shut_down = false;
};

}  // namespace lumora::app
