// Two velorin-node processes on loopback, driven through their standard input and
// output like a script would: messages by address, history across restarts (also after
// a hard kill right after the acknowledgement), clean stops, and bad input.

#include "node_process.h"
#include "test_support.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

using velorin::Json;
using velorin::testing::nodeProgram;
using velorin::testing::spinUntil;
using velorin::testing::text;

namespace {

// Timeout in milliseconds for polling loops and for waiting on a process to finish.
constexpr int waitMs = 30000;

using Node = velorin::testing::NodeProcess;

// A profile root under `dir` whose settings keep the relay client off.
QString prepareRoot(const QTemporaryDir& dir, const QString& name) {
    // Each named profile lives in its own subdirectory of the temporary directory, so nodes never
    // share a profile unless given the same name.
    return velorin::testing::prepareProfileRoot(dir.filePath(name));
}

// Linear search of a JSON array by the "id" field. The pointer refers into items, so it is valid
// only while that Json lives; it is null when nothing matches.
const Json* findItem(const Json& items, const std::string& id) {
    for (const Json& item : items) {
        if (text(item, "id") == id)
            return &item;
    }
    return nullptr;
}

}  // namespace

// Each test runs real node processes and talks to them through the NodeProcess helper's commands
// and events.
class TestNodeProcess : public QObject {
    Q_OBJECT

    QTemporaryDir sharedDir;
    // One process shared by every row of the bad-input test; it is created on the first row and
    // kept until cleanupTestCase.
    std::unique_ptr<Node> node;

private slots:
    // Stops the shared process before sharedDir, which holds its profile, is removed.
    void cleanupTestCase() { node.reset(); }

    void initTestCase() {
        // Fails the whole suite early when the node executable is missing, rather than failing
        // each test on start.
        QVERIFY2(QFile::exists(nodeProgram()), "build the velorin-node target first");
    }

    void receiverKilledAfterAckKeepsTheMessage() {
        QTemporaryDir dir;
        Node a(prepareRoot(dir, "a")), b(prepareRoot(dir, "b"));
        QVERIFY(a.start());
        QVERIFY(b.start());

        // The reply must be ok and must name B's id as the connected peer.
        const Json connected = a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port));
        QVERIFY2(connected.value("ok", false), connected.dump().c_str());
        QCOMPARE(QString::fromStdString(text(connected["peer"], "id")), b.id);
        // Waits for A's presence event reporting B as connected before sending.
        QVERIFY(a.event("presence", [&](const Json& e) {
            return text(e["peer"], "id") == b.id.toStdString() &&
                   e["peer"].value("connected", false);
        }));

        // The fingerprint names the peer as well as its id.
        const Json sent = a.command("send " + b.fingerprint + " hello over loopback");
        QVERIFY2(sent.value("ok", false), sent.dump().c_str());
        const std::string itemId = text(sent["item"], "id");
        QVERIFY(a.event("status", [&](const Json& e) {
            return text(e, "item") == itemId && text(e, "status") == "delivered";
        }));
        // The kill comes right after the delivered status, so B has no chance to stop cleanly; the
        // test expects finish to give -1 instead of an exit code.
        b.signal(SIGKILL);
        QCOMPARE(b.finish(), -1);

        // B's output from before the kill is still searched, and it must hold the incoming event
        // for the item.
        const Json* incoming =
            b.event("incoming", [&](const Json& e) { return text(e["item"], "id") == itemId; });
        QVERIFY(incoming);
        QCOMPARE(text((*incoming)["item"], "text"), "hello over loopback");
        QCOMPARE(QString::fromStdString(text((*incoming)["from"], "id")), a.id);

        // Restarting on the same profile root shows whether the acknowledged message reached B's
        // storage.
        QVERIFY(b.start());
        // A prefix of the id is enough where it is unambiguous.
        const Json bHistory = b.history(a.id.left(8));
        const Json* kept = findItem(bHistory, itemId);
        QVERIFY2(kept, "the acknowledged message was lost by the receiver");
        QCOMPARE(text(*kept, "text"), "hello over loopback");
        // "out" defaults to true here, so the check passes only when B records the item as
        // incoming.
        QCOMPARE(kept->value("out", true), false);

        const Json aHistory = a.history(b.id);
        const Json* mine = findItem(aHistory, itemId);
        QVERIFY(mine);
        QCOMPARE(text(*mine, "status"), "delivered");
    }

    // Four ways to stop a node, each expected to exit with code 0 and keep the history.
    void historySurvivesCleanStops_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("quit command") << "quit";
        QTest::newRow("SIGTERM") << "sigterm";
        QTest::newRow("SIGINT") << "sigint";
        QTest::newRow("end of input") << "eof";
    }

    void historySurvivesCleanStops() {
        QFETCH(QString, how);
        QTemporaryDir dir;
        Node a(prepareRoot(dir, "a")), b(prepareRoot(dir, "b"));
        QVERIFY(a.start());
        QVERIFY(b.start());
        QVERIFY(a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port)).value("ok", false));

        const Json toB = a.command("send " + b.id + " first, from a");
        const Json toA = b.command("send " + a.id + " second, from b");
        QVERIFY2(toB.value("ok", false) && toA.value("ok", false), toA.dump().c_str());
        const std::string idToB = text(toB["item"], "id"), idToA = text(toA["item"], "id");
        QVERIFY(a.event("status", [&](const Json& e) {
            return text(e, "item") == idToB && text(e, "status") == "delivered";
        }));
        QVERIFY(b.event("status", [&](const Json& e) {
            return text(e, "item") == idToA && text(e, "status") == "delivered";
        }));

        // Both nodes get the stop request before either is waited on; "eof" just closes the node's
        // standard input.
        for (Node* node : {&a, &b}) {
            if (how == "quit")
                node->write("quit");
            else if (how == "sigterm")
                node->signal(SIGTERM);
            else if (how == "sigint")
                node->signal(SIGINT);
            else
                node->process->closeWriteChannel();
        }
        for (Node* node : {&a, &b}) {
            // Each clean stop gives exit code 0, a "stopped" event and a log file under the
            // profile.
            QCOMPARE(node->finish(), 0);
            QVERIFY(node->event("stopped", [](const Json&) { return true; }));
            QVERIFY(QFile::exists(node->root + "/default/data/logs/app.log"));
        }

        QVERIFY(a.start());
        QVERIFY(b.start());
        // After restart each side holds exactly two items: its own, delivered, and the other's,
        // marked as incoming.
        for (const auto& [node, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            const Json items = node->history(other->id);
            QCOMPARE(items.size(), size_t(2));
            const Json* out = findItem(items, node == &a ? idToB : idToA);
            const Json* in = findItem(items, node == &a ? idToA : idToB);
            QVERIFY(out && in);
            QCOMPARE(text(*out, "status"), "delivered");
            QCOMPARE(in->value("out", true), false);
        }
        // The conversation list shows the peer with its last message.
        const Json chats = a.command("chats");
        QCOMPARE(QString::fromStdString(text(chats["chats"][0], "id")), b.id);
        QCOMPARE(text(chats["chats"][0]["last"], "text"), "second, from b");
    }

    // Each row gives an input line and a substring the error must contain. %PEER% and %SELF% are
    // filled in later, and the empty expected error of the refused connection row accepts any
    // non-empty error.
    void badInputGetsAnErrorAndTheNodeGoesOn_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown command") << "frobnicate now"
                                         << "unknown command: frobnicate";
        QTest::newRow("missing arguments") << "send"
                                           << "usage: send PEER TEXT";
        QTest::newRow("too many arguments") << "history a b c"
                                            << "usage: history PEER [N]";
        QTest::newRow("not a peer") << "send zz?? hi"
                                    << "not a peer id";
        QTest::newRow("unknown peer") << "history 0123abcd"
                                      << "unknown peer: 0123abcd";
        QTest::newRow("bad count") << "history %PEER% -3"
                                   << "N must be a positive number";
        QTest::newRow("bad port") << "connect 127.0.0.1 99999"
                                  << "port must be a number";
        QTest::newRow("refused connection") << "connect 127.0.0.1 1"
                                            << "";
        QTest::newRow("unknown message") << "recall %PEER% 1234abcd"
                                         << "unknown message";
        QTest::newRow("send to itself") << "send %SELF% hi"
                                        << "cannot send to this node";
        QTest::newRow("block itself") << "block %SELF%"
                                      << "cannot block this node itself";
        // 8193 characters, one over the limit named in the error.
        QTest::newRow("text too long")
            << "send %PEER% " + QString(8193, 'x') << "text is longer than 8192 characters";
        QTest::newRow("malformed JSON") << R"({"cmd":"send",)"
                                        << "malformed JSON command";
        QTest::newRow("JSON without cmd") << R"({"peer":"x"})"
                                          << "a JSON command needs";
        QTest::newRow("JSON missing parameter") << R"({"cmd":"send","peer":"%PEER%"})"
                                                << "usage: send PEER TEXT";
        QTest::newRow("JSON wrong type") << R"({"cmd":"history","peer":["x"]})"
                                         << "peer must be a string";
    }

    void badInputGetsAnErrorAndTheNodeGoesOn() {
        QFETCH(QString, line);
        QFETCH(QString, error);
        // One node serves every row, which also shows that it survives all of them.
        if (!node) {
            node = std::make_unique<Node>(prepareRoot(sharedDir, "bad"));
            QVERIFY(node->start());
            // A known peer for the rows that need one (the conversation exists once a
            // message is written to it, delivered or not).
            QVERIFY(node->command("send " + QString(40, 'a') + " queued").value("ok", false));
        }
        // %PEER% becomes the queued peer's id and %SELF% the node's own id.
        line.replace("%PEER%", QString(40, 'a')).replace("%SELF%", node->id);

        const Json answer = node->command(line);
        // "ok" defaults to true, so a reply with no "ok" field fails this check.
        QCOMPARE(answer.value("ok", true), false);
        const QString given = QString::fromStdString(text(answer, "error"));
        QVERIFY2(!given.isEmpty() && given.contains(error), qPrintable(given));

        // After every bad line the node still answers "id" with its own id.
        const Json id = node->command("id");
        QVERIFY(id.value("ok", false));
        QCOMPARE(QString::fromStdString(text(id, "id")), node->id);
    }

    void jsonCommandsCarryTheirTagAndFreeText() {
        QTemporaryDir dir;
        Node a(prepareRoot(dir, "a")), b(prepareRoot(dir, "b"));
        QVERIFY(a.start());
        QVERIFY(b.start());
        // The connect is given as a JSON command with the port as a number.
        QVERIFY(
            a.command(
                 QStringLiteral(R"({"cmd":"connect","host":"127.0.0.1","port":%1})").arg(b.port))
                .value("ok", false));
        // Newline, tab and quotes make sure the free text survives JSON encoding unchanged on the
        // way to B.
        const QString textWithBreaks = "line one\n  line two\t\"quoted\"";
        Json request{{"cmd", "send"},
                     {"peer", b.id.toStdString()},
                     {"text", textWithBreaks.toStdString()},
                     {"req", "r-17"}};
        const Json sent = a.command(QString::fromStdString(request.dump()));
        QVERIFY(sent.value("ok", false));
        // The "req" tag from the request comes back in the reply.
        QCOMPARE(text(sent, "req"), "r-17");
        const std::string itemId = text(sent["item"], "id");
        const Json* incoming =
            b.event("incoming", [&](const Json& e) { return text(e["item"], "id") == itemId; });
        QVERIFY(incoming);
        QCOMPARE(QString::fromStdString(text((*incoming)["item"], "text")), textWithBreaks);

        // Recall and local deletion by item id prefix.
        QVERIFY(a.event("status", [&](const Json& e) {
            return text(e, "item") == itemId && text(e, "status") == "delivered";
        }));
        // The first 8 characters of the item id are used as a prefix for both recall and delete.
        const QString prefix = QString::fromStdString(itemId).left(8);
        QVERIFY(a.command("recall " + b.id + " " + prefix).value("ok", false));
        // The recall travels to B, so B's history is polled until the item shows as recalled, up
        // to waitMs.
        QVERIFY(spinUntil(
            [&] {
                const Json items = b.history(a.id);
                const Json* item = findItem(items, itemId);
                return item && item->value("recalled", false);
            },
            waitMs));
        // Deletion is local: the item leaves A's own history.
        QVERIFY(a.command("delete " + b.id + " " + prefix).value("ok", false));
        const Json left = a.history(b.id);
        QVERIFY(!findItem(left, itemId));
    }

    void stayKeepsTheNodeAfterTheEndOfInput() {
        QTemporaryDir dir;
        Node node(prepareRoot(dir, "service"));
        // --stay keeps the node running after its standard input closes; no "stopped" event may
        // appear within 1500 ms.
        QVERIFY(node.start({"--stay"}));
        node.process->closeWriteChannel();
        // Without --stay the end of input stops the node within moments.
        QVERIFY(!node.event(
            "stopped", [](const Json&) { return true; }, 1500));
        QCOMPARE(node.process->state(), QProcess::Running);
        // SIGTERM still stops the node cleanly, with exit code 0 and a "stopped" event.
        node.signal(SIGTERM);
        QCOMPARE(node.finish(), 0);
        QVERIFY(node.event("stopped", [](const Json&) { return true; }));
    }

    void secondNodeOnTheSameProfileIsRefused() {
        QTemporaryDir dir;
        const QString root = prepareRoot(dir, "one");
        Node first(root), second(root);
        QVERIFY(first.start());
        // The second start on the same root fails, exits with code 1 and reports an error
        // containing "in use", while the first node keeps answering.
        QVERIFY(!second.start());
        QCOMPARE(second.finish(), 1);
        const Json* error = second.event("error", [](const Json&) { return true; });
        QVERIFY(error);
        QVERIFY(text(*error, "error").find("in use") != std::string::npos);
        QCOMPARE(first.command("id").value("ok", false), true);
    }

    void textModeSpeaksToPeople() {
        QTemporaryDir dir;
        QProcess process;
        // Started through QProcess without the NodeProcess helper, so the test reads the plain
        // text output meant for people rather than JSON events.
        process.start(nodeProgram(), {"--profile-root", prepareRoot(dir, "t"), "--no-discovery",
                                      "--listen", "127.0.0.1"});
        QVERIFY(process.waitForStarted());
        // After the three lines, closing input ends the node, so the whole output can be read once
        // it finishes.
        process.write("help\nid\nfrobnicate\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(waitMs));
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(out.contains("send PEER TEXT") && out.contains("fingerprint: "), qPrintable(out));
        QVERIFY(out.contains("error: unknown command: frobnicate (try help)"));
        QVERIFY(out.trimmed().endsWith("stopped"));
        // Secrets of the identity file never reach the output.
        QFile identity(dir.filePath("t/default/identity.json"));
        QVERIFY(identity.open(QIODevice::ReadOnly));
        const Json keys = Json::parse(identity.readAll().toStdString());
        QVERIFY(!out.contains(QString::fromStdString(text(keys, "seed"))));
        QVERIFY(!out.contains(QString::fromStdString(text(keys, "mseed"))));
    }
};

QTEST_GUILESS_MAIN(TestNodeProcess)
#include "test_node_process.moc"
