#pragma once

// Turns POSIX signals into a Qt signal on the event loop. The handler only writes the
// signal number into a pipe (the one thing a handler may safely do); a socket notifier
// on the other end of the pipe delivers it to the loop, where the program can stop in
// order.

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <vector>

namespace velorin {

class SignalWatcher : public QObject {
    Q_OBJECT

public:
    // Catches the signals `numbers` from now on; only one watcher may exist at a time. Throws
    // std::runtime_error when the pipe or a handler cannot be installed.
    explicit SignalWatcher(const std::vector<int>& numbers, QObject* parent = nullptr);
    ~SignalWatcher() override;

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // The name of a signal for messages ("SIGTERM").
    static QString name(int signal);

signals:
    void received(int signal);

private:
    void drain();

    std::vector<int> watched;
    std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace velorin
