#pragma once

// CallController: the user's side of a call. It listens to the node's call events,
// drives one PeerConnection per call (capture, encoding, ICE), sends the descriptions
// and candidates it produces through the node, and offers screens and the headless node
// the call's state, two video renderers and the user's actions. One exists per running
// program, made with the node. It has no widgets: every view reads its properties and
// redraws on `changed`.

#include "calls.h"
#include "local_stream.h"
#include "media_source.h"
#include "peer_connection.h"
#include "util/serial_queue.h"
#include "video_renderer.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace velorin {
class ChatNode;
}

namespace velorin::media {

class CallController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool inCall READ inCall NOTIFY changed)
    Q_PROPERTY(bool isVideo READ isVideo NOTIFY changed)
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(bool incoming READ incoming NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool micOn READ micOn NOTIFY changed)
    Q_PROPERTY(bool camOn READ camOn NOTIFY changed)
    Q_PROPERTY(bool peerMicOn READ peerMicOn NOTIFY changed)
    Q_PROPERTY(bool peerCameraOn READ peerCameraOn NOTIFY changed)
    Q_PROPERTY(bool remoteVideo READ remoteVideo NOTIFY changed)
    Q_PROPERTY(QString callError READ callError NOTIFY changed)
    Q_PROPERTY(velorin::media::VideoRenderer* localRenderer READ localRenderer CONSTANT)
    Q_PROPERTY(velorin::media::VideoRenderer* remoteRenderer READ remoteRenderer CONSTANT)

public:
    static constexpr int maxPendingCandidates = 100;
    static constexpr int disconnectGrace = 15'000;  // ms

    // Opens the local media of a call (the stack's "get user media"); the default builds
    // a LocalStream and opens its capture devices off the event loop.
    using MediaOpener = std::function<QCoro::Task<std::unique_ptr<LocalStream>>(
        SourceMode mode, MediaConstraints constraints)>;

    struct Options {
        SourceMode mode = SourceMode::devices;
        // The ICE servers for a new call; by default the relay client's list (empty
        // without a relay client).
        std::function<std::vector<Json>()> iceServers;
        MediaOpener openMedia;
        int disconnectGrace = CallController::disconnectGrace;
        // Media only through the TURN servers of the ICE list (checks and measurements of
        // the relayed path).
        bool relayOnly = false;
    };

    CallController(ChatNode& node, Options options, QObject* parent = nullptr);
    ~CallController() override;

    // ---- views ----
    std::shared_ptr<CallSession> call() const;
    bool inCall() const;
    bool isVideo() const;
    // The call's state name, or the empty text without a call.
    QString stateName() const;
    QString peerId() const;
    bool incoming() const;
    bool connected() const;
    bool micOn() const { return mic; }
    bool camOn() const { return cam; }
    bool peerMicOn() const;
    bool peerCameraOn() const;
    bool remoteVideo() const { return hasRemoteVideo; }
    QString callError() const { return error.value_or(QString()); }
    VideoRenderer* localRenderer() { return &local; }
    VideoRenderer* remoteRenderer() { return &remote; }
    SourceMode sourceMode() const { return options.mode; }
    // The camera the call's video comes from (a device path, or "test:ball" /
    // "test:smpte" with the test sources); the empty text without video.
    QString camera() const;

    // Media that flowed in the current call (zero without one): pictures captured here,
    // pictures and sound buffers decoded from the other party.
    quint64 localFrames() const;
    quint64 remoteFrames() const;
    quint64 remoteAudioBuffers() const;
    PeerConnection* peerConnection() const { return pc.get(); }
    LocalStream* localStream() const { return stream.get(); }
    int pendingCandidateCount() const { return int(pendingCandidates.size()); }
    // Remote candidates handed to the peer connection in this controller's life.
    quint64 addedCandidateCount() const { return candidatesAdded; }

    // ---- actions ----
    QCoro::Task<> startCall(QString peerId, CallMedia media);
    QCoro::Task<> accept();
    QCoro::Task<> decline();
    QCoro::Task<> hangUp();
    void toggleMic();
    void toggleCamera();
    // Moves the call's video to the machine's next camera (after the last, the first
    // again); false, and nothing changes, without video or without another camera.
    bool switchCamera();
    // The application is going away.
    void dispose();
    // Whether microphone and camera may be used (always).
    QCoro::Task<bool> ensurePermissions();

    // A change of the peer connection's state (the stack's notification).
    void onConnectionState(PeerConnection::State state);

signals:
    // Anything a view shows changed.
    void changed();

private:
    struct Candidate {
        QString cand;
        std::optional<QString> mid;
        std::optional<int> idx;
    };

    QCoro::Task<> queueEvent(CallEvent event);
    static QCoro::Task<> skipEvent();
    QCoro::Task<> handle(CallEvent event);
    QCoro::Task<> handleSteps(CallEvent event);
    QCoro::Task<bool> prepare(CallSession call);
    bool stillCurrent(const QString& cid) const;
    QCoro::Task<> endThroughNode(CallEndReason reason);
    void drainCandidates();
    void tellPeerState();
    void teardown();
    void ensureRenderers();
    void onLocalCandidate(const QString& cand, const QString& mid, int idx);
    void onRemoteTrack(const QString& kind);
    void cancelDisconnectTimer();
    std::vector<Json> currentIceServers() const;

    ChatNode& node;
    QPointer<ChatNode> nodeAlive;
    Options options;
    QMetaObject::Connection subscription;
    SerialQueue eventChain;
    std::unique_ptr<PeerConnection> pc;
    std::unique_ptr<LocalStream> stream;
    VideoRenderer local;
    VideoRenderer remote;
    std::vector<Candidate> pendingCandidates;
    std::optional<QString> pendingOffer;
    bool renderersReady = false;
    std::unique_ptr<QTimer> disconnectTimer;
    bool mic = true;
    bool cam = true;
    bool hasRemoteVideo = false;
    std::optional<QString> error;
    PeerConnection::State lastState = PeerConnection::State::fresh;
    quint64 candidatesAdded = 0;
    bool disposed = false;
};

}  // namespace velorin::media
