#include "app_log.h"

#include "util/clock.h"
#include "util/detached.h"
#include "util/serial_queue.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <coroutine>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace velorin {

namespace {

// Process-wide state. Lines are appended to `recent` at once; while the log is writing,
// they also collect in `pending`, and one step on the `writes` chain takes every pending
// line and writes it, so a burst of lines costs one step and one flush.
struct LogState {
    QStringList recent;
    SerialQueue writes;
    std::optional<QString> logFile;
    // True while lines go to the file (the sink is open); false before start, after
    // stop and when start failed.
    bool writing = false;
    // The open stream of app.log; touched only by steps on `writes`.
    std::unique_ptr<QFile> sink;
    // Running estimate of the length of app.log: bytes found at start, then characters
    // (UTF-16 units) plus one per line written.
    qint64 size = 0;
    QStringList pending;
    bool stepQueued = false;
};

LogState& state() {
    static LogState s;
    return s;
}

QString rotatedPath(const QString& logFile) {
    return QFileInfo(logFile).dir().filePath(QStringLiteral("app.1.log"));
}

// Moves app.log onto app.1.log, replacing the older one.
bool moveAside(const QString& logFile) {
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(logFile.toStdU16String()),
                            std::filesystem::path(rotatedPath(logFile).toStdU16String()), ec);
    return !ec;
}

void closeSink(LogState& s) {
    if (!s.sink)
        return;
    s.sink->flush();
    s.sink->close();
    s.sink.reset();
}

std::unique_ptr<QFile> openSink(const QString& path, QIODevice::OpenMode mode) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(mode))
        return nullptr;
    return file;
}

void rotate(LogState& s) {
    closeSink(s);
    s.size = 0;
    if (!s.logFile)
        return;
    moveAside(*s.logFile);
    // Truncate as well, so that the file stays bounded even when the move failed.
    s.sink = openSink(*s.logFile, QIODevice::WriteOnly | QIODevice::Truncate);
}

// Writes every pending line, rotating as soon as the estimate passes the limit.
void writePending(LogState& s) {
    s.stepQueued = false;
    QStringList lines;
    lines.swap(s.pending);
    for (const QString& line : std::as_const(lines)) {
        if (!s.sink)
            continue;
        QByteArray bytes = line.toUtf8();
        bytes.append('\n');
        s.sink->write(bytes);
        s.size += line.size() + 1;
        if (s.size > AppLog::maxSize)
            rotate(s);
    }
    if (s.sink)
        s.sink->flush();
}

// Resumes the waiting coroutine from the event loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        QTimer::singleShot(0, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

QString timestamp() {
    const qint64 micros = Clock::micros();
    qint64 ms = micros / 1000;
    qint64 sub = micros % 1000;
    if (sub < 0) {
        sub += 1000;
        ms -= 1;
    }
    QString text =
        QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (sub != 0)
        text += QStringLiteral("%1").arg(sub, 3, 10, QLatin1Char('0'));
    return text;
}

void logLine(const char* level, const QString& message) {
    LogState& s = state();
    QString line =
        timestamp() + QLatin1Char(' ') + QLatin1String(level) + QLatin1Char(' ') + message;
    if (s.writing) {
        s.pending.append(line);
        if (!s.stepQueued) {
            s.stepQueued = true;
            startDetached(s.writes.run([]() -> QCoro::Task<> {
                // Let the caller go on and more lines gather; they go out in one write.
                co_await NextTurn{};
                writePending(state());
            }),
                          nullptr);
        }
    }
    s.recent.append(std::move(line));
    while (s.recent.size() > AppLog::maxRecent)
        s.recent.removeFirst();
}

}  // namespace

QCoro::Task<> AppLog::start(QString dataFolder) {
    LogState& s = state();
    s.writing = false;
    auto opening = s.writes.run([dataFolder]() -> QCoro::Task<> {
        LogState& st = state();
        // Lines logged before this start still belong to the previous file, if any.
        writePending(st);
        closeSink(st);
        st.size = 0;
        st.logFile.reset();
        try {
            QDir logs(QDir(dataFolder).filePath(QStringLiteral("logs")));
            if (!logs.mkpath(QStringLiteral(".")))
                co_return;
            const QString path = logs.absoluteFilePath(QStringLiteral("app.log"));
            QFileInfo existing(path);
            if (existing.exists()) {
                if (existing.size() <= maxSize)
                    st.size = existing.size();
                else
                    moveAside(path);
            }
            st.sink = openSink(path, QIODevice::WriteOnly | QIODevice::Append);
            if (!st.sink) {
                st.size = 0;
                co_return;
            }
            st.logFile = path;
            st.writing = true;
        } catch (...) {
            closeSink(st);
        }
        co_return;
    });
    co_await std::move(opening);
    info(QStringLiteral("--- Velorin bắt đầu ---"));
}

void AppLog::info(const QString& message) {
    logLine("INFO", message);
}

void AppLog::warn(const QString& message) {
    logLine("WARN", message);
}

void AppLog::error(const QString& message, std::optional<QString> error,
                   std::optional<QString> stack) {
    logLine("ERROR", error ? message + QStringLiteral(" | ") + *error : message);
    if (!stack)
        return;
    QStringList lines = stack->split(QLatin1Char('\n'));
    // A trace that ends with a line break has no empty last line.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() > 6)
        lines.resize(6);
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    logLine("ERROR", lines.join(QStringLiteral(" / ")));
}

QCoro::Task<> AppLog::stop() {
    LogState& s = state();
    if (!s.writing)
        co_return;
    s.writing = false;
    auto closing = s.writes.run([]() -> QCoro::Task<> {
        LogState& st = state();
        writePending(st);
        closeSink(st);
        co_return;
    });
    co_await std::move(closing);
}

QStringList AppLog::recent() {
    return state().recent;
}

std::optional<QString> AppLog::logFilePath() {
    return state().logFile;
}

QCoro::Task<> AppLog::drain() {
    auto marker = state().writes.run([]() -> QCoro::Task<> { co_return; });
    co_await std::move(marker);
}

}  // namespace velorin
