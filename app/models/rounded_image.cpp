/*
 * Decodes a local image file on a worker thread and paints it into the item through a
 * rounded-rectangle path filled with a brush of the scaled picture. Setting the source or source
 * size calls load, which raises `generation`, clears both images, sets the status and starts
 * `decode` through QtConcurrent, tagging the watcher with that generation. The watcher's finished
 * handler runs on the GUI thread and keeps a result only while its tag matches. paint makes
 * `scaled` from `picture` lazily, only when the target size differs, so the smooth scale runs
 * again only after a resize or after setCrop or load clear it.
 */
#include "rounded_image.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent/QtConcurrentRun>

namespace velorin::ui {

namespace {

// Runs on a pool thread and touches no item state. It only shrinks: a 2000x1000 file with a
// 640x640 limit is read at 640x320, while a file already within the limit, an invalid limit or an
// unknown header size is read at full size. A failed read returns a null QImage, which the
// finished handler turns into Error.
QImage decode(const QString& path, QSize limit) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && limit.isValid() &&
        (size.width() > limit.width() || size.height() > limit.height()))
        reader.setScaledSize(size.scaled(limit, Qt::KeepAspectRatio));
    return reader.read();
}

}  // namespace

RoundedImage::RoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(&decoding, &QFutureWatcher<QImage>::finished, this, [this] {
        // A result for an older source is dropped: the newer one is on its way.
        if (decoding.property("generation").toInt() != generation)
            return;
        // Clearing `scaled` makes paint rescale from the new picture. The implicit size follows
        // the decoded, possibly shrunk, picture, or becomes 0x0 on failure.
        picture = decoding.result();
        scaled = QImage();
        if (picture.isNull()) {
            setImplicitSize(0, 0);
            setStatus(Error);
        } else {
            setImplicitSize(picture.width(), picture.height());
            setStatus(Ready);
        }
        update();
    });
}

// Source and sourceSize share sourceChanged and both restart the load. An unchanged value returns
// early, so no decode is repeated.
void RoundedImage::setSource(const QUrl& source) {
    if (source == url)
        return;
    url = source;
    emit sourceChanged();
    load();
}

void RoundedImage::setSourceSize(const QSize& size) {
    if (size == limit)
        return;
    limit = size;
    emit sourceChanged();
    load();
}

void RoundedImage::setRadius(qreal radius) {
    if (qFuzzyCompare(radius, corner))
        return;
    corner = radius;
    emit radiusChanged();
    update();
}

// Crop changes how the target size is chosen, so the cached scaled image is dropped. This property
// shares radiusChanged with radius.
void RoundedImage::setCrop(bool crop) {
    if (crop == cropped)
        return;
    cropped = crop;
    scaled = QImage();
    emit radiusChanged();
    update();
}

void RoundedImage::setStatus(Status status) {
    if (status == state)
        return;
    state = status;
    emit statusChanged();
}

// Raising `generation` first makes any decode still running stale before anything else changes.
// Any URL that is not a local file goes straight to Error without reading.
void RoundedImage::load() {
    ++generation;
    picture = QImage();
    scaled = QImage();
    update();
    if (url.isEmpty()) {
        setStatus(Null);
        return;
    }
    if (!url.isLocalFile()) {
        setStatus(Error);
        return;
    }
    setStatus(Loading);
    // The watcher outlives the task's result only as long as this item: a destroyed item
    // cancels nothing but never hears the result.
    decoding.setProperty("generation", generation);
    // The generation goes onto the watcher before setFuture, so the finished handler compares the
    // tag of the watched decode with the item's current generation.
    decoding.setFuture(QtConcurrent::run(decode, url.toLocalFile(), limit));
}

// Picture 400x200 in a 100x100 item: fit gives a 100x50 target drawn in (0,25,100,50). Crop gives
// 200x100, the path covers the whole item, and the brush shifts by (-50,0) so the middle of the
// picture shows.
void RoundedImage::paint(QPainter* painter) {
    if (picture.isNull() || width() <= 0 || height() <= 0)
        return;
    const QSize box = size().toSize();
    const QSize target =
        picture.size().scaled(box, cropped ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    if (scaled.size() != target)
        scaled = picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Fit: the picture's own rectangle, centred; crop: the item, the picture centred on it.
    const QRectF shown =
        cropped ? QRectF(QPointF(0, 0), size())
                : QRectF((box.width() - target.width()) / 2.0,
                         (box.height() - target.height()) / 2.0, target.width(), target.height());
    // The brush tiles `scaled` from its origin. Translating it by the same centring offset lines
    // the image up with the shown rectangle, and in crop mode the path clips the overflow on each
    // side.
    QBrush brush(scaled);
    brush.setTransform(QTransform::fromTranslate((box.width() - target.width()) / 2.0,
                                                 (box.height() - target.height()) / 2.0));
    QPainterPath path;
    // The radius is in item pixels. In fit mode the corners round the picture's own rectangle, not
    // the item's.
    path.addRoundedRect(shown, corner, corner);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->fillPath(path, brush);
}

}  // namespace velorin::ui
