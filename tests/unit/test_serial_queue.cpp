// The serial chain and the detached-start helper.

#include "util/detached.h"
#include "util/serial_queue.h"
#include "test_support.h"

#include <QCoro/QCoroTimer>
#include <QTest>

using namespace velorin;
using namespace std::chrono_literals;

namespace {

// Suspends the calling coroutine for d by awaiting a single-shot timer; the QTimer lives in the
// coroutine frame, so it stays alive until it fires and the coroutine resumes.
QCoro::Task<> pause(std::chrono::milliseconds d)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(d);
    co_await t;
}

}  // namespace

class TestSerialQueue : public QObject {
    Q_OBJECT

private slots:
    // Step i sleeps 5 − i ms, from 5 ms down to 1 ms, so if the queue let a later step start early
    // it would finish first and the start/end pairs would interleave; running and maxRunning count
    // how many steps are inside at once.
    void stepsRunInCallOrderAndNeverOverlap()
    {
        SerialQueue queue;
        QStringList events;
        int running = 0;
        int maxRunning = 0;
        std::vector<QCoro::Task<int>> tasks;
        for (int i = 0; i < 5; ++i) {
            // The step captures the counters and the event list by reference, so every task has to
            // finish before this function returns; the loop below runs each one to completion.
            tasks.push_back(queue.run([&, i]() -> QCoro::Task<int> {
                ++running;
                maxRunning = std::max(maxRunning, running);
                events << QStringLiteral("start %1").arg(i);
                co_await pause(std::chrono::milliseconds(5 - i));  // later steps are shorter
                events << QStringLiteral("end %1").arg(i);
                --running;
                co_return i * 10;
            }));
        }
        for (int i = 0; i < 5; ++i)
            QCOMPARE(testing::run(std::move(tasks[i])), i * 10);
        QCOMPARE(maxRunning, 1);
        QCOMPARE(events.size(), 10);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(events[2 * i], QStringLiteral("start %1").arg(i));
            QCOMPARE(events[2 * i + 1], QStringLiteral("end %1").arg(i));
        }
        QVERIFY(queue.idle());
    }

    // The second step is queued behind one that throws after a pause; the test expects the
    // exception to surface only from the failing step's own task, while the later step still runs.
    void aFailureReachesOnlyItsCaller()
    {
        SerialQueue queue;
        auto failing = queue.run([]() -> QCoro::Task<> {
            co_await pause(1ms);
            throw std::runtime_error("disk full");
        });
        bool laterRan = false;
        auto later = queue.run([&]() -> QCoro::Task<> {
            laterRan = true;
            co_return;
        });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, testing::run(std::move(failing)));
        testing::run(std::move(later));
        QVERIFY(laterRan);
    }

    // The queue is destroyed while its only step is still waiting on its timer; the step is then
    // awaited anyway and must still run to its end.
    void queueMayDieBeforeItsLastStepEnds()
    {
        auto queue = std::make_unique<SerialQueue>();
        bool done = false;
        auto step = queue->run([&]() -> QCoro::Task<> {
            co_await pause(2ms);
            done = true;
        });
        queue.reset();
        testing::run(std::move(step));
        QVERIFY(done);
    }

    // startDetached receives a task that is already created and a callback for its failure text;
    // spinUntil drives the event loop until that callback has stored the exception's message.
    void detachedFailureIsReported()
    {
        QString reported;
        startDetached(
            []() -> QCoro::Task<> {
                co_await pause(1ms);
                throw std::runtime_error("boom");
            }(),
            [&](const QString& e) { reported = e; });
        QVERIFY(testing::spinUntil([&] { return !reported.isEmpty(); }));
        QCOMPARE(reported, QStringLiteral("boom"));
    }
};

QTEST_GUILESS_MAIN(TestSerialQueue)
#include "test_serial_queue.moc"
