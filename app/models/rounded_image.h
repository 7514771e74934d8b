#pragma once

// A picture from a local file drawn with rounded corners, the same under every scene graph
// (the software one has no shader effects to mask with). The file is decoded off the GUI
// thread, scaled down to at most `sourceSize`; `fit` keeps the whole picture inside the
// item (the item's implicit size is the picture's size there), `crop` fills the item.

#include <QtQml/qqmlregistration.h>
#include <QFutureWatcher>
#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace velorin::ui {

class RoundedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QSize sourceSize READ sourceSize WRITE setSourceSize NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY radiusChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

public:
    // The same values as Image.status.
    enum Status { Null, Ready, Loading, Error };
    Q_ENUM(Status)

    explicit RoundedImage(QQuickItem* parent = nullptr);

    QUrl source() const { return url; }
    void setSource(const QUrl& source);
    QSize sourceSize() const { return limit; }
    void setSourceSize(const QSize& size);
    qreal radius() const { return corner; }
    void setRadius(qreal radius);
    bool crop() const { return cropped; }
    void setCrop(bool crop);
    Status status() const { return state; }

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void radiusChanged();
    void statusChanged();

private:
    void load();
    void setStatus(Status status);

    QUrl url;
    QSize limit{640, 640};
    qreal corner = 0;
    bool cropped = false;
    Status state = Null;
    QImage picture;
    // The picture scaled for the item's current size, made again when the size changes.
    QImage scaled;
    QFutureWatcher<QImage> decoding;
    int generation = 0;
};

}  // namespace velorin::ui
