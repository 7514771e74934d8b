/*
 * Builds one call's pipeline around a webrtcbin element and turns its C callbacks into Qt signals.
 * The constructor sets the ICE policy and servers, wires each callback with its own heap copy of a
 * shared Anchor pointer, and starts the pipeline. After that, addStream links local tracks, and
 * create, setDescription and addIceCandidate drive the offer/answer exchange, the first two as
 * coroutines. Streaming-thread notifications pass through Anchor::post, which checks the owner
 * under the anchor's lock and hops to the Qt thread. Remote pads are handled on the streaming
 * thread itself by onRemotePad. close clears the anchor's owner before stopping the pipeline, so
 * later callbacks find nobody to call.
 */
#include "peer_connection.h"

#include "gst_support.h"

#include <QPointer>

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <mutex>

namespace velorin::media {

// What the stack's threads hold on to: the connection while it exists. Once it is
// gone (or closing), notifications are dropped here instead of reaching a dead object.
struct PeerConnection::Anchor {
    // Guards `owner` so that close cannot clear it while a streaming thread is reading it.
    std::mutex lock;
    // Set by the constructor and cleared by close; while it is null, every notification is
    // dropped.
    PeerConnection* owner = nullptr;

    // Runs `work` on the Qt thread with the connection, if it is still there then.
    void post(std::function<void(PeerConnection&)> work) {
        // The lock is held across postToQt so that close, which takes the same lock to clear
        // `owner`, cannot finish between the check and the post.
        std::lock_guard guard(lock);
        if (!owner)
            return;
        // The QPointer is checked again on the Qt thread: the object may be destroyed after
        // posting, and the isClosed test also drops work that was queued just before close.
        QPointer<PeerConnection> target(owner);
        postToQt(owner, [target, work = std::move(work)] {
            if (target && !target->isClosed)
                work(*target);
        });
    }
};

using Anchor = PeerConnection::Anchor;

// The C callbacks of the pipeline, with access to the connection's internals.
struct PeerCallbacks {
    // Runs on a streaming thread. The values are copied into the lambda because it runs later on
    // the Qt thread; `mid` stays empty when no transceiver exists at `index`.
    static void onIceCandidate(GstElement* webrtc, guint index, gchar* candidate, gpointer data) {
        const QString line = QString::fromUtf8(candidate ? candidate : "");
        QString mid;
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        // The code treats the returned transceiver as an owned reference and releases it below.
        g_signal_emit_by_name(webrtc, "get-transceiver", gint(index), &transceiver);
        if (transceiver) {
            gchar* text = nullptr;
            // A string property read with g_object_get is a copy owned by the caller, hence the
            // g_free.
            g_object_get(transceiver, "mid", &text, nullptr);
            if (text)
                mid = QString::fromUtf8(text);
            g_free(text);
            gst_object_unref(transceiver);
        }
        (*static_cast<std::shared_ptr<Anchor>*>(data))
            ->post([line, mid, index](PeerConnection& pc) {
                emit pc.iceCandidate(line, mid, int(index));
            });
    }

    static void onState(GstElement* webrtc, GParamSpec*, gpointer data) {
        // Stays NEW if the property cannot be read, which maps to State::fresh.
        GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &raw, nullptr);
        PeerConnection::State state = PeerConnection::State::fresh;
        switch (raw) {
            case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
                state = PeerConnection::State::fresh;
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
                state = PeerConnection::State::connecting;
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
                state = PeerConnection::State::connected;
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
                state = PeerConnection::State::disconnected;
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
                state = PeerConnection::State::failed;
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
                state = PeerConnection::State::closed;
                break;
        }
        (*static_cast<std::shared_ptr<Anchor>*>(data))->post([state](PeerConnection& pc) {
            // Duplicates are filtered on the Qt thread, so `current` is only written there and
            // stateChanged fires only on a real change.
            if (pc.current == state)
                return;
            pc.current = state;
            emit pc.stateChanged(state);
        });
    }

    static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
        // Only source pads carry the other party's media into the pipeline.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        auto& anchor = *static_cast<std::shared_ptr<Anchor>*>(data);
        // The pipeline is changed right here, on the streaming thread that brought the
        // pad, so that no packet is lost; the owner outlives its pipeline's threads.
        PeerConnection* owner = nullptr;
        {
            // The owner is copied under the lock, and onRemotePad is called without it. If close
            // has already cleared the owner, the pad is left unlinked.
            std::lock_guard guard(anchor->lock);
            owner = anchor->owner;
        }
        if (owner)
            owner->onRemotePad(pad);
    }

    // Installed as a sync handler, so it runs on whichever thread posted the message. It forwards
    // only errors, as "element-name: message", with "error" used when no GError was parsed.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const QString text = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) +
                                 QStringLiteral(": ") +
                                 QString::fromUtf8(error ? error->message : "error");
            if (error)
                g_error_free(error);
            (*static_cast<std::shared_ptr<Anchor>*>(data))->post([text](PeerConnection& pc) {
                emit pc.failure(text);
            });
        }
        // A sync handler that returns GST_BUS_DROP owns the message and must unref it. Every
        // message is dropped here, so nothing queues on the bus.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    // Runs on the appsink's streaming thread. fromSample takes its own reference, so this one is
    // released after delivery. A missing sample still returns OK so the stream keeps flowing.
    static GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        (*static_cast<std::shared_ptr<FrameSource>*>(data))
            ->deliver(VideoFrame::fromSample(sample));
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static GstPadProbeReturn countBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
        // Counts each buffer leaving the Opus decoder; the atomic is read from the Qt thread
        // through remoteAudioBuffers.
        static_cast<std::shared_ptr<std::atomic<quint64>>*>(data)->get()->fetch_add(1);
        return GST_PAD_PROBE_OK;
    }

    // The GClosureNotify form used for signal connections; freeAnchorPlain is the GDestroyNotify
    // form used for the bus handler.
    static void freeAnchor(gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<Anchor>*>(data);
    }
    static void freeAnchorPlain(gpointer data) {
        delete static_cast<std::shared_ptr<Anchor>*>(data);
    }
    static void freeSource(gpointer data) {
        delete static_cast<std::shared_ptr<FrameSource>*>(data);
    }
    static void freeCounter(gpointer data) {
        delete static_cast<std::shared_ptr<std::atomic<quint64>>*>(data);
    }
};

namespace {

// The filter holds its own reference to the caps, so the one made here is released at once.
GstElement* capsFilter(const char* caps) {
    GstElement* filter = makeElement("capsfilter");
    // Parses a caps string such as "video/x-raw,format=I420".
    GstCaps* c = gst_caps_from_string(caps);
    g_object_set(filter, "caps", c, nullptr);
    gst_caps_unref(c);
    return filter;
}

// ICE would otherwise ask the LAN's router for port mappings (UPnP): traffic of its own
// on every call that a call between offices does not need, since the relay's TURN
// service carries what cannot go directly.
void disablePortMapping(GstElement* webrtc) {
    // Each property is looked up before use, so an ICE object without "agent", or an agent without
    // "upnp", is simply left alone.
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

// Each signal or bus handler gets its own heap copy, freed by the matching destroy notify. This
// keeps the Anchor alive for as long as any handler can still fire, even after the PeerConnection
// is gone.
gpointer anchorRef(const std::shared_ptr<Anchor>& anchor) {
    return new std::shared_ptr<Anchor>(anchor);
}

}  // namespace

// The names match webrtcbin's state strings; fresh maps to "new".
QString toString(PeerConnection::State state) {
    switch (state) {
        case PeerConnection::State::fresh:
            return QStringLiteral("new");
        case PeerConnection::State::connecting:
            return QStringLiteral("connecting");
        case PeerConnection::State::connected:
            return QStringLiteral("connected");
        case PeerConnection::State::disconnected:
            return QStringLiteral("disconnected");
        case PeerConnection::State::failed:
            return QStringLiteral("failed");
        case PeerConnection::State::closed:
            return QStringLiteral("closed");
    }
    // Reached only for a value outside the enumerators, and then gives an empty string.
    return QString();
}

PeerConnection::PeerConnection(const std::vector<Json>& iceServers, SourceMode mode, bool relayOnly,
                               QObject* parent)
    : QObject(parent), mode(mode), anchor(std::make_shared<Anchor>()) {
    ensureGstreamer();
    // The owner is set before any callback is connected, so the first notification already finds
    // it.
    anchor->owner = this;
    pipeline = gst_pipeline_new(nullptr);
    // Takes the floating reference, so this object owns the pipeline until close releases it.
    gst_object_ref_sink(pipeline);
    // The destructor does not run when a constructor throws, so the pipeline must be released here
    // before rethrowing.
    try {
        webrtc = makeElement("webrtcbin");
    } catch (...) {
        gst_object_unref(pipeline);
        pipeline = nullptr;
        throw;
    }
    // Max-bundle puts all media on one transport, which means one ICE negotiation per call.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (relayOnly)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
    const IceServerUris uris = toIceServerUris(iceServers);
    // Only the first STUN URI is used, since the property holds a single server; every TURN URI is
    // added.
    if (!uris.stun.empty())
        g_object_set(webrtc, "stun-server", uris.stun.front().toUtf8().constData(), nullptr);
    for (const QString& turn : uris.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
    }
    // The bin sinks the element's floating reference. From here on `webrtc` is borrowed from the
    // pipeline, which is why close nulls both.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    disablePortMapping(webrtc);

    g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(PeerCallbacks::onIceCandidate),
                          anchorRef(anchor), PeerCallbacks::freeAnchor, GConnectFlags(0));
    g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(PeerCallbacks::onState),
                          anchorRef(anchor), PeerCallbacks::freeAnchor, GConnectFlags(0));
    g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(PeerCallbacks::onPadAdded),
                          anchorRef(anchor), PeerCallbacks::freeAnchor, GConnectFlags(0));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // A sync handler sees errors without any main-loop bus watch.
    gst_bus_set_sync_handler(bus, PeerCallbacks::onBusMessage, anchorRef(anchor),
                             PeerCallbacks::freeAnchorPlain);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The pipeline is torn down through close because the destructor will not run after the
        // throw.
        close();
        throw MediaError(QStringLiteral("The call pipeline did not start"));
    }
}

PeerConnection::~PeerConnection() {
    close();
}

void PeerConnection::addStream(LocalStream& stream) {
    // Indexed by the video flag: 0 is Opus audio on payload 111, 1 is VP8 video on payload 96.
    static const char* const rtpCaps[] = {
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000",
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"};
    if (isClosed)
        throw MediaError(QStringLiteral("The peer connection is closed"));
    GstElement* bin = stream.bin();
    // The pipeline takes a reference of its own (the bin is not floating: the stream holds
    // one), and gives it back when it goes.
    gst_bin_add(GST_BIN(pipeline), bin);
    for (const LocalStream::Track& track : stream.tracks()) {
        const bool video = track.kind == QLatin1String("video");
        // Any kind other than "video" is taken as audio, so the bin must expose a pad named after
        // it.
        GstPad* src = gst_element_get_static_pad(bin, video ? "video" : "audio");
        // Each requested sink pad creates a new transceiver, so tracks get m-lines in the stream's
        // order.
        GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
        if (!src || !sink) {
            // Whichever of the two pads was obtained is released before the throw.
            if (src)
                gst_object_unref(src);
            if (sink)
                gst_object_unref(sink);
            throw MediaError(QStringLiteral("No transceiver for the ") + track.kind +
                             QStringLiteral(" track"));
        }
        // The codec is fixed up front, so that an offer can be made before media flows.
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        // The transceiver is an owned reference, released after its properties are set.
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            GstCaps* caps = gst_caps_from_string(rtpCaps[video ? 1 : 0]);
            // Sendrecv negotiates both directions on the one transceiver, so the other party's
            // media of the same kind returns on it.
            g_object_set(transceiver, "codec-preferences", caps, "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
            gst_caps_unref(caps);
            gst_object_unref(transceiver);
        }
        const GstPadLinkReturn linked = gst_pad_link(src, sink);
        // The link survives dropping these pad references; the elements keep the pads.
        gst_object_unref(src);
        gst_object_unref(sink);
        if (GST_PAD_LINK_FAILED(linked))
            throw MediaError(QStringLiteral("Cannot link the ") + track.kind +
                             QStringLiteral(" track"));
    }
    // Brings the bin up to the pipeline's PLAYING state; a stopped stream is left in its own
    // state.
    if (!stream.stopped())
        gst_element_sync_state_with_parent(bin);
}

// Runs on the streaming thread that brought the pad. It builds a decode chain from upstream to
// downstream and links the pad to its front only once the chain is running.
void PeerConnection::onRemotePad(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // Before the first buffer there may be no current caps, so the pad is queried instead.
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    QString kind;
    if (caps && gst_caps_get_size(caps) > 0) {
        // For caps like "application/x-rtp,media=audio,..." the first structure gives kind
        // "audio"; anything else leaves it empty.
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const char* media = gst_structure_get_string(s, "media"))
            kind = QString::fromUtf8(media);
    }
    if (caps)
        gst_caps_unref(caps);

    std::vector<GstElement*> chain;
    GstElement* counted = nullptr;
    try {
        // The queue comes first in every chain, so decoding runs on its own thread rather than on
        // webrtcbin's.
        GstElement* queue = makeElement("queue");
        chain.push_back(queue);
        if (kind == QLatin1String("audio")) {
            GstElement* decoder = makeElement("opusdec");
            chain.insert(chain.end(), {makeElement("rtpopusdepay"), decoder,
                                       makeElement("audioconvert"), makeElement("audioresample")});
            GstElement* out = nullptr;
            if (mode == SourceMode::test) {
                out = makeElement("fakesink");
                // Without sync or async the test sink needs no clock or preroll, so it plays as
                // soon as buffers come.
                g_object_set(out, "sync", FALSE, "async", FALSE, nullptr);
            } else {
                out = makeElement("autoaudiosink");
            }
            chain.push_back(out);
            counted = decoder;
        } else if (kind == QLatin1String("video")) {
            GstElement* sink = makeElement("appsink");
            // With max-buffers 1 and drop, only the newest picture waits. Signals are off because
            // callbacks are used.
            g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "emit-signals",
                         FALSE, "async", FALSE, nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = PeerCallbacks::onRemoteSample;
            // The callback data is a heap copy of the source pointer, freed by freeSource, so the
            // source outlives this object if the appsink does.
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                       new std::shared_ptr<FrameSource>(remoteVideoSource),
                                       PeerCallbacks::freeSource);
            chain.insert(chain.end(), {makeElement("rtpvp8depay"), makeElement("vp8dec"),
                                       makeElement("videoconvert"),
                                       capsFilter("video/x-raw,format=I420"), sink});
        } else {
            // A pad of unknown media still gets a sink, so its data is consumed.
            GstElement* sink = makeElement("fakesink");
            g_object_set(sink, "async", FALSE, nullptr);
            chain.push_back(sink);
        }
    } catch (const MediaError& e) {
        // Elements not yet in a bin are still floating; ref_sink followed by unref destroys them.
        for (GstElement* e2 : chain)
            gst_object_unref(gst_object_ref_sink(e2));
        const QString text = QString::fromUtf8(e.what());
        anchor->post([text](PeerConnection& pc) { emit pc.failure(text); });
        return;
    }
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(pipeline), e);
    for (size_t i = 1; i < chain.size(); ++i)
        gst_element_link(chain[i - 1], chain[i]);
    if (counted) {
        GstPad* src = gst_element_get_static_pad(counted, "src");
        // The probe's data is its own copy of the counter pointer, freed by freeCounter when the
        // probe goes.
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, PeerCallbacks::countBuffer,
                          new std::shared_ptr<std::atomic<quint64>>(audioBuffers),
                          PeerCallbacks::freeCounter);
        gst_object_unref(src);
    }
    // States are synced downstream first, so each element is ready before its upstream neighbour
    // pushes data into it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    GstPad* sink = gst_element_get_static_pad(chain.front(), "sink");
    // Linked last, once the whole chain is running, so the first packets enter a working chain.
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    // remoteTrack is emitted only when the caps named a media kind.
    if (!kind.isEmpty())
        anchor->post([kind](PeerConnection& pc) { emit pc.remoteTrack(kind); });
}

QCoro::Task<QString> PeerConnection::create(bool offer) {
    if (isClosed)
        throw MediaError(QStringLiteral("The peer connection is closed"));
    GstElement* element = webrtc;
    // The extra reference keeps webrtcbin alive across the suspension, even if close drops the
    // pipeline's reference meanwhile.
    gst_object_ref(element);
    StructurePtr reply;
    try {
        auto wait = awaitPromise([element, offer](GstPromise* promise) {
            g_signal_emit_by_name(element, offer ? "create-offer" : "create-answer", nullptr,
                                  promise);
        });
        reply = co_await std::move(wait);
    } catch (...) {
        gst_object_unref(element);
        throw;
    }
    gst_object_unref(element);
    GstWebRTCSessionDescription* description = nullptr;
    // The reply carries the description under the field "offer" or "answer"; without one the
    // result is an empty string.
    if (reply)
        gst_structure_get(reply.get(), offer ? "offer" : "answer",
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description)
        co_return QString();
    // Serialised to SDP text before the description is freed.
    gchar* text = gst_sdp_message_as_text(description->sdp);
    const QString sdp = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(description);
    co_return sdp;
}

QCoro::Task<QString> PeerConnection::createOffer() {
    return create(true);
}

QCoro::Task<QString> PeerConnection::createAnswer() {
    return create(false);
}

QCoro::Task<> PeerConnection::setDescription(bool local, QString type, QString sdp) {
    if (isClosed)
        throw MediaError(QStringLiteral("The peer connection is closed"));
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const QByteArray bytes = sdp.toUtf8();
    // Unparseable text frees the message and throws before anything reaches webrtcbin.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()),
                                     guint(bytes.size()), message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        throw MediaError(QStringLiteral("Unreadable session description"));
    }
    const GstWebRTCSDPType sdpType =
        type == QLatin1String("offer") ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    // The new description takes over `message`, so only the description is freed afterwards.
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdpType, message);
    GstElement* element = webrtc;
    // Held across the await, as in create.
    gst_object_ref(element);
    try {
        auto wait = awaitPromise([element, description, local](GstPromise* promise) {
            g_signal_emit_by_name(element,
                                  local ? "set-local-description" : "set-remote-description",
                                  description, promise);
        });
        co_await std::move(wait);
    } catch (...) {
        gst_webrtc_session_description_free(description);
        gst_object_unref(element);
        throw;
    }
    gst_webrtc_session_description_free(description);
    gst_object_unref(element);
}

QCoro::Task<> PeerConnection::setLocalDescription(QString type, QString sdp) {
    return setDescription(true, std::move(type), std::move(sdp));
}

QCoro::Task<> PeerConnection::setRemoteDescription(QString type, QString sdp) {
    return setDescription(false, std::move(type), std::move(sdp));
}

bool PeerConnection::hasRemoteDescription() const {
    if (isClosed)
        return false;
    GstWebRTCSessionDescription* description = nullptr;
    // Reading a boxed property gives a copy owned by the caller; only its presence matters here.
    g_object_get(webrtc, "remote-description", &description, nullptr);
    if (!description)
        return false;
    gst_webrtc_session_description_free(description);
    return true;
}

void PeerConnection::addIceCandidate(const QString& cand, const std::optional<QString>& mid,
                                     const std::optional<int>& idx) {
    // Candidates that arrive after close are ignored silently.
    if (isClosed)
        return;
    QString line = cand;
    // "a=candidate:..." becomes "candidate:...".
    if (line.startsWith(QLatin1String("a=")))
        line.remove(0, 2);
    // An explicit index wins. Otherwise the mid is matched against each transceiver's mid to get
    // its m-line index. If neither is given or nothing matches, index 0 is used.
    guint index = 0;
    if (idx) {
        index = guint(*idx);
    } else if (mid) {
        GArray* transceivers = nullptr;
        // The returned array belongs to the caller and is unreffed after the search.
        g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
        for (guint i = 0; transceivers && i < transceivers->len; ++i) {
            auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            gchar* text = nullptr;
            g_object_get(t, "mid", &text, nullptr);
            const bool same = text && QString::fromUtf8(text) == *mid;
            g_free(text);
            if (same) {
                guint mline = 0;
                g_object_get(t, "mlineindex", &mline, nullptr);
                index = mline;
                break;
            }
        }
        if (transceivers)
            g_array_unref(transceivers);
    }
    g_signal_emit_by_name(webrtc, "add-ice-candidate", index, line.toUtf8().constData());
}

quint64 PeerConnection::remoteAudioBuffers() const {
    // Written by the probe on the streaming thread, hence the atomic load.
    return audioBuffers->load();
}

void PeerConnection::close() {
    if (isClosed)
        return;
    // Set first, so work already queued through Anchor::post is dropped when it runs.
    isClosed = true;
    {
        // After this, post and onPadAdded find no owner, so no new notification or chain follows.
        std::lock_guard guard(anchor->lock);
        anchor->owner = nullptr;
    }
    // Nothing more to tear down when no pipeline exists.
    if (!pipeline)
        return;
    // The pad-added handler is removed before the state change, so no decode chain is built while
    // the pipeline stops.
    if (webrtc)
        g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(PeerCallbacks::onPadAdded),
                                             nullptr);
    // The NULL state stops the streaming threads. Releasing the pipeline then releases webrtcbin
    // and its hold on each added stream bin.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = nullptr;
    // Set directly, without stateChanged, so that close emits nothing.
    current = State::closed;
}

}  // namespace velorin::media
