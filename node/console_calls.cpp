// The console's call commands (call, answer, decline, hangup, mic, cam on|off|switch) and
// its call events: "call" for each step of a call, "call-connected" once media flows,
// "call-peer" when the other party turns its microphone or camera on or off,
// "call-ended" with the reason and the history notice, "call-error" when a call could
// not be placed or set up, and "call-media" with the media counters every second while
// a call is live (so that scripts can see media flow).

#include "node_console.h"

#include "chat_node.h"
#include "identity.h"

namespace velorin {

namespace {

// Runs the call commands against the call manager `calls` and turns its signals into console
// events. runCallCommand checks the live call before awaiting startCall, accept, decline or
// hangUp, then answers with callJson or the mic and camera flags. onCallEvent and onCallChanged
// write the step, peer, connected, ended and error events; callConnectedShown and callErrorShown
// keep these from repeating. The first step event of a call creates mediaTimer, which calls
// reportMedia every mediaReportInterval milliseconds until the ended event resets it.
constexpr int mediaReportInterval = 1000;  // ms

}  // namespace

// calls may be empty here, so it is checked before being disposed.
NodeConsole::~NodeConsole() {
    if (calls)
        calls->dispose();
}

bool NodeConsole::isCallCommand(const Command& command) {
    static const QStringList names{"call", "answer", "hangup", "mic", "cam"};
    // "decline" without arguments is about the call; with PEER FILE about a file.
    return names.contains(command.name) || (command.name == "decline" && command.args.isEmpty());
}

// Gives JSON null when calls holds no call. In the object, mic and cam are this node's own, and
// peerMic and peerCam are the other side's.
Json NodeConsole::callJson() const {
    const std::shared_ptr<CallSession> call = calls->call();
    if (!call)
        return nullptr;
    Json j = Json::object();
    j["cid"] = ustr(call->cid);
    j["peer"] = brief(call->peerId);
    j["media"] = ustr(toString(call->media));
    j["incoming"] = call->incomingCall;
    j["state"] = ustr(toString(call->state));
    j["connected"] = call->connectedAt.has_value();
    j["mic"] = calls->micOn();
    j["cam"] = calls->camOn();
    j["peerMic"] = call->peerMic;
    j["peerCam"] = call->peerCam;
    return j;
}

QCoro::Task<Json> NodeConsole::runCallCommand(const Command& command) {
    // self lets a branch notice, after an await, that the console was destroyed, and return an
    // empty object instead.
    QPointer<NodeConsole> self(this);
    const QString& name = command.name;
    // live stays empty unless calls->inCall(), so a call object held while not in a call counts as
    // no call.
    const std::shared_ptr<CallSession> live = calls->inCall() ? calls->call() : nullptr;

    if (name == "call") {
        const QString peerId = resolvePeer(command.arg("peer"));
        if (peerId == node.id())
            throw CommandError(QStringLiteral("cannot call this node itself"));
        // The media name is trimmed and lower-cased before lookup. An unknown name gives no value
        // and the error below.
        const auto media = mediaFromName(ustr(command.arg("media").trimmed().toLower()));
        if (!media)
            throw CommandError(QStringLiteral("call: MEDIA must be audio or video"));
        // Checked after peer and media, so argument errors are reported first.
        if (live)
            throw CommandError(QStringLiteral("already in a call"));
        auto starting = calls->startCall(peerId, *media);
        co_await std::move(starting);
        if (!self)
            co_return Json::object();
        // startCall is judged by the state afterwards. No call, or a call with another peer, means
        // it was not placed; the manager's callError text is used when there is one.
        if (!calls->inCall() || calls->peerId() != peerId)
            throw CommandError(calls->callError().isEmpty()
                                   ? QStringLiteral("the call was not placed")
                                   : calls->callError());
        co_return Json{{"call", callJson()}};
    }

    // Every remaining command needs a live call.
    if (!live)
        throw CommandError(QStringLiteral("no call"));
    // Both need the call to be ringing. The answer shows the call as it is after accept or
    // decline.
    if (name == "answer" || name == "decline") {
        if (live->state != CallState::ringing)
            throw CommandError(QStringLiteral("no incoming call is ringing"));
        auto acting = name == "answer" ? calls->accept() : calls->decline();
        co_await std::move(acting);
        if (!self)
            co_return Json::object();
        co_return Json{{"call", callJson()}};
    }
    if (name == "hangup") {
        // The cid is copied before hanging up, because only the id is reported back.
        const QString cid = live->cid;
        auto ending = calls->hangUp();
        co_await std::move(ending);
        co_return Json{{"cid", ustr(cid)}};
    }
    // cam is refused for audio calls before its state is read, so "cam switch" on an audio call
    // gives this error too.
    if (name == "cam" && live->media != CallMedia::video)
        throw CommandError(QStringLiteral("not a video call"));
    if (name == "cam" && command.arg("state").trimmed().toLower() == "switch")
        co_return switchCamera();
    // mic / cam on|off
    bool on = false;
    // switchedOn's message lists only on and off. For cam it is replaced by one that includes
    // switch, while a mic error passes unchanged.
    try {
        on = switchedOn(command);
    } catch (const CommandError&) {
        if (name == "cam")
            throw CommandError(QStringLiteral("cam: STATE must be on, off or switch"));
        throw;
    }
    // toggle is called only when the current state differs, so asking for the state already set
    // changes nothing.
    if (name == "mic" && calls->micOn() != on)
        calls->toggleMic();
    if (name == "cam" && calls->camOn() != on)
        calls->toggleCamera();
    co_return Json{{"mic", calls->micOn()}, {"cam", calls->camOn()}};
}

Json NodeConsole::switchCamera() {
    // The camera count is for the current source mode. When the switch fails, it decides the
    // message: a count of 1 gives the single-camera text, and 2 or more gives the could-not-open
    // text.
    const bool switched = calls->switchCamera();
    const qsizetype cameras = media::cameras(calls->sourceMode()).size();
    Json a = Json::object();
    a["camera"] = ustr(calls->camera());
    a["cameras"] = cameras;
    a["switched"] = switched;
    if (!switched)
        a["message"] = cameras < 2
                           ? "this machine has only one camera"
                           : "the next camera could not be opened; the call keeps its camera";
    a["mic"] = calls->micOn();
    a["cam"] = calls->camOn();
    return a;
}

void NodeConsole::onCallEvent(const CallEvent& event) {
    const CallSession& call = event.call;
    Json e = Json::object();
    // candidate events produce nothing, and peerState and ended have their own events. Every other
    // kind becomes a "call" event named by its step.
    switch (event.kind) {
        case CallEventKind::candidate:
            return;
        case CallEventKind::peerState:
            e["event"] = "call-peer";
            e["cid"] = ustr(call.cid);
            e["mic"] = call.peerMic;
            e["cam"] = call.peerCam;
            out.event(e);
            return;
        case CallEventKind::ended: {
            // One last media report is written before the timer stops, so the final counters are
            // seen. Clearing callConnectedShown lets the next call announce its connection.
            reportMedia();
            mediaTimer.reset();
            callConnectedShown = false;
            e["event"] = "call-ended";
            e["cid"] = ustr(call.cid);
            e["peer"] = brief(call.peerId);
            // A call that ended without a recorded reason is reported as hangUp.
            e["reason"] = ustr(toString(call.endReason.value_or(CallEndReason::hangUp)));
            // The second argument is true for a call this node placed.
            e["summary"] = ustr(callSummary(call, !call.incomingCall));
            e["duration"] = call.duration();
            out.event(e);
            return;
        }
        default:
            break;
    }
    e["event"] = "call";
    e["step"] = ustr(toString(event.kind));
    e["cid"] = ustr(call.cid);
    e["peer"] = brief(call.peerId);
    e["media"] = ustr(toString(call.media));
    e["incoming"] = call.incomingCall;
    e["state"] = ustr(toString(call.state));
    out.event(e);
    // The timer is created once per call, at its first step event; the ended event resets it.
    if (!mediaTimer) {
        mediaTimer = std::make_unique<QTimer>();
        mediaTimer->setInterval(mediaReportInterval);
        connect(mediaTimer.get(), &QTimer::timeout, this, &NodeConsole::reportMedia);
        mediaTimer->start();
    }
}

void NodeConsole::onCallChanged() {
    // call-connected is shown once per call, because callConnectedShown is cleared only when the
    // call ends.
    if (calls->connected() && !callConnectedShown) {
        callConnectedShown = true;
        Json e = Json::object();
        e["event"] = "call-connected";
        e["cid"] = ustr(calls->call()->cid);
        e["peer"] = brief(calls->peerId());
        out.event(e);
    }
    // Every change of the error text is recorded, but only a non-empty one is reported. Clearing
    // the error is silent, and the same error is never repeated.
    if (calls->callError() != callErrorShown) {
        callErrorShown = calls->callError();
        if (!callErrorShown.isEmpty())
            out.event(Json{{"event", "call-error"}, {"error", ustr(callErrorShown)}});
    }
}

void NodeConsole::reportMedia() {
    // Nothing is reported when there is neither a peer connection nor a local stream. When only
    // one exists, cid or state may still be null.
    if (!calls->peerConnection() && !calls->localStream())
        return;
    Json e = Json::object();
    e["event"] = "call-media";
    e["cid"] = calls->call() ? Json(ustr(calls->call()->cid)) : Json(nullptr);
    e["state"] = calls->peerConnection()
                     ? Json(ustr(media::toString(calls->peerConnection()->state())))
                     : Json(nullptr);
    e["localFrames"] = calls->localFrames();
    e["remoteFrames"] = calls->remoteFrames();
    e["remoteAudio"] = calls->remoteAudioBuffers();
    e["remoteVideo"] = calls->remoteVideo();
    out.event(e);
}

}  // namespace velorin
