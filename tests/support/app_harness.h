#pragma once

// The desktop program's window over a given node, built the way main() builds it, for
// tests, screenshots and benchmarks.

#include "app_setup.h"
#include "desktop_shell.h"
#include "graphics_backend.h"
#include "node_scope.h"
#include "session.h"
#include "startup.h"
#include "theme.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace velorin::testing {

class AppHarness {
public:
    // `node` may be null: the startup error screen with `error`.
    explicit AppHarness(ChatNode* node, const QString& error = {}) {
        ui::prepareApplication();
        ui::NodeScope::set(node);
        ui::StartupInfo::setError(error);
        ui::Theme::instance();
        session = std::make_unique<ui::Session>(node);
        ui::Session::setInstance(session.get());
        shell = std::make_unique<ui::DesktopShell>(node);
        ui::chooseGraphicsBackend();
        engine = std::make_unique<QQmlApplicationEngine>();
        ui::prepareEngine(*engine);
        engine->loadData("import Velorin\nMain {}\n",
                         QUrl(QStringLiteral("qrc:/velorin-root.qml")));
        if (!engine->rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        if (window && node)
            shell->attach(window);
    }
    ~AppHarness() {
        engine.reset();
        shell.reset();
        ui::Session::setInstance(nullptr);
        session.reset();
        ui::NodeScope::set(nullptr);
    }

    template <typename T = QQuickItem>
    T* find(const QString& name) const {
        return window ? window->findChild<T*>(name) : nullptr;
    }

    // Every item named `name` in the scene, list delegates included (they are reachable
    // only through the visual tree).
    QList<QQuickItem*> items(const QString& name) const {
        QList<QQuickItem*> out;
        if (!window)
            return out;
        QList<QQuickItem*> todo{window->contentItem()};
        while (!todo.isEmpty()) {
            QQuickItem* item = todo.takeLast();
            if (item->objectName() == name)
                out << item;
            todo << item->childItems();
        }
        return out;
    }
    QQuickItem* item(const QString& name) const {
        const QList<QQuickItem*> found = items(name);
        return found.isEmpty() ? nullptr : found.first();
    }

    std::unique_ptr<ui::Session> session;
    std::unique_ptr<ui::DesktopShell> shell;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

}  // namespace velorin::testing
