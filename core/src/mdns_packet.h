#pragma once

// Reading and writing DNS messages as multicast DNS uses them. The writer never
// compresses names; the reader accepts compressed names whose pointers only go back.
// Every failure of the reader is a FormatError with one of the texts "Truncated
// message", "Truncated name", "Name too long", "Name points forward" or "Record
// overruns".

#include "util/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <utility>

namespace velorin {

namespace dns {
constexpr quint16 typeA = 1;
constexpr quint16 typePtr = 12;
constexpr quint16 typeTxt = 16;
constexpr quint16 typeSrv = 33;
constexpr quint16 typeAny = 255;
constexpr quint16 classIn = 1;
// Class IN with the cache-flush bit: a unique record that replaces what caches hold.
constexpr quint16 classInFlush = 0x8001;
constexpr quint16 flagResponse = 0x8000;
constexpr quint16 flagsAuthoritativeResponse = 0x8400;
constexpr int headerSize = 12;
// The longest encoded name (length bytes included) and the most labels in one name.
constexpr int maxNameLength = 255;
constexpr int maxLabels = 127;
// TXT data keeps at most this many strings of one record.
constexpr int maxTxtEntries = 8;
}  // namespace dns

class MessageWriter {
public:
    void byte(quint8 value) { buffer.append(char(value)); }
    void u16(quint16 value);
    void u32(quint32 value);
    void bytes(QByteArrayView data) { buffer.append(data); }
    // One length byte (the label's UTF-8 length modulo 256) and the UTF-8 bytes for
    // every non-empty label between dots, then a zero byte. Never compressed.
    void name(const QString& dotted);
    // Owner name, type, class, time-to-live, data length, data.
    void record(const QString& owner, quint16 type, quint16 klass, quint32 ttl,
                QByteArrayView data);
    qsizetype size() const { return buffer.size(); }
    QByteArray take() { return std::exchange(buffer, QByteArray()); }

    // The encoded form of one name, as record data.
    static QByteArray encodeName(const QString& dotted);

private:
    QByteArray buffer;
};

class MessageReader {
public:
    // Reads `message` in place: the bytes must outlive the reader.
    explicit MessageReader(QByteArrayView message) : data(message) {}
    explicit MessageReader(QByteArray&&) = delete;

    quint8 byte();
    quint16 u16();
    quint32 u32();
    // A possibly compressed name; labels joined with ".", as written (callers lower-case
    // before comparing).
    QString name();
    // TXT strings up to `end` as key -> value: strings without "=" or starting with it
    // are skipped, a later key overwrites an earlier one, at most dns::maxTxtEntries
    // strings are read and a string running past `end` ends the reading.
    QMap<QString, QString> readText(qsizetype end);

    qsizetype position() const { return pos; }
    void seek(qsizetype position) { pos = position; }
    qsizetype size() const { return data.size(); }

private:
    QByteArrayView data;
    qsizetype pos = 0;
};

}  // namespace velorin
