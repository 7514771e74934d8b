/*
 * Sets the process-wide name, style, fonts and icon once, and prepares each QML engine with the
 * module import path, the icon image provider and logging of QML warnings.
 */
#include "app_setup.h"

#include "app_log.h"
#include "icon_provider.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickStyle>

namespace velorin::ui {

void prepareApplication() {
    // A static flag makes repeated calls do nothing, so fonts are registered and settings applied
    // only once per process.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QCoreApplication::setApplicationName(QStringLiteral("Velorin"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velorin"));
    QGuiApplication::setDesktopFileName(QStringLiteral("velorin"));
    // The toolkit's own labels keep their English (United States) form.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The Quick Controls style needs to be set before any QML engine loads controls.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QDirIterator fonts(QStringLiteral(":/assets/fonts"), {QStringLiteral("*.ttf")});
    while (fonts.hasNext())
        QFontDatabase::addApplicationFont(fonts.next());
    QFont font(QStringLiteral("Be Vietnam Pro"));
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/velorin.png")));
}

void prepareEngine(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("icon"), new IconProvider);
    QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
        for (const QQmlError& w : warnings)
            AppLog::error(QStringLiteral("Lỗi giao diện: ") + w.toString());
    });
}

}  // namespace velorin::ui
