// The mDNS packet reader and the browser behind it. Byte 0 chooses the mode:
//   even: the rest is one datagram to port 5353, handled as the node handles it;
//   odd:  the rest is read with MessageReader directly: names, numbers and TXT data at
//         positions the input chooses.
// A malformed packet is dropped whole; a good one gives at most 16 announcements of
// other nodes, each with a usable port and cleaned texts. The reader fails only with its
// FormatError and never reads outside the message.

#include "discovery_mdns.h"
#include "mdns_packet.h"
#include "protocol.h"
#include "util/clock.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace velorin;

namespace {

// Stops the run with the broken condition named, so that a finding says what broke.
#define check(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

const QString ownId = QString(40, QLatin1Char('a'));
const QHostAddress from(QStringLiteral("192.168.7.23"));

struct Fixture {
    ManualClock clock;
    ScopedClock scoped{clock};
    MdnsDiscovery own{ownId, 45822, [] { return QStringLiteral("Chính mình"); },
                      [] { return std::optional<QString>(); }, QStringLiteral("0.14.4")};
    std::vector<Announcement> heard;

    Fixture() {
        QObject::connect(&own, &MdnsDiscovery::announcement,
                         [this](const Announcement& a) { heard.push_back(a); });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void readDirectly(QByteArrayView message) {
    MessageReader reader(message);
    qsizetype step = 0;
    try {
        while (step < message.size()) {
            const quint8 op = quint8(message[step++]);
            const qsizetype before = reader.position();
            switch (op % 5) {
                case 0: {
                    // At most 255 bytes on the wire; each byte gives at most one character
                    // (an invalid one gives a replacement character).
                    const QString name = reader.name();
                    check(name.size() <= dns::maxNameLength);
                    break;
                }
                case 1:
                    reader.u16();
                    break;
                case 2:
                    reader.u32();
                    break;
                case 3: {
                    const QMap<QString, QString> txt =
                        reader.readText(std::min<qsizetype>(before + op, message.size()));
                    check(txt.size() <= dns::maxTxtEntries);
                    break;
                }
                default:
                    reader.seek(std::min<qsizetype>(op, message.size()));
                    break;
            }
            check(reader.position() >= 0 && reader.position() <= message.size());
        }
    } catch (const FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] & 1) {
        readDirectly(input);
        return 0;
    }

    Fixture& f = fixture();
    // Past every quiet period, so a question may be answered (no socket: nothing is sent).
    f.clock.advanceMs(MdnsDiscovery::perSenderQuietMs + 1);
    f.heard.clear();
    f.own.handle(input, from);
    check(f.heard.size() <= size_t(MdnsDiscovery::maxInstances));
    for (const Announcement& a : f.heard) {
        check(isPeerId(a.id) && a.id != ownId);
        check(a.port >= 1 && a.port <= 65535);
        check(a.address == from);
        check(a.name.size() <= maxDisplayNameLength);
        check(!a.version || a.version->size() <= maxDisplayNameLength);
        check(!a.avatarHash || (!a.avatarHash->isEmpty() && a.avatarHash->size() <= 64));
    }
    // The delayed answers find no socket and end.
    QCoreApplication::processEvents();
    return 0;
}
