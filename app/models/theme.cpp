/*
 * Builds a light and a dark Palette once, each from fixed chat colours plus scheme roles read from
 * a JSON resource. The colour getters read a `current` palette. A brightness switch snapshots
 * `current` into `from`, flips isDark and restarts a 0-to-1 animation; each step re-mixes `from`
 * toward the target and emits colorsChanged. Application palette changes are followed through an
 * event filter until setDark turns following off. One process-wide instance is reached through
 * instance, and create hands the same object to QML.
 */
#include "theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QQmlEngine>

namespace velorin::ui {

namespace {

// fromRgba keeps the top byte as alpha, so the 0xFF… values below are opaque.
QColor argb(QRgb value) {
    return QColor::fromRgba(value);
}

// Mixes each channel, alpha included, in floating point. For example, red 0.0 toward 1.0 at t =
// 0.25 gives 0.25.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The first Theme constructed becomes it; otherwise instance creates one parented to qApp.
Theme* theInstance = nullptr;

}  // namespace

ChatColors ChatColors::light() {
    return {argb(0xFFF1F4F3), argb(0xFFFFFFFF), argb(0xFFDCE3E1),
            argb(0xFFD9EEEB), argb(0xFF17211F), argb(0xFF5E6B68),
            argb(0xFFD5DCDA), argb(0xFF0E7C7B), argb(0xFFC0392B)};
}

ChatColors ChatColors::dark() {
    return {argb(0xFF101615), argb(0xFF1B2321), argb(0xFF2A3431),
            argb(0xFF123B38), argb(0xFFE2EBE9), argb(0xFF93A29E),
            argb(0xFF2A3431), argb(0xFF5CC3BF), argb(0xFFF08A7E)};
}

ChatColors ChatColors::lerp(const ChatColors& a, const ChatColors& b, double t) {
    return {mix(a.canvas, b.canvas, t),
            mix(a.incomingBubble, b.incomingBubble, t),
            mix(a.bubbleBorder, b.bubbleBorder, t),
            mix(a.outgoingBubble, b.outgoingBubble, t),
            mix(a.ink, b.ink, t),
            mix(a.mutedInk, b.mutedInk, t),
            mix(a.hairline, b.hairline, t),
            mix(a.accent, b.accent, t),
            mix(a.danger, b.danger, t)};
}

Palette buildTheme(bool dark) {
    Palette palette;
    palette.chat = dark ? ChatColors::dark() : ChatColors::light();
    // Without the resource, the palette has no scheme roles, and every role getter returns an
    // invalid QColor.
    QFile file(QStringLiteral(":/assets/theme/scheme.json"));
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonObject scheme =
            QJsonDocument::fromJson(file.readAll())
                .object()
                .value(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                .toObject();
        // Each value is read as a colour string; a non-string value becomes an invalid colour.
        for (auto it = scheme.begin(); it != scheme.end(); ++it)
            palette.scheme.insert(it.key(), QColor(it.value().toString()));
    }
    return palette;
}

Theme::Theme(QObject* parent)
    : QObject(parent), lightPalette(buildTheme(false)), darkPalette(buildTheme(true)) {
    isDark = systemIsDark();
    current = isDark ? darkPalette : lightPalette;
    blend.setDuration(blendMs);
    blend.setStartValue(0.0);
    blend.setEndValue(1.0);
    // The target is chosen from isDark on every step, so it is always the brightness set by the
    // latest blendTo. Only the target's role keys are updated.
    connect(&blend, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const Palette& to = isDark ? darkPalette : lightPalette;
        const double t = value.toDouble();
        current.chat = ChatColors::lerp(from.chat, to.chat, t);
        for (auto it = to.scheme.cbegin(); it != to.scheme.cend(); ++it)
            current.scheme[it.key()] = mix(from.scheme.value(it.key()), it.value(), t);
        emit colorsChanged();
    });
    // Without an application object, no filter is installed and system changes are not followed.
    if (qApp)
        qApp->installEventFilter(this);
    if (!theInstance)
        theInstance = this;
}

Theme* Theme::instance() {
    if (!theInstance)
        theInstance = new Theme(qApp);
    return theInstance;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
    Theme* theme = instance();
    // C++ ownership keeps the QML engine from deleting the object that C++ code also holds.
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

QString Theme::fontFamily() const {
    return QStringLiteral("Be Vietnam Pro");
}

QColor Theme::role(QStringView name) const {
    return current.scheme.value(name.toString());
}

void Theme::setDark(bool on) {
    following = false;
    blendTo(on);
}

void Theme::setFollowSystem(bool on) {
    following = on;
    // Turning following off keeps the present brightness. darkChanged fires either way because
    // both properties share it.
    if (on)
        blendTo(systemIsDark());
    emit darkChanged();
}

void Theme::finishBlend() {
    // Setting the time to the end emits the final value, so `current` lands exactly on the target.
    if (blend.state() == QAbstractAnimation::Running)
        blend.setCurrentTime(blendMs);
}

void Theme::blendTo(bool dark) {
    // An unchanged brightness starts no blend and emits nothing, so setDark with the present value
    // only stops following.
    if (dark == isDark)
        return;
    // Starting from `current` lets a switch during a running blend continue from the half-mixed
    // colours without a jump.
    from = current;
    isDark = dark;
    // Stopping first makes start restart the value from 0.
    blend.stop();
    blend.start();
    emit darkChanged();
}

bool Theme::systemIsDark() const {
    // Qt 6.4 has no colour-scheme query; a dark window colour in the platform palette is
    // how the desktop's dark setting shows.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs 0–255. A #202020 window colour has lightness 32 and counts as dark.
    return window.lightness() < 128;
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // Passes the event on unchanged, so the filter only observes.
    if (following && watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        blendTo(systemIsDark());
    return QObject::eventFilter(watched, event);
}

}  // namespace velorin::ui
