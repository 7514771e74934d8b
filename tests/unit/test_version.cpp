/*
 * Tests the version helpers from version.h with Qt Test. A data-driven table feeds isNewerVersion
 * pairs of candidate and current strings along with the expected result. Two further slots check
 * newestNewerVersion and countVersions on fixed lists. QTEST_GUILESS_MAIN runs the slots without a
 * GUI, and the moc include supplies the meta-object code that Q_OBJECT needs.
 */
#include "version.h"

#include <QTest>

using namespace velorin;

class TestVersion : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before isNewer and runs isNewer once per row, so these three column names
    // and types must match the QFETCH lines there.
    void isNewer_data() {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("minor") << "0.15.0"
                               << "0.14.4" << true;
        // Pieces must compare as numbers: 10 beats 4, so "0.14.10" counts as newer than "0.14.4"
        // even though it sorts lower as text.
        QTest::newRow("two-digit patch") << "0.14.10"
                                         << "0.14.4" << true;
        QTest::newRow("older") << "0.14.3"
                               << "0.14.4" << false;
        QTest::newRow("equal") << "0.14.4"
                               << "0.14.4" << false;
        QTest::newRow("build metadata") << "0.14.4+7"
                                        << "0.14.4" << false;
        // A trailing zero position must compare equal to a missing one, while a nonzero extra
        // position makes the candidate newer.
        QTest::newRow("extra zero") << "0.14.4.0"
                                    << "0.14.4" << false;
        QTest::newRow("extra position") << "0.14.4.1"
                                        << "0.14.4" << true;
        QTest::newRow("shorter current") << "1"
                                         << "0.99.99" << true;
        QTest::newRow("letter prefix") << "v1.0"
                                       << "0.14.4" << true;
        QTest::newRow("letters in pieces") << "0.14.5-beta"
                                           << "0.14.4" << true;
        QTest::newRow("pre-release suffix") << "0.14.4-rc1"
                                            << "0.14.4" << true;
        QTest::newRow("no digits") << "abc"
                                   << "0.0.1" << false;
        QTest::newRow("empty candidate") << ""
                                         << "0.14.4" << false;
        QTest::newRow("empty current") << "0.0.1"
                                       << "" << true;
        QTest::newRow("leading zeros") << "0.014.4"
                                       << "0.14.4" << false;
        // The expected false means a piece too large to read as a number must never make the
        // candidate count as newer.
        QTest::newRow("unreadable number") << "99999999999999999999999"
                                           << "1" << false;
        QTest::newRow("plus before dots") << "2+0.1"
                                          << "1.9" << true;
    }

    void isNewer() {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(isNewerVersion(candidate, current), newer);
    }

    void newestNewer() {
        QCOMPARE(newestNewerVersion({"0.14.4", "0.15.0", "0.14.10", "0.13.0"}, "0.14.4"),
                 std::optional<QString>("0.15.0"));
        // Entries that are equal, differ only by "+" metadata or are older yield std::nullopt, as
        // does an empty list.
        QCOMPARE(newestNewerVersion({"0.14.4", "0.14.4+3", "0.1"}, "0.14.4"), std::nullopt);
        QCOMPARE(newestNewerVersion({}, "0.14.4"), std::nullopt);
    }

    void countsVersions() {
        const QList<QPair<QString, int>> expected{{"0.14.4", 3}, {"0.15.0", 1}};
        // The empty entry is not counted, and "0.14.4" comes first with 3 even though "0.15.0"
        // appears earlier in the input.
        QCOMPARE(countVersions({"0.15.0", "0.14.4", "", "0.14.4", "0.14.4"}), expected);
    }
};

QTEST_GUILESS_MAIN(TestVersion)
#include "test_version.moc"
