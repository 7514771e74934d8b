// The node identity: key derivation, ids and fingerprints, signatures, the mailbox
// secret, and the identity file (creation, upgrade, atomic owner-only writes, and
// refusal to touch a damaged file).

#include "identity.h"
#include "protocol.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velorin;
using velorin::testing::run;
namespace {

// A fixed Ed25519 seed whose public key and id are known.
const QByteArray knownSeed =
    QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The same seed as padded base64. The identity file stores it in this form, as
// saveIsAtomicAndOwnerOnly checks byte for byte.
const char* knownSeedBase64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const QByteArray knownPublicKey =
    QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// 40 lower-case hex characters. The fingerprint checked below is built from its first 12
// characters.
const QString knownId = QStringLiteral("21fe31dfa154a261626bf854046fd2271b7bed4b");
// A fixed X25519 private key and its public key.
const QByteArray knownMailboxSeed =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The padded base64 form of knownMailboxSeed, which the file is expected to hold under "mseed".
const char* knownMailboxSeedBase64 = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const QByteArray knownMailboxPublicKey =
    QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// Returns an empty array when the file cannot be opened, so a missing file compares equal to empty
// content. Tests that need the file to exist check that separately.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// A failing QVERIFY or QCOMPARE returns from this helper, not from the calling test. The failure
// is still recorded, but the caller keeps running after a failed write.
void writeAll(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// Throws a JSON parse error if the file is not valid JSON. It is used only after a load or save
// has written the file.
Json readJson(const QString& path) {
    return Json::parse(readAll(path).toStdString());
}

// Read and write for the owner and nothing for group or others. After every save or upgrade, the
// identity file is expected to have exactly these bits.
const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QFileDevice::Permissions unixPermissions(const QString& path) {
    // Qt reports the "user" bits too; compare the owner/group/other bits only.
    return QFileInfo(path).permissions() &
           (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

}  // namespace

class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    // The id depends only on the signing public key. idFromPublicKey gives the same value without
    // the seeds, and the name passed to fromSeeds plays no part, as the second identity shows.
    void knownKeysGiveKnownId() {
        const auto identity = Identity::fromSeeds(knownSeed, knownMailboxSeed, "An");
        QCOMPARE(identity->publicKey(), knownPublicKey);
        QCOMPARE(identity->mailboxPublicKey(), knownMailboxPublicKey);
        QCOMPARE(identity->id(), knownId);
        QCOMPARE(idFromPublicKey(knownPublicKey), knownId);
        QCOMPARE(fingerprint(identity->id()), QStringLiteral("21FE-31DF-A154"));
        QCOMPARE(identity->name, QStringLiteral("An"));

        // The same seeds always give the same identity.
        const auto again = Identity::fromSeeds(knownSeed, knownMailboxSeed, "Other name");
        QCOMPARE(again->id(), identity->id());
        QCOMPARE(again->publicKey(), identity->publicKey());
        QCOMPARE(again->mailboxPublicKey(), identity->mailboxPublicKey());
    }

    // A 31-byte signing seed and a 33-byte mailbox seed both throw CryptoError, so each seed must
    // be exactly 32 bytes.
    void fromSeedsRejectsWrongLengths() {
        QVERIFY_THROWS_EXCEPTION(crypto::CryptoError,
                                 Identity::fromSeeds(knownSeed.first(31), knownMailboxSeed, "x"));
        QVERIFY_THROWS_EXCEPTION(crypto::CryptoError,
                                 Identity::fromSeeds(knownSeed, knownMailboxSeed + 'x', "x"));
    }

    // A fingerprint is the first 12 id characters in upper case, with dashes after the 4th and
    // 8th, 14 characters in all. The expected value inserts at 8 before 4 so the first dash does
    // not shift the second position.
    void idsAndFingerprintsHaveTheirShape() {
        for (int i = 0; i < 20; ++i) {
            const auto identity = Identity::generate("x");
            QCOMPARE(identity->id().size(), 40);
            QVERIFY(isPeerId(identity->id()));
            const QString fp = fingerprint(identity->id());
            QCOMPARE(fp.size(), 14);
            QCOMPARE(fp, identity->id().left(12).toUpper().insert(8, u'-').insert(4, u'-'));
        }
        QCOMPARE(fingerprint("3fa9c0d17b2e0000000000000000000000000000"),
                 QStringLiteral("3FA9-C0D1-7B2E"));
        // hexEncode writes lower-case digits and keeps leading zero bytes as "00". Empty input
        // gives empty text.
        QCOMPARE(hexEncode(QByteArray::fromHex("000fa0ff10")), QStringLiteral("000fa0ff10"));
        QCOMPARE(hexEncode(QByteArray()), QString());
    }

    // Signatures are 64 bytes. Verification returns false, without throwing, for another signer's
    // signature, another public key, a single flipped bit at the start, middle or end, a 31-byte
    // key and an empty signature.
    void signAndVerify() {
        const auto a = Identity::generate("A");
        const auto b = Identity::generate("B");
        const QByteArray message = "velorin-test-label and some content";
        const QByteArray sig = a->sign(message);
        QCOMPARE(sig.size(), 64);
        QVERIFY(Identity::verify(message, sig, a->publicKey()));
        QVERIFY(!Identity::verify(message, b->sign(message), a->publicKey()));
        QVERIFY(!Identity::verify(message, sig, b->publicKey()));
        for (int i : {0, 10, int(message.size()) - 1}) {
            QByteArray changed = message;
            changed[i] = char(changed[i] ^ 0x01);
            QVERIFY(!Identity::verify(changed, sig, a->publicKey()));
        }
        QVERIFY(!Identity::verify(message, sig, a->publicKey().first(31)));
        QVERIFY(!Identity::verify(message, QByteArray(), a->publicKey()));
    }

    // Both sides of a pair derive the same 32-byte secret from their own key and the other's
    // public key, while a third party's key gives a different secret.
    void mailboxSecretIsShared() {
        const auto a = Identity::generate("A");
        const auto b = Identity::generate("B");
        const auto c = Identity::generate("C");
        const QByteArray ab = a->mailboxSecret(b->mailboxPublicKey());
        QCOMPARE(ab.size(), 32);
        QCOMPARE(ab, b->mailboxSecret(a->mailboxPublicKey()));
        QVERIFY(ab != a->mailboxSecret(c->mailboxPublicKey()));
        QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, a->mailboxSecret(QByteArray(32, '\0')));
    }

    // loadOrCreate creates the missing parent folders, leaves no ".tmp" file beside the result,
    // and gives the new file owner-only permissions.
    void createsSavesAndReloads() {
        QTemporaryDir dir;
        // The profile folder does not exist yet; saving creates it.
        const QString file = dir.filePath("profile-x/nested/identity.json");
        const auto created = run(Identity::loadOrCreate(file, "Máy của An"));
        QCOMPARE(created->name, QStringLiteral("Máy của An"));
        QVERIFY(QFileInfo::exists(file));
        QVERIFY(!QFileInfo::exists(file + ".tmp"));
        QCOMPARE(unixPermissions(file), ownerOnly);

        // Keys in order, compact, all strings.
        const QByteArray text = readAll(file);
        const Json object = Json::parse(text.toStdString());
        // Re-serialising the parsed object gives back the very same bytes. That holds only when
        // the file has no extra whitespace and its key order matches the order Json keeps.
        QCOMPARE(text, QByteArray::fromStdString(object.dump()));
        QCOMPARE(object.size(), 3u);
        auto it = object.begin();
        QCOMPARE(it.key(), "seed");
        QCOMPARE((++it).key(), "mseed");
        QCOMPARE((++it).key(), "name");
        QCOMPARE(object["name"].get<std::string>(), std::string("Máy của An"));

        // A second load with a different default name keeps the stored name, so the default is
        // used only when the file is created.
        const auto loaded = run(Identity::loadOrCreate(file, "ignored"));
        QCOMPARE(loaded->id(), created->id());
        QCOMPARE(loaded->mailboxPublicKey(), created->mailboxPublicKey());
        QCOMPARE(loaded->name, created->name);
        QCOMPARE(readAll(file), text);  // a plain load does not rewrite the file

        // A rename is saved and read back.
        loaded->name = "An";
        run(loaded->save(file));
        QCOMPARE(run(Identity::loadOrCreate(file, "ignored"))->name, QStringLiteral("An"));
    }

    // Files that hold only a signing seed, either without "mseed" or with it set to null. Both
    // count as older files, not as damaged ones.
    void olderFileGetsMailboxKey_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no mseed") << QByteArray("{\"seed\":\"") + knownSeedBase64 +
                                         "\",\"name\":\"An\"}";
        QTest::newRow("mseed null")
            << QByteArray("{\"seed\":\"") + knownSeedBase64 + "\",\"mseed\":null,\"name\":\"An\"}";
    }

    // The first load adds a mailbox seed and writes it back, keeping the signing seed and
    // owner-only permissions. The second load must read that stored seed rather than make another,
    // so both mailbox keys match.
    void olderFileGetsMailboxKey() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        writeAll(file, content);

        const auto first = run(Identity::loadOrCreate(file, "ignored"));
        QCOMPARE(first->id(), knownId);
        QCOMPARE(first->name, QStringLiteral("An"));
        const Json saved = readJson(file);
        QVERIFY(saved["mseed"].is_string());
        QCOMPARE(saved["seed"].get<std::string>(), std::string(knownSeedBase64));
        QCOMPARE(unixPermissions(file), ownerOnly);

        const auto second = run(Identity::loadOrCreate(file, "ignored"));
        QCOMPARE(second->mailboxPublicKey(), first->mailboxPublicKey());
        QCOMPARE(second->id(), knownId);
    }

    // An empty stored name stays empty rather than being replaced by the default name.
    void loadsGivenMailboxKey() {
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        writeAll(file, QByteArray("{\"seed\":\"") + knownSeedBase64 + "\",\"mseed\":\"" +
                           knownMailboxSeedBase64 + "\",\"name\":\"\"}");
        const auto identity = run(Identity::loadOrCreate(file, "default"));
        QCOMPARE(identity->mailboxPublicKey(), knownMailboxPublicKey);
        QCOMPARE(identity->name, QString());
    }

    // Each row gives the file content and a piece of text the error must contain. Unpadded base64
    // is refused even though it could be decoded, and a short but well-formed seed fails on its
    // length rather than its encoding.
    void damagedFileIsRefusedAndKept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("detail");
        const QByteArray seed = QByteArray("\"seed\":\"") + knownSeedBase64 + "\"";
        QTest::newRow("empty") << QByteArray() << "not valid JSON";
        QTest::newRow("not json") << QByteArray("seed=abc") << "not valid JSON";
        QTest::newRow("truncated") << QByteArray("{\"seed\":\"nWGx") << "not valid JSON";
        QTest::newRow("array") << QByteArray("[1,2]") << "Expected a JSON object";
        QTest::newRow("string") << QByteArray("\"seed\"") << "Expected a JSON object";
        QTest::newRow("bad utf-8") << QByteArray("{") + seed + ",\"name\":\"\xff\xfe\"}"
                                   << "not valid JSON";
        QTest::newRow("seed missing") << QByteArray("{\"name\":\"An\"}") << "\"seed\"";
        QTest::newRow("seed not string")
            << QByteArray("{\"seed\":12,\"name\":\"An\"}") << "\"seed\"";
        QTest::newRow("seed bad base64")
            << QByteArray("{\"seed\":\"not base64!\",\"name\":\"An\"}") << "base64";
        QTest::newRow("seed unpadded")
            << QByteArray(
                   "{\"seed\":\"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\",\"name\":\"An\"}")
            << "base64";
        QTest::newRow("seed short")
            << QByteArray("{\"seed\":\"AAAA\",\"name\":\"An\"}") << "32 bytes";
        QTest::newRow("name missing") << QByteArray("{") + seed + "}"
                                      << "\"name\"";
        QTest::newRow("name not string") << QByteArray("{") + seed + ",\"name\":null}"
                                         << "\"name\"";
        QTest::newRow("mseed not string")
            << QByteArray("{") + seed + ",\"mseed\":5,\"name\":\"An\"}"
            << "\"mseed\"";
        QTest::newRow("mseed bad base64")
            << QByteArray("{") + seed + ",\"mseed\":\"%%%%\",\"name\":\"An\"}"
            << "base64";
        QTest::newRow("mseed short")
            << QByteArray("{") + seed + ",\"mseed\":\"AAAA\",\"name\":\"An\"}"
            << "32 bytes";
    }

    // The error names the file path. The file stays byte for byte as it was, with no other file
    // created beside it, so a damaged identity is not replaced by a new one and no temporary file
    // remains.
    void damagedFileIsRefusedAndKept() {
        QFETCH(QByteArray, content);
        QFETCH(QString, detail);
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        writeAll(file, content);
        try {
            run(Identity::loadOrCreate(file, "default"));
            QFAIL("a damaged identity file was accepted");
        } catch (const IdentityError& e) {
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.contains(file), qPrintable(text));
            QVERIFY2(text.contains(detail), qPrintable(text));
        }
        QCOMPARE(readAll(file), content);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"identity.json"});
    }

    void unreadableFileIsRefused() {
        // A folder where the file should be cannot be read, and must not be replaced.
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        QVERIFY(QDir().mkdir(file));
        // The directory exists, so this is not the missing-file case, which would create a new
        // identity.
        QVERIFY_THROWS_EXCEPTION(IdentityError, run(Identity::loadOrCreate(file, "default")));
        QVERIFY(QFileInfo(file).isDir());
    }

    // Starts from a world-readable file and a longer, world-writable stale ".tmp". After the save,
    // the file holds exactly the new compact content with none of the stale bytes, the temporary
    // path is gone, and the read-other bit of the old file is dropped.
    void saveIsAtomicAndOwnerOnly() {
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        // An old world-readable file and a stale, world-writable temporary file.
        writeAll(file, "old");
        QVERIFY(QFile::setPermissions(
            file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        writeAll(file + ".tmp", "stale temporary content that is longer than the new file... " +
                                    QByteArray(500, 'x'));
        QVERIFY(QFile::setPermissions(file + ".tmp",
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther));

        const auto identity = Identity::fromSeeds(knownSeed, knownMailboxSeed, "An");
        run(identity->save(file));
        QVERIFY(!QFileInfo::exists(file + ".tmp"));
        QCOMPARE(unixPermissions(file), ownerOnly);
        QCOMPARE(readAll(file), QByteArray("{\"seed\":\"") + knownSeedBase64 + "\",\"mseed\":\"" +
                                    knownMailboxSeedBase64 + "\",\"name\":\"An\"}");
    }

    void saveFailureIsReported() {
        QTemporaryDir dir;
        // The folder of the file is a plain file: nothing can be written there.
        writeAll(dir.filePath("blocker"), "x");
        const auto identity = Identity::generate("A");
        // A direct save and a load that would create the file both raise IdentityError, and the
        // blocking file keeps its content.
        QVERIFY_THROWS_EXCEPTION(IdentityError,
                                 run(identity->save(dir.filePath("blocker/identity.json"))));
        QVERIFY_THROWS_EXCEPTION(
            IdentityError,
            run(Identity::loadOrCreate(dir.filePath("blocker/identity.json"), "default")));
        QCOMPARE(readAll(dir.filePath("blocker")), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "test_identity.moc"
