#pragma once

// One WebRTC peer connection on GStreamer's webrtcbin (ICE through libnice, DTLS-SRTP,
// bundled media): the pipeline of a call. Local tracks come from a LocalStream linked in
// with addStream; the other party's tracks are decoded inside the pipeline (Opus to the
// speakers, VP8 to a FrameSource for the remote renderer). Every notification of the
// stack arrives on a streaming thread and is re-emitted here on the Qt thread.

#include "local_stream.h"
#include "media_source.h"
#include "util/json.h"
#include "video_renderer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace velorin::media {

class PeerConnection : public QObject {
    Q_OBJECT

public:
    enum class State { fresh, connecting, connected, disconnected, failed, closed };
    Q_ENUM(State)

    // Starts the pipeline with the given ICE servers (the relay's list, possibly empty).
    // With `relayOnly` media goes through a TURN server only (never directly). Throws
    // MediaError when webrtcbin cannot be made.
    PeerConnection(const std::vector<Json>& iceServers, SourceMode mode, bool relayOnly = false,
                   QObject* parent = nullptr);
    ~PeerConnection() override;

    // Links every track of `stream` to a new transceiver, in the stream's order.
    void addStream(LocalStream& stream);
    QCoro::Task<QString> createOffer();
    QCoro::Task<QString> createAnswer();
    // `type` is "offer" or "answer".
    QCoro::Task<> setLocalDescription(QString type, QString sdp);
    QCoro::Task<> setRemoteDescription(QString type, QString sdp);
    bool hasRemoteDescription() const;
    void addIceCandidate(const QString& cand, const std::optional<QString>& mid,
                         const std::optional<int>& idx);
    // Stops the pipeline; no notification follows. Further calls do nothing.
    void close();
    bool closed() const { return isClosed; }
    State state() const { return current; }

    // The other party's decoded picture, and how much of its sound was decoded.
    std::shared_ptr<FrameSource> remoteVideo() const { return remoteVideoSource; }
    quint64 remoteAudioBuffers() const;

    // A new remote track arrived: its kind ("audio" / "video").
    struct Anchor;

signals:
    // A new local ICE candidate; `mid` is empty and `idx` -1 when unknown.
    void iceCandidate(const QString& cand, const QString& mid, int idx);
    void remoteTrack(const QString& kind);
    void stateChanged(velorin::media::PeerConnection::State state);
    // The pipeline reported an error (a device failed, a plugin broke ...).
    void failure(const QString& error);

private:
    friend struct PeerCallbacks;
    void onRemotePad(GstPad* pad);
    QCoro::Task<QString> create(bool offer);
    QCoro::Task<> setDescription(bool local, QString type, QString sdp);

    SourceMode mode;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Anchor> anchor;
    std::shared_ptr<FrameSource> remoteVideoSource = std::make_shared<FrameSource>();
    std::shared_ptr<std::atomic<quint64>> audioBuffers = std::make_shared<std::atomic<quint64>>(0);
    State current = State::fresh;
    bool isClosed = false;
};

// "new", "connecting", "connected", "disconnected", "failed", "closed".
QString toString(PeerConnection::State state);

}  // namespace velorin::media
