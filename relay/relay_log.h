#pragma once

// The relay's log: one line per entry on standard error, with the priority prefix the
// systemd journal reads ("<6>" info, "<4>" warning, "<3>" error); the journal adds the
// time and the program name itself.

#include <QString>

namespace velorin::relay {

enum class LogLevel { error = 3, warning = 4, info = 6, debug = 7 };

void log(LogLevel level, const QString& text);
inline void logInfo(const QString& text) {
    log(LogLevel::info, text);
}
inline void logWarning(const QString& text) {
    log(LogLevel::warning, text);
}
inline void logError(const QString& text) {
    log(LogLevel::error, text);
}

// Entries above `level` are left out (tests and benchmarks keep the relay quiet).
void setLogLevel(LogLevel level);

}  // namespace velorin::relay
