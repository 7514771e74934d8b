// Sealed-message figures: seals and opens per second on one core beside the floor of the
// primitives each one needs (measured in the same run), and the time a keeper takes to
// load a store holding 200 recipients x 200 envelopes at start.
//
// A seal needs one X25519 key pair, one X25519 agreement, HKDF, one ChaCha20-Poly1305
// encryption and one Ed25519 signature; an open needs one Ed25519 verification, SHA-256
// of the sender's key (its id), one X25519 agreement, HKDF and one decryption. Rates are
// CPU time of this process, so other work on the machine does not distort them.
//
// Usage: bench_sealed [folder]   (default: a temporary folder under the build folder)

#include "file_io.h"
#include "identity.h"
#include "protocol.h"
#include "sealed.h"
#include "store.h"
#include "util/crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace velorin;

namespace {

constexpr int recipients = 200;
constexpr int envelopesPerRecipient = 200;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU microseconds per call of `operation`: the median of several rounds of about 0.2 s.
double microsPerCall(const std::function<void()>& operation) {
    int batch = 1;
    for (;;) {  // size the batch to about 0.2 s
        const double start = cpuSeconds();
        for (int i = 0; i < batch; ++i)
            operation();
        const double spent = cpuSeconds() - start;
        if (spent > 0.05) {
            batch = std::max(1, int(batch * 0.2 / spent));
            break;
        }
        batch *= 4;
    }
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        const double start = cpuSeconds();
        for (int i = 0; i < batch; ++i)
            operation();
        rounds.push_back((cpuSeconds() - start) * 1e6 / batch);
    }
    return median(rounds);
}

Json textBody(const QString& id, qint64 ts) {
    Json body = Json::object();
    body["id"] = ustr(id);
    body["ts"] = ts;
    body["text"] =
        "Chiều nay 3 giờ họp giao ban ở phòng 2, anh chị nhớ mang theo số liệu quý ba và bản "
        "kế hoạch tháng tới nhé. Ai vắng báo em trước.";
    return body;
}

void run(QCoro::Task<> task) {
    QCoro::waitFor(std::move(task));
}

// Every result feeds this, printed at the end, so that no measured call can be left out.
size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    const auto sender = Identity::generate(QStringLiteral("Gửi"));
    const auto recipient = Identity::generate(QStringLiteral("Nhận"));
    const QString id = newUuid();
    const Json body = textBody(id, 1'765'000'000'000);
    const QByteArray plaintext = encodeJson(body);
    const Json sample =
        SealedMessage::seal(*sender, id, body, recipient->id(), recipient->mailboxPublicKey());
    const QByteArray epk =
        *crypto::base64Decode(QByteArray::fromStdString(sample["epk"].get<std::string>()));
    const QByteArray ct =
        *crypto::base64Decode(QByteArray::fromStdString(sample["ct"].get<std::string>()));
    const QByteArray signedBytes =
        sealSignedBytes(recipient->id(), id, QStringLiteral("1765000000000"), epk, ct);
    const QByteArray signature = sender->sign(signedBytes);
    const QByteArray secret = recipient->mailboxSecret(epk);
    const QByteArray key = sealKey(secret, epk, recipient->mailboxPublicKey(), sender->publicKey());
    const QByteArray nonce(12, '\0');
    std::printf("body: %lld bytes of JSON; envelope: %zu bytes\n", (long long)plaintext.size(),
                sample.dump().size());

    // The primitives, through the same wrappers the sealed messages use.
    const double keyPair = microsPerCall([] {
        const crypto::X25519Key k = crypto::X25519Key::generate();
        sink += size_t(k.publicKey().size());
    });
    const double agree =
        microsPerCall([&] { sink += size_t(recipient->mailboxSecret(epk).size()); });
    const double hkdf = microsPerCall([&] {
        sink += size_t(
            crypto::hkdfSha256(secret, QByteArray("velorin-seal-v1"), epk + epk + epk, 32).size());
    });
    const double aeadSeal = microsPerCall([&] {
        crypto::ChaChaPoly cipher(key);
        sink += size_t(cipher.seal(nonce, plaintext).size());
    });
    const double aeadOpen = microsPerCall([&] {
        crypto::ChaChaPoly cipher(key);
        sink += size_t(cipher.open(nonce, ct)->size());
    });
    const double sign = microsPerCall([&] { sink += size_t(sender->sign(signedBytes).size()); });
    const double verify = microsPerCall(
        [&] { sink += size_t(Identity::verify(signedBytes, signature, sender->publicKey())); });
    const double sha =
        microsPerCall([&] { sink += size_t(idFromPublicKey(sender->publicKey()).size()); });

    const double seal = microsPerCall([&] {
        const Json e =
            SealedMessage::seal(*sender, id, body, recipient->id(), recipient->mailboxPublicKey());
        sink += e.size();
    });
    const double open = microsPerCall([&] {
        const std::optional<SealedMessage> m = SealedMessage::open(*recipient, sample);
        sink += m ? 1 : 0;
    });
    const double check =
        microsPerCall([&] { sink += size_t(SealedMessage::isWellFormed(sample)); });

    std::printf(
        "primitives (CPU us per call): X25519 key pair %.1f, X25519 agreement %.1f, HKDF "
        "%.2f, AEAD seal %.2f, AEAD open %.2f, Ed25519 sign %.1f, Ed25519 verify %.1f, "
        "SHA-256 id %.2f\n",
        keyPair, agree, hkdf, aeadSeal, aeadOpen, sign, verify, sha);
    const double sealFloor = keyPair + agree + hkdf + aeadSeal + sign;
    const double openFloor = verify + sha + agree + hkdf + aeadOpen;
    std::printf(
        "seal: %.0f /s on one core; floor of its primitives %.0f /s; %.0f%% of the floor "
        "(target >= 60%%)\n",
        1e6 / seal, 1e6 / sealFloor, 100 * sealFloor / seal);
    std::printf(
        "open: %.0f /s on one core; floor of its primitives %.0f /s; %.0f%% of the floor "
        "(target >= 60%%)\n",
        1e6 / open, 1e6 / openFloor, 100 * openFloor / open);
    std::printf(
        "check only (isWellFormed, what a keeper does per envelope): %.0f /s; floor "
        "(Ed25519 verify + SHA-256) %.0f /s\n",
        1e6 / check, 1e6 / (verify + sha));

    // A keeper's store: 200 recipients x 200 envelopes of a typical text.
    std::unique_ptr<QTemporaryDir> tmp;
    QString dir;
    if (argc > 1) {
        dir = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(dir);
    } else {
        tmp = std::make_unique<QTemporaryDir>(
            QStringLiteral(VELORIN_BUILD_DIR "/bench-sealed-XXXXXX"));
        dir = tmp->path();
    }
    {
        // 200 genuine envelopes, each kept for every recipient under that recipient's id
        // (so their signatures do not match the copies' "to"; loading does not check them).
        QList<Json> envelopes;
        for (int i = 0; i < envelopesPerRecipient; ++i) {
            const QString itemId = newUuid();
            envelopes.append(SealedMessage::seal(*sender, itemId,
                                                 textBody(itemId, 1'765'000'000'000 + i),
                                                 recipient->id(), recipient->mailboxPublicKey()));
        }
        ChatStore store(dir);
        run(store.load());
        for (int r = 0; r < recipients; ++r) {
            const QString to = hexEncode(crypto::sha256(QByteArray::number(r)).first(20));
            QList<Json> queue = envelopes;
            for (Json& e : queue)
                e["to"] = ustr(to);
            store.relayQueues.insert(to, std::move(queue));
            store.markRelayDirty(to);
        }
        run(store.flush());
        run(store.close());
    }
    qint64 bytes = 0;
    const QDir relayDir(dir + QStringLiteral("/relay"));
    for (const QFileInfo& f : relayDir.entryInfoList(QDir::Files))
        bytes += f.size();
    std::printf("keeper store: %d recipients x %d envelopes, %.1f MB on disk\n", recipients,
                envelopesPerRecipient, double(bytes) / 1e6);

    std::vector<double> wall, cpu;
    for (int round = 0; round < 5; ++round) {
        ChatStore store(dir);
        QElapsedTimer t;
        t.start();
        const double c = cpuSeconds();
        run(store.load());
        wall.push_back(t.nsecsElapsed() / 1e6);
        cpu.push_back((cpuSeconds() - c) * 1e3);
        qint64 kept = 0;
        for (const auto& entry : store.relayQueues)
            kept += entry.second.size();
        if (kept != qint64(recipients) * envelopesPerRecipient) {
            std::printf("loaded %lld envelopes, expected %d\n", (long long)kept,
                        recipients * envelopesPerRecipient);
            return 1;
        }
    }
    // What reading and merely validating the same bytes costs: the floor under any loader.
    std::vector<double> floorWall, floorCpu;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer t;
        t.start();
        const double c = cpuSeconds();
        for (const QFileInfo& f : relayDir.entryInfoList(QDir::Files)) {
            const std::optional<QByteArray> content = fileio::readFile(f.filePath());
            if (!content || !Json::accept(content->cbegin(), content->cend()))
                return 1;
        }
        floorWall.push_back(t.nsecsElapsed() / 1e6);
        floorCpu.push_back((cpuSeconds() - c) * 1e3);
    }
    std::printf("reading and validating the queue files alone: median %.0f ms, CPU time %.0f ms\n",
                median(floorWall), median(floorCpu));
    std::printf(
        "load at start: median %.0f ms, best %.0f ms; CPU time median %.0f ms (target "
        "<= 1000 ms)\n",
        median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu));
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("machine load while measuring (1, 5, 15 min): %s",
                    loadavg.readLine().constData());
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
