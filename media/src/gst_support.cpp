/*
 * Implements the shared GStreamer helpers: a one-time init, element creation that throws when a
 * plugin is missing, a coroutine wrapper around webrtcbin promises, queued hand-off of work to the
 * Qt thread, and the conversion of relay ICE server JSON into webrtcbin URIs. In awaitPromise a
 * heap PromiseRelay is the promise's user data. The promise's change function runs on whatever
 * thread answers and queues the relay's replied signal. The coroutine then resumes on the relay's
 * thread, copies the reply, drops the promise and schedules the relay's deletion.
 */
#include "gst_support.h"

#include <QCoro/QCoroSignal>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <mutex>

namespace velorin::media {

namespace {

// Carries the end of one promise over to the Qt thread.
class PromiseRelay : public QObject {
    Q_OBJECT
public:
    GstPromise* promise = nullptr;
signals:
    void replied();
};

// Runs on the thread that answers the promise; the queued call makes replied fire on the relay's
// thread, where the coroutine waits.
void onPromiseChanged(GstPromise*, gpointer data) {
    auto* relay = static_cast<PromiseRelay*>(data);
    QMetaObject::invokeMethod(relay, &PromiseRelay::replied, Qt::QueuedConnection);
}

// Nulls, numbers and other non-text values become the empty text instead of throwing.
QString stringOf(const Json& value) {
    return value.is_string() ? qstr(value.get<std::string>()) : QString();
}

// Percent-encoding keeps a ':' or '@' in a user name or password from breaking the
// user:password@host form.
QString escaped(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace

void ensureGstreamer() {
    // Concurrent first callers all wait on the single gst_init call.
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstElement* makeElement(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element)
        throw MediaError(QStringLiteral("GStreamer element missing: ") + QLatin1String(factory));
    return element;
}

QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise*)> start) {
    auto* relay = new PromiseRelay;
    GstPromise* promise = gst_promise_new_with_change_func(onPromiseChanged, relay, nullptr);
    relay->promise = promise;
    start(promise);
    // The relay is only created here, so the change function cannot fire before the relay exists.
    co_await qCoro(relay, &PromiseRelay::replied);
    const GstPromiseResult result = gst_promise_wait(promise);  // already replied: no wait
    StructurePtr reply;
    // The reply belongs to the promise, so it is copied to outlive the unref below.
    if (const GstStructure* s = gst_promise_get_reply(promise))
        reply.reset(gst_structure_copy(s));
    gst_promise_unref(promise);
    // The coroutine resumed from inside the relay's own signal, so an immediate delete would
    // destroy the sender while it is still emitting.
    relay->deleteLater();
    if (result != GST_PROMISE_RESULT_REPLIED)
        throw MediaError(QStringLiteral("WebRTC operation interrupted"));
    // webrtcbin reports a failed operation as an "error" field of the reply rather than as a
    // separate result.
    if (reply && gst_structure_has_field(reply.get(), "error")) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        const QString text =
            error ? QString::fromUtf8(error->message) : QStringLiteral("WebRTC operation failed");
        if (error)
            g_error_free(error);
        throw MediaError(text);
    }
    co_return reply;
}

void postToQt(QObject* context, std::function<void()> work) {
    // The work is always queued, even from the Qt thread, so it never runs inline; Qt drops it if
    // `context` is destroyed first.
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

IceServerUris toIceServerUris(const std::vector<Json>& servers) {
    IceServerUris out;
    for (const Json& server : servers) {
        if (!server.is_object())
            continue;
        std::vector<QString> urls;
        if (const auto it = server.find("urls"); it != server.end()) {
            if (it->is_string())
                urls.push_back(stringOf(*it));
            else if (it->is_array())
                for (const Json& url : *it)
                    urls.push_back(stringOf(url));
        }
        const QString user = server.contains("username") ? stringOf(server["username"]) : QString();
        const QString password =
            server.contains("credential") ? stringOf(server["credential"]) : QString();
        for (const QString& url : urls) {
            const qsizetype colon = url.indexOf(':');
            // No colon at all, or an empty scheme such as ":host", means there is no usable URL.
            if (colon <= 0)
                continue;
            const QString scheme = url.left(colon).toLower();
            QString rest = url.mid(colon + 1);
            while (rest.startsWith('/'))
                rest.remove(0, 1);
            if (rest.isEmpty())
                continue;
            if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns")) {
                // webrtcbin takes plain STUN only; the query part means nothing to it.
                out.stun.push_back(QStringLiteral("stun://") + rest.section('?', 0, 0));
            } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                out.turn.push_back(scheme + QStringLiteral("://") + escaped(user) + ':' +
                                   escaped(password) + '@' + rest);
            }
        }
    }
    return out;
}

}  // namespace velorin::media

#include "gst_support.moc"
