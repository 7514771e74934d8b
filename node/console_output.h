#pragma once

// What the headless node writes on its standard output: the answer to each command, the
// events it reports on its own (an incoming item, a peer coming or going, a change of a
// sent item's delivery status) and the start line. Everything is built as JSON first;
// with --json each answer and event is printed as one compact JSON object per line,
// otherwise as short human-readable lines.

#include "console_command.h"
#include "util/json.h"

#include <QString>

#include <cstdio>
#include <optional>

namespace velorin {

// The text form of an answer, one or more lines without the final line break.
QString formatAnswer(const QString& command, const Json& answer);
// The text form of an event object (its "event" key names the kind).
QString formatEvent(const Json& event);
// The text form of the "mailbox" answer (console_relay_mailbox.cpp).
QString formatMailbox(const Json& answer);
// Local time of milliseconds since the epoch, "yyyy-MM-dd HH:mm:ss".
QString formatTime(qint64 ms);
// A received or sent text as one line: line breaks and other control characters shown
// as escapes, so that a message can never fake a line of output.
QString oneLine(const QString& text);

class ConsoleOutput {
public:
    explicit ConsoleOutput(bool json, std::FILE* stream = stdout);

    bool json() const { return jsonMode; }

    // {"ok":true,"cmd":...,["req":...,] ...answer}
    void answer(const Command& command, const Json& answer);
    // {"ok":false,["cmd":...,"req":...,]"error":...}; in text form "error: " + text.
    void failure(const std::optional<Command>& command, const QString& error);
    // {"event":..., ...}
    void event(const Json& event);
    // A line written as it is (text mode only; nothing in JSON mode).
    void note(const QString& text);

    // The line one JSON object prints as (invalid UTF-8 replaced, never throws).
    static QString jsonLine(const Json& object);

private:
    void write(const QString& text);

    bool jsonMode;
    std::FILE* stream;
};

}  // namespace velorin
