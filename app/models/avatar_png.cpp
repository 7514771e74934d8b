/*
 * Makes a 256×256 PNG avatar from any picture Qt can decode by cropping the centred square and
 * scaling it smoothly.
 */
#include "avatar_png.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace velorin::ui {

std::optional<QByteArray> makeAvatarPng(const QByteArray& bytes) {
    QImage picture = QImage::fromData(bytes);
    if (picture.isNull())
        return std::nullopt;
    const int side = std::min(picture.width(), picture.height());
    // For a 400×300 picture side is 300 and the square starts at (50, 0).
    const QRect square((picture.width() - side) / 2, (picture.height() - side) / 2, side, side);
    QImage out(256, 256, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, 256, 256), picture, square);
    }
    // Releases the decoded source before encoding.
    picture = QImage();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!out.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

}  // namespace velorin::ui
