// The desktop program's speed with long histories, under Xvfb (QT_QPA_PLATFORM=xcb):
//   1. from opening a conversation of 10,000 items to its first drawn frame (baseline: the
//      same with 10 items), target 150 ms;
//   2. scrolling from the newest to the oldest row laid out, every frame's time, target no
//      frame slower than 32 ms;
//   3. the program's resident memory after start with 100 conversations, target 150 MB.
// The run measures the program as it starts, with its own choice of scene graph, then the
// same in a second process with OpenGL forced (QSG_RHI_BACKEND=opengl) for comparison, and
// in a third what the OpenGL probe behind the choice costs.
// Build in Release; run: xvfb-run -a -s "-screen 0 1280x800x24" build-rel/bench/bench_app

#include "app_harness.h"
#include "app_seed.h"
#include "graphics_backend.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

Q_IMPORT_QML_PLUGIN(VelorinPlugin)

using namespace velorin;
using namespace velorin::testing;

namespace {

// A field of /proc/self/status in MB: VmRSS (all resident), RssAnon (the process's own
// memory), RssFile (pages of mapped files such as libraries, shared with other processes).
double statusMb(const QByteArray& field = "VmRSS:") {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

double residentMb() {
    return statusMb();
}

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void fill(ChatNode& node, const QString& peer, int count, qint64 start) {
    for (int i = 0; i < count; ++i) {
        ChatItem item;
        if (i % 50 == 49) {
            item = seedFile(peer, start + i * 47'000LL, i % 2 == 0,
                            QStringLiteral("tai-lieu-%1.pdf").arg(i), 100'000 + i, FileState::done);
        } else {
            item = seedItem(peer, start + i * 47'000LL, i % 3 == 0,
                            i % 7 == 0
                                ? QStringLiteral("Tin nhắn số %1, dài hơn một chút để xuống dòng: "
                                                 "chiều nay họp ở phòng tầng 3, nhớ mang theo tài "
                                                 "liệu và máy tính nhé.")
                                      .arg(i)
                                : QStringLiteral("Tin nhắn số %1").arg(i));
        }
        node.addItem(item);
    }
}

// CPU time of this process (all threads, the render thread included), ms.
double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double lastCpu = 0;

// Milliseconds from opening `id` to the first frame drawn after it (the CPU time the
// process spent meanwhile in `lastCpu`: on a loaded machine the wall time is longer).
double openToFirstFrame(AppHarness& app, const QString& id) {
    QQuickItem* home = app.find(QStringLiteral("homePage"));
    home->setProperty("selectedConversation", QString());
    spin(300);
    bool drawn = false;
    QElapsedTimer timer;
    const auto c = QObject::connect(app.window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    timer.start();
    const double cpuStart = cpuMs();
    QMetaObject::invokeMethod(home, "open", Q_ARG(QVariant, id), Q_ARG(QVariant, true));
    while (!drawn)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double ms = timer.nsecsElapsed() / 1e6;
    lastCpu = cpuMs() - cpuStart;
    QObject::disconnect(c);
    return ms;
}

// What deciding the scene graph costs: the GPU device check, and the OpenGL probe that runs
// when a GPU device exists (measured here even when the check already decided).
int measureProbe() {
    QElapsedTimer t;
    t.start();
    const bool noGpu = ui::lacksGpuDevice();
    const double checkMs = t.nsecsElapsed() / 1e6;
    const double before = residentMb();
    const double anonBefore = statusMb("RssAnon:");
    t.restart();
    const std::optional<QString> renderer = ui::probeGlRenderer();
    const double probeMs = t.nsecsElapsed() / 1e6;
    const double after = residentMb();
    const double anonAfter = statusMb("RssAnon:");
    std::printf(
        "GPU device check %.3f ms (%s); OpenGL probe %.1f ms, +%.1f MB resident afterwards, "
        "of which +%.1f MB the process's own, the rest shared library pages (renderer: %s, "
        "%s)\n",
        checkMs, noGpu ? "no GPU device: the probe is skipped" : "GPU device present", probeMs,
        after - before, anonAfter - anonBefore, renderer ? qPrintable(*renderer) : "none",
        renderer && !ui::isSoftwareRenderer(*renderer) ? "hardware" : "software");
    return 0;
}

// Runs this program again with `arg` and `env` added, its lines prefixed with `label`.
void runChild(const QString& arg, const QString& env, const char* label) {
    QProcess child;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    if (!env.isEmpty())
        e.insert(env.section(QLatin1Char('='), 0, 0), env.section(QLatin1Char('='), 1));
    child.setProcessEnvironment(e);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {arg});
    child.waitForFinished(600'000);
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            std::printf("%s%s\n", label, line.constData());
}

int measure();

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.contains(QStringLiteral("--probe")))
        return measureProbe();
    if (args.contains(QStringLiteral("--child")))
        return measure();
    std::printf("== as the program starts (its own choice of scene graph)\n");
    std::fflush(stdout);
    const int code = measure();
    std::printf("== comparison: OpenGL forced\n");
    std::fflush(stdout);
    runChild(QStringLiteral("--child"), QStringLiteral("QSG_RHI_BACKEND=opengl"), "  opengl: ");
    std::printf("== the choice's cost\n");
    runChild(QStringLiteral("--probe"), QString(), "  ");
    return code;
}

namespace {

int measure() {
    QTemporaryDir dir;
    std::unique_ptr<ChatNode> node =
        startLoopbackNode(dir.filePath(QStringLiteral("app")), QStringLiteral("Bench"));
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - 10'000LL * 47'000;
    const QString big = QStringLiteral("a1").repeated(20);
    const QString small = QStringLiteral("b2").repeated(20);
    node->addContact(big, QStringLiteral("Mười Nghìn"));
    node->addContact(small, QStringLiteral("Mười Tin"));
    fill(*node, big, 10'000, start);
    fill(*node, small, 10, start);
    for (int c = 0; c < 98; ++c) {
        const QString id = QStringLiteral("%1").arg(c, 40, 16, QLatin1Char('c'));
        node->addContact(id, QStringLiteral("Người %1").arg(c));
        fill(*node, id, 20, start + c * 1000);
    }
    const double beforeUi = residentMb();

    QElapsedTimer choosing;
    choosing.start();
    const ui::GraphicsChoice choice = ui::chooseGraphicsBackend();
    std::printf("scene graph: %s (%s), chosen in %.1f ms\n",
                choice.software ? "software" : "OpenGL", qPrintable(choice.reason),
                choosing.nsecsElapsed() / 1e6);
    AppHarness app(node.get());
    app.window->resize(1100, 720);
    app.window->show();
    spin(1500);
    const double withUi = residentMb();
    std::printf(
        "memory: %.1f MB resident with 100 conversations shown (%.1f MB before the window)"
        " target <= 150 MB: %s\n",
        withUi, beforeUi, withUi <= 150 ? "met" : "MISSED");

    // The floor: a frame that redraws the unchanged window.
    std::vector<double> idle;
    {
        bool swapped = false;
        const auto c =
            QObject::connect(app.window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer t;
            t.start();
            swapped = false;
            app.window->update();
            while (!swapped)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            idle.push_back(t.nsecsElapsed() / 1e6);
        }
        QObject::disconnect(c);
        std::sort(idle.begin(), idle.end());
        std::printf(
            "idle frame (this machine's renderer, nothing changed): median %.1f ms, slowest %.1f "
            "ms\n",
            idle[idle.size() / 2], idle.back());
    }

    // 1. First frame, baseline first, median of 5 each.
    std::vector<double> baseline, large, baselineCpu, largeCpu;
    for (int i = 0; i < 5; ++i) {
        baseline.push_back(openToFirstFrame(app, small));
        baselineCpu.push_back(lastCpu);
        large.push_back(openToFirstFrame(app, big));
        largeCpu.push_back(lastCpu);
    }
    std::sort(baseline.begin(), baseline.end());
    std::sort(large.begin(), large.end());
    std::sort(baselineCpu.begin(), baselineCpu.end());
    std::sort(largeCpu.begin(), largeCpu.end());
    std::printf("first frame CPU time: 10,000 items %.1f ms, 10 items %.1f ms (medians)\n",
                largeCpu[2], baselineCpu[2]);
    std::printf(
        "first frame: 10,000 items %.1f ms (median of 5, worst %.1f), 10 items %.1f ms, "
        "ratio %.2f; target <= 150 ms: %s\n",
        large[2], large.back(), baseline[2], large[2] / baseline[2],
        large[2] <= 150 ? "met" : "MISSED");

    // 2. Scroll from the newest to the oldest laid-out row, 40 px per frame.
    spin(300);
    QQuickItem* list = nullptr;
    for (QQuickItem* item : app.items(QStringLiteral("messageView")))
        if (item->isVisible())
            list = item;
    std::vector<double> frames;
    QElapsedTimer frameTimer;
    bool swapped = false;
    const auto c =
        QObject::connect(app.window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    for (int step = 0; step < 5000; ++step) {
        const double y = list->property("contentY").toDouble();
        const double top = list->property("originY").toDouble();
        if (y <= top + 1 && step > 0)
            break;
        frameTimer.start();
        swapped = false;
        list->setProperty("contentY", std::max(top, y - 40));
        app.window->update();
        while (!swapped)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        frames.push_back(frameTimer.nsecsElapsed() / 1e6);
        if (!list->property("atYBeginning").toBool() && list->property("contentY").toDouble() >= y)
            break;
    }
    QObject::disconnect(c);
    std::vector<double> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty())
        std::printf(
            "scroll: %zu frames through the 300 newest items, median %.1f ms, 99th %.1f ms, "
            "slowest %.1f ms; target: no frame > 32 ms: %s\n",
            sorted.size(), sorted[sorted.size() / 2],
            sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)], sorted.back(),
            sorted.back() <= 32 ? "met" : "MISSED");
    run(node->stop());
    return 0;
}

}  // namespace
