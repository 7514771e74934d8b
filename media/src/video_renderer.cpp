/*
 * Wraps decoded I420 samples as mapped, shared frames and carries them from a streaming thread to
 * a renderer on the Qt thread. FrameSource::deliver hands each frame to whatever FrameSink is
 * attached. FrameSink::push keeps only the newest frame and queues at most one onFrame call until
 * the renderer acknowledges it, so a burst of frames costs one notification. The renderer's
 * setSource does nothing until initialize has made its sink, and dispose detaches the sink so
 * later pushes notify no one.
 */
#include "video_renderer.h"

#include <QMetaObject>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace velorin::media {

// Shared by every copy of a frame, so the mapping and the sample stay alive until the last copy
// goes.
struct VideoFrame::Mapped {
    GstVideoFrame frame{};
    GstSample* sample = nullptr;
    ~Mapped() {
        gst_video_frame_unmap(&frame);
        gst_sample_unref(sample);
    }
};

VideoFrame VideoFrame::fromSample(GstSample* sample) {
    VideoFrame out;
    if (!sample)
        return out;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    // Anything but I420, or caps and buffer missing, gives a null frame.
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
        return out;
    auto mapped = std::make_shared<Mapped>();
    if (!gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ))
        return out;
    // The sample reference is taken only after a successful map.
    mapped->sample = gst_sample_ref(sample);
    out.mapped = std::move(mapped);
    return out;
}

int VideoFrame::width() const {
    return mapped ? GST_VIDEO_FRAME_WIDTH(&mapped->frame) : 0;
}

int VideoFrame::height() const {
    return mapped ? GST_VIDEO_FRAME_HEIGHT(&mapped->frame) : 0;
}

int VideoFrame::planeCount() const {
    return mapped ? int(GST_VIDEO_FRAME_N_PLANES(&mapped->frame)) : 0;
}

const uchar* VideoFrame::plane(int index) const {
    // I420 gives three planes, so valid indices are 0 to 2; a null frame has none.
    if (index < 0 || index >= planeCount())
        return nullptr;
    return static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, index));
}

int VideoFrame::stride(int index) const {
    if (index < 0 || index >= planeCount())
        return 0;
    return GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, index);
}

qint64 VideoFrame::timestamp() const {
    if (!mapped)
        return -1;
    const GstClockTime pts = GST_BUFFER_PTS(mapped->frame.buffer);
    // Frames without a valid PTS report -1.
    return GST_CLOCK_TIME_IS_VALID(pts) ? qint64(pts) : -1;
}

// ---- sink and source ----

void FrameSink::push(const VideoFrame& frame) {
    std::lock_guard guard(lock);
    // Only the newest frame is kept; an unseen older one is replaced.
    newest = frame;
    frames.fetch_add(1);
    // notifyPending allows one queued onFrame at a time; it is reset only by acknowledge.
    if (owner && !notifyPending) {
        notifyPending = true;
        QMetaObject::invokeMethod(owner, &VideoRenderer::onFrame, Qt::QueuedConnection);
    }
}

void FrameSink::detach() {
    std::lock_guard guard(lock);
    // Clearing the owner stops further notifications; clearing the frame releases its pixels.
    owner = nullptr;
    newest = {};
}

VideoFrame FrameSink::latest() const {
    std::lock_guard guard(lock);
    return newest;
}

void FrameSink::clear() {
    std::lock_guard guard(lock);
    newest = {};
}

void FrameSink::acknowledge() {
    std::lock_guard guard(lock);
    notifyPending = false;
}

void FrameSource::deliver(const VideoFrame& frame) {
    // Counted even when no sink is attached.
    frames.fetch_add(1);
    std::shared_ptr<FrameSink> target;
    {
        std::lock_guard guard(lock);
        // The sink is copied under the lock and pushed to outside it, so setSink is not blocked by
        // a push.
        target = sink;
    }
    if (target)
        target->push(frame);
}

void FrameSource::setSink(std::shared_ptr<FrameSink> next) {
    std::lock_guard guard(lock);
    sink = std::move(next);
}

// ---- renderer ----

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer() {
    dispose();
}

void VideoRenderer::initialize() {
    if (ready)
        return;
    sink = std::make_shared<FrameSink>(this);
    ready = true;
}

void VideoRenderer::setSource(std::shared_ptr<FrameSource> source) {
    // Before initialize there is no sink; the same source again changes nothing.
    if (!ready || source == current)
        return;
    // The old source is detached first so it stops feeding the sink before the frame is cleared.
    if (current)
        current->setSink(nullptr);
    current = std::move(source);
    sink->clear();
    if (current)
        current->setSink(sink);
    emit sourceChanged();
    emit frameChanged();
}

void VideoRenderer::dispose() {
    if (!ready)
        return;
    if (current)
        current->setSink(nullptr);
    current.reset();
    sink->detach();
    ready = false;
}

VideoFrame VideoRenderer::frame() const {
    return sink ? sink->latest() : VideoFrame();
}

quint64 VideoRenderer::frameCount() const {
    return sink ? sink->count() : 0;
}

void VideoRenderer::onFrame() {
    if (!sink)
        return;
    // Acknowledged before emitting, so a frame pushed during the emit queues a fresh notification.
    sink->acknowledge();
    emit frameChanged();
}

}  // namespace velorin::media
