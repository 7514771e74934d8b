#pragma once

// The program's one diagnostic log: logs/app.log in the data folder, rotated to
// logs/app.1.log by size, plus a ring of the newest lines kept in memory. Process-wide;
// every call comes from the event loop. Logging never waits for the disk and never
// raises: a failed start, write, rotation or close leaves the lines in memory only.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace velorin {

class AppLog {
public:
    AppLog() = delete;

    // Opens logs/app.log in `dataFolder` (rotating an oversized one first) and logs the
    // start line. Never fails.
    static QCoro::Task<> start(QString dataFolder);

    static void info(const QString& message);
    static void warn(const QString& message);
    // "ERROR" message [" | " error]; with a stack trace, a second "ERROR" line made of its
    // first 6 lines joined with " / ".
    static void error(const QString& message, std::optional<QString> error = {},
                      std::optional<QString> stack = {});

    // Closes the file after every pending write; later lines stay in memory only.
    static QCoro::Task<> stop();

    // The newest 300 lines, oldest first.
    static QStringList recent();
    // The full path of app.log once start succeeded (still given after stop).
    static std::optional<QString> logFilePath();

    // Completes when every line logged so far has reached the file (for tests and
    // diagnostics that read the file).
    static QCoro::Task<> drain();

    // Size limits: app.log is rotated past this many characters (plus one per line).
    static constexpr qint64 maxSize = 524288;
    static constexpr int maxRecent = 300;
};

}  // namespace velorin
