/*
 * Tests the DNS message writer and reader and the discovery object by feeding hand-built datagrams
 * to MdnsDiscovery::handle. It then checks the announcements emitted, the counters kept
 * (heardSelf, lastHeard, answersTriggered) and the packets built. Packet assembles queries and
 * responses from whole records and writes header counts to match. Channel owns a discovery object
 * whose name and avatar come from lambdas, plus a spy on its announcement signal. Time-dependent
 * tests drive the clock through ManualClock, installed with ScopedClock for the length of the
 * test.
 */
#include "discovery_mdns.h"
#include "mdns_packet.h"

#include "app_log.h"
#include "test_support.h"
#include "util/clock.h"

#include <QSignalSpy>
#include <QTest>

using namespace velorin;

namespace {

// Shaped like a peer id of 40 characters. The packets built by questionPacket and answerPacket
// name this instance, and handle recognises it as our own.
const QString ownId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString otherId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// The owner name of the service PTR records. instanceOf prefixes an id to it to form an instance
// name.
const QString service = QStringLiteral("_velorin._tcp.local");

QString instanceOf(const QString& id) {
    return id + QStringLiteral("._velorin._tcp.local");
}

// Formats n as 40 zero-padded hex digits; for example, 20 becomes 38 zeros followed by "14". This
// gives distinct, well-formed peer ids.
QString idNumber(int n) {
    return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0'));
}

QByteArray bytesOf(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Writes TXT strings, each behind a one-byte length. A string must fit in 255 bytes for its length
// byte to be right.
QByteArray txt(const QList<QByteArray>& strings) {
    QByteArray out;
    for (const QByteArray& s : strings) {
        out.append(char(s.size()));
        out.append(s);
    }
    return out;
}

// SRV record data: priority and weight zero, then the port and the target name, written without
// compression.
QByteArray srvData(quint16 port, const QString& target) {
    MessageWriter w;
    w.u16(0);
    w.u16(0);
    w.u16(port);
    w.name(target);
    return w.take();
}

// A DNS message made of whole records; the counts are written from what was added.
class Packet {
public:
    // Defaults to authoritative-response flags. Passing 0 builds a query instead.
    explicit Packet(quint16 flags = dns::flagsAuthoritativeResponse) : flags(flags) {}

    Packet& question(const QString& name, quint16 type) {
        questions.name(name);
        questions.u16(type);
        questions.u16(dns::classIn);
        ++questionCount;
        return *this;
    }
    // Every record uses the cache-flush class, including PTR records, and every record is counted
    // as an answer. The authority and additional counts therefore stay zero.
    Packet& record(const QString& owner, quint16 type, quint32 ttl, const QByteArray& data) {
        records.record(owner, type, dns::classInFlush, ttl, data);
        ++recordCount;
        return *this;
    }
    Packet& ptr(const QString& id, quint32 ttl = 120) {
        return record(service, dns::typePtr, ttl, MessageWriter::encodeName(instanceOf(id)));
    }
    Packet& srv(const QString& id, quint16 port, quint32 ttl = 120) {
        return record(instanceOf(id), dns::typeSrv, ttl, srvData(port, id + ".local"));
    }
    Packet& text(const QString& id, const QList<QByteArray>& strings, quint32 ttl = 120) {
        return record(instanceOf(id), dns::typeTxt, ttl, txt(strings));
    }
    // Writes the 12-byte header with id 0 and the two counts, then the questions, then the
    // records.
    QByteArray bytes() {
        MessageWriter w;
        w.u16(0);
        w.u16(flags);
        w.u16(questionCount);
        w.u16(recordCount);
        w.u16(0);
        w.u16(0);
        QByteArray out = w.take();
        QByteArray q = questions.take();
        QByteArray r = records.take();
        return out + q + r;
    }

private:
    quint16 flags;
    MessageWriter questions;
    MessageWriter records;
    int questionCount = 0;
    int recordCount = 0;
};

// A query with flags 0 and one question for name, class IN, of PTR type unless another type is
// given.
QByteArray queryFor(const QString& name, quint16 type = dns::typePtr) {
    return Packet(0).question(name, type).bytes();
}

// The lambdas capture this, so a name or avatar changed after construction shows up in the next
// txtData or answerPacket. spy is declared after mdns because members are built in declaration
// order and the spy connects to the constructed object.
struct Channel {
    QString name = QStringLiteral("Lan");
    std::optional<QString> avatar;
    MdnsDiscovery mdns{ownId, 41000, [this] { return name; }, [this] { return avatar; },
                       QStringLiteral("0.14.4")};
    QSignalSpy spy{&mdns, &MdnsDiscovery::announcement};

    // Unpacks the first argument of each recorded signal, in emission order.
    QList<Announcement> heard() const {
        QList<Announcement> out;
        for (const auto& args : spy)
            out.append(args.at(0).value<Announcement>());
        return out;
    }
};

// The datagram sender used by most tests. Parsed announcements are expected to carry this address.
const QHostAddress source(QStringLiteral("10.0.0.7"));

}  // namespace

class TestMdns : public QObject {
    Q_OBJECT

private slots:
    // Each label is written as a length byte followed by its bytes, and the name ends with a zero
    // byte. The trailing dot in "ab.c." adds no empty label. Numbers are written big-endian.
    void writerEncodesNamesWithoutCompression() {
        MessageWriter w;
        w.name(QStringLiteral("ab.c."));
        w.u16(0x1234);
        w.u32(0xdeadbeef);
        QCOMPARE(w.take(), bytesOf({2, 'a', 'b', 1, 'c', 0, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef}));
        // A label is written with its UTF-8 length.
        QCOMPARE(MessageWriter::encodeName(QStringLiteral("é")), bytesOf({2, 0xc3, 0xa9, 0}));
        QCOMPARE(MessageWriter::encodeName(QString()), bytesOf({0}));
    }

    // The query has a header with one question and one answer. The question asks for the service
    // PTR in class IN. The answer is our own PTR as a known answer, in plain class IN with TTL
    // 120, whose data is our instance name.
    void questionPacketLayout() {
        Channel c;
        const QByteArray serviceBytes = MessageWriter::encodeName(service);
        const QByteArray instanceBytes = MessageWriter::encodeName(instanceOf(ownId));
        QByteArray expected = bytesOf({0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0});
        expected += serviceBytes + bytesOf({0, 12, 0, 1});
        expected += serviceBytes + bytesOf({0, 12, 0, 1, 0, 0, 0, 120});
        expected += bytesOf({0, int(instanceBytes.size())}) + instanceBytes;
        QCOMPARE(c.mdns.questionPacket(), expected);
    }

    void answerPacketLayout_data() {
        QTest::addColumn<bool>("bye");
        QTest::newRow("announce") << false;
        QTest::newRow("goodbye") << true;
    }

    // Flags 0x8400 mark an authoritative response. The PTR answer uses plain class IN, while the
    // SRV and TXT additional records use the cache-flush class. A goodbye sets every TTL to 0. The
    // TXT record ends the packet, which is why the last mid() has no length.
    void answerPacketLayout() {
        QFETCH(bool, bye);
        Channel c;
        c.avatar = QStringLiteral("abcdef12");
        const QByteArray packet = c.mdns.answerPacket(bye);
        const quint32 ttl = bye ? 0 : 120;
        MessageReader r(packet);
        QCOMPARE(r.u16(), 0);
        QCOMPARE(r.u16(), 0x8400);
        QCOMPARE(r.u16(), 0);  // questions
        QCOMPARE(r.u16(), 1);  // answers
        QCOMPARE(r.u16(), 0);  // authority
        QCOMPARE(r.u16(), 2);  // additional: SRV, TXT, no A record without addresses

        QCOMPARE(r.name(), service);
        QCOMPARE(r.u16(), dns::typePtr);
        QCOMPARE(r.u16(), dns::classIn);
        QCOMPARE(r.u32(), ttl);
        const QByteArray instanceBytes = MessageWriter::encodeName(instanceOf(ownId));
        QCOMPARE(r.u16(), instanceBytes.size());
        QCOMPARE(r.name(), instanceOf(ownId));

        QCOMPARE(r.name(), instanceOf(ownId));
        QCOMPARE(r.u16(), dns::typeSrv);
        QCOMPARE(r.u16(), dns::classInFlush);
        QCOMPARE(r.u32(), ttl);
        const QByteArray srv = srvData(41000, ownId + ".local");
        QCOMPARE(r.u16(), srv.size());
        // The SRV data is compared as raw bytes, then the reader seeks past it to reach the TXT
        // record.
        QCOMPARE(packet.mid(r.position(), srv.size()), srv);
        r.seek(r.position() + srv.size());

        QCOMPARE(r.name(), instanceOf(ownId));
        QCOMPARE(r.u16(), dns::typeTxt);
        QCOMPARE(r.u16(), dns::classInFlush);
        QCOMPARE(r.u32(), ttl);
        const QByteArray expectedTxt = txt({"n=Lan", "av=abcdef12", "ver=0.14.4"});
        QCOMPARE(r.u16(), expectedTxt.size());
        QCOMPARE(packet.mid(r.position()), expectedTxt);
        // Written names are never compressed.
        QVERIFY(!packet.contains(char(0xc0)));
    }

    // With a version set, "ver=" ends every row. "av=" appears only when an avatar is given. "n="
    // appears only when it fits in one 255-byte string: in "two-byte letters", 127 letters of two
    // UTF-8 bytes make 254 bytes, and with "n=" that is 256, so the name is left out.
    void txtData_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no avatar") << "Lan"
                                   << "" << txt({"n=Lan", "ver=0.14.4"});
        QTest::newRow("utf-8 name") << "Lê Văn"
                                    << "ab" << txt({"n=Lê Văn", "av=ab", "ver=0.14.4"});
        // "n=" + 253 bytes is exactly 255 and still fits; one more byte does not.
        QTest::newRow("255 bytes")
            << QString(253, 'x') << "" << txt({"n=" + QByteArray(253, 'x'), "ver=0.14.4"});
        QTest::newRow("name too long") << QString(254, 'x') << "ab" << txt({"av=ab", "ver=0.14.4"});
        QTest::newRow("two-byte letters")
            << QString(127, QChar(0x00e9)) << "" << txt({"ver=0.14.4"});
    }

    void txtData() {
        QFETCH(QString, name);
        QFETCH(QString, avatar);
        QFETCH(QByteArray, expected);
        Channel c;
        c.name = name;
        if (!avatar.isEmpty())
            c.avatar = avatar;
        QCOMPARE(c.mdns.txtData(), expected);
    }

    // With no name, no avatar and an empty version, the TXT data is one empty string, that is a
    // single zero byte, rather than nothing at all.
    void txtDataWithNothingIsOneZeroByte() {
        MdnsDiscovery empty(
            ownId, 1, [] { return QString(); }, [] { return std::optional<QString>(); }, QString());
        QCOMPARE(empty.txtData(), bytesOf({0}));
    }

    void readerFollowsBackwardPointers() {
        // "local" at 0, then "_tcp" + pointer to it at 7, then a name that is only a
        // pointer to 7, then a plain byte to show where reading stopped.
        const QByteArray data =
            bytesOf({5, 'l', 'o', 'c', 'a', 'l', 0, 4, '_', 't', 'c', 'p', 0xc0, 0, 0xc0, 7, 9});
        MessageReader r(data);
        QCOMPARE(r.name(), QStringLiteral("local"));
        // After a name that ends in a pointer, the position sits just past the two pointer bytes,
        // not at the data the pointer names: 14 here and then 16.
        QCOMPARE(r.position(), 7);
        QCOMPARE(r.name(), QStringLiteral("_tcp.local"));
        QCOMPARE(r.position(), 14);
        QCOMPARE(r.name(), QStringLiteral("_tcp.local"));
        QCOMPARE(r.position(), 16);
        QCOMPARE(r.byte(), 9);
    }

    // A pointer must point strictly before its own position, so a pointer to itself at offset 2
    // and a forward pointer both fail. 128 one-byte labels or four full 63-byte labels break the
    // length limits. Any name that runs off the end, including half a pointer or empty input,
    // reports "Truncated name".
    void readerFailures_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("error");

        QTest::newRow("pointer to itself")
            << bytesOf({1, 'a', 0xc0, 2}) << 2 << "Name points forward";
        QTest::newRow("pointer forward")
            << bytesOf({0xc0, 2, 1, 'a', 0}) << 0 << "Name points forward";
        QByteArray labels128;
        for (int i = 0; i < 128; ++i)
            labels128 += bytesOf({1, 'x'});
        labels128 += bytesOf({0});
        QTest::newRow("128 labels") << labels128 << 0 << "Name too long";
        QByteArray long4 = QByteArray(1, char(63)) + QByteArray(63, 'a');
        QTest::newRow("256 bytes")
            << long4 + long4 + long4 + long4 + bytesOf({0}) << 0 << "Name too long";
        QTest::newRow("label past end") << bytesOf({5, 'a', 'b'}) << 0 << "Truncated name";
        QTest::newRow("no terminator") << bytesOf({1, 'a'}) << 0 << "Truncated name";
        QTest::newRow("half pointer") << bytesOf({1, 'a', 0, 0xc0}) << 3 << "Truncated name";
        QTest::newRow("empty") << QByteArray() << 0 << "Truncated name";
    }

    void readerFailures() {
        QFETCH(QByteArray, data);
        QFETCH(int, start);
        QFETCH(QString, error);
        MessageReader r(data);
        r.seek(start);
        try {
            r.name();
            QFAIL("name() accepted a malformed name");
        } catch (const FormatError& e) {
            QCOMPARE(errorText(e), error);
        }
    }

    void readerLimitsAreInclusive() {
        // 127 labels of one byte: 254 bytes plus the terminator is the longest name.
        QByteArray data;
        for (int i = 0; i < 127; ++i)
            data += bytesOf({1, 'x'});
        data += bytesOf({0});
        MessageReader r(data);
        // The 127 single letters are joined by 126 dots, giving 253 characters.
        QCOMPARE(r.name().size(), 127 * 2 - 1);
    }

    // u16 reads big-endian. With one byte left, the second u16 throws "Truncated message" rather
    // than reading a partial value.
    void readerNumbersTruncate() {
        const QByteArray data = bytesOf({1, 2, 3});
        MessageReader r(data);
        QCOMPARE(r.u16(), 0x0102);
        try {
            r.u16();
            QFAIL("read past the end");
        } catch (const FormatError& e) {
            QCOMPARE(errorText(e), QStringLiteral("Truncated message"));
        }
    }

    // readText reads length-prefixed strings up to end and splits each at its first '='. Strings
    // with no '=' or an empty key are skipped, and a repeated key keeps its last value. Only the
    // first eight of nine strings are kept. An empty string is skipped, and a string that crosses
    // end stops reading.
    void readText_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("end");
        QTest::addColumn<QStringList>("expected");  // key=value pairs, sorted by key
        auto all = [](const QByteArray& d) { return int(d.size()); };
        QByteArray d = txt({"n=A", "=x", "plain", "v=1=2", "n=B"});
        QTest::newRow("skip and overwrite") << d << all(d) << QStringList{"n=B", "v=1=2"};
        d = txt({"n="});
        QTest::newRow("empty value") << d << all(d) << QStringList{"n="};
        d = txt({"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8", "i=9"});
        QTest::newRow("eight strings at most")
            << d << all(d) << QStringList{"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8"};
        d = txt({"a=1", "b=2"});
        QTest::newRow("string past the end stops") << d << all(d) - 1 << QStringList{"a=1"};
        d = bytesOf({0, 3, 'a', '=', '1'});
        QTest::newRow("empty string") << d << all(d) << QStringList{"a=1"};
        d = bytesOf({4, 'n', '=', 0xff, 'x'});
        QTest::newRow("malformed utf-8 replaced")
            << d << all(d) << QStringList{QStringLiteral("n=\ufffdx")};
    }

    void readText() {
        QFETCH(QByteArray, data);
        QFETCH(int, end);
        QFETCH(QStringList, expected);
        MessageReader r(data);
        const auto map = r.readText(end);
        QStringList got;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            got << it.key() + "=" + it.value();
        QCOMPARE(got, expected);
    }

    // One response with PTR, SRV, TXT and A records yields one announcement. The name loses its
    // tab and newline, the version loses its leading space, and the address comes from the
    // datagram source rather than the A record.
    void parseTurnsResponsesIntoAnnouncements() {
        Channel c;
        const QByteArray packet =
            Packet()
                .ptr(otherId)
                .srv(otherId, 42000)
                .text(otherId, {"n=\tHà Nội\n", "av=ab12", "ver= 0.15.0"})
                .record(otherId + ".local", dns::typeA, 120, bytesOf({10, 9, 9, 9}))
                .bytes();
        c.mdns.handle(packet, source);
        QCOMPARE(c.spy.size(), 1);
        const Announcement a = c.heard().first();
        QCOMPARE(a.id, otherId);
        QCOMPARE(a.name, QStringLiteral("Hà Nội"));
        QCOMPARE(a.avatarHash, std::optional<QString>(QStringLiteral("ab12")));
        QCOMPARE(a.version, std::optional<QString>(QStringLiteral("0.15.0")));
        QCOMPARE(a.address, source);  // never the A record
        QCOMPARE(a.port, 42000);
        QVERIFY(!a.bye);
        QVERIFY(!c.mdns.heardSelf());
    }

    // An SRV record with a nonzero port is what produces an announcement. PTR and TXT alone give
    // none, port 0 gives none, and a goodbye with TTL 0 gives one marked bye. Avatar hashes of 64
    // characters are kept and 65 are dropped. An instance that is not a peer id, or that belongs
    // to another service, is ignored.
    void parseOutcomes_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("records");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hasAvatar");
        QTest::addColumn<bool>("bye");

        QTest::newRow("goodbye") << Packet().ptr(otherId, 0).srv(otherId, 1, 0).bytes() << 1 << ""
                                 << false << true;
        QTest::newRow("srv only") << Packet().srv(otherId, 7).bytes() << 1 << "" << false << false;
        QTest::newRow("no srv") << Packet().ptr(otherId).text(otherId, {"n=A"}).bytes() << 0 << ""
                                << false << false;
        QTest::newRow("port 0") << Packet().srv(otherId, 0).bytes() << 0 << "" << false << false;
        QTest::newRow("name n= only")
            << Packet().srv(otherId, 7).text(otherId, {"n="}).bytes() << 1 << "" << false << false;
        QTest::newRow("no n") << Packet().srv(otherId, 7).text(otherId, {"av=ab"}).bytes() << 1
                              << "" << true << false;
        QTest::newRow("avatar of 64")
            << Packet().srv(otherId, 7).text(otherId, {"av=" + QByteArray(64, 'a')}).bytes() << 1
            << "" << true << false;
        QTest::newRow("avatar of 65")
            << Packet().srv(otherId, 7).text(otherId, {"av=" + QByteArray(65, 'a')}).bytes() << 1
            << "" << false << false;
        QTest::newRow("string starting with =")
            << Packet().srv(otherId, 7).text(otherId, {"=n=X", "n=Y"}).bytes() << 1 << "Y" << false
            << false;
        QTest::newRow("not a peer id")
            << Packet().srv(QStringLiteral("printer"), 7).bytes() << 0 << "" << false << false;
        QTest::newRow("other service") << Packet()
                                              .record(otherId + "._other._tcp.local", dns::typeSrv,
                                                      120, srvData(7, otherId + ".local"))
                                              .bytes()
                                       << 0 << "" << false << false;
        // Removing the last byte makes the only record overrun the datagram, so nothing is
        // emitted. Extra bytes after the counted records, in contrast, are ignored.
        QTest::newRow("record overruns")
            << Packet().srv(otherId, 7).bytes().chopped(1) << 0 << "" << false << false;
        QByteArray overrun = Packet().srv(otherId, 7).bytes();
        overrun += overrun.mid(12);  // a second record beyond the counts is ignored
        QTest::newRow("trailing bytes") << overrun << 1 << "" << false << false;
        // A header shorter than 12 bytes produces nothing.
        QTest::newRow("truncated header") << bytesOf({0, 0, 0x84}) << 0 << "" << false << false;
    }

    void parseOutcomes() {
        QFETCH(QByteArray, packet);
        QFETCH(int, records);
        QFETCH(QString, name);
        QFETCH(bool, hasAvatar);
        QFETCH(bool, bye);
        Channel c;
        c.mdns.handle(packet, source);
        QCOMPARE(c.spy.size(), records);
        if (records) {
            const Announcement a = c.heard().first();
            QCOMPARE(a.name, name);
            QCOMPARE(a.avatarHash.has_value(), hasAvatar);
            QCOMPARE(a.bye, bye);
        }
    }

    void upperCaseIdsInNamesAreLowered() {
        // Names compare after lower-casing, so an id written in upper case is found.
        Channel c;
        c.mdns.handle(Packet()
                          .record(otherId.toUpper() + "._VELORIN._TCP.LOCAL", dns::typeSrv, 120,
                                  srvData(9, "h.local"))
                          .bytes(),
                      source);
        QCOMPARE(c.spy.size(), 1);
        QCOMPARE(c.heard().first().id, otherId);
    }

    void compressedResponse() {
        // The owner of the SRV record points back at the PTR's data.
        Channel c;
        QByteArray packet = bytesOf({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0});
        const int serviceAt = int(packet.size());
        packet += MessageWriter::encodeName(service);
        packet += bytesOf({0, 12, 0, 1, 0, 0, 0, 120});
        // An rdlength of 43 covers the 40-character label with its length byte (41 bytes) plus a
        // two-byte pointer to the service name.
        packet += bytesOf({0, 43});
        const int instanceAt = int(packet.size());
        packet += char(40) + otherId.toLatin1() + bytesOf({0xc0, serviceAt});
        // The SRV record: its owner is a pointer to the instance name, type 33, class 0x8001
        // (flush bit plus IN), TTL 120, then 8 data bytes holding priority 0, weight 0, port
        // 0x1f90 = 8080, and a target that points back at the instance.
        packet += bytesOf({0xc0, instanceAt, 0, 33, 0x80, 1, 0,    0,    0,    120,
                           0,    8,          0, 0,  0,    0, 0x1f, 0x90, 0xc0, instanceAt});
        c.mdns.handle(packet, source);
        QCOMPARE(c.spy.size(), 1);
        QCOMPARE(c.heard().first().port, 8080);
    }

    void atMostSixteenInstancesPerPacket() {
        // Twenty PTR records first, then the twenty SRV records: the first 16 instances
        // still get their ports.
        Packet p;
        for (int i = 1; i <= 20; ++i)
            p.ptr(idNumber(i));
        for (int i = 1; i <= 20; ++i)
            p.srv(idNumber(i), quint16(1000 + i));
        Channel c;
        c.mdns.handle(p.bytes(), source);
        // Only ids 1 to 16 are announced, in the order their PTRs came. Ids 17 to 20 get no
        // announcement even though their SRV records are present.
        QCOMPARE(c.spy.size(), 16);
        const auto heard = c.heard();
        for (int i = 0; i < 16; ++i)
            QCOMPARE(heard[i].id, idNumber(i + 1));
    }

    // Our own answer packet is recognised by its instance name. It emits nothing and only sets
    // heardSelf.
    void ownInstanceSetsHeardSelf() {
        Channel c;
        c.mdns.handle(c.mdns.answerPacket(), source);
        QCOMPARE(c.spy.size(), 0);
        QVERIFY(c.mdns.heardSelf());
    }

    // A 9001-byte datagram is not parsed, and an 8997-byte junk datagram fails to parse, yet both
    // set lastHeard to the current clock time. The clock moves 5 s before each so the update is
    // visible.
    void oversizedAndMalformedDatagramsOnlyCountAsHeard() {
        ManualClock clock;
        ScopedClock scoped(clock);
        Channel c;
        clock.advanceMs(5000);
        QByteArray big = Packet().srv(otherId, 7).bytes();
        big += QByteArray(9001 - big.size(), '\0');
        c.mdns.handle(big, source);
        QCOMPARE(c.spy.size(), 0);
        QCOMPARE(c.mdns.lastHeard(), clock.nowMs());
        clock.advanceMs(5000);
        c.mdns.handle(QByteArray(9000 - 3, 'x'), source);
        QCOMPARE(c.mdns.lastHeard(), clock.nowMs());
        QCOMPARE(c.spy.size(), 0);
        // Exactly 9000 bytes are still read.
        QByteArray fits = Packet().srv(otherId, 7).bytes();
        fits += QByteArray(9000 - fits.size(), '\0');
        c.mdns.handle(fits, source);
        QCOMPARE(c.spy.size(), 1);
    }

    void malformedPacketEmitsNothingGathered() {
        // A good record followed by a truncated one: the packet is dropped whole.
        Channel c;
        QByteArray packet = Packet().srv(otherId, 7).srv(idNumber(5), 8).bytes();
        c.mdns.handle(packet.chopped(3), source);
        QCOMPARE(c.spy.size(), 0);
    }

    // Only a query asking for the service, by PTR or ANY type and compared without case, triggers
    // an answer. The response flag suppresses it, and so does a known answer naming our own
    // instance. A known answer naming another peer does not.
    void answersQuestions_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("answers");
        QTest::newRow("ptr question") << queryFor(service) << 1;
        QTest::newRow("any question") << queryFor(service, dns::typeAny) << 1;
        QTest::newRow("upper-case question") << queryFor(service.toUpper()) << 1;
        QTest::newRow("other service") << queryFor("_http._tcp.local") << 0;
        QTest::newRow("srv question") << queryFor(service, dns::typeSrv) << 0;
        QTest::newRow("response flag")
            << Packet(0x8000).question(service, dns::typePtr).bytes() << 0;
        QTest::newRow("own instance as known answer")
            << Packet(0).question(service, dns::typePtr).ptr(ownId).bytes() << 0;
        QTest::newRow("another instance as known answer")
            << Packet(0).question(service, dns::typePtr).ptr(otherId).bytes() << 1;
    }

    void answersQuestions() {
        QFETCH(QByteArray, packet);
        QFETCH(int, answers);
        Channel c;
        c.mdns.handle(packet, source);
        QCOMPARE(c.mdns.answersTriggered(), answers);
    }

    // Our own query is recognised as ours, so it sets heardSelf and triggers no answer.
    void ownQueryNeverTriggersAnAnswer() {
        Channel c;
        c.mdns.handle(c.mdns.questionPacket(), source);
        QCOMPARE(c.mdns.answersTriggered(), 0);
        QVERIFY(c.mdns.heardSelf());
    }

    void answerRateLimits_data() {
        // Questions as (ms since the previous question, sender); expected answers.
        QTest::addColumn<QList<int>>("gaps");
        QTest::addColumn<QStringList>("senders");
        QTest::addColumn<int>("answers");
        // The same sender is answered again after 5 s but not after 3 s. A second sender 400 ms
        // after an answer is refused, but 1 s later it is answered. A refused question leaves the
        // wait counting from the last answer, so 3 s + 2 s = 5 s passes. A clock moved back 60 s
        // does not block the next answer.
        QTest::newRow("same sender 3 s apart") << QList<int>{0, 3000} << QStringList{"a", "a"} << 1;
        QTest::newRow("same sender 5 s apart") << QList<int>{0, 5000} << QStringList{"a", "a"} << 2;
        QTest::newRow("two senders in one second")
            << QList<int>{0, 400} << QStringList{"a", "b"} << 1;
        QTest::newRow("two senders 1 s apart") << QList<int>{0, 1000} << QStringList{"a", "b"} << 2;
        QTest::newRow("refused question does not restart the wait")
            << QList<int>{0, 3000, 2000} << QStringList{"a", "a", "a"} << 2;
        QTest::newRow("clock set back") << QList<int>{0, -60000} << QStringList{"a", "a"} << 2;
    }

    void answerRateLimits() {
        QFETCH(QList<int>, gaps);
        QFETCH(QStringList, senders);
        QFETCH(int, answers);
        ManualClock clock;
        ScopedClock scoped(clock);
        Channel c;
        const QHash<QString, QHostAddress> addresses{{"a", QHostAddress("10.0.0.1")},
                                                     {"b", QHostAddress("10.0.0.2")}};
        // Each gap is applied before its question, so the first question is asked at the start
        // time.
        for (int i = 0; i < gaps.size(); ++i) {
            clock.advanceMs(gaps[i]);
            c.mdns.handle(queryFor(service), addresses.value(senders[i]));
        }
        QCOMPARE(c.mdns.answersTriggered(), answers);
    }

    void senderTableIsEmptiedPastItsLimit() {
        ManualClock clock;
        ScopedClock scoped(clock);
        Channel c;
        auto sender = [](int i) { return QHostAddress(quint32(0x0a000000 + i)); };
        // 514 senders one second apart: the table held 513 entries at the last answer
        // and was emptied then.
        for (int i = 0; i < 514; ++i) {
            c.mdns.handle(queryFor(service), sender(i));
            clock.advanceMs(1000);
        }
        QCOMPARE(c.mdns.answersTriggered(), 514);
        // Sender 512 was answered 2 s ago, before the table was emptied: answered again.
        c.mdns.handle(queryFor(service), sender(512));
        QCOMPARE(c.mdns.answersTriggered(), 515);
        // Sender 513 was answered after it: still refused.
        clock.advanceMs(1000);
        c.mdns.handle(queryFor(service), sender(513));
        QCOMPARE(c.mdns.answersTriggered(), 515);
    }

    // After stop(), handle still accepts a valid SRV response without throwing but emits no
    // announcement.
    void nothingIsEmittedAfterStop() {
        Channel c;
        c.mdns.stop();
        c.mdns.handle(Packet().srv(otherId, 7).bytes(), source);
        QCOMPARE(c.spy.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMdns)
#include "test_mdns.moc"
