/*
 * Draws a named SVG from the resources into a transparent image and tints every covered pixel in
 * one colour, so one icon file serves every colour.
 */
#include "icon_provider.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace velorin::ui {

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QString name = id.section(QLatin1Char('/'), 0, 0);
    // The colour may come with or without '#': the code strips it and adds it back, so
    // "send/ff0000" and "send/#ff0000" both work; a missing or bad colour becomes black.
    const QColor color(QLatin1Char('#') +
                       id.section(QLatin1Char('/'), 1, 1).remove(QLatin1Char('#')));
    const QSize out =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
    if (size)
        *size = out;
    QImage image(out, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QFile file(QStringLiteral(":/assets/icons/") + name + QStringLiteral(".svg"));
    // An unknown name gives a transparent image of the reported size instead of failing.
    if (!file.open(QIODevice::ReadOnly))
        return image;
    QSvgRenderer renderer(file.readAll());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Tint: keep the icon's coverage, paint it in the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color.isValid() ? color : QColor(Qt::black));
    return image;
}

}  // namespace velorin::ui
