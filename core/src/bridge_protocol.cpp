/*
 * Parses and builds the payloads of bridge frames. parse splits a received payload by its kind
 * byte into either a JSON control object or a session id plus a view of the session's bytes.
 * bridgeControl and bridgeData build whole outgoing frames, leaving room for the length prefix
 * that setFrameLength fills in last. bridgeAuthMessage builds the text a node signs to log in.
 */
#include "bridge_protocol.h"

#include "protocol.h"

#include <QtEndian>

#include <cstring>

namespace velorin {

BridgeFrame BridgeFrame::parse(QByteArrayView payload) {
    if (payload.isEmpty())
        throw FormatError(QStringLiteral("Empty bridge frame"));
    const quint8 kind = quint8(payload[0]);
    BridgeFrame frame;
    if (kind == bridgeControlKind) {
        Json value;
        try {
            // A decoding failure is rethrown with the same text as a non-object, so callers see
            // one error for any bad control payload.
            value = decodeJsonValue(payload.sliced(1));
        } catch (const FormatError&) {
            throw FormatError(QStringLiteral("Bridge control must be an object"));
        }
        if (!value.is_object())
            throw FormatError(QStringLiteral("Bridge control must be an object"));
        frame.control = std::move(value);
        return frame;
    }
    if (kind == bridgeDataKind) {
        if (payload.size() < bridgeDataHeaderSize)
            throw FormatError(QStringLiteral("Short bridge data frame"));
        // Bytes 1 to 4 give the id; for example 00 00 01 02 gives session 258.
        frame.sessionId = qint64(qFromBigEndian<quint32>(payload.data() + 1));
        // A view into the caller's payload, so it is valid only while that buffer lives.
        frame.data = payload.sliced(bridgeDataHeaderSize);
        return frame;
    }
    throw FormatError(QStringLiteral("Unknown bridge frame kind %1").arg(kind));
}

QByteArray bridgeControl(const Json& object) {
    const QByteArray text = encodeJson(object);
    // Layout: frameHeaderSize bytes for the length prefix, then the kind byte, then the JSON text.
    QByteArray frame(frameHeaderSize + 1 + text.size(), Qt::Uninitialized);
    frame[frameHeaderSize] = char(bridgeControlKind);
    std::memcpy(frame.data() + frameHeaderSize + 1, text.constData(), size_t(text.size()));
    setFrameLength(frame);
    return frame;
}

QByteArray bridgeData(quint32 sessionId, QByteArrayView bytes) {
    QByteArray frame(frameHeaderSize + bridgeDataHeaderSize + bytes.size(), Qt::Uninitialized);
    frame[frameHeaderSize] = char(bridgeDataKind);
    qToBigEndian<quint32>(sessionId, frame.data() + frameHeaderSize + 1);
    // The copy is skipped for empty bytes, whose view may have no data pointer.
    if (!bytes.isEmpty())
        std::memcpy(frame.data() + frameHeaderSize + bridgeDataHeaderSize, bytes.data(),
                    size_t(bytes.size()));
    setFrameLength(frame);
    return frame;
}

QByteArray bridgeAuthMessage(QByteArrayView challenge) {
    QByteArray message("velorin-bridge-v1");
    message.append(challenge);
    return message;
}

}  // namespace velorin
