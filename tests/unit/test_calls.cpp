// Call messages and their checks, the reason and media names, the simultaneous-call rule
// and the history notices.

#include "call_events.h"
#include "calls.h"
#include "protocol.h"
#include "util/clock.h"

#include <QTest>

#include <optional>

using namespace velorin;
using velorin::testing::name;

namespace {

// A lower-case UUID; isWellFormed refuses the upper-case form, so every builder call here starts
// from a valid id.
const QString cid = QStringLiteral("0b7f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b");

// Lists the keys in the order the Json object iterates them; expected orders such as
// t,cid,media,sdp are not alphabetical, so they check the order in which the builders insert keys.
QString keys(const Json& j) {
    QStringList out;
    for (const auto& [key, value] : j.items())
        out << qstr(key);
    return out.join(',');
}

// Takes the message by value, so each row edits its own copy and the shared base messages stay
// intact; without works the same way.
Json withKey(Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
}

Json without(Json j, const char* key) {
    j.erase(key);
    return j;
}

}  // namespace

class TestCalls : public QObject {
    Q_OBJECT

private slots:
    void messagesHaveTheirKeysInOrder() {
        QCOMPARE(keys(CallMessages::offer(cid, CallMedia::video, "v=0")), "t,cid,media,sdp");
        QVERIFY(CallMessages::offer(cid, CallMedia::video, "v=0")["media"] == "video");
        QVERIFY(CallMessages::offer(cid, CallMedia::audio, "v=0")["media"] == "audio");
        QCOMPARE(keys(CallMessages::answer(cid, "v=0")), "t,cid,sdp");
        // ice writes mid and idx only when they are given, each on its own, and an idx of 0 still
        // counts as given.
        QCOMPARE(keys(CallMessages::ice(cid, "candidate:1", QStringLiteral("0"), 0)),
                 "t,cid,cand,mid,idx");
        QCOMPARE(keys(CallMessages::ice(cid, "candidate:1", std::nullopt, std::nullopt)),
                 "t,cid,cand");
        QCOMPARE(keys(CallMessages::ice(cid, "candidate:1", std::nullopt, 3)), "t,cid,cand,idx");
        QCOMPARE(keys(CallMessages::ring(cid)), "t,cid");
        QCOMPARE(keys(CallMessages::busy(cid)), "t,cid");
        // state writes both flags whatever their values.
        QCOMPARE(keys(CallMessages::state(cid, true, false)), "t,cid,mic,cam");
        QCOMPARE(keys(CallMessages::end(cid, CallEndReason::declined)), "t,cid,why");
        QVERIFY(CallMessages::end(cid, CallEndReason::hangUp)["why"] == "hangUp");
        QVERIFY(CallMessages::ring(cid)["t"] == "call-ring");

        // Everything this node builds passes its own check.
        for (const Json& m : {CallMessages::offer(cid, CallMedia::audio, "v=0\r\n"),
                              CallMessages::answer(cid, "v=0"),
                              CallMessages::ice(cid, "a=candidate:1", QStringLiteral("0"), 0),
                              CallMessages::ring(cid), CallMessages::busy(cid),
                              CallMessages::state(cid, false, true),
                              CallMessages::end(cid, CallEndReason::cancelled)})
            QVERIFY2(CallMessages::isWellFormed(m), m.dump().c_str());
    }

    void isWellFormed_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("accepted");
        const Json ice = CallMessages::ice(cid, "candidate:1 1 udp 1 10.0.0.1 5000 typ host",
                                           QStringLiteral("0"), 0);
        const Json offer = CallMessages::offer(cid, CallMedia::video, "v=0\r\no=- 1 1 IN IP4 0");
        // Each row stores the dumped text, which isWellFormed later receives decoded again from
        // that text.
        const auto row = [](const char* name, const Json& m, bool ok) {
            QTest::newRow(name) << qstr(m.dump()) << ok;
        };
        // "candidate:" is 10 characters, so this is exactly 1024 long, the longest accepted; one
        // more character is refused.
        const std::string longCand = "candidate:" + std::string(1024 - 10, 'x');
        row("ice", ice, true);
        row("ice without mid and idx", without(without(ice, "mid"), "idx"), true);
        row("ice null mid and idx", withKey(withKey(ice, "mid", nullptr), "idx", nullptr), true);
        row("ice cand 1024", withKey(ice, "cand", longCand), true);
        row("ice cand 1025", withKey(ice, "cand", longCand + "x"), false);
        row("ice cand wrong start", withKey(ice, "cand", "cand:1"), false);
        row("ice cand missing", without(ice, "cand"), false);
        row("ice cand number", withKey(ice, "cand", 5), false);
        // The rows show idx must be a whole number from 0 to 15 and mid a text of at most 16
        // characters; null or absent values for both pass.
        row("ice idx 15", withKey(ice, "idx", 15), true);
        row("ice idx 16", withKey(ice, "idx", 16), false);
        row("ice idx -1", withKey(ice, "idx", -1), false);
        row("ice idx string", withKey(ice, "idx", "1"), false);
        row("ice idx float", withKey(ice, "idx", 1.5), false);
        row("ice mid 16", withKey(ice, "mid", std::string(16, 'm')), true);
        row("ice mid 17", withKey(ice, "mid", std::string(17, 'm')), false);
        row("ice mid number", withKey(ice, "mid", 0), false);
        row("offer", offer, true);
        // "v=0" plus 32765 characters makes 32768, the longest sdp accepted; 32769 is refused, and
        // the sdp must start with v=0.
        row("offer sdp 32768", withKey(offer, "sdp", "v=0" + std::string(32765, 'a')), true);
        row("offer sdp 32769", withKey(offer, "sdp", "v=0" + std::string(32766, 'a')), false);
        row("offer sdp not v=0", withKey(offer, "sdp", "x=0"), false);
        row("offer sdp missing", without(offer, "sdp"), false);
        row("offer media other", withKey(offer, "media", "screen"), false);
        row("offer media missing", without(offer, "media"), false);
        row("offer media number", withKey(offer, "media", 1), false);
        row("answer", CallMessages::answer(cid, "v=0"), true);
        row("answer bad sdp", CallMessages::answer(cid, "hello"), false);
        row("state", CallMessages::state(cid, true, true), true);
        row("state mic missing", without(CallMessages::state(cid, true, true), "mic"), false);
        row("state cam number", withKey(CallMessages::state(cid, true, true), "cam", 1), false);
        row("end", CallMessages::end(cid, CallEndReason::busy), true);
        // The reason is lenient: missing, null or unknown text passes and only a non-text value
        // fails, in line with reasonFromName falling back to hangUp.
        row("end no why", without(CallMessages::end(cid, CallEndReason::busy), "why"), true);
        row("end null why", withKey(CallMessages::end(cid, CallEndReason::busy), "why", nullptr),
            true);
        row("end unknown why", withKey(CallMessages::end(cid, CallEndReason::busy), "why", "zzz"),
            true);
        row("end numeric why", withKey(CallMessages::end(cid, CallEndReason::busy), "why", 3),
            false);
        // cid must be a lower-case UUID; a short text, the upper-case form or no cid at all fails.
        row("cid not uuid", withKey(CallMessages::ring(cid), "cid", "abc"), false);
        row("cid upper case", withKey(CallMessages::ring(cid), "cid", ustr(cid.toUpper())), false);
        row("cid missing", without(CallMessages::busy(cid), "cid"), false);
        // A type outside the call message set fails even though the rest of the message is valid.
        row("unknown type", withKey(CallMessages::ring(cid), "t", "call-hold"), false);
    }

    void isWellFormed() {
        QFETCH(QString, message);
        QFETCH(bool, accepted);
        QCOMPARE(CallMessages::isWellFormed(decodeJson(message.toUtf8())), accepted);
    }

    // mediaFromName matches only the exact lower-case names and gives an empty result for any
    // other text or a non-text value; name turns values into text the comparisons can print.
    void namesRoundTrip() {
        QCOMPARE(name(mediaFromName("audio")), name(CallMedia::audio));
        QCOMPARE(name(mediaFromName("video")), name(CallMedia::video));
        QVERIFY(!mediaFromName("Video"));
        QVERIFY(!mediaFromName(1));
        QVERIFY(!mediaFromName(Json()));
        for (const CallEndReason r :
             {CallEndReason::hangUp, CallEndReason::declined, CallEndReason::busy,
              CallEndReason::missed, CallEndReason::failed, CallEndReason::timeout,
              CallEndReason::cancelled})
            QCOMPARE(name(reasonFromName(ustr(toString(r)))), name(r));
        // reasonFromName never fails: unknown text, a number or null all fall back to hangUp,
        // while each known reason survives the trip through toString.
        QCOMPARE(name(reasonFromName("nonsense")), name(CallEndReason::hangUp));
        QCOMPARE(name(reasonFromName(7)), name(CallEndReason::hangUp));
        QCOMPARE(name(reasonFromName(Json())), name(CallEndReason::hangUp));
    }

    // Both ids are 40 characters and differ in the first two; '1' sorts before 'a', so large is
    // the greater. Only a strictly greater first id yields, so equal ids never do.
    void greaterIdYields() {
        const QString small = QStringLiteral("1a") + QString(38, '0');
        const QString large = QStringLiteral("a1") + QString(38, '0');
        QVERIFY(shouldYieldToIncomingCall(large, small));
        QVERIFY(!shouldYieldToIncomingCall(small, large));
        QVERIFY(!shouldYieldToIncomingCall(small, small));
    }

    void summaries_data() {
        QTest::addColumn<int>("media");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<QString>("text");
        // Media and reason travel through int columns and are cast back to their enums in
        // summaries.
        const int a = int(CallMedia::audio), v = int(CallMedia::video);
        const auto row = [](const char* name, int media, CallEndReason r, bool out, const char* t) {
            QTest::newRow(name) << media << int(r) << out << QString::fromUtf8(t);
        };
        // Each summary is the media label, a middle dot, then the outcome; declined, missed,
        // hangUp and cancelled read differently by direction, busy, timeout and failed do not, and
        // hangUp reads the same as cancelled.
        row("declined out", v, CallEndReason::declined, true, "Cuộc gọi video · bị từ chối");
        row("declined in", a, CallEndReason::declined, false, "Cuộc gọi thoại · bạn đã từ chối");
        row("busy out", a, CallEndReason::busy, true, "Cuộc gọi thoại · máy bên kia đang bận");
        row("busy in", a, CallEndReason::busy, false, "Cuộc gọi thoại · máy bên kia đang bận");
        row("missed out", v, CallEndReason::missed, true, "Cuộc gọi video · không trả lời");
        row("missed in", a, CallEndReason::missed, false, "Cuộc gọi thoại · bạn đã bỏ lỡ");
        row("timeout", a, CallEndReason::timeout, true, "Cuộc gọi thoại · không kết nối được");
        row("timeout in", v, CallEndReason::timeout, false, "Cuộc gọi video · không kết nối được");
        row("failed", a, CallEndReason::failed, false, "Cuộc gọi thoại · lỗi kết nối");
        row("hangUp out", a, CallEndReason::hangUp, true, "Cuộc gọi thoại · đã hủy");
        row("hangUp in", a, CallEndReason::hangUp, false, "Cuộc gọi thoại · bị hủy");
        row("cancelled out", v, CallEndReason::cancelled, true, "Cuộc gọi video · đã hủy");
        row("cancelled in", v, CallEndReason::cancelled, false, "Cuộc gọi video · bị hủy");
    }

    void summaries() {
        QFETCH(int, media);
        QFETCH(int, reason);
        QFETCH(bool, outgoing);
        QFETCH(QString, text);
        CallSession call;
        call.media = CallMedia(media);
        // The call never connected, so the summary comes from the end reason and the direction.
        call.state = CallState::ended;
        call.endReason = CallEndReason(reason);
        QCOMPARE(callSummary(call, outgoing), text);
    }

    void connectedCallsGiveTheirDuration() {
        ManualClock clock;
        // ScopedClock makes the manual clock the time source while it lives, so durations depend
        // only on advanceMs and connectedAt.
        ScopedClock scoped(clock);
        CallSession call;
        // A call that never connected has a duration of 0.
        QCOMPARE(call.duration(), 0);
        call.connectedAt = clock.nowMs();
        call.endReason = CallEndReason::failed;  // the duration wins over the reason
        clock.advanceMs(75'400);
        // 75,400 ms truncates to 75 s, shown as 1 minute 15 seconds; the label shows that the
        // default media is audio.
        QCOMPARE(callSummary(call, true), QStringLiteral("Cuộc gọi thoại · 1 phút 15 giây"));
        call.connectedAt = clock.nowMs() - 59'999;
        // 59,999 ms gives 59 s, so seconds are truncated, not rounded, and under a minute only
        // seconds appear.
        QCOMPARE(callSummary(call, false), QStringLiteral("Cuộc gọi thoại · 59 giây"));
        call.media = CallMedia::video;
        call.connectedAt = clock.nowMs() - 3'600'000;
        // 3,600,000 ms is 3600 s, shown as 60 minutes 0 seconds: there is no hour unit, and zero
        // seconds are still printed once minutes appear.
        QCOMPARE(callSummary(call, false), QStringLiteral("Cuộc gọi video · 60 phút 0 giây"));
        call.connectedAt = clock.nowMs();
        // A connected call of zero length still shows its duration, so having connected, not a
        // positive length, is what puts the duration in place of the reason.
        QCOMPARE(callSummary(call, false), QStringLiteral("Cuộc gọi video · 0 giây"));
    }
};

QTEST_GUILESS_MAIN(TestCalls)
#include "test_calls.moc"
