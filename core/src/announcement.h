#pragma once

// One heard discovery announcement: what a node on the LAN said about itself, from
// either discovery channel (UDP announcements or mDNS).

#include <QHostAddress>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velorin {

struct Announcement {
    // The sender's node id as received (40 characters; its form is checked by the node).
    QString id;
    // The sender's display name; empty when absent. Not cleaned by the UDP channel.
    QString name;
    // The hash of the sender's avatar, when it has one.
    std::optional<QString> avatarHash;
    // The sender's application version, already cleaned.
    std::optional<QString> version;
    // The source address of the datagram that carried the announcement.
    QHostAddress address;
    // The sender's TCP listening port as received; the node checks its range.
    qint64 port = 0;
    // The sender said it is leaving.
    bool bye = false;
};

}  // namespace velorin

Q_DECLARE_METATYPE(velorin::Announcement)
