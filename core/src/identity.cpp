/*
 * Derives node ids and fingerprints from the Ed25519 public key, wraps the signing and mailbox key
 * pairs, and reads and writes the JSON identity file that holds the Ed25519 seed, the X25519
 * private key and the name. loadOrCreate either generates and saves a new identity, or validates
 * each field, throwing IdentityError that names the file and the cause. Every save goes through
 * saveNow, which writes a temporary file and renames it over the target.
 */
#include "identity.h"

#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace velorin {

QString hexEncode(QByteArrayView bytes) {
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

// A 32-byte key hashes to 32 bytes, of which 20 are kept, giving a 40-character lower-case hex id.
QString idFromPublicKey(QByteArrayView publicKey) {
    return hexEncode(crypto::sha256(publicKey).first(20));
}

// For an id starting "a1b2c3d4e5f6" this gives "A1B2-C3D4-E5F6"; ids shorter than 12 characters
// give shorter groups.
QString fingerprint(const QString& id) {
    const QString head = id.left(12).toUpper();
    return head.mid(0, 4) + u'-' + head.mid(4, 4) + u'-' + head.mid(8, 4);
}

// The initializers read members set just before them: publicKey_ is taken from signingKeys_ after
// the move, and id_ from publicKey_. This holds only because the declaration order in the class
// matches; reordering the fields would read moved-from or empty values.
Identity::Identity(crypto::Ed25519Key signingKeys, crypto::X25519Key mailboxKeys, QString name)
    : name(std::move(name)),
      signingKeys_(std::move(signingKeys)),
      publicKey_(signingKeys_.publicKey()),
      mailboxKeys_(std::move(mailboxKeys)),
      mailboxPublicKey_(mailboxKeys_.publicKey()),
      id_(idFromPublicKey(publicKey_)) {}

std::shared_ptr<Identity> Identity::generate(const QString& name) {
    return std::make_shared<Identity>(crypto::Ed25519Key::generate(), crypto::X25519Key::generate(),
                                      name);
}

std::shared_ptr<Identity> Identity::fromSeeds(QByteArrayView seed, QByteArrayView mailboxSeed,
                                              const QString& name) {
    return std::make_shared<Identity>(crypto::Ed25519Key::fromSeed(seed),
                                      crypto::X25519Key::fromPrivate(mailboxSeed), name);
}

QByteArray Identity::sign(QByteArrayView message) const {
    return signingKeys_.sign(message);
}

bool Identity::verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey) {
    return crypto::ed25519Verify(publicKey, message, signature);
}

QByteArray Identity::mailboxSecret(QByteArrayView otherMailboxPublicKey) const {
    return mailboxKeys_.agree(otherMailboxPublicKey);
}

namespace {

// Never returns, so the code after each call may assume the check passed.
[[noreturn]] void damaged(const QString& file, const QString& why) {
    throw IdentityError(QStringLiteral("Identity file %1 is damaged: %2").arg(file, why));
}

// A 32-byte key stored as base64 under `key`.
QByteArray keyField(const Json& object, const char* key, const QString& file) {
    // Missing, non-string, bad base64 and wrong length each get their own message naming the key.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        damaged(file, QStringLiteral("\"%1\" is missing or not a string").arg(QLatin1String(key)));
    const std::string& text = it->get_ref<const std::string&>();
    const auto decoded = crypto::base64Decode(QByteArrayView(text.data(), qsizetype(text.size())));
    if (!decoded)
        damaged(file, QStringLiteral("\"%1\" is not valid base64").arg(QLatin1String(key)));
    if (decoded->size() != 32)
        damaged(file, QStringLiteral("\"%1\" must be 32 bytes, not %2")
                          .arg(QLatin1String(key))
                          .arg(decoded->size()));
    return *decoded;
}

}  // namespace

QCoro::Task<std::shared_ptr<Identity>> Identity::loadOrCreate(QString file, QString defaultName) {
    // A missing file yields a fresh identity that is saved before it is returned; a failed save
    // throws and no identity is given.
    if (!QFileInfo::exists(file)) {
        auto identity = generate(defaultName);
        identity->saveNow(file);
        co_return identity;
    }

    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        throw IdentityError(
            QStringLiteral("Cannot read identity file %1: %2").arg(file, in.errorString()));
    const QByteArray content = in.readAll();
    // A read error after a successful open is reported as well, instead of parsing a partial
    // content.
    if (in.error() != QFileDevice::NoError)
        throw IdentityError(
            QStringLiteral("Cannot read identity file %1: %2").arg(file, in.errorString()));
    in.close();

    Json object;
    try {
        // The parser rejects malformed UTF-8 inside strings as well as bad JSON.
        object = Json::parse(content.constData(), content.constData() + content.size());
    } catch (const Json::exception& e) {
        damaged(file, QStringLiteral("not valid JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
    if (!object.is_object())
        damaged(file, QStringLiteral("Expected a JSON object"));

    // The seed is checked before the name, so a file with several problems reports the seed first.
    const QByteArray seed = keyField(object, "seed", file);
    const auto nameIt = object.find("name");
    if (nameIt == object.end() || !nameIt->is_string())
        damaged(file, QStringLiteral("\"name\" is missing or not a string"));
    const QString name = qstr(nameIt->get_ref<const std::string&>());

    // Only presence decides: an "mseed" that is present but bad throws through keyField instead of
    // being replaced by a new key.
    const bool hasMailbox = json::has(object, "mseed");
    const QByteArray mailboxSeed =
        hasMailbox ? keyField(object, "mseed", file) : crypto::X25519Key::generate().privateKey();

    auto identity = fromSeeds(seed, mailboxSeed, name);
    // An older file gets its new mailbox key written at once, so it survives a restart.
    if (!hasMailbox)
        identity->saveNow(file);
    co_return identity;
}

// Any IdentityError thrown by saveNow reaches whoever awaits the task.
QCoro::Task<> Identity::save(QString file) const {
    saveNow(file);
    co_return;
}

void Identity::saveNow(const QString& file) const {
    Json object;
    object["seed"] = ustr(crypto::base64Encode(signingKeys_.seed()));
    object["mseed"] = ustr(crypto::base64Encode(mailboxKeys_.privateKey()));
    object["name"] = ustr(name);
    const std::string text = object.dump();

    const QFileInfo info(file);
    if (!QDir().mkpath(info.absolutePath()))
        throw IdentityError(
            QStringLiteral("Cannot create the folder of identity file %1").arg(file));

    // The temporary name is fixed. Every failure path removes the temporary file, so a failed
    // write never touches the real file.
    const QString tmpName = file + QStringLiteral(".tmp");
    auto fail = [&](const QString& why) {
        QFile::remove(tmpName);
        throw IdentityError(QStringLiteral("Cannot write identity file %1: %2").arg(file, why));
    };

    // The file holds private keys: a fresh file, created readable by the owner only
    // before anything is written into it.
    QFile::remove(tmpName);
    QFile out(tmpName);
    // NewOnly makes the open fail if a file of that name reappeared after the removal, so the
    // owner-only permissions always apply to a file created here.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(out.errorString());
    if (out.write(text.data(), qint64(text.size())) != qint64(text.size()) || !out.flush())
        fail(out.errorString());
#ifdef Q_OS_UNIX
    // The data is forced to disk before the rename, so the name never points at a file whose
    // contents are not yet written.
    if (::fsync(out.handle()) != 0)
        fail(QStringLiteral("fsync failed"));
#endif
    out.close();
    if (out.error() != QFileDevice::NoError)
        fail(out.errorString());

    // The rename replaces an existing identity file in one step. UTF-16 paths keep non-ASCII
    // folder names intact.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(tmpName.toStdU16String()),
                            std::filesystem::path(file.toStdU16String()), ec);
    if (ec)
        fail(QString::fromStdString(ec.message()));
}

}  // namespace velorin
