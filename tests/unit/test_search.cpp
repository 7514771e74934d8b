/*
 * Tests diacritic- and case-insensitive search over chat items. foldVietnamese is held against a
 * plain reference fold: whole-text lower-casing, then a table that maps accented vowels and đ to
 * base letters. The free search function is run over QHash, QMap and std::map of conversations to
 * check matching, the minimum query length, file names, the skipping of system and recalled items,
 * and the limit to the newest hits. SearchIndex keeps folded texts between calls, so after each
 * kind of edit it is compared with a fresh search over the same data.
 */
#include "search.h"

#include <QHash>
#include <QMap>
#include <QRandomGenerator>
#include <QTest>

#include <map>

using namespace velorin;

namespace {

// The plain definition: lower-case the whole text, then replace every letter that has a
// base letter. The fast folding must give exactly this for every input.
QString referenceFold(const QString& text) {
    // The table is built once, on first use, by an immediately invoked lambda. It holds only
    // lower-case letters because the text is lower-cased before the lookup.
    static const QHash<QChar, QChar> table = [] {
        const QList<QPair<QChar, QString>> rows{
            {u'a', QStringLiteral("àáâãăạảấầẩẫậắằẳẵặ")},
            {u'e', QStringLiteral("èéêẹẻẽếềểễệ")},
            {u'i', QStringLiteral("ìíĩỉị")},
            {u'o', QStringLiteral("òóôõơọỏốồổỗộớờởỡợ")},
            {u'u', QStringLiteral("ùúũưụủứừửữự")},
            {u'y', QStringLiteral("ỳýỵỷỹ")},
            {u'd', QStringLiteral("đ")},
        };
        QHash<QChar, QChar> t;
        for (const auto& [base, letters] : rows) {
            for (QChar c : letters)
                t.insert(c, base);
        }
        return t;
    }();
    // Lower-casing runs on the whole text, not per character, so multi-unit results happen here
    // too ("İ" becomes "i" plus U+0307). The table lookup then runs per UTF-16 unit; every table
    // letter is a single unit, so surrogate halves pass through unchanged.
    QString s = text.toLower();
    for (QChar& c : s)
        c = table.value(c, c);
    return s;
}

ChatItem textItem(const QString& peer, qint64 ts, const QString& text) {
    ChatItem item;
    // The id joins peer and ts, for example "id-p1-3".
    item.id = QStringLiteral("id-%1-%2").arg(peer).arg(ts);
    item.peer = peer;
    item.ts = ts;
    item.text = text;
    item.status = MessageStatus::delivered;
    return item;
}

ChatItem fileItem(const QString& peer, qint64 ts, const QString& name) {
    ChatItem item = textItem(peer, ts, QString());
    // The text is cleared so that only the file name can match.
    item.text.reset();
    item.file = FileInfo{name, 10, {}, {}, FileState::done, 10};
    return item;
}

QStringList texts(const QList<SearchHit>& hits) {
    QStringList out;
    for (const SearchHit& hit : hits)
        out.append(hit.item.text ? *hit.item.text : hit.item.file->name);
    return out;
}

}  // namespace

class TestSearch : public QObject {
    Q_OBJECT

private slots:
    void foldsText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("lower") << QStringLiteral("đường") << QStringLiteral("duong");
        QTest::newRow("upper") << QStringLiteral("ĐƯỜNG") << QStringLiteral("duong");
        QTest::newRow("title case") << QStringLiteral("Đường") << QStringLiteral("duong");
        QTest::newRow("file name")
            << QStringLiteral("Báo cáo.pdf") << QStringLiteral("bao cao.pdf");
        QTest::newRow("every vowel")
            << QStringLiteral("ẶỄỊỢỰỸ ặễịợựỹ") << QStringLiteral("aeiouy aeiouy");
        // Decomposed text keeps its combining marks.
        QTest::newRow("decomposed") << QStringLiteral("e\u0301") << QStringLiteral("e\u0301");
        // Full lower-casing: one letter can become two code units.
        QTest::newRow("dotted I") << QStringLiteral("İ") << QStringLiteral("i\u0307");
        // Letters outside the table are only lower-cased: ß stays as it is and the supplementary
        // letter lower-cases to another surrogate pair.
        QTest::newRow("outside the table") << QStringLiteral("ÇÑ ß 𐐀") << QStringLiteral("çñ ß 𐐨");
        QTest::newRow("empty") << QString() << QString();
    }

    void foldsText() {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(foldVietnamese(text), folded);
        QCOMPARE(referenceFold(text), folded);
    }

    // Every code point on its own, and random mixtures (including unpaired surrogates,
    // which whole-text lower-casing turns into U+FFFD once anything has changed).
    void foldMatchesWholeTextLowerCasing() {
        // Letters with case outside the first plane all lie in the second one.
        for (char32_t cp = 0; cp < 0x20000; ++cp) {
            // Checks each code point below 0x20000 on its own, lone surrogate values included.
            const QString s = QString::fromUcs4(&cp, 1);
            if (foldVietnamese(s) != referenceFold(s))
                QFAIL(qPrintable(QStringLiteral("U+%1").arg(quint32(cp), 4, 16)));
        }
        // The pool mixes table letters, letters with special lower-casing, a combining mark, lone
        // surrogates and supplementary characters. bounded(12) gives strings of 0 to 11 units.
        const QString pool = QStringLiteral("aZ ĐđƯÀẶİΣΑß1.\u0301") + QChar(0xD800) +
                             QChar(0xDC00) + QString::fromUcs4(U"\U00010400\U0001F600");
        QRandomGenerator random(7);
        for (int round = 0; round < 20000; ++round) {
            QString s;
            const int length = random.bounded(12);
            for (int i = 0; i < length; ++i)
                s.append(pool.at(random.bounded(pool.size())));
            if (foldVietnamese(s) != referenceFold(s))
                QFAIL(qPrintable(s));
        }
    }

    void findsAcrossCaseAndDiacritics_data() {
        QTest::addColumn<QString>("query");
        for (const char* q : {"Đường", "đường", "ĐƯỜNG", "duong", "DUONG", "  duong  "})
            QTest::newRow(q) << QString::fromUtf8(q);
    }

    void findsAcrossCaseAndDiacritics() {
        QFETCH(QString, query);
        QHash<QString, QList<ChatItem>> chats;
        chats["p1"] = {textItem("p1", 1, "đi đường nào"), textItem("p1", 2, "khác")};
        chats["p2"] = {textItem("p2", 3, "ĐƯỜNG CẤM"), textItem("p2", 4, "con duong")};
        // Hits are expected newest first across conversations (ts 4, 3, 1). Every query variant,
        // trimmed and folded, matches the same three items, and "khác" is not one of them.
        const QList<SearchHit> hits = search(query, chats);
        QCOMPARE(texts(hits), (QStringList{"con duong", "ĐƯỜNG CẤM", "đi đường nào"}));
        // Each hit carries the key of its conversation, and its item equals the stored one.
        QCOMPARE(hits.at(0).conversationId, QStringLiteral("p2"));
        QCOMPARE(hits.at(2).conversationId, QStringLiteral("p1"));
        QCOMPARE(hits.at(2).item, chats["p1"].at(0));
    }

    void queryLength_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("hits");
        // A query shorter than two letters after trimming gives no hits. "an" matches "an toàn"
        // and "bàn", which folds to "ban".
        QTest::newRow("one letter") << QStringLiteral("a") << 0;
        QTest::newRow("one letter padded") << QStringLiteral("  đ  ") << 0;
        QTest::newRow("blank") << QStringLiteral("   ") << 0;
        QTest::newRow("two letters") << QStringLiteral("an") << 2;
        QTest::newRow("no match") << QStringLiteral("xyz") << 0;
    }

    void queryLength() {
        QFETCH(QString, query);
        QFETCH(int, hits);
        // std::map is used here, and QHash and QMap elsewhere, so search is exercised over all
        // three containers.
        std::map<QString, QList<ChatItem>> chats;
        chats["p"] = {textItem("p", 1, "an toàn"), textItem("p", 2, "bàn"), textItem("p", 3, "d")};
        QCOMPARE(search(query, chats).size(), hits);
    }

    void findsFileNames() {
        QMap<QString, QList<ChatItem>> chats;
        chats["p"] = {fileItem("p", 1, "Báo cáo.pdf"), fileItem("p", 2, "khac.pdf")};
        QCOMPARE(texts(search(QStringLiteral("bao cao"), chats)), QStringList{"Báo cáo.pdf"});
        // The text and the file name are searched together.
        ChatItem both = fileItem("p", 3, "anh.png");
        both.text = QStringLiteral("xem");
        chats["p"].append(both);
        // "xem anh" matches the item whose text is "xem" and whose file is "anh.png", so the text
        // and the name are matched together.
        QCOMPARE(search(QStringLiteral("xem anh"), chats).size(), 1);
    }

    void skipsNoticesAndRecalledItems() {
        ChatItem notice = textItem("p", 1, "cuộc gọi nhỡ");
        notice.system = true;
        ChatItem marker = textItem("p", 2, "recall:abc gọi");
        marker.system = true;
        ChatItem recalled = textItem("p", 3, QString());
        recalled.text.reset();
        recalled.recalled = true;
        ChatItem recalledWithText = textItem("p", 4, "gọi lại");
        recalledWithText.recalled = true;
        QHash<QString, QList<ChatItem>> chats;
        // Only the last item is an ordinary message. The system notice, the "recall:" marker and
        // both recalled items are skipped, even when their text contains the query.
        chats["p"] = {notice, marker, recalled, recalledWithText, textItem("p", 5, "gọi nhé")};
        QCOMPARE(texts(search(QStringLiteral("goi"), chats)), QStringList{"gọi nhé"});
        QVERIFY(search(QStringLiteral("recall"), chats).isEmpty());
    }

    void givesTheSixtyNewest() {
        QHash<QString, QList<ChatItem>> chats;
        // 75 matches spread over three conversations, stored in no particular time order.
        for (int i = 0; i < 75; ++i) {
            const QString peer = QStringLiteral("p%1").arg(i % 3);
            // 37 and 75 share no factor, so (i * 37) % 75 runs through every value from 0 to 74
            // once. The timestamps are thus 1000 to 1074, each used by exactly one match, next to
            // a non-matching item with the same ts.
            const qint64 ts = 1000 + (i * 37) % 75;
            chats[peer].append(textItem(peer, ts, QStringLiteral("họp %1").arg(ts)));
            chats[peer].append(textItem(peer, ts, QStringLiteral("không liên quan")));
        }
        const QList<SearchHit> hits = search(QStringLiteral("hop"), chats);
        QCOMPARE(hits.size(), SearchScan::maxHits);
        for (int i = 0; i < hits.size(); ++i)
            QCOMPARE(hits.at(i).item.ts, qint64(1074 - i));
    }

    // The index keeps folded texts between searches; after every kind of change it must
    // give exactly what a fresh scan gives.
    void indexFollowsChanges() {
        QHash<QString, QList<ChatItem>> chats;
        chats["p1"] = {textItem("p1", 1, "đường một"), textItem("p1", 2, "hai"),
                       fileItem("p1", 3, "Đường.pdf")};
        chats["p2"] = {textItem("p2", 4, "duong bốn"), textItem("p2", 5, "năm")};
        SearchIndex index;
        // "xong" matches nothing until the appended item adds it.
        const QStringList queries{"duong", "hai", "nam", "pdf", "xong"};
        const auto check = [&](const char* step) {
            for (const QString& q : queries) {
                const QList<SearchHit> indexed = index.search(q, chats);
                const QList<SearchHit> plain = search(q, chats);
                QVERIFY2(indexed.size() == plain.size(), step);
                for (qsizetype i = 0; i < plain.size(); ++i) {
                    QVERIFY2(indexed[i].item == plain[i].item, step);
                    QVERIFY2(indexed[i].conversationId == plain[i].conversationId, step);
                }
            }
        };
        check("first");
        check("repeated");

        // The text is replaced by one of the same length, then edited in place through the
        // optional, then the file is renamed; the next search must reflect each change.
        chats["p1"][1].text = QStringLiteral("nam");  // replaced, same length
        check("replaced text");
        (*chats["p1"][1].text)[0] = u'x';  // edited in place
        check("edited in place");
        chats["p1"][2].file->name = QStringLiteral("hai.pdf");
        check("renamed file");
        // Setting recalled and then system must each drop the item from the index's results, as
        // they do from a fresh scan.
        chats["p2"][0].recalled = true;
        check("recalled");
        chats["p2"][0].recalled = false;
        chats["p2"][0].system = true;
        check("notice");
        chats["p1"].removeAt(0);
        check("removed from the middle");
        chats["p1"].append(textItem("p1", 9, "xong đường"));
        check("appended");
        chats["p3"] = {textItem("p3", 7, "hai duong")};
        check("new conversation");

        // heldUnits must drop once a conversation disappears from the map, so the index releases
        // its folded texts; after clear it holds nothing and still gives the same results.
        const qsizetype held = index.heldUnits();
        chats.remove("p3");
        check("removed conversation");
        QVERIFY(index.heldUnits() < held);
        index.clear();
        QCOMPARE(index.heldUnits(), 0);
        check("cleared");
    }
};

QTEST_GUILESS_MAIN(TestSearch)
#include "test_search.moc"
