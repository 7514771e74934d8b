// Renders the desktop program's main screens from a seeded profile, light and dark, wide
// and narrow, to PNG files: velorin-screenshots <output folder>. Run it under Xvfb with
// QT_QPA_PLATFORM=xcb.

#include "app_harness.h"
#include "app_seed.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

// Renders three profiles in turn, each inside its own block so that its nodes and window are gone
// before the next starts: a profile with a connected loopback peer and seeded conversations, one
// with no contacts, and a harness with no node but a startup error. Each is shot light and dark,
// at 1100 and 700 pixels wide. Every failed save clears `ok`, and the exit code is 1 if any did.
Q_IMPORT_QML_PLUGIN(VelorinPlugin)

using namespace velorin;
using namespace velorin::testing;

namespace {

// Spins for the full `ms` of real time even when nothing is pending, so that animations and layout
// finish; each `processEvents` call blocks at most 20 ms, so the loop overshoots `ms` only
// slightly.
void settle(int ms = 400) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Sets the theme and ends its blend before resizing, so the grab shows the final colours rather
// than a mid-transition frame. The height is always 720.
bool shoot(AppHarness& app, const QString& file, bool dark, int width) {
    ui::Theme::instance()->setDark(dark);
    ui::Theme::instance()->finishBlend();
    app.window->resize(width, 720);
    app.window->show();
    // The pointer rests outside the window, so that no tooltip shows.
    QCursor::setPos(app.window->screen(), QPoint(1279, 799));
    settle();
    const QImage image = app.window->grabWindow();
    const bool ok = image.save(file);
    qInfo().noquote() << (ok ? "wrote" : "FAILED") << file << image.size();
    return ok;
}

void openChat(AppHarness& app, const QString& id, bool wide) {
    QQuickItem* home = app.find(QStringLiteral("homePage"));
    QMetaObject::invokeMethod(home, "open", Q_ARG(QVariant, id), Q_ARG(QVariant, wide));
    settle(300);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // With no argument, output goes to a relative "screenshots" folder; `mkpath` creates any
    // missing parents.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);
    QTemporaryDir dir;
    bool ok = true;

    {
        std::unique_ptr<ChatNode> me =
            startLoopbackNode(dir.filePath("me"), QStringLiteral("Nguyễn Văn An"));
        std::unique_ptr<ChatNode> friendNode =
            startLoopbackNode(dir.filePath("friend"), QStringLiteral("Hoàng Minh"));
        // The peer must be connected before `seedHome`; `spinUntil` waits up to its default 5000
        // ms.
        run(me->connectTo(QStringLiteral("127.0.0.1"), friendNode->port()));
        spinUntil(
            [&] { return me->peer(friendNode->id()) && me->peer(friendNode->id())->connected(); });
        const SeededHome seeded = seedHome(*me, *friendNode, dir.filePath("pictures"));
        settle(300);

        AppHarness ui(me.get());
        // Without a window, no screenshot is taken and the exit code is 1.
        if (!ui.window)
            return 1;
        for (const bool dark : {false, true}) {
            const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
            ok &= shoot(ui, out + "/home-wide-" + theme + ".png", dark, 1100);
            ok &= shoot(ui, out + "/home-narrow-" + theme + ".png", dark, 700);
            // The options menu over the home page.
            ui.window->resize(1100, 720);
            settle(100);
            QMetaObject::invokeMethod(ui.item(QStringLiteral("optionsButton")), "clicked");
            ok &= shoot(ui, out + "/menu-" + theme + ".png", dark, 1100);
            // The menu is closed so that it does not cover the chat shots that follow.
            if (auto* menu = ui.window->findChild<QObject*>(QStringLiteral("optionsMenu")))
                QMetaObject::invokeMethod(menu, "close");
            settle(300);
            ui.window->resize(1100, 720);
            settle(100);
            openChat(ui, seeded.chatWithRuns, true);
            ok &= shoot(ui, out + "/chat-wide-" + theme + ".png", dark, 1100);
            openChat(ui, seeded.groupChat, true);
            ok &= shoot(ui, out + "/group-wide-" + theme + ".png", dark, 1100);
            ui.window->resize(700, 720);
            settle(100);
            // `false` opens the conversation in the narrow layout, which the back button below
            // leaves.
            openChat(ui, seeded.chatWithRuns, false);
            ok &= shoot(ui, out + "/chat-narrow-" + theme + ".png", dark, 700);
            if (auto* back = ui.find(QStringLiteral("backButton")))
                QMetaObject::invokeMethod(back, "clicked");
            settle(300);
            // Clearing the selection returns to the home page, so the next theme's home shots show
            // no open chat.
            ui.find(QStringLiteral("homePage"))->setProperty("selectedConversation", QString());
        }
        run(me->stop());
        run(friendNode->stop());
    }

    {
        // A profile with nobody yet.
        std::unique_ptr<ChatNode> lonely =
            startLoopbackNode(dir.filePath("lonely"), QStringLiteral("Đỗ Thanh Tâm"));
        AppHarness ui(lonely.get());
        for (const bool dark : {false, true}) {
            const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
            ok &= shoot(ui, out + "/empty-wide-" + theme + ".png", dark, 1100);
            ok &= shoot(ui, out + "/empty-narrow-" + theme + ".png", dark, 700);
        }
        run(lonely->stop());
    }

    {
        // A null node with error text gives the startup-error screen; the text is only what the
        // screen shows.
        AppHarness ui(nullptr,
                      QStringLiteral("SocketException: Failed to create server socket (OS Error: "
                                     "Address already in use, errno = 98), address = 0.0.0.0"));
        for (const bool dark : {false, true}) {
            const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
            ok &= shoot(ui, out + "/startup-error-" + theme + ".png", dark, 1100);
            ok &= shoot(ui, out + "/startup-error-narrow-" + theme + ".png", dark, 700);
        }
    }
    return ok ? 0 : 1;
}
