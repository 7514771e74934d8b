/*
 * Builds the seven call control messages and checks incoming ones, and maps the call enums to and
 * from their wire names. Outgoing messages are JSON objects that carry the type in "t" and the
 * call id in "cid". isWellFormed first requires an object with a UUID "cid" and a string "t", then
 * applies a check for that type using the small validators in the anonymous namespace. The free
 * helpers settle simultaneous calls and build the history notice from a finished CallSession's
 * connectedAt and endReason.
 */
#include "calls.h"

#include "protocol.h"
#include "util/clock.h"

namespace velorin {

namespace {

// Text lengths are counted in UTF-16 code units, as everywhere else on the wire.
std::optional<QString> stringOf(const Json& value) {
    // Non-string JSON, including numbers and null, gives nullopt, so callers treat it as invalid
    // text rather than converting it.
    if (!value.is_string())
        return std::nullopt;
    return qstr(value.get<std::string>());
}

// The returned pointer refers into `object` and is only valid while `object` lives; a missing key
// gives nullptr.
const Json* field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key and an explicit JSON null are treated alike, so optional fields may be either left
// out or sent as null.
bool absentOrNull(const Json* value) {
    return !value || value->is_null();
}

// "mid" is optional. When present it must be a string of at most maxMid (16) UTF-16 units, and an
// empty string passes.
bool validMid(const Json* value) {
    if (absentOrNull(value))
        return true;
    const auto text = stringOf(*value);
    return text && text->size() <= CallMessages::maxMid;
}

// Only JSON integers pass, so 1.0 fails. The range is 0..maxIdx inclusive: 15 passes, while 16 and
// -1 fail.
bool validIdx(const Json* value) {
    if (absentOrNull(value))
        return true;
    if (!value->is_number_integer())
        return false;
    const auto n = value->get<qint64>();
    return n >= 0 && n <= CallMessages::maxIdx;
}

// Unlike "mid" and "idx", "cand" is required. A missing key fails, and null also fails because
// stringOf rejects it. The text must be non-empty, at most maxCandidate units long, and carry one
// of the two prefixes.
bool validCandidate(const Json* value) {
    if (!value)
        return false;
    const auto text = stringOf(*value);
    if (!text || text->isEmpty() || text->size() > CallMessages::maxCandidate)
        return false;
    return text->startsWith(QLatin1String("candidate:")) ||
           text->startsWith(QLatin1String("a=candidate:"));
}

}  // namespace

// Every value other than video maps to "audio".
QString toString(CallMedia media) {
    return media == CallMedia::video ? QStringLiteral("video") : QStringLiteral("audio");
}

// The comparison is exact and case-sensitive: "Video", or any non-string value, gives nullopt.
std::optional<CallMedia> mediaFromName(const Json& value) {
    if (value == "audio")
        return CallMedia::audio;
    if (value == "video")
        return CallMedia::video;
    return std::nullopt;
}

QString toString(CallState state) {
    switch (state) {
        case CallState::calling:
            return QStringLiteral("calling");
        case CallState::ringing:
            return QStringLiteral("ringing");
        case CallState::active:
            return QStringLiteral("active");
        case CallState::ended:
            return QStringLiteral("ended");
    }
    // Reached only for a value outside the enumerators, and gives an empty string.
    return QString();
}

QString toString(CallEndReason reason) {
    switch (reason) {
        case CallEndReason::hangUp:
            return QStringLiteral("hangUp");
        case CallEndReason::declined:
            return QStringLiteral("declined");
        case CallEndReason::busy:
            return QStringLiteral("busy");
        case CallEndReason::missed:
            return QStringLiteral("missed");
        case CallEndReason::failed:
            return QStringLiteral("failed");
        case CallEndReason::timeout:
            return QStringLiteral("timeout");
        case CallEndReason::cancelled:
            return QStringLiteral("cancelled");
    }
    return QString();
}

// Reverse lookup that compares against each toString name, so these names and the switch above
// must stay in step. For example, "busy" gives busy, while "BUSY", null or a missing "why" gives
// hangUp.
CallEndReason reasonFromName(const Json& value) {
    const auto name = stringOf(value);
    if (!name)
        return CallEndReason::hangUp;
    for (const CallEndReason reason :
         {CallEndReason::hangUp, CallEndReason::declined, CallEndReason::busy,
          CallEndReason::missed, CallEndReason::failed, CallEndReason::timeout,
          CallEndReason::cancelled}) {
        if (toString(reason) == *name)
            return reason;
    }
    return CallEndReason::hangUp;
}

QString toString(CallEventKind kind) {
    switch (kind) {
        case CallEventKind::started:
            return QStringLiteral("started");
        case CallEventKind::incoming:
            return QStringLiteral("incoming");
        case CallEventKind::ringing:
            return QStringLiteral("ringing");
        case CallEventKind::answered:
            return QStringLiteral("answered");
        case CallEventKind::accepted:
            return QStringLiteral("accepted");
        case CallEventKind::candidate:
            return QStringLiteral("candidate");
        case CallEventKind::peerState:
            return QStringLiteral("peerState");
        case CallEventKind::ended:
            return QStringLiteral("ended");
    }
    return QString();
}

qint64 CallSession::duration() const {
    if (!connectedAt)
        return 0;
    // The clamp keeps the result at zero if the clock reads earlier than connectedAt.
    return std::max<qint64>(0, Clock::ms() - *connectedAt);
}

// ---- messages ----

Json CallMessages::offer(const QString& cid, CallMedia media, const QString& sdp) {
    Json j = Json::object();
    // "t" is the key isWellFormed dispatches on on the receiving side.
    j["t"] = "call-offer";
    j["cid"] = ustr(cid);
    // Written as literals, but they match the names that mediaFromName accepts.
    j["media"] = media == CallMedia::video ? "video" : "audio";
    j["sdp"] = ustr(sdp);
    return j;
}

Json CallMessages::answer(const QString& cid, const QString& sdp) {
    Json j = Json::object();
    j["t"] = "call-answer";
    j["cid"] = ustr(cid);
    j["sdp"] = ustr(sdp);
    return j;
}

Json CallMessages::ice(const QString& cid, const QString& cand, const std::optional<QString>& mid,
                       const std::optional<int>& idx) {
    Json j = Json::object();
    j["t"] = "call-ice";
    j["cid"] = ustr(cid);
    j["cand"] = ustr(cand);
    // Unset values leave the key out entirely instead of writing null; validMid and validIdx
    // accept either form.
    if (mid)
        j["mid"] = ustr(*mid);
    if (idx)
        j["idx"] = *idx;
    return j;
}

Json CallMessages::ring(const QString& cid) {
    Json j = Json::object();
    j["t"] = "call-ring";
    j["cid"] = ustr(cid);
    return j;
}

Json CallMessages::busy(const QString& cid) {
    Json j = Json::object();
    j["t"] = "call-busy";
    j["cid"] = ustr(cid);
    return j;
}

Json CallMessages::state(const QString& cid, bool mic, bool cam) {
    Json j = Json::object();
    j["t"] = "call-state";
    j["cid"] = ustr(cid);
    j["mic"] = mic;
    j["cam"] = cam;
    return j;
}

Json CallMessages::end(const QString& cid, CallEndReason reason) {
    Json j = Json::object();
    j["t"] = "call-end";
    j["cid"] = ustr(cid);
    // "why" carries the toString name, which reasonFromName reverses on the other side.
    j["why"] = ustr(toString(reason));
    return j;
}

bool CallMessages::isSdp(const Json& value) {
    const auto text = stringOf(value);
    // The prefix must be at the very start, so leading whitespace fails. The length is counted in
    // UTF-16 units after conversion.
    return text && text->startsWith(QLatin1String("v=0")) && text->size() <= maxSdp;
}

// Any "t" value outside the seven types returns false, and keys that no check looks at are
// ignored.
bool CallMessages::isWellFormed(const Json& message) {
    if (!message.is_object())
        return false;
    const Json* cid = field(message, "cid");
    if (!cid || !isUuid(*cid))
        return false;
    const Json* type = field(message, "t");
    if (!type || !type->is_string())
        return false;
    const std::string t = type->get<std::string>();
    if (t == "call-offer") {
        const Json* media = field(message, "media");
        const Json* sdp = field(message, "sdp");
        return media && mediaFromName(*media) && sdp && isSdp(*sdp);
    }
    if (t == "call-answer") {
        const Json* sdp = field(message, "sdp");
        return sdp && isSdp(*sdp);
    }
    if (t == "call-ice") {
        return validCandidate(field(message, "cand")) && validMid(field(message, "mid")) &&
               validIdx(field(message, "idx"));
    }
    if (t == "call-state") {
        const Json* mic = field(message, "mic");
        const Json* cam = field(message, "cam");
        return mic && mic->is_boolean() && cam && cam->is_boolean();
    }
    // These two carry nothing beyond "cid", which was already checked above.
    if (t == "call-ring" || t == "call-busy")
        return true;
    if (t == "call-end") {
        const Json* why = field(message, "why");
        // Any string passes here, and names that are not recognised are later mapped to hangUp by
        // reasonFromName.
        return absentOrNull(why) || why->is_string();
    }
    return false;
}

// ---- helpers ----

bool shouldYieldToIncomingCall(const QString& ownId, const QString& peerId) {
    // Case-sensitive ordinal comparison. With own id "b…" and peer id "a…" the result is greater
    // than zero, so this node yields. Equal ids never yield.
    return QString::compare(ownId, peerId, Qt::CaseSensitive) > 0;
}

// A call that ever connected is summarised by its length, whatever its endReason. Otherwise the
// reason decides the text, and a missing reason counts as hangUp.
QString callSummary(const CallSession& call, bool outgoing) {
    QString text = call.media == CallMedia::video ? QStringLiteral("Cuộc gọi video")
                                                  : QStringLiteral("Cuộc gọi thoại");
    if (call.connectedAt) {
        // Integer division truncates: 59999 ms gives 59 s, and 125000 ms gives 125 s, shown as 2
        // minutes 5 seconds.
        const qint64 seconds = call.duration() / 1000;
        if (seconds < 60)
            return text + QStringLiteral(" · %1 giây").arg(seconds);
        return text + QStringLiteral(" · %1 phút %2 giây").arg(seconds / 60).arg(seconds % 60);
    }
    switch (call.endReason.value_or(CallEndReason::hangUp)) {
        case CallEndReason::declined:
            return text + (outgoing ? QStringLiteral(" · bị từ chối")
                                    : QStringLiteral(" · bạn đã từ chối"));
        case CallEndReason::busy:
            return text + QStringLiteral(" · máy bên kia đang bận");
        case CallEndReason::missed:
            return text + (outgoing ? QStringLiteral(" · không trả lời")
                                    : QStringLiteral(" · bạn đã bỏ lỡ"));
        case CallEndReason::timeout:
            return text + QStringLiteral(" · không kết nối được");
        case CallEndReason::failed:
            return text + QStringLiteral(" · lỗi kết nối");
        // A hang-up before media connected reads the same as a cancel, worded by direction.
        case CallEndReason::hangUp:
        case CallEndReason::cancelled:
            return text + (outgoing ? QStringLiteral(" · đã hủy") : QStringLiteral(" · bị hủy"));
    }
    return text;
}

}  // namespace velorin
