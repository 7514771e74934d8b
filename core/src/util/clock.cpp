/*
 * Gives wall-clock microseconds from the system clock, or from whichever Clock a ScopedClock
 * installed, through current().
 */
#include "util/clock.h"

#include <chrono>

namespace velorin {

const Clock* Clock::installed = nullptr;

qint64 Clock::nowMicros() const
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& Clock::current()
{
    static const Clock systemClock;
    return installed ? *installed : systemClock;
}

}  // namespace velorin
