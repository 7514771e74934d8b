/*
 * Routes the watched POSIX signals through a self-pipe into the Qt event loop. The constructor
 * creates a non-blocking pipe and stores its ends in file-scope variables that onSignal reads. It
 * then hooks a QSocketNotifier to the read end, and only after that installs the handlers. Each
 * caught signal writes its number as one byte, and drain reads those bytes on the loop and emits
 * received for each one. The destructor restores default handling before it clears and closes the
 * pipe, so a late signal finds pipeWrite at -1 rather than a closed descriptor.
 */
#include "signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace velorin {

namespace {

// The pipe of the one live watcher; -1 when there is none.
int pipeRead = -1;
// volatile sig_atomic_t, so the handler always reads a whole value; the destructor sets it to -1
// before it closes that descriptor.
volatile sig_atomic_t pipeWrite = -1;

extern "C" void onSignal(int signal) {
    // errno is saved and restored because the write inside the handler may change it under the
    // interrupted code.
    const int saved = errno;
    // Only the low eight bits of the signal number go into the pipe.
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (pipeWrite >= 0) {
        // A full pipe already holds enough wake-ups; the byte may be dropped.
        [[maybe_unused]] const ssize_t written = ::write(pipeWrite, &byte, 1);
    }
    errno = saved;
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

SignalWatcher::SignalWatcher(const std::vector<int>& numbers, QObject* parent)
    : QObject(parent), watched(numbers) {
    // A live watcher is detected by pipeRead; a second watcher would overwrite the pipe the first
    // one reads.
    if (pipeRead >= 0)
        throw std::runtime_error("a signal watcher is already installed");
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error(std::string("cannot create the signal pipe: ") +
                                 std::strerror(errno));
    makeNonBlocking(fds[0]);
    makeNonBlocking(fds[1]);
    pipeRead = fds[0];
    pipeWrite = fds[1];

    notifier = std::make_unique<QSocketNotifier>(pipeRead, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &SignalWatcher::drain);

    for (const int signal : watched) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(signal, &action, nullptr) != 0)
            throw std::runtime_error("cannot handle signal " + name(signal).toStdString());
    }
}

SignalWatcher::~SignalWatcher() {
    for (const int signal : watched) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    notifier.reset();
    const int writeEnd = pipeWrite;
    pipeWrite = -1;
    ::close(writeEnd);
    ::close(pipeRead);
    pipeRead = -1;
}

QString SignalWatcher::name(int signal) {
    switch (signal) {
        case SIGINT:
            return QStringLiteral("SIGINT");
        case SIGTERM:
            return QStringLiteral("SIGTERM");
        case SIGHUP:
            return QStringLiteral("SIGHUP");
        case SIGQUIT:
            return QStringLiteral("SIGQUIT");
        default:
            return QStringLiteral("signal %1").arg(signal);
    }
}

void SignalWatcher::drain() {
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(pipeRead, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit received(buffer[i]);
    }
}

}  // namespace velorin
