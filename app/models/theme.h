/*
 * Declares the colour model the QML screens bind to. Theme exposes one read-only property per
 * scheme role and per ChatColors field; each role getter looks up its name in the current palette,
 * and each chat getter reads a field. All of them notify through colorsChanged, which fires on
 * every step of a blend. The dark and followSystem properties share darkChanged, which fires when
 * a blend starts rather than when it ends.
 */
#pragma once

// The application's colours: the Material 3 scheme of the seed colour (generated once
// into assets/theme/scheme.json) and the nine ChatColors, for light and dark. The theme
// follows the system's light or dark setting as far as the platform palette tells it,
// and a change blends every colour over 200 ms.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QHash>
#include <QObject>
#include <QVariantAnimation>

class QJSEngine;
class QQmlEngine;

namespace velorin::ui {

// The nine named colours of the chat screens.
struct ChatColors {
    // light, dark and lerp fill these by brace initialisation in this order, so adding or
    // reordering a field means changing all three.
    QColor canvas, incomingBubble, bubbleBorder, outgoingBubble, ink, mutedInk, hairline, accent,
        danger;

    static ChatColors light();
    static ChatColors dark();
    // Each colour blended linearly with the same factor (0 gives a, 1 gives b).
    static ChatColors lerp(const ChatColors& a, const ChatColors& b, double t);
};

// One brightness: the scheme's roles by name plus the chat colours.
struct Palette {
    // Keys are the role names from the JSON; a name missing here reads as an invalid QColor.
    QHash<QString, QColor> scheme;
    ChatColors chat;
};

// Reads the generated scheme ("light" or "dark") from the resources.
Palette buildTheme(bool dark);

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(bool followSystem READ followSystem WRITE setFollowSystem NOTIFY darkChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
#define VELORIN_COLOR(name) Q_PROPERTY(QColor name READ name NOTIFY colorsChanged)
    VELORIN_COLOR(primary)
    VELORIN_COLOR(onPrimary)
    VELORIN_COLOR(primaryContainer)
    VELORIN_COLOR(onPrimaryContainer)
    VELORIN_COLOR(secondaryContainer)
    VELORIN_COLOR(onSecondaryContainer)
    VELORIN_COLOR(tertiaryContainer)
    VELORIN_COLOR(onTertiaryContainer)
    VELORIN_COLOR(error)
    VELORIN_COLOR(onError)
    VELORIN_COLOR(errorContainer)
    VELORIN_COLOR(onErrorContainer)
    VELORIN_COLOR(surface)
    VELORIN_COLOR(onSurface)
    VELORIN_COLOR(onSurfaceVariant)
    VELORIN_COLOR(surfaceContainerLow)
    VELORIN_COLOR(surfaceContainer)
    VELORIN_COLOR(surfaceContainerHigh)
    VELORIN_COLOR(surfaceContainerHighest)
    VELORIN_COLOR(outline)
    VELORIN_COLOR(outlineVariant)
    VELORIN_COLOR(inverseSurface)
    VELORIN_COLOR(inverseOnSurface)
    VELORIN_COLOR(scrim)
    VELORIN_COLOR(canvas)
    VELORIN_COLOR(incomingBubble)
    VELORIN_COLOR(bubbleBorder)
    VELORIN_COLOR(outgoingBubble)
    VELORIN_COLOR(ink)
    VELORIN_COLOR(mutedInk)
    VELORIN_COLOR(hairline)
    VELORIN_COLOR(accent)
    VELORIN_COLOR(danger)
#undef VELORIN_COLOR
    Q_PROPERTY(QColor online READ online CONSTANT)

public:
    // Used both as the animation's length and as finishBlend's jump target, so the two agree.
    static constexpr int blendMs = 200;

    // The first instance built becomes the shared one returned by instance and create.
    explicit Theme(QObject* parent);
    static Theme* instance();
    static Theme* create(QQmlEngine*, QJSEngine*);

    bool dark() const {
        return isDark;
    }
    // Switches to dark or light (stops following the system), blending over 200 ms.
    void setDark(bool on);
    bool followSystem() const {
        return following;
    }
    // Turning it on re-reads the system brightness at once and blends to it.
    void setFollowSystem(bool on);
    QString fontFamily() const;
    // Jumps to the end of a running blend (screenshots, tests).
    Q_INVOKABLE void finishBlend();

    // Each role getter reads the blended `current` palette; the string must match the JSON key
    // exactly.
    QColor primary() const {
        return role(u"primary");
    }
    QColor onPrimary() const {
        return role(u"onPrimary");
    }
    QColor primaryContainer() const {
        return role(u"primaryContainer");
    }
    QColor onPrimaryContainer() const {
        return role(u"onPrimaryContainer");
    }
    QColor secondaryContainer() const {
        return role(u"secondaryContainer");
    }
    QColor onSecondaryContainer() const {
        return role(u"onSecondaryContainer");
    }
    QColor tertiaryContainer() const {
        return role(u"tertiaryContainer");
    }
    QColor onTertiaryContainer() const {
        return role(u"onTertiaryContainer");
    }
    QColor error() const {
        return role(u"error");
    }
    QColor onError() const {
        return role(u"onError");
    }
    QColor errorContainer() const {
        return role(u"errorContainer");
    }
    QColor onErrorContainer() const {
        return role(u"onErrorContainer");
    }
    QColor surface() const {
        return role(u"surface");
    }
    QColor onSurface() const {
        return role(u"onSurface");
    }
    QColor onSurfaceVariant() const {
        return role(u"onSurfaceVariant");
    }
    QColor surfaceContainerLow() const {
        return role(u"surfaceContainerLow");
    }
    QColor surfaceContainer() const {
        return role(u"surfaceContainer");
    }
    QColor surfaceContainerHigh() const {
        return role(u"surfaceContainerHigh");
    }
    QColor surfaceContainerHighest() const {
        return role(u"surfaceContainerHighest");
    }
    QColor outline() const {
        return role(u"outline");
    }
    QColor outlineVariant() const {
        return role(u"outlineVariant");
    }
    QColor inverseSurface() const {
        return role(u"inverseSurface");
    }
    QColor inverseOnSurface() const {
        return role(u"inverseOnSurface");
    }
    QColor scrim() const {
        return role(u"scrim");
    }
    // The chat getters read the blended chat colours, which exist even when the JSON resource is
    // missing.
    QColor canvas() const {
        return current.chat.canvas;
    }
    QColor incomingBubble() const {
        return current.chat.incomingBubble;
    }
    QColor bubbleBorder() const {
        return current.chat.bubbleBorder;
    }
    QColor outgoingBubble() const {
        return current.chat.outgoingBubble;
    }
    QColor ink() const {
        return current.chat.ink;
    }
    QColor mutedInk() const {
        return current.chat.mutedInk;
    }
    QColor hairline() const {
        return current.chat.hairline;
    }
    QColor accent() const {
        return current.chat.accent;
    }
    QColor danger() const {
        return current.chat.danger;
    }
    // A fixed colour that neither changes with brightness nor blends.
    QColor online() const {
        return QColor::fromRgba(0xFF2FB344);
    }

signals:
    // Emitted at the start of a switch and on any followSystem write, even an unchanged one.
    void darkChanged();
    // Emitted on every animation step while a blend runs.
    void colorsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QColor role(QStringView name) const;
    void blendTo(bool dark);
    bool systemIsDark() const;

    // lightPalette and darkPalette are built once and never change. current is what the getters
    // read; from is the snapshot taken when a blend starts.
    Palette lightPalette, darkPalette, current, from;
    // Holds the target brightness and is already flipped while a blend is still running.
    bool isDark = false;
    // Starts true, so a new Theme follows the system until setDark or setFollowSystem(false).
    bool following = true;
    // Drives values from 0.0 to 1.0 over blendMs; its valueChanged handler rewrites current.
    QVariantAnimation blend;
};

}  // namespace velorin::ui
