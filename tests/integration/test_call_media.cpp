// The call media controller in one process, with real nodes on loopback and real
// GStreamer pipelines on the test sources: candidates that wait for the remote
// description, microphone and camera states, a call that ends while the caller's media
// is still opening, the disconnect grace, and the errors a user sees.

#include "call_controller.h"
#include "call_events.h"
#include "gst_support.h"
#include "node_fixture.h"
#include "turn_server.h"

#include <QCoro/QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::media;
using namespace velorin::testing;

namespace {

// Holds the opening of local media until the test lets it go.
class Gate : public QObject {
    Q_OBJECT
public:
    bool open = false;
    int waiting = 0;
    GstElement* bin = nullptr;  // our reference to the last opened stream's bin
    ~Gate() override {
        if (bin)
            gst_object_unref(bin);
    }
    void release() {
        open = true;
        emit opened();
    }
signals:
    void opened();
};

QCoro::Task<std::unique_ptr<LocalStream>> ready(std::unique_ptr<LocalStream> stream) {
    co_return stream;
}

QCoro::Task<std::unique_ptr<LocalStream>> openBehindGate(Gate* gate, SourceMode mode,
                                                         MediaConstraints constraints) {
    if (!gate->open) {
        ++gate->waiting;
        co_await qCoro(gate, &Gate::opened);
    }
    std::unique_ptr<LocalStream> stream = LocalStream::open(mode, constraints);
    gate->bin = GST_ELEMENT(gst_object_ref(stream->bin()));
    co_return stream;
}

CallController::Options testOptions() {
    CallController::Options options;
    options.mode = SourceMode::test;
    return options;
}

// The mean brightness (0-255) of a picture, from every 8th pixel of its luma plane: the
// moving ball is a small white disc on black, the colour bars are mostly bright.
double meanLuma(const VideoFrame& frame) {
    if (frame.isNull())
        return -1;
    double sum = 0;
    int count = 0;
    for (int y = 0; y < frame.height(); y += 8) {
        const uchar* row = frame.plane(0) + qsizetype(y) * frame.stride(0);
        for (int x = 0; x < frame.width(); x += 8, ++count)
            sum += row[x];
    }
    return count ? sum / count : -1;
}

QString candidateLine(int n) {
    return QStringLiteral("candidate:%1 1 UDP 2015363327 127.0.0.1 %2 typ host")
        .arg(n)
        .arg(40000 + n);
}

}  // namespace

class TestCallMedia : public QObject {
    Q_OBJECT

private slots:
    void candidatesWaitForTheRemoteDescription() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Events ea(a);
        CallController callee(b, testOptions());

        // The caller's side is driven by hand: a real offer from a pipeline of its own.
        ensureGstreamer();
        PeerConnection callerPc({}, SourceMode::test);
        MediaConstraints audioOnly;
        std::unique_ptr<LocalStream> callerStream = LocalStream::open(SourceMode::test, audioOnly);
        callerPc.addStream(*callerStream);
        const QString offer = run(callerPc.createOffer());
        QVERIFY(offer.startsWith(QStringLiteral("v=0")));
        run(callerPc.setLocalDescription(QStringLiteral("offer"), offer));

        const auto call = run(a.startCall(b.id(), CallMedia::audio));
        QVERIFY(call);
        run(a.sendCallSignal(CallMessages::offer(call->cid, CallMedia::audio, offer)));
        QVERIFY(spinUntil([&] { return callee.inCall() && callee.stateName() == "ringing"; }));
        QVERIFY(callee.incoming());
        QVERIFY(!callee.peerConnection());

        // 101 candidates before the callee accepts: the first 100 wait, the last is dropped.
        for (int n = 0; n < 101; ++n)
            run(a.sendCallSignal(CallMessages::ice(call->cid, candidateLine(n), std::nullopt, 0)));
        QVERIFY(spinUntil([&] {
            return callee.pendingCandidateCount() == CallController::maxPendingCandidates;
        }));
        run(a.sendText(b.id(), QStringLiteral("sau")));
        QVERIFY(spinUntil([&] { return b.messages(a.id()).size() == 1; }));
        QCOMPARE(callee.pendingCandidateCount(), CallController::maxPendingCandidates);
        QCOMPARE(callee.addedCandidateCount(), 0u);

        run(callee.accept());
        QVERIFY(spinUntil([&] { return ea.last(CallEventKind::answered) != nullptr; }, 20000));
        QVERIFY(callee.peerConnection());
        QVERIFY(callee.peerConnection()->hasRemoteDescription());
        QCOMPARE(callee.pendingCandidateCount(), 0);
        QCOMPARE(callee.addedCandidateCount(), 100u);
        const QString answer = ea.last(CallEventKind::answered)->sdp.value_or(QString());
        QVERIFY(answer.startsWith(QStringLiteral("v=0")));
        run(callerPc.setRemoteDescription(QStringLiteral("answer"), answer));

        // Now a candidate is added at once.
        run(a.sendCallSignal(
            CallMessages::ice(call->cid, candidateLine(200), QStringLiteral("0"), 0)));
        QVERIFY(spinUntil([&] { return callee.addedCandidateCount() == 101u; }));

        // An audio call: microphone on, camera off. Muting tells the other side, the
        // camera state unchanged.
        QVERIFY(callee.micOn());
        QVERIFY(!callee.camOn());
        QVERIFY(!callee.isVideo());
        callee.toggleMic();
        QVERIFY(!callee.micOn());
        QVERIFY(spinUntil([&] { return !a.currentCall->peerMic; }));
        QCOMPARE(a.currentCall->peerCam, false);
        QVERIFY(callee.localStream()->audioTracks().front()->enabled == false);

        run(callee.hangUp());
        QVERIFY(spinUntil([&] { return !callee.peerConnection() && !callee.localStream(); }));
        QVERIFY(!callee.inCall());
        QCOMPARE(callee.pendingCandidateCount(), 0);
        callerPc.close();
    }

    void callEndedWhileMediaOpensReleasesEverything() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Gate gate;
        CallController::Options options = testOptions();
        options.openMedia = [&gate](SourceMode mode, MediaConstraints constraints) {
            return openBehindGate(&gate, mode, constraints);
        };
        CallController caller(a, options);
        Events eb(b);

        run(caller.startCall(b.id(), CallMedia::video));
        QVERIFY(caller.inCall());
        QVERIFY(spinUntil([&] { return gate.waiting == 1; }));
        QVERIFY(caller.peerConnection());

        run(caller.hangUp());
        QVERIFY(!caller.inCall());
        gate.release();
        QVERIFY(spinUntil([&] { return !caller.peerConnection(); }));
        QVERIFY(!caller.localStream());
        // The stream that finished opening was stopped and let go at once.
        QVERIFY(gate.bin);
        GstState state = GST_STATE_VOID_PENDING;
        gst_element_get_state(gate.bin, &state, nullptr, 0);
        QCOMPARE(int(state), int(GST_STATE_NULL));
        QCOMPARE(GST_OBJECT_REFCOUNT_VALUE(gate.bin), 1);
        // No offer left the caller: the callee never rang.
        run(a.sendText(b.id(), QStringLiteral("sau")));
        QVERIFY(spinUntil([&] { return b.messages(a.id()).size() == 1; }));
        QVERIFY(!b.currentCall);
        QVERIFY(!eb.last(CallEventKind::incoming));
        QCOMPARE(caller.callError(), QString());
    }

    void disconnectGrace() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        CallController::Options options = testOptions();
        options.disconnectGrace = 300;
        CallController caller(a, options);

        run(caller.startCall(b.id(), CallMedia::video));
        QVERIFY(spinUntil([&] { return caller.peerConnection() && caller.localStream(); }, 20000));
        QVERIFY(caller.micOn());
        QVERIFY(caller.camOn());
        QVERIFY(spinUntil([&] { return caller.localFrames() > 0; }, 20000));

        caller.onConnectionState(PeerConnection::State::connected);
        QVERIFY(caller.connected());
        caller.onConnectionState(PeerConnection::State::disconnected);
        QTest::qWait(100);
        caller.onConnectionState(PeerConnection::State::connected);
        QTest::qWait(500);
        QVERIFY(caller.inCall());

        caller.onConnectionState(PeerConnection::State::disconnected);
        QVERIFY(spinUntil([&] { return !caller.inCall(); }, 3000));
        QVERIFY(spinUntil([&] { return !caller.peerConnection(); }));
        QVERIFY(a.messages(b.id()).last().text->endsWith(QStringLiteral(" · 0 giây")));
    }

    void callThroughTurn() {
        if (!TurnServer::available())
            QSKIP("turnserver (coturn) is not installed");
        if (TurnServer::hostAddress().isEmpty())
            QSKIP("no IPv4 interface besides loopback");
        TurnServer turn;
        QVERIFY(turn.start());
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // Media may only take the relayed path, with REST credentials whose user name and
        // password hold the characters a URL must escape (":", "+", "/", "=").
        CallController::Options options = testOptions();
        options.relayOnly = true;
        options.iceServers = [&turn] { return std::vector<Json>{turn.iceServer()}; };
        CallController caller(a, options);
        CallController callee(b, options);

        run(caller.startCall(b.id(), CallMedia::video));
        QVERIFY(spinUntil([&] { return callee.stateName() == "ringing"; }, 20000));
        run(callee.accept());
        const bool up = spinUntil([&] { return caller.connected() && callee.connected(); }, 30000);
        if (!up) {
            turn.allocations();
            qWarning("%s", turn.log.right(3000).constData());
        }
        QVERIFY(up);
        QVERIFY(spinUntil(
            [&] {
                return caller.remoteFrames() > 5 && callee.remoteFrames() > 5 &&
                       caller.remoteAudioBuffers() > 5 && callee.remoteAudioBuffers() > 5;
            },
            30000));
        QVERIFY(caller.remoteVideo() && callee.remoteVideo());
        // The renderer is attached when the track's notice reaches the Qt thread; pictures
        // decoded before that are counted by the source only.
        QVERIFY(spinUntil([&] { return caller.remoteRenderer()->frameCount() > 0; }, 10000));
        QCOMPARE(caller.remoteRenderer()->frame().size(), QSize(1280, 720));
        QVERIFY(turn.allocations() >= 2);
        run(caller.hangUp());
        QVERIFY(spinUntil([&] { return !callee.inCall() && !callee.peerConnection(); }));
    }

    // Switching cameras mid-call: the call goes on, the other side keeps receiving
    // pictures, and they come from the new camera (the ball, then the colour bars, then the
    // ball again). The capture of each call is freed when the call ends.
    void switchCameraMidCall() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // Each capture bin the caller opens is watched: it must be freed with its call.
        std::vector<std::unique_ptr<gpointer>> bins;
        CallController::Options watched = testOptions();
        watched.openMedia = [&bins](SourceMode mode, MediaConstraints constraints) {
            std::unique_ptr<LocalStream> stream = LocalStream::open(mode, constraints);
            bins.push_back(std::make_unique<gpointer>(stream->bin()));
            g_object_add_weak_pointer(G_OBJECT(stream->bin()), bins.back().get());
            return ready(std::move(stream));
        };
        CallController caller(a, watched);
        CallController callee(b, testOptions());
        QCOMPARE(cameras(SourceMode::test).size(), 2);
        QVERIFY(!caller.switchCamera());  // no call

        run(caller.startCall(b.id(), CallMedia::video));
        QVERIFY(spinUntil([&] { return callee.stateName() == "ringing"; }, 20000));
        run(callee.accept());
        QVERIFY(spinUntil([&] { return caller.connected() && callee.connected(); }, 30000));
        const QString cid = caller.call()->cid;
        // What the callee sees of each camera, once the decoder has settled on it.
        const auto seen = [&](auto looksRight) {
            const quint64 from = callee.remoteFrames();
            return spinUntil(
                [&] {
                    return callee.remoteFrames() >= from + 15 &&
                           looksRight(meanLuma(callee.remoteRenderer()->frame()));
                },
                30000);
        };
        const auto ball = [](double luma) { return luma >= 0 && luma < 60; };
        const auto bars = [](double luma) { return luma > 100; };
        QCOMPARE(caller.camera(), QStringLiteral("test:ball"));
        QVERIFY(seen(ball));

        QSignalSpy changed(&caller, &CallController::changed);
        QVERIFY(caller.switchCamera());
        QCOMPARE(caller.camera(), QStringLiteral("test:smpte"));
        QVERIFY(changed.count() >= 1);
        QVERIFY(seen(bars));
        QVERIFY(caller.switchCamera());
        QCOMPARE(caller.camera(), QStringLiteral("test:ball"));
        QVERIFY(seen(ball));

        // The same call throughout, connected on both sides, with sound still flowing.
        QVERIFY(caller.inCall() && caller.connected() && callee.connected());
        QCOMPARE(caller.call()->cid, cid);
        const quint64 sound = callee.remoteAudioBuffers();
        QVERIFY(spinUntil([&] { return callee.remoteAudioBuffers() > sound + 10; }, 10000));
        // The camera turned off keeps its place: switching still moves it.
        caller.toggleCamera();
        QVERIFY(caller.switchCamera());
        QCOMPARE(caller.camera(), QStringLiteral("test:smpte"));
        run(caller.hangUp());
        QVERIFY(spinUntil([&] { return !callee.inCall() && !caller.peerConnection(); }));
        QCOMPARE(caller.camera(), QString());
        QVERIFY(!caller.switchCamera());
        QCOMPARE(bins.size(), size_t(1));
        QVERIFY(spinUntil([&] { return *bins[0] == nullptr; }));

        // An audio call has no camera to switch.
        run(caller.startCall(b.id(), CallMedia::audio));
        QVERIFY(spinUntil([&] { return caller.localStream() != nullptr; }, 20000));
        QVERIFY(!caller.switchCamera());
        QCOMPARE(caller.camera(), QString());
        run(caller.hangUp());
        QVERIFY(spinUntil([&] { return !callee.inCall() && !caller.peerConnection(); }));
        QCOMPARE(bins.size(), size_t(2));
        QVERIFY(spinUntil([&] { return *bins[1] == nullptr; }));
        for (const auto& bin : bins) {
            if (*bin)
                g_object_remove_weak_pointer(G_OBJECT(*bin), bin.get());
        }
    }

    void whatTheUserSees() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        ChatNode& c = f.add(QStringLiteral("c"));
        NodeFixture::connect(a, b);
        CallController caller(a, testOptions());
        QSignalSpy changed(&caller, &CallController::changed);

        // Views without a call.
        QVERIFY(!caller.inCall());
        QVERIFY(caller.peerMicOn());
        QVERIFY(caller.peerCameraOn());
        QCOMPARE(caller.stateName(), QString());

        // A peer without a connection.
        run(caller.startCall(c.id(), CallMedia::audio));
        QVERIFY(!caller.inCall());
        QCOMPARE(caller.callError(),
                 QStringLiteral("Không gọi được: máy bên kia hiện không kết nối"));
        QVERIFY(changed.count() >= 1);

        // A second call while one is live does nothing; the error is cleared by a new call.
        run(caller.startCall(b.id(), CallMedia::audio));
        QVERIFY(caller.inCall());
        QCOMPARE(caller.callError(), QString());
        const QString cid = caller.call()->cid;
        run(caller.startCall(b.id(), CallMedia::video));
        QCOMPARE(caller.call()->cid, cid);
        QVERIFY(!caller.isVideo());

        // An answer that cannot be read ends the call as failed with the set-up error.
        QVERIFY(spinUntil([&] { return b.currentCall != nullptr; }, 20000));
        run(b.acceptCall());
        run(b.sendCallSignal(CallMessages::answer(cid, QStringLiteral("v=0\r\nnonsense"))));
        QVERIFY(spinUntil([&] { return !caller.inCall(); }, 20000));
        QCOMPARE(caller.callError(), QStringLiteral("Không thiết lập được cuộc gọi"));
        QVERIFY(logLinesWith(QStringLiteral("Lỗi khi dựng cuộc gọi")) >= 1);
        QVERIFY(spinUntil([&] { return !b.currentCall; }));
        QVERIFY(spinUntil([&] { return !caller.peerConnection(); }));
        caller.dispose();
    }
};

QTEST_GUILESS_MAIN(TestCallMedia)
#include "test_call_media.moc"
