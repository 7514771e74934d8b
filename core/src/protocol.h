#pragma once

// The wire basics every connection shares: length-prefixed frames, the JSON codec of
// control messages, the textual patterns of ids and interface names, and the cleaning
// of display names that arrive from other nodes.

#include "util/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace velorin {

// The largest payload a receiver accepts in one frame.
constexpr quint32 maxFrameSize = 1048576;
// Bytes of the length prefix in front of every frame.
constexpr int frameHeaderSize = 4;

// The 4-byte big-endian length followed by the payload (one copy of the payload).
QByteArray encodeFrame(QByteArrayView payload);

// Writes the big-endian length of everything after the first four bytes of `frame` into
// those bytes: for senders that built the payload behind four bytes of room themselves.
void setFrameLength(QByteArray& frame);

// Restores frames from byte chunks that have no relation to frame boundaries.
//
//     decoder.feed(chunk);
//     while (auto payload = decoder.next())
//         handle(*payload);
//
// A payload is a view, valid until the next feed(); callers copy what they keep. Frames
// that lie wholly inside one chunk are views into that chunk (no copy). Only a frame that
// spans chunks is put together in a buffer of its own, and only its bytes are copied;
// the rest of the chunk that completes it is again used in place. Callers take every
// frame before they feed again; a decoder fed without that still gives every frame in
// order, at the cost of a copy.
// A length above maxFrameSize throws FormatError("Frame too large: <n> bytes"); from
// then on the decoder stays failed and every feed() and next() throws that error.
class FrameDecoder {
public:
    void feed(const QByteArray& chunk);
    // The next complete frame in order, or nothing until more bytes are fed.
    std::optional<QByteArrayView> next();

    bool failed() const { return error.has_value(); }
    // Bytes received but not yet given out (the start of an incomplete frame).
    qsizetype pendingBytes() const;

private:
    [[noreturn]] void fail() const;
    [[noreturn]] void tooLarge(quint32 length);

    // The current chunk and how far it has been read.
    QByteArray buffer;
    qsizetype position = 0;
    // A frame that spans chunks, with its length prefix: it comes before the rest of
    // `buffer`. While it is incomplete, `buffer` is read to its end.
    QByteArray joined;
    bool joinedComplete = false;  // whole, not given out yet
    bool joinedGiven = false;     // given out; its view lives until the next feed()
    std::optional<QString> error;
};

// Compact JSON text (no spaces or line breaks, keys in insertion order, non-ASCII
// characters written as UTF-8, not escaped).
QByteArray encodeJson(const Json& value);

// Strict UTF-8 JSON that must be an object. Throws FormatError: "Expected a JSON object"
// for valid JSON of another type, a parse error text otherwise (malformed UTF-8 such as
// overlong forms or encoded surrogates included). Nesting deeper than maxJsonDepth is
// refused so that no later recursive walk over the value can exhaust the stack.
Json decodeJson(QByteArrayView bytes);
// The same strict decoding for a JSON value of any type.
Json decodeJsonValue(QByteArrayView bytes);
constexpr int maxJsonDepth = 64;

// 40 lower-case hexadecimal characters (a node id); false for anything that is not text.
bool isPeerId(const Json& value);
bool isPeerId(const QString& value);
// A UUID in lower case with hyphens (any version digit); false for anything not text.
bool isUuid(const Json& value);
bool isUuid(const QString& value);
// A network interface name that starts, in any case, with utun, tun, tap, ppp, ipsec,
// wg, gif or stf (VPN and tunnel interfaces).
bool tunnelInterface(const QString& interfaceName);

// The patterns above, anchored at both ends of the whole text.
const QRegularExpression& peerIdPattern();
const QRegularExpression& uuidPattern();

// A display name or version text received from another node, made safe to store and
// show: not text -> empty; control characters (U+0000-U+001F, U+007F) become spaces;
// white space trimmed at both ends; at most 60 UTF-16 code units (a cut inside a
// surrogate pair leaves U+FFFD in place of the lone first half).
QString cleanDisplayName(const Json& value);
QString cleanDisplayName(const QString& value);
constexpr int maxDisplayNameLength = 60;

// A fresh random version-4 UUID in lower-case text with hyphens.
QString newUuid();

}  // namespace velorin
