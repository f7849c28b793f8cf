/*
 * Turns SIGTERM, SIGINT and SIGHUP into a Qt signal through a pipe: the handler writes the signal
 * number as one byte, and a socket notifier on the read end calls drain() in the event loop, which
 * emits received() once per byte. The pipe and the saved handlers are process-wide, so only the
 * first object installs anything, and its destructor puts the earlier handlers back.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <array>
#include <cerrno>

Q_LOGGING_CATEGORY(lcQuitSignals, "app.signals")

namespace lumora::app {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
// Dispositions in force before installation, one per entry of kSignals, in the same order,
// restored by the destructor.
struct sigaction g_previous[kSignals.size()];

void on_signal(int number) {
    // Only async-signal-safe calls here; errno belongs to whatever the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // A second object finds the pipe already open and installs nothing; its installed() stays
    // false.
    if (g_pipe[0] >= 0) return;
    // Non-blocking: when the pipe is full the handler drops the byte instead of stalling, and
    // drain() stops at an empty pipe instead of waiting; O_CLOEXEC keeps the pipe out of started
    // programs.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcQuitSignals).noquote() << QStringLiteral("无法接收退出信号: %1").arg(errno);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    _notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], nullptr, &g_previous[i]);
        // A hangup or interrupt ignored on purpose (nohup, a background job) stays ignored.
        if (kSignals[i] != SIGTERM && g_previous[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kSignals[i], &action, nullptr);
    }
}

QuitSignals::~QuitSignals() {
    if (!_notifier) return;
    // The earlier handlers go back before the pipe closes, so no late signal writes to a closed
    // descriptor.
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    _notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::drain() {
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        qCInfo(lcQuitSignals).noquote() << QStringLiteral("收到信号 %1，正在退出").arg(byte);
        emit received(byte);
    }
}

}  // namespace lumora::app
