#pragma once

// "image://icon/<name>/<colour>": the SVG icon of assets/icons drawn in one colour at the
// requested size.

#include <QQuickImageProvider>

namespace velorin::ui {

class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace velorin::ui
