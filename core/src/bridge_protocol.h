#pragma once

// The bridge protocol between a node and the organisation's relay server. The
// connection carries ordinary length-prefixed frames; each payload starts with a kind
// byte: 0 for a control message (one compact JSON object), 1 for the bytes of one
// relayed session (a 4-byte big-endian session id, then the bytes).
//
// Both the node's relay client and velorin-relay speak it through these helpers.

#include "util/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace velorin {

constexpr quint8 bridgeControlKind = 0;
constexpr quint8 bridgeDataKind = 1;
// Kind byte and session id in front of the bytes of a data frame.
constexpr int bridgeDataHeaderSize = 5;
// The "v" of "auth".
constexpr int bridgeProtocolVersion = 1;
// The server's login challenge, in bytes.
constexpr int bridgeChallengeSize = 32;

// One received payload. A control frame has `control` set and `sessionId` -1; a data
// frame has the session id and `data`, a view into the parsed payload.
struct BridgeFrame {
    std::optional<Json> control;
    qint64 sessionId = -1;
    QByteArrayView data;

    bool isControl() const { return control.has_value(); }

    // Throws FormatError: "Empty bridge frame", "Bridge control must be an object" (also
    // for text that is not strict UTF-8 JSON), "Short bridge data frame" (kind 1 with
    // fewer than 4 bytes of session id) or "Unknown bridge frame kind <n>".
    static BridgeFrame parse(QByteArrayView payload);
};

// The whole frame (length prefix included) of a control message.
QByteArray bridgeControl(const Json& object);
// The whole frame (length prefix included) of `bytes` for session `sessionId`.
QByteArray bridgeData(quint32 sessionId, QByteArrayView bytes);

// What a node signs to log in: "velorin-bridge-v1" followed by the challenge bytes.
QByteArray bridgeAuthMessage(QByteArrayView challenge);

}  // namespace velorin
