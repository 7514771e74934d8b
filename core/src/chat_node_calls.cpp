// Calls: the node's side of a voice or video call. It keeps the one live call, carries
// the call messages over the peer's secure channel, runs the ring and connect time-outs
// on the injectable clock, settles busy and simultaneous calls, and writes the history
// notice when a call ends. Media is driven from outside through callEvents.

#include "app_log.h"
#include "chat_node.h"
#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "store.h"
#include "util/clock.h"
#include "util/detached.h"

#include <QPointer>
#include <QTimer>

namespace velorin {

namespace {

// How often the time-outs are looked at while one is waiting (ms).
constexpr int callCheckInterval = 500;

// Every send error is swallowed, so a detached end message never raises an error in its caller.
QCoro::Task<> sendIgnoringErrors(std::shared_ptr<SecureChannel> channel, Json message) {
    try {
        auto sendTask = channel->sendJson(message);
        co_await std::move(sendTask);
    } catch (...) {
        // The call has ended either way; the other side's time-outs cover a lost end.
    }
}

}  // namespace

// An ended call may still sit in currentCall. Callers here only ever get a call that is still
// live.
std::shared_ptr<CallSession> ChatNode::liveCall() const {
    if (currentCall && currentCall->live())
        return currentCall;
    return nullptr;
}

std::shared_ptr<SecureChannel> ChatNode::callChannel(const CallSession& call) const {
    // The peer is looked up on every call, so call messages follow a replacement connection
    // instead of sticking to the channel the call started on.
    const std::shared_ptr<PeerState> p = peerTable.find(call.peerId);
    if (!p || !p->channel || p->channel->closed())
        return nullptr;
    return p->channel;
}

QString ChatNode::callPeerName(const QString& peerId) const {
    // Names fall back in order: the own name for the own id, then the contact's name if set, then
    // the id's fingerprint.
    if (peerId == id())
        return name();
    const std::shared_ptr<PeerState> p = peerTable.find(peerId);
    if (p && !p->contact.name.isEmpty())
        return p->contact.name;
    return velorin::fingerprint(peerId);
}

void ChatNode::emitCallEvent(CallEvent event) {
    // Once streamsClosed is set, call events are dropped rather than emitted.
    if (!streamsClosed)
        emit callEvents(event);
}

// ---- time-outs ----

void ChatNode::armCallTimeout(const std::shared_ptr<CallSession>& call, bool forConnect) {
    // Each arming adds a separate deadline, so a call can hold both a ring and a connect deadline.
    // A stale one is harmless because checkCallTimeouts checks the call again.
    callDeadlines.push_back(
        {call, Clock::ms() + (forConnect ? connectTimeout : ringTimeout), forConnect});
    // The timer is created on first use and shared by all deadlines. It polls every
    // callCheckInterval ms, so a time-out fires up to about 500 ms after its deadline.
    if (!callTimer) {
        callTimer = std::make_unique<QTimer>();
        callTimer->setInterval(callCheckInterval);
        connect(callTimer.get(), &QTimer::timeout, this, &ChatNode::checkCallTimeouts);
    }
    if (!callTimer->isActive())
        callTimer->start();
}

void ChatNode::checkCallTimeouts() {
    // After a stop, pending deadlines are dropped without ending any call, and the timer is
    // stopped.
    if (stopped) {
        callDeadlines.clear();
        if (callTimer)
            callTimer->stop();
        return;
    }
    const qint64 now = Clock::ms();
    std::vector<CallDeadline> due;
    // Deadlines whose call object is gone are discarded, and due ones are moved to a separate
    // list. finishCall is not called inside erase_if, so callDeadlines is never changed while it
    // is being filtered.
    std::erase_if(callDeadlines, [&](const CallDeadline& deadline) {
        if (deadline.call.expired())
            return true;
        if (deadline.at > now)
            return false;
        due.push_back(deadline);
        return true;
    });
    // The timer runs only while deadlines are pending. armCallTimeout starts it again.
    if (callDeadlines.empty() && callTimer)
        callTimer->stop();
    // A stale time-out (its call ended or was replaced) does nothing.
    for (const CallDeadline& deadline : due) {
        const std::shared_ptr<CallSession> call = deadline.call.lock();
        if (!call || call != currentCall || !call->live())
            continue;
        // The ring deadline counts as missed only while nobody has answered. After accept or
        // answer the state is active, so it does nothing. The connect deadline fails the call only
        // if markCallConnected never set connectedAt.
        if (!deadline.connect &&
            (call->state == CallState::calling || call->state == CallState::ringing))
            finishCall(call, CallEndReason::missed, true);
        else if (deadline.connect && !call->connectedAt)
            finishCall(call, CallEndReason::failed, true);
    }
}

// ---- operations ----

QCoro::Task<std::shared_ptr<CallSession>> ChatNode::startCall(QString peerId, CallMedia media) {
    QPointer<ChatNode> self(this);
    // A call is not started while another call is live, to a blocked peer, to the own id or after
    // a stop. The empty pointer tells the caller that nothing was placed.
    if (stopped || liveCall() || isBlocked(peerId) || peerId == id())
        co_return std::shared_ptr<CallSession>();
    auto connectTask = ensureConnected(peerId);
    const std::shared_ptr<SecureChannel> channel = co_await std::move(connectTask);
    // The node may have been destroyed or stopped while the connection was being made, and a null
    // channel means the peer could not be reached.
    if (!self || stopped || !channel)
        co_return std::shared_ptr<CallSession>();
    // An offer that arrived while the connection was being made has taken the line:
    // the user is now asked about that call, and this one is not placed.
    if (liveCall() || isBlocked(peerId))
        co_return std::shared_ptr<CallSession>();
    // Placing a call keeps the peer as a contact.
    keepAsContact(peerId);

    auto call = std::make_shared<CallSession>();
    // A fresh cid identifies this call. Later messages count only when their cid and sender match
    // currentCall.
    call->cid = newUuid();
    call->peerId = peerId;
    call->media = media;
    call->incomingCall = false;
    call->state = CallState::calling;
    currentCall = call;
    AppLog::info(QStringLiteral("Gọi ") + callPeerName(peerId) + QStringLiteral(" (") +
                 toString(media) + QStringLiteral(")"));
    emitCallEvent({CallEventKind::started, *call, {}, {}, {}, {}});
    // The ring deadline ends the call as missed if it is still calling or ringing when the time
    // runs out.
    armCallTimeout(call, false);
    notify();
    co_return call;
}

QCoro::Task<> ChatNode::acceptCall() {
    const std::shared_ptr<CallSession> call = liveCall();
    // Only an incoming call can be accepted, since the ringing state is set only when an offer is
    // received.
    if (!call || call->state != CallState::ringing)
        co_return;
    call->state = CallState::active;
    emitCallEvent({CallEventKind::accepted, *call, {}, {}, {}, {}});
    // From here the connect deadline fails the call unless markCallConnected sets connectedAt in
    // time.
    armCallTimeout(call, true);
    notify();
}

QCoro::Task<> ChatNode::endCall(CallEndReason reason) {
    const std::shared_ptr<CallSession> call = liveCall();
    if (!call)
        co_return;
    // Hanging up on an incoming call that is still ringing is recorded and sent as declined.
    if (call->state == CallState::ringing && reason == CallEndReason::hangUp)
        reason = CallEndReason::declined;
    finishCall(call, reason, true);
}

QCoro::Task<> ChatNode::sendCallSignal(Json message) {
    QPointer<ChatNode> self(this);
    const std::shared_ptr<CallSession> call = liveCall();
    if (!call)
        co_return;
    const std::shared_ptr<SecureChannel> channel = callChannel(*call);
    // With no open channel the signal is dropped. A failed send is only logged and does not end
    // the call.
    if (!channel)
        co_return;
    try {
        auto sendTask = channel->sendJson(message);
        co_await std::move(sendTask);
    } catch (const std::exception& e) {
        AppLog::warn(QStringLiteral("Không gửi được tín hiệu cuộc gọi: ") + errorText(e));
    }
}

QCoro::Task<> ChatNode::sendCallState(bool camOn, bool micOn) {
    const std::shared_ptr<CallSession> call = liveCall();
    if (!call)
        co_return;
    auto sendTask = sendCallSignal(CallMessages::state(call->cid, micOn, camOn));
    co_await std::move(sendTask);
}

void ChatNode::markCallConnected() {
    const std::shared_ptr<CallSession> call = liveCall();
    if (!call)
        return;
    // The first connect time is kept, so a second connection leaves the call's connect time
    // unchanged.
    if (!call->connectedAt)
        call->connectedAt = Clock::ms();
    call->state = CallState::active;
    notify();
}

void ChatNode::finishCall(const std::shared_ptr<CallSession>& call, CallEndReason reason,
                          bool tellPeer) {
    // finishCall sets the state to ended before anything else, so a second finish of the same
    // call, from a time-out or a peer message, returns here.
    if (!call || !call->live())
        return;
    call->state = CallState::ended;
    call->endReason = reason;
    // tellPeer is false when the peer ended the call, so its own end message is not sent back to
    // it.
    if (tellPeer) {
        if (const std::shared_ptr<SecureChannel> channel = callChannel(*call))
            startDetached(sendIgnoringErrors(channel, CallMessages::end(call->cid, reason)), {});
    }
    emitCallEvent({CallEventKind::ended, *call, {}, {}, {}, {}});

    // Every finished call leaves a system notice in the conversation. It is outgoing for calls
    // this node placed and is already marked as delivered.
    ChatItem notice;
    notice.id = newUuid();
    notice.peer = call->peerId;
    notice.out = !call->incomingCall;
    notice.ts = Clock::ms();
    notice.text = callSummary(*call, !call->incomingCall);
    notice.status = MessageStatus::delivered;
    notice.system = true;
    addItem(notice);
    // Only an incoming call that never connected and ended as missed counts as unread and raises
    // an incoming notice.
    if (call->incomingCall && !call->connectedAt && reason == CallEndReason::missed) {
        unreadCounts[call->peerId] += 1;
        emitIncoming(notice);
    }

    // currentCall may already belong to a newer call, which must not be cleared.
    if (call == currentCall)
        currentCall.reset();
    AppLog::info(QStringLiteral("Kết thúc cuộc gọi: ") + toString(reason));
    notify();
}

// ---- incoming messages ----

QCoro::Task<> ChatNode::onCallMessage(std::shared_ptr<PeerState> p,
                                      std::shared_ptr<SecureChannel> channel, Json message) {
    QPointer<ChatNode> self(this);
    // Messages that fail CallMessages::isWellFormed are dropped before any field is read.
    if (!CallMessages::isWellFormed(message))
        co_return;
    const std::string type = message["t"].get<std::string>();
    const QString cid = qstr(message["cid"].get<std::string>());
    const QString senderId = p->contact.id;
    // A message is tied to the current call only when both its cid and its sender match. Messages
    // about any other call are ignored, except offers.
    const std::shared_ptr<CallSession> call =
        currentCall && currentCall->cid == cid && currentCall->peerId == senderId ? currentCall
                                                                                  : nullptr;

    if (type == "call-offer") {
        // A peer who may not reach this node gets a declined end, and no call session is created.
        if (!mayReachMeOver(*p, channel)) {
            AppLog::info(QStringLiteral("Từ chối cuộc gọi từ ") + velorin::fingerprint(senderId) +
                         QStringLiteral(": không được phép liên hệ"));
            auto refuse = channel->sendJson(CallMessages::end(cid, CallEndReason::declined));
            co_await std::move(refuse);
            co_return;
        }
        if (const std::shared_ptr<CallSession> live = liveCall()) {
            // Another live call makes this node answer busy. The exception is glare: this node is
            // calling the same sender and shouldYieldToIncomingCall says to give way. Then the
            // outgoing call ends as cancelled and the incoming call takes its place.
            if (live->state != CallState::calling || live->peerId != senderId ||
                !shouldYieldToIncomingCall(id(), senderId)) {
                auto busy = channel->sendJson(CallMessages::busy(cid));
                co_await std::move(busy);
                co_return;
            }
            finishCall(live, CallEndReason::cancelled, true);
        }
        auto incoming = std::make_shared<CallSession>();
        incoming->cid = cid;
        incoming->peerId = senderId;
        incoming->media = *mediaFromName(message["media"]);
        incoming->incomingCall = true;
        incoming->state = CallState::ringing;
        // The incoming call takes the line before the ring is sent, so an offer that arrives
        // during the await gets busy.
        currentCall = incoming;
        try {
            auto ring = channel->sendJson(CallMessages::ring(cid));
            co_await std::move(ring);
        } catch (const std::exception&) {
            // The channel is going down; losing it ends the call as failed.
        }
        if (!self || stopped)
            co_return;
        AppLog::info(callPeerName(senderId) + QStringLiteral(" đang gọi (") +
                     toString(incoming->media) + QStringLiteral(")"));
        // The call may have ended while the ring went out; then the ended event has
        // been emitted already and nothing more is said about it.
        if (!incoming->live())
            co_return;
        emitCallEvent({CallEventKind::incoming,
                       *incoming,
                       qstr(message["sdp"].get<std::string>()),
                       {},
                       {},
                       {}});
        // Until the user accepts, the ring deadline turns the call into a missed one.
        armCallTimeout(incoming, false);
        notify();
        co_return;
    }

    if (!call)
        co_return;
    if (type == "call-answer") {
        // An answer counts only for this node's own call that is still in the calling state. A
        // repeated or stray answer is ignored.
        if (!call->incomingCall && call->state == CallState::calling) {
            call->state = CallState::active;
            armCallTimeout(call, true);
            emitCallEvent({CallEventKind::answered,
                           *call,
                           qstr(message["sdp"].get<std::string>()),
                           {},
                           {},
                           {}});
            notify();
        }
    } else if (type == "call-ice") {
        if (call->live()) {
            const std::optional<QString> mid = json::optString(message, "mid");
            std::optional<int> idx;
            // idx is taken only when it is an integer. Otherwise the candidate event carries no
            // index.
            if (const auto it = message.find("idx"); it != message.end() && it->is_number_integer())
                idx = it->get<int>();
            emitCallEvent({CallEventKind::candidate,
                           *call,
                           {},
                           qstr(message["cand"].get<std::string>()),
                           mid,
                           idx});
        }
    } else if (type == "call-state") {
        if (call->live()) {
            call->peerMic = message["mic"].get<bool>();
            call->peerCam = message["cam"].get<bool>();
            emitCallEvent({CallEventKind::peerState, *call, {}, {}, {}, {}});
            notify();
        }
    } else if (type == "call-ring") {
        // A ring only raises an event for an outgoing call and does not change its state.
        if (!call->incomingCall && call->live()) {
            emitCallEvent({CallEventKind::ringing, *call, {}, {}, {}, {}});
            notify();
        }
    } else if (type == "call-busy") {
        // Busy and end come from the peer, so finishCall does not send an end message back.
        finishCall(call, CallEndReason::busy, false);
    } else if (type == "call-end") {
        const auto why = message.find("why");
        // A missing "why" is passed on as a null value for reasonFromName to map.
        finishCall(call, reasonFromName(why == message.end() ? Json() : *why), false);
    }
}

void ChatNode::endCallOnPeerLost(const QString& peerId) {
    const std::shared_ptr<CallSession> call = liveCall();
    if (!call || call->peerId != peerId)
        return;
    // A replacement connection that is still open carries the call on.
    if (callChannel(*call))
        return;
    finishCall(call, CallEndReason::failed, false);
}

QCoro::Task<> ChatNode::declineCallWith(QString peerId) {
    const std::shared_ptr<CallSession> call = liveCall();
    // The call is declined only when it is with this peer, and the peer is told.
    if (call && call->peerId == peerId)
        finishCall(call, CallEndReason::declined, true);
    co_return;
}

}  // namespace velorin
