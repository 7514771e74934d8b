// How fast a LAN finds a newcomer: 10 velorin-node hosts on one switch, each in its own
// network namespace, started one after another without any address given; the figure
// is the time from the release of the last node until every node lists every other as
// online. Target: at most 3 s. Needs root (network namespaces) and a built velorin-node.
//
//     bench_discovery [nodes] [runs]

#include "../tests/support/lan_lab.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

using namespace velorin;
using testing::LabNode;
using testing::LanLab;

namespace {

// One run: milliseconds until all were online, or -1.
qint64 runOnce(int count, qint64* startedMs) {
    LanLab lab;
    if (const QString why = lab.setUp(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_discovery: %s\n", qPrintable(why));
        return -2;
    }
    std::vector<LabNode*> nodes;
    for (int i = 1; i <= count; ++i) {
        LabNode* node = lab.start(i);
        if (!node) {
            std::fprintf(stderr, "bench_discovery: cannot start node %d\n", i);
            return -1;
        }
        nodes.push_back(node);
    }
    LabNode* last = nodes.back();
    const bool ok = LabNode::spin(
        [&] {
            for (LabNode* node : nodes)
                if (!node->seesOnline(nodes))
                    return false;
            return true;
        },
        30000);
    const qint64 elapsed = last->clock.elapsed();
    LabNode::spin([&] { return last->started; }, 1000);
    *startedMs = last->started ? last->clock.elapsed() : -1;
    lab.stopAll();
    return ok ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QList<qint64> times;
    for (int r = 0; r < runs; ++r) {
        qint64 started = -1;
        const qint64 ms = runOnce(count, &started);
        if (ms == -2)
            return 77;  // not possible here: skipped
        if (ms < 0) {
            std::printf("run %d: not every node saw every other within 30 s\n", r + 1);
            return 1;
        }
        std::printf("run %d: %d nodes all online %.3f s after the last node was released\n", r + 1,
                    count, double(ms) / 1000.0);
        times << ms;
    }
    std::sort(times.begin(), times.end());
    const double median = double(times[times.size() / 2]) / 1000.0;
    const double worst = double(times.last()) / 1000.0;
    std::printf("discovery: %d nodes, median %.3f s, worst %.3f s (target <= 3 s): %s\n", count,
                median, worst, worst <= 3.0 ? "met" : "MISSED");
    return worst <= 3.0 ? 0 : 1;
}
