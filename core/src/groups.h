#pragma once

// Group documents: the signed definition of a group conversation.

#include "models.h"

#include <QList>
#include <QPair>
#include <QString>

namespace velorin {

class Group {
public:
    static constexpr int maxMembers = 512;

    QString id;
    QString name;
    QString creator;
    QList<QPair<QString, QString>> members;  // peer id -> display name, document order
    qint64 version = 0;
    QString by;
    Envelope envelope;

    QString conversationId() const { return QStringLiteral("g_") + id; }
    bool hasMember(const QString& peerId) const;
    Json toJson() const { return envelope.toJson(); }

    // Builds a group from its envelope without checking the signature; throws
    // FormatError ("Malformed group", "Bad group version", "Bad group member").
    static Group parse(const Envelope& envelope);
};

}  // namespace velorin
