// Call signalling between real nodes on loopback, with the manual clock: a whole call,
// messages that are dropped, busy and simultaneous calls, the ring and connect
// time-outs, hanging up while ringing, blocking during a call and losing the peer.

#include "app_log.h"
#include "call_events.h"
#include "node_fixture.h"
#include "protocol.h"

#include <QSignalSpy>
#include <QTest>

using namespace velorin;
using namespace velorin::testing;

namespace {

// Sends the JSON straight over the channel, bypassing the node's call API. Malformed or foreign
// messages can reach the peer this way.
void sendRaw(ChatNode& from, ChatNode& to, const Json& message) {
    run(NodeFixture::channel(from, to)->sendJson(message));
}

// The newest call notice in `node`'s conversation with `peerId`.
QString lastNotice(ChatNode& node, const QString& peerId) {
    // Walks the conversation from newest to oldest. Only system items with the call-notice prefix
    // count; an empty QString means none.
    const QList<ChatItem> items = node.messages(peerId);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->system && it->text && it->text->startsWith(QStringLiteral("Cuộc gọi")))
            return *it->text;
    }
    return QString();
}

// Counts every call notice, to check that a time-out or a refusal added none, or only one.
int notices(ChatNode& node, const QString& peerId) {
    int n = 0;
    for (const ChatItem& item : node.messages(peerId)) {
        if (item.system && item.text && item.text->startsWith(QStringLiteral("Cuộc gọi")))
            ++n;
    }
    return n;
}

// `caller` calls `callee` and sends the offer as the media layer would; waits until the
// callee rings. Gives the caller's call.
std::shared_ptr<CallSession> placeCall(ChatNode& caller, ChatNode& callee,
                                       CallMedia media = CallMedia::audio) {
    // startCall gives null when the node refuses to place the call. placeCall then passes that
    // null on.
    std::shared_ptr<CallSession> call = run(caller.startCall(callee.id(), media));
    if (!call)
        return nullptr;
    // The offer carries a minimal sdp starting with v=0, which is what malformedMessagesAreDropped
    // expects.
    run(caller.sendCallSignal(CallMessages::offer(call->cid, media, QStringLiteral("v=0\r\n"))));
    // Returns null if the callee never takes this cid as its current call. The caller's QVERIFY
    // then fails.
    if (!spinUntil([&] { return callee.currentCall && callee.currentCall->cid == call->cid; }))
        return nullptr;
    return call;
}

}  // namespace

class TestNodeCalls : public QObject {
    Q_OBJECT

private slots:
    void wholeCall() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // Events records each call event of a node in order. count and last read from that record.
        Events ea(a), eb(b);

        const auto call = placeCall(a, b, CallMedia::video);
        QVERIFY(call);
        // started is counted at once on the caller. ringing only follows once the callee has taken
        // the offer.
        QCOMPARE(ea.count(CallEventKind::started), 1);
        QVERIFY(spinUntil([&] { return ea.count(CallEventKind::ringing) == 1; }));
        QCOMPARE(name(a.currentCall->state), name(CallState::calling));
        QVERIFY(eb.last(CallEventKind::incoming));
        QCOMPARE(eb.last(CallEventKind::incoming)->sdp, QStringLiteral("v=0\r\n"));
        QCOMPARE(name(eb.last(CallEventKind::incoming)->call.media), name(CallMedia::video));
        // The callee's session is marked as incoming and stays in ringing until accepted.
        QVERIFY(b.currentCall->incomingCall);
        QCOMPARE(name(b.currentCall->state), name(CallState::ringing));
        QVERIFY(logLinesWith(QStringLiteral("Gọi ") + b.name() + QStringLiteral(" (video)")) >= 1);
        QVERIFY(logLinesWith(a.name() + QStringLiteral(" đang gọi (video)")) >= 1);

        // Accepting makes the callee active right away, before its answer is sent.
        run(b.acceptCall());
        QCOMPARE(name(b.currentCall->state), name(CallState::active));
        QCOMPARE(eb.count(CallEventKind::accepted), 1);
        // The answer sdp reaches the caller unchanged, and the caller becomes active.
        run(b.sendCallSignal(CallMessages::answer(call->cid, QStringLiteral("v=0 answer"))));
        QVERIFY(spinUntil([&] { return ea.count(CallEventKind::answered) == 1; }));
        QCOMPARE(ea.last(CallEventKind::answered)->sdp, QStringLiteral("v=0 answer"));
        QCOMPARE(name(a.currentCall->state), name(CallState::active));

        // Candidates pass through untouched, with or without their optional keys.
        run(a.sendCallSignal(
            CallMessages::ice(call->cid, QStringLiteral("candidate:1 x"), QStringLiteral("0"), 0)));
        // The second candidate has no mid and no index; both must arrive as nullopt, not as
        // defaults.
        run(a.sendCallSignal(CallMessages::ice(call->cid, QStringLiteral("candidate:2 y"),
                                               std::nullopt, std::nullopt)));
        QVERIFY(spinUntil([&] { return eb.count(CallEventKind::candidate) == 2; }));
        // The first recorded candidate is the one that had mid "0" and index 0.
        const CallEvent& first = *std::find_if(eb.list.begin(), eb.list.end(), [](const auto& e) {
            return e.kind == CallEventKind::candidate;
        });
        QCOMPARE(first.cand, QStringLiteral("candidate:1 x"));
        QCOMPARE(first.mid, QStringLiteral("0"));
        QCOMPARE(first.idx, 0);
        QCOMPARE(eb.last(CallEventKind::candidate)->mid, std::nullopt);
        QCOMPARE(eb.last(CallEventKind::candidate)->idx, std::nullopt);

        // Connected twice keeps the first moment.
        a.markCallConnected();
        // The caller's first connected moment is kept; the second call 5 s later must not move it.
        const qint64 connectedAt = *a.currentCall->connectedAt;
        f.clock.advanceMs(5000);
        a.markCallConnected();
        QCOMPARE(*a.currentCall->connectedAt, connectedAt);
        // The callee connects 5 s after the caller, so its call counts 5 s less.
        b.markCallConnected();

        // The callee reports camera off and microphone on, and the caller's session stores them.
        run(b.sendCallState(false, true));
        QVERIFY(spinUntil([&] { return ea.count(CallEventKind::peerState) == 1; }));
        QCOMPARE(a.currentCall->peerCam, false);
        QCOMPARE(a.currentCall->peerMic, true);

        // 70 s after the callee connected, and 75 s after the caller did, the caller hangs up. The
        // notices show 1 min 15 s on a and 1 min 10 s on b.
        f.clock.advanceMs(70'000);
        run(a.endCall());
        QVERIFY(!a.currentCall);
        QCOMPARE(name(ea.last(CallEventKind::ended)->call.endReason), name(CallEndReason::hangUp));
        QVERIFY(spinUntil([&] { return !b.currentCall; }));
        QCOMPARE(name(eb.last(CallEventKind::ended)->call.endReason), name(CallEndReason::hangUp));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi video · 1 phút 15 giây"));
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi video · 1 phút 10 giây"));
        // An answered call leaves the callee no unread item. Its notice is incoming (not out) and
        // delivered.
        QCOMPARE(b.unread(a.id()), 0);
        const ChatItem notice = b.messages(a.id()).last();
        QVERIFY(notice.system);
        QVERIFY(!notice.out);
        QCOMPARE_STATUS(notice.status, MessageStatus::delivered);
        QVERIFY(a.messages(b.id()).last().out);
        // Both nodes log the hang-up end, so at least two lines match.
        QVERIFY(logLinesWith(QStringLiteral("Kết thúc cuộc gọi: hangUp")) >= 2);
    }

    void malformedMessagesAreDropped() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Events eb(b);

        // A fresh cid with no call behind it. Each bad offer must be dropped, not answered.
        const QString cid = newUuid();
        Json offer = CallMessages::offer(cid, CallMedia::audio, QStringLiteral("v=0"));
        // The sdp is 3 + 32766 = 32769 characters long. Next comes an sdp that does not start with
        // v=0, then an unknown media kind.
        offer["sdp"] = "v=0" + std::string(32766, 'a');
        sendRaw(a, b, offer);
        offer["sdp"] = "hello";
        sendRaw(a, b, offer);
        offer["sdp"] = "v=0";
        offer["media"] = "screen";
        sendRaw(a, b, offer);
        // A well-formed text after them shows that they have all been handled.
        run(a.sendText(b.id(), QStringLiteral("sau")));
        // Exactly one item means the text arrived and none of the three offers made a call or a
        // notice.
        QVERIFY(spinUntil([&] { return b.messages(a.id()).size() == 1; }));
        QVERIFY(!b.currentCall);
        QVERIFY(eb.list.empty());

        const auto call = placeCall(a, b);
        QVERIFY(call);
        Json ice =
            CallMessages::ice(call->cid, QStringLiteral("candidate:1"), QStringLiteral("0"), 1);
        // Each variant breaks one field: a 1025-character candidate, index 16, an index given as a
        // string, and a 17-character mid.
        for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
                 {"cand", "candidate:" + std::string(1015, 'x')},
                 {"idx", 16},
                 {"idx", "1"},
                 {"mid", std::string(17, 'm')}}) {
            Json bad = ice;
            bad[key] = value;
            sendRaw(a, b, bad);
        }
        // For another call id: well-formed, but not for this call.
        sendRaw(a, b, CallMessages::ice(newUuid(), QStringLiteral("candidate:9"), {}, {}));
        // Only this well-formed candidate for the live call may produce an event.
        sendRaw(a, b, ice);
        QVERIFY(spinUntil([&] { return eb.count(CallEventKind::candidate) == 1; }));
        run(a.sendText(b.id(), QStringLiteral("sau nữa")));
        QVERIFY(spinUntil([&] { return b.messages(a.id()).size() == 2; }));
        // After one more text has been handled, no late candidate can have slipped through.
        QCOMPARE(eb.count(CallEventKind::candidate), 1);
        QCOMPARE(eb.last(CallEventKind::candidate)->cand, QStringLiteral("candidate:1"));

        // A numeric "why" is dropped and the call goes on; a name that is no reason ends it
        // as a hang-up.
        Json end = CallMessages::end(call->cid, CallEndReason::busy);
        // A numeric why must be ignored without ending the call.
        end["why"] = 3;
        sendRaw(a, b, end);
        // The unknown reason is set now but only sent at the second sendRaw, after the check that
        // the call is still ringing.
        end["why"] = "whatever";
        run(a.sendText(b.id(), QStringLiteral("giữa")));
        // Three texts so far: the two earlier ones and this one.
        QVERIFY(spinUntil([&] { return b.messages(a.id()).size() == 3; }));
        QVERIFY(b.currentCall);
        QCOMPARE(name(b.currentCall->state), name(CallState::ringing));
        sendRaw(a, b, end);
        QVERIFY(spinUntil([&] { return !b.currentCall; }));
        QCOMPARE(name(eb.last(CallEventKind::ended)->call.endReason), name(CallEndReason::hangUp));
        // The callee, still ringing, records the hang-up from the caller as its cancelled-call
        // notice.
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi thoại · bị hủy"));
    }

    void secondCallerGetsBusy() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        ChatNode& c = f.add(QStringLiteral("c"));
        NodeFixture::connect(a, b);
        NodeFixture::connect(c, b);
        Events ec(c);

        // b is ringing for a's call when c calls b.
        const auto call = placeCall(a, b);
        QVERIFY(call);
        // c may start its call; b's busy answer comes only after c's offer.
        const auto second = run(c.startCall(b.id(), CallMedia::video));
        QVERIFY(second);
        // A node with a live call places no other.
        QVERIFY(!run(c.startCall(a.id(), CallMedia::audio)));
        run(c.sendCallSignal(CallMessages::offer(second->cid, CallMedia::video, "v=0")));
        QVERIFY(spinUntil([&] { return !c.currentCall; }));
        QCOMPARE(name(ec.last(CallEventKind::ended)->call.endReason), name(CallEndReason::busy));
        QCOMPARE(lastNotice(c, b.id()), QStringLiteral("Cuộc gọi video · máy bên kia đang bận"));
        // b keeps a's call ringing and adds no notice for c's refused call.
        QCOMPARE(b.currentCall->cid, call->cid);
        QCOMPARE(name(b.currentCall->state), name(CallState::ringing));
        QCOMPARE(notices(b, c.id()), 0);
    }

    void simultaneousCallsSettleOnTheSmallerIdsCall() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        // Node ids are compared as strings. The node whose id sorts first keeps its call.
        ChatNode& small = a.id() < b.id() ? a : b;
        ChatNode& large = a.id() < b.id() ? b : a;
        Events es(small), el(large);

        // Both calls are started before either offer is sent, so the offers cross.
        const auto smallCall = run(small.startCall(large.id(), CallMedia::audio));
        const auto largeCall = run(large.startCall(small.id(), CallMedia::audio));
        QVERIFY(smallCall && largeCall);
        run(small.sendCallSignal(CallMessages::offer(smallCall->cid, CallMedia::audio, "v=0")));
        run(large.sendCallSignal(CallMessages::offer(largeCall->cid, CallMedia::audio, "v=0")));

        // The larger id node drops its own call and rings for the smaller one's. The smaller one
        // sees ringing once.
        QVERIFY(spinUntil([&] {
            return large.currentCall && large.currentCall->cid == smallCall->cid &&
                   es.count(CallEventKind::ringing) == 1;
        }));
        // Let the busy and the withdrawn call's end reach their ignoring receivers.
        run(small.sendText(large.id(), QStringLiteral("x")));
        run(large.sendText(small.id(), QStringLiteral("y")));
        // small holds x and y. large holds x, y and its cancelled-call notice, so it has three.
        QVERIFY(spinUntil([&] {
            return small.messages(large.id()).size() == 2 && large.messages(small.id()).size() == 3;
        }));

        QCOMPARE(name(large.currentCall->state), name(CallState::ringing));
        QVERIFY(large.currentCall->incomingCall);
        // The large node's ended event is for its own withdrawn call, with reason cancelled.
        QCOMPARE(el.last(CallEventKind::ended)->call.cid, largeCall->cid);
        QCOMPARE(name(el.last(CallEventKind::ended)->call.endReason),
                 name(CallEndReason::cancelled));
        QCOMPARE(lastNotice(large, small.id()), QStringLiteral("Cuộc gọi thoại · đã hủy"));

        QCOMPARE(small.currentCall->cid, smallCall->cid);
        QCOMPARE(name(small.currentCall->state), name(CallState::calling));
        // The small node sees no end and no incoming event. It ignores the large node's crossing
        // offer and the end message for it, and keeps calling.
        QCOMPARE(es.count(CallEventKind::ended), 0);
        QCOMPARE(es.count(CallEventKind::incoming), 0);
        QCOMPARE(notices(small, large.id()), 0);
    }

    void ringingRunsOut() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        QSignalSpy incoming(&b, &ChatNode::incoming);
        const auto call = placeCall(a, b, CallMedia::video);
        QVERIFY(call);

        // At 44 s after the offer, ticking both nodes leaves the call ringing. At 45 s, b's tick
        // ends it as missed.
        f.clock.advanceMs(44'000);
        b.onTick();
        a.onTick();
        QVERIFY(b.currentCall);
        f.clock.advanceMs(1'000);
        b.onTick();
        QVERIFY(!b.currentCall);
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi video · bạn đã bỏ lỡ"));
        // The missed call leaves one unread item. The only incoming signal is that notice.
        QCOMPARE(b.unread(a.id()), 1);
        QCOMPARE(incoming.count(), 1);
        QCOMPARE(incoming.at(0).at(0).value<ChatItem>().text,
                 QStringLiteral("Cuộc gọi video · bạn đã bỏ lỡ"));
        // The caller ends its call on b's message and records it as unanswered, with no unread
        // item.
        QVERIFY(spinUntil([&] { return !a.currentCall; }));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi video · không trả lời"));
        QCOMPARE(a.unread(b.id()), 0);
        // The caller's own time-out is stale now.
        a.onTick();
        QCOMPARE(notices(a, b.id()), 1);
    }

    void acceptedCallThatNeverConnectsFails() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const auto call = placeCall(a, b);
        QVERIFY(call);
        // b accepts 40 s after the offer, before the ring time-out. At 50 s the old time-out is
        // ignored.
        f.clock.advanceMs(40'000);
        run(b.acceptCall());
        f.clock.advanceMs(10'000);
        b.onTick();  // the ring time-out is stale after the acceptance
        QVERIFY(b.currentCall);
        // 30 s after the acceptance, with no connected mark, b's tick fails the call. Both sides
        // note a connection error.
        f.clock.advanceMs(20'000);
        b.onTick();
        QVERIFY(!b.currentCall);
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
        QVERIFY(spinUntil([&] { return !a.currentCall; }));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
    }

    void hangingUpWhileRingingDeclines() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Events ea(a);
        QVERIFY(placeCall(a, b));
        // Hanging up while ringing declines. b notes that it refused; a ends with declined and
        // notes that it was refused.
        run(b.endCall());
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi thoại · bạn đã từ chối"));
        QVERIFY(spinUntil([&] { return !a.currentCall; }));
        QCOMPARE(name(ea.last(CallEventKind::ended)->call.endReason),
                 name(CallEndReason::declined));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi thoại · bị từ chối"));
    }

    void blockingEndsTheCallAndRefusesOffers() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Events ea(a);
        QVERIFY(placeCall(a, b));
        // Blocking ends b's call at once; the caller sees the end as declined.
        run(b.block(a.id()));
        QVERIFY(!b.currentCall);
        QVERIFY(spinUntil([&] { return !a.currentCall; }));
        QCOMPARE(name(ea.last(CallEventKind::ended)->call.endReason),
                 name(CallEndReason::declined));

        // A blocked caller's offer is refused with "declined" and never rings.
        Events eb(b);
        const auto again = run(a.startCall(b.id(), CallMedia::audio));
        // Blocking keeps the channel; the blocked side can still place a call.
        QVERIFY(again);
        // b refuses the new offer as declined without ringing. It logs a's fingerprint with the
        // reason.
        run(a.sendCallSignal(CallMessages::offer(again->cid, CallMedia::audio, "v=0")));
        QVERIFY(spinUntil([&] { return !a.currentCall; }));
        QCOMPARE(name(ea.last(CallEventKind::ended)->call.endReason),
                 name(CallEndReason::declined));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi thoại · bị từ chối"));
        QVERIFY(logLinesWith(QStringLiteral("Từ chối cuộc gọi từ ") + a.fingerprint() +
                             QStringLiteral(": không được phép liên hệ")) >= 1);
        QVERIFY(!b.currentCall);
        QCOMPARE(eb.count(CallEventKind::incoming), 0);
        // b cannot call a contact it has blocked.
        QVERIFY(!run(b.startCall(a.id(), CallMedia::audio)));
    }

    void losingThePeerEndsTheCallOnlyWithoutAnOpenChannel() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        Events ea(a);
        QVERIFY(placeCall(a, b));
        // Another channel to the peer closed; its current one is still open.
        a.endCallOnPeerLost(b.id());
        QVERIFY(a.currentCall);
        // Closing the only channel ends the call on both sides as failed, and both note a
        // connection error.
        NodeFixture::channel(a, b)->close();
        QVERIFY(spinUntil([&] { return !a.currentCall && !b.currentCall; }));
        QCOMPARE(name(ea.last(CallEventKind::ended)->call.endReason), name(CallEndReason::failed));
        QCOMPARE(lastNotice(a, b.id()), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
        QCOMPARE(lastNotice(b, a.id()), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
    }

    void noCallWithoutAConnection() {
        NodeFixture f;
        ChatNode& a = f.add(QStringLiteral("a"));
        ChatNode& b = f.add(QStringLiteral("b"));
        NodeFixture::connect(a, b);
        const QString bId = b.id();
        // Once b is stopped and a sees no connection, a places no call and keeps no session.
        run(b.stop());
        QVERIFY(spinUntil([&] { return !NodeFixture::connected(a, b); }));
        QVERIFY(!run(a.startCall(bId, CallMedia::audio)));
        QVERIFY(!a.currentCall);
    }
};

QTEST_GUILESS_MAIN(TestNodeCalls)
#include "test_node_calls.moc"
