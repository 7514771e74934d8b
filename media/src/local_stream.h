#pragma once

// The captured local media of a call: microphone (or a tone) and, for a video call,
// camera (or a moving test picture) at 1280x720, each already encoded for the wire (Opus
// and VP8, as RTP). The stream is one GStreamer bin with a source pad per track ("audio",
// "video") that a peer connection links into its pipeline; the camera picture is also
// handed to a FrameSource for the local preview.
//
// A track is disabled without renegotiation: a muted microphone sends silence, a camera
// that is off sends no pictures.

#include "media_source.h"
#include "video_renderer.h"

#include <QString>
#include <QStringList>

#include <gst/gst.h>

#include <memory>
#include <vector>

namespace velorin::media {

struct MediaConstraints {
    bool audio = true;
    bool video = false;
    // Only with video: the wanted picture size and the camera that faces the user.
    int width = videoWidth;
    int height = videoHeight;
    QString facingMode = QStringLiteral("user");
};

class LocalStream {
public:
    struct Track {
        QString kind;  // "audio" or "video"
        bool enabled = true;
        GstElement* gate = nullptr;  // volume (audio) or valve (video); owned by the bin
    };

    // Builds the capture of `constraints`; throws MediaError when an element is missing.
    // Nothing runs until a pipeline holding the bin is started.
    static std::unique_ptr<LocalStream> open(SourceMode mode, const MediaConstraints& constraints);
    ~LocalStream();
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;

    GstElement* bin() const { return element; }
    const std::vector<Track>& tracks() const { return list; }
    std::vector<Track*> audioTracks();
    std::vector<Track*> videoTracks();
    void setEnabled(Track& track, bool on);
    // Moves the first video track to the next camera of the machine; false (the track stays
    // on its camera) when there is no other camera or the next one cannot be opened.
    bool switchCamera();
    QString camera() const { return currentCamera; }
    // Stops every track (the capture devices are released).
    void stop();
    bool stopped() const { return isStopped; }
    std::shared_ptr<FrameSource> preview() const { return previewSource; }

private:
    LocalStream() = default;
    void addAudio(SourceMode mode);
    void addVideo(SourceMode mode, const MediaConstraints& constraints);

    SourceMode sourceMode = SourceMode::devices;
    GstElement* element = nullptr;  // our reference to the bin
    GstElement* cameraSource = nullptr;
    QString currentCamera;
    std::vector<Track> list;
    std::shared_ptr<FrameSource> previewSource;
    bool isStopped = false;
};

}  // namespace velorin::media
