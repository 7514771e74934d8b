/*
 * Unit tests for the file-name helpers. safeFileName turns a received name into one path component
 * of at most 200 UTF-16 units, replacing forbidden characters and prefixing Windows device names.
 * isReservedWindowsName decides whether a name is such a device name. reserveName claims a free,
 * possibly numbered name in a folder by creating that path, and moveFileOnto moves a finished file
 * onto a claimed path. Each filesystem test works in its own QTemporaryDir, so names never collide
 * between tests.
 */
#include "file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velorin;

namespace {

QString repeated(const QString& s, int n) {
    return s.repeated(n);
}

// Walks the UTF-16 units. A high surrogate followed by a low one is skipped as a pair; any other
// surrogate unit counts as unpaired, including a high one at the very end or a lone low one.
bool hasUnpairedSurrogate(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        else if (s.at(i).isSurrogate())
            return true;
    }
    return false;
}

// Creates an empty file by opening it for writing; the file closes when f goes out of scope. A
// failing QVERIFY here records the failure but only returns from this helper, so the caller keeps
// running.
void touch(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

}  // namespace

class TestFileNames : public QObject {
    Q_OBJECT

private slots:
    void safeNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("path and device") << "../../Windows/con.txt"
                                         << "_con.txt";
        QTest::newRow("backslashes") << "C:\\Users\\an\\report.pdf"
                                     << "report.pdf";
        QTest::newRow("mixed separators") << "a/b\\c.txt"
                                          << "c.txt";
        // An empty last component falls back to the name "file", as do names that trim to nothing.
        QTest::newRow("trailing separator") << "folder/"
                                            << "file";
        // Leading and trailing spaces and dots are stripped: "  report.pdf. . " leaves report.pdf.
        QTest::newRow("dots and spaces around") << "  report.pdf. . "
                                                << "report.pdf";
        // A leading dot is kept, but the name gains an underscore in front of it.
        QTest::newRow("hidden file") << ".bashrc"
                                     << "_.bashrc";
        QTest::newRow("empty") << ""
                               << "file";
        QTest::newRow("spaces only") << "   "
                                     << "file";
        QTest::newRow("dot") << "."
                             << "file";
        QTest::newRow("dot dot") << ".."
                                 << "file";
        // Unlike . and .., three dots do not fall back to "file"; the expected result is a single
        // underscore.
        QTest::newRow("three dots") << "..."
                                    << "_";
        QTest::newRow("dot space") << ". "
                                   << "file";
        // Each of < > : " | ? * becomes one underscore.
        QTest::newRow("forbidden characters") << "a<b>c:d\"e|f?g*h.txt"
                                              << "a_b_c_d_e_f_g_h.txt";
        // Tab and the other control characters below 0x20 each become one underscore.
        QTest::newRow("control characters") << QStringLiteral(
                                                   "a\tb\x01"
                                                   "c\x1f.txt")
                                            << "a_b_c_.txt";
        // The length 7 is passed so the embedded NUL stays in the string instead of ending it.
        QTest::newRow("nul character") << QString::fromUtf16(u"x\0y.txt", 7) << "x_y.txt";
        QTest::newRow("CON") << "CON"
                             << "_CON";
        QTest::newRow("nul with extension") << "nul.txt"
                                            << "_nul.txt";
        QTest::newRow("COM1") << "COM1"
                              << "_COM1";
        QTest::newRow("com9 with extension") << "com9.log"
                                             << "_com9.log";
        QTest::newRow("lpt1 any case") << "LpT1.doc"
                                       << "_LpT1.doc";
        QTest::newRow("prn") << "prn"
                             << "_prn";
        // The trailing dot is stripped, and what remains, aux, is still a device name.
        QTest::newRow("aux trailing dot") << "aux."
                                          << "_aux";
        // Only the part before the first dot is compared, so con.tar.gz counts as reserved.
        QTest::newRow("device name with two extensions") << "con.tar.gz"
                                                         << "_con.tar.gz";
        // com10 and console are not device names, and neither is con after other text.
        QTest::newRow("com10 is a name") << "com10"
                                         << "com10";
        QTest::newRow("console is a name") << "console.txt"
                                           << "console.txt";
        QTest::newRow("device name inside") << "my con.txt"
                                            << "my con.txt";
        QTest::newRow("vietnamese") << "Báo cáo quý 3.xlsx"
                                    << "Báo cáo quý 3.xlsx";
        // Past 200 units the end of the name is kept. 296 a's plus .txt is 300 units; the last 200
        // are 196 a's plus .txt, so the extension survives.
        QTest::newRow("300 characters")
            << repeated("a", 296) + ".txt" << repeated("a", 196) + ".txt";
        QTest::newRow("exactly 200") << repeated("b", 200) << repeated("b", 200);
        // Cutting to 200 must not leave a dot-file, a leading space or a device name.
        QTest::newRow("cut uncovers dot")
            << repeated("x", 100) + "." + repeated("y", 199) << "_" + repeated("y", 199);
        // When the cut needs a prefix, the tail shrinks to 199 units. Here 100+1+199 = 300 units;
        // the last 200 start with a space, so the result is "_" plus the 199 y's.
        QTest::newRow("cut uncovers space")
            << repeated("x", 100) + " " + repeated("y", 199) << "_" + repeated("y", 199);
        // The last 200 of these 300 units would be "con." plus 196 y's, a device name. The result
        // is "_" plus the last 199 units, "on." plus 196 y's, which is 200 in all.
        QTest::newRow("cut uncovers device name")
            << repeated("x", 100) + "con." + repeated("y", 196) << "_on." + repeated("y", 196);
    }

    // Besides matching the table, every result must be at most 200 units long, contain no
    // separator, and come back unchanged from a second pass.
    void safeNames() {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        const QString result = safeFileName(name);
        QCOMPARE(result, safe);
        QVERIFY(result.size() <= 200);
        QVERIFY(!result.contains('/') && !result.contains('\\'));
        QCOMPARE(safeFileName(result), result);
    }

    void longNamesKeepWholeCharacters() {
        // 301 code units: keeping the last 200 would start inside a surrogate pair.
        const QString name = QString::fromUtf16(u"😀").repeated(150) + "b";
        const QString safe = safeFileName(name);
        QVERIFY(!hasUnpairedSurrogate(safe));
        // 150 emoji plus b is 301 units. The cut keeps 99 whole emoji (198 units) plus b, 199
        // units in all, rather than starting on a low surrogate.
        QCOMPARE(safe, QString::fromUtf16(u"😀").repeated(99) + "b");
        QCOMPARE(safeFileName(safe), safe);
    }

    void reservedNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reserved");
        // Device names match in any case and with any extension, and com0 counts. A longer word, a
        // bare com, com10, or extra characters before or after do not.
        for (const char* n : {"con", "CON", "Prn.txt", "aux", "NUL", "com0", "COM1.x", "lpt9"})
            QTest::newRow(n) << n << true;
        for (const char* n : {"conx", "com", "com10", "lpt", "_con", "nul_", "a.con", ""})
            QTest::newRow(n) << n << false;
    }

    void reservedNames() {
        QFETCH(QString, name);
        QFETCH(bool, reserved);
        QCOMPARE(isReservedWindowsName(name), reserved);
    }

    // Each reserveName call creates the path it returns, so the next call with the same name moves
    // on: name.ext, then name (1).ext, then name (2).ext.
    void reservesFreeNames() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDir d(dir.path());
        QCOMPARE(reserveName(dir.path(), "name.ext"), d.absoluteFilePath("name.ext"));
        QCOMPARE(reserveName(dir.path(), "name.ext"), d.absoluteFilePath("name (1).ext"));
        QCOMPARE(reserveName(dir.path(), "name.ext"), d.absoluteFilePath("name (2).ext"));
        QVERIFY(QFileInfo::exists(d.absoluteFilePath("name (2).ext")));

        touch(d.absoluteFilePath("photo.jpg"));
        touch(d.absoluteFilePath("photo (1).jpg"));
        // Files that already exist count as taken: with photo.jpg and photo (1).jpg present,
        // numbering continues at (2).
        QCOMPARE(reserveName(dir.path(), "photo.jpg"), d.absoluteFilePath("photo (2).jpg"));

        QCOMPARE(reserveName(dir.path(), "README"), d.absoluteFilePath("README"));
        QCOMPARE(reserveName(dir.path(), "README"), d.absoluteFilePath("README (1)"));
        QCOMPARE(reserveName(dir.path(), "a.tar.gz"), d.absoluteFilePath("a.tar.gz"));
        // The counter goes before the last extension only, so a.tar.gz becomes a.tar (1).gz. A
        // name with no extension gets the counter at its end.
        QCOMPARE(reserveName(dir.path(), "a.tar.gz"), d.absoluteFilePath("a.tar (1).gz"));

        // A folder of that name also takes the name.
        QVERIFY(d.mkdir("taken.txt"));
        QCOMPARE(reserveName(dir.path(), "taken.txt"), d.absoluteFilePath("taken (1).txt"));
    }

    // Whatever path parts the name carries, the returned file must sit directly in the given
    // folder.
    void neverLeavesTheFolder() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("inner"));
        const QString inner = dir.path() + "/inner";
        for (const QString& name : {QStringLiteral("../escape.txt"), QStringLiteral(".."),
                                    QStringLiteral("..\\..\\x"), QStringLiteral("/etc/passwd")}) {
            const QString path = reserveName(inner, name);
            QCOMPARE(QFileInfo(path).absolutePath(), QDir(inner).absolutePath());
        }
        // The outer folder gains no files, so no name escaped into the parent.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }

    void failures() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A missing folder fails at once.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, reserveName(dir.path() + "/missing", "a.txt"));

        // Every candidate taken: the name and (1) to (10000).
        touch(dir.filePath("x.bin"));
        // Takes every candidate from (1) to (10000), so reserveName has nothing left to try.
        for (int n = 1; n <= 10000; ++n)
            touch(dir.filePath(QStringLiteral("x (%1).bin").arg(n)));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, reserveName(dir.path(), "x.bin"));
        // The failure creates no further candidate beyond the range.
        QVERIFY(!QFileInfo::exists(dir.filePath("x (10001).bin")));
    }

    // Writes a hidden .part file, claims a target name, then moves the part onto the claimed path,
    // which reserveName has already created.
    void movesOntoAClaimedName() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString part = dir.filePath(".abc.part");
        QFile f(part);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("content");
        f.close();
        const QString target = reserveName(dir.path(), "Báo cáo.txt");
        moveFileOnto(part, target);
        QVERIFY(!QFileInfo::exists(part));
        QFile result(target);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("content"));
        // A second move fails because the source is gone, and the failure is reported by throwing.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, moveFileOnto(part, target));
    }
};

QTEST_GUILESS_MAIN(TestFileNames)
#include "test_file_names.moc"
