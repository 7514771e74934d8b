#pragma once

// Group documents and signed group messages. A group has no owner server: its definition
// is a signed document that any member may re-sign with a higher version, and each of its
// messages is signed by its author. Both travel as an Envelope (body, signature, public
// key), so any node can pass them on unchanged and any receiver can check them without
// trusting the node that delivered them.

#include "models.h"

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace velorin {

class Identity;

// The labels in front of the signed bytes.
inline constexpr const char* groupLabel = "velorin-group-v1\n";
inline constexpr const char* groupMessageLabel = "velorin-gmsg-v1\n";

class Group {
public:
    static constexpr int maxMembers = 512;
    static constexpr qint64 maxVersion = 2147483648LL;  // 2^31, inclusive
    // A stored version accepts replacements up to this many versions above it.
    static constexpr qint64 maxVersionStep = 16;

    QString id;
    QString name;
    QString creator;
    QList<QPair<QString, QString>> members;  // peer id -> display name, document order
    qint64 version = 0;
    QString by;
    Envelope envelope;

    QString conversationId() const { return QStringLiteral("g_") + id; }
    bool hasMember(const QString& peerId) const;
    // The member's name in this document (empty when absent or unnamed).
    QString memberName(const QString& peerId) const;
    QStringList memberIds() const;
    Json toJson() const { return envelope.toJson(); }

    // Signs a new document with `identity` (the signer "by" is the identity's id) and
    // gives it parsed. Throws the parse errors when the inputs break a rule (more than
    // 512 members, a bad id, a version out of range).
    static Group create(const Identity& identity, const QString& creator, const QString& id,
                        const QList<QPair<QString, QString>>& members, const QString& name,
                        qint64 version);
    // Builds a group from its envelope without checking the signature; throws
    // FormatError ("Malformed group", "Bad group version", "Bad group member").
    static Group parse(const Envelope& envelope);
    // The group when the envelope parses, its key belongs to the signer and the signature
    // holds; nothing otherwise. Never throws.
    static std::optional<Group> verify(const Envelope& envelope);
    // Whether `candidate` may replace `current` (the stored group with its id, or none)
    // at the node `me`.
    static bool canApply(const Group* current, const Group& candidate, const QString& me);
};

class GroupMessage {
public:
    static constexpr int maxText = 8192;  // UTF-16 code units

    QString gid;
    QString id;
    QString author;
    qint64 time = 0;  // ms since the epoch
    QString text;
    Envelope envelope;
    std::optional<Json> file;  // the description of a group file, an object
    std::optional<QString> recall;

    // Signs a message by `identity`; throws the parse errors for inputs that break a rule
    // (a text over 8192 code units, a recall that is not a UUID, a file that is no object).
    static GroupMessage create(const Identity& identity, const QString& gid, const QString& id,
                               const QString& text, const std::optional<Json>& file = std::nullopt,
                               const std::optional<QString>& recall = std::nullopt);
    // Throws FormatError ("Malformed group message", "Malformed recall", "Malformed group
    // file").
    static GroupMessage parse(const Envelope& envelope);
    static std::optional<GroupMessage> verify(const Envelope& envelope);
};

}  // namespace velorin
