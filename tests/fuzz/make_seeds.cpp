// Writes the seed corpus of every fuzz target into <root>/<target>/, from the engine's own
// encoders, so that each run starts from real inputs: hellos, control messages, sealed
// frames, announcements, mDNS packets and stored records. Deterministic: fixed keys, ids
// and times, so that a regenerated corpus only changes when a format does.
//
//   fuzz_seeds <root>     (scripts/fuzz --seeds writes tests/fuzz/corpus)

#include "discovery.h"
#include "discovery_mdns.h"
#include "groups.h"
#include "identity.h"
#include "mdns_packet.h"
#include "models.h"
#include "protocol.h"
#include "secure_channel.h"
#include "settings.h"
#include "util/crypto.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdio>
#include <optional>

using namespace velorin;

namespace {

QString root;

// Builds <root>/<target>/<name>, creating the folder as needed and truncating any older seed of
// that name; a failed open or a short write stops the whole run with status 1 instead of going on
// to the next seed.
void write(const char* target, const char* name, const QByteArray& bytes) {
    const QString dir = root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

QByteArray byte(quint8 value) {
    return QByteArray(1, char(value));
}

// One record of the multi-record inputs: a byte, a big-endian 16-bit length, the bytes.
QByteArray record(quint8 op, const QByteArray& bytes) {
    // The length header is taken from the full size before the content is cut to 0xffff bytes; for
    // the 300-byte chunk body that gives 0x01 0x2c.
    QByteArray out = byte(op);
    out.append(char(bytes.size() >> 8)).append(char(bytes.size() & 0xff));
    return out + bytes.left(0xffff);
}

// Fixed frame keys for FrameCipher, shared by frameSeeds and decryptSeeds.
const QByteArray keyA(32, '\x0a');
const QByteArray keyB(32, '\x0b');
// The same id names the file offer and heads the chunk frames, so a chunk refers to an offered
// file.
const QString fileId = QStringLiteral("6f1c1e62-8a54-4f0c-9a0e-3c8b9f1d2a47");
// Bare uuid; recordSeeds prefixes "g_" to make the chat id, which matches the group chat file
// fuzz_records writes.
const QString groupId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Fixed seeds give the same identity on every call, so ids agree across all seed sets.
std::shared_ptr<Identity> alice() {
    return Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x22'), "Người gửi");
}
std::shared_ptr<Identity> bob() {
    return Identity::fromSeeds(QByteArray(32, '\x33'), QByteArray(32, '\x44'), "Bob");
}

// One message of each kind, reused by the frame, JSON, decrypt and record seeds; the relay queue
// seed takes only the first.
QList<Json> controlMessages() {
    const QString peer = bob()->id();
    QList<Json> out;
    out.append(Json{{"t", "msg"},
                    {"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                    {"ts", 1800000000000},
                    {"text", "Xin chào 👋"}});
    out.append(Json{{"t", "ack"}, {"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}});
    out.append(Json{{"t", "recall"}, {"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}});
    out.append(Json{{"t", "ping"}});
    out.append(Json{{"t", "file-offer"},
                    {"id", ustr(fileId)},
                    {"name", "báo cáo.pdf"},
                    {"size", 123456},
                    {"sha", QString(64, QLatin1Char('e')).toStdString()}});
    out.append(Json{{"t", "group-sync"}, {"groups", Json::array()}, {"peer", ustr(peer)}});
    return out;
}

void frameSeeds() {
    const auto a = alice();
    const auto ephemeral = crypto::X25519Key::fromPrivate(QByteArray(32, '\x55'));
    const QByteArray hello =
        encodeFrame(encodeJson(makeHello(*a, std::nullopt, ephemeral.publicKey())));
    // One cipher seals every frame, so the frames form one ordered stream from a single sender.
    FrameCipher sender(keyA, keyB);
    QByteArray sealed;
    for (const Json& message : controlMessages())
        sealed += sender.sealFrame(controlFrameKind, encodeJson(message));
    // A chunk frame: the file id as header and 300 bytes of content.
    sealed += sender.sealFrame(chunkFrameKind, fileId.toLatin1(), QByteArray(300, 'x'));

    // Byte 0: how the stream is cut; byte 1: lengths kept as they are (even) or clamped.
    write("fuzz_frame_decoder", "hello", byte(7) + byte(0) + hello);
    write("fuzz_frame_decoder", "hello-bytewise", byte(8) + byte(0) + hello);
    write("fuzz_frame_decoder", "sealed-frames", byte(3) + byte(0) + sealed);
    write("fuzz_frame_decoder", "hello-then-frames-clamped", byte(5) + byte(1) + hello + sealed);
    // A length prefix of 0x7fffffff with a single byte after it, a frame far larger than the
    // input.
    write("fuzz_frame_decoder", "too-large",
          byte(1) + byte(0) + QByteArray::fromHex("7fffffff") + "x");
    // Twelve zero bytes, read as a run of zero-length frames.
    write("fuzz_frame_decoder", "empty-frames", byte(2) + byte(0) + QByteArray(12, '\0'));
}

// Unlike frameSeeds, the hello here is plain JSON with no frame around it.
void jsonSeeds() {
    const auto a = alice();
    const auto ephemeral = crypto::X25519Key::fromPrivate(QByteArray(32, '\x55'));
    const QByteArray hello = encodeJson(makeHello(*a, std::nullopt, ephemeral.publicKey()));
    const QByteArray helloAvatar =
        encodeJson(makeHello(*a, QString(64, QLatin1Char('c')), ephemeral.publicKey()));
    // Byte 0 even: a received frame; odd: fields laid over a signed hello.
    write("fuzz_json", "hello", byte(0) + hello);
    write("fuzz_json", "hello-avatar", byte(0) + helloAvatar);
    // Numbers the control seeds control-1 to control-6 in the order controlMessages lists them.
    int n = 0;
    for (const Json& message : controlMessages())
        write("fuzz_json", qPrintable(QStringLiteral("control-%1").arg(++n)),
              byte(0) + encodeJson(message));
    // Leading and trailing spaces plus a bell character, for the name cleaning.
    write("fuzz_json", "overlay-name", byte(1) + encodeJson(Json{{"name", "  Tên\u0007 dài  "}}));
    write("fuzz_json", "overlay-version", byte(1) + encodeJson(Json{{"v", 2}, {"ver", "9.9"}}));
    write("fuzz_json", "overlay-keys", byte(1) + encodeJson(Json{{"eph", "AAAA"}, {"mbox", 1}}));
    // Deep nesting and a number near the top of the double range.
    write("fuzz_json", "nested", byte(0) + QByteArray("{\"a\":[[[[{\"b\":null}]]]],\"c\":1e308}"));
}

void decryptSeeds() {
    // Records: op, 16-bit length, bytes. Odd op: sealed by the fuzzer's sender as kind
    // op >> 1; even op: a received frame as it is. The forged frames below are the real
    // sealed frames of the same keys, so they authenticate in order.
    QByteArray sealedByTarget;
    for (const Json& message : controlMessages())
        sealedByTarget += record(1, encodeJson(message));
    // Op 3 seals as kind 1: the file id followed by 200 bytes.
    sealedByTarget += record(3, fileId.toLatin1() + QByteArray(200, 'd'));
    write("fuzz_decrypt", "sealed-control-and-chunk", sealedByTarget);

    FrameCipher sender(keyA, keyB);
    QByteArray received;
    for (const Json& message : controlMessages())
        received += record(0, sender.sealFrame(controlFrameKind, encodeJson(message)).mid(4));
    received += record(0, sender.sealFrame(chunkFrameKind, fileId.toLatin1(), "data").mid(4));
    write("fuzz_decrypt", "received-frames", received);
    write("fuzz_decrypt", "short-frame", record(0, "tiny") + record(1, "{\"t\":\"ping\"}"));
    // Op 5 asks for kind 2; the record after it seals a JSON array rather than an object.
    write("fuzz_decrypt", "unknown-kind", record(5, "payload") + record(1, "[1,2]"));
}

void announcementSeeds() {
    const QString id = bob()->id();
    // Two nodes with one id but different ports, names and avatar state.
    Discovery plain(
        id, 45822, [] { return QStringLiteral("Bob"); }, [] { return std::optional<QString>(); });
    Discovery avatar(
        id, 45823, [] { return QStringLiteral("Người nhận"); },
        [] { return std::optional<QString>(QString(64, QLatin1Char('c'))); });
    // Byte 0 even: a datagram; odd: fields laid over a valid announcement.
    write("fuzz_announcement", "announce", byte(0) + plain.payload());
    write("fuzz_announcement", "announce-avatar", byte(0) + avatar.payload());
    // payload(true) gives the goodbye form of the announcement.
    write("fuzz_announcement", "bye", byte(0) + plain.payload(true));
    write("fuzz_announcement", "overlay-port", byte(1) + encodeJson(Json{{"port", 70000}}));
    // Written as raw text so the value reaches the parser exactly as the largest unsigned 64-bit
    // number.
    write("fuzz_announcement", "overlay-port-huge",
          byte(1) + QByteArray("{\"port\":18446744073709551615}"));
    write("fuzz_announcement", "overlay-version",
          byte(1) + encodeJson(Json{{"v", 1.0}, {"ver", "x\ty"}}));
    write("fuzz_announcement", "overlay-bye",
          byte(1) + encodeJson(Json{{"bye", "yes"}, {"name", 3}}));
}

void mdnsSeeds() {
    const QString id = bob()->id();
    MdnsDiscovery other(
        id, 45822, [] { return QStringLiteral("Người nhận"); },
        [] { return std::optional<QString>(QString(64, QLatin1Char('c'))); },
        QStringLiteral("0.14.4"));
    // Byte 0 even: a datagram for the browser; odd: operations on the reader.
    write("fuzz_mdns", "answer", byte(0) + other.answerPacket());
    write("fuzz_mdns", "goodbye", byte(0) + other.answerPacket(true));
    write("fuzz_mdns", "question", byte(0) + other.questionPacket());
    // A compressed answer: the SRV owner points back at the PTR target.
    MessageWriter w;
    w.u16(0);
    w.u16(dns::flagsAuthoritativeResponse);
    w.u16(0);
    w.u16(2);
    w.u16(0);
    w.u16(0);
    w.record(MdnsDiscovery::serviceName, dns::typePtr, dns::classIn, 120,
             MessageWriter::encodeName(other.instance()));
    QByteArray packet = w.take();
    // Offset of the instance's first label, found by its length byte 40 followed by the id.
    const int target = int(packet.indexOf(QByteArray(1, char(40)) + id.toLatin1()));
    // 0xc0 followed by one byte is a compression pointer; with one byte the target offset must be
    // below 256.
    packet += QByteArray::fromHex("c0") + char(target);
    // SRV record: type 0x0021, class 1, TTL 0x78 = 120, data length 8, which is priority 0, weight
    // 0, port 0x2710 = 10000 and a two-byte pointer back to the instance name.
    packet += QByteArray::fromHex("00210001000000780008000000002710") + char(0xc0) + char(target);
    write("fuzz_mdns", "answer-compressed", byte(0) + packet);
    // In odd mode every byte of the input is an op: the first seven choose name, u16, u32,
    // readText, seek, name and seek while the reader moves over the same bytes, the answer packet
    // included.
    write("fuzz_mdns", "reader-ops",
          byte(1) + QByteArray::fromHex("00010203040004") + other.answerPacket());
    write("fuzz_mdns", "loop-pointer",
          byte(0) + QByteArray::fromHex("000084000000000100000000c00c000c0001"));
}

void recordSeeds() {
    const auto a = alice();
    const auto b = bob();
    const QString chat = b->id();
    const QString groupChat = QStringLiteral("g_") + groupId;

    Contact contact;
    contact.id = b->id();
    contact.name = QStringLiteral("Bob");
    contact.seen = 1800000000000;
    contact.av = QString(64, QLatin1Char('c'));
    Contact plain;
    plain.id = a->id();
    plain.name = QStringLiteral("Người gửi");
    plain.nv = true;
    // One contact with last-seen time and avatar, one with only a name and the nv flag.
    const QByteArray contacts = encodeJson(Json::array({contact.toJson(), plain.toJson()}));

    ChatItem text;
    text.id = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    text.peer = chat;
    text.ts = 1800000000000;
    text.text = QStringLiteral("Xin chào");
    text.status = MessageStatus::delivered;
    // Copy of the text item with a new id, sent by this node five seconds later, holding a
    // finished file in place of text.
    ChatItem file = text;
    file.id = QStringLiteral("2c5f39cb-3fb2-42e3-994f-1127e4ddb538");
    file.out = true;
    file.ts += 5000;
    file.text.reset();
    file.file = FileInfo{QStringLiteral("ảnh.png"),
                         4096,
                         QString(64, QLatin1Char('e')),
                         QStringLiteral("/tmp/ảnh.png"),
                         FileState::done,
                         0};
    file.status = MessageStatus::sent;
    const QByteArray snapshot = encodeJson(Json::array({text.toJson(), file.toJson()}));
    ChatItem recalled = text;
    recalled.recalled = true;
    recalled.text = QString();
    // Journal of two good lines, a CRLF ending, then an unterminated broken object as the last
    // entry.
    const QByteArray journal =
        encodeJson(file.toJson()) + "\n" + encodeJson(recalled.toJson()) + "\r\n{\"broken\n";

    Json body = Json::object();
    body["id"] = ustr(groupId);
    body["name"] = "Phòng kỹ thuật";
    body["creator"] = ustr(a->id());
    body["members"] = Json::array({Json{{"id", ustr(a->id())}, {"name", "Người gửi"}},
                                   Json{{"id", ustr(b->id())}, {"name", "Bob"}}});
    body["version"] = 1;
    body["by"] = ustr(a->id());
    body["ts"] = 1800000000000;
    const QByteArray bodyText = encodeJson(body);
    // The group body is signed by alice and carries her public key, as a group envelope.
    Envelope envelope{QString::fromUtf8(bodyText), crypto::base64Encode(a->sign(bodyText)),
                      crypto::base64Encode(a->publicKey())};
    const QByteArray groups = encodeJson(Json::array({envelope.toJson()}));

    ChatItem groupText = text;
    groupText.peer = groupChat;
    groupText.author = a->id();
    // A group message that keeps the signed envelope with it.
    groupText.env = envelope;
    const QByteArray groupSnapshot = encodeJson(Json::array({groupText.toJson()}));

    AppSettings settings;
    settings.pinned = {chat};
    settings.blocked = {a->id()};
    settings.reachPolicy = ReachRule::everyone;
    const QByteArray settingsText = encodeJson(settings.toJson());

    // The record byte chooses the file: 0 contacts, 1 groups, 2 removed, 3 settings,
    // 4 snapshot, 5 journal, 6 group snapshot, 7 group journal, 8 relay queue,
    // 9 machine defaults.
    write("fuzz_records", "contacts", record(0, contacts));
    write("fuzz_records", "groups", record(1, groups));
    write("fuzz_records", "removed", record(2, encodeJson(Json::array({ustr(a->id()), 5}))));
    write("fuzz_records", "settings", record(3, settingsText));
    // Machine defaults first, then user settings with a port given as a string and a number in the
    // pinned list.
    write("fuzz_records", "settings-over-defaults",
          record(9, "{\"bridgeHost\":\"relay.example.lan\",\"updateUrl\":\"\"}") +
              record(3, "{\"bridgePort\":\"45900\",\"pinned\":[1]}"));
    write("fuzz_records", "chat", record(4, snapshot) + record(5, journal));
    write("fuzz_records", "chat-journal-only", record(5, journal));
    write("fuzz_records", "chat-damaged",
          record(4, snapshot.left(snapshot.size() / 2)) + record(5, journal));
    write("fuzz_records", "group-chat",
          record(1, groups) + record(6, groupSnapshot) +
              record(7, encodeJson(groupText.toJson()) + "\n"));
    write("fuzz_records", "relay-queue",
          record(8, encodeJson(Json::array({controlMessages().first(), 3}))));
    write("fuzz_records", "everything",
          record(0, contacts) + record(1, groups) + record(3, settingsText) + record(4, snapshot) +
              record(5, journal) + record(6, groupSnapshot));
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the corpus root; otherwise usage is printed and status 2 returned.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus root>\n");
        return 2;
    }
    // Set before any seed function runs, since write builds every path from it.
    root = QString::fromLocal8Bit(argv[1]);
    frameSeeds();
    jsonSeeds();
    decryptSeeds();
    announcementSeeds();
    mdnsSeeds();
    recordSeeds();
    return 0;
}
