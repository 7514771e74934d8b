#pragma once

#include <QtGlobal>

namespace velorin {

// The one source of wall-clock time for the engine. Production code reads
// Clock::now(); tests install a ManualClock with ScopedClock and move it instead
// of sleeping. Times are milliseconds (or microseconds) since the Unix epoch, UTC.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMicros() const;
    qint64 nowMs() const { return nowMicros() / 1000; }

    // The clock currently in force (the system clock unless a test installed one).
    static const Clock& current();
    static qint64 ms() { return current().nowMs(); }
    static qint64 micros() { return current().nowMicros(); }

private:
    friend class ScopedClock;
    static const Clock* installed;
};

// A clock that only moves when told to.
class ManualClock : public Clock {
public:
    explicit ManualClock(qint64 startMs = 1'800'000'000'000) : now_(startMs * 1000) {}
    qint64 nowMicros() const override { return now_; }
    void setMs(qint64 ms) { now_ = ms * 1000; }
    void advanceMs(qint64 ms) { now_ += ms * 1000; }
    void advanceMicros(qint64 us) { now_ += us; }

private:
    qint64 now_;
};

// Installs a clock for the lifetime of this object, restoring the previous one after.
class ScopedClock {
public:
    explicit ScopedClock(const Clock& clock) : previous_(Clock::installed) { Clock::installed = &clock; }
    ~ScopedClock() { Clock::installed = previous_; }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    const Clock* previous_;
};

}  // namespace velorin
