#pragma once
// Injectable wall clock. Production reads the system clock; tests freeze and move time.
#include <QDateTime>

namespace lumora::clock {

QDateTime now();  // local time

// Freezes the clock at `t` (tests). While frozen, now() returns t plus any advance().
void freeze(const QDateTime& t);
void advance_ms(qint64 ms);
void unfreeze();
bool frozen();

}  // namespace lumora::clock
