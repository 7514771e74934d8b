/*
 * Builds the capture bin that a peer connection links into its pipeline. open creates an owned bin
 * and adds an audio chain, a video chain or both. Each chain ends in an RTP caps filter exposed as
 * a ghost pad named after its track. Each chain's gate element is kept in a Track, so setEnabled
 * can mute or drop media without touching the pipeline. The video chain splits at a tee into an
 * encoder branch and a preview branch, whose appsink hands frames to a shared FrameSource.
 * switchCamera and stop work on the elements kept during construction.
 */
#include "local_stream.h"

#include "gst_support.h"

#include <gst/app/gstappsink.h>

namespace velorin::media {

namespace {

// videotestsrc patterns used as the two test "cameras".
constexpr int patternSmpte = 0;
constexpr int patternBall = 18;

GstElement* capsFilter(const char* caps) {
    GstElement* filter = makeElement("capsfilter");
    GstCaps* c = gst_caps_from_string(caps);
    // g_object_set keeps its own reference to the caps, so the local one is released right after.
    g_object_set(filter, "caps", c, nullptr);
    gst_caps_unref(c);
    return filter;
}

// Adds the elements to `bin` and links them in order; throws on a failed link.
void addChain(GstElement* bin, std::initializer_list<GstElement*> chain) {
    // Every element is added before any link, because gst_element_link needs both ends in the same
    // bin. After a throw, the elements already added stay in the bin and are freed with it.
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(bin), e);
    GstElement* previous = nullptr;
    for (GstElement* e : chain) {
        if (previous && !gst_element_link(previous, e))
            throw MediaError(QStringLiteral("Cannot link ") +
                             QString::fromUtf8(GST_ELEMENT_NAME(previous)) +
                             QStringLiteral(" to ") + QString::fromUtf8(GST_ELEMENT_NAME(e)));
        previous = e;
    }
}

void ghost(GstElement* bin, GstElement* last, const char* name) {
    // The ghost pad holds its own reference to the target pad, so the one from get_static_pad is
    // dropped.
    GstPad* pad = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new(name, pad));
    gst_object_unref(pad);
}

GstFlowReturn onPreviewSample(GstAppSink* sink, gpointer data) {
    // Runs on the streaming thread; `data` is the heap shared_ptr made in addVideo, so the
    // FrameSource lives as long as the callbacks do. A missing sample is skipped without stopping
    // the stream.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    (*static_cast<std::shared_ptr<FrameSource>*>(data))->deliver(VideoFrame::fromSample(sample));
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void freeSourceRef(gpointer data) {
    // Destroy notification for the callbacks' user data; it releases the appsink's share of the
    // FrameSource.
    delete static_cast<std::shared_ptr<FrameSource>*>(data);
}

}  // namespace

std::unique_ptr<LocalStream> LocalStream::open(SourceMode mode,
                                               const MediaConstraints& constraints) {
    ensureGstreamer();
    std::unique_ptr<LocalStream> stream(new LocalStream);
    stream->sourceMode = mode;
    stream->element = gst_bin_new(nullptr);
    // gst_bin_new returns a floating reference. Sinking it makes it the reference the destructor
    // releases, so adding the bin to a pipeline later does not take it over.
    gst_object_ref_sink(stream->element);
    // With neither audio nor video the bin stays empty and has no pads.
    if (constraints.audio)
        stream->addAudio(mode);
    if (constraints.video)
        stream->addVideo(mode, constraints);
    return stream;
}

LocalStream::~LocalStream() {
    // stop sets the bin to NULL and releases the devices before the last reference goes.
    stop();
    if (element)
        gst_object_unref(element);
}

void LocalStream::addAudio(SourceMode mode) {
    GstElement* source = nullptr;
    if (mode == SourceMode::test) {
        source = makeElement("audiotestsrc");
        // The test tone is live, so it produces buffers at real-time pace, as a microphone would.
        g_object_set(source, "is-live", TRUE, "freq", 440.0, "volume", 0.2, "samplesperbuffer", 960,
                     nullptr);
    } else {
        source = makeElement("autoaudiosrc");
    }
    GstElement* gate = makeElement("volume");
    GstElement* encoder = makeElement("opusenc");
    g_object_set(encoder, "bitrate", 32000, nullptr);
    GstElement* payloader = makeElement("rtpopuspay");
    // The payload type must equal the payload=111 in the caps filter after it, or that link fails.
    g_object_set(payloader, "pt", 111, nullptr);
    GstElement* rtpCaps =
        capsFilter("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
    // audioconvert and audioresample adapt the source to what opusenc accepts; the queue puts the
    // encoder on its own streaming thread.
    addChain(element, {source, makeElement("audioconvert"), makeElement("audioresample"), gate,
                       makeElement("queue"), encoder, payloader, rtpCaps});
    ghost(element, rtpCaps, "audio");
    list.push_back({QStringLiteral("audio"), true, gate});
}

void LocalStream::addVideo(SourceMode mode, const MediaConstraints& constraints) {
    const QStringList available = cameras(mode);
    // The first camera of the sorted list is used. In test mode that is "test:ball", which matches
    // the pattern set below. A device machine with no listed camera falls back to autovideosrc.
    currentCamera = available.isEmpty() ? QString() : available.first();
    if (mode == SourceMode::test) {
        cameraSource = makeElement("videotestsrc");
        g_object_set(cameraSource, "is-live", TRUE, "pattern", patternBall, nullptr);
    } else if (!currentCamera.isEmpty()) {
        cameraSource = makeElement("v4l2src");
        g_object_set(cameraSource, "device", currentCamera.toUtf8().constData(), nullptr);
    } else {
        cameraSource = makeElement("autovideosrc");
    }
    // For the default constraints this is
    // "video/x-raw,format=I420,width=1280,height=720,framerate=30/1"; videoconvert, videoscale and
    // videorate before it turn whatever the camera gives into this.
    const QByteArray raw =
        QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1")
            .arg(constraints.width)
            .arg(constraints.height)
            .arg(videoFps)
            .toUtf8();
    GstElement* tee = makeElement("tee");
    addChain(element, {cameraSource, makeElement("videoconvert"), makeElement("videoscale"),
                       makeElement("videorate"), capsFilter(raw.constData()), tee});

    GstElement* sendQueue = makeElement("queue");
    // Only two buffers and no time or byte limit; a nonzero leaky setting makes a full queue drop
    // pictures instead of blocking the tee, so a slow encoder adds no delay.
    g_object_set(sendQueue, "max-size-buffers", 2u, "max-size-time", guint64(0), "max-size-bytes",
                 0u, "leaky", 2, nullptr);
    // The valve is the video gate: with drop set it discards pictures, so a camera that is off
    // sends nothing.
    GstElement* gate = makeElement("valve");
    GstElement* encoder = makeElement("vp8enc");
    g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "end-usage", 1, "target-bitrate",
                 1'500'000, "keyframe-max-dist", 90, "lag-in-frames", 0, "threads", 2,
                 "error-resilient", 1, nullptr);
    GstElement* payloader = makeElement("rtpvp8pay");
    // Payload type 96 has to match the caps filter that follows.
    g_object_set(payloader, "pt", 96, "picture-id-mode", 2, nullptr);
    GstElement* rtpCaps =
        capsFilter("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    addChain(element, {sendQueue, gate, encoder, payloader, rtpCaps});
    // Linking from the tee requests a new tee source pad for this branch.
    if (!gst_element_link(tee, sendQueue))
        throw MediaError(QStringLiteral("Cannot link the camera to its encoder"));
    ghost(element, rtpCaps, "video");

    GstElement* previewQueue = makeElement("queue");
    // One leaky buffer, together with the non-syncing appsink that keeps only the newest sample,
    // means the preview shows the latest picture and never holds back the send branch.
    g_object_set(previewQueue, "max-size-buffers", 1u, "max-size-time", guint64(0),
                 "max-size-bytes", 0u, "leaky", 2, nullptr);
    GstElement* sink = makeElement("appsink");
    g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "emit-signals", FALSE,
                 nullptr);
    previewSource = std::make_shared<FrameSource>();
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onPreviewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               new std::shared_ptr<FrameSource>(previewSource), freeSourceRef);
    addChain(element, {previewQueue, sink});
    if (!gst_element_link(tee, previewQueue))
        throw MediaError(QStringLiteral("Cannot link the camera to its preview"));
    // When both are present, the audio track comes first in `list`.
    list.push_back({QStringLiteral("video"), true, gate});
}

std::vector<LocalStream::Track*> LocalStream::audioTracks() {
    // The pointers stay valid because `list` is only appended to during open.
    std::vector<Track*> out;
    for (Track& t : list) {
        if (t.kind == QLatin1String("audio"))
            out.push_back(&t);
    }
    return out;
}

std::vector<LocalStream::Track*> LocalStream::videoTracks() {
    std::vector<Track*> out;
    for (Track& t : list) {
        if (t.kind == QLatin1String("video"))
            out.push_back(&t);
    }
    return out;
}

void LocalStream::setEnabled(Track& track, bool on) {
    // The flag is recorded even without a gate; audio gates use mute and video gates use drop.
    track.enabled = on;
    if (!track.gate)
        return;
    if (track.kind == QLatin1String("audio"))
        g_object_set(track.gate, "mute", on ? FALSE : TRUE, nullptr);
    else
        g_object_set(track.gate, "drop", on ? FALSE : TRUE, nullptr);
}

bool LocalStream::switchCamera() {
    if (!cameraSource || isStopped)
        return false;
    const QStringList available = cameras(sourceMode);
    if (available.size() < 2)
        return false;
    const QString previous = currentCamera;
    // If the current camera is missing from the list, indexOf gives -1 and the first camera is
    // chosen. With the test list, "test:ball" moves to "test:smpte", and (1+1)%2 = 0 leads back to
    // "test:ball".
    const QString next = available[(available.indexOf(previous) + 1) % available.size()];
    if (sourceMode == SourceMode::test) {
        currentCamera = next;
        // Test cameras only change the picture pattern; nothing is reopened.
        g_object_set(cameraSource, "pattern",
                     currentCamera == QLatin1String("test:smpte") ? patternSmpte : patternBall,
                     nullptr);
        return true;
    }
    // Without a device at the start the system's default source is used; it cannot be
    // pointed at another device.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(cameraSource), "device"))
        return false;
    // A capture device is reopened on the other camera; the rest of the chain stays. A
    // camera that cannot be opened (unplugged, busy) leaves the call on the one it had.
    const auto reopen = [this](const QString& device) {
        // Going to NULL releases the device so its path can be changed; syncing with the parent
        // brings the source back to the bin's state.
        gst_element_set_state(cameraSource, GST_STATE_NULL);
        g_object_set(cameraSource, "device", device.toUtf8().constData(), nullptr);
        return gst_element_sync_state_with_parent(cameraSource) == TRUE;
    };
    if (reopen(next)) {
        currentCamera = next;
        return true;
    }
    // The result of reopening the previous camera is not checked; the call reports false either
    // way.
    reopen(previous);
    return false;
}

void LocalStream::stop() {
    // Repeated calls do nothing.
    if (isStopped || !element)
        return;
    isStopped = true;
    // Kept down even when the pipeline around it changes state later.
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    for (Track& t : list)
        t.enabled = false;
}

}  // namespace velorin::media
