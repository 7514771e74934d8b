/*
 * Frames payloads with a big-endian 32-bit length header and splits a byte stream back into
 * frames. It also wraps JSON encoding and parsing, plus a few identifier and name checks.
 * FrameDecoder keeps the current chunk as buffer with a read position, and it copies into joined
 * only a frame that spans chunks. Each payload view points into buffer or joined, which the next
 * feed replaces or resizes, so a caller takes what it needs before feeding again. After a first
 * error, every call throws the same FormatError.
 */
#include "protocol.h"

#include <QUuid>
#include <QtEndian>

#include <cstring>

namespace velorin {

namespace {

quint32 readLength(const char* at) {
    return qFromBigEndian<quint32>(at);
}

}  // namespace

QByteArray encodeFrame(QByteArrayView payload) {
    QByteArray frame(frameHeaderSize + payload.size(), Qt::Uninitialized);
    // The length counts the payload only, not the header. An empty payload gives a frame that is
    // just the header.
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    if (!payload.isEmpty())
        std::memcpy(frame.data() + frameHeaderSize, payload.data(), size_t(payload.size()));
    return frame;
}

// Rewrites the header of a frame whose payload was appended after it, for example a frame started
// with encodeFrame of an empty payload.
void setFrameLength(QByteArray& frame) {
    Q_ASSERT(frame.size() >= frameHeaderSize);
    qToBigEndian<quint32>(quint32(frame.size() - frameHeaderSize), frame.data());
}

void FrameDecoder::fail() const {
    throw FormatError(*error);
}

// Drops all buffered data so that nothing after the oversized header is ever returned. The stored
// error makes every later feed and next throw.
void FrameDecoder::tooLarge(quint32 length) {
    error = QStringLiteral("Frame too large: %1 bytes").arg(length);
    buffer.clear();
    position = 0;
    joined.clear();
    joinedComplete = joinedGiven = false;
    fail();
}

qsizetype FrameDecoder::pendingBytes() const {
    // A joined frame already handed out is no longer pending, so only bytes that were fed but not
    // yet returned count.
    return (joinedGiven ? 0 : joined.size()) + buffer.size() - position;
}

void FrameDecoder::feed(const QByteArray& chunk) {
    if (error)
        fail();
    if (chunk.isEmpty())
        return;
    if (joinedGiven) {
        // Keep the room of an ordinary frame for the next one that spans chunks.
        if (joined.capacity() > 4 * 65536)
            joined = QByteArray();
        else
            joined.resize(0);
        joinedGiven = false;
    }

    const qsizetype rest = buffer.size() - position;
    bool untaken = joinedComplete;
    // Unread bytes that hold a whole frame or an oversized header mean next() was not drained. In
    // that case the decoder stops reading in place and merges everything unread, plus the chunk,
    // into one buffer.
    if (rest >= frameHeaderSize) {
        const quint32 n = readLength(buffer.constData() + position);
        untaken = untaken || n > maxFrameSize || rest >= frameHeaderSize + qsizetype(n);
    }
    if (untaken) {
        // The caller has not taken every frame: keep all unread bytes in order.
        QByteArray all;
        all.reserve((joinedComplete ? joined.size() : 0) + rest + chunk.size());
        if (joinedComplete)
            all.append(joined);
        all.append(buffer.constData() + position, rest);
        all.append(chunk);
        joined.resize(0);
        joinedComplete = false;
        buffer = all;
        position = 0;
        return;
    }

    // The unread end of the previous chunk is the start of a frame that spans chunks.
    if (rest > 0)
        joined.append(buffer.constData() + position, rest);
    if (joined.isEmpty()) {
        buffer = chunk;  // no copy
        position = 0;
        return;
    }

    qsizetype used = 0;
    // Example: if the previous chunk ended with two bytes of a header, this chunk supplies the
    // rest of the header first and then at most the remaining frame bytes. used marks where
    // in-place reading resumes.
    if (joined.size() < frameHeaderSize) {
        used = std::min<qsizetype>(frameHeaderSize - joined.size(), chunk.size());
        joined.append(chunk.constData(), used);
    }
    if (joined.size() >= frameHeaderSize) {
        const quint32 n = readLength(joined.constData());
        if (n > maxFrameSize) {
            // Reported by next(), after any frame before it.
            buffer = joined;
            position = 0;
            joined.resize(0);
            return;
        }
        const qsizetype whole = frameHeaderSize + qsizetype(n);
        // Reserving the whole frame once keeps the appends from reallocating.
        if (joined.capacity() < whole)
            joined.reserve(whole);
        const qsizetype take = std::min(whole - joined.size(), chunk.size() - used);
        joined.append(chunk.constData() + used, take);
        used += take;
        joinedComplete = joined.size() == whole;
    }
    // What follows the joined frame is read in place.
    buffer = chunk;
    position = used;
}

std::optional<QByteArrayView> FrameDecoder::next() {
    if (error)
        fail();
    if (joinedComplete) {
        joinedComplete = false;
        joinedGiven = true;
        return QByteArrayView(joined.constData() + frameHeaderSize,
                              joined.size() - frameHeaderSize);
    }
    // Frames in buffer come after the incomplete spanning frame, so they wait until it is
    // complete.
    if (!joinedGiven && !joined.isEmpty())
        return std::nullopt;  // a frame that spans chunks is still incomplete
    const qsizetype available = buffer.size() - position;
    if (available < frameHeaderSize)
        return std::nullopt;
    const quint32 n = readLength(buffer.constData() + position);
    if (n > maxFrameSize)
        tooLarge(n);
    // A partial frame stays in buffer, and the next feed moves it into joined.
    if (available - frameHeaderSize < qsizetype(n))
        return std::nullopt;
    QByteArrayView payload(buffer.constData() + position + frameHeaderSize, qsizetype(n));
    position += frameHeaderSize + qsizetype(n);
    return payload;
}

QByteArray encodeJson(const Json& value) {
    std::string text;
    try {
        // Dumping can throw, for instance on strings that are not valid UTF-8, and the library's
        // exception becomes FormatError.
        text = value.dump();
    } catch (const Json::exception& e) {
        throw FormatError(
            QStringLiteral("Cannot encode JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json decodeJson(QByteArrayView bytes) {
    Json value = decodeJsonValue(bytes);
    if (!value.is_object())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return value;
}

Json decodeJsonValue(QByteArrayView bytes) {
    Json value;
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    try {
        // The parser itself is iterative; the depth limit protects whatever walks the
        // value recursively afterwards (copies, dumps, destruction of subtrees).
        value = Json::parse(begin, end, [](int depth, Json::parse_event_t, Json&) {
            // FormatError is not a library exception, so it passes the catch below unchanged.
            if (depth > maxJsonDepth)
                throw FormatError(QStringLiteral("JSON nested too deeply"));
            return true;
        });
    } catch (const Json::exception& e) {
        throw FormatError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    return value;
}

const QRegularExpression& peerIdPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{40}")));
    return pattern;
}

const QRegularExpression& uuidPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    return pattern;
}

bool isPeerId(const QString& value) {
    // The size test rejects most wrong values before the regular expression runs. Only lowercase
    // hex is accepted.
    return value.size() == 40 && peerIdPattern().match(value).hasMatch();
}

bool isPeerId(const Json& value) {
    return value.is_string() && isPeerId(qstr(value.get_ref<const std::string&>()));
}

bool isUuid(const QString& value) {
    // Only the lowercase 8-4-4-4-12 form is accepted, and newUuid lowercases its output so that it
    // passes.
    return value.size() == 36 && uuidPattern().match(value).hasMatch();
}

bool isUuid(const Json& value) {
    return value.is_string() && isUuid(qstr(value.get_ref<const std::string&>()));
}

bool tunnelInterface(const QString& interfaceName) {
    static const QRegularExpression pattern(QStringLiteral("^(utun|tun|tap|ppp|ipsec|wg|gif|stf)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The pattern is anchored only at the start, so any name that begins with a listed prefix,
    // such as "wg0" or "TUN1", counts.
    return pattern.match(interfaceName).hasMatch();
}

QString cleanDisplayName(const QString& value) {
    QString text = value;
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        // Control characters U+0000–U+001F and U+007F become spaces before trimming, so "\tBob\n"
        // ends as "Bob" and "a\nb" as "a b".
        if (u <= 0x1F || u == 0x7F)
            c = QLatin1Char(' ');
    }
    text = text.trimmed();
    // The limit counts UTF-16 units, not characters.
    if (text.size() > maxDisplayNameLength) {
        text.truncate(maxDisplayNameLength);
        // A cut between the two halves of a character outside the BMP leaves a lone
        // first half, which is written as U+FFFD in UTF-8. Qt's encoder would write '?'
        // instead, so the replacement character takes its place here (still one unit).
        if (text.back().isHighSurrogate())
            text.back() = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

QString cleanDisplayName(const Json& value) {
    if (!value.is_string())
        return {};
    return cleanDisplayName(qstr(value.get_ref<const std::string&>()));
}

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

}  // namespace velorin
