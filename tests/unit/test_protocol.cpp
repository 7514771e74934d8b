// Frames, the JSON codec, id patterns and display-name cleaning.

#include "protocol.h"

#include <QRandomGenerator>
#include <QTest>

using namespace velorin;

namespace {

// Builds the 4-byte big-endian length prefix by hand, most significant byte first, so frames can
// be checked against an encoding that does not go through encodeFrame; n = 258 gives the bytes 00
// 00 01 02.
QByteArray header(quint32 n) {
    QByteArray h(4, '\0');
    h[0] = char(n >> 24);
    h[1] = char(n >> 16);
    h[2] = char(n >> 8);
    h[3] = char(n);
    return h;
}

// Feeds one chunk and collects every frame it completes.
QByteArrayList feed(FrameDecoder& decoder, const QByteArray& chunk) {
    decoder.feed(chunk);
    QByteArrayList frames;
    // Drains next() until it returns an empty optional, so one call reports every frame this chunk
    // completed. Each view is copied into an owning QByteArray, so the returned list does not
    // depend on the decoder's buffer.
    while (std::optional<QByteArrayView> frame = decoder.next())
        frames.append(frame->toByteArray());
    return frames;
}

// Runs the action and turns a FormatError into its errorText, so rows can compare messages as
// plain strings. The "<no error>" sentinel tells a caller that nothing was thrown. Other exception
// types are not caught and reach the test framework.
QString formatErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FormatError& e) {
        return errorText(e);
    }
    return QStringLiteral("<no error>");
}

}  // namespace

// Each slot ending in _data fills a table whose rows Qt Test runs through the slot of the same
// name without the suffix; that slot reads the columns back with QFETCH.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void encodeFramePrefixesBigEndianLength();

    void decoderChunking_data();
    void decoderChunking();
    void decoderRandomSplits();
    void decoderLimits_data();
    void decoderLimits();
    void decoderGivesViewsIntoTheChunk();

    void encodeJsonIsCompactOrderedUtf8();
    void decodeJsonAccepts();
    void decodeJsonRefuses_data();
    void decodeJsonRefuses();

    void patterns_data();
    void patterns();
    void tunnelInterfaces_data();
    void tunnelInterfaces();

    void cleanDisplayName_data();
    void cleanDisplayName();
    void cutInsideSurrogatePairEncodesAsReplacement();

    void newUuidIsRandomLowerCaseV4();
};

void TestProtocol::encodeFramePrefixesBigEndianLength() {
    // An empty payload encodes to the header alone; a 258-byte payload gets the prefix 00 00 01 02
    // because 258 is 0x0102.
    QCOMPARE(encodeFrame(QByteArray()), header(0));
    const QByteArray payload(258, 'x');
    QCOMPARE(encodeFrame(payload), QByteArray::fromHex("00000102") + payload);

    // Four zero bytes are reserved in front of the payload, and setFrameLength is expected to fill
    // them with the length of what follows, giving the same bytes as encodeFrame.
    QByteArray room = QByteArray(4, '\0') + payload;
    setFrameLength(room);
    QCOMPARE(room, encodeFrame(payload));
}

void TestProtocol::decoderChunking_data() {
    // There is one emitted list per chunk, so the two columns must have the same length; pending
    // is how many bytes stay buffered after the last feed.
    QTest::addColumn<QByteArrayList>("chunks");
    // The frames each chunk completes.
    QTest::addColumn<QList<QByteArrayList>>("emitted");
    QTest::addColumn<qsizetype>("pending");
    const QByteArrayList none;

    const QByteArray abc = encodeFrame("abc");
    // abc is 7 bytes, a 4-byte header plus "abc". Cutting at 2 and 5 splits both the header and
    // the payload, so only the third chunk completes the frame.
    QTest::newRow("length bytes split across chunks")
        << QByteArrayList{abc.left(2), abc.mid(2, 3), abc.mid(5)}
        << QList<QByteArrayList>{none, none, {"abc"}} << qsizetype(0);
    // The last byte is the first byte of a header for a 5-byte frame, so it stays buffered and
    // pendingBytes is 1.
    QTest::newRow("three frames and the first byte of a fourth")
        << QByteArrayList{encodeFrame("one") + encodeFrame("two") + encodeFrame("three") +
                          header(5).left(1)}
        << QList<QByteArrayList>{{"one", "two", "three"}} << qsizetype(1);
    QTest::newRow("empty payload")
        << QByteArrayList{header(0)} << QList<QByteArrayList>{{QByteArray()}} << qsizetype(0);
    QTest::newRow("empty payload between frames")
        << QByteArrayList{encodeFrame("a") + header(0) + encodeFrame("b")}
        << QList<QByteArrayList>{{"a", "", "b"}} << qsizetype(0);
    // abc.left(6) stops one byte short of the 7-byte frame, so the second chunk both finishes it
    // and carries one more whole frame.
    QTest::newRow("rest of a frame and a whole one in one chunk")
        << QByteArrayList{abc.left(6), abc.mid(6) + encodeFrame("next")}
        << QList<QByteArrayList>{none, {"abc", "next"}} << qsizetype(0);
    // "hey" encodes to 7 bytes, hence seven one-byte chunks and seven expected lists, with only
    // the last one completing the frame.
    QByteArrayList bytes;
    for (char c : encodeFrame("hey"))
        bytes.append(QByteArray(1, c));
    QTest::newRow("one byte at a time")
        << bytes << QList<QByteArrayList>{none, none, none, none, none, none, {"hey"}}
        << qsizetype(0);
    // abc.left(5) is the header plus one payload byte; these 5 bytes stay pending.
    QTest::newRow("incomplete frame at the end stays pending")
        << QByteArrayList{encodeFrame("x") + abc.left(5)} << QList<QByteArrayList>{{"x"}}
        << qsizetype(5);
    QTest::newRow("empty chunk changes nothing")
        << QByteArrayList{abc.left(3), QByteArray(), abc.mid(3)}
        << QList<QByteArrayList>{none, none, {"abc"}} << qsizetype(0);
}

void TestProtocol::decoderChunking() {
    QFETCH(QByteArrayList, chunks);
    QFETCH(QList<QByteArrayList>, emitted);
    QFETCH(qsizetype, pending);
    // emitted[i] is indexed per chunk below, so a row with mismatched columns fails here instead
    // of reading out of range.
    QCOMPARE(chunks.size(), emitted.size());

    FrameDecoder decoder;
    for (int i = 0; i < chunks.size(); ++i)
        QCOMPARE(feed(decoder, chunks[i]), emitted[i]);
    QCOMPARE(decoder.pendingBytes(), pending);
}

void TestProtocol::decoderRandomSplits() {
    // Frames of many sizes (up to past the largest file chunk frames) cut at random
    // points come out whole, in order, and nothing else comes out; also when the caller
    // sometimes feeds again before taking every frame.
    QRandomGenerator random(20240501);
    QByteArrayList sent;
    QByteArray stream;
    for (int i = 0; i < 300; ++i) {
        // Every 50th frame (i = 0, 50, …, 250, six frames in all) is 70000 bytes and so spans
        // several chunks of at most 9000 bytes. bounded(300) gives 0 to 299, so the other frames
        // include empty payloads.
        const int size = i % 50 == 0 ? 70000 : int(random.bounded(300));
        QByteArray payload(size, Qt::Uninitialized);
        for (char& c : payload)
            c = char(random.bounded(256));
        sent.append(payload);
        stream += encodeFrame(payload);
    }

    // The first pass drains after every feed. The second drains only when bounded(3) gives 0
    // (about one feed in three) and always after the last chunk, so several chunks can pile up in
    // the decoder between drains.
    for (const bool alwaysTake : {true, false}) {
        FrameDecoder decoder;
        QByteArrayList received;
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype size =
                std::min<qsizetype>(1 + random.bounded(9000), stream.size() - at);
            decoder.feed(stream.mid(at, size));
            at += size;
            if (alwaysTake || random.bounded(3) == 0 || at == stream.size()) {
                while (std::optional<QByteArrayView> frame = decoder.next())
                    received.append(frame->toByteArray());
            }
        }
        QCOMPARE(received.size(), sent.size());
        // List equality checks the content and order of every frame, not only the count.
        QVERIFY(received == sent);
        QCOMPARE(decoder.pendingBytes(), 0);
    }
}

void TestProtocol::decoderLimits_data() {
    QTest::addColumn<quint32>("length");
    QTest::addColumn<QString>("error");
    // The limit is inclusive: a length of exactly 1048576 is accepted. One byte more, or the
    // largest quint32, must fail with a message that names the length in decimal.
    QTest::newRow("exactly 1 MiB") << quint32(1048576) << QString();
    QTest::newRow("1 MiB + 1") << quint32(1048577) << "Frame too large: 1048577 bytes";
    QTest::newRow("largest length") << quint32(0xFFFFFFFF) << "Frame too large: 4294967295 bytes";
}

void TestProtocol::decoderLimits() {
    QFETCH(quint32, length);
    QFETCH(QString, error);

    FrameDecoder decoder;
    // A frame before the bad one still comes out first.
    QCOMPARE(feed(decoder, encodeFrame("before")), QByteArrayList{"before"});
    if (error.isEmpty()) {
        // The accepted frame goes in as the header plus 996 payload bytes, then the rest, so a
        // frame at the limit is assembled across two chunks.
        const QByteArray payload(qsizetype(length), 'p');
        const QByteArray frame = header(length) + payload;
        QCOMPARE(feed(decoder, frame.left(1000)), QByteArrayList{});
        QCOMPARE(feed(decoder, frame.mid(1000)), QByteArrayList{payload});
        return;
    }
    // Only the header of the oversized frame arrives, with four more bytes; feed itself does not
    // throw here, and next() is expected to raise the error as soon as it reads the length.
    decoder.feed(header(length) + "tail");
    QCOMPARE(formatErrorOf([&] { decoder.next(); }), error);
    // The decoder stays failed.
    QVERIFY(decoder.failed());
    QCOMPARE(formatErrorOf([&] { decoder.next(); }), error);
    // Feeding again after the failure raises the same error, so a failed decoder cannot be used
    // for later data.
    QCOMPARE(formatErrorOf([&] { decoder.feed(encodeFrame("later")); }), error);
}

void TestProtocol::decoderGivesViewsIntoTheChunk() {
    FrameDecoder decoder;
    const QByteArray chunk = encodeFrame("first") + encodeFrame("second");
    decoder.feed(chunk);
    // Frames that lie wholly inside the fed chunk come back as views into that chunk's memory:
    // "first" starts at offset 4 and "second" at 4 + 5 + 4 = 13.
    QCOMPARE(decoder.next()->data(), chunk.constData() + 4);
    QCOMPARE(decoder.next()->data(), chunk.constData() + 13);
    QVERIFY(!decoder.next());

    // After a frame that spans two chunks, the frames behind it are read in place again.
    const QByteArray spanning = encodeFrame(QByteArray(1000, 's'));
    // spanning is 1004 bytes and its first 600 go in the first feed. second therefore starts with
    // the remaining 404 bytes, then the "after" frame, then two header bytes of the "x" frame.
    const QByteArray second = spanning.mid(600) + encodeFrame("after") + encodeFrame("x").left(2);
    decoder.feed(spanning.left(600));
    QVERIFY(!decoder.next());
    decoder.feed(second);
    // The spanning frame has to be joined from two chunks, so only its content is compared, not
    // its address.
    QCOMPARE(decoder.next()->toByteArray(), QByteArray(1000, 's'));
    const std::optional<QByteArrayView> after = decoder.next();
    QCOMPARE(after->toByteArray(), QByteArray("after"));
    // "after" lies wholly inside second, so its view points into second at 404 bytes plus its
    // 4-byte header.
    QCOMPARE(after->data(), second.constData() + 404 + 4);
    QVERIFY(!decoder.next());
    // The two header bytes of the "x" frame remain buffered.
    QCOMPARE(decoder.pendingBytes(), 2);
}

void TestProtocol::encodeJsonIsCompactOrderedUtf8() {
    // The expected text keeps insertion order (t, text, a, id), has no spaces, leaves non-ASCII
    // text as raw UTF-8 bytes and escapes only the quote and the newline. The round trip then
    // shows decodeJson reads the same value back.
    Json value;
    value["t"] = "msg";
    value["text"] = "Xin chào \xF0\x9F\x98\x80 \"q\"\n";
    value["a"] = Json::array({1, 2});
    value["id"] = nullptr;
    QCOMPARE(encodeJson(value),
             QByteArray("{\"t\":\"msg\",\"text\":\"Xin chào \xF0\x9F\x98\x80 \\\"q\\\"\\n\","
                        "\"a\":[1,2],\"id\":null}"));
    QVERIFY(decodeJson(encodeJson(value)) == value);
}

void TestProtocol::decodeJsonAccepts() {
    const Json value = decodeJson(" {\"z\":1, \"a\":\"\\u00e0\xE1\xBB\x87\xF4\x8F\xBF\xBF\"} ");
    QCOMPARE(value.begin().key(), std::string("z"));
    QCOMPARE(value["a"].get<std::string>(), std::string("\xC3\xA0\xE1\xBB\x87\xF4\x8F\xBF\xBF"));
}

void TestProtocol::decodeJsonRefuses_data() {
    QTest::addColumn<QByteArray>("bytes");
    // An empty expected message means the row only requires that some FormatError is thrown. Valid
    // JSON that is not an object must give exactly "Expected a JSON object".
    QTest::addColumn<QString>("error");  // empty: any format error
    const QString notObject = QStringLiteral("Expected a JSON object");
    QTest::newRow("array") << QByteArray("[1,2]") << notObject;
    QTest::newRow("string") << QByteArray("\"x\"") << notObject;
    QTest::newRow("number") << QByteArray("12") << notObject;
    QTest::newRow("null") << QByteArray("null") << notObject;
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("not JSON") << QByteArray("{\"a\":}") << QString();
    QTest::newRow("trailing text") << QByteArray("{}x") << QString();
    // These rows put byte sequences that are not valid UTF-8 into string values or keys, and each
    // must be refused rather than passed on.
    QTest::newRow("stray continuation byte") << QByteArray("{\"a\":\"\x80\"}") << QString();
    QTest::newRow("truncated sequence") << QByteArray("{\"a\":\"\xE1\xBB\"}") << QString();
    QTest::newRow("overlong two bytes") << QByteArray("{\"a\":\"\xC0\xAF\"}") << QString();
    QTest::newRow("overlong three bytes") << QByteArray("{\"a\":\"\xE0\x80\xAF\"}") << QString();
    QTest::newRow("overlong four bytes") << QByteArray("{\"a\":\"\xF0\x80\x80\xAF\"}") << QString();
    QTest::newRow("encoded surrogate") << QByteArray("{\"a\":\"\xED\xA0\x80\"}") << QString();
    QTest::newRow("beyond U+10FFFF") << QByteArray("{\"a\":\"\xF4\x90\x80\x80\"}") << QString();
    QTest::newRow("escaped lone surrogate") << QByteArray("{\"a\":\"\\ud800\"}") << QString();
    QTest::newRow("invalid byte in a key") << QByteArray("{\"\xFF\":1}") << QString();
    // 100000 nested arrays inside the object; the row expects a FormatError rather than a result.
    QTest::newRow("nested too deeply")
        << "{\"a\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}" << QString();
}

void TestProtocol::decodeJsonRefuses() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const QString text = formatErrorOf([&] { decodeJson(bytes); });
    // On failure the first 40 bytes of the input are printed, which keeps the deep-nesting row
    // readable.
    QVERIFY2(text != "<no error>", bytes.left(40).constData());
    if (!error.isEmpty())
        QCOMPARE(text, error);
}

void TestProtocol::patterns_data() {
    // Values as JSON text, so that non-text values are covered too.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("peerId");
    QTest::addColumn<bool>("uuid");

    // id is 40 lower-case hex characters; the rows vary its case, its length and what follows it.
    const QByteArray id = "0123456789abcdef0123456789abcdef01234567";
    const QByteArray uuid = "3f2b8c1e-9a4d-4e6f-b2a1-0c9d8e7f6a5b";
    auto text = [](const QByteArray& t) { return '"' + t + '"'; };
    QTest::newRow("peer id") << text(id) << true << false;
    QTest::newRow("peer id in upper case") << text(id.toUpper()) << false << false;
    QTest::newRow("39 characters") << text(id.mid(1)) << false << false;
    QTest::newRow("41 characters") << text(id + "0") << false << false;
    // The escaped \n becomes a real line break once the JSON is parsed, so a trailing newline
    // after a valid id must make both checks fail.
    QTest::newRow("peer id and a line break") << text(id + "\\n") << false << false;
    QTest::newRow("uuid") << text(uuid) << false << true;
    // Only the version digit differs from the row above, and isUuid is still expected to be true,
    // so the version is not part of the pattern.
    QTest::newRow("uuid of another version")
        << text("3f2b8c1e-9a4d-1e6f-b2a1-0c9d8e7f6a5b") << false << true;
    QTest::newRow("uuid in upper case") << text(uuid.toUpper()) << false << false;
    QTest::newRow("uuid without hyphens")
        << text("3f2b8c1e9a4d4e6fb2a10c9d8e7f6a5b") << false << false;
    QTest::newRow("uuid in braces") << text("{" + uuid + "}") << false << false;
    QTest::newRow("uuid and a line break") << text(uuid + "\\n") << false << false;
    QTest::newRow("number") << QByteArray("1234") << false << false;
    QTest::newRow("null") << QByteArray("null") << false << false;
    QTest::newRow("array") << "[" + text(id) + "]" << false << false;
}

void TestProtocol::patterns() {
    QFETCH(QByteArray, value);
    QFETCH(bool, peerId);
    QFETCH(bool, uuid);
    // Both overloads are checked. The Json one must give false for numbers, null and arrays, and
    // the QString one is only run for string values.
    const Json json = Json::parse(value.toStdString());
    QCOMPARE(isPeerId(json), peerId);
    QCOMPARE(isUuid(json), uuid);
    if (json.is_string()) {
        QCOMPARE(isPeerId(qstr(json.get<std::string>())), peerId);
        QCOMPARE(isUuid(qstr(json.get<std::string>())), uuid);
    }
}

void TestProtocol::tunnelInterfaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("tunnel");
    // The rows expect names such as utun, TAP, wg, ppp and IPsec followed by more text to count as
    // tunnels, while "my-tun0", which only contains "tun" after other text, does not.
    QTest::newRow("utun3") << "utun3" << true;
    QTest::newRow("TAP-Windows") << "TAP-Windows" << true;
    QTest::newRow("wg0") << "wg0" << true;
    QTest::newRow("ppp0") << "ppp0" << true;
    QTest::newRow("IPsec") << "IPsec1" << true;
    QTest::newRow("eth0") << "eth0" << false;
    QTest::newRow("Wi-Fi") << "Wi-Fi" << false;
    QTest::newRow("word inside") << "my-tun0" << false;
    QTest::newRow("empty") << "" << false;
}

void TestProtocol::tunnelInterfaces() {
    QFETCH(QString, name);
    QFETCH(bool, tunnel);
    QCOMPARE(tunnelInterface(name), tunnel);
}

void TestProtocol::cleanDisplayName_data() {
    // The rows expect control characters to become spaces, white space (Unicode spaces included)
    // trimmed from both ends with inner runs kept, and non-string or blank values to give an empty
    // QString. Text longer than 60 UTF-16 units after trimming is cut to 60.
    QTest::addColumn<QByteArray>("value");  // JSON text
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("tab, leading spaces, trailing line break")
        << QByteArray(R"("   Nguyễn\tAn\n")") << QStringLiteral("Nguyễn An");
    QTest::newRow("number") << QByteArray("42") << QString();
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("object") << QByteArray(R"({"name":"x"})") << QString();
    QTest::newRow("inner spaces kept") << QByteArray(R"("a  b")") << QStringLiteral("a  b");
    QTest::newRow("NUL, DEL and escape become spaces")
        << QByteArray(R"("a\u0000b\u007fc\u001bd")") << QStringLiteral("a b c d");
    QTest::newRow("Unicode white space trimmed")
        << QByteArray(R"("\u00a0\u3000 Lan \u2028")") << QStringLiteral("Lan");
    QTest::newRow("only white space") << QByteArray(R"(" \t\r\n ")") << QString();
    QTest::newRow("70 characters") << '"' + QByteArray(70, 'x') + '"' << QString(60, 'x');
    // The two spaces on each side are trimmed before the cut, so all 60 'y' survive.
    QTest::newRow("60 characters after trimming")
        << "\"  " + QByteArray(60, 'y') + "  \"" << QString(60, 'y');
    // 58 'z' plus one surrogate pair is exactly 60 UTF-16 units, so the pair survives whole and
    // "tail" is dropped.
    QTest::newRow("cut counts UTF-16 units")
        << '"' + QByteArray(58, 'z') + "\xF0\x9F\x98\x80tail\""
        << QString(58, 'z') + QString::fromUtf8("\xF0\x9F\x98\x80");
}

void TestProtocol::cleanDisplayName() {
    QFETCH(QByteArray, value);
    QFETCH(QString, cleaned);
    QCOMPARE(velorin::cleanDisplayName(Json::parse(value.toStdString())), cleaned);
}

void TestProtocol::cutInsideSurrogatePairEncodesAsReplacement() {
    // 59 'a' plus a four-byte character is 61 UTF-16 units. The cut at 60 keeps only the high
    // surrogate, and QString::toUtf8 writes that lone surrogate as EF BF BD, the replacement
    // character.
    const QString cleaned =
        velorin::cleanDisplayName(Json(std::string(59, 'a') + "\xF0\x9F\x98\x80"));
    QCOMPARE(cleaned.size(), 60);
    QCOMPARE(cleaned.toUtf8(), QByteArray(59, 'a') + "\xEF\xBF\xBD");
    // The stored form (through the JSON codec) is valid UTF-8 that decodes again.
    Json record;
    record["name"] = ustr(cleaned);
    QCOMPARE(decodeJson(encodeJson(record))["name"].get<std::string>(),
             std::string(59, 'a') + "\xEF\xBF\xBD");
}

void TestProtocol::newUuidIsRandomLowerCaseV4() {
    const QString a = newUuid();
    const QString b = newUuid();
    QVERIFY2(isUuid(a), qPrintable(a));
    // In the 36-character form, position 14 holds the version digit and position 19 the variant
    // digit, which has to be one of 8, 9, a or b.
    QCOMPARE(a.at(14), QLatin1Char('4'));
    QVERIFY(QStringLiteral("89ab").contains(a.at(19)));
    // Two calls giving different values is only a light check that the ids are random.
    QVERIFY(a != b);
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
