/*
 * Converts the engine's records to and from JSON and holds the small rules of peer state. Enum
 * names are looked up by position in string tables, and each fromJson throws FormatError on a
 * non-object. Optional fields are written only when set. PeerState answers presence questions from
 * its channel, bridge flag and last announcement, and it rations control messages with a token
 * bucket.
 */
#include "models.h"

#include "groups.h"
#include "secure_channel.h"
#include "util/clock.h"

#include <cmath>

namespace velorin {

namespace {

// The order of each table must match its enum declaration, because an enum value is used directly
// as an index and enumFrom returns the index it finds.
const char* const statusNames[] = {"pending", "sent", "delivered", "failed"};
const char* const fileStateNames[] = {"pending",  "offered",  "transferring",
                                      "done",     "declined", "failed"};

template <typename E, std::size_t N>
E enumFrom(const char* const (&names)[N], const QString& name, const char* what)
{
    // The search is linear and case-sensitive, so "Sent" is refused.
    for (std::size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i]))
            return static_cast<E>(i);
    throw FormatError(QStringLiteral("Unknown %1 \"%2\"").arg(QLatin1String(what), name));
}

void putOptional(Json& j, const char* key, const std::optional<QString>& value)
{
    if (value)
        j[key] = ustr(*value);
}

}  // namespace

QString toString(MessageStatus status)
{
    return QLatin1String(statusNames[int(status)]);
}

QString toString(FileState state)
{
    return QLatin1String(fileStateNames[int(state)]);
}

MessageStatus messageStatusFrom(const QString& name)
{
    return enumFrom<MessageStatus>(statusNames, name, "message status");
}

FileState fileStateFrom(const QString& name)
{
    return enumFrom<FileState>(fileStateNames, name, "file state");
}

bool isGroupConversation(const QString& conversationId)
{
    return conversationId.startsWith(QLatin1String("g_"));
}

// ---- Envelope ----

Json Envelope::toJson() const
{
    Json j = Json::object();
    j["body"] = ustr(body);
    j["sig"] = ustr(sig);
    j["pub"] = ustr(pub);
    return j;
}

Envelope Envelope::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("Expected a JSON object");
    return Envelope{json::requireString(object, "body"), json::requireString(object, "sig"),
                    json::requireString(object, "pub")};
}

// ---- FileInfo ----

Json FileInfo::toJson() const
{
    Json j = Json::object();
    j["name"] = ustr(name);
    j["size"] = size;
    // path is written as null when absent, unlike sha, which is left out.
    j["path"] = path ? Json(ustr(*path)) : Json(nullptr);
    j["state"] = ustr(toString(state));
    putOptional(j, "sha", sha);
    return j;
}

FileInfo FileInfo::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("Expected a JSON object");
    FileInfo f;
    f.name = json::requireString(object, "name");
    f.size = json::requireInt(object, "size");
    f.path = json::optString(object, "path");
    f.state = fileStateFrom(json::requireString(object, "state"));
    f.sha = json::optString(object, "sha");
    // A transfer cannot survive a restart; it resumes from its partial file instead.
    if (f.state == FileState::transferring)
        f.state = FileState::failed;
    // transferred is never stored, so it is rebuilt here: the full size for a finished file and 0
    // otherwise, including a transfer that was just turned into failed.
    f.transferred = f.state == FileState::done ? f.size : 0;
    return f;
}

// ---- ChatItem ----

bool ChatItem::isHiddenMarker() const
{
    // Only a system item whose text starts with "recall:" counts. A non-system item never counts,
    // whatever its text.
    return system && text.value_or(QString()).startsWith(QLatin1String("recall:"));
}

Json ChatItem::toJson() const
{
    Json j = Json::object();
    j["id"] = ustr(id);
    j["peer"] = ustr(peer);
    j["out"] = out;
    j["ts"] = ts;
    putOptional(j, "text", text);
    if (file)
        j["file"] = file->toJson();
    j["status"] = ustr(toString(status));
    putOptional(j, "author", author);
    if (env)
        j["env"] = env->toJson();
    if (system)
        j["system"] = true;
    if (recalled)
        j["recalled"] = true;
    return j;
}

ChatItem ChatItem::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("Expected a JSON object");
    ChatItem item;
    item.id = json::requireString(object, "id");
    item.peer = json::requireString(object, "peer");
    item.out = json::requireBool(object, "out");
    item.ts = json::requireTime(object, "ts");
    item.text = json::optString(object, "text");
    // A null file or env is treated like an absent one.
    if (auto it = object.find("file"); it != object.end() && !it->is_null())
        item.file = FileInfo::fromJson(*it);
    item.status = messageStatusFrom(json::requireString(object, "status"));
    item.author = json::optString(object, "author");
    if (auto it = object.find("env"); it != object.end() && !it->is_null())
        item.env = Envelope::fromJson(*it);
    item.system = json::isTrue(object, "system");
    item.recalled = json::isTrue(object, "recalled");
    return item;
}

// ---- Contact ----

Json Contact::toJson() const
{
    Json j = Json::object();
    j["id"] = ustr(id);
    j["name"] = ustr(name);
    if (seen)
        j["seen"] = *seen;
    putOptional(j, "mbox", mbox);
    putOptional(j, "av", av);
    // nv is written only when true.
    if (nv)
        j["nv"] = true;
    return j;
}

Contact Contact::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("Expected a JSON object");
    Contact c;
    c.id = json::requireString(object, "id");
    c.name = json::requireString(object, "name");
    // seen stays empty when the key is absent.
    if (json::has(object, "seen"))
        c.seen = json::requireTime(object, "seen");
    c.mbox = json::optString(object, "mbox");
    c.av = json::optString(object, "av");
    c.nv = json::isTrue(object, "nv");
    return c;
}

// ---- PeerState ----

PeerState::PeerState(Contact c) : contact(std::move(c)), tokensAt(Clock::ms()) {}

bool PeerState::connected() const
{
    return channel && !channel->closed();
}

bool PeerState::online() const
{
    if (connected() || onBridge)
        return true;
    // Without a live channel or the bridge, a peer counts as online for presenceMs (8000 ms) after
    // its last announcement. With no announcement at all, it is offline.
    return lastAnnounced && Clock::ms() - *lastAnnounced < presenceMs;
}

bool PeerState::remoteOnly() const
{
    // Reachable only through the bridge: no open channel and no announcement recorded.
    return !connected() && onBridge && !lastAnnounced;
}

bool PeerState::spend()
{
    const qint64 now = Clock::ms();
    // Whole seconds since the last refill, as a fraction of minutes.
    const qint64 seconds = (now - tokensAt) / 1000;
    const double elapsed = double(seconds) / 60.0;
    if (elapsed > 0) {
        // The bucket refills at maxTokens per minute, which is ten per second. For example, 2
        // whole seconds give llround(2/60 × 600) = 20 tokens, capped at 600. Calls less than a
        // second apart leave tokensAt unchanged, so that time still counts toward the next refill.
        const qint64 refill = std::llround(elapsed * maxTokens);
        tokens = int(std::clamp<qint64>(tokens + refill, 0, maxTokens));
        tokensAt = now;
    }
    if (tokens < 1)
        return false;
    --tokens;
    return true;
}

// ---- Conversation ----

QString Conversation::title() const
{
    // A group with an empty name falls back to the peer's contact name, and to an empty string
    // when there is neither.
    if (group && !group->name.isEmpty())
        return group->name;
    return peer ? peer->contact.name : QString();
}

bool Conversation::online() const
{
    // Group conversations never count as online, even when a peer is set.
    return !group && peer && peer->online();
}

}  // namespace velorin
