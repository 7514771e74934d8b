/*
 * Parses one console line into a Command, checked against a fixed table of CommandSpec entries.
 * parseCommand skips blank and "#" lines, sends lines starting with "{" to the JSON parser and all
 * others to the word parser. Both parsers look the name up through requireCommand and fill args by
 * parameter name, so a runner sees the same Command either way. Usage errors are built from the
 * spec's own usage text.
 */
#include "console_command.h"

#include <QRegularExpression>

namespace velorin {

// Required parameters appear as upper-case words and optional ones in brackets. For example,
// history with params peer and n and required 1 gives "history PEER [N]".
QString CommandSpec::usage() const {
    QStringList words{name};
    for (int i = 0; i < params.size(); ++i) {
        const QString param = params[i].toUpper();
        words << (i < required ? param : "[" + param + "]");
    }
    return words.join(' ');
}

const std::vector<CommandSpec>& commandSpecs() {
    // Each entry gives the name, the parameter names, how many of them are required, whether the
    // last takes the rest of the line, and the help text. findCommand returns pointers into this
    // static vector.
    static const std::vector<CommandSpec> specs{
        {"id", {}, 0, false, "show this node's id, fingerprint, name and listening port"},
        {"peers", {}, 0, false, "list the known peers with their presence"},
        {"discovery",
         {},
         0,
         false,
         "show how this node finds others: joined interfaces, own announcements heard"},
        {"connect", {"host", "port"}, 2, false, "connect directly to a node at HOST PORT"},
        {"relay",
         {"host", "port", "code"},
         0,
         true,
         "show the relay and who is online through it; HOST PORT [CODE] points this node at a "
         "relay, off turns it off (saved)"},
        {"send", {"peer", "text"}, 2, true, "send TEXT (the rest of the line) to PEER"},
        {"history", {"peer", "n"}, 1, false, "show the last N messages with PEER (default 20)"},
        {"chats", {}, 0, false, "list the conversations, most recent first"},
        {"recall", {"peer", "item"}, 2, false, "take back a message you sent to PEER"},
        {"delete", {"peer", "item"}, 2, false, "delete a message from this node's history"},
        {"rename", {"name"}, 1, true, "change this node's display name"},
        {"block", {"peer"}, 1, false, "block PEER"},
        {"unblock", {"peer"}, 1, false, "unblock PEER"},
        {"sendfile", {"peer", "path"}, 2, true, "offer the file at PATH to PEER"},
        {"accept", {"peer", "file"}, 2, false, "accept (or resume) a file PEER offered"},
        {"decline",
         {"peer", "file"},
         0,
         false,
         "decline the ringing call, or (with PEER FILE) a file PEER offered"},
        {"cancel", {"peer", "file"}, 2, false, "stop sending or receiving a file"},
        {"retry", {"peer", "item"}, 2, false, "send a failed message or file again"},
        {"search", {"text"}, 1, true, "find messages and file names containing TEXT"},
        {"export", {"peer", "path"}, 2, true, "write the conversation with PEER to PATH"},
        {"avatar", {"path"}, 1, true, "set the profile picture to a PNG file, or none"},
        {"pin", {"peer", "state"}, 2, false, "pin (on) or unpin (off) a conversation"},
        {"mute", {"peer", "state"}, 2, false, "mute (on) or unmute (off) a conversation"},
        {"hide", {"peer", "state"}, 2, false, "hide (on) or show (off) a conversation"},
        {"forget", {"peer"}, 1, false, "delete the conversation and forget the person"},
        {"groups", {}, 0, false, "list the groups with their members"},
        {"group",
         {"action", "args"},
         1,
         true,
         "create NAME PEER..., rename GROUP NAME, add GROUP PEER..., remove GROUP PEER, "
         "leave GROUP, show GROUP"},
        {"gsend", {"group", "text"}, 2, true, "send TEXT (the rest of the line) to GROUP"},
        {"gsendfile", {"group", "path"}, 2, true, "post the file at PATH to GROUP"},
        {"gdownload", {"group", "file"}, 2, false, "fetch a file posted to GROUP"},
        {"mailbox", {}, 0, false, "list the messages this node keeps for people who are offline"},
        {"call", {"peer", "media"}, 2, false, "call PEER; MEDIA is audio or video"},
        {"answer", {}, 0, false, "accept the ringing call"},
        {"hangup", {}, 0, false, "end the call"},
        {"mic", {"state"}, 1, false, "turn the microphone on or off during a call"},
        {"cam",
         {"state"},
         1,
         false,
         "turn the camera on or off during a video call, or switch to the next camera"},
        {"help", {}, 0, false, "list the commands"},
        {"quit", {}, 0, false, "stop the node and exit"},
    };
    return specs;
}

// A linear search by exact name. Word commands are lower-cased before they get here, but a JSON
// cmd is matched as given.
const CommandSpec* findCommand(const QString& name) {
    for (const CommandSpec& spec : commandSpecs()) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

namespace {

const CommandSpec& requireCommand(const QString& name) {
    const CommandSpec* spec = findCommand(name);
    if (!spec) {
        // An empty name, such as a JSON cmd of "", gets its own message.
        throw CommandError(name.isEmpty()
                               ? QStringLiteral("missing command (try help)")
                               : QStringLiteral("unknown command: %1 (try help)").arg(name));
    }
    return *spec;
}

CommandError usageError(const CommandSpec& spec) {
    return CommandError("usage: " + spec.usage());
}

// A JSON argument as text: strings as they are, integers in decimal.
QString argumentText(const CommandSpec& spec, const QString& param, const Json& value) {
    // Any other JSON type is refused, including floats, booleans, arrays and objects. For example,
    // {"n":20} gives "20".
    if (value.is_string())
        return qstr(value.get<std::string>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    throw CommandError(QStringLiteral("%1: %2 must be a string").arg(spec.name, param));
}

Command parseJsonCommand(const QString& line) {
    Json object;
    try {
        // Any parse failure becomes the same CommandError, so the library's own message is never
        // shown.
        object = Json::parse(line.toStdString());
    } catch (const std::exception&) {
        throw CommandError(QStringLiteral("malformed JSON command"));
    }
    if (!object.is_object())
        throw CommandError(QStringLiteral("a JSON command must be an object"));
    const auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string())
        throw CommandError(QStringLiteral("a JSON command needs \"cmd\""));
    const CommandSpec& spec = requireCommand(qstr(cmd->get<std::string>()));

    Command command{spec.name, {}, {}};
    // req is kept as whatever JSON value was given.
    if (const auto req = object.find("req"); req != object.end())
        command.req = *req;
    for (int i = 0; i < spec.params.size(); ++i) {
        const QString& param = spec.params[i];
        const auto value = object.find(param.toStdString());
        // null counts as absent. A missing required parameter gives the usage message; a missing
        // optional one leaves no entry, so has() is false.
        if (value == object.end() || value->is_null()) {
            if (i < spec.required)
                throw usageError(spec);
            continue;
        }
        command.args.insert(param, argumentText(spec, param, *value));
    }
    // Keys outside the spec are refused, so a misspelled optional parameter is reported rather
    // than silently dropped.
    for (const auto& [key, value] : object.items()) {
        const QString name = qstr(key);
        if (name != "cmd" && name != "req" && !spec.params.contains(name))
            throw CommandError(QStringLiteral("%1: unknown parameter %2").arg(spec.name, name));
    }
    return command;
}

Command parseWords(const QString& line) {
    // Each word's start offset in the original line is kept, so a rest-of-line parameter keeps its
    // inner spacing.
    static const QRegularExpression word(QStringLiteral("\\S+"));
    struct Word {
        QString text;
        qsizetype start;
    };
    std::vector<Word> words;
    for (auto it = word.globalMatch(line); it.hasNext();) {
        const auto match = it.next();
        words.push_back({match.captured(), match.capturedStart()});
    }
    // words is not empty here, because parseCommand has already dropped blank lines. The command
    // name is lower-cased.
    const CommandSpec& spec = requireCommand(words.front().text.toLower());

    Command command{spec.name, {}, {}};
    // given counts the words after the name. For example, "send 3fa9 hello there" gives 3 against
    // two params, which passes only because text takes the rest.
    const qsizetype given = qsizetype(words.size()) - 1;
    if (given < spec.required)
        throw usageError(spec);
    if (given > spec.params.size() && !spec.lastTakesRest)
        throw usageError(spec);
    for (qsizetype i = 0; i < spec.params.size() && i < given; ++i) {
        const Word& w = words[size_t(i + 1)];
        // For the last parameter of a rest-taking command, the value runs from its first word to
        // the end of the line, so text becomes "hello there" in the example above.
        const bool rest = spec.lastTakesRest && i == spec.params.size() - 1;
        command.args.insert(spec.params[i], rest ? line.mid(w.start).trimmed() : w.text);
    }
    return command;
}

}  // namespace

bool switchedOn(const Command& command) {
    // A missing state reads as empty and is refused below.
    const QString state = command.arg("state").trimmed().toLower();
    if (state == "on" || state == "yes" || state == "true" || state == "1")
        return true;
    if (state == "off" || state == "no" || state == "false" || state == "0")
        return false;
    throw CommandError(QStringLiteral("%1: STATE must be on or off").arg(command.name));
}

std::optional<Command> parseCommand(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
        return std::nullopt;
    // A line starting with "{" must be a valid JSON command; there is no fallback to words.
    if (trimmed.startsWith('{'))
        return parseJsonCommand(trimmed);
    // The untrimmed line is passed, so the word offsets match the text that line.mid later cuts.
    return parseWords(line);
}

}  // namespace velorin
