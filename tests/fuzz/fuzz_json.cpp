// The JSON codec and the hello check. Byte 0 chooses the mode:
//   even: the rest is one received frame: decodeJson, then the hello check;
//   odd:  the rest is a JSON object whose keys replace those of a correctly signed
//         hello, so the checks behind the signature see arbitrary field values.
// decodeJson may only fail with FormatError, a decoded object must survive a round
// trip, and the hello check may only fail with HandshakeException.

#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "util/crypto.h"

#include <cstdint>
#include <cstdlib>

using namespace velorin;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Fixture {
    std::shared_ptr<Identity> sender =
        Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x22'), "Người gửi");
    std::shared_ptr<Identity> receiver =
        Identity::fromSeeds(QByteArray(32, '\x33'), QByteArray(32, '\x44'), "Người nhận");
    crypto::X25519Key ephemeral = crypto::X25519Key::fromPrivate(QByteArray(32, '\x55'));
    Json hello = makeHello(*sender, QStringLiteral("ab12"), ephemeral.publicKey());
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void checkHello(QByteArrayView frame, bool expectSender) {
    const Fixture& f = fixture();
    try {
        const PeerHello peer = parseHello(frame, f.receiver->id());
        check(isPeerId(peer.peerId));
        check(peer.publicKey.size() == 32 && peer.ephemeralKey.size() == 32);
        check(!peer.name.isEmpty() && peer.name.size() <= maxDisplayNameLength);
        check(peer.version.size() <= maxDisplayNameLength);
        check(!peer.profileVerified || peer.mailboxKey);
        check(!peer.mailboxKey || peer.mailboxKey->size() == 32);
        if (expectSender)
            check(peer.peerId == f.sender->id());
    } catch (const HandshakeException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool overlay = data[0] & 1;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    Json value;
    try {
        value = decodeJson(input);
    } catch (const FormatError&) {
        if (!overlay)
            checkHello(input, false);
        return 0;
    }
    check(value.is_object());
    const QByteArray encoded = encodeJson(value);
    check(decodeJson(encoded) == value);
    for (const auto& [key, field] : value.items()) {
        (void)isPeerId(field);
        (void)isUuid(field);
        const QString name = cleanDisplayName(field);
        check(name.size() <= maxDisplayNameLength);
        check(!name.startsWith(QLatin1Char(' ')) && !name.contains(QChar(0x7F)));
        for (QChar c : name)
            check(c.unicode() >= 0x20);
    }

    if (!overlay) {
        checkHello(input, false);
        return 0;
    }
    Json hello = fixture().hello;
    for (const auto& [key, field] : value.items())
        hello[key] = field;
    checkHello(encodeJson(hello), !value.contains("pub"));
    return 0;
}
