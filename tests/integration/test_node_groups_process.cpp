// Group commands of velorin-node, driven through standard input like a script would: three
// processes on loopback create a group, write to it, post and fetch a file, and refuse what
// only the creator may do.

#include "node_process.h"
#include "test_support.h"
#include "util/json.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using velorin::Json;
using velorin::testing::nodeProgram;
using velorin::testing::text;

namespace {

using Node = velorin::testing::NodeProcess;

// Reads the "ok" flag of a node's JSON answer; an answer without the flag counts as a failure.
bool ok(const Json& answer) {
    return answer.value("ok", false);
}

}  // namespace

class TestNodeGroupsProcess : public QObject {
    Q_OBJECT

private slots:
    // Fails the run before any node starts if the velorin-node program is not built.
    void initTestCase() {
        QVERIFY2(QFile::exists(nodeProgram()), "build the velorin-node target first");
    }

    // Each node gets its own profile folder under one temporary directory. Node a connects to b
    // and c over loopback, using the port each reports. b and c are never connected to each other
    // here, so a's group traffic has to reach them through a's own links.
    void createWriteShareAndRefuse() {
        QTemporaryDir dir;
        Node a(velorin::testing::prepareProfileRoot(dir.filePath("a")));
        Node b(velorin::testing::prepareProfileRoot(dir.filePath("b")));
        Node c(velorin::testing::prepareProfileRoot(dir.filePath("c")));
        QVERIFY(a.start());
        QVERIFY(b.start());
        QVERIFY(c.start());
        for (Node* other : {&b, &c}) {
            const Json connected =
                a.command(QStringLiteral("connect 127.0.0.1 %1").arg(other->port));
            QVERIFY2(ok(connected), connected.dump().c_str());
        }

        // The two members are named in different forms, b by fingerprint and c by the first 8
        // characters of its id, so the command accepts both. The group name is quoted because it
        // contains spaces.
        const Json created =
            a.command("group create \"Phòng kế toán\" " + b.fingerprint + " " + c.id.left(8));
        QVERIFY2(ok(created), created.dump().c_str());
        const Json& group = created["group"];
        QCOMPARE(QString::fromStdString(text(group, "name")), QStringLiteral("Phòng kế toán"));
        // Three members: the creator plus the two named ones.
        QVERIFY(group["members"].size() == 3);
        QVERIFY(group.value("active", false));
        const QString gid = QString::fromStdString(text(group, "id"));
        const QString conversation = QString::fromStdString(text(group, "conversation"));

        // b learns of the group asynchronously, so its group list is polled until it holds exactly
        // one entry, with a limit of 10000.
        QVERIFY(velorin::testing::spinUntil(
            [&] {
                const Json listed = b.command("groups");
                return ok(listed) && listed["groups"].size() == 1;
            },
            10000));

        // A text reaches the others as an incoming item of the group's conversation.
        const Json sent = a.command("gsend " + gid.left(8) + " chào cả phòng");
        QVERIFY2(ok(sent), sent.dump().c_str());
        const std::string itemId = text(sent["item"], "id");
        // Waits for b's "incoming" event carrying this item id; a null result means no such event
        // arrived.
        const Json* incoming =
            b.event("incoming", [&](const Json& e) { return text(e["item"], "id") == itemId; });
        QVERIFY(incoming);
        // The item's peer is the group's conversation id, not the sender; the sender is reported
        // separately under "from".
        QCOMPARE(QString::fromStdString(text((*incoming)["item"], "peer")), conversation);
        QCOMPARE(QString::fromStdString(text((*incoming)["from"], "id")), a.id);
        QVERIFY(
            c.event("incoming", [&](const Json& e) { return text(e["item"], "id") == itemId; }));
        // c must also keep the message in the group conversation's history, not only emit the
        // event.
        bool found = false;
        for (const Json& item : c.history(conversation))
            found = found || text(item, "id") == itemId;
        QVERIFY(found);

        // A file is announced, then fetched by the member that wants it.
        const QString path = dir.filePath("bảng lương.csv");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(200'000, 'x'));
        file.close();
        // Posting only announces the file. b receives the announcement and then has to ask for the
        // data itself with gdownload, naming the conversation and a prefix of the file id.
        const Json posted = a.command("gsendfile " + gid + " " + path);
        QVERIFY2(ok(posted), posted.dump().c_str());
        const std::string fileId = text(posted["item"], "id");
        QVERIFY(
            b.event("incoming", [&](const Json& e) { return text(e["item"], "id") == fileId; }));
        const Json fetching =
            b.command("gdownload " + conversation + " " + QString::fromStdString(fileId).left(8));
        QVERIFY2(ok(fetching), fetching.dump().c_str());
        // Waits until b reports the file as done, then reads the saved copy from the path given in
        // that event.
        const Json* done = b.fileEvent(fileId, "file", "done");
        QVERIFY(done);
        QFile saved(QString::fromStdString(text(*done, "path")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray(200'000, 'x'));

        // Only the creator removes others; anyone may leave.
        const Json refused = c.command("group remove " + gid + " " + b.id);
        QVERIFY(!ok(refused));
        QCOMPARE(QString::fromStdString(text(refused, "error")),
                 QStringLiteral("only the group's creator removes other members"));
        // Leaving needs no permission; afterwards the group in c's answer is marked inactive.
        const Json left = c.command("group leave " + gid);
        QVERIFY2(ok(left), left.dump().c_str());
        QVERIFY(!left["group"].value("active", true));
        // Once c has left, sending to the group is refused as coming from a non-member.
        const Json notMember = c.command("gsend " + gid + " còn ai không");
        QCOMPARE(QString::fromStdString(text(notMember, "error")),
                 QStringLiteral("this node is not a member of the group"));
        // An id prefix that matches no group also fails.
        const Json unknown = c.command("gsend 0000 x");
        QVERIFY(!ok(unknown));

        // Each node is told to quit through standard input and must exit with status 0.
        for (Node* n : {&a, &b, &c}) {
            n->command("quit");
            QCOMPARE(n->finish(), 0);
        }
    }
};

// The test has no GUI. The .moc include is needed because the Q_OBJECT class is declared in this
// .cpp file.
QTEST_GUILESS_MAIN(TestNodeGroupsProcess)
#include "test_node_groups_process.moc"
