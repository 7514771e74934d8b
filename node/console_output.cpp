/*
 * Turns command answers and events, already built as JSON objects, into output lines and writes
 * them. In text mode formatAnswer and formatEvent pick a formatter by the command name or the
 * "event" key. The formatters read fields through str, integer and flag, so a missing or wrongly
 * typed field gives an empty text, a fallback number or false rather than an exception. A command
 * or event kind with no formatter prints as its compact JSON line. In JSON mode ConsoleOutput adds
 * "ok", "cmd" and "req" to answers and failures and prints events as they are; every line goes out
 * through write.
 */
#include "console_output.h"

#include <QDateTime>
#include <QStringList>

namespace velorin {

namespace {

// The string at key, or an empty QString when the key is missing or holds a non-string (a number,
// null, an object).
QString str(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return qstr(it->get<std::string>());
}

// The integer at key; floats, strings and missing keys all give fallback, so {"port": 80.5} reads
// as 0 by default.
qint64 integer(const Json& object, const char* key, qint64 fallback = 0) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return fallback;
    return it->get<qint64>();
}

// True only for an actual boolean true; a missing key, a 1 or a "true" string all read as false.
bool flag(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Shows "name (fingerprint)", or just the fingerprint when the name is empty or equals it. The
// name is passed through oneLine because it comes from the peer; the fingerprint is not.
QString peerLabel(const Json& peer) {
    const QString name = str(peer, "name");
    const QString fp = str(peer, "fingerprint");
    return name.isEmpty() || name == fp ? fp : QStringLiteral("%1 (%2)").arg(oneLine(name), fp);
}

QString peerLine(const Json& peer) {
    QStringList state{flag(peer, "online") ? "online" : "offline"};
    if (flag(peer, "connected"))
        state << "connected";
    if (flag(peer, "blocked"))
        state << "blocked";
    QString line = QStringLiteral("%1  %2").arg(peerLabel(peer), state.join(", "));
    const QString address = str(peer, "address");
    if (!address.isEmpty()) {
        // A missing port reads as -1, and any port of 0 or less shows the address alone without
        // ":port".
        const qint64 port = integer(peer, "port", -1);
        line += "  " + (port > 0 ? QStringLiteral("%1:%2").arg(address).arg(port) : address);
    }
    return line + "  " + str(peer, "id");
}

// Thresholds use 1024. For example, 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048576 gives
// "1.0 MB". Anything larger stays in MB with one decimal.
QString sizeText(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// A recalled item shows only "(recalled)", hiding both text and file. Otherwise the text is
// followed by "[file name, size, state]" when a file object is present; a file with no text shows
// the bracket alone.
QString itemBody(const Json& item) {
    if (flag(item, "recalled"))
        return QStringLiteral("(recalled)");
    QString body = oneLine(str(item, "text"));
    const auto file = item.find("file");
    if (file != item.end() && file->is_object()) {
        const QString fileText = QStringLiteral("[file %1, %2, %3]")
                                     .arg(oneLine(str(*file, "name")),
                                          sizeText(integer(*file, "size")), str(*file, "state"));
        body = body.isEmpty() ? fileText : body + " " + fileText;
    }
    return body;
}

// Direction is ">" for outgoing items and "<" for incoming ones. The delivery status in brackets
// is added only for outgoing items that are not recalled. The item id always ends the line so it
// can be copied into recall or delete.
QString historyLine(const Json& item) {
    const bool out = flag(item, "out");
    QString line = QStringLiteral("%1 %2 %3")
                       .arg(formatTime(integer(item, "ts")), out ? ">" : "<", itemBody(item));
    if (out && !flag(item, "recalled"))
        line += "  [" + str(item, "status") + "]";
    return line + "  " + str(item, "id");
}

// The unread count appears only when positive, and " *" marks an online conversation. The last
// item's time and body are appended only when "last" is an object; null leaves the title alone.
QString chatLine(const Json& chat) {
    QString line = oneLine(str(chat, "title"));
    const qint64 unread = integer(chat, "unread");
    if (unread > 0)
        line += QStringLiteral(" (%1 unread)").arg(unread);
    if (flag(chat, "online"))
        line += " *";
    const auto last = chat.find("last");
    if (last != chat.end() && last->is_object())
        line += QStringLiteral(": %1 %2").arg(formatTime(integer(*last, "ts")), itemBody(*last));
    return line + "  " + str(chat, "id");
}

// A missing port prints as "port: 0". The profile line appears only when the profile text is
// non-empty.
QString idLines(const Json& a) {
    QStringList lines{"id: " + str(a, "id"), "fingerprint: " + str(a, "fingerprint"),
                      "name: " + oneLine(str(a, "name")),
                      "port: " + QString::number(integer(a, "port"))};
    if (!str(a, "profile").isEmpty())
        lines << "profile: " + str(a, "profile");
    return lines.join('\n');
}

// Collects only the string elements of an array at key, joined by ", ". A missing key, a non-array
// or an array with no strings gives "none".
QString texts(const Json& object, const char* key) {
    QStringList out;
    const auto it = object.find(key);
    if (it != object.end() && it->is_array())
        for (const Json& v : *it)
            if (v.is_string())
                out << qstr(v.get<std::string>());
    return out.isEmpty() ? QStringLiteral("none") : out.join(QStringLiteral(", "));
}

// When discovery is not running only one line is printed. Missing "udp" or "mdns" objects default
// to empty ones, so their flags read as closed, not running and "no".
QString discoveryLines(const Json& a) {
    if (!flag(a, "running"))
        return QStringLiteral("discovery is off");
    const Json udp = a.value("udp", Json::object());
    const Json mdns = a.value("mdns", Json::object());
    const auto yesNo = [](bool on) { return on ? QStringLiteral("yes") : QStringLiteral("no"); };
    return QStringList{
        QStringLiteral("announcements: %1, own heard: %2, joined: %3")
            .arg(flag(udp, "open") ? "open" : "closed", yesNo(flag(udp, "heardSelf")),
                 texts(udp, "joined")),
        QStringLiteral("mDNS: %1, own heard: %2, joined: %3")
            .arg(flag(mdns, "running") ? "running" : "not running", yesNo(flag(mdns, "heardSelf")),
                 texts(mdns, "joined")),
    }
        .join('\n');
}

// Disabled: "relay off (settings: host:port)". Enabled, for example: "relay host:4433 (with code):
// state (message)", where the code note and the message part appear only when present. The
// "online" list adds a count line and one indented label per peer.
QString relayLines(const Json& a) {
    QStringList lines;
    if (!flag(a, "enabled"))
        lines << QStringLiteral("relay off (settings: %1:%2)")
                     .arg(str(a, "host"))
                     .arg(integer(a, "port"));
    else
        lines << QStringLiteral("relay %1:%2%3: %4%5")
                     .arg(str(a, "host"))
                     .arg(integer(a, "port"))
                     .arg(flag(a, "code") ? QStringLiteral(" (with code)") : QString(),
                          str(a, "state"),
                          str(a, "message").isEmpty() ? QString()
                                                      : " (" + oneLine(str(a, "message")) + ")");
    if (flag(a, "offThisRun"))
        lines << QStringLiteral("the relay stays off in this run (--no-relay)");
    const auto online = a.find("online");
    if (online != a.end() && online->is_array()) {
        lines << QStringLiteral("%1 online through the relay").arg(online->size());
        for (const Json& p : *online)
            lines << "  " + peerLabel(p);
    }
    return lines.join('\n');
}

}  // namespace

// Converts with QDateTime's default local time zone. The format has no time zone marker, so the
// same ms value reads differently on machines in different zones.
QString formatTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString oneLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == '\n')
            out += QStringLiteral("\\n");
        else if (c == '\r')
            out += QStringLiteral("\\r");
        else if (c == '\t')
            out += QStringLiteral("\\t");
        else if (c == '\\')
            out += QStringLiteral("\\\\");
        else if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                 c == QChar::ParagraphSeparator)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
        else
            out += c;
    }
    return out;
}

QString formatAnswer(const QString& command, const Json& a) {
    if (command == "id")
        return idLines(a);
    // Both lists share one path: the key searched equals the command name, and each row goes to
    // peerLine or chatLine. A missing list, a non-array or an empty one all give the "no ..."
    // text.
    if (command == "peers" || command == "chats") {
        const auto list = a.find(command == "peers" ? "peers" : "chats");
        QStringList lines;
        if (list != a.end() && list->is_array()) {
            for (const Json& row : *list)
                lines << (command == "peers" ? peerLine(row) : chatLine(row));
        }
        if (lines.isEmpty())
            return command == "peers" ? "no peers" : "no conversations";
        return lines.join('\n');
    }
    if (command == "discovery")
        return discoveryLines(a);
    if (command == "relay")
        return relayLines(a);
    // A missing "peer" is formatted from an empty object, which yields "offline" and empty fields
    // rather than an exception.
    if (command == "connect")
        return "connected to " + peerLine(a.value("peer", Json::object()));
    if (command == "send") {
        const Json item = a.value("item", Json::object());
        return QStringLiteral("%1 %2").arg(str(item, "status"), str(item, "id"));
    }
    if (command == "history") {
        QStringList lines;
        const auto items = a.find("items");
        if (items != a.end() && items->is_array()) {
            for (const Json& item : *items)
                lines << historyLine(item);
        }
        return lines.isEmpty() ? QStringLiteral("no messages") : lines.join('\n');
    }
    if (command == "recall")
        return "recalled " + str(a, "item");
    if (command == "delete")
        return "deleted " + str(a, "item");
    if (command == "rename")
        return "name: " + oneLine(str(a, "name"));
    // " (unchanged)" is appended when the answer's "changed" flag is false or missing, for example
    // when blocking a peer that is already blocked.
    if (command == "block" || command == "unblock") {
        const QString what = flag(a, "blocked") ? "blocked" : "not blocked";
        return QStringLiteral("%1 %2%3").arg(str(a, "fingerprint"), what,
                                             flag(a, "changed") ? "" : " (unchanged)");
    }
    // Each command shows its usage, then its summary on the next line indented further. The
    // closing line about PEER is added even when the commands list is missing.
    if (command == "help") {
        QStringList lines;
        const auto commands = a.find("commands");
        if (commands != a.end() && commands->is_array()) {
            for (const Json& c : *commands)
                lines << QStringLiteral("  %1\n      %2").arg(str(c, "usage"), str(c, "summary"));
        }
        lines << "PEER is a node id, an unambiguous start of one, or a fingerprint.";
        return lines.join('\n');
    }
    if (command == "mailbox")
        return formatMailbox(a);
    if (command == "quit")
        return QStringLiteral("stopping");
    // Commands with no formatter here, such as group, file or relay-setting commands handled
    // elsewhere, print as their compact JSON answer.
    return ConsoleOutput::jsonLine(a);
}

// Event lines mostly start with "**"; incoming messages use "<<" so they stand out. The plain
// "started" and "stopped" lines have no marker.
QString formatEvent(const Json& e) {
    const QString kind = str(e, "event");
    if (kind == "started")
        return "started\n" + idLines(e);
    if (kind == "incoming") {
        const Json item = e.value("item", Json::object());
        const auto via = e.find("via");
        // " (via label)" is added only when "via" is an object, naming the node the message came
        // through.
        const QString through =
            via != e.end() && via->is_object() ? " (via " + peerLabel(*via) + ")" : QString();
        return QStringLiteral("<< %1%2: %3  %4")
            .arg(peerLabel(e.value("from", Json::object())), through, itemBody(item),
                 str(item, "id"));
    }
    if (kind == "presence") {
        const Json peer = e.value("peer", Json::object());
        return "** " + peerLine(peer);
    }
    if (kind == "status") {
        return QStringLiteral("** %1 to %2: %3")
            .arg(str(e, "item"), peerLabel(e.value("to", Json::object())), str(e, "status"));
    }
    if (kind == "storage") {
        const QString error = str(e, "error");
        return error.isEmpty() ? QStringLiteral("** storage ok")
                               : "** storage error: " + oneLine(error);
    }
    if (kind == "stopped")
        return QStringLiteral("stopped");
    if (kind == "relay") {
        const QString message = str(e, "message");
        return QStringLiteral("** relay %1: %2%3")
            .arg(str(e, "where"), str(e, "state"),
                 message.isEmpty() ? QString() : " (" + oneLine(message) + ")");
    }
    if (kind == "file") {
        return QStringLiteral("** file %1 (%2): %3  %4")
            .arg(oneLine(str(e, "name")), sizeText(integer(e, "size")), str(e, "state"),
                 str(e, "item"));
    }
    if (kind == "progress") {
        return QStringLiteral("** %1 of %2  %3")
            .arg(sizeText(integer(e, "transferred")), sizeText(integer(e, "size")), str(e, "item"));
    }
    // Unknown event kinds still print, as "** " followed by their compact JSON.
    return "** " + ConsoleOutput::jsonLine(e);
}

ConsoleOutput::ConsoleOutput(bool json, std::FILE* stream) : jsonMode(json), stream(stream) {}

// Compact dump with no indentation and ensure_ascii off, so non-ASCII stays as UTF-8. Invalid
// UTF-8 in strings is replaced instead of throwing, so no JSON value can make output fail.
QString ConsoleOutput::jsonLine(const Json& object) {
    return qstr(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The answer's keys are copied after "ok", "cmd" and "req", so an answer key with one of those
// names takes precedence. "req" appears only when the command carried one, which lets a client
// pair answers with requests.
void ConsoleOutput::answer(const Command& command, const Json& answer) {
    if (!jsonMode) {
        write(formatAnswer(command.name, answer));
        return;
    }
    Json line = Json::object();
    line["ok"] = true;
    line["cmd"] = ustr(command.name);
    if (command.req)
        line["req"] = *command.req;
    for (const auto& [key, value] : answer.items())
        line[key] = value;
    write(jsonLine(line));
}

// With no command (a parse error or an overlong line), the JSON form has only "ok" and "error".
// The text form always escapes the error through oneLine.
void ConsoleOutput::failure(const std::optional<Command>& command, const QString& error) {
    if (!jsonMode) {
        write("error: " + oneLine(error));
        return;
    }
    Json line = Json::object();
    line["ok"] = false;
    if (command) {
        line["cmd"] = ustr(command->name);
        if (command->req)
            line["req"] = *command->req;
    }
    line["error"] = ustr(error);
    write(jsonLine(line));
}

// Events are not wrapped: in JSON mode the object already carries its "event" key and is printed
// unchanged.
void ConsoleOutput::event(const Json& event) {
    write(jsonMode ? jsonLine(event) : formatEvent(event));
}

// Notes are for humans only, so JSON consumers never see a line that is not an answer, failure or
// event.
void ConsoleOutput::note(const QString& text) {
    if (!jsonMode)
        write(text);
}

// Each call writes one line ending in "\n". It is flushed at once, so a reader on a pipe sees each
// answer or event as soon as it is written.
void ConsoleOutput::write(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    // A closed output (the reader went away) is not the node's problem: nothing to do.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace velorin
