/*
 * Unit tests for chat transcript export: byte-size text, the plain-text layout with day headings,
 * weekday names, titles, file names, and writing to disk. The helpers build ChatItem values
 * stamped with local wall-clock times. The two tests that compare whole transcripts pin the clock
 * with ManualClock and ScopedClock, so the "Xuất lúc" header line is fixed. Export tests run
 * coroutine tasks to completion through testing::run, then check the file and the log.
 */
#include "transcript.h"

#include "app_log.h"
#include "groups.h"
#include "test_support.h"
#include "util/clock.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velorin;

namespace {

// Converts a local date and time to epoch milliseconds, so each test states times as the same
// hh:mm it expects in the output.
qint64 at(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime)
        .toMSecsSinceEpoch();
}

// A delivered text item from peer "p" whose id is the timestamp; out=true marks an own message,
// which nameOf calls "Tôi".
ChatItem text(qint64 ts, const QString& body, bool out = false) {
    ChatItem i;
    i.id = QString::number(ts);
    i.peer = QStringLiteral("p");
    i.out = out;
    i.ts = ts;
    i.text = body;
    i.status = MessageStatus::delivered;
    return i;
}

// A file item with its text cleared so only the file line shows; state is done and the last field
// is also set to size.
ChatItem file(qint64 ts, const QString& name, qint64 size) {
    ChatItem i = text(ts, QString());
    i.text.reset();
    i.file = FileInfo{name, size, {}, {}, FileState::done, size};
    return i;
}

// A system item whose body starts with "recall:". The layout test shows such markers print nothing
// and are not counted: 7 items give "Số tin: 6".
ChatItem marker(qint64 ts) {
    ChatItem i = text(ts, QStringLiteral("recall:abc"));
    i.system = true;
    return i;
}

// The name function handed to buildTranscript: own messages become "Tôi", all others "An".
QString nameOf(const ChatItem& item) {
    return item.out ? QStringLiteral("Tôi") : QStringLiteral("An");
}

// The error text of a failed export, or nothing. (Waiting on a task that throws would never
// return, so the failure is caught inside a task.)
QCoro::Task<std::optional<QString>> exportError(QString file) {
    try {
        co_await exportTranscript(file, QStringLiteral("T"), nameOf, {});
    } catch (const std::runtime_error& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

}  // namespace

class TestTranscript : public QObject {
    Q_OBJECT

private slots:
    // Below 1024 bytes the size is shown in B. Under 10 units it has one decimal with a comma, and
    // from 10 units up it is a whole number. GB is the largest unit, so 3 TiB gives 3072 GB. 10239
    // bytes is 9.999 KB, which rounds to "10,0 KB", while 10240 gives "10 KB".
    void sizes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("999") << qint64(999) << "999 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1 KiB") << qint64(1024) << "1,0 KB";
        QTest::newRow("1.5 KiB") << qint64(1536) << "1,5 KB";
        QTest::newRow("just under 10 KiB") << qint64(10239) << "10,0 KB";
        QTest::newRow("10 KiB") << qint64(10240) << "10 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1,0 MB";
        QTest::newRow("2.25 GiB") << qint64(2415919104) << "2,3 GB";
        QTest::newRow("3 TiB") << qint64(3) * 1024 * 1024 * 1024 * 1024 << "3072 GB";
    }

    void sizes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(sizeText(bytes), text);
    }

    void buildsTheTranscript() {
        ManualClock clock(at(2025, 3, 5, 9, 30));
        ScopedClock scoped(clock);
        // A recalled item keeps no text yet prints "(đã thu hồi)" under the sender's name.
        ChatItem recalled = text(at(2025, 3, 5, 23, 59), QString());
        recalled.text.reset();
        recalled.recalled = true;
        ChatItem notice = text(at(2025, 3, 6, 0, 1), QStringLiteral("Cuộc gọi thoại 2 phút"));
        notice.system = true;
        // 23:59 and 00:01 fall on either side of midnight, so they land under separate day
        // headings. A system notice prints as "* text" with no sender. Lines after the first in a
        // message are indented seven spaces, past "hh:mm  ".
        const QList<ChatItem> items{
            text(at(2025, 3, 5, 8, 7), QStringLiteral("Chào"), true),
            marker(at(2025, 3, 5, 8, 10)),
            file(at(2025, 3, 5, 8, 20), QStringLiteral("a.zip"), 1048576),
            recalled,
            notice,
            text(at(2025, 3, 6, 0, 2), QStringLiteral("dòng 1\ndòng 2\ndòng 3")),
            file(at(2025, 3, 6, 0, 3), QStringLiteral("b.txt"), 999),
        };
        const QString expected = QStringLiteral(
            "Trò chuyện với An\n"
            "Xuất lúc 09:30 ngày 05/03/2025 từ Velorin\n"
            "Số tin: 6\n"
            "\n"
            "\n"
            "--- Thứ Tư, 05/03/2025 ---\n"
            "08:07  Tôi: Chào\n"
            "08:20  An gửi file: a.zip (1,0 MB)\n"
            "23:59  An: (đã thu hồi)\n"
            "\n"
            "--- Thứ Năm, 06/03/2025 ---\n"
            "00:01  * Cuộc gọi thoại 2 phút\n"
            "00:02  An: dòng 1\n"
            "       dòng 2\n"
            "       dòng 3\n"
            "00:03  An gửi file: b.txt (999 B)\n");
        QCOMPARE(buildTranscript(nameOf, items, peerTranscriptTitle(QStringLiteral("An"))),
                 expected);
    }

    // When every item is a hidden marker, the count is 0 and no day heading is written; the text
    // ends after the header's blank line.
    void onlyHiddenMarkers() {
        ManualClock clock(at(2024, 12, 31, 23, 5));
        ScopedClock scoped(clock);
        const QList<ChatItem> items{marker(at(2024, 12, 1, 8, 0)), marker(at(2024, 12, 2, 8, 0))};
        QCOMPARE(buildTranscript(nameOf, items, QStringLiteral("T")),
                 QStringLiteral("T\nXuất lúc 23:05 ngày 31/12/2024 từ Velorin\nSố tin: 0\n\n"));
    }

    // The clock is not pinned because only headings are checked. The day is zero-padded to two
    // digits, so i=0 gives "03".
    void everyWeekday() {
        QList<ChatItem> items;
        for (int day = 3; day <= 9; ++day)  // Monday 3 March 2025 to Sunday 9 March
            items.append(text(at(2025, 3, day, 12, 0), QStringLiteral("x")));
        const QString t = buildTranscript(nameOf, items, QStringLiteral("T"));
        const QStringList names{"Thứ Hai", "Thứ Ba",  "Thứ Tư",  "Thứ Năm",
                                "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"};
        for (int i = 0; i < 7; ++i) {
            const QString heading = QStringLiteral("\n\n--- %1, %2/03/2025 ---\n12:00  An: x\n")
                                        .arg(names.at(i))
                                        .arg(3 + i, 2, 10, QLatin1Char('0'));
            QVERIFY2(t.contains(heading), qPrintable(heading));
        }
    }

    // The file name drops every non-ASCII letter, parentheses, '/' and ':' and trims spaces, while
    // keeping '_' and '-'. For example "Dự án" becomes "D n".
    void titles() {
        Group group;
        group.name = QStringLiteral("Dự án");
        group.members = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
        QCOMPARE(groupTranscriptTitle(group), QStringLiteral("Nhóm Dự án (3 thành viên)"));
        QCOMPARE(transcriptFileName(groupTranscriptTitle(group)),
                 QStringLiteral("Velorin - Nhm D n 3 thnh vin.txt"));
        QCOMPARE(transcriptFileName(QStringLiteral("  a/b:c_d-e  ")),
                 QStringLiteral("Velorin - abc_d-e.txt"));
    }

    // The nested sub/folder path does not exist yet. The export returns the absolute path and logs
    // it as its most recent entry.
    void exportsToAFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QList<ChatItem> items{text(at(2025, 1, 2, 3, 4), QStringLiteral("Xin chào"))};
        const QString file = dir.filePath("sub/folder/Velorin - An.txt");
        const QString path = testing::run(
            exportTranscript(file, QStringLiteral("Trò chuyện với An"), nameOf, items));
        QCOMPARE(path, QFileInfo(file).absoluteFilePath());
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()),
                 buildTranscript(nameOf, items, QStringLiteral("Trò chuyện với An")));
        QVERIFY(AppLog::recent().last().endsWith(QStringLiteral("Đã xuất lịch sử ra ") + path));
    }

    // A plain file named "plain" stands where a folder is needed, so writing plain/x.txt fails and
    // exportError returns the error text.
    void exportFailureIsPassedOn() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile blocker(dir.filePath("plain"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const std::optional<QString> error = testing::run(exportError(dir.filePath("plain/x.txt")));
        QVERIFY(error && !error->isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTranscript)
#include "test_transcript.moc"
