// Files between two real nodes on loopback: whole transfers of several sizes, names that
// try to leave the received-files folder, free names, damaged or short data, cancels from
// either side, declines and repeated offers, offers the receiver must ignore, a stalled
// transfer that resumes from its part file, the outbox, and the pruning of old part files.

#include "app_log.h"
#include "node_fixture.h"
#include "protocol.h"
#include "test_files.h"
#include "util/crypto.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <vector>

using namespace velorin;
using namespace velorin::testing;

// Compares the two states through velorin::toString, so a mismatch is reported as two readable
// strings rather than two enum values.
#define QCOMPARE_FILE_STATE(actual, expected) \
    QCOMPARE(velorin::toString(actual), velorin::toString(expected))

namespace {

// One day in milliseconds, 86,400,000; the 64-bit type matters where it is multiplied, as 30 * day
// is 2,592,000,000 and would overflow an int.
constexpr qint64 day = 24LL * 3600 * 1000;

// Lower-case hex of the SHA-256 digest, the form a "file-end" message carries in its "sha256"
// field.
QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(crypto::sha256(data).toHex());
}

// Yields nullopt while the item is absent or is not a file, so a comparison with any state stays
// false until the item shows up on that node.
std::optional<FileState> stateOf(ChatNode& node, const QString& conversationId,
                                 const QString& fileId) {
    const ChatItem* item = node.find(conversationId, fileId);
    if (!item || !item->file)
        return std::nullopt;
    return item->file->state;
}

// Polls the item's state through spinUntil until it equals `state` or `ms` runs out, 20000 by
// default; the result must be checked with QVERIFY.
bool reaches(ChatNode& node, const QString& conversationId, const QString& fileId, FileState state,
             int ms = 20000) {
    return spinUntil([&] { return stateOf(node, conversationId, fileId) == state; }, ms);
}

// An outgoing file item with any name, for the sender's own store.
ChatItem outgoingFile(const ChatNode& to, const QString& name, const QString& path, qint64 size) {
    // Builds the item by hand instead of through sendFile, which takes the name from the path, so
    // tests can offer names such as "../../x" or "" that no real path would give.
    ChatItem item;
    item.id = newUuid();
    item.peer = to.id();
    item.out = true;
    item.ts = Clock::ms();
    // Pending is the state the item starts in; offerAgain below resets an item to pending before
    // calling sendOffer again.
    item.status = MessageStatus::pending;
    FileInfo file;
    file.name = name;
    file.size = size;
    file.path = path;
    file.state = FileState::pending;
    item.file = file;
    return item;
}

// The smallest file message, a type and the file id; callers add the fields each type needs.
Json fileMessage(const char* type, const QString& fileId) {
    Json m;
    m["t"] = type;
    m["fid"] = ustr(fileId);
    return m;
}

// A file that `a` offers and `b` accepts while a's own streamer stays silent, so that
// the test speaks for the sender on the wire.
struct HandSender {
    QString fileId;
    QByteArray data;
    // The a-to-b channel, so whatever the test sends arrives at b as if a's own streamer had sent
    // it.
    std::shared_ptr<SecureChannel> wire;

    // Announces the offset the following chunks start at; b compares it with the offset it asked
    // for.
    void start(qint64 from) const {
        Json m = fileMessage("file-start", fileId);
        m["from"] = from;
        run(wire->sendJson(m));
    }
    // Sends 64 KiB slices in order, the last one shorter; 300,000 bytes go as four 65,536-byte
    // chunks and one of 37,856, and empty input sends nothing.
    void chunks(const QByteArray& bytes) const {
        for (qsizetype at = 0; at < bytes.size(); at += 65536)
            run(wire->sendChunk(fileId, QByteArrayView(bytes).sliced(
                                            at, std::min<qsizetype>(65536, bytes.size() - at))));
    }
    // Closes the stream with the given hash, which b checks against the bytes it wrote.
    void end(const QString& sha) const {
        Json m = fileMessage("file-end", fileId);
        m["sha256"] = ustr(sha);
        run(wire->sendJson(m));
    }
};

// Offers `data` from a to b and has b accept it. `out` is assigned only as the last step, so if a
// QVERIFY fails it returns early, `out` stays empty, and callers must check
// QTest::currentTestFailed.
void offerByHand(NodeFixture& f, ChatNode& a, ChatNode& b, const QByteArray& data,
                 const std::optional<QByteArray>& partFile, HandSender& out) {
    const QString path = writeFile(f.dir.filePath(QStringLiteral("src/data.bin")), data);
    const ChatItem item = outgoingFile(b, QStringLiteral("data.bin"), path, data.size());
    a.addItem(item);
    // Marking the id cancelled before the offer keeps a from streaming once b accepts, leaving the
    // wire to the HandSender.
    a.transfers.cancelledSends.insert(item.id);
    run(a.sendOffer(NodeFixture::channel(a, b), item));
    QVERIFY(reaches(b, a.id(), item.id, FileState::offered));
    // The part file must exist before acceptFile, because accept reads its length as the offset to
    // resume from. In wireFaults a 100,000-byte part file makes the transfer's `from` equal
    // 100,000.
    if (partFile)
        writeFile(b.partFilePath(item.id), *partFile);
    QVERIFY(run(b.acceptFile(a.id(), item.id)));
    QVERIFY(b.transfers.incomingTransfers.contains(item.id));
    out = HandSender{item.id, data, NodeFixture::channel(a, b)};
}

// Substring search over the recent lines kept by AppLog, used to check that a message was logged.
bool logged(const QString& text) {
    for (const QString& line : AppLog::recent()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

// Waits until `b` has handled everything `a` sent before: a text's acknowledgement comes
// back only after b handled the earlier messages of the channel.
void barrier(ChatNode& a, ChatNode& b) {
    // Sent on the same channel after the messages under test, so its delivery proves b processed
    // them first.
    const ChatItem text = run(a.sendText(b.id(), QStringLiteral("barrier")));
    QVERIFY(spinUntil([&] {
        const ChatItem* now = a.find(b.id(), text.id);
        return now && now->status == MessageStatus::delivered;
    }));
}

}  // namespace

class TestNodeFiles : public QObject {
    Q_OBJECT

private slots:
    // The sizes cover an empty file, one byte, exactly one 65,536-byte chunk, and 5,243,003 bytes,
    // which is 80 full chunks plus 123 bytes.
    void transfersFiles_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("one byte") << qint64(1);
        QTest::newRow("exactly one chunk") << qint64(65536);
        QTest::newRow("several MiB") << qint64(5 * 1024 * 1024 + 123);
    }

    void transfersFiles() {
        QFETCH(qint64, size);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // Created before the offer, so it must count exactly that one offer and nothing else.
        QSignalSpy incoming(&b, &ChatNode::incoming);

        const QByteArray data = noise(size, 7);
        const QString path = writeFile(f.dir.filePath(QStringLiteral("src/report.pdf")), data);
        const ChatItem sent = run(a.sendFile(b.id(), path));
        QVERIFY(sent.out);
        QCOMPARE(sent.file->name, QStringLiteral("report.pdf"));
        QCOMPARE(sent.file->size, size);
        // While a and b are connected, sendFile returns with the offer already sent rather than
        // pending.
        QCOMPARE_FILE_STATE(sent.file->state, FileState::offered);

        QVERIFY(reaches(b, a.id(), sent.id, FileState::offered));
        const ChatItem offered = *b.find(a.id(), sent.id);
        QVERIFY(!offered.out);
        QCOMPARE(offered.file->name, QStringLiteral("report.pdf"));
        QCOMPARE(offered.file->size, size);
        // Before acceptance the receiver has no path, so nothing has been written into receivedDir
        // yet.
        QVERIFY(!offered.file->path);
        QCOMPARE(b.unread(a.id()), 1);
        QCOMPARE(incoming.size(), 1);

        // Acceptance drives both sides to done: b after checking the bytes, a once it learns the
        // outcome.
        QVERIFY(run(b.acceptFile(a.id(), sent.id)));
        QVERIFY(reaches(b, a.id(), sent.id, FileState::done));
        QVERIFY(reaches(a, b.id(), sent.id, FileState::done));

        const ChatItem got = *b.find(a.id(), sent.id);
        // The file is saved in receivedDir under the offered name, here free because the folder is
        // new.
        QCOMPARE(*got.file->path,
                 QDir(b.receivedDir).absoluteFilePath(QStringLiteral("report.pdf")));
        QCOMPARE(readFile(*got.file->path), data);
        QCOMPARE(got.file->transferred, size);
        // After success the part file is gone and neither side keeps any transfer bookkeeping.
        QVERIFY(!QFile::exists(b.partFilePath(sent.id)));
        QVERIFY(b.transfers.incomingTransfers.isEmpty());
        QVERIFY(spinUntil([&] { return a.transfers.activeSends.isEmpty(); }));
        QCOMPARE_STATUS(a.find(b.id(), sent.id)->status, MessageStatus::delivered);
    }

    // Each row pairs an offered name with the name it must be saved under. Folder parts are
    // stripped, a leading dot or the device name "con" gets an underscore, a name left empty or
    // only dots becomes "file", and trailing dots and spaces are dropped.
    void offeredNamesStayInsideTheFolder_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("saved");
        QTest::newRow("parent folders") << "../../Windows/con.txt"
                                        << "_con.txt";
        QTest::newRow("backslashes") << "..\\..\\boot.ini"
                                     << "boot.ini";
        QTest::newRow("absolute path") << "/etc/passwd"
                                       << "passwd";
        QTest::newRow("dot file") << ".bashrc"
                                  << "_.bashrc";
        QTest::newRow("only dots") << ".."
                                   << "file";
        QTest::newRow("empty") << ""
                               << "file";
        QTest::newRow("trailing dots and spaces") << "  report.pdf. . "
                                                  << "report.pdf";
    }

    // Checks the sanitised name twice, once on the receiver's item and once on the written file,
    // then checks that nothing was created anywhere other than inside receivedDir.
    void offeredNamesStayInsideTheFolder() {
        QFETCH(QString, offered);
        QFETCH(QString, saved);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        const QByteArray data = noise(1000, 3);
        const QString path = writeFile(f.dir.filePath(QStringLiteral("src/x")), data);
        const ChatItem item = outgoingFile(b, offered, path, data.size());
        a.addItem(item);
        run(a.sendOffer(NodeFixture::channel(a, b), item));
        QVERIFY(reaches(b, a.id(), item.id, FileState::offered));
        QCOMPARE(b.find(a.id(), item.id)->file->name, saved);

        QVERIFY(run(b.acceptFile(a.id(), item.id)));
        QVERIFY(reaches(b, a.id(), item.id, FileState::done));
        const QString file = *b.find(a.id(), item.id)->file->path;
        QCOMPARE(QFileInfo(file).fileName(), saved);
        // Canonical paths resolve ".." and links, so this proves the file's real folder is
        // receivedDir itself.
        QCOMPARE(QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath(),
                 QFileInfo(b.receivedDir).canonicalFilePath());
        QCOMPARE(readFile(file), data);
        // Only the received file and nothing else landed in or beside the folder.
        QCOMPARE(QDir(b.receivedDir).entryList(QDir::Files | QDir::Hidden), QStringList{saved});
        // The parent of receivedDir must contain only receivedDir, so no write escaped one level
        // up.
        QCOMPARE(QDir(QFileInfo(b.receivedDir).absolutePath())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(b.receivedDir).fileName()});
    }

    // The same source is sent three times; each new copy takes the first free name, with " (n)"
    // placed before the extension.
    void sameNameGetsFreeNames() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const QString path =
            writeFile(f.dir.filePath(QStringLiteral("src/photo.jpg")), noise(70000, 5));

        QStringList names;
        for (int i = 0; i < 3; ++i) {
            const ChatItem sent = run(a.sendFile(b.id(), path));
            QVERIFY(reaches(b, a.id(), sent.id, FileState::offered));
            QVERIFY(run(b.acceptFile(a.id(), sent.id)));
            QVERIFY(reaches(b, a.id(), sent.id, FileState::done));
            names << QFileInfo(*b.find(a.id(), sent.id)->file->path).fileName();
        }
        QCOMPARE(names, (QStringList{"photo.jpg", "photo (1).jpg", "photo (2).jpg"}));
    }

    // Column "resuming" prewrites a one-third part file before acceptance, "good" expects done
    // instead of failed, and "partStays" says whether the part file must survive the failure.
    void wireFaults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("resuming");
        QTest::addColumn<bool>("good");
        QTest::addColumn<bool>("partStays");
        QTest::newRow("tampered chunk") << "tamper" << false << false << false;
        QTest::newRow("wrong hash at the end") << "hash" << false << false << false;
        QTest::newRow("end before all data") << "short" << false << false << false;
        QTest::newRow("more data than offered") << "overrun" << false << false << true;
        QTest::newRow("resume answered from zero") << "restart" << true << true << false;
        QTest::newRow("resume answered elsewhere") << "elsewhere" << true << false << true;
    }

    void wireFaults() {
        QFETCH(QString, fault);
        QFETCH(bool, resuming);
        QFETCH(bool, good);
        QFETCH(bool, partStays);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        // 300,000 bytes, so `third` is 100,000, the offset a resuming receiver asks for.
        const QByteArray data = noise(300000, 11);
        const qint64 third = data.size() / 3;
        HandSender s;
        offerByHand(f, a, b, data,
                    resuming ? std::optional<QByteArray>(data.left(third)) : std::nullopt, s);
        // A QVERIFY failure inside offerByHand only leaves that function, so the test must stop
        // here itself.
        if (QTest::currentTestFailed())
            return;
        // Without a part file the receiver asks for offset 0; with one, it asks for the part
        // file's length.
        QCOMPARE(b.transfers.incomingTransfers.value(s.fileId)->from, resuming ? third : 0);

        if (fault == "tamper") {
            QByteArray bad = data;
            // Flips one bit of byte 100,000, which lies in the second chunk, while "file-end"
            // carries the hash of the true data; the receiver must notice the mismatch.
            bad[100000] = char(bad[100000] ^ 1);
            s.start(0);
            s.chunks(bad);
            s.end(sha256Hex(data));
        } else if (fault == "hash") {
            s.start(0);
            s.chunks(data);
            // Every byte is right, but the announced hash is not, so the receiver's check fails.
            s.end(sha256Hex("something else"));
        } else if (fault == "short") {
            s.start(0);
            // 299,999 of the 300,000 offered bytes, followed by an end message that carries the
            // correct hash.
            s.chunks(data.left(data.size() - 1));
            s.end(sha256Hex(data));
        } else if (fault == "overrun") {
            s.start(0);
            // 300,001 bytes and no "file-end"; the receiver must fail on the excess alone. In this
            // row the part file is expected to remain.
            s.chunks(data + "!");
        } else if (fault == "restart") {
            // The receiver asked for 100,000 but the sender starts at 0 and sends everything; the
            // row expects done, so a start at 0 is accepted in place of the resume offset.
            s.start(0);
            s.chunks(data);
            s.end(sha256Hex(data));
        } else if (fault == "elsewhere") {
            // Offset 5 is neither 0 nor the 100,000 that was asked for; the transfer fails and the
            // part file is kept.
            s.start(5);
        }

        // Both sides must agree on the outcome. The receiver must also drop its transfer, and only
        // a good transfer may leave data.bin in receivedDir.
        const FileState end = good ? FileState::done : FileState::failed;
        QVERIFY(reaches(b, a.id(), s.fileId, end));
        QVERIFY(reaches(a, b.id(), s.fileId, end));
        QVERIFY(b.transfers.incomingTransfers.isEmpty());
        QCOMPARE(QFile::exists(b.partFilePath(s.fileId)), partStays);
        const QString saved = QDir(b.receivedDir).filePath(QStringLiteral("data.bin"));
        QCOMPARE(QFile::exists(saved), good);
        if (good)
            QCOMPARE(readFile(saved), data);
    }

    void cancelFromEitherSide_data() {
        QTest::addColumn<bool>("byReceiver");
        QTest::newRow("receiver cancels") << true;
        QTest::newRow("sender cancels") << false;
    }

    void cancelFromEitherSide() {
        QFETCH(bool, byReceiver);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // 48 MiB, 50,331,648 bytes, so the transfer is still running when the cancel is issued.
        const QString path =
            writeFile(f.dir.filePath(QStringLiteral("src/big.bin")), noise(48 << 20, 9));

        const ChatItem sent = run(a.sendFile(b.id(), path));
        QVERIFY(reaches(b, a.id(), sent.id, FileState::offered));
        QVERIFY(run(b.acceptFile(a.id(), sent.id)));
        // Waits for the first bytes, so the cancel hits a transfer that is really under way rather
        // than one that was only accepted.
        QVERIFY(spinUntil([&] { return b.find(a.id(), sent.id)->file->transferred > 0; }));
        QCOMPARE_FILE_STATE(*stateOf(b, a.id(), sent.id), FileState::transferring);

        if (byReceiver)
            run(b.cancelTransfer(a.id(), sent.id));
        else
            run(a.cancelTransfer(b.id(), sent.id));

        QVERIFY(reaches(a, b.id(), sent.id, FileState::failed));
        QVERIFY(reaches(b, a.id(), sent.id, FileState::failed));
        QVERIFY(spinUntil([&] { return a.transfers.activeSends.isEmpty(); }));
        QVERIFY(b.transfers.incomingTransfers.isEmpty());
        QVERIFY(!QFile::exists(b.partFilePath(sent.id)));
        QVERIFY(!QFile::exists(QDir(b.receivedDir).filePath(QStringLiteral("big.bin"))));

        // A cancelled file does not come back with the next connection.
        run(b.resumeIncomingFiles(a.id()));
        QVERIFY(b.transfers.incomingTransfers.isEmpty());
        QCOMPARE_FILE_STATE(*stateOf(b, a.id(), sent.id), FileState::failed);
    }

    void declinesAndRepeatedOffers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const QString path = writeFile(f.dir.filePath(QStringLiteral("src/a.txt")), "hello");
        // Resets the sender's copy to pending and offers the same id again, as happens when the
        // offer is repeated.
        auto offerAgain = [&](const QString& fileId) {
            ChatItem* item = a.find(b.id(), fileId);
            item->file->state = FileState::pending;
            run(a.sendOffer(NodeFixture::channel(a, b), *item));
        };

        // Declined: the sender learns it, and a repeated offer is declined again.
        const ChatItem declined = run(a.sendFile(b.id(), path));
        QVERIFY(reaches(b, a.id(), declined.id, FileState::offered));
        // The decline updates the receiver's own state at once, before a hears of it.
        run(b.declineFile(a.id(), declined.id));
        QCOMPARE_FILE_STATE(*stateOf(b, a.id(), declined.id), FileState::declined);
        QVERIFY(reaches(a, b.id(), declined.id, FileState::declined));
        offerAgain(declined.id);
        QVERIFY(reaches(a, b.id(), declined.id, FileState::declined));

        // Done: a repeated offer is confirmed without asking the user.
        const ChatItem done = run(a.sendFile(b.id(), path));
        QVERIFY(reaches(b, a.id(), done.id, FileState::offered));
        QVERIFY(run(b.acceptFile(a.id(), done.id)));
        QVERIFY(reaches(a, b.id(), done.id, FileState::done));
        // Created only now, so it counts nothing but signals caused by the repeated offer.
        QSignalSpy incoming(&b, &ChatNode::incoming);
        const int unread = b.unread(a.id());
        const qsizetype items = b.messages(a.id()).size();
        offerAgain(done.id);
        QVERIFY(reaches(a, b.id(), done.id, FileState::done));
        QCOMPARE(incoming.size(), 0);
        QCOMPARE(b.unread(a.id()), unread);
        QCOMPARE(b.messages(a.id()).size(), items);

        // Failed: a repeated offer may be accepted again.
        b.find(a.id(), done.id)->file->state = FileState::failed;
        offerAgain(done.id);
        QVERIFY(reaches(b, a.id(), done.id, FileState::offered));
        QCOMPARE(b.find(a.id(), done.id)->file->transferred, 0);
    }

    // The size column holds JSON text parsed into the offer. 68,719,476,736 bytes, 64 GiB, is the
    // largest size kept; one byte more, a negative, a fraction or a string is dropped, as is a
    // valid size 10 under an upper-case id.
    void offersTheReceiverIgnores_data() {
        QTest::addColumn<bool>("upperCaseId");
        QTest::addColumn<QString>("size");  // JSON text; empty when absent
        QTest::addColumn<bool>("kept");
        QTest::newRow("64 GiB") << false << "68719476736" << true;
        QTest::newRow("one byte more") << false << "68719476737" << false;
        QTest::newRow("negative") << false << "-1" << false;
        QTest::newRow("fraction") << false << "1.5" << false;
        QTest::newRow("text") << false << "\"10\"" << false;
        QTest::newRow("absent") << false << "" << false;
        QTest::newRow("upper-case id") << true << "10" << false;
    }

    void offersTheReceiverIgnores() {
        QFETCH(bool, upperCaseId);
        QFETCH(QString, size);
        QFETCH(bool, kept);
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        const QString fileId = newUuid();
        Json offer = fileMessage("file-offer", upperCaseId ? fileId.toUpper() : fileId);
        offer["ts"] = Clock::ms() + day;  // a future time becomes the time of arrival
        if (!size.isEmpty())
            offer["size"] = Json::parse(size.toStdString());
        run(NodeFixture::channel(a, b)->sendJson(offer));
        // Without the barrier an absent item could just mean the offer had not been handled yet.
        barrier(a, b);

        const ChatItem* item = b.find(a.id(), fileId);
        QCOMPARE(item != nullptr, kept);
        if (kept) {
            QCOMPARE(item->file->name, QStringLiteral("file"));  // no name offered
            QCOMPARE(item->file->size, size.toLongLong());
            QCOMPARE(item->ts, Clock::ms());
        }
    }

    void stalledTransferResumesAtTheNextConnection() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);

        // 3 MiB, so `third` is 1,048,576 bytes, exactly 16 chunks of 65,536.
        const QByteArray data = noise(3 * 1024 * 1024, 21);
        const qint64 third = data.size() / 3;
        HandSender s;
        offerByHand(f, a, b, data, std::nullopt, s);
        if (QTest::currentTestFailed())
            return;
        s.start(0);
        s.chunks(data.left(third));
        QVERIFY(spinUntil([&] { return b.find(a.id(), s.fileId)->file->transferred == third; }));

        // At 89 seconds without data the transfer is still alive; at 91 seconds it fails, so the
        // stall limit lies between the two.
        f.clock.advanceMs(89'000);
        b.failStalledTransfers();
        QCOMPARE_FILE_STATE(*stateOf(b, a.id(), s.fileId), FileState::transferring);
        f.clock.advanceMs(2'000);
        b.failStalledTransfers();
        QCOMPARE_FILE_STATE(*stateOf(b, a.id(), s.fileId), FileState::failed);
        // The stall is logged with the file's name.
        QVERIFY(logged(QStringLiteral("Ngừng nhận \"data.bin\" vì không có dữ liệu mới")));
        // Failing for a stall keeps the part file with the 1,048,576 bytes already received, ready
        // for a resume.
        QCOMPARE(QFileInfo(b.partFilePath(s.fileId)).size(), third);
        QVERIFY(reaches(a, b.id(), s.fileId, FileState::failed));  // told with "file-cancel"

        // The sender comes back to life: it serves the next accept again.
        a.forgetCancel(s.fileId);
        // Both sides must see the channel as closed before reconnecting, so that the next connect
        // is a new connection.
        NodeFixture::channel(a, b)->close();
        QVERIFY(spinUntil(
            [&] { return !NodeFixture::connected(a, b) && !NodeFixture::connected(b, a); }));

        qint64 askedFrom = -1;
        qint64 servedFrom = -1;
        // Records the first offset b asks from, read from its incoming transfer entry as soon as
        // one exists for this file.
        QObject::connect(&b, &ChatNode::itemChanged, [&](const QString&, const QString& id) {
            const auto transfer = b.transfers.incomingTransfers.value(id);
            if (id == s.fileId && transfer && askedFrom < 0)
                askedFrom = transfer->from;
        });
        // Records a's transferred count at its first transferring change, which is the offset it
        // serves from.
        QObject::connect(&a, &ChatNode::itemChanged, [&](const QString&, const QString& id) {
            const ChatItem* item = a.find(b.id(), id);
            if (id == s.fileId && servedFrom < 0 && item->file->state == FileState::transferring)
                servedFrom = item->file->transferred;
        });
        NodeFixture::connect(a, b);
        QVERIFY(reaches(b, a.id(), s.fileId, FileState::done));
        QVERIFY(reaches(a, b.id(), s.fileId, FileState::done));
        // Both must equal 1,048,576: b resumed from its part file, and a skipped those bytes
        // instead of sending them again.
        QCOMPARE(askedFrom, third);
        QCOMPARE(servedFrom, third);
        QCOMPARE(readFile(QDir(b.receivedDir).filePath(QStringLiteral("data.bin"))), data);
        QVERIFY(!QFile::exists(b.partFilePath(s.fileId)));
    }

    void partFileLongerThanTheFileStartsOver() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const QByteArray data = noise(200000, 4);
        HandSender s;
        // A part file of 200,000 unrelated bytes, as long as the whole file. Acceptance must start
        // over at 0 and empty the part file rather than ask from 200,000.
        offerByHand(f, a, b, data, noise(200000, 99), s);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(b.transfers.incomingTransfers.value(s.fileId)->from, 0);
        QCOMPARE(QFileInfo(b.partFilePath(s.fileId)).size(), 0);
    }

    void deletingTheConversationDropsItsTransfers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const QByteArray data = noise(500000, 8);
        HandSender s;
        offerByHand(f, a, b, data, std::nullopt, s);
        if (QTest::currentTestFailed())
            return;
        s.start(0);
        // 200,000 of the 500,000 bytes, so the conversation is deleted while the transfer is still
        // incomplete.
        s.chunks(data.left(200000));
        QVERIFY(spinUntil([&] { return b.find(a.id(), s.fileId)->file->transferred > 0; }));

        // Deleting the conversation must also drop the running transfer, its part file and the
        // item itself.
        run(b.deleteConversation(a.id()));
        QVERIFY(b.transfers.incomingTransfers.isEmpty());
        QVERIFY(!QFile::exists(b.partFilePath(s.fileId)));
        QVERIFY(!b.find(a.id(), s.fileId));
    }

    void outboxOffersPendingFiles() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        // A missing source throws, and nothing is added to the conversation.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 run(a.sendFile(b.id(), f.dir.filePath(QStringLiteral("none")))));
        QVERIFY(a.messages(b.id()).isEmpty());

        // Without a connection both files wait; one of them vanishes meanwhile.
        const QString kept = writeFile(f.dir.filePath(QStringLiteral("src/kept.txt")), "kept");
        const QString gone = writeFile(f.dir.filePath(QStringLiteral("src/gone.txt")), "gone");
        const ChatItem first = run(a.sendFile(b.id(), kept));
        const ChatItem second = run(a.sendFile(b.id(), gone));
        // With no connection the file waits as pending in the outbox instead of being offered.
        QCOMPARE_FILE_STATE(first.file->state, FileState::pending);
        QVERIFY(a.hasOutbox(b.id()));
        // The source vanishes while its item waits; when the connection comes, that item fails on
        // a's side and is never offered to b.
        QFile::remove(gone);
        f.clock.advanceMs(30 * day);  // files have no age limit in the outbox

        NodeFixture::connect(a, b);
        QVERIFY(reaches(b, a.id(), first.id, FileState::offered));
        QVERIFY(reaches(a, b.id(), first.id, FileState::offered));
        QVERIFY(reaches(a, b.id(), second.id, FileState::failed));
        QVERIFY(!b.find(a.id(), second.id));
    }

    void prunesOnlyOldPartFiles() {
        NodeFixture f;
        ChatNode& b = f.add(QStringLiteral("b"));
        const QString oldPart = b.partFilePath(newUuid());
        const QString youngPart = b.partFilePath(newUuid());
        const QString userFile = QDir(b.receivedDir).filePath(QStringLiteral("notes.part"));
        // Writes one byte, then sets the modification time `ms` before Clock::ms(), the time
        // pruning measures age against.
        auto age = [&](const QString& path, qint64 ms) {
            writeFile(path, "x");
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(Clock::ms() - ms),
                                     QFileDevice::FileModificationTime));
        };
        // Eight days old is pruned and six days old is kept, so the age limit lies between the
        // two; a user's file named like a part file in receivedDir stays even at 30 days.
        age(oldPart, 8 * day);
        age(youngPart, 6 * day);
        age(userFile, 30 * day);

        run(b.prunePartialFiles());
        QVERIFY(!QFile::exists(oldPart));
        QVERIFY(QFile::exists(youngPart));
        QVERIFY(QFile::exists(userFile));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestNodeFiles)
#include "test_node_files.moc"
