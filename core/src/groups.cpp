/*
 * Builds, parses and checks signed group documents and signed group messages. Each create fills a
 * JSON body, parses it unsigned so bad input throws before anything is signed, then signs label
 * plus UTF-8 body with the identity and parses the signed envelope. parse checks only shape and
 * ranges. verify adds the signature check, in which the envelope's public key must hash to the
 * signer's id. canApply then decides whether a verified group document may replace the one stored
 * for its id.
 */
#include "groups.h"

#include "identity.h"
#include "protocol.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <algorithm>

namespace velorin {

namespace {

// Only a JSON integer counts; a float such as 5.0 or a numeric string gives false.
bool isIntegerOf(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer();
}

// The integer at `key` when it lies in [low, high]; nothing otherwise (also for a number
// that is not an integer, or one too large for 64 bits).
std::optional<qint64> integerIn(const Json& object, const char* key, qint64 low, qint64 high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // An unsigned value is compared to `high` before any conversion, so 2^63 or more is rejected
    // instead of wrapping to a negative qint64; once it passes, the cast is exact because high
    // fits in qint64.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(high))
            return std::nullopt;
        return qint64(v) < low ? std::nullopt : std::optional<qint64>(qint64(v));
    }
    const auto v = it->get<qint64>();
    if (v < low || v > high)
        return std::nullopt;
    return v;
}

// The bytes a signature covers: the label followed directly by the body's UTF-8, for example
// "velorin-group-v1\n{...}". The two labels differ, so a group signature never verifies as a
// message signature.
QByteArray signedBytes(const char* label, const QString& body) {
    return QByteArray(label) + body.toUtf8();
}

// The body is encoded once and kept as the envelope text, and the signature covers exactly that
// text, so receivers check the stored string rather than a re-encoding of it.
Envelope signBody(const Identity& identity, const char* label, const Json& body) {
    Envelope envelope;
    envelope.body = QString::fromUtf8(encodeJson(body));
    envelope.sig = crypto::base64Encode(identity.sign(signedBytes(label, envelope.body)));
    envelope.pub = crypto::base64Encode(identity.publicKey());
    return envelope;
}

// True when the envelope's key is the one of `signer` and its signature holds over the
// labelled body.
bool signedBy(const Envelope& envelope, const char* label, const QString& signer) {
    // Any undecodable or wrong-sized key or signature gives false before the costly verification;
    // the key must hash to `signer`, so a valid signature by some other key is not enough.
    const std::optional<QByteArray> pub = crypto::base64Decode(envelope.pub.toLatin1());
    if (!pub || pub->size() != 32)
        return false;
    if (idFromPublicKey(*pub) != signer)
        return false;
    const std::optional<QByteArray> sig = crypto::base64Decode(envelope.sig.toLatin1());
    if (!sig || sig->size() != 64)
        return false;
    return Identity::verify(signedBytes(label, envelope.body), *sig, *pub);
}

}  // namespace

// ---- Group ----

bool Group::hasMember(const QString& peerId) const {
    for (const auto& m : members)
        if (m.first == peerId)
            return true;
    return false;
}

QString Group::memberName(const QString& peerId) const {
    for (const auto& m : members)
        if (m.first == peerId)
            return m.second;
    return QString();
}

QStringList Group::memberIds() const {
    QStringList ids;
    ids.reserve(members.size());
    for (const auto& m : members)
        ids.append(m.first);
    return ids;
}

Group Group::create(const Identity& identity, const QString& creator, const QString& id,
                    const QList<QPair<QString, QString>>& members, const QString& name,
                    qint64 version) {
    // Members are sorted by id. The sort is stable, so repeated ids keep their input order, and
    // parse then keeps the last of their names. An empty name is stored as JSON null.
    QList<QPair<QString, QString>> sorted = members;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (const auto& [memberId, memberName] : sorted) {
        Json member = Json::object();
        member["id"] = ustr(memberId);
        member["name"] = memberName.isEmpty() ? Json(nullptr) : Json(ustr(memberName));
        list.push_back(std::move(member));
    }
    Json body = Json::object();
    body["id"] = ustr(id);
    body["name"] = ustr(name);
    body["creator"] = ustr(creator);
    body["members"] = std::move(list);
    body["version"] = version;
    body["by"] = ustr(identity.id());
    body["ts"] = Clock::ms();
    // Checked before signing so that a broken document is never signed.
    const Envelope draft{QString::fromUtf8(encodeJson(body)), {}, {}};
    parse(draft);
    // The signed envelope is parsed again so the returned Group carries the real body, signature
    // and key.
    return parse(signBody(identity, groupLabel, body));
}

Group Group::parse(const Envelope& envelope) {
    const Json body = decodeJson(envelope.body.toUtf8());

    const auto members = body.find("members");
    // The structural checks share one error. "ts" only has to be an integer here; its range is
    // checked further down.
    if (!isUuid(body.value("id", Json())) || !isPeerId(body.value("creator", Json())) ||
        !isPeerId(body.value("by", Json())) || members == body.end() || !members->is_array() ||
        members->size() > std::size_t(maxMembers) || !isIntegerOf(body, "ts"))
        throw FormatError("Malformed group");

    // The version must be an integer in [1, 2^31]; zero, negatives, floats and larger values give
    // "Bad group version".
    const auto version = integerIn(body, "version", 1, maxVersion);
    if (!version)
        throw FormatError("Bad group version");

    Group group;
    group.name = cleanDisplayName(body.value("name", Json()));

    for (const Json& member : *members) {
        if (!member.is_object() || !isPeerId(member.value("id", Json())))
            throw FormatError("Bad group member");
        const QString id = qstr(member.at("id").get_ref<const std::string&>());
        const QString name = cleanDisplayName(member.value("name", Json()));
        // A repeated id keeps its first position and takes the later name: [A "x", B, A "y"] gives
        // A "y", then B with an empty name.
        bool known = false;
        for (auto& entry : group.members) {
            if (entry.first == id) {
                entry.second = name;
                known = true;
                break;
            }
        }
        if (!known)
            group.members.append({id, name});
    }

    // A name that cleans down to empty gets this fixed default.
    if (group.name.isEmpty())
        group.name = QStringLiteral("Nhóm");

    // The signing time is not kept, but it must be a representable time.
    if (!integerIn(body, "ts", -json::maxTimeMs, json::maxTimeMs))
        throw FormatError("Malformed group");

    group.id = qstr(body.at("id").get_ref<const std::string&>());
    group.creator = qstr(body.at("creator").get_ref<const std::string&>());
    group.by = qstr(body.at("by").get_ref<const std::string&>());
    group.version = *version;
    // The envelope is kept unchanged, so toJson passes on exactly the signed text.
    group.envelope = envelope;
    return group;
}

// Parsing comes first because the signer id "by" is needed for the key check. The signature is
// checked against "by", not the creator. Any exception, including a decode error, becomes nullopt.
std::optional<Group> Group::verify(const Envelope& envelope) {
    try {
        Group group = parse(envelope);
        if (!signedBy(envelope, groupLabel, group.by))
            return std::nullopt;
        return group;
    } catch (...) {
        return std::nullopt;
    }
}

bool Group::canApply(const Group* current, const Group& candidate, const QString& me) {
    // With nothing stored, both this node and the signer must be members; the version is not
    // bounded against anything here.
    if (!current)
        return candidate.hasMember(me) && candidate.hasMember(candidate.by);
    if (current->id != candidate.id || current->creator != candidate.creator)
        return false;
    // A replacement may be at most 16 versions ahead: over version 5, versions 5 to 21 pass this
    // check.
    if (candidate.version < current->version ||
        candidate.version > current->version + maxVersionStep)
        return false;
    // An equal version needs a different signature and a signer id that sorts after the stored
    // one. So when two members re-sign the same version, the greater signer id ends up stored
    // whichever copy arrives first.
    if (candidate.version == current->version) {
        if (candidate.envelope.sig == current->envelope.sig)
            return false;
        if (!(candidate.by > current->by))
            return false;
    }
    if (!current->hasMember(candidate.by))
        return false;
    QStringList removed;
    for (const auto& m : current->members) {
        if (!candidate.hasMember(m.first))
            removed.append(m.first);
    }
    // Members may be added freely. The creator may remove anyone, and any other signer may remove
    // only itself: current {C, A, B} signed by A as {C, B} passes, as {C} it fails.
    if (!removed.isEmpty() && candidate.by != candidate.creator)
        return removed.size() == 1 && removed.first() == candidate.by;
    return true;
}

// ---- GroupMessage ----

GroupMessage GroupMessage::create(const Identity& identity, const QString& gid, const QString& id,
                                  const QString& text, const std::optional<Json>& file,
                                  const std::optional<QString>& recall) {
    // "file" and "recall" are only present when given. A text over the limit, a recall that is not
    // a UUID or a file that is no object throws from the draft parse, before signing.
    Json body = Json::object();
    body["gid"] = ustr(gid);
    body["id"] = ustr(id);
    body["author"] = ustr(identity.id());
    body["ts"] = Clock::ms();
    body["text"] = ustr(text);
    if (file)
        body["file"] = *file;
    if (recall)
        body["recall"] = ustr(*recall);
    const Envelope draft{QString::fromUtf8(encodeJson(body)), {}, {}};
    parse(draft);
    return parse(signBody(identity, groupMessageLabel, body));
}

GroupMessage GroupMessage::parse(const Envelope& envelope) {
    const Json body = decodeJson(envelope.body.toUtf8());
    const auto text = body.find("text");
    if (!isUuid(body.value("gid", Json())) || !isUuid(body.value("id", Json())) ||
        !isPeerId(body.value("author", Json())) || !isIntegerOf(body, "ts") || text == body.end() ||
        !text->is_string())
        throw FormatError("Malformed group message");
    GroupMessage message;
    message.text = qstr(text->get_ref<const std::string&>());
    // The limit counts UTF-16 code units after conversion from UTF-8.
    if (message.text.size() > maxText)
        throw FormatError("Malformed group message");
    const auto time = integerIn(body, "ts", -json::maxTimeMs, json::maxTimeMs);
    if (!time)
        throw FormatError("Malformed group message");

    const auto recall = body.find("recall");
    // An absent key and a JSON null are treated alike for both "recall" and "file". The file
    // object's contents are not checked here.
    if (recall != body.end() && !recall->is_null()) {
        if (!isUuid(*recall))
            throw FormatError("Malformed recall");
        message.recall = qstr(recall->get_ref<const std::string&>());
    }
    const auto file = body.find("file");
    if (file != body.end() && !file->is_null()) {
        if (!file->is_object())
            throw FormatError("Malformed group file");
        message.file = *file;
    }

    message.gid = qstr(body.at("gid").get_ref<const std::string&>());
    message.id = qstr(body.at("id").get_ref<const std::string&>());
    message.author = qstr(body.at("author").get_ref<const std::string&>());
    message.time = *time;
    message.envelope = envelope;
    return message;
}

std::optional<GroupMessage> GroupMessage::verify(const Envelope& envelope) {
    try {
        GroupMessage message = parse(envelope);
        // A message is checked against its author's key, not against any group membership.
        if (!signedBy(envelope, groupMessageLabel, message.author))
            return std::nullopt;
        return message;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velorin
