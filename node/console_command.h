#pragma once

// The command language of the headless node: one command per line, either as words
// ("send 3fa9c0d1 hello there") or as a JSON object with the parameters by name
// ({"cmd":"send","peer":"3fa9c0d1","text":"hello\nthere","req":7}). Parsing is pure:
// it checks the command and its arguments and never touches the node.

#include "util/json.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velorin {

// A command the node cannot run as given; the text is shown to the user as it is.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

struct CommandSpec {
    QString name;
    QStringList params;  // in order; the first `required` must be given
    int required = 0;
    bool lastTakesRest = false;  // the last parameter is the rest of the line
    QString summary;

    // "send PEER TEXT", "history PEER [N]".
    QString usage() const;
};

// Every command, in the order `help` lists them.
const std::vector<CommandSpec>& commandSpecs();
const CommandSpec* findCommand(const QString& name);

struct Command {
    QString name;
    QMap<QString, QString> args;  // by parameter name; absent optional ones are missing
    std::optional<Json> req;      // the caller's tag of a JSON command, echoed in the answer

    QString arg(const QString& param) const { return args.value(param); }
    bool has(const QString& param) const { return args.contains(param); }
};

// Parses one input line. Gives nothing for a blank line or a "#" comment; throws
// CommandError for an unknown command or wrong arguments.
std::optional<Command> parseCommand(const QString& line);

// The "state" argument as on (on, yes, true, 1) or off (off, no, false, 0); throws
// CommandError for anything else.
bool switchedOn(const Command& command);

}  // namespace velorin
