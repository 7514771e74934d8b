/*
 * Drives one call's media from the call events a ChatNode emits. Every event is queued on
 * eventChain, so each handle step runs only after the previous one has finished; handle wraps
 * handleSteps and, on an exception, logs it, ends the call as failed and tears down. The calling
 * side prepares a peer connection and local media on "started", then creates, sets and sends an
 * offer; the called side stores the offer on "incoming" and does the matching answer work on
 * "accepted". Remote candidates are buffered until a remote description exists. Connection states
 * end the call on failure, or after a grace period of staying disconnected, and teardown releases
 * the connection before the capture stream.
 */
#include "call_controller.h"

#include "app_log.h"
#include "chat_node.h"
#include "gst_support.h"
#include "util/detached.h"

#include <QCoro/QCoroFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace velorin::media {

namespace {

// The label used for every setup failure logged below.
const QString setupFailedLog = QStringLiteral("Lỗi khi dựng cuộc gọi");
// The user-facing error set whenever setup fails.
const QString setupFailedText = QStringLiteral("Không thiết lập được cuộc gọi");
// The error set when node.startCall yields no session.
const QString notReachableText = QStringLiteral("Không gọi được: máy bên kia hiện không kết nối");

// The stack's "get user media": the capture is built, then its devices are opened off
// the event loop (a camera can take a moment to answer).
QCoro::Task<std::unique_ptr<LocalStream>> openLocalMedia(SourceMode mode,
                                                         MediaConstraints constraints) {
    std::unique_ptr<LocalStream> stream = LocalStream::open(mode, constraints);
    GstElement* bin = stream->bin();
    // Switching the capture to READY can block, so it runs on a pool thread while the awaiting
    // coroutine lets the event loop keep going.
    QFuture<GstStateChangeReturn> opening =
        QtConcurrent::run([bin] { return gst_element_set_state(bin, GST_STATE_READY); });
    const GstStateChangeReturn result = co_await opening;
    // Only an outright failure throws; any other result returns the stream.
    if (result == GST_STATE_CHANGE_FAILURE)
        throw MediaError(QStringLiteral("The microphone or camera could not be opened"));
    co_return stream;
}

}  // namespace

CallController::CallController(ChatNode& node, Options opts, QObject* parent)
    : QObject(parent), node(node), nodeAlive(&node), options(std::move(opts)) {
    // Defaults are filled only when the caller gave no function: real device capture, and the
    // node's bridge ICE servers, or an empty list when the node has no bridge.
    if (!options.openMedia)
        options.openMedia = openLocalMedia;
    if (!options.iceServers) {
        ChatNode* n = &node;
        options.iceServers = [n] {
            return n->bridge ? n->bridge->iceServers() : std::vector<Json>();
        };
    }
    // The sink is empty, so an exception escaping queueEvent is dropped by runReportingFailure;
    // handle already turns std::exception failures into an ended call.
    subscription = connect(&node, &ChatNode::callEvents, this, [this](const CallEvent& event) {
        startDetached(queueEvent(event), {});
    });
}

QCoro::Task<> CallController::queueEvent(CallEvent event) {
    QPointer<CallController> self(this);
    // The step may run after the controller is destroyed, since the chain's state outlives the
    // queue; the QPointer check then yields a task that does nothing. The event is captured by
    // value for the same reason.
    auto step = eventChain.run([self, event]() -> QCoro::Task<> {
        if (!self)
            return skipEvent();
        return self->handle(event);
    });
    co_await std::move(step);
}

QCoro::Task<> CallController::skipEvent() {
    co_return;
}

CallController::~CallController() {
    dispose();
}

// ---- views ----

std::shared_ptr<CallSession> CallController::call() const {
    // Goes through nodeAlive, so nothing reads the node once that guard tests false.
    return nodeAlive ? node.currentCall : nullptr;
}

bool CallController::inCall() const {
    const auto c = call();
    return c && c->state != CallState::ended;
}

bool CallController::isVideo() const {
    const auto c = call();
    return c && c->media == CallMedia::video;
}

QString CallController::stateName() const {
    const auto c = call();
    return c ? toString(c->state) : QString();
}

QString CallController::peerId() const {
    const auto c = call();
    return c ? c->peerId : QString();
}

bool CallController::incoming() const {
    const auto c = call();
    return c && c->incomingCall;
}

bool CallController::connected() const {
    const auto c = call();
    return c && c->connectedAt.has_value();
}

bool CallController::peerMicOn() const {
    const auto c = call();
    // With no call, the peer's microphone and camera are reported as on.
    return c ? c->peerMic : true;
}

bool CallController::peerCameraOn() const {
    const auto c = call();
    return c ? c->peerCam : true;
}

quint64 CallController::localFrames() const {
    return stream && stream->preview() ? stream->preview()->delivered() : 0;
}

quint64 CallController::remoteFrames() const {
    return pc ? pc->remoteVideo()->delivered() : 0;
}

quint64 CallController::remoteAudioBuffers() const {
    return pc ? pc->remoteAudioBuffers() : 0;
}

// ---- actions ----

QCoro::Task<bool> CallController::ensurePermissions() {
    // Always completes with true, so startCall and accept take their granted path.
    co_return true;
}

QCoro::Task<> CallController::startCall(QString peerId, CallMedia media) {
    QPointer<CallController> self(this);
    // Checked again after each await, since a call may have started or the controller gone away
    // meanwhile.
    if (inCall() || disposed)
        co_return;
    error.reset();
    auto permissions = ensurePermissions();
    const bool granted = co_await std::move(permissions);
    if (!self || !granted || inCall() || !nodeAlive)
        co_return;
    auto starting = node.startCall(peerId, media);
    const std::shared_ptr<CallSession> started = co_await std::move(starting);
    if (!self)
        co_return;
    // A null session from the node means the peer could not be reached; nothing else reports it
    // here.
    if (!started) {
        error = notReachableText;
        emit changed();
    }
}

QCoro::Task<> CallController::accept() {
    QPointer<CallController> self(this);
    const auto c = call();
    // Only a ringing call can be accepted, so a second accept on the same call does nothing.
    if (!c || c->state != CallState::ringing)
        co_return;
    auto permissions = ensurePermissions();
    const bool granted = co_await std::move(permissions);
    if (!self || !nodeAlive)
        co_return;
    if (granted) {
        auto accepting = node.acceptCall();
        co_await std::move(accepting);
    } else {
        auto ending = node.endCall(CallEndReason::failed);
        co_await std::move(ending);
    }
}

QCoro::Task<> CallController::decline() {
    auto ending = endThroughNode(CallEndReason::declined);
    co_await std::move(ending);
}

QCoro::Task<> CallController::hangUp() {
    auto ending = endThroughNode(CallEndReason::hangUp);
    co_await std::move(ending);
}

QCoro::Task<> CallController::endThroughNode(CallEndReason reason) {
    // The shared ending path; it does nothing once the node guard is false.
    if (!nodeAlive)
        co_return;
    auto ending = node.endCall(reason);
    co_await std::move(ending);
}

void CallController::tellPeerState() {
    // Sends the current camera and microphone flags, with the label passed to startGuarded.
    if (nodeAlive)
        node.startGuarded(QStringLiteral("gửi trạng thái cuộc gọi"), node.sendCallState(cam, mic));
}

void CallController::toggleMic() {
    // The flag flips even with no stream; prepare sets it back to on for the next call.
    mic = !mic;
    if (stream) {
        for (LocalStream::Track* track : stream->audioTracks())
            stream->setEnabled(*track, mic);
    }
    tellPeerState();
    emit changed();
}

void CallController::toggleCamera() {
    cam = !cam;
    if (stream) {
        for (LocalStream::Track* track : stream->videoTracks())
            stream->setEnabled(*track, cam);
    }
    tellPeerState();
    emit changed();
}

bool CallController::switchCamera() {
    // Gives false when there is no stream, no video track, or the stream refuses to switch, and
    // emits changed only on success.
    if (!stream || stream->videoTracks().empty() || !stream->switchCamera())
        return false;
    emit changed();
    return true;
}

QString CallController::camera() const {
    return stream && !stream->videoTracks().empty() ? stream->camera() : QString();
}

void CallController::dispose() {
    // Runs once. Node events are cut first so no new step is queued, then the per-call state is
    // torn down, and finally every receiver of changed is dropped so emits from coroutines still
    // running reach nobody.
    if (disposed)
        return;
    disposed = true;
    disconnect(subscription);
    cancelDisconnectTimer();
    teardown();
    if (renderersReady) {
        local.dispose();
        remote.dispose();
        renderersReady = false;
    }
    disconnect(this, &CallController::changed, nullptr, nullptr);
}

// ---- event handling ----

bool CallController::stillCurrent(const QString& cid) const {
    const auto c = call();
    // Used after each await to drop work for a call that has ended or been replaced by another
    // cid, or for a disposed controller.
    return !disposed && c && c->state != CallState::ended && c->cid == cid;
}

QCoro::Task<> CallController::handle(CallEvent event) {
    QPointer<CallController> self(this);
    QString failure;
    try {
        auto steps = handleSteps(std::move(event));
        co_await std::move(steps);
    } catch (const std::exception& e) {
        failure = errorText(e);
        // An exception with empty text would look like success, so it is given a text; exceptions
        // not derived from std::exception are not caught here.
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    if (!self || failure.isEmpty())
        co_return;
    // Failure path: log, show the setup error, end the call as failed, then tear down if the
    // controller still exists after that await.
    AppLog::error(setupFailedLog, failure);
    error = setupFailedText;
    auto ending = endThroughNode(CallEndReason::failed);
    co_await std::move(ending);
    if (!self)
        co_return;
    teardown();
    emit changed();
}

QCoro::Task<> CallController::handleSteps(CallEvent event) {
    QPointer<CallController> self(this);
    // Copied up front because the session is checked against this cid after every await.
    const QString cid = event.call.cid;
    switch (event.kind) {
        case CallEventKind::started: {
            auto preparing = prepare(event.call);
            const bool ready = co_await std::move(preparing);
            // prepare yields false when the call moved on, the controller went away, or another
            // prepare replaced the connection.
            if (!self || !ready || !pc)
                co_return;
            auto creating = pc->createOffer();
            const QString offer = co_await std::move(creating);
            if (!self || !pc || !stillCurrent(cid))
                co_return;
            auto setting = pc->setLocalDescription(QStringLiteral("offer"), offer);
            co_await std::move(setting);
            if (!self || !stillCurrent(cid))
                co_return;
            // The offer is sent only after it has been set as the local description.
            auto sending = node.sendCallSignal(CallMessages::offer(cid, event.call.media, offer));
            co_await std::move(sending);
            break;
        }
        case CallEventKind::incoming:
            // The offer waits here until the user accepts.
            pendingOffer = event.sdp;
            break;
        case CallEventKind::ringing:
        case CallEventKind::peerState:
            break;
        case CallEventKind::answered: {
            // An answer with no connection cannot be applied, so the call is ended as failed.
            if (!pc) {
                auto ending = endThroughNode(CallEndReason::failed);
                co_await std::move(ending);
                co_return;
            }
            auto setting =
                pc->setRemoteDescription(QStringLiteral("answer"), event.sdp.value_or(QString()));
            co_await std::move(setting);
            if (!self)
                co_return;
            // Candidates that arrived before the answer are applied now that a remote description
            // exists.
            drainCandidates();
            break;
        }
        case CallEventKind::accepted: {
            // An accept without a stored offer has nothing to answer, so the call ends as failed.
            if (!pendingOffer) {
                auto ending = endThroughNode(CallEndReason::failed);
                co_await std::move(ending);
                co_return;
            }
            const QString offer = *pendingOffer;
            auto preparing = prepare(event.call);
            const bool ready = co_await std::move(preparing);
            if (!self || !ready || !pc)
                co_return;
            auto settingRemote = pc->setRemoteDescription(QStringLiteral("offer"), offer);
            co_await std::move(settingRemote);
            if (!self || !pc)
                co_return;
            // Buffered candidates are applied once the remote offer is set, before the answer is
            // created.
            drainCandidates();
            auto creating = pc->createAnswer();
            const QString answer = co_await std::move(creating);
            if (!self || !pc || !stillCurrent(cid))
                co_return;
            auto settingLocal = pc->setLocalDescription(QStringLiteral("answer"), answer);
            co_await std::move(settingLocal);
            if (!self || !stillCurrent(cid))
                co_return;
            auto sending = node.sendCallSignal(CallMessages::answer(cid, answer));
            co_await std::move(sending);
            break;
        }
        case CallEventKind::candidate: {
            Candidate candidate{event.cand.value_or(QString()), event.mid, event.idx};
            // A candidate can be added only after a remote description is set; until then up to
            // maxPendingCandidates are buffered and any beyond that are dropped.
            if (pc && pc->hasRemoteDescription()) {
                pc->addIceCandidate(candidate.cand, candidate.mid, candidate.idx);
                ++candidatesAdded;
            } else if (int(pendingCandidates.size()) < maxPendingCandidates) {
                pendingCandidates.push_back(std::move(candidate));
            }
            break;
        }
        case CallEventKind::ended:
            // teardown runs directly; the call session itself is ended by the node.
            teardown();
            break;
    }
    // Every event that completes without an exception emits changed, including those that do
    // nothing else.
    if (self)
        emit changed();
}

// Builds the connection, opens local media and wires them together. Between the await on openMedia
// and its end, three outcomes return false: the controller is gone, the call is no longer current,
// or pc has been replaced by another prepare.
QCoro::Task<bool> CallController::prepare(CallSession session) {
    QPointer<CallController> self(this);
    ensureRenderers();
    auto connection =
        std::make_unique<PeerConnection>(currentIceServers(), options.mode, options.relayOnly);
    // The connection is built before this check, so a call already gone still costs one
    // construction, which is closed at once.
    if (!stillCurrent(session.cid)) {
        connection->close();
        co_return false;
    }
    pc = std::move(connection);
    PeerConnection* made = pc.get();

    MediaConstraints constraints;
    constraints.audio = true;
    constraints.video = session.media == CallMedia::video;
    auto opening = options.openMedia(options.mode, constraints);
    std::unique_ptr<LocalStream> opened = co_await std::move(opening);
    if (!self) {
        if (opened)
            opened->stop();
        co_return false;
    }
    if (!opened)
        throw MediaError(QStringLiteral("No local media"));
    if (!stillCurrent(session.cid)) {
        made->close();
        // pc is reset only if it still holds the connection made here, so a newer one is left
        // alone.
        if (pc.get() == made)
            pc.reset();
        opened->stop();
        opened.reset();
        co_return false;
    }
    // Another prepare replaced the connection during the await, so this stream is not attached.
    if (pc.get() != made)
        co_return false;
    stream = std::move(opened);
    local.setSource(stream->preview());
    // Each new call starts with the microphone on and the camera on only for a video call,
    // matching the tracks just opened.
    mic = true;
    cam = session.media == CallMedia::video;
    pc->addStream(*stream);
    // Signals are connected only after the connection and stream are committed, so handlers never
    // see a connection that was given up.
    connect(made, &PeerConnection::iceCandidate, this, &CallController::onLocalCandidate);
    connect(made, &PeerConnection::remoteTrack, this, &CallController::onRemoteTrack);
    connect(made, &PeerConnection::stateChanged, this, &CallController::onConnectionState);
    // A connection failure reports the setup error and ends the call through the node, without
    // awaiting it.
    connect(made, &PeerConnection::failure, this, [this](const QString& text) {
        AppLog::error(setupFailedLog, text);
        error = setupFailedText;
        node.startGuarded(setupFailedLog, endThroughNode(CallEndReason::failed));
        emit changed();
    });
    co_return true;
}

void CallController::ensureRenderers() {
    // Renderers are set up once and survive teardown; only dispose releases them.
    if (renderersReady)
        return;
    local.initialize();
    remote.initialize();
    renderersReady = true;
}

std::vector<Json> CallController::currentIceServers() const {
    return options.iceServers ? options.iceServers() : std::vector<Json>();
}

void CallController::drainCandidates() {
    if (!pc)
        return;
    // Each buffered candidate counts in candidatesAdded, like a direct add.
    for (const Candidate& candidate : pendingCandidates) {
        pc->addIceCandidate(candidate.cand, candidate.mid, candidate.idx);
        ++candidatesAdded;
    }
    pendingCandidates.clear();
}

void CallController::onLocalCandidate(const QString& cand, const QString& mid, int idx) {
    const auto c = call();
    // An empty candidate text is not sent; an empty mid and a negative index are sent as absent
    // fields.
    if (!c || cand.isEmpty() || !nodeAlive)
        return;
    node.startGuarded(QStringLiteral("gửi tín hiệu cuộc gọi"),
                      node.sendCallSignal(CallMessages::ice(
                          c->cid, cand, mid.isEmpty() ? std::nullopt : std::optional<QString>(mid),
                          idx < 0 ? std::nullopt : std::optional<int>(idx))));
}

void CallController::onRemoteTrack(const QString& kind) {
    if (!pc)
        return;
    // Only a video track feeds the remote renderer; any other kind just emits changed.
    if (kind == QLatin1String("video")) {
        remote.setSource(pc->remoteVideo());
        hasRemoteVideo = true;
    }
    emit changed();
}

void CallController::cancelDisconnectTimer() {
    if (disconnectTimer) {
        disconnectTimer->stop();
        disconnectTimer.reset();
    }
}

void CallController::onConnectionState(PeerConnection::State state) {
    // Remembered so the grace timer can tell whether the connection is still disconnected when it
    // fires.
    lastState = state;
    switch (state) {
        case PeerConnection::State::closed:
        case PeerConnection::State::failed:
            // Closed and failed both end the call as failed at once, without a grace period.
            node.startGuarded(setupFailedLog, endThroughNode(CallEndReason::failed));
            break;
        case PeerConnection::State::disconnected: {
            // Each new disconnected state restarts the grace timer; it ends the call only if,
            // after options.disconnectGrace, there is still a connection and no other state has
            // arrived.
            cancelDisconnectTimer();
            disconnectTimer = std::make_unique<QTimer>();
            disconnectTimer->setSingleShot(true);
            connect(disconnectTimer.get(), &QTimer::timeout, this, [this] {
                if (pc && lastState == PeerConnection::State::disconnected)
                    node.startGuarded(setupFailedLog, endThroughNode(CallEndReason::failed));
            });
            disconnectTimer->start(options.disconnectGrace);
            break;
        }
        case PeerConnection::State::connected:
            // Reaching connected cancels a pending grace timer, marks the call connected on the
            // node and sends our microphone and camera state.
            cancelDisconnectTimer();
            if (nodeAlive)
                node.markCallConnected();
            tellPeerState();
            emit changed();
            break;
        case PeerConnection::State::fresh:
        case PeerConnection::State::connecting:
            cancelDisconnectTimer();
            break;
    }
}

void CallController::teardown() {
    cancelDisconnectTimer();
    // Resets all per-call state so the next call starts clean; the renderers stay initialized but
    // lose their sources.
    lastState = PeerConnection::State::fresh;
    pendingOffer.reset();
    pendingCandidates.clear();
    hasRemoteVideo = false;
    if (renderersReady) {
        local.setSource(nullptr);
        remote.setSource(nullptr);
    }
    // The connection goes first: stopping its pipeline releases the capture threads that
    // webrtcbin holds until negotiation ends, which a stream stopped on its own would
    // wait for.
    if (pc) {
        // The controller's handlers are detached before closing, so the close does not trigger
        // them.
        pc->disconnect(this);
        pc->close();
        pc.reset();
    }
    if (stream) {
        stream->stop();
        stream.reset();
    }
}

}  // namespace velorin::media
