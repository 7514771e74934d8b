#pragma once

// Video frames on their way to a screen. A FrameSource is the end of a video branch in
// a media pipeline (the local preview or the other party's decoded picture); it is fed
// on a streaming thread. A VideoRenderer is what a screen shows: it keeps the newest
// frame of the source it is given and tells its listeners on the Qt thread. Frames are
// planar I420 exactly as decoded, without a copy; a screen turns them into whatever its
// toolkit draws (the desktop program fills a QVideoFrame of format YUV420P).

#include <QObject>
#include <QSize>

#include <atomic>
#include <memory>
#include <mutex>

typedef struct _GstSample GstSample;

namespace velorin::media {

// One decoded picture. Cheap to copy (the pixels are shared and read-only).
class VideoFrame {
public:
    VideoFrame() = default;
    // Takes a reference to `sample`; a sample that is not raw video gives a null frame.
    static VideoFrame fromSample(GstSample* sample);

    bool isNull() const { return !mapped; }
    int width() const;
    int height() const;
    QSize size() const { return {width(), height()}; }
    // "I420": three planes Y, U, V.
    static constexpr const char* format = "I420";
    int planeCount() const;
    const uchar* plane(int index) const;
    int stride(int index) const;
    // Presentation time in nanoseconds of the pipeline's running time, or -1.
    qint64 timestamp() const;

private:
    struct Mapped;
    std::shared_ptr<const Mapped> mapped;
};

class VideoRenderer;

// The receiving half shared by a renderer and the sources it is given.
class FrameSink {
public:
    explicit FrameSink(VideoRenderer* owner) : owner(owner) {}
    // Called on a streaming thread.
    void push(const VideoFrame& frame);
    // The renderer is going away: no more notifications.
    void detach();
    VideoFrame latest() const;
    quint64 count() const { return frames.load(); }
    void clear();
    // The renderer has seen the newest frame.
    void acknowledge();

private:
    mutable std::mutex lock;
    VideoRenderer* owner;
    VideoFrame newest;
    bool notifyPending = false;
    std::atomic<quint64> frames{0};
};

class FrameSource {
public:
    // Called on a streaming thread for every frame of the branch.
    void deliver(const VideoFrame& frame);
    void setSink(std::shared_ptr<FrameSink> sink);
    // Frames delivered since the branch started (whether shown or not).
    quint64 delivered() const { return frames.load(); }

private:
    std::mutex lock;
    std::shared_ptr<FrameSink> sink;
    std::atomic<quint64> frames{0};
};

class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameChanged)
    Q_PROPERTY(quint64 frameCount READ frameCount NOTIFY frameChanged)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY sourceChanged)

public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    void initialize();
    bool initialized() const { return ready; }
    // Shows `source` from now on; null shows nothing (the last frame is dropped).
    void setSource(std::shared_ptr<FrameSource> source);
    bool hasSource() const { return current != nullptr; }
    void dispose();

    VideoFrame frame() const;
    bool hasFrame() const { return !frame().isNull(); }
    QSize frameSize() const { return frame().size(); }
    // Frames this renderer has received from its sources since it was made.
    quint64 frameCount() const;

signals:
    // A new frame is there to be shown (at most one notification per shown frame).
    void frameChanged();
    void sourceChanged();

private:
    friend class FrameSink;
    void onFrame();

    bool ready = false;
    std::shared_ptr<FrameSink> sink;
    std::shared_ptr<FrameSource> current;
};

}  // namespace velorin::media
