/*
 * Builds and parses DNS messages byte by byte in network order. MessageWriter appends to one
 * growing buffer that take() hands over and empties. MessageReader walks a borrowed view with a
 * single cursor, which name() and readText() move past what they consume and which callers can
 * move with seek(). Each reader method throws FormatError instead of returning partial data.
 */
#include "mdns_packet.h"

#include <QStringList>

namespace velorin {

namespace {

[[noreturn]] void truncatedMessage() {
    throw FormatError(QStringLiteral("Truncated message"));
}

[[noreturn]] void truncatedName() {
    throw FormatError(QStringLiteral("Truncated name"));
}

}  // namespace

void MessageWriter::u16(quint16 value) {
    byte(quint8(value >> 8));
    byte(quint8(value));
}

void MessageWriter::u32(quint32 value) {
    u16(quint16(value >> 16));
    u16(quint16(value));
}

// Empty labels are dropped, so "a..b." encodes like "a.b". An empty or all-dot name encodes as the
// single zero byte of the root.
void MessageWriter::name(const QString& dotted) {
    const QStringList labels = dotted.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString& label : labels) {
        const QByteArray utf8 = label.toUtf8();
        byte(quint8(utf8.size() % 256));
        bytes(utf8);
    }
    byte(0);
}

void MessageWriter::record(const QString& owner, quint16 type, quint16 klass, quint32 ttl,
                           QByteArrayView data) {
    name(owner);
    u16(type);
    u16(klass);
    u32(ttl);
    u16(quint16(data.size()));
    bytes(data);
}

QByteArray MessageWriter::encodeName(const QString& dotted) {
    MessageWriter writer;
    writer.name(dotted);
    return writer.take();
}

quint8 MessageReader::byte() {
    if (pos >= data.size())
        truncatedMessage();
    return quint8(data[pos++]);
}

quint16 MessageReader::u16() {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation, and reading both inline could swap the bytes.
    const quint16 high = byte();
    return quint16((high << 8) | byte());
}

quint32 MessageReader::u32() {
    const quint32 high = u16();
    return (high << 16) | u16();
}

QString MessageReader::name() {
    QStringList labels;
    int total = 0;
    bool jumped = false;
    qsizetype p = pos;
    while (true) {
        if (p >= data.size())
            truncatedName();
        const quint8 length = quint8(data[p]);
        if (length == 0) {
            if (!jumped)
                pos = p + 1;
            break;
        }
        // A pointer is two bytes with the top two bits set. For C0 0C the target is ((0xC0 & 0x3f)
        // << 8) | 0x0C = 12, the first byte after the header. pos stops after the first pointer
        // met, because the rest of the name lies elsewhere.
        if (length >= 192) {
            if (p + 1 >= data.size())
                truncatedName();
            const qsizetype target = ((length & 0x3f) << 8) | quint8(data[p + 1]);
            // Only backward pointers: together with the label limit no name can loop.
            if (target >= p)
                throw FormatError(QStringLiteral("Name points forward"));
            if (!jumped)
                pos = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        // total counts each label plus its length byte, but not the final zero.
        total += length + 1;
        if (total > dns::maxNameLength || labels.size() + 1 > dns::maxLabels)
            throw FormatError(QStringLiteral("Name too long"));
        if (p + 1 + length > data.size())
            truncatedName();
        labels.append(QString::fromUtf8(data.sliced(p + 1, length)));
        p += 1 + length;
        if (!jumped)
            pos = p;
    }
    return labels.join(QLatin1Char('.'));
}

QMap<QString, QString> MessageReader::readText(qsizetype end) {
    QMap<QString, QString> entries;
    int read = 0;
    // Every string read counts toward the limit, skipped ones included. On leaving, pos sits at
    // end, or earlier when the limit stopped the reading, or just after the length byte of a
    // string that overruns end.
    while (pos < end && read < dns::maxTxtEntries) {
        const quint8 length = byte();
        if (pos + length > end)
            break;
        if (pos + length > data.size())
            truncatedMessage();
        const QString text = QString::fromUtf8(data.sliced(pos, length));
        pos += length;
        ++read;
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        if (equals > 0)
            entries.insert(text.left(equals), text.mid(equals + 1));
    }
    return entries;
}

}  // namespace velorin
