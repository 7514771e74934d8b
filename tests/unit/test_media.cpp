/*
 * Checks the media helpers: sorting a file name into image, video or file, pulling links out of
 * message text, and gathering a conversation's items into per-kind lists. The table-driven slots
 * pair a _data slot that fills rows with a slot that fetches each row and compares the helper's
 * result. collectsNewestFirst builds a small chat with recalled, system and failed items, then
 * checks which entries each kind yields and in what order. Two local helpers build chat items and
 * flatten entries into "id link" strings, so whole result lists compare as plain text.
 */
#include "media.h"

#include <QTest>

using namespace velorin;

// Registering MediaKind lets QTest keep it in a data column and lets QFETCH read it back, which
// kinds_data and kinds both depend on.
Q_DECLARE_METATYPE(velorin::MediaKind)

namespace {

// Builds a minimal item with a fixed peer. A file is attached only when a name is given, always as
// an offered file of size 1, so a test can change its state afterwards.
ChatItem item(const QString& id, const std::optional<QString>& text,
              const std::optional<QString>& fileName = {}) {
    ChatItem i;
    i.id = id;
    i.peer = QStringLiteral("p");
    i.text = text;
    if (fileName)
        i.file = FileInfo{*fileName, 1, {}, {}, FileState::offered, 0};
    return i;
}

QStringList describe(const QList<MediaEntry>& entries) {
    QStringList out;
    for (const MediaEntry& e : entries)
        out.append(e.item.id + (e.link ? QLatin1Char(' ') + *e.link : QString()));
    return out;
}

}  // namespace

class TestMedia : public QObject {
    Q_OBJECT

private slots:
    // Rows expect matching on the last extension only, ignoring case: "a.b.HeIc" is an image while
    // "backup.tar.gz" is a plain file. A name that is only an extension, ends in a dot, has no dot
    // or is empty falls back to file.
    void kinds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<MediaKind>("kind");
        QTest::newRow("upper-case picture") << "IMG_001.JPG" << MediaKind::image;
        QTest::newRow("svg") << "logo.svg" << MediaKind::image;
        QTest::newRow("heic") << "a.b.HeIc" << MediaKind::image;
        QTest::newRow("mkv clip") << "clip.MKV" << MediaKind::video;
        QTest::newRow("3gp") << "old.3gp" << MediaKind::video;
        QTest::newRow("archive") << "backup.tar.gz" << MediaKind::file;
        QTest::newRow("only extension") << ".png" << MediaKind::file;
        QTest::newRow("ends in dot") << "photo.png." << MediaKind::file;
        QTest::newRow("no dot") << "png" << MediaKind::file;
        QTest::newRow("empty") << "" << MediaKind::file;
        QTest::newRow("document") << "report.pdf" << MediaKind::file;
    }

    void kinds() {
        QFETCH(QString, name);
        QFETCH(MediaKind, kind);
        QCOMPARE(kindForFileName(name), kind);
    }

    void links_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links");
        QTest::newRow("parenthesis and comma")
            << "(xem https://a.vn/x), rồi" << QStringList{"https://a.vn/x"};
        QTest::newRow("full stop")
            << "Trang: http://intra.local/wiki." << QStringList{"http://intra.local/wiki"};
        QTest::newRow("trailing run")
            << "https://a.vn/q?x=1!?;:]}" << QStringList{"https://a.vn/q?x=1"};
        QTest::newRow("www two letters") << "www.ab" << QStringList{"https://www.ab"};
        QTest::newRow("www one letter") << "www.a)" << QStringList{};
        QTest::newRow("upper-case scheme")
            << "HTTPS://A.VN và WWW.B.VN" << QStringList{"HTTPS://A.VN", "https://WWW.B.VN"};
        QTest::newRow("repeat") << "https://a.vn https://a.vn, https://b.vn"
                                << QStringList{"https://a.vn", "https://b.vn"};
        QTest::newRow("stops at quotes and brackets")
            << "<a href='https://a.vn/x'>\"https://b.vn\"</a>"
            << QStringList{"https://a.vn/x", "https://b.vn"};
        QTest::newRow("too short after scheme") << "http://x" << QStringList{};
        QTest::newRow("ftp") << "ftp://files.vn" << QStringList{};
        QTest::newRow("none") << "không có liên kết" << QStringList{};
    }

    void links() {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        QCOMPARE(extractLinks(text), links);
    }

    // Items are listed oldest first, yet results come newest first: item 3's link precedes item
    // 1's. Within one item, links keep text order and repeats are dropped, but the same link in
    // two items appears twice. Recalled and system items give nothing even though they hold links
    // or files. A failed image still counts, so images come out as "f" then "2", and item "4",
    // with no text or file, is in no list.
    void collectsNewestFirst() {
        ChatItem recalled = item("r", QStringLiteral("https://recalled.vn"));
        recalled.recalled = true;
        ChatItem notice = item("s", QStringLiteral("https://notice.vn"), QStringLiteral("n.png"));
        notice.system = true;
        ChatItem failedPicture = item("f", std::nullopt, QStringLiteral("b.PNG"));
        failedPicture.file->state = FileState::failed;
        const QList<ChatItem> items{
            item("1", QStringLiteral("https://a.vn www.b.vn https://a.vn")),
            item("2", std::nullopt, QStringLiteral("a.jpg")),
            recalled,
            notice,
            item("3", QStringLiteral("lại https://a.vn"), QStringLiteral("clip.mp4")),
            failedPicture,
            item("4", std::nullopt),
        };

        QCOMPARE(describe(collectMedia(items, MediaKind::link)),
                 (QStringList{"3 https://a.vn", "1 https://a.vn", "1 https://www.b.vn"}));
        QCOMPARE(describe(collectMedia(items, MediaKind::image)), (QStringList{"f", "2"}));
        QCOMPARE(describe(collectMedia(items, MediaKind::video)), QStringList{"3"});
        QCOMPARE(describe(collectMedia(items, MediaKind::file)), QStringList{});

        // items.at(4) is item "3", so the newest link entry carries its whole source item, while
        // image entries carry no link.
        const QList<MediaEntry> links = collectMedia(items, MediaKind::link);
        QCOMPARE(links.at(0).kind, MediaKind::link);
        QCOMPARE(links.at(0).item, items.at(4));
        QCOMPARE(collectMedia(items, MediaKind::image).at(0).link, std::nullopt);
    }
};

// Runs the slots without a GUI application; the moc include supplies the Q_OBJECT code for a class
// declared in a .cpp file.
QTEST_GUILESS_MAIN(TestMedia)
#include "test_media.moc"
