#pragma once

// Starting work without waiting for it, without ever losing its failure: the task
// runs on; when it fails, `onError` receives the error text.

#include "util/json.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace velorin {

using ErrorSink = std::function<void(const QString& error)>;

inline QCoro::Task<> runReportingFailure(QCoro::Task<> task, ErrorSink onError)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        if (onError)
            onError(errorText(e));
    } catch (...) {
        if (onError)
            onError(QStringLiteral("unknown error"));
    }
}

inline void startDetached(QCoro::Task<> task, ErrorSink onError)
{
    // The returned task is dropped on purpose: an eager coroutine runs to its end on
    // its own and frees itself then.
    (void)runReportingFailure(std::move(task), std::move(onError));
}

}  // namespace velorin
