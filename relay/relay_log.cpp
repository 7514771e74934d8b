#include "relay_log.h"

#include <cstdio>

namespace velorin::relay {

namespace {
LogLevel threshold = LogLevel::info;
}

void setLogLevel(LogLevel level) {
    threshold = level;
}

void log(LogLevel level, const QString& text) {
    if (int(level) > int(threshold))
        return;
    // Control characters from the network never break a line of the log.
    QString line = text;
    for (QChar& c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    std::fprintf(stderr, "<%d>%s\n", int(level), line.toUtf8().constData());
    std::fflush(stderr);
}

}  // namespace velorin::relay
