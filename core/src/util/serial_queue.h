#pragma once

// A serial chain of asynchronous steps: each step starts only after every step
// queued before it has finished, whether that one succeeded or failed. A step's
// failure reaches only its own caller; the chain goes on. Used for a channel's
// sends, the store's writes, the log's writes and every other ordered chain.

#include <QCoro/QCoroTask>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace velorin {

class SerialQueue {
public:
    SerialQueue() : state(std::make_shared<State>()) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `step` (a callable returning QCoro::Task<T>) and completes with its result.
    // The callable is moved into the chain, so captures stay alive until it has run.
    template <typename Step>
    auto run(Step step) -> std::invoke_result_t<Step&>
    {
        using Result = typename std::invoke_result_t<Step&>::value_type;
        // `s` keeps the chain's state alive while this step waits, even if the queue goes away.
        // The awaiter holds a plain pointer and the turn is handed on explicitly rather than by
        // a destructor: g++ 12 mishandles non-trivial temporaries and locals around co_await
        // when an exception passes.
        std::shared_ptr<State> s = state;
        co_await Turn{s.get()};
        std::exception_ptr error;
        if constexpr (std::is_void_v<Result>) {
            try {
                co_await step();
            } catch (...) {
                error = std::current_exception();
            }
            handOn(*s);
            if (error)
                std::rethrow_exception(error);
        } else {
            std::optional<Result> result;
            try {
                result.emplace(co_await step());
            } catch (...) {
                error = std::current_exception();
            }
            handOn(*s);
            if (error)
                std::rethrow_exception(error);
            co_return std::move(*result);
        }
    }

    // True when no step is running or waiting.
    bool idle() const { return !state->busy; }
    // Steps waiting behind the running one.
    std::size_t waiting() const { return state->waiters.size(); }

private:
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

    struct Turn {
        State* s;
        bool await_ready() const noexcept
        {
            if (s->busy)
                return false;
            s->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    static void handOn(State& s)
    {
        if (s.waiters.empty()) {
            s.busy = false;
            return;
        }
        // The next step keeps the chain busy; it resumes from the event loop so that a long
        // chain never nests on the stack.
        std::coroutine_handle<> next = s.waiters.front();
        s.waiters.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); });
    }

    std::shared_ptr<State> state;
};

}  // namespace velorin
