// The sealed-envelope check and open, as a keeper and a recipient run them on envelopes
// from the network. The first byte picks how the rest is used:
//   0: the JSON text of an envelope, checked and opened as it is (forged envelopes);
//   1: a plaintext sealed genuinely from a fixed sender to a fixed recipient, so that the
//      parsing behind the authentication check sees arbitrary bytes;
//   2: a JSON object whose keys replace those of a genuine envelope (altered envelopes).
// Neither operation may throw or crash, open may only give a message for an envelope
// that is well formed and addressed to the opener, and a genuine envelope must open to
// exactly what was sealed.

#include "identity.h"
#include "protocol.h"
#include "sealed.h"
#include "util/crypto.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace velorin;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Keys {
    std::shared_ptr<Identity> sender =
        Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x12'), "S");
    std::shared_ptr<Identity> recipient =
        Identity::fromSeeds(QByteArray(32, '\x21'), QByteArray(32, '\x22'), "R");
    crypto::X25519Key ephemeral = crypto::X25519Key::fromPrivate(QByteArray(32, '\x33'));
};

const Keys& keys() {
    static const Keys k;
    return k;
}

const QString messageId = QStringLiteral("0b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b");
constexpr qint64 sealedAt = 1'765'000'000'123;

Json genuine(QByteArrayView plaintext) {
    return SealedMessage::sealBytes(*keys().sender, messageId, plaintext, keys().recipient->id(),
                                    keys().recipient->mailboxPublicKey(), keys().ephemeral,
                                    sealedAt);
}

std::optional<Json> parsed(QByteArrayView bytes) {
    try {
        return decodeJson(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// The common promises of both operations on any envelope.
std::optional<SealedMessage> checkAny(const Json& envelope) {
    const bool wellFormed = SealedMessage::isWellFormed(envelope);
    std::optional<SealedMessage> opened = SealedMessage::open(*keys().recipient, envelope);
    if (opened) {
        check(wellFormed);
        check(envelope.value("to", std::string()) == ustr(keys().recipient->id()));
        check(opened->body.is_object());
        check(isPeerId(opened->from) && isUuid(opened->id));
    }
    // The sender cannot open what it sealed for another node.
    check(!SealedMessage::open(*keys().sender, envelope) ||
          envelope.value("to", std::string()) == ustr(keys().sender->id()));
    return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int mode = data[0] % 3;
    const QByteArrayView rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    if (mode == 0) {
        if (const std::optional<Json> envelope = parsed(rest))
            checkAny(*envelope);
        return 0;
    }

    if (mode == 1) {
        const Json envelope = genuine(rest);
        const bool fits = rest.size() <= SealedMessage::maxBodyBytes;
        check(SealedMessage::isWellFormed(envelope) == fits);
        const std::optional<SealedMessage> opened = checkAny(envelope);
        const std::optional<Json> body = parsed(rest);
        check(opened.has_value() == (fits && body.has_value()));
        if (opened) {
            check(opened->from == keys().sender->id() && opened->id == messageId);
            check(opened->body == *body);
        }
        return 0;
    }

    const std::optional<Json> patch = parsed(rest);
    if (!patch)
        return 0;
    Json envelope = genuine(R"({"id":"0b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b","text":"x"})");
    const Json original = envelope;
    for (const auto& [key, value] : patch->items())
        envelope[key] = value;
    const std::optional<SealedMessage> opened = checkAny(envelope);
    if (envelope == original)
        check(opened.has_value());
    return 0;
}
