// Bridge frames: the two builders and the parser with its error texts; the relay's TURN
// credentials and configuration checks.

#include "bridge_protocol.h"
#include "protocol.h"
#include "relay_config.h"
#include "relay_ice.h"

#include <QTest>

using namespace velorin;

namespace {

// The payload of a whole frame (the builders give the length prefix too).
QByteArray payloadOf(const QByteArray& frame) {
    // next() yields the payload of one whole frame once its bytes have been fed in, or nothing.
    FrameDecoder decoder;
    decoder.feed(frame);
    const std::optional<QByteArrayView> payload = decoder.next();
    // When no whole frame comes out, a marker text is returned, so the comparison fails with a
    // readable value instead of reading an empty optional.
    return payload ? payload->toByteArray() : QByteArray("<none>");
}

// Returns the message of the FormatError that parse throws; any other exception type passes
// through and fails the test.
QString parseError(const QByteArray& payload) {
    try {
        BridgeFrame::parse(payload);
    } catch (const FormatError& e) {
        return errorText(e);
    }
    // Reached only when parse accepts the payload; the marker matches no expected error text, so
    // such a row fails.
    return QStringLiteral("<no error>");
}

}  // namespace

class TestBridgeProtocol : public QObject {
    Q_OBJECT
private slots:
    void controlRoundTrip() {
        const Json open{{"t", "open"}, {"rid", 7}, {"to", "ab"}};
        const QByteArray frame = bridgeControl(open);
        const QByteArray payload = payloadOf(frame);
        // The expected payload is kind byte 0 followed by the compact JSON, with the keys in the
        // order they were written; the explicit length 31 (1 + 30 characters) keeps the leading
        // zero byte, which would otherwise end the literal.
        QCOMPARE(payload, QByteArray("\x00{\"t\":\"open\",\"rid\":7,\"to\":\"ab\"}", 31));
        const BridgeFrame parsed = BridgeFrame::parse(payload);
        QVERIFY(parsed.isControl());
        // A control frame has no session and reports -1, a value no data frame can give, because
        // data ids are unsigned 32-bit and sessionId is compared as a qint64.
        QCOMPARE(parsed.sessionId, -1);
        QCOMPARE(parsed.control->dump(), open.dump());
    }

    void dataRoundTrip_data() {
        QTest::addColumn<quint32>("sid");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << quint32(1) << QByteArray();
        // The length 8 is given so the leading zero byte and the 0xff byte are kept in the body.
        QTest::newRow("bytes") << quint32(0x01020304) << QByteArray("\x00\xff hello", 8);
        // 0xffffffff would read as -1, the control marker, if taken as a signed 32-bit value; the
        // row checks it comes back as 4294967295, with a 65536-byte body.
        QTest::newRow("largest id") << quint32(0xffffffff) << QByteArray(65536, 'x');
    }
    void dataRoundTrip() {
        QFETCH(quint32, sid);
        QFETCH(QByteArray, bytes);
        const QByteArray payload = payloadOf(bridgeData(sid, bytes));
        // A data payload is one kind byte, a 4-byte session id, then the body, so the 65536-byte
        // row gives 65541.
        QCOMPARE(payload.size(), 5 + bytes.size());
        // Kind byte 1 marks data, where control frames carry 0.
        QCOMPARE(quint8(payload[0]), quint8(1));
        const BridgeFrame parsed = BridgeFrame::parse(payload);
        QVERIFY(!parsed.isControl());
        QCOMPARE(parsed.sessionId, qint64(sid));
        QCOMPARE(parsed.data.toByteArray(), bytes);
    }

    // Every malformed control body, whatever its flaw, gives the same object error; only the
    // empty, short and unknown-kind cases have their own texts.
    void parseErrors_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        const QString notObject = QStringLiteral("Bridge control must be an object");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("Empty bridge frame");
        QTest::newRow("array") << QByteArray("\x00[1,2]", 6) << notObject;
        // The literal is split in two because a hex escape takes every hex digit after it, so
        // writing the zero byte and the 5 together would give one byte of value 5.
        QTest::newRow("number") << QByteArray(
                                       "\x00"
                                       "5",
                                       2)
                                << notObject;
        QTest::newRow("not json") << QByteArray("\x00{oops", 6) << notObject;
        // A kind byte alone leaves an empty JSON body, which also counts as not an object.
        QTest::newRow("nothing") << QByteArray("\x00", 1) << notObject;
        // Eleven bytes: the kind byte, then an object whose string holds two bytes that are not
        // valid UTF-8.
        QTest::newRow("bad utf-8") << QByteArray("\x00{\"t\":\"\xc0\xaf\"}", 11) << notObject;
        // A data frame needs the kind byte and all four id bytes, so 5 bytes (an empty body) is
        // the least accepted; 1 or 4 bytes are short.
        QTest::newRow("data 1 byte")
            << QByteArray("\x01", 1) << QStringLiteral("Short bridge data frame");
        QTest::newRow("data 4 bytes")
            << QByteArray("\x01\x00\x00\x01", 4) << QStringLiteral("Short bridge data frame");
        // Kind 2 is refused even with five bytes, enough for a data frame; the kind is printed as
        // an unsigned decimal, 255 for byte 0xff.
        QTest::newRow("kind 2") << QByteArray("\x02\x00\x00\x00\x01", 5)
                                << QStringLiteral("Unknown bridge frame kind 2");
        QTest::newRow("kind 255") << QByteArray("\xff", 1)
                                  << QStringLiteral("Unknown bridge frame kind 255");
    }
    void parseErrors() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QCOMPARE(parseError(payload), error);
    }

    void authMessageIsLabelThenChallenge() {
        const QByteArray challenge("\x01\x02\x03", 3);
        // The message is the 17-character label followed directly by the challenge bytes, with no
        // separator or length, giving 20 bytes.
        QCOMPARE(bridgeAuthMessage(challenge), QByteArray("velorin-bridge-v1\x01\x02\x03", 20));
    }

    // RFC-style TURN REST credentials: user name = expiry ":" id, credential = Base64 of
    // HMAC-SHA1 of the user name under the shared secret.
    void turnCredentials() {
        // HMAC-SHA1 of "1700000000:alice" under "secret", computed with openssl dgst.
        const relay::TurnCredentials c =
            relay::turnCredentials("secret", QStringLiteral("alice"), 1700000000);
        // The user name is the expiry, a colon, then the user id.
        QCOMPARE(c.username, QStringLiteral("1700000000:alice"));
        // Base64 of the 20-byte HMAC-SHA1 is 28 characters ending in one '=', since 20 is 2 bytes
        // past a multiple of 3.
        QCOMPARE(c.credential, QStringLiteral("d8fqF03EujDMZSKOvzJALFdd4Nv="));

        relay::RelayConfig config;
        config.ice.push_back(Json{{"urls", "stun:stun.example.org:3478"}});
        config.turn = relay::TurnConfig{
            {"turn:t.example.org:3478", "turns:t.example.org:5349"}, "secret", 600};
        // With a start time of 1699999400 and the ttl of 600, the expiry is 1700000000, as in the
        // direct call above, so the credentials must match.
        const std::vector<Json> ice =
            relay::iceServersFor(config, QStringLiteral("alice"), 1699999400);
        // Three entries: the configured STUN entry first and unchanged, then one entry per TURN
        // url, each with the user name and credential.
        QCOMPARE(int(ice.size()), 3);
        QCOMPARE(ice[0].dump(), std::string(R"({"urls":"stun:stun.example.org:3478"})"));
        QCOMPARE(ice[1]["username"].get<std::string>(), std::string("1700000000:alice"));
        QCOMPARE(qstr(ice[2]["credential"].get<std::string>()), c.credential);
        QCOMPARE(ice[2]["urls"].get<std::string>(), std::string("turns:t.example.org:5349"));
    }

    // An empty error means the text must load without a ConfigError; otherwise the thrown message
    // only has to contain the expected text.
    void configChecks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("defaults") << "{}"
                                  << "";
        // Every key is set to a valid value; configChecks makes extra checks on the result for
        // this row alone.
        QTest::newRow("full") << R"({"listen":"127.0.0.1","port":45900,"token":"abc",
            "roster":false,"maxClients":10,"maxSessionsPerClient":4,
            "bufferPerConnection":65536,"loginTimeoutMs":1000,
            "ice":[{"urls":["stun:a:3478","stun:b:3478"]}],
            "turn":{"urls":"turn:t:3478","secret":"x","ttl":3600}})"
                              << "";
        QTest::newRow("unknown key") << R"({"prot":1})"
                                     << R"("prot" is not a known setting)";
        QTest::newRow("port range") << R"({"port":70000})"
                                    << R"("port" must be between 1 and 65535)";
        QTest::newRow("port text") << R"({"port":"45900"})"
                                   << R"("port" must be a whole number)";
        QTest::newRow("listen") << R"({"listen":"example.org"})"
                                << R"("listen" must be an IP address)";
        // A rejected url is quoted back in the message.
        QTest::newRow("ice url") << R"({"ice":[{"urls":"http://x"}]})"
                                 << R"("ice" holds "http://x")";
        // A turn block without a secret is refused.
        QTest::newRow("turn secret") << R"({"turn":{"urls":"turn:t:3478"}})"
                                     << R"("turn.secret" must be a text)";
        QTest::newRow("not object") << "[1]"
                                    << "must be one JSON object";
    }
    void configChecks() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        // Stays empty when relayConfigFrom throws nothing, which the rows with an empty error
        // require.
        QString got;
        try {
            const relay::RelayConfig c =
                relay::relayConfigFrom(decodeJsonValue(text.toUtf8()), QStringLiteral("test"));
            // Only the full row contains this text; its single ice object listing two urls comes
            // back as two entries, and the token and roster settings are carried over.
            if (text.contains(QLatin1String("stun:a"))) {
                QCOMPARE(int(c.ice.size()), 2);  // one entry per address
                QVERIFY(c.token && *c.token == QStringLiteral("abc"));
                QVERIFY(!c.roster);
            }
        } catch (const relay::ConfigError& e) {
            got = QString::fromUtf8(e.what());
        }
        // The match is a substring one, so any text the loader puts around the message does not
        // matter; on failure the actual message is printed.
        if (error.isEmpty())
            QCOMPARE(got, QString());
        else
            QVERIFY2(got.contains(error), qPrintable(got));
    }
};

// Runs the slots under a core application without a GUI; the moc include supplies the meta-object
// code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestBridgeProtocol)
#include "test_bridge_protocol.moc"
