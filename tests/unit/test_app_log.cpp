/*
 * Tests the application log: the line format with optional microseconds and error text, writing to
 * logs/app.log under a data folder after start, size-based rotation into app.1.log, the in-memory
 * ring of recent lines, stack folding, and memory-only logging after stop or when the folder
 * cannot be created. init gives each test a new temporary folder, and cleanup stops the log before
 * removing that folder. Tests run drain before reading a file so that queued lines are on disk.
 * ManualClock installed through ScopedClock fixes the timestamps.
 */
#include "app_log.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

using namespace velorin;
using velorin::testing::run;

namespace {

// start logs this line first, so tests find the first file line or ring entry by this ending.
const QString startText = QStringLiteral("--- Velorin bắt đầu ---");

// Returns an empty array when the file cannot be opened, so a missing file reads as having no
// lines.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QStringList readLines(const QString& path) {
    // Splitting text that ends in a newline leaves a trailing empty element, for example "a\nb\n"
    // gives "a", "b", "". Removing it makes the count equal the number of lines.
    QStringList lines = QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void writeFile(const QString& path, const QByteArray& content) {
    // Creates the logs folder, so files can be seeded before start runs.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed QVERIFY returns only from this helper, but the test is still marked as failed.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// 2026-03-04 05:06:07.089 local time.
qint64 fixedLocalMs() {
    return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)).toMSecsSinceEpoch();
}

}  // namespace

class TestAppLog : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> data;

    // Valid only between init and cleanup, while data points at a live temporary folder.
    QString logPath(const QString& name = QStringLiteral("app.log")) const {
        return data->filePath(QStringLiteral("logs/") + name);
    }

private slots:
    void init() {
        data = std::make_unique<QTemporaryDir>();
        QVERIFY(data->isValid());
    }

    void cleanup() {
        // Stops the log before the folder is deleted, so no file in it stays the log target.
        run(AppLog::stop());
        data.reset();
    }

    void lineFormat_data() {
        QTest::addColumn<int>("extraMicros");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("error");  // null: no error text
        QTest::addColumn<QString>("expected");

        // With no extra microseconds the time shows milliseconds only. Otherwise six digits follow
        // the point: 89 ms plus 456 µs gives .089456, and 89 ms plus 5 µs gives .089005.
        QTest::newRow("whole millisecond")
            << 0 << "INFO" << QString() << "2026-03-04T05:06:07.089 INFO xin chào";
        QTest::newRow("microseconds shown")
            << 456 << "WARN" << QString() << "2026-03-04T05:06:07.089456 WARN xin chào";
        QTest::newRow("microseconds padded")
            << 5 << "INFO" << QString() << "2026-03-04T05:06:07.089005 INFO xin chào";
        // Error text follows " | ". With a null error the separator is left out.
        QTest::newRow("error text") << 0 << "ERROR"
                                    << "FormatError: hỏng"
                                    << "2026-03-04T05:06:07.089 ERROR xin chào | FormatError: hỏng";
        QTest::newRow("error without text")
            << 0 << "ERROR" << QString() << "2026-03-04T05:06:07.089 ERROR xin chào";
    }

    void lineFormat() {
        QFETCH(int, extraMicros);
        QFETCH(QString, level);
        QFETCH(QString, error);
        QFETCH(QString, expected);

        // The clock is advanced before it is installed, so the logged line carries the extra
        // microseconds.
        ManualClock clock(fixedLocalMs());
        clock.advanceMicros(extraMicros);
        ScopedClock scoped(clock);

        const QString message = QStringLiteral("xin chào");
        // ERROR rows choose the overload with or without error text, depending on whether the
        // column is null.
        if (level == QLatin1String("INFO"))
            AppLog::info(message);
        else if (level == QLatin1String("WARN"))
            AppLog::warn(message);
        else if (error.isNull())
            AppLog::error(message);
        else
            AppLog::error(message, error);
        // The ring's last entry is the line just logged, so no file is needed here.
        QCOMPARE(AppLog::recent().last(), expected);
    }

    void startWritesToFile() {
        run(AppLog::start(data->path()));
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>(logPath()));
        AppLog::info(QStringLiteral("một"));
        AppLog::warn(QStringLiteral("hai"));
        run(AppLog::drain());

        const QStringList lines = readLines(logPath());
        // The start line plus the two logged lines.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(QStringLiteral(" INFO ") + startText));
        QVERIFY(lines[1].endsWith(QStringLiteral(" INFO một")));
        QVERIFY(lines[2].endsWith(QStringLiteral(" WARN hai")));
        // The file holds exactly what the ring holds.
        QCOMPARE(AppLog::recent().mid(AppLog::recent().size() - 3), lines);
    }

    void rotationAtStart_data() {
        QTest::addColumn<int>("existingBytes");
        QTest::addColumn<bool>("rotated");
        // The rows sit on the exact boundary, at the limit and one byte past it.
        QTest::newRow("at the limit stays") << 524288 << false;
        QTest::newRow("one byte over moves aside") << 524289 << true;
    }

    void rotationAtStart() {
        QFETCH(int, existingBytes);
        QFETCH(bool, rotated);

        // Repeats the text until it is long enough, cuts it to one byte short and adds a newline,
        // giving exactly existingBytes bytes that end in a line break.
        QByteArray old;
        while (old.size() < existingBytes)
            old.append("cũ dòng cũ\n");
        old.truncate(existingBytes - 1);
        old.append('\n');
        writeFile(logPath(), old);
        // Seeds app.1.log with other content, so the checks below show that it gets replaced in
        // both rows.
        writeFile(logPath(QStringLiteral("app.1.log")), "older\n");

        run(AppLog::start(data->path()));
        run(AppLog::drain());

        if (rotated) {
            QCOMPARE(readAll(logPath(QStringLiteral("app.1.log"))), old);
            const QStringList lines = readLines(logPath());
            QCOMPARE(lines.size(), 1);
            QVERIFY(lines[0].endsWith(startText));
        } else {
            // The start line is appended to the kept file; it then carries the estimate past
            // the limit, so that file moves aside right after.
            const QByteArray kept = readAll(logPath(QStringLiteral("app.1.log")));
            QVERIFY(kept.startsWith(old));
            // The start line plus its trailing newline splits into that line and an empty string,
            // hence a size of 2.
            const QStringList added = QString::fromUtf8(kept.mid(old.size())).split('\n');
            QCOMPARE(added.size(), 2);
            QVERIFY(added[0].endsWith(startText));
            QCOMPARE(QFileInfo(logPath()).size(), 0);
        }
    }

    void rotationCountsCharactersNotBytes() {
        ManualClock clock(fixedLocalMs());
        ScopedClock scoped(clock);
        run(AppLog::start(data->path()));

        // Every line: 23-character time, the level, the message, plus one for the break.
        auto cost = [](const QString& message) { return 23 + 6 + message.size() + 1; };
        // Each accented letter takes more UTF-8 bytes than characters, so the file's bytes outgrow
        // its character count.
        const QString unit = QStringLiteral("Tiếng Việt có dấu ");
        const QString longMessage = unit.repeated(50);
        qint64 remaining = AppLog::maxSize - cost(startText);
        int count = 0;
        // Stops while at least 31 characters stay free after the lines written so far, so the
        // filler below has at least one character.
        while (remaining - cost(longMessage) >= cost(QString()) + 1) {
            AppLog::info(longMessage);
            remaining -= cost(longMessage);
            ++count;
        }
        // The last line brings the count to exactly the limit.
        AppLog::info(QString(int(remaining - cost(QString())), QChar(0x1EBF)));  // "ế"
        run(AppLog::drain());

        // Reaching the limit exactly does not rotate.
        QVERIFY(!QFile::exists(logPath(QStringLiteral("app.1.log"))));
        const qint64 bytes = QFileInfo(logPath()).size();
        // The file is over maxSize in bytes yet was not rotated, so the limit counts characters.
        QVERIFY2(bytes > AppLog::maxSize, qPrintable(QString::number(bytes)));
        // count long lines plus the start line and the filler.
        QCOMPARE(readLines(logPath()).size(), count + 2);

        // This line goes past the limit: it is still appended to the current file, which then
        // moves to app.1.log and leaves app.log empty.
        AppLog::info(QStringLiteral("x"));
        run(AppLog::drain());
        QVERIFY(QFile::exists(logPath(QStringLiteral("app.1.log"))));
        const QStringList previous = readLines(logPath(QStringLiteral("app.1.log")));
        QCOMPARE(previous.size(), count + 3);
        QVERIFY(previous.last().endsWith(QStringLiteral(" INFO x")));
        QCOMPARE(QFileInfo(logPath()).size(), 0);

        // The next line starts the new app.log.
        AppLog::info(QStringLiteral("sau khi xoay"));
        run(AppLog::drain());
        const QStringList fresh = readLines(logPath());
        QCOMPARE(fresh.size(), 1);
        QVERIFY(fresh[0].endsWith(QStringLiteral(" INFO sau khi xoay")));
    }

    void ringKeepsNewest300() {
        for (int i = 0; i <= 300; ++i)
            AppLog::info(QStringLiteral("vòng %1").arg(i));
        const QStringList recent = AppLog::recent();
        QCOMPARE(recent.size(), 300);
        QVERIFY(recent.first().endsWith(QStringLiteral(" INFO vòng 1")));
        QVERIFY(recent.last().endsWith(QStringLiteral(" INFO vòng 300")));
    }

    void errorWithStack_data() {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("expected");

        QStringList frames;
        for (int i = 0; i < 20; ++i)
            frames << QStringLiteral("#%1 khung %1").arg(i);
        // 20 frames ending in a newline fold into the first six, joined by " / ".
        QTest::newRow("20 lines") << frames.join('\n') + '\n'
                                  << frames.mid(0, 6).join(QStringLiteral(" / "));
        // Carriage returns and the trailing empty line are dropped before joining.
        QTest::newRow("short, windows breaks") << QStringLiteral("a\r\nb\r\n") << "a / b";
    }

    void errorWithStack() {
        QFETCH(QString, stack);
        QFETCH(QString, expected);
        run(AppLog::start(data->path()));
        AppLog::error(QStringLiteral("Lỗi chưa bắt"), QStringLiteral("StateError: hỏng"), stack);
        run(AppLog::drain());

        const QStringList lines = readLines(logPath());
        // The start line, the error line, then the folded stack on its own ERROR line.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[1].endsWith(QStringLiteral(" ERROR Lỗi chưa bắt | StateError: hỏng")));
        QVERIFY2(lines[2].endsWith(QStringLiteral(" ERROR ") + expected), qPrintable(lines[2]));
        QCOMPARE(AppLog::recent().last(), lines[2]);
    }

    void stopFinishesPendingLinesThenMemoryOnly() {
        run(AppLog::start(data->path()));
        AppLog::info(QStringLiteral("trước khi dừng"));
        // stop writes the pending line before it finishes. The line logged afterwards reaches only
        // the ring.
        run(AppLog::stop());
        AppLog::info(QStringLiteral("sau khi dừng"));

        QVERIFY(AppLog::recent().last().endsWith(QStringLiteral(" INFO sau khi dừng")));
        // The path is still reported after stop.
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>(logPath()));
        run(AppLog::drain());
        const QStringList lines = readLines(logPath());
        // Only the start line and the line logged before stop reach the file.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(QStringLiteral(" INFO trước khi dừng")));
    }

    void unwritableFolderKeepsMemoryOnly() {
        // A plain file named logs blocks creating the folder, so start cannot open a log file.
        writeFile(data->filePath(QStringLiteral("logs")), "not a folder");
        run(AppLog::start(data->path()));
        QCOMPARE(AppLog::logFilePath(), std::nullopt);
        AppLog::warn(QStringLiteral("chỉ trong bộ nhớ"));
        QVERIFY(AppLog::recent().last().endsWith(QStringLiteral(" WARN chỉ trong bộ nhớ")));
        // The start line is still recorded in the ring, just before the warning.
        QVERIFY(AppLog::recent().at(AppLog::recent().size() - 2).endsWith(startText));
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "test_app_log.moc"
