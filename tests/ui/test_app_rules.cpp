// The desktop program's pure rules: colours and texts of the shared widgets, the theme,
// the window size, the startup advice, the message list's runs and day labels, and what
// file cards say and offer.

#include "desktop_shell.h"
#include "format.h"
#include "graphics_backend.h"
#include "message_layout.h"
#include "session.h"
#include "startup.h"
#include "theme.h"

#include <QApplication>
#include <QTest>

using namespace velorin;
using namespace velorin::ui;

namespace {

// Builds a local date-time from its parts. Every time rule in these tests is fed values made this
// way.
QDateTime at(int y, int m, int d, int h, int min) {
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

// A minimal text item whose id is its timestamp. Direction and status are set per test because
// runs and footers depend on them.
ChatItem text(qint64 ts, bool out = false, MessageStatus status = MessageStatus::sent) {
    ChatItem item;
    item.id = QString::number(ts);
    item.peer = QStringLiteral("p");
    item.ts = ts;
    item.out = out;
    item.text = QStringLiteral("x");
    item.status = status;
    return item;
}

// Turns a text item into a file item by clearing the text and attaching a 1000-byte file at
// progress 0. Only the state and the optional saved path vary between cases.
ChatItem fileItem(bool out, FileState state, std::optional<QString> path = {}) {
    ChatItem item = text(1, out);
    item.text.reset();
    item.file = FileInfo{QStringLiteral("report.pdf"), 1000, {}, path, state, 0};
    return item;
}

qint64 ms(const QDateTime& t) {
    return t.toMSecsSinceEpoch();
}

}  // namespace

class AppRulesTest : public QObject {
    Q_OBJECT

private slots:
    void sharedWidgetTexts() {
        // Initials take the first letter of the first word and of the last word, ignoring extra
        // spaces, in upper case. One word gives one letter, and blank or empty text gives a
        // question mark.
        QCOMPARE(initials(QStringLiteral("  nguyễn   văn   an ")), QStringLiteral("NA"));
        QCOMPARE(initials(QStringLiteral("mai")), QStringLiteral("M"));
        QCOMPARE(initials(QStringLiteral("   ")), QStringLiteral("?"));
        QCOMPARE(initials(QString()), QStringLiteral("?"));
        // A letter with a combining mark stays whole.
        QCOMPARE(initials(QStringLiteral("e\u0301m")), QStringLiteral("E\u0301"));
        // Even an empty id maps to a fixed colour, and equal ids always get equal colours.
        QCOMPARE(colorForId(QString()), QColor::fromRgba(0xFF0E7C7B));
        QCOMPARE(colorForId(QStringLiteral("abc")), colorForId(QStringLiteral("abc")));
        // "a" = 97 -> palette[97 % 8] = palette[1].
        QCOMPARE(colorForId(QStringLiteral("a")), QColor::fromRgba(0xFF3B5BDB));

        // Below 1024 the size stays in bytes. From 1 KB up, the value has one decimal with a comma
        // while it is under 10 and is whole after that: 1536/1024 = 1.5 gives "1,5 KB" and
        // 10240/1024 = 10 gives "10 KB".
        QCOMPARE(formatSize(1023), QStringLiteral("1023 B"));
        QCOMPARE(formatSize(1024), QStringLiteral("1,0 KB"));
        QCOMPARE(formatSize(1536), QStringLiteral("1,5 KB"));
        QCOMPARE(formatSize(10240), QStringLiteral("10 KB"));
        // 5,000,000 / 1024² ≈ 4.77, which rounds to one decimal as "4,8 MB".
        QCOMPARE(formatSize(5'000'000), QStringLiteral("4,8 MB"));
        // 2^51 bytes is 2^51 / 2^40 = 2048 TB. Terabytes is the largest unit, so the number keeps
        // growing past 1024.
        QCOMPARE(formatSize(qint64(1) << 51), QStringLiteral("2048 TB"));

        const QDateTime now = at(2026, 3, 8, 15, 0);
        // A time on a day other than now's shows day/month before the clock time. On now's own day
        // only the clock time shows.
        QCOMPARE(formatTime(at(2026, 3, 7, 9, 5), now), QStringLiteral("07/03 09:05"));
        QCOMPARE(formatTime(at(2026, 3, 8, 9, 5), now), QStringLiteral("09:05"));

        // The extension is the text after the last dot, in upper case. A name that only starts
        // with a dot, or that ends with one, gives FILE, and a longer suffix is cut to four
        // characters (mpeg4 gives MPEG).
        QCOMPARE(extension(QStringLiteral("report.pdf")), QStringLiteral("PDF"));
        QCOMPARE(extension(QStringLiteral("archive.tar.gz")), QStringLiteral("GZ"));
        QCOMPARE(extension(QStringLiteral(".bashrc")), QStringLiteral("FILE"));
        QCOMPARE(extension(QStringLiteral("movie.mpeg4")), QStringLiteral("MPEG"));
        QCOMPARE(extension(QStringLiteral("notes.")), QStringLiteral("FILE"));
    }

    void dayLabels() {
        // Today and yesterday get words. An older date in the same year shows the weekday and
        // day/month, and a date in another year adds the year.
        const QDateTime now = at(2026, 3, 15, 12, 0);  // a Sunday
        QCOMPARE(dayLabel(at(2026, 3, 15, 0, 1), now), QStringLiteral("Hôm nay"));
        QCOMPARE(dayLabel(at(2026, 3, 14, 23, 59), now), QStringLiteral("Hôm qua"));
        QCOMPARE(dayLabel(at(2026, 3, 5, 10, 0), now), QStringLiteral("Thứ Năm, 05/03"));
        QCOMPARE(dayLabel(at(2023, 3, 5, 10, 0), now), QStringLiteral("Chủ Nhật, 05/03/2023"));
        // fullTime joins the day label and the clock time with a connecting word.
        QCOMPARE(fullTime(at(2026, 3, 14, 9, 5), now), QStringLiteral("Hôm qua lúc 09:05"));
    }

    void runs() {
        const qint64 ten = ms(at(2026, 3, 5, 10, 0));
        // 10:00 and 10:05: one run; 10:00 and 10:06: two.
        QVERIFY(sameRun(text(ten), text(ten + 5 * 60'000)));
        QVERIFY(!sameRun(text(ten), text(ten + 6 * 60'000)));
        // 23:59 and 00:01: two runs with a day row between them.
        const QList<ChatItem> night = {text(ms(at(2026, 3, 5, 23, 59))),
                                       text(ms(at(2026, 3, 6, 0, 1)))};
        // Two messages across midnight lay out oldest first as day, message, day, message, so the
        // second day row sits at index 2.
        const QList<MessageRow> rows = layoutRows(night);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(int(rows[2].kind), int(RowKind::day));
        // Each message is alone in its run, so the first one is both the first and the last of its
        // run.
        QVERIFY(rows[1].firstOfRun && rows[1].lastOfRun && rows[3].firstOfRun);
        // A pending message after a sent one starts a new run; two pending ones share one.
        QVERIFY(!sameRun(text(ten, true, MessageStatus::sent),
                         text(ten + 1, true, MessageStatus::pending)));
        QVERIFY(sameRun(text(ten, true, MessageStatus::pending),
                        text(ten + 1, true, MessageStatus::pending)));
        // Two members of a group: two runs.
        ChatItem a = text(ten), b = text(ten + 1);
        // Different authors split a run even when the messages are a millisecond apart.
        a.author = QStringLiteral("m1");
        b.author = QStringLiteral("m2");
        QVERIFY(!sameRun(a, b));
        // A notice breaks a run and a system item without text makes no row.
        ChatItem notice = text(ten + 2);
        notice.system = true;
        ChatItem silent = text(ten + 3);
        silent.system = true;
        silent.text = QString();
        ChatItem marker = text(ten + 4);
        marker.system = true;
        marker.text = QStringLiteral("recall:abc");
        // Of the five items, the silent one and the marker item make no row, as the count of four
        // shows: one day row, two messages and the notice.
        const QList<MessageRow> mixed =
            layoutRows({text(ten), notice, silent, marker, text(ten + 5)});
        QCOMPARE(mixed.size(), 4);  // day, message, notice, message
        QCOMPARE(int(mixed[2].kind), int(RowKind::notice));
        // The notice between the two messages ends the first one's run, and the last message
        // starts a new run.
        QVERIFY(mixed[1].lastOfRun && mixed[3].firstOfRun);
    }

    // Each row is one case: group or person chat, direction, file state and whether a saved path
    // exists, with the expected status text, tone and button ids.
    void fileCards_data() {
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("out");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("hasPath");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QStringList>("buttons");
        // Turns a list of C strings into a QStringList so that each row's buttons fit on one line.
        const auto L = [](std::initializer_list<const char*> l) {
            QStringList out;
            for (const char* s : l)
                out << QString::fromLatin1(s);
            return out;
        };
        QTest::newRow("person in offered")
            << false << false << int(FileState::offered) << false << "Đang chờ bạn nhận"
            << "accent" << L({"decline", "accept"});
        QTest::newRow("person out offered")
            << false << true << int(FileState::offered) << false << "Chờ người nhận đồng ý"
            << "muted" << L({"cancel"});
        QTest::newRow("group in offered")
            << true << false << int(FileState::offered) << false << "Chưa tải về"
            << "muted" << L({"download"});
        // The same failed incoming state reads differently in a group and in a person chat. The
        // group offers a new download, and the person chat offers to resume.
        QTest::newRow("group in failed") << true << false << int(FileState::failed) << false
                                         << "Chưa tải được, người gửi đang ngoại tuyến"
                                         << "danger" << L({"retryDownload"});
        QTest::newRow("person in failed") << false << false << int(FileState::failed) << false
                                          << "Bị ngắt giữa đường, nhận tiếp được"
                                          << "danger" << L({"resume"});
        QTest::newRow("person out failed")
            << false << true << int(FileState::failed) << false << "Truyền không thành công"
            << "danger" << L({"retry"});
        // The transferring status shows progress over size, here the 0 and 1000 that fileItem
        // sets.
        QTest::newRow("transferring")
            << false << true << int(FileState::transferring) << false << "0 B / 1000 B"
            << "muted" << L({"cancel"});
        // A finished incoming file with a saved path offers reveal and open.
        QTest::newRow("in done with path")
            << false << false << int(FileState::done) << true << "Đã lưu vào máy"
            << "muted" << L({"reveal", "open"});
        QTest::newRow("group out done")
            << true << true << int(FileState::done) << false << "Đã chia sẻ với nhóm"
            << "muted" << QStringList();
        QTest::newRow("person out done")
            << false << true << int(FileState::done) << false << "Đã gửi"
            << "muted" << QStringList();
        QTest::newRow("declined in")
            << false << false << int(FileState::declined) << false << "Đã từ chối"
            << "muted" << QStringList();
        QTest::newRow("declined out")
            << false << true << int(FileState::declined) << false << "Người nhận đã từ chối"
            << "muted" << QStringList();
        QTest::newRow("pending") << false << true << int(FileState::pending) << false
                                 << "Chờ kết nối để gửi"
                                 << "muted" << QStringList();
    }
    void fileCards() {
        QFETCH(bool, group);
        QFETCH(bool, out);
        QFETCH(int, state);
        QFETCH(bool, hasPath);
        QFETCH(QString, status);
        QFETCH(QString, tone);
        QFETCH(QStringList, buttons);
        // The path does not have to exist: the row only decides whether a saved path is present.
        const FileCardView view = fileCard(
            fileItem(out, FileState(state),
                     hasPath ? std::optional<QString>(QStringLiteral("/nowhere/report.pdf"))
                             : std::nullopt),
            group);
        QCOMPARE(view.status, status);
        QCOMPARE(view.tone, tone);
        QCOMPARE(view.buttons, buttons);
        // The file is a PDF, so no case expects a preview.
        QVERIFY(!view.preview);
    }

    void footers() {
        // Each outgoing status has its own footer label, and a failed message also offers resend.
        QCOMPARE(footer(text(1, true, MessageStatus::pending)).label,
                 QStringLiteral("Đang chờ gửi"));
        QCOMPARE(footer(text(1, true, MessageStatus::sent)).label, QStringLiteral("Đã gửi"));
        QCOMPARE(footer(text(1, true, MessageStatus::delivered)).label, QStringLiteral("Đã nhận"));
        const FooterView failed = footer(text(1, true, MessageStatus::failed));
        QCOMPARE(failed.label, QStringLiteral("Sẽ tự gửi khi máy kia bật lại"));
        QVERIFY(failed.resend);
        // An incoming message gets an empty footer label.
        QVERIFY(footer(text(1, false)).label.isEmpty());
    }

    void windowSizeAndAdvice() {
        // A 1366×768 screen gives 1100×688, below the screen size. 400×500 is raised to 420×520,
        // and a zero size gives 1100×720.
        QCOMPARE(clampWindowSize(1366, 768), QSize(1100, 688));
        QCOMPARE(clampWindowSize(400, 500), QSize(420, 520));
        QCOMPARE(clampWindowSize(0, 0), QSize(1100, 720));
        // The port-in-use case is recognised from the code in the first text and from the
        // address-in-use wording in the second, in upper or lower case.
        QVERIFY(startupAdvice(QStringLiteral("ERRNO = 10048"))
                    .startsWith(QStringLiteral("Velorin đang chạy sẵn")));
        QVERIFY(startupAdvice(QStringLiteral("errno = 28, Address already in use"))
                    .startsWith(QStringLiteral("Velorin đang chạy sẵn")));
        // A full disk gets its own advice. Any text that is not recognised gets the general advice
        // listing two likely causes.
        QVERIFY(startupAdvice(QStringLiteral("No space left on device"))
                    .startsWith(QStringLiteral("Ổ đĩa đã đầy")));
        QVERIFY(startupAdvice(QStringLiteral("boom"))
                    .startsWith(QStringLiteral("Thường là do một trong hai việc sau:")));
    }

    void homeRules() {
        // Letters with marks are dropped rather than folded ("Nhóm" becomes "Nhm"). The rest of
        // the name is kept between the program-name prefix and the .txt suffix.
        QCOMPARE(exportFileName(QStringLiteral("Nhóm Kế toán 2024")),
                 QStringLiteral("Velorin - Nhm K ton 2024.txt"));
        // A host is valid only with exactly one colon followed by a numeric port.
        QVERIFY(parseHostPort(QStringLiteral("192.168.1.20:52000")).ok);
        QVERIFY(!parseHostPort(QStringLiteral("192.168.1.20")).ok);
        QVERIFY(!parseHostPort(QStringLiteral("192.168.1.20:abc")).ok);
        QVERIFY(!parseHostPort(QStringLiteral("a:1:2")).ok);
        // A name counts as the machine's when it equals the host name or is the host name plus a
        // bracketed suffix. An empty host name never matches.
        QVERIFY(namedAfterMachine(QStringLiteral("pc-01"), QStringLiteral("pc-01")));
        QVERIFY(namedAfterMachine(QStringLiteral("pc-01 (work)"), QStringLiteral("pc-01")));
        QVERIFY(!namedAfterMachine(QStringLiteral("An"), QStringLiteral("pc-01")));
        QVERIFY(!namedAfterMachine(QStringLiteral("pc-01"), QString()));
    }

    void graphicsChoice() {
        // Renderer names as drivers report them.
        QVERIFY(isSoftwareRenderer(QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)")));
        QVERIFY(isSoftwareRenderer(QStringLiteral("softpipe")));
        QVERIFY(isSoftwareRenderer(QStringLiteral("Software Rasterizer")));
        QVERIFY(isSoftwareRenderer(QStringLiteral("GDI Generic")));
        QVERIFY(!isSoftwareRenderer(QStringLiteral("Mesa Intel(R) UHD Graphics 620 (KBL GT2)")));
        QVERIFY(!isSoftwareRenderer(QStringLiteral("NVIDIA GeForce GTX 1050/PCIe/SSE2")));
        // A virtual renderer whose name only mentions a hardware device in brackets does not count
        // as software.
        QVERIFY(!isSoftwareRenderer(QStringLiteral("virgl (Intel(R) HD Graphics 530)")));

        int probes = 0;
        // Builds a probe that counts its calls and returns the given renderer name, so the test
        // can show when the probe was skipped.
        const auto probing = [&](std::optional<QString> renderer) {
            return [&probes, renderer] {
                ++probes;
                return renderer;
            };
        };
        // Three environments: nothing set, the Quick backend forced to software, and the RHI
        // backend forced to OpenGL.
        const QProcessEnvironment none;
        QProcessEnvironment software;
        software.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        QProcessEnvironment opengl;
        opengl.insert(QStringLiteral("QSG_RHI_BACKEND"), QStringLiteral("opengl"));

        // The user's choice wins and nothing is probed.
        GraphicsChoice c = decideGraphics(software, false, probing(QStringLiteral("Intel")));
        QVERIFY(c.software && c.chosenByUser);
        c = decideGraphics(opengl, true, probing(QStringLiteral("llvmpipe")));
        QVERIFY(!c.software && c.chosenByUser);
        // The reason names the variable and the value that decided the choice.
        QCOMPARE(c.reason, QStringLiteral("QSG_RHI_BACKEND=opengl"));
        QCOMPARE(probes, 0);
        // No GPU device: software without the probe.
        c = decideGraphics(none, true, probing(QStringLiteral("Intel")));
        QVERIFY(c.software && !c.chosenByUser);
        QCOMPARE(probes, 0);
        // A GPU device: the renderer decides; no OpenGL at all counts as software.
        QVERIFY(
            decideGraphics(none, false, probing(QStringLiteral("llvmpipe (LLVM 15)"))).software);
        QVERIFY(
            !decideGraphics(none, false, probing(QStringLiteral("AMD Radeon RX 580"))).software);
        QVERIFY(decideGraphics(none, false, probing(std::nullopt)).software);
        // Only the three calls with a GPU device ran the probe, once each.
        QCOMPARE(probes, 3);
    }

    void themeSchemes() {
        const Palette light = buildTheme(false);
        const Palette dark = buildTheme(true);
        QCOMPARE(light.scheme.value(QStringLiteral("primary")).name(), QStringLiteral("#006a69"));
        QCOMPARE(light.scheme.value(QStringLiteral("primaryContainer")).name(),
                 QStringLiteral("#9cf1ef"));
        QCOMPARE(dark.scheme.value(QStringLiteral("primary")).name(), QStringLiteral("#80d5d3"));
        QCOMPARE(light.chat.canvas, QColor::fromRgba(0xFFF1F4F3));
        QCOMPARE(dark.chat.danger, QColor::fromRgba(0xFFF08A7E));
        // Blending halfway rounds each channel's midpoint up, as the expected incoming-bubble red
        // shows: (0xFF + 0x1B + 1) / 2.
        const ChatColors half = ChatColors::lerp(ChatColors::light(), ChatColors::dark(), 0.5);
        QCOMPARE(half.incomingBubble.red(), (0xFF + 0x1B + 1) / 2);

        // setDark() toggles the mode. finishBlend() is called before canvas() is read, so the
        // colour checked is the target of the change and not a step in between.
        Theme theme(nullptr);
        theme.setDark(!theme.dark());
        // The test does not fix the starting mode, so the expected colour is chosen from the mode
        // after the toggle.
        const bool nowDark = theme.dark();
        theme.finishBlend();
        QCOMPARE(theme.canvas(),
                 nowDark ? QColor::fromRgba(0xFF101615) : QColor::fromRgba(0xFFF1F4F3));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppRulesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_rules.moc"
