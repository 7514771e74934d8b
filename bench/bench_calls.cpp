// Calls between two velorin-node processes on loopback with the test media sources.
//
// 1. Set-up time: from the caller's `call` command to the caller's "call-connected"
//    event, the callee answering as soon as it rings; p50 and p99 over N calls. In the
//    same calls, the time to the caller's "ringing" (signalling only, no media) is the
//    baseline: what the node's messaging costs before media set-up begins.
// 2. CPU: the processor time each process uses during S seconds of an audio call and of
//    a 720p video call, against the same processes idle for S seconds (the baseline).
//    The floor under the video figure: the send chain of a 720p call alone (test picture,
//    scaling, VP8 encoding, RTP) in this process, as processor time per encoded picture.
// 3. Set-up through TURN on one host: two nodes in this process call each other with
//    media allowed only through a coturn server on this machine's own address, with
//    time-limited REST credentials as the relay hands them out; the same calls with direct
//    media are the baseline.
// 4. Set-up through TURN between networks (needs root): two velorin-node processes on
//    hosts in separate subnets that cannot route to each other, which reach each other
//    only through a velorin-relay on a third host that also runs coturn (TurnLab). The
//    calls' media can only take TURN, with the credentials the relay hands out. The
//    baseline is the time to "ringing" in the same calls: signalling through the relay.
//    This part moves the program into network namespaces of its own; nothing reaches the
//    machine's real network.
//
// Usage: bench_calls [--calls N] [--seconds S]

#include "call_controller.h"
#include "gst_support.h"
#include "node_fixture.h"
#include "node_process.h"
#include "turn_lab.h"
#include "turn_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace velorin;
using namespace velorin::testing;

namespace {

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// Lets `ms` pass with the event loop running but without spinning: this program's own
// processor time stays out of what the measured processes and pipelines get.
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processor seconds (user + system) the process has used so far.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // Fields after the command name (which may hold spaces) start after the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Pair {
    NodeProcess a;
    NodeProcess b;
    Pair(const QString& root)
        : a(prepareProfileRoot(root + "/a")), b(prepareProfileRoot(root + "/b")) {}
};

bool start(Pair& pair) {
    if (!pair.a.start({"--media", "test"}) || !pair.b.start({"--media", "test"}))
        return false;
    const Json answer = pair.a.command(QStringLiteral("connect 127.0.0.1 %1").arg(pair.b.port));
    return answer.value("ok", false);
}

struct Timing {
    double ringing = -1;    // ms
    double connected = -1;  // ms
};

// One call from a to b, answered at once; returns when both sides report it connected.
Timing placeCall(NodeProcess& a, NodeProcess& b, const QString& media) {
    Timing timing;
    const qsizetype fromA = a.lines.size();
    const qsizetype fromB = b.lines.size();
    QElapsedTimer clock;
    clock.start();
    a.write("call " + b.id + " " + media);
    if (!b.event(
            "call", [](const Json& e) { return text(e, "step") == "incoming"; }, -1, fromB))
        return timing;
    b.write(QStringLiteral("answer"));
    if (!a.event(
            "call", [](const Json& e) { return text(e, "step") == "ringing"; }, -1, fromA))
        return timing;
    timing.ringing = double(clock.nsecsElapsed()) / 1e6;
    if (!a.event(
            "call-connected", [](const Json&) { return true; }, -1, fromA))
        return timing;
    timing.connected = double(clock.nsecsElapsed()) / 1e6;
    b.event(
        "call-connected", [](const Json&) { return true; }, -1, fromB);
    return timing;
}
Timing placeCall(Pair& pair, const QString& media) {
    return placeCall(pair.a, pair.b, media);
}

bool hangUp(NodeProcess& a, NodeProcess& b) {
    const qsizetype fromA = a.lines.size();
    const qsizetype fromB = b.lines.size();
    a.write(QStringLiteral("hangup"));
    return a.event(
               "call-ended", [](const Json&) { return true; }, -1, fromA) &&
           b.event(
               "call-ended", [](const Json&) { return true; }, -1, fromB);
}
bool hangUp(Pair& pair) {
    return hangUp(pair.a, pair.b);
}

// `calls` audio calls from a to b, each answered at once and hung up once connected:
// the set-up times, or nothing when a call failed.
bool timeCalls(NodeProcess& a, NodeProcess& b, int calls, std::vector<double>& ringing,
               std::vector<double>& connected) {
    for (int i = 0; i < calls; ++i) {
        const qsizetype fromA = a.lines.size();
        const qsizetype fromB = b.lines.size();
        const Timing t = placeCall(a, b, QStringLiteral("audio"));
        if (t.connected < 0) {
            std::fprintf(stderr, "call %d did not connect; what the two sides said:\n", i + 1);
            for (qsizetype n = fromA; n < a.lines.size(); ++n)
                std::fprintf(stderr, "  caller: %s\n", a.lines[n].dump().c_str());
            for (qsizetype n = fromB; n < b.lines.size(); ++n)
                std::fprintf(stderr, "  callee: %s\n", b.lines[n].dump().c_str());
            return false;
        }
        ringing.push_back(t.ringing);
        connected.push_back(t.connected);
        if (!hangUp(a, b)) {
            std::fprintf(stderr, "call %d did not end\n", i + 1);
            return false;
        }
    }
    return true;
}

void printSetups(const std::vector<double>& ringing, const std::vector<double>& connected) {
    std::printf("  call -> media connected   p50 %7.1f   p99 %7.1f   max %7.1f\n",
                percentile(connected, 0.5), percentile(connected, 0.99),
                percentile(connected, 1.0));
    std::printf("  call -> ringing (baseline) p50 %7.1f   p99 %7.1f\n", percentile(ringing, 0.5),
                percentile(ringing, 0.99));
    // The first call of a process also loads the media plug-ins.
    std::printf("  first call (cold)         connected %7.1f   ringing %7.1f\n", connected.front(),
                ringing.front());
}

// The send chain of a 720p video call alone for `seconds`: processor ms per picture it
// encoded, and the pictures per second it managed.
std::pair<double, double> sendChainCost(int seconds) {
    media::ensureGstreamer();
    media::MediaConstraints videoOnly;
    videoOnly.audio = false;
    videoOnly.video = true;
    std::unique_ptr<media::LocalStream> stream =
        media::LocalStream::open(media::SourceMode::test, videoOnly);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = media::makeElement("fakesink");
    g_object_set(sink, "sync", FALSE, nullptr);
    // The pipeline takes a reference of its own to the stream's bin.
    gst_bin_add_many(GST_BIN(pipeline), stream->bin(), sink, nullptr);
    if (!gst_element_link_pads(stream->bin(), "video", sink, "sink")) {
        gst_object_unref(pipeline);
        return {-1, -1};
    }
    std::atomic<quint64> pictures{0};
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            // One picture ends with the RTP packet that carries the marker bit.
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                if (map.size > 1 && (map.data[1] & 0x80))
                    ++*static_cast<std::atomic<quint64>*>(data);
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        &pictures, nullptr);
    gst_object_unref(pad);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    idle(2000);  // past the start-up
    const quint64 p0 = pictures.load();
    const double c0 = cpuSeconds(::getpid());
    QElapsedTimer clock;
    clock.start();
    idle(seconds * 1000);
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds(::getpid()) - c0;
    const quint64 encoded = pictures.load() - p0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    stream->stop();
    gst_object_unref(pipeline);
    if (encoded == 0)
        return {-1, 0};
    return {cpu * 1000 / double(encoded), double(encoded) / wall};
}

// Processor share of one core used by a and b while `seconds` pass.
std::pair<double, double> cpuShare(Pair& pair, int seconds) {
    const qint64 pa = pair.a.process->processId();
    const qint64 pb = pair.b.process->processId();
    const double a0 = cpuSeconds(pa), b0 = cpuSeconds(pb);
    QElapsedTimer clock;
    clock.start();
    idle(seconds * 1000);
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    return {(cpuSeconds(pa) - a0) / wall * 100, (cpuSeconds(pb) - b0) / wall * 100};
}

// The last "call-media" counters a process reported.
Json lastMedia(NodeProcess& node) {
    for (auto it = node.lines.rbegin(); it != node.lines.rend(); ++it) {
        if (text(*it, "event") == "call-media")
            return *it;
    }
    return Json::object();
}

// N calls between two controllers in this process; the set-up times in ms.
std::vector<double> inProcessSetups(int calls, const media::CallController::Options& options) {
    std::vector<double> out;
    NodeFixture f;
    ChatNode& a = f.add(QStringLiteral("a"));
    ChatNode& b = f.add(QStringLiteral("b"));
    NodeFixture::connect(a, b);
    media::CallController caller(a, options);
    media::CallController callee(b, options);
    QObject::connect(&callee, &media::CallController::changed, [&] {
        if (callee.stateName() == QLatin1String("ringing"))
            startDetached(callee.accept(), {});
    });
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer clock;
        clock.start();
        run(caller.startCall(b.id(), CallMedia::audio));
        if (!spinUntil([&] { return caller.connected(); }, 30000))
            return {};
        out.push_back(double(clock.nsecsElapsed()) / 1e6);
        run(caller.hangUp());
        if (!spinUntil([&] {
                return !callee.inCall() && !caller.peerConnection() && !callee.peerConnection();
            }))
            return {};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int calls = 20;
    int seconds = 30;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--calls")
            calls = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--seconds")
            seconds = std::max(1, args[i + 1].toInt());
    }

    QTemporaryDir dir;
    Pair pair(dir.path());
    if (!start(pair)) {
        std::fprintf(stderr, "the nodes did not start (is %s built?)\n", qPrintable(nodeProgram()));
        return 1;
    }

    // 1. Set-up time.
    std::vector<double> ringing, connected;
    if (!timeCalls(pair.a, pair.b, calls, ringing, connected))
        return 1;
    std::printf("set-up over %d audio calls on loopback (ms):\n", calls);
    printSetups(ringing, connected);

    // 2. CPU per side.
    const auto idle = cpuShare(pair, seconds);
    std::printf("CPU per side over %d s (%% of one core):\n", seconds);
    std::printf("  idle nodes (baseline)   caller %5.1f   callee %5.1f\n", idle.first, idle.second);
    for (const QString& media : {QStringLiteral("audio"), QStringLiteral("video")}) {
        if (placeCall(pair, media).connected < 0) {
            std::fprintf(stderr, "the %s call did not connect\n", qPrintable(media));
            return 1;
        }
        const auto share = cpuShare(pair, seconds);
        const Json counters = lastMedia(pair.b);
        std::printf(
            "  %s call%s   caller %5.1f   callee %5.1f   (callee decoded %lld pictures, "
            "%lld sound buffers)\n",
            qPrintable(media), media == "video" ? " 720p" : "     ", share.first, share.second,
            number(counters, "remoteFrames"), number(counters, "remoteAudio"));
        hangUp(pair);
    }
    pair.a.write(QStringLiteral("quit"));
    pair.b.write(QStringLiteral("quit"));
    pair.a.finish();
    pair.b.finish();
    const auto [msPerPicture, picturesPerSecond] = sendChainCost(seconds);
    std::printf(
        "  720p send chain alone          %.1f ms CPU per encoded picture, %.1f pictures/s "
        "of %d\n",
        msPerPicture, picturesPerSecond, media::videoFps);

    // 3. Through TURN on this host.
    TurnServer turn;
    if (!TurnServer::available() || TurnServer::hostAddress().isEmpty() || !turn.start()) {
        std::printf("through TURN on this host: skipped (no turnserver or no IPv4 interface)\n");
    } else {
        media::CallController::Options direct;
        direct.mode = media::SourceMode::test;
        media::CallController::Options relayed = direct;
        relayed.relayOnly = true;
        relayed.iceServers = [&turn] { return std::vector<Json>{turn.iceServer()}; };
        const std::vector<double> viaTurn = inProcessSetups(calls, relayed);
        const std::vector<double> baseline = inProcessSetups(calls, direct);
        if (viaTurn.empty() || baseline.empty()) {
            std::fprintf(stderr, "a call in this process did not connect\n");
            return 1;
        }
        std::printf("set-up over %d audio calls in this process (ms), TURN at %s:%d:\n", calls,
                    qPrintable(turn.host), turn.port);
        std::printf("  relay only (TURN)       p50 %7.1f   p99 %7.1f   (%d allocations)\n",
                    percentile(viaTurn, 0.5), percentile(viaTurn, 0.99), turn.allocations());
        std::printf("  direct (baseline)       p50 %7.1f   p99 %7.1f\n", percentile(baseline, 0.5),
                    percentile(baseline, 0.99));
    }

    // 4. Through the relay and TURN between networks that cannot route to each other.
    if (const QString why = TurnLab::unavailable(); !why.isEmpty()) {
        std::printf("through TURN between networks: skipped (%s)\n", qPrintable(why));
        return 0;
    }
    TurnLab lab;
    if (const QString why = lab.build(); !why.isEmpty()) {
        std::fprintf(stderr, "the networks could not be built: %s\n", qPrintable(why));
        return 1;
    }
    NodeProcess a(prepareProfileRoot(dir.path() + "/lab-a"));
    NodeProcess b(prepareProfileRoot(dir.path() + "/lab-b"));
    if (const QString why = lab.joinThroughRelay(a, b); !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    const int allocationsBefore = lab.turn->allocations();
    std::vector<double> labRinging, labConnected;
    if (!timeCalls(a, b, calls, labRinging, labConnected))
        return 1;
    std::printf(
        "set-up over %d audio calls between networks, through the relay and TURN at %s (ms, "
        "%d allocations):\n",
        calls, qPrintable(TurnLab::serverAddress), lab.turn->allocations() - allocationsBefore);
    printSetups(labRinging, labConnected);
    a.write(QStringLiteral("quit"));
    b.write(QStringLiteral("quit"));
    a.finish();
    b.finish();
    return 0;
}
