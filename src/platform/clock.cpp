/*
 * Process-wide clock guarded by one mutex: now() gives the system time or, once frozen, the stored
 * instant that advance_ms moves forward.
 */
#include "platform/clock.h"

#include <QMutex>
#include <QMutexLocker>

namespace lumora::clock {
namespace {
QMutex g_mutex;
bool g_frozen = false;
QDateTime g_time;
}  // namespace

QDateTime now() {
    QMutexLocker lock(&g_mutex);
    return g_frozen ? g_time : QDateTime::currentDateTime();
}

void freeze(const QDateTime& t) {
    QMutexLocker lock(&g_mutex);
    g_frozen = true;
    g_time = t;
}

// Advancing a clock that is not frozen first freezes it at the current time.
void advance_ms(qint64 ms) {
    QMutexLocker lock(&g_mutex);
    if (!g_frozen) {
        g_frozen = true;
        g_time = QDateTime::currentDateTime();
    }
    g_time = g_time.addMSecs(ms);
}

void unfreeze() {
    QMutexLocker lock(&g_mutex);
    g_frozen = false;
}

bool frozen() {
    QMutexLocker lock(&g_mutex);
    return g_frozen;
}

}  // namespace lumora::clock
