// The desktop program and a velorin-node on loopback, with a fake notification service on
// a private session bus: a text arrives in the list and as a notification; clicking the
// notification opens the conversation; typing and Enter sends; the node receives it and
// the bubble reads "Đã nhận"; a file offer is accepted from its card.

#include "app_harness.h"
#include "app_log.h"
#include "app_seed.h"
#include "node_process.h"

#include <QApplication>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

Q_IMPORT_QML_PLUGIN(VelorinPlugin)

using namespace velorin;
using namespace velorin::testing;

namespace {

void typeText(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        const int key = c == QLatin1Char(' ') ? int(Qt::Key_Space) : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
}

// Items of the scene whose "text" property is `text` and that are visible.
bool showsText(const AppHarness& app, const QString& name, const QString& text) {
    for (QQuickItem* item : app.items(name)) {
        if (item->isVisible() && item->property("text").toString() == text)
            return true;
    }
    return false;
}

}  // namespace

class AppEndToEndTest : public QObject {
    Q_OBJECT

    QProcess bus;
    QProcess notifications;
    QList<Json> shown;  // what the fake service printed

    void readNotifications() {
        while (notifications.canReadLine()) {
            const QByteArray line = notifications.readLine().trimmed();
            if (!line.isEmpty())
                shown << Json::parse(line.toStdString(), nullptr, false);
        }
    }

private slots:
    void initTestCase() {
        // A private session bus, so that nothing reaches the desktop's own.
        bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        QVERIFY(bus.waitForStarted());
        QVERIFY(spinUntil([&] { return bus.canReadLine(); }, 10000));
        const QByteArray address = bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        notifications.setProgram(QStringLiteral("/usr/bin/python3"));
        notifications.setArguments(
            {QStringLiteral(VELORIN_SOURCE_DIR "/tests/support/fake_notifications.py")});
        notifications.start();
        QVERIFY(notifications.waitForStarted());
        QVERIFY(spinUntil(
            [&] {
                readNotifications();
                return !shown.isEmpty();
            },
            10000));
        QVERIFY(shown.first().value("ready", false));
        shown.clear();
        connect(&notifications, &QProcess::readyReadStandardOutput, this,
                &AppEndToEndTest::readNotifications);
    }

    void cleanupTestCase() {
        notifications.kill();
        notifications.waitForFinished();
        bus.kill();
        bus.waitForFinished();
    }

    void textsFilesAndNotifications() {
        QTemporaryDir dir;
        std::unique_ptr<ChatNode> me =
            startLoopbackNode(dir.filePath(QStringLiteral("app")), QStringLiteral("Nguyễn Văn An"));
        AppHarness app(me.get());
        QVERIFY(app.window);
        app.window->resize(1100, 720);  // wide; hidden in the tray for now

        NodeProcess node(prepareProfileRoot(dir.filePath(QStringLiteral("node"))));
        QVERIFY(node.start());
        QVERIFY(node.command(QStringLiteral("rename Trần Bình")).value("ok", false));
        QVERIFY(node.command(QStringLiteral("connect 127.0.0.1 %1").arg(me->port()))
                    .value("ok", false));
        QVERIFY(node.command(QStringLiteral("send %1 Chào An, chiều nay họp nhé").arg(me->id()))
                    .value("ok", false));

        // The text reaches the list and a notification the fake service shows.
        QVERIFY(spinUntil([&] { return me->messages(node.id).size() == 1; }));
        QVERIFY(spinUntil([&] { return !shown.isEmpty(); }, 10000));
        const Json note = shown.first();
        QCOMPARE(QString::fromStdString(note.value("summary", "")), QStringLiteral("Trần Bình"));
        QCOMPARE(QString::fromStdString(note.value("body", "")),
                 QStringLiteral("Chào An, chiều nay họp nhé"));
        QCOMPARE(QString::fromStdString(note.value("app", "")), QStringLiteral("Velorin"));
        QVERIFY(note.value("actions", Json::array()).size() >= 1);
        QCOMPARE(note["actions"][0].get<std::string>(), std::string("default"));

        // Clicking the notification shows the window and opens the conversation.
        notifications.write(QByteArray("click ") + QByteArray::number(note.value("id", 0)) + '\n');
        QQuickItem* home = app.find(QStringLiteral("homePage"));
        QVERIFY(spinUntil(
            [&] { return home->property("selectedConversation").toString() == node.id; }, 10000));
        QVERIFY(app.window->isVisible());
        // The list shows the text under the sender's name (lists lay out once drawn).
        QQuickItem* tile = nullptr;
        QVERIFY(spinUntil([&] {
            tile = app.item(QStringLiteral("tile_") + node.id);
            return tile && tile->property("subtitle").toString() ==
                               QStringLiteral("Chào An, chiều nay họp nhé");
        }));

        // Typing and Enter sends; the node receives it and the bubble reads "Đã nhận".
        QQuickItem* field = nullptr;
        QVERIFY(spinUntil([&] {
            field = app.find(QStringLiteral("composerField"));
            return field && field->isVisible();
        }));
        field->forceActiveFocus();
        typeText(app.window, QStringLiteral("Vâng, em sẽ đến"));
        QTest::keyClick(app.window, Qt::Key_Return);
        QVERIFY(node.event("incoming", [](const Json& j) {
            return j.contains("item") && text(j["item"], "text") == "Vâng, em sẽ đến";
        }));
        QVERIFY(spinUntil([&] {
            return showsText(app, QStringLiteral("footerLabel"), QStringLiteral("Đã nhận"));
        }));

        // While the window is visible and focused, no notification is shown.
        QVERIFY(app.shell->appIsVisible());
        const qsizetype before = shown.size();
        QVERIFY(node.command(QStringLiteral("send %1 Ok em").arg(me->id())).value("ok", false));
        QVERIFY(spinUntil([&] { return me->messages(node.id).size() == 3; }));
        QTest::qWait(500);
        QCOMPARE(shown.size(), before);

        // A file offer: accepted from its card, saved.
        const QString path = dir.filePath(QStringLiteral("bien-ban.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(200'000, 'v'));
        file.close();
        QVERIFY(
            node.command(QStringLiteral("sendfile %1 %2").arg(me->id(), path)).value("ok", false));
        QQuickItem* accept = nullptr;
        QVERIFY(spinUntil([&] {
            accept = app.item(QStringLiteral("fileButton_accept"));
            return accept && accept->isVisible();
        }));
        QVERIFY(showsText(app, QStringLiteral("fileStatus"),
                          QStringLiteral("195 KB · Đang chờ bạn nhận")));
        QMetaObject::invokeMethod(accept, "clicked");
        QVERIFY(spinUntil(
            [&] {
                return showsText(app, QStringLiteral("fileStatus"),
                                 QStringLiteral("195 KB · Đã lưu vào máy"));
            },
            20000));
        QVERIFY(app.item(QStringLiteral("fileButton_open")));

        // Closing the window hides it in the tray; the hint comes once per run.
        const qsizetype notesBefore = shown.size();
        app.window->close();
        QVERIFY(!app.window->isVisible());
        app.shell->showWindow();
        app.window->close();
        QVERIFY(spinUntil([&] { return shown.size() > notesBefore; }, 10000));
        QTest::qWait(500);
        QCOMPARE(shown.size(), notesBefore + 1);
        QCOMPARE(QString::fromStdString(shown.last().value("summary", "")),
                 QStringLiteral("Velorin vẫn đang chạy"));
        QCOMPARE(
            QString::fromStdString(shown.last().value("body", "")),
            QStringLiteral(
                "Bạn vẫn nhận được tin nhắn. Mở lại hoặc thoát từ biểu tượng ở khay hệ thống."));

        node.write(QStringLiteral("quit"));
        QCOMPARE(node.finish(), 0);
        run(me->stop());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppEndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_end_to_end.moc"
