#include "app/job_runner.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <exception>

#include "platform/cancel_scope.h"

Q_LOGGING_CATEGORY(lcJobs, "app.jobs")

namespace lumora::app {
namespace {
std::atomic<int> g_abandoned{0};
}

// Runs one task under the job's cancel flag and keeps its outcome until the runner, told by
// QThread::finished, picks it up on its own thread.
class ThreadJobRunner::Worker : public QThread {
  public:
    Worker(JobTask task, std::shared_ptr<std::atomic<bool>> cancel)
        : _task(std::move(task)), _cancel(std::move(cancel)) {}

    QVariant result;
    QString failure;
    bool failed = false;

  protected:
    void run() override {
        jobs::CancelScope scope(_cancel.get());
        try {
            result = _task();
        } catch (const std::exception& e) {
            failed = true;
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
            failure = QStringLiteral("未知错误");
        }
        // The task's captures (a service, a request) go with the thread, not with the UI.
        _task = nullptr;
    }

  private:
    JobTask _task;
    std::shared_ptr<std::atomic<bool>> _cancel;
};

ThreadJobRunner::ThreadJobRunner(QObject* parent) : QObject(parent) {}

ThreadJobRunner::~ThreadJobRunner() {
    if (!_shut_down) shutdown(0);
}

int ThreadJobRunner::abandoned() {
    return g_abandoned.load();
}

JobId ThreadJobRunner::start(JobTask task, JobResultHandler on_result, JobErrorHandler on_error,
                             QObject* receiver) {
    if (_shut_down) {
        // The program is leaving: nothing new starts, and nobody is left to hear the answer.
        qCWarning(lcJobs).noquote() << QStringLiteral("程序正在退出，后台任务未启动");
        return 0;
    }
    Job job;
    job.id = _next_id++;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.thread = new Worker(std::move(task), job.cancel);
    job.on_result = std::move(on_result);
    job.on_error = std::move(on_error);
    job.receiver = receiver;
    job.has_receiver = receiver != nullptr;
    const JobId id = job.id;
    connect(
        job.thread, &QThread::finished, this, [this, id] { deliver(id); }, Qt::QueuedConnection);
    Worker* thread = job.thread;
    _jobs.push_back(std::move(job));
    thread->start();
    return id;
}

void ThreadJobRunner::deliver(JobId id) {
    const auto it = std::find_if(_jobs.begin(), _jobs.end(), [id](const Job& j) { return j.id == id; });
    if (it == _jobs.end()) return;
    Job job = std::move(*it);
    _jobs.erase(it);
    job.thread->wait();
    const bool wanted = !job.cancel->load() && (!job.has_receiver || job.receiver);
    const bool failed = job.thread->failed;
    const QVariant result = job.thread->result;
    const QString failure = job.thread->failure;
    job.thread->deleteLater();
    if (!wanted) return;
    if (failed) {
        if (job.on_error) job.on_error(failure);
    } else if (job.on_result) {
        job.on_result(result);
    }
}

void ThreadJobRunner::cancel(JobId id) {
    for (Job& j : _jobs)
        if (j.id == id) j.cancel->store(true);
}

void ThreadJobRunner::cancel_all() {
    for (Job& j : _jobs) j.cancel->store(true);
}

int ThreadJobRunner::running() const {
    return static_cast<int>(
        std::count_if(_jobs.begin(), _jobs.end(), [](const Job& j) { return j.thread->isRunning(); }));
}

bool ThreadJobRunner::wait(int msecs) {
    QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    bool all = true;
    for (Job& j : _jobs)
        if (!j.thread->wait(deadline)) all = false;
    return all;
}

bool ThreadJobRunner::shutdown(int msecs) {
    _shut_down = true;
    cancel_all();
    const bool all = wait(std::max(0, msecs));
    // Outcomes are no longer wanted; finished workers go now, busy ones are let go.
    std::vector<Job> jobs = std::move(_jobs);
    _jobs.clear();
    int left = 0;
    for (Job& j : jobs) {
        disconnect(j.thread, nullptr, this, nullptr);
        // Connected before the check, so a worker ending in between still goes.
        connect(j.thread, &QThread::finished, j.thread, &QObject::deleteLater);
        if (j.thread->isRunning()) {
            ++left;
        } else {
            j.thread->wait();
            delete j.thread;
        }
    }
    if (left > 0) {
        g_abandoned += left;
        qCWarning(lcJobs).noquote()
            << QStringLiteral("%1 个后台任务在 %2 毫秒内未结束，退出时不再等待").arg(left).arg(msecs);
    }
    return all && left == 0;
}

}  // namespace lumora::app
