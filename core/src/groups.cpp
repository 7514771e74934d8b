#include "groups.h"

#include "protocol.h"

namespace velorin {

namespace {

constexpr qint64 maxGroupVersion = 2147483648LL;  // 2^31, inclusive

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

}  // namespace

bool Group::hasMember(const QString& peerId) const {
    for (const auto& m : members)
        if (m.first == peerId)
            return true;
    return false;
}

Group Group::parse(const Envelope& envelope) {
    const Json body = decodeJson(envelope.body.toUtf8());

    const auto members = body.find("members");
    if (!isUuid(body.value("id", Json())) || !isPeerId(body.value("creator", Json())) ||
        !isPeerId(body.value("by", Json())) || members == body.end() || !members->is_array() ||
        members->size() > std::size_t(maxMembers) || !isIntegerOf(body, "ts"))
        throw FormatError("Malformed group");

    const auto version = integerIn(body, "version", 1, maxGroupVersion);
    if (!version)
        throw FormatError("Bad group version");

    Group group;
    group.name = cleanDisplayName(body.value("name", Json()));

    for (const Json& member : *members) {
        if (!member.is_object() || !isPeerId(member.value("id", Json())))
            throw FormatError("Bad group member");
        const QString id = qstr(member.at("id").get_ref<const std::string&>());
        const QString name = cleanDisplayName(member.value("name", Json()));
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

    if (group.name.isEmpty())
        group.name = QStringLiteral("Nhóm");

    // The signing time is not kept, but it must be a representable time.
    if (!integerIn(body, "ts", -json::maxTimeMs, json::maxTimeMs))
        throw FormatError("Malformed group");

    group.id = qstr(body.at("id").get_ref<const std::string&>());
    group.creator = qstr(body.at("creator").get_ref<const std::string&>());
    group.by = qstr(body.at("by").get_ref<const std::string&>());
    group.version = *version;
    group.envelope = envelope;
    return group;
}

}  // namespace velorin
