#pragma once

// Reads text lines from a file descriptor (the program's standard input) without ever
// blocking the event loop. Lines end at "\n"; a trailing "\r" is dropped, invalid UTF-8
// is replaced. A line longer than `maxLineBytes` is not delivered: `overlong` reports it
// once and the rest of it up to the next line break is skipped.

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

namespace velorin {

class LineReader : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype maxLineBytes = 1 << 20;

    explicit LineReader(int fd, QObject* parent = nullptr);
    ~LineReader() override;

    // Starts reading; lines and the end are reported from the event loop.
    void start();
    bool finished() const { return ended; }

signals:
    void line(const QString& text);
    void overlong(qsizetype bytes);
    // End of input (or a read error); a last line without "\n" is delivered before.
    void end();

private:
    void readAvailable();
    void deliver(QByteArray bytes);
    void finish();

    int fd;
    bool ended = false;
    bool skipping = false;  // inside an overlong line
    qsizetype skipped = 0;
    QByteArray pending;
    std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace velorin
