// The job runner and the bounded quit, without widgets.
#include "app/job_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/app_core.h"
#include "fakes/fake_provider.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "support/test_support.h"

using lumora::json;
using lumora::app::AppCore;
using lumora::app::ThreadJobRunner;
namespace env = lumora::env;

using lumora::test::spin_until;

// Two jobs run at once: the first returns a string, the second throws. Each outcome is expected on
// the test's thread while the task body runs on another. spin_until waits for both outcomes in one
// condition because their order is not fixed.
TEST(JobRunner, OutcomesArriveOnTheStartingThread) {
    ThreadJobRunner runner;
    QThread* main_thread = QThread::currentThread();
    QThread* result_thread = nullptr;
    QThread* task_thread = nullptr;
    QString result, error;
    runner.start(
        [&]() -> QVariant {
            task_thread = QThread::currentThread();
            return QStringLiteral("答案");
        },
        [&](const QVariant& v) {
            result_thread = QThread::currentThread();
            result = v.toString();
        },
        [&](const QString& e) { error = e; });
    // This job passes nullptr as its result callback, so only the error path is wired. The
    // runtime_error message must reach the error callback unchanged, and the test compares it
    // exactly.
    runner.start([]() -> QVariant { throw std::runtime_error("模型不可用"); }, nullptr,
                 [&](const QString& e) { error = e; });
    ASSERT_TRUE(spin_until([&] { return !result.isEmpty() && !error.isEmpty(); }));
    EXPECT_EQ(result, "答案");
    EXPECT_EQ(error, "模型不可用");
    EXPECT_EQ(result_thread, main_thread);
    EXPECT_NE(task_thread, main_thread);
    // running() gets its own wait, since the arrival of both outcomes does not by itself show that
    // the count has reached zero.
    EXPECT_TRUE(spin_until([&] { return runner.running() == 0; }));
}

// Four jobs run here. One is cancelled through the id that start() returned. One is tied to a
// receiver object that is destroyed while it still runs. One is kept, and one only records whether
// an HTTP cancel flag is visible inside the job.
TEST(JobRunner, CancelledOrOrphanedJobsAreDropped) {
    ThreadJobRunner runner;
    std::atomic<bool> release{false};
    // Polling every 2 ms holds each worker until release is set, so the cancel and the receiver's
    // destruction both happen before any of these jobs has an outcome.
    auto blocked = [&]() -> QVariant {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 1;
    };
    int delivered = 0;
    // Success and error share one counter, so any delivery from the cancelled or orphaned job, of
    // either kind, makes delivered non-zero.
    const auto count = [&](const QVariant&) { ++delivered; };
    const auto count_error = [&](const QString&) { ++delivered; };

    const auto cancelled = runner.start(blocked, count, count_error);
    auto receiver = std::make_unique<QObject>();
    // The fourth argument ties delivery to receiver; resetting the unique_ptr later destroys that
    // object while the job is still blocked.
    runner.start(blocked, count, count_error, receiver.get());
    int kept = 0;
    runner.start(
        blocked, [&](const QVariant&) { ++kept; }, count_error);

    // Each job sees its own flag through the HTTP module's scope.
    std::atomic<bool> saw_flag{false};
    runner.start(
        [&]() -> QVariant {
            saw_flag = lumora::http::thread_cancel_flag() != nullptr;
            return 0;
        },
        nullptr, nullptr);

    // Order matters here: cancel and destroy the receiver before release, otherwise the blocked
    // jobs could finish and deliver first.
    runner.cancel(cancelled);
    receiver.reset();
    release = true;
    ASSERT_TRUE(runner.wait(5000));
    // The kept job's delivery may land after wait returns, so the test waits for it. processEvents
    // then flushes anything still queued, so a stray delivery from a dropped job would be counted.
    spin_until([&] { return kept == 1; });
    QCoreApplication::processEvents();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(delivered, 0) << "a cancelled job or one without its receiver must not deliver";
    EXPECT_TRUE(saw_flag.load());
    // The flag was visible inside the job but is null on the test thread afterwards, so the scope
    // stays with the worker that ran the job.
    EXPECT_EQ(lumora::http::thread_cancel_flag(), nullptr) << "the scope must not leak onto the UI thread";
}

// Exit while the model server has gone silent: the job's HTTP call is cancelled and the
// quit comes back within the bound instead of after the stall.
TEST(JobRunner, QuitDuringAStalledModelCallReturnsWithinTheBound) {
    // Four scripted replies each hold the connection for 60000 ms, so the summarize call and its
    // retries would hang far past the quit bound.
    lumora::fakes::FakeProvider fake;
    lumora::fakes::ChatScript stall = lumora::fakes::ChatScript::text("迟到的回答");
    stall.fault = lumora::fakes::Fault::Stall;
    stall.stall_ms = 60000;
    for (int i = 0; i < 4; ++i) fake.push_chat(stall);  // retries stall too
    // These variables point the custom provider at the fake's loopback URL before AppCore is
    // created. The test then requires the service to report itself available.
    env::set("LLM_PROVIDER", "custom");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    env::set("CUSTOM_API_KEY", "sk-test");

    AppCore core;
    const auto service = core.llm_service();
    ASSERT_TRUE(service && service->available());
    bool answered = false;
    core.jobs().start(
        [service]() -> QVariant {
            return QString::fromStdString(
                service->summarize_logs(json::array({json{{"tag", "t"}, {"title", "x"}}})));
        },
        [&](const QVariant&) { answered = true; }, [&](const QString&) { answered = true; });
    // Waiting for the first request means the job is already inside the held HTTP call when
    // shutdown begins.
    ASSERT_TRUE(spin_until([&] { return fake.request_count() >= 1; }));

    QElapsedTimer timer;
    timer.start();
    // shutdown must report a clean stop, and the elapsed time may exceed kQuitWaitMs by at most
    // 500 ms.
    const bool clean = core.shutdown(lumora::app::kQuitWaitMs);
    const qint64 took = timer.elapsed();
    EXPECT_TRUE(clean) << "the stalled call was not cancelled";
    EXPECT_LT(took, lumora::app::kQuitWaitMs + 500);
    QCoreApplication::processEvents();
    // The job was cancelled, so neither its result callback nor its error callback may run, even
    // after pending events are processed.
    EXPECT_FALSE(answered);
    EXPECT_EQ(core.jobs().running(), 0);
    // Nothing new starts once the program is leaving.
    EXPECT_EQ(core.jobs().start([]() -> QVariant { return 0; }, nullptr, nullptr), 0u);
}
