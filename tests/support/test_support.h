#pragma once

// Small helpers shared by the tests.

#include "util/clock.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>

namespace velorin::testing {

namespace detail {

// QCoro::waitFor never returns when the task fails, so tests drive tasks themselves.
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, QEventLoop* loop, bool* done, std::exception_ptr* error,
                    std::optional<T>* result)
{
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> drive(QCoro::Task<> task, QEventLoop* loop, bool* done,
                           std::exception_ptr* error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

}  // namespace detail

// Runs a task to completion on a nested event loop and gives its result or rethrows its error.
template <typename T>
T run(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> result;
    detail::drive(std::move(task), &loop, &done, &error, &result);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(QCoro::Task<>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    detail::drive(std::move(task), &loop, &done, &error);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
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
