/*
 * Reads standard input, or any descriptor, as lines without blocking the Qt event loop. start
 * makes the descriptor non-blocking and attaches a QSocketNotifier whose wake-ups call
 * readAvailable. readAvailable appends to pending, cuts out every complete line and passes it to
 * deliver, which emits line or overlong. End of input or a hard read error goes to finish, which
 * runs once, flushes a last unterminated line and emits end. Every signal may lead to the reader
 * being deleted, so each emit is followed by a QPointer check before members are touched.
 */
#include "line_reader.h"

#include <QPointer>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace velorin {

LineReader::LineReader(int fd, QObject* parent) : QObject(parent), fd(fd) {}

LineReader::~LineReader() = default;

void LineReader::start() {
    // Calling start again, or after the input has ended, does nothing, so a second notifier is
    // never created.
    if (notifier || ended)
        return;
    // Non-blocking, so that a wake-up that finds nothing never stalls the loop.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

void LineReader::readAvailable() {
    QPointer<LineReader> self(this);
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
        // These errors only mean no data is available yet, so the next notifier wake-up tries
        // again. Any other error is treated like end of input.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        finish();
        return;
    }
    if (n == 0) {
        finish();
        return;
    }
    pending.append(buffer, n);
    qsizetype from = 0;
    for (;;) {
        const qsizetype newline = pending.indexOf('\n', from);
        if (newline < 0)
            break;
        QByteArray bytes = pending.mid(from, newline - from);
        from = newline + 1;
        // While skipping, the first line break ends the overlong line; the bytes before it are its
        // tail and are dropped without a second report.
        if (skipping) {
            skipping = false;
            continue;
        }
        deliver(std::move(bytes));
        if (!self)
            return;
    }
    // Only the unterminated remainder is kept. If it exceeds the limit, overlong is reported once,
    // the bytes are discarded and skipping stays on until the next line break, so memory stays
    // near maxLineBytes.
    pending.remove(0, from);
    if (pending.size() > maxLineBytes) {
        if (!skipping) {
            skipping = true;
            emit overlong(pending.size());
            if (!self)
                return;
        }
        pending.clear();
    }
}

void LineReader::deliver(QByteArray bytes) {
    // A complete line can still exceed the limit here, since pending can hold up to maxLineBytes
    // plus one 16384-byte read. Such a line is reported and not emitted.
    if (bytes.size() > maxLineBytes) {
        emit overlong(bytes.size());
        return;
    }
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    emit line(QString::fromUtf8(bytes));
}

void LineReader::finish() {
    if (ended)
        return;
    ended = true;
    // finish can run from inside readAvailable, which is called by the notifier's signal, so the
    // notifier is disabled and handed to deleteLater instead of being destroyed here.
    if (notifier) {
        // This may run inside the notifier's own signal: let the loop delete it.
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }
    QPointer<LineReader> self(this);
    // A final line without "\n" is delivered unless it is the tail of an overlong line being
    // skipped.
    if (!pending.isEmpty() && !skipping)
        deliver(std::exchange(pending, {}));
    if (self)
        emit end();
}

}  // namespace velorin
