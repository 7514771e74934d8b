// The console's view of the relay mailbox: the "mailbox" command lists the sealed
// messages this node keeps for people who are offline, per recipient with their count
// and the times of the oldest and newest one. (Texts that reached this node through
// another node are marked in the "incoming" event with "via".)

#include "chat_node.h"
#include "console_output.h"
#include "node_console.h"
#include "store.h"

#include <QStringList>

#include <algorithm>

namespace velorin {

namespace {

// The sealing time of a kept envelope, or none when it carries no usable one.
std::optional<qint64> sealedAt(const Json& envelope) {
    const auto ts = envelope.find("ts");
    if (ts == envelope.end() || !ts->is_number_integer() ||
        (ts->is_number_unsigned() && ts->get<quint64>() > quint64(json::maxTimeMs)))
        return std::nullopt;
    const auto ms = ts->get<qint64>();
    if (ms < -json::maxTimeMs || ms > json::maxTimeMs)
        return std::nullopt;
    return ms;
}

QString text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? qstr(it->get<std::string>()) : QString();
}

QString timeText(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? formatTime(it->get<qint64>())
                                                         : QStringLiteral("unknown");
}

}  // namespace

Json NodeConsole::runMailbox() const {
    Json recipients = Json::array();
    qint64 total = 0;
    for (const auto& [recipient, queue] : node.store->relayQueues) {
        if (queue.isEmpty())
            continue;
        std::optional<qint64> oldest;
        std::optional<qint64> newest;
        for (const Json& envelope : queue) {
            const std::optional<qint64> ts =
                envelope.is_object() ? sealedAt(envelope) : std::nullopt;
            if (!ts)
                continue;
            oldest = oldest ? std::min(*oldest, *ts) : *ts;
            newest = newest ? std::max(*newest, *ts) : *ts;
        }
        Json row = brief(recipient);
        row["count"] = queue.size();
        row["oldest"] = oldest ? Json(*oldest) : Json(nullptr);
        row["newest"] = newest ? Json(*newest) : Json(nullptr);
        recipients.push_back(row);
        total += queue.size();
    }
    return Json{{"messages", total}, {"recipients", recipients}};
}

QString formatMailbox(const Json& answer) {
    const auto recipients = answer.find("recipients");
    if (recipients == answer.end() || !recipients->is_array() || recipients->empty())
        return QStringLiteral("no messages kept for others");
    QStringList lines;
    for (const Json& row : *recipients) {
        const qint64 count = row.value("count", qint64(0));
        const QString name = text(row, "name");
        const QString fp = text(row, "fingerprint");
        const QString label =
            name.isEmpty() || name == fp ? fp : QStringLiteral("%1 (%2)").arg(oneLine(name), fp);
        lines << QStringLiteral("%1  %2 %3, oldest %4, newest %5  %6")
                     .arg(label)
                     .arg(count)
                     .arg(count == 1 ? "message" : "messages")
                     .arg(timeText(row, "oldest"), timeText(row, "newest"), text(row, "id"));
    }
    return lines.join('\n');
}

}  // namespace velorin
