#pragma once

// Small helpers shared by the tests.

#include "util/clock.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace velorin::testing {

// Runs a task to completion on a nested event loop and gives its result.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

inline void run(QCoro::Task<>&& task)
{
    QCoro::waitFor(std::move(task));
}

// Processes events until `done` holds or `ms` of real time pass; true when it held.
// For waiting on real sockets only, never for the engine's own time rules.
inline bool spinUntil(const std::function<bool()>& done, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace velorin::testing
