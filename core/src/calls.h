#pragma once

// Voice and video calls between two nodes: the call record and its states, the items of
// the node's call event stream, the seven "call-..." control messages with the checks an
// incoming one must pass, and the history notice written when a call ends. The node's
// operations that drive a call live in chat_node_calls.cpp; media is the media library's
// concern and never looked into here (descriptions and candidates travel as opaque text).

#include "util/json.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace velorin {

enum class CallMedia { audio, video };
enum class CallState { calling, ringing, active, ended };
enum class CallEndReason { hangUp, declined, busy, missed, failed, timeout, cancelled };
enum class CallEventKind {
    started,
    incoming,
    ringing,
    answered,
    accepted,
    candidate,
    peerState,
    ended
};

// "audio" / "video"; mediaFromName takes exactly those two strings and nothing else.
QString toString(CallMedia media);
std::optional<CallMedia> mediaFromName(const Json& value);
// "calling", "ringing", "active", "ended".
QString toString(CallState state);
// The reason's name, as it travels in "why".
QString toString(CallEndReason reason);
// The reason named by `value`; anything that is not one of the names gives hangUp.
CallEndReason reasonFromName(const Json& value);
QString toString(CallEventKind kind);

// One call, as this node sees it.
struct CallSession {
    QString cid;     // random UUID made by the caller
    QString peerId;  // the other party
    CallMedia media = CallMedia::audio;
    bool incomingCall = false;
    CallState state = CallState::calling;
    std::optional<qint64> connectedAt;  // ms since the epoch; first time media connected
    bool peerMic = true;
    bool peerCam = true;
    std::optional<CallEndReason> endReason;

    // Milliseconds since media connected (zero before).
    qint64 duration() const;
    bool live() const { return state != CallState::ended; }
};

// One item of the node's call event stream.
struct CallEvent {
    CallEventKind kind = CallEventKind::started;
    CallSession call;
    std::optional<QString> sdp;   // incoming, answered
    std::optional<QString> cand;  // candidate
    std::optional<QString> mid;   // candidate
    std::optional<int> idx;       // candidate
};

// The seven call messages, keys in wire order, and the check for incoming ones.
struct CallMessages {
    static constexpr int maxSdp = 32768;
    static constexpr int maxCandidate = 1024;
    static constexpr int maxMid = 16;
    static constexpr int maxIdx = 15;

    static Json offer(const QString& cid, CallMedia media, const QString& sdp);
    static Json answer(const QString& cid, const QString& sdp);
    static Json ice(const QString& cid, const QString& cand, const std::optional<QString>& mid,
                    const std::optional<int>& idx);
    static Json ring(const QString& cid);
    static Json busy(const QString& cid);
    static Json state(const QString& cid, bool mic, bool cam);
    static Json end(const QString& cid, CallEndReason reason);

    // Whether an incoming message is handled at all; the rest is dropped silently.
    static bool isWellFormed(const Json& message);
    // A session description text: starts with "v=0", at most maxSdp characters.
    static bool isSdp(const Json& value);
};

// Simultaneous calls: the node whose id sorts after the other's withdraws its own call.
bool shouldYieldToIncomingCall(const QString& ownId, const QString& peerId);

// The history notice for a finished call, as seen by the caller (`outgoing`) or callee.
QString callSummary(const CallSession& call, bool outgoing);

}  // namespace velorin

Q_DECLARE_METATYPE(velorin::CallEvent)
