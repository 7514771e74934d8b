// Sealed messages: an envelope built by hand from the primitives opens (so the key
// derivation, nonce and signed bytes are exactly the documented ones), every signed field
// is covered, forged senders and malformed envelopes are refused without an error, the
// size limit sits at 32768 characters, and only the recipient can open.

#include "identity.h"
#include "protocol.h"
#include "sealed.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <QTest>

using namespace velorin;

namespace {

// A lower-case version-4 UUID used as the message id in both the body and the envelope, so opened
// ids can be compared with it.
const QString messageId = QStringLiteral("0b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b");

// Builds the body object whose encoded JSON becomes the plaintext, with the keys id, ts and text
// in that order. sizeLimitIsExactly32768Characters relies on this layout when it subtracts the
// encoded size of body("").
Json body(const QString& text) {
    Json b = Json::object();
    b["id"] = ustr(messageId);
    b["ts"] = 1'700'000'000'000;
    b["text"] = ustr(text);
    return b;
}

// Returns std::string so the result can be assigned straight into a Json field.
std::string b64(QByteArrayView bytes) {
    return ustr(crypto::base64Encode(bytes));
}

// An envelope made step by step from the primitives, as another implementation would:
// `plaintext` encrypted for `recipient`, signed by `signer` but naming `sender` in
// "from"/"fpub".
Json handMade(const Identity& signer, const Identity& sender, const Identity& recipient,
              const QByteArray& plaintext, qint64 ts = 1'700'000'000'123) {
    // A fresh ephemeral X25519 key agrees with the recipient's mailbox key. HKDF-SHA256 then
    // derives the 32-byte key from that shared secret, the label, and the ephemeral key, the
    // mailbox key and the sender's signing key joined together, so naming a different sender
    // changes the key.
    const crypto::X25519Key ephemeral = crypto::X25519Key::generate();
    const QByteArray epk = ephemeral.publicKey();
    const QByteArray secret = ephemeral.agree(recipient.mailboxPublicKey());
    const QByteArray key =
        crypto::hkdfSha256(secret, QByteArray("velorin-seal-v1"),
                           epk + recipient.mailboxPublicKey() + sender.publicKey(), 32);
    crypto::ChaChaPoly cipher(key);
    // The nonce is twelve zero bytes; each call still gets a new key because the ephemeral key is
    // new every time.
    const QByteArray ct = cipher.seal(QByteArray(12, '\0'), plaintext);
    // The signed bytes are the label, the recipient id, the message id and the decimal ts, each
    // followed by a newline, then the raw ephemeral key and the ciphertext with no separator. from
    // and fpub are not in them; the sender's key enters only through the key derivation.
    const QByteArray signedBytes = "velorin-seal-v1\n" + recipient.id().toUtf8() + "\n" +
                                   messageId.toUtf8() + "\n" + QByteArray::number(ts) + "\n" + epk +
                                   ct;
    // The keys are inserted in the order that sealsForTheRecipientOnly expects from
    // SealedMessage::seal.
    Json e = Json::object();
    e["id"] = ustr(messageId);
    e["to"] = ustr(recipient.id());
    e["from"] = ustr(sender.id());
    e["fpub"] = b64(sender.publicKey());
    e["epk"] = b64(epk);
    e["ct"] = b64(ct);
    e["sig"] = b64(signer.sign(signedBytes));
    e["ts"] = ts;
    return e;
}

// A Base64 text with one byte of its decoded content flipped.
std::string flipped(const Json& value) {
    // Decodes the Base64, flips the lowest bit of the middle byte and encodes again, so the field
    // stays valid Base64 of the same length but carries different bytes. The dereference assumes
    // the text decodes.
    QByteArray bytes = *crypto::base64Decode(QByteArray::fromStdString(value.get<std::string>()));
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    return b64(bytes);
}

}  // namespace

// The three identities are generated once per test object and shared by all slots; each slot
// builds its own envelopes from them.
class TestSealed : public QObject {
    Q_OBJECT

    std::shared_ptr<Identity> alice = Identity::generate(QStringLiteral("Alice"));
    std::shared_ptr<Identity> bob = Identity::generate(QStringLiteral("Bob"));
    std::shared_ptr<Identity> carol = Identity::generate(QStringLiteral("Carol"));

private slots:
    void sealsForTheRecipientOnly() {
        ManualClock clock(1'800'000'000'000);
        ScopedClock scoped(clock);
        // The envelope's ts is expected to come from the manual clock installed just above, so it
        // can be compared exactly.
        const Json envelope = SealedMessage::seal(*alice, messageId, body(QStringLiteral("Chào")),
                                                  bob->id(), bob->mailboxPublicKey());

        QStringList keys;
        // items() follows the Json object's own order, so this check pins the exact key order of
        // the envelope.
        for (const auto& [key, value] : envelope.items())
            keys << QString::fromStdString(key);
        QCOMPARE(keys, QStringList({"id", "to", "from", "fpub", "epk", "ct", "sig", "ts"}));
        QCOMPARE(envelope["ts"].get<qint64>(), 1'800'000'000'000);
        QCOMPARE(envelope["from"].get<std::string>(), ustr(alice->id()));

        const std::optional<SealedMessage> opened = SealedMessage::open(*bob, envelope);
        QVERIFY(opened);
        QCOMPARE(opened->id, messageId);
        QCOMPARE(opened->from, alice->id());
        QVERIFY(opened->body == body(QStringLiteral("Chào")));

        // A third node can check the envelope but not open it; neither can the sender.
        QVERIFY(SealedMessage::isWellFormed(envelope));
        QVERIFY(!SealedMessage::open(*carol, envelope));
        QVERIFY(!SealedMessage::open(*alice, envelope));

        // Every seal is new: another ephemeral key, ciphertext and signature.
        const Json again = SealedMessage::seal(*alice, messageId, body(QStringLiteral("Chào")),
                                               bob->id(), bob->mailboxPublicKey());
        QVERIFY(again["epk"] != envelope["epk"]);
        QVERIFY(again["ct"] != envelope["ct"]);
        QVERIFY(again["sig"] != envelope["sig"]);
        // A new seal of the same body still opens to the same body.
        QVERIFY(SealedMessage::open(*bob, again)->body == opened->body);
    }

    void opensAnEnvelopeBuiltFromThePrimitives() {
        const Json envelope = handMade(*alice, *alice, *bob, encodeJson(body("x")));
        QVERIFY(SealedMessage::isWellFormed(envelope));
        const std::optional<SealedMessage> opened = SealedMessage::open(*bob, envelope);
        QVERIFY(opened);
        QVERIFY(opened->body == body("x"));

        // A negative time is still an integer, signed in its decimal form.
        QVERIFY(SealedMessage::open(*bob, handMade(*alice, *alice, *bob, "{}", -5)));
    }

    void knownEnvelopeFromAnotherImplementation() {
        // Made by an independent implementation of the format from fixed keys: sender seed
        // 0x11.., recipient seed 0x21.. with mailbox key 0x22.., ephemeral key 0x33...
        const char* known =
            R"({"id":"0b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b","to":"48cca97f8993ffaebcac9728d7f94f7144f18090",)"
            R"("from":"10ba682c8ad13513971e8b56881aab8bd702bb80","fpub":"0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=",)"
            R"("epk":"ew1H2TQn+DERYHgcfHM/2J+IlwrvSQ2KoO4ZpMuKGxQ=",)"
            R"("ct":"WbYGNi1ogOYYzJp6e2bG8sfigLurzqA9Pvi7hNrIRZdJ7WTnPm2yRf0bYYPdRxj42bLixQATt1vGfbRcl0YcE6A7PSu0Y53Fdnd9wEkqSwFsAS8XYVsqTooLoje9q5cQnNFdzcg=",)"
            R"("sig":"8KfUHs47VS/5iDXN4/ImOYsWXlUpdHxy0YdWRXwuExVwYP80XKf1FP6yrAGcJ7Mrlo5irLnKy7UG3kUvXlWwDQ==","ts":1765000000123})";
        const QByteArray bodyText =
            R"({"id":"0b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b","ts":1765000000000,"text":"Chào bạn"})";
        const auto sender =
            Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x12'), "S");
        const auto recipient =
            Identity::fromSeeds(QByteArray(32, '\x21'), QByteArray(32, '\x22'), "R");

        const std::optional<SealedMessage> opened =
            SealedMessage::open(*recipient, Json::parse(known));
        QVERIFY(opened);
        // from is expected to be the id derived from the sender's seeds, which the envelope also
        // names.
        QCOMPARE(opened->from, sender->id());
        QCOMPARE(encodeJson(opened->body), bodyText);

        // Sealing the same bytes with the same keys and time gives the same envelope.
        const Json resealed = SealedMessage::sealBytes(
            *sender, messageId, bodyText, recipient->id(), recipient->mailboxPublicKey(),
            crypto::X25519Key::fromPrivate(QByteArray(32, '\x33')), 1765000000123);
        // Comparing the dump() text pins the key order, the number form and the Base64 padding,
        // not only the values.
        QCOMPARE(QString::fromStdString(resealed.dump()), QString::fromUtf8(known));
    }

    void everySignedFieldIsCovered_data() {
        // Each row changes one field that goes into the signature or the key derivation; sig is
        // changed directly.
        QTest::addColumn<QString>("field");
        QTest::newRow("to") << "to";
        QTest::newRow("id") << "id";
        QTest::newRow("ts") << "ts";
        QTest::newRow("epk") << "epk";
        QTest::newRow("ct") << "ct";
        QTest::newRow("sig") << "sig";
    }

    void everySignedFieldIsCovered() {
        QFETCH(QString, field);
        Json envelope =
            SealedMessage::seal(*alice, messageId, body("x"), bob->id(), bob->mailboxPublicKey());
        const std::string key = ustr(field);
        if (field == "to")
            envelope[key] = ustr(carol->id());
        else if (field == "id")
            envelope[key] = "1b6f4a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
        else if (field == "ts")
            envelope[key] = envelope[key].get<qint64>() + 1;
        else
            envelope[key] = flipped(envelope[key]);
        // isWellFormed is expected to reject these, so it checks the signature and not only the
        // shape. Neither bob nor carol can open the result.
        QVERIFY(!SealedMessage::isWellFormed(envelope));
        QVERIFY(!SealedMessage::open(*bob, envelope));
        QVERIFY(!SealedMessage::open(*carol, envelope));
    }

    void forgedAndMalformedEnvelopesAreRefused_data() {
        QTest::addColumn<int>("kind");
        // Each row's index selects a case in the switch of the test slot, so this order must match
        // the case numbers.
        const char* names[] = {"fpub of another node than from",
                               "from names another node",
                               "signed by another key",
                               "missing key",
                               "ts as a string",
                               "ts as a fraction",
                               "to not an id",
                               "id not a uuid",
                               "from upper case",
                               "ct not base64",
                               "sig without padding",
                               "epk a number",
                               "not an object",
                               "empty object"};
        for (int i = 0; i < int(std::size(names)); ++i)
            QTest::newRow(names[i]) << i;
    }

    void forgedAndMalformedEnvelopesAreRefused() {
        QFETCH(int, kind);
        Json e =
            SealedMessage::seal(*alice, messageId, body("x"), bob->id(), bob->mailboxPublicKey());
        switch (kind) {
            case 0:  // Carol signs and shows her key, but claims to be Alice.
                e = handMade(*carol, *carol, *bob, encodeJson(body("x")));
                e["from"] = ustr(alice->id());
                break;
            // Only from changes; fpub and the signature are still alice's.
            case 1:
                e["from"] = ustr(carol->id());
                break;
            case 2:
                // carol signs, but fpub and the key derivation name alice, so the signature does
                // not match the named key.
                e = handMade(*carol, *alice, *bob, encodeJson(body("x")));
                break;
            case 3:
                e.erase("epk");
                break;
            // ts must be a JSON integer; a string or a fraction is refused even when it holds the
            // same number.
            case 4:
                e["ts"] = "1800000000000";
                break;
            case 5:
                e["ts"] = 1.5;
                break;
            case 6:
                e["to"] = "not-an-id";
                break;
            case 7:
                // The same UUID in upper case is refused, so ids are expected in lower case.
                e["id"] = "0B6F4A1E-3C2D-4E5F-8A9B-1C2D3E4F5A6B";
                break;
            case 8:
                e["from"] = ustr(alice->id().toUpper());
                break;
            case 9:
                // Three asterisks lie outside the Base64 alphabet.
                e["ct"] = "***" + e["ct"].get<std::string>().substr(3);
                break;
            case 10: {
                // Removing the trailing '=' padding makes the signature text refused even though
                // the bytes could still be recovered.
                std::string sig = e["sig"].get<std::string>();
                while (!sig.empty() && sig.back() == '=')
                    sig.pop_back();
                e["sig"] = sig;
                break;
            }
            case 11:
                e["epk"] = 7;
                break;
            case 12:
                // The valid envelope wrapped in an array is refused because the envelope must be
                // an object.
                e = Json::array({e});
                break;
            case 13:
                e = Json::object();
                break;
        }
        // Both checks are expected simply to refuse; none of these cases throws.
        QVERIFY(!SealedMessage::isWellFormed(e));
        QVERIFY(!SealedMessage::open(*bob, e));
    }

    void sizeLimitIsExactly32768Characters() {
        // 24560 bytes of body text give 24576 bytes with the tag: 32768 Base64 characters.
        const QString filler(int(SealedMessage::maxBodyBytes) - int(encodeJson(body("")).size()),
                             u'a');
        const Json largest = SealedMessage::seal(*alice, messageId, body(filler), bob->id(),
                                                 bob->mailboxPublicKey());
        QCOMPARE(largest["ct"].get<std::string>().size(), size_t(32768));
        QVERIFY(SealedMessage::isWellFormed(largest));
        QVERIFY(SealedMessage::open(*bob, largest));

        // One byte more, otherwise genuine, is refused.
        const Json over = SealedMessage::seal(*alice, messageId, body(filler + 'a'), bob->id(),
                                              bob->mailboxPublicKey());
        // 24577 bytes give 32772 Base64 characters, past the limit.
        QVERIFY(over["ct"].get<std::string>().size() > 32768);
        QVERIFY(!SealedMessage::isWellFormed(over));
        QVERIFY(!SealedMessage::open(*bob, over));
    }

    void unreadableContentOpensToNone_data() {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<bool>("opens");
        // Each row is a plaintext that decrypts correctly; only a JSON object in valid UTF-8
        // opens.
        QTest::newRow("object") << QByteArray(R"({"a":1})") << true;
        QTest::newRow("array") << QByteArray("[1,2]") << false;
        QTest::newRow("not json") << QByteArray("hello") << false;
        QTest::newRow("bad utf-8") << QByteArray("{\"a\":\"\xc0\xaf\"}") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void unreadableContentOpensToNone() {
        QFETCH(QByteArray, plaintext);
        QFETCH(bool, opens);
        const Json envelope = handMade(*alice, *alice, *bob, plaintext);
        // isWellFormed still accepts these validly signed envelopes; only open reads the content
        // and returns none when it is unusable.
        QVERIFY(SealedMessage::isWellFormed(envelope));
        QCOMPARE(SealedMessage::open(*bob, envelope).has_value(), opens);
    }

    void wrongKeyFailsAuthentication() {
        // Genuinely signed and addressed to Bob, but encrypted to Carol's mailbox key.
        Json envelope =
            SealedMessage::seal(*alice, messageId, body("x"), bob->id(), carol->mailboxPublicKey());
        QVERIFY(SealedMessage::isWellFormed(envelope));
        // Bob's mailbox key gives a different shared secret, so the derived key differs and
        // decryption fails, even though the signature and the address are right.
        QVERIFY(!SealedMessage::open(*bob, envelope));

        // A key that is no X25519 key cannot be sealed to.
        QVERIFY_THROWS_EXCEPTION(
            crypto::CryptoError,
            SealedMessage::seal(*alice, messageId, body("x"), bob->id(), QByteArray(31, 'k')));
    }
};

QTEST_GUILESS_MAIN(TestSealed)
#include "test_sealed.moc"
