#pragma once

// Small pieces every part of the media library uses: starting GStreamer once, owning
// GStreamer references, making elements (with a clear error when a plugin is missing),
// waiting for a webrtcbin promise from a coroutine, and running a function on the Qt
// thread from a streaming thread.

#include "util/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velorin::media {

// A failure of the media stack; its text goes to the log.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// Initialises GStreamer once per process (later calls do nothing).
void ensureGstreamer();

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            gst_object_unref(object);
    }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

struct GstStructureFree {
    void operator()(GstStructure* s) const {
        if (s)
            gst_structure_free(s);
    }
};
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;

// A new element of `factory`; throws MediaError when the plugin is not installed.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Calls `start` with a new promise and waits on the Qt thread until webrtcbin replies.
// Gives a copy of the reply (null when there is none); throws MediaError when the reply
// carries an error or the promise was interrupted.
QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise*)> start);

// Runs `work` on the thread of `context` (the Qt thread) unless `context` is gone.
void postToQt(QObject* context, std::function<void()> work);

// The ICE server descriptions handed out by the relay (each with "urls", a text or a
// list of texts, plus "username" and "credential" for TURN) in webrtcbin's form:
// "stun://host:port" and "turn(s)://user:password@host:port[?transport=...]".
struct IceServerUris {
    std::vector<QString> stun;
    std::vector<QString> turn;
};
IceServerUris toIceServerUris(const std::vector<Json>& servers);

}  // namespace velorin::media
