// Real calls between two velorin-node processes on loopback with the test media
// sources: the call connects, decoded sound and pictures flow both ways, turning the
// microphone or camera off reaches the other side, switching cameras keeps the call and
// its pictures, and hanging up gives both sides their notices.

#include "node_process.h"

#include <QTemporaryDir>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

// The newest "call-media" event after line `from` whose counters satisfy `enough`.
const Json* mediaFlowing(NodeProcess& node, const std::function<bool(const Json&)>& enough,
                         qsizetype from) {
    return node.event(
        "call-media", [&](const Json& e) { return enough(e); }, 30000, from);
}

bool truthy(const Json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

class TestCallsProcess : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Two started nodes with test media, a connected to b.
    bool startPair(NodeProcess& a, NodeProcess& b) {
        if (!a.start({"--media", "test"}) || !b.start({"--media", "test"}))
            return false;
        const Json connected = a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port));
        return truthy(connected, "ok");
    }

    // a calls b with `media`; b answers; both report the call connected.
    bool connectCall(NodeProcess& a, NodeProcess& b, const QString& media) {
        const Json placed = a.command("call " + b.id + " " + media);
        if (!truthy(placed, "ok"))
            return false;
        if (!b.event("call", [](const Json& e) { return text(e, "step") == "incoming"; }))
            return false;
        if (!a.event("call", [](const Json& e) { return text(e, "step") == "ringing"; }))
            return false;
        if (!truthy(b.command("answer"), "ok"))
            return false;
        return a.event("call-connected", [](const Json&) { return true; }) &&
               b.event("call-connected", [](const Json&) { return true; });
    }

private slots:
    void videoCall() {
        NodeProcess a(prepareProfileRoot(dir.filePath("video-a")));
        NodeProcess b(prepareProfileRoot(dir.filePath("video-b")));
        QVERIFY(startPair(a, b));
        QVERIFY(connectCall(a, b, "video"));

        // Pictures and sound decoded on both sides.
        const auto flowing = [](const Json& e) {
            return number(e, "remoteFrames") >= 10 && number(e, "remoteAudio") >= 10 &&
                   number(e, "localFrames") >= 10 && truthy(e, "remoteVideo");
        };
        QVERIFY(mediaFlowing(a, flowing, 0));
        QVERIFY(mediaFlowing(b, flowing, 0));

        // b switches to its other camera: the call goes on and a keeps receiving pictures.
        const Json switched = b.command("cam switch");
        QVERIFY(truthy(switched, "ok"));
        QVERIFY(truthy(switched, "switched"));
        QCOMPARE(text(switched, "camera"), "test:smpte");
        QCOMPARE(number(switched, "cameras"), 2);
        const qsizetype afterSwitch = a.lines.size();
        const Json* before = mediaFlowing(
            a, [](const Json& e) { return number(e, "remoteFrames") > 0; }, afterSwitch);
        QVERIFY(before);
        const qint64 framesThen = number(*before, "remoteFrames");
        QVERIFY(mediaFlowing(
            a, [&](const Json& e) { return number(e, "remoteFrames") >= framesThen + 10; },
            afterSwitch));
        QCOMPARE(text(b.command("cam switch"), "camera"), "test:ball");
        QCOMPARE(text(b.command("cam sideways"), "error"), "cam: STATE must be on, off or switch");
        QVERIFY(!a.event(
            "call-ended", [](const Json&) { return true; }, 0));

        // The camera off on b reaches a as a "call-peer" event.
        const qsizetype fromA = a.lines.size();
        const Json camOff = b.command("cam off");
        QVERIFY(truthy(camOff, "ok"));
        QCOMPARE(truthy(camOff, "cam"), false);
        QVERIFY(a.event(
            "call-peer", [](const Json& e) { return !truthy(e, "cam") && truthy(e, "mic"); }, -1,
            fromA));

        const Json hungUp = a.command("hangup");
        QVERIFY(truthy(hungUp, "ok"));
        const Json* endedA = a.event("call-ended", [](const Json&) { return true; });
        const Json* endedB = b.event("call-ended", [](const Json&) { return true; });
        QVERIFY(endedA && endedB);
        QCOMPARE(text(*endedA, "reason"), "hangUp");
        QCOMPARE(text(*endedB, "reason"), "hangUp");
        QVERIFY(QString::fromStdString(text(*endedA, "summary"))
                    .startsWith(QStringLiteral("Cuộc gọi video · ")));
        QVERIFY(QString::fromStdString(text(*endedA, "summary")).endsWith(QStringLiteral(" giây")));
        // The history notice is in both conversations.
        const Json historyB = b.history(a.id);
        QVERIFY(!historyB.empty());
        QVERIFY(QString::fromStdString(text(historyB.back(), "text"))
                    .startsWith(QStringLiteral("Cuộc gọi video · ")));
        QVERIFY(truthy(a.command("quit"), "ok"));
        QVERIFY(truthy(b.command("quit"), "ok"));
        QCOMPARE(a.finish(), 0);
        QCOMPARE(b.finish(), 0);
    }

    void audioCall() {
        NodeProcess a(prepareProfileRoot(dir.filePath("audio-a")));
        NodeProcess b(prepareProfileRoot(dir.filePath("audio-b")));
        QVERIFY(startPair(a, b));
        QVERIFY(connectCall(a, b, "audio"));

        const auto flowing = [](const Json& e) {
            return number(e, "remoteAudio") >= 20 && number(e, "remoteFrames") == 0 &&
                   !truthy(e, "remoteVideo");
        };
        QVERIFY(mediaFlowing(a, flowing, 0));
        QVERIFY(mediaFlowing(b, flowing, 0));

        // Muting a sends "call-state" with the microphone off and the camera as it was.
        const qsizetype fromB = b.lines.size();
        const Json micOff = a.command("mic off");
        QVERIFY(truthy(micOff, "ok"));
        QCOMPARE(truthy(micOff, "mic"), false);
        QCOMPARE(truthy(micOff, "cam"), false);
        QVERIFY(b.event(
            "call-peer", [](const Json& e) { return !truthy(e, "mic") && !truthy(e, "cam"); }, -1,
            fromB));
        // The other side's sound goes on being decoded (as silence) after a mute.
        const qsizetype later = a.lines.size();
        QVERIFY(mediaFlowing(
            a, [](const Json& e) { return number(e, "remoteAudio") >= 50; }, later));

        QVERIFY(truthy(b.command("hangup"), "ok"));
        const Json* endedA = a.event("call-ended", [](const Json&) { return true; });
        const Json* endedB = b.event("call-ended", [](const Json&) { return true; });
        QVERIFY(endedA && endedB);
        QVERIFY(QString::fromStdString(text(*endedB, "summary"))
                    .startsWith(QStringLiteral("Cuộc gọi thoại · ")));
        QVERIFY(QString::fromStdString(text(*endedB, "summary")).endsWith(QStringLiteral(" giây")));
        // Nothing of the call is left running: another call can be placed at once.
        const Json again = b.command("call " + a.id + " audio");
        QVERIFY(truthy(again, "ok"));
        QVERIFY(a.event(
            "call", [](const Json& e) { return text(e, "step") == "incoming"; }, -1, later));
        QVERIFY(truthy(a.command("decline"), "ok"));
        const Json* declined =
            b.event("call-ended", [](const Json& e) { return text(e, "reason") == "declined"; });
        QVERIFY(declined);
        QCOMPARE(QString::fromStdString(text(*declined, "summary")),
                 QStringLiteral("Cuộc gọi thoại · bị từ chối"));
    }

    void commandErrors() {
        NodeProcess a(prepareProfileRoot(dir.filePath("errors-a")));
        NodeProcess b(prepareProfileRoot(dir.filePath("errors-b")));
        QVERIFY(startPair(a, b));
        QCOMPARE(text(a.command("hangup"), "error"), "no call");
        QCOMPARE(text(a.command("answer"), "error"), "no call");
        QCOMPARE(text(a.command("call " + b.id + " fax"), "error"),
                 "call: MEDIA must be audio or video");
        QVERIFY(truthy(a.command("call " + b.id + " audio"), "ok"));
        QCOMPARE(text(a.command("call " + b.id + " audio"), "error"), "already in a call");
        QCOMPARE(text(a.command("answer"), "error"), "no incoming call is ringing");
        QCOMPARE(text(a.command("cam on"), "error"), "not a video call");
        QCOMPARE(text(a.command("cam switch"), "error"), "not a video call");
        // The offer goes out once the caller's media is prepared; b then rings.
        QVERIFY(b.event("call", [](const Json& e) { return text(e, "step") == "incoming"; }));
        QVERIFY(truthy(a.command("hangup"), "ok"));
        const Json* cancelled =
            b.event("call-ended", [](const Json& e) { return text(e, "reason") == "hangUp"; });
        QVERIFY(cancelled);
        QCOMPARE(QString::fromStdString(text(*cancelled, "summary")),
                 QStringLiteral("Cuộc gọi thoại · bị hủy"));
        // A peer that is gone cannot be called.
        QVERIFY(truthy(b.command("quit"), "ok"));
        QCOMPARE(b.finish(), 0);
        QVERIFY(a.event("presence", [&](const Json& e) {
            const Json peer = e.value("peer", Json::object());
            return text(peer, "id") == b.id.toStdString() && !truthy(peer, "connected");
        }));
        const Json refused = a.command("call " + b.id + " video");
        QCOMPARE(QString::fromStdString(text(refused, "error")),
                 QStringLiteral("Không gọi được: máy bên kia hiện không kết nối"));
    }
};

QTEST_GUILESS_MAIN(TestCallsProcess)
#include "test_calls_process.moc"
