// velorin: the desktop program. Starts the node of the chosen profile and shows the home
// page, or the startup error screen when the node cannot start.

#include "app_log.h"
#include "app_setup.h"
#include "chat_node.h"
#include "desktop_shell.h"
#include "graphics_backend.h"
#include "node_scope.h"
#include "session.h"
#include "startup.h"
#include "theme.h"
#include "util/allocator.h"
#include "util/detached.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>

#include <exception>
#include <memory>

// Runs the program from start to end: it takes the profile lock, starts the node while pumping the
// event loop until the start coroutine reports, then builds the shared objects the screens read
// before loading the QML root. If another instance is activated instead, it exits with 0. If the
// node fails, the same window opens with the error handed to StartupInfo. After the event loop
// ends, a node that is not yet stopped is stopped, again pumping events until that finishes.
Q_IMPORT_QML_PLUGIN(VelorinPlugin)

using namespace velorin;
using namespace velorin::ui;

namespace {

bool startHidden = false;

// Installed as the terminate handler: logs the in-flight exception's message when there is one,
// then aborts in every case.
void logUncaught() {
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            AppLog::error(QStringLiteral("Lỗi ngoài giao diện"), errorText(error));
        } catch (...) {
            AppLog::error(QStringLiteral("Lỗi ngoài giao diện"));
        }
    }
    std::abort();
}

// Turns a thrown std::exception into text in *error and a null result, so the caller tells failure
// by the empty pointer; other exception types still propagate.
QCoro::Task<std::unique_ptr<ChatNode>> start(QString* error) {
    try {
        auto starting = startNode();
        std::unique_ptr<ChatNode> node = co_await std::move(starting);
        co_return node;
    } catch (const std::exception& e) {
        *error = errorText(e);
    }
    co_return std::unique_ptr<ChatNode>();
}

}  // namespace

int main(int argc, char** argv) {
    keepFreedMemory();
    std::set_terminate(logUncaught);
    QApplication app(argc, argv);
    // What a burst of connections or pictures leaves free does not stay resident for good.
    FreedMemoryLimit freedMemoryLimit;
    // Closing the window must not end the event loop, since the shell hides it to the tray; the
    // loop ends through QCoreApplication::quit.
    QApplication::setQuitOnLastWindowClosed(false);
    prepareApplication();

    // One program per profile: a second start shows the first one's window and ends.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString profileDir = profileLayout(profile(), appData, QString()).profileDir;
    ProfileGuard guard(profileDir);
    QString error;
    std::unique_ptr<ChatNode> node;
    // activatedOther exits at once, heldByOther falls through with the guard's error and no node,
    // and owner starts the node.
    switch (guard.acquire()) {
        case ProfileGuard::Outcome::activatedOther:
            return 0;
        case ProfileGuard::Outcome::heldByOther:
            error = guard.error();
            break;
        case ProfileGuard::Outcome::owner: {
            bool done = false;
            // startDetached runs the coroutine without awaiting it; both the normal end and the
            // error callback set done, and the loop below blocks on events until then, so node and
            // error are filled before they are read.
            startDetached(
                [](QString* error, std::unique_ptr<ChatNode>* out, bool* done) -> QCoro::Task<> {
                    auto starting = start(error);
                    *out = co_await std::move(starting);
                    *done = true;
                }(&error, &node, &done),
                [&](const QString& e) {
                    error = e;
                    done = true;
                });
            while (!done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            break;
        }
    }
    if (node) {
        AppLog::info(
            QStringLiteral("Khởi động xong, cổng %1, id %2").arg(node->port()).arg(node->id()));
        startHidden = node->settings.startMinimised;
    } else {
        // A failing path can leave the text empty, for example heldByOther with no guard error, so
        // a fixed text keeps the error screen from being blank.
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
        AppLog::error(QStringLiteral("Không khởi động được"), error);
        StartupInfo::setError(error);
    }

    // Created even without a node, so the error screen loads the same QML root; the shell then
    // skips the tray, badge and notifications.
    NodeScope::set(node.get());
    Theme::instance();
    Session session(node.get());
    Session::setInstance(&session);
    DesktopShell shell(node.get());
    QObject::connect(&guard, &ProfileGuard::activationRequested, &shell, &DesktopShell::showWindow);

    // Before the first window, after the log is open so that the choice reaches the file.
    chooseGraphicsBackend();
    QQmlApplicationEngine engine;
    prepareEngine(engine);
    engine.loadData("import Velorin\nMain {}\n", QUrl(QStringLiteral("qrc:/velorin-root.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window) {
        const QSize size = startupWindowSize();
        window->resize(size);
        if (const QScreen* screen = window->screen()) {
            const QRect area = screen->availableGeometry();
            // Centres the window in the screen's available area: a 1000×700 window is placed 500
            // left of and 350 above that area's centre.
            window->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
        if (node)
            shell.attach(window);
        if (!startHidden || !node)
            shell.showWindow();
        // showWindow needs an attached window, and attach happens only with a node, so the error
        // path shows the window directly.
        if (!node)
            window->show();
    }

    const int code = QApplication::exec();
    // A quit from the tray has already stopped the node; the flag avoids a second stop.
    if (node && !node->stopped) {
        bool stopped = false;
        startDetached(
            [](ChatNode* n, bool* stopped) -> QCoro::Task<> {
                auto stopping = n->stop();
                co_await std::move(stopping);
                *stopped = true;
            }(node.get(), &stopped),
            [&](const QString&) { stopped = true; });
        while (!stopped)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return code;
}
