// Group conversations, all nodes in this process on loopback:
//
// 1. Fan-out: one member posts to a group of 50 members; the time until the text is stored
//    at all 49 others, over a series of texts. Baseline in the same run: the same number of
//    bytes written to 49 plain TCP sockets and read at their far ends.
// 2. Healing: a member that was away while 1,000 texts were written catches up after it
//    connects again. Reconciliation covers the newest 500 signed items of a group, and a node
//    accepts 600 control messages a minute from one peer, so the 1,000 texts are two groups
//    of 500, each caught up from a different member. Baseline: verifying 1,000 signatures.
// 3. Bytes per group of one reconciliation round when nothing is missing: digest mode, and
//    full lists towards a peer that does not answer digests.
//
// Usage: bench_groups [--texts N] [--members N] [--groups N]

#include "chat_node.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "settings.h"
#include "store.h"
#include "transport.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <vector>

using namespace velorin;
using Steady = std::chrono::steady_clock;

namespace {

// Milliseconds elapsed since `start` on the steady clock, as a fractional value.
double since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Sorts a copy and picks index floor(p * size), capped at the last element: with 200 samples p =
// 0.5 picks index 100 and p = 0.99 picks index 198. Callers pass at least one sample, since
// --texts is at least 1.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Runs the event loop until `done` holds; false after `ms` of waiting.
bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto start = Steady::now();
    while (!done()) {
        if (since(start) > ms)
            return false;
        // Waits at most 5 ms for events, so `done` is rechecked at least that often; the deadline
        // is checked only between waits, so a timeout can overshoot `ms` by about one wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

template <typename T>
T wait(QCoro::Task<T>&& task) {
    // Runs the event loop until the coroutine finishes and hands back its result; the overload
    // below does the same for tasks with no value.
    return QCoro::waitFor(std::move(task));
}

void wait(QCoro::Task<>&& task) {
    QCoro::waitFor(std::move(task));
}

std::unique_ptr<ChatNode> makeNode(const QString& dir, const QString& name) {
    AppSettings settings;
    // The bridge is off and its factory yields an empty pointer, discovery is off and the node
    // listens on loopback, so peers are joined here by explicit connectTo calls.
    settings.bridgeEnabled = false;
    settings.bridgeHost = QStringLiteral("relay.invalid");
    NodeOptions options;
    options.discovery = false;
    options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    options.bridgeFactory = [](BridgeClient::Config) { return std::unique_ptr<BridgeClient>(); };
    auto node = std::make_unique<ChatNode>(dir + "/received", Identity::generate(name),
                                           dir + "/identity.json", settings,
                                           std::make_unique<ChatStore>(dir + "/data"), options);
    wait(node->start());
    // Stopped once start has finished, so nothing the node's tick timer drives fires during the
    // measurements.
    node->tickTimer->stop();
    return node;
}

void connectNodes(ChatNode& a, ChatNode& b) {
    // a dials b; waiting until b's entry for a reports connected means both ends have registered
    // the link before the caller goes on; after 20 s without that it throws.
    wait(a.connectTo(QStringLiteral("127.0.0.1"), b.port()));
    if (!waitUntil([&] { return b.peer(a.id()) && b.peer(a.id())->connected(); }))
        throw std::runtime_error("connection not registered");
}

void cutNodes(ChatNode& a, ChatNode& b) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        // Both directions: each side's entry loses its address and port and its channel is closed,
        // then the loop below waits until neither side reports connected; that wait's result is
        // not checked.
        if (const auto p = from->peer(to->id())) {
            p->address.reset();
            p->port.reset();
            if (p->channel)
                p->channel->close();
        }
    }
    waitUntil([&] { return !a.peer(b.id())->connected() && !b.peer(a.id())->connected(); });
}

int signedItems(ChatNode& node, const QString& conversationId) {
    int n = 0;
    for (const ChatItem& item : node.messages(conversationId))
        n += item.env ? 1 : 0;
    return n;
}

void stopAll(std::vector<std::unique_ptr<ChatNode>>& nodes) {
    for (auto& node : nodes)
        wait(node->stop());
    // Events are processed once after all stops and once after the nodes are destroyed, so work
    // they queued runs before the next scenario starts.
    QCoreApplication::processEvents();
    nodes.clear();
    QCoreApplication::processEvents();
}

// ---- 1. fan-out ----

struct FanOut {
    // ms holds one latency per text, from the send call until every receiver holds it; frameBytes
    // is the wire size of one gmsg frame, used as the raw baseline's payload.
    std::vector<double> ms;
    qsizetype frameBytes = 0;
};

FanOut groupFanOut(const QString& dir, int members, int texts) {
    std::vector<std::unique_ptr<ChatNode>> nodes;
    for (int i = 0; i < members; ++i)
        nodes.push_back(
            makeNode(dir + QStringLiteral("/f%1").arg(i), QStringLiteral("m%1").arg(i)));
    // Node 0 is connected to each other member; the receivers are not connected to one another.
    ChatNode& author = *nodes[0];
    QStringList ids;
    for (int i = 1; i < members; ++i) {
        connectNodes(author, *nodes[size_t(i)]);
        ids.append(nodes[size_t(i)]->id());
    }
    // createGroup resolves on the author; the wait below holds until each node, author included,
    // has the group under its id.
    const auto group = wait(author.createGroup(QStringLiteral("Năm mươi"), ids));
    if (!waitUntil([&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](const auto& n) { return n->group(group->id) != nullptr; });
        }))
        throw std::runtime_error("the group did not reach every member");

    QString current;
    int arrived = 0;
    for (int i = 1; i < members; ++i) {
        ChatNode* node = nodes[size_t(i)].get();
        // A receiver's signal counts as an arrival when the item id equals `current` and the item
        // can be found; `current` and `arrived` are captured by reference and outlive the nodes,
        // which stopAll destroys before return.
        QObject::connect(
            node, &ChatNode::itemChanged, node,
            [&current, &arrived, node](const QString& conversationId, const QString& itemId) {
                if (itemId == current && node->find(conversationId, itemId))
                    ++arrived;
            });
    }
    FanOut out;
    const QString text(100, QChar('x'));
    for (int i = 0; i < texts; ++i) {
        arrived = 0;
        const auto start = Steady::now();
        auto sending = author.sendGroupText(group->id, text);
        // The id is known once the text is signed and stored; receivers answer only later.
        const std::optional<ChatItem> item = wait(std::move(sending));
        // Receivers may store the text before its id is known here; their signals were then
        // compared against the previous id and not counted, so the counter is reset and rebuilt
        // from the stores directly, and later signals add the rest.
        current = item->id;
        arrived = 0;
        for (int k = 1; k < members; ++k)
            arrived += nodes[size_t(k)]->find(item->peer, item->id) ? 1 : 0;
        // Times out after 20 s; the measured span includes signing and storing on the author.
        if (!waitUntil([&] { return arrived >= members - 1; }))
            throw std::runtime_error("a text did not reach every member");
        out.ms.push_back(since(start));
        if (qEnvironmentVariableIsSet("BENCH_GROUPS_TRACE"))
            std::printf("    text %d: %.2f ms\n", i, out.ms.back());
        // Rewritten each round; the value left after the last text sizes the raw baseline. The 4,
        // 1 and 16 are the length prefix, the kind byte and the tag around the JSON.
        out.frameBytes =
            4 + 1 + encodeJson(Json{{"t", "gmsg"}, {"env", item->env->toJson()}}).size() + 16;
        // Every member's budget of 600 control messages a minute stays well clear.
    }
    stopAll(nodes);
    return out;
}

// Opens `receivers` plain loopback connections; each round writes `bytes` to every sender and
// times until every far end has read that many.
std::vector<double> rawFanOut(int receivers, qsizetype bytes, int rounds) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        throw std::runtime_error("cannot listen on loopback");
    std::vector<std::unique_ptr<QTcpSocket>> senders;
    std::vector<QTcpSocket*> readers;
    for (int i = 0; i < receivers; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Connections are made and accepted one at a time, so nextPendingConnection returns the
        // peer of the socket just connected and readers[i] pairs with senders[i]. The accepted
        // sockets are children of the server.
        if (!socket->waitForConnected(3000) || !server.waitForNewConnection(3000))
            throw std::runtime_error("loopback connection failed");
        // Low delay is set on the sending side, turning off write coalescing for the frames under
        // test.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        readers.push_back(server.nextPendingConnection());
        senders.push_back(std::move(socket));
    }
    std::vector<qsizetype> got(size_t(receivers), 0);
    int complete = 0;
    for (int i = 0; i < receivers; ++i) {
        QTcpSocket* reader = readers[size_t(i)];
        // A reader completes a round when its running byte count reaches `bytes`, and the excess
        // carries over: with bytes 300, reads of 200 and 150 complete a round and leave 50.
        QObject::connect(reader, &QTcpSocket::readyRead, reader, [&, i, reader] {
            got[size_t(i)] += reader->readAll().size();
            if (got[size_t(i)] >= bytes) {
                got[size_t(i)] -= bytes;
                ++complete;
            }
        });
    }
    const QByteArray frame(bytes, 'g');
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        complete = 0;
        const auto start = Steady::now();
        for (auto& socket : senders)
            socket->write(frame);
        // A round that has not completed within 20 s throws.
        if (!waitUntil([&] { return complete >= receivers; }))
            throw std::runtime_error("raw fan-out stalled");
        ms.push_back(since(start));
    }
    return ms;
}

// ---- 2. healing ----

struct Heal {
    // ms runs from the reconnect until the away node holds all texts; verifyMs is the baseline;
    // held is the signed-item count when the wait ended.
    double ms = 0;
    double verifyMs = 0;
    int held = 0;
};

Heal healing(const QString& dir, int perGroup) {
    std::vector<std::unique_ptr<ChatNode>> nodes;
    // One away member and two holders; each holder creates its own group with the away member, so
    // each batch of perGroup texts is caught up from a different peer.
    nodes.push_back(makeNode(dir + "/m", "away"));
    nodes.push_back(makeNode(dir + "/h1", "holder-1"));
    nodes.push_back(makeNode(dir + "/h2", "holder-2"));
    ChatNode& away = *nodes[0];
    std::vector<std::shared_ptr<const Group>> groups;
    for (size_t h = 1; h < nodes.size(); ++h) {
        connectNodes(*nodes[h], away);
        groups.push_back(wait(nodes[h]->createGroup(QStringLiteral("G"), {away.id()})));
    }
    if (!waitUntil([&] { return away.groups().size() == 2; }))
        throw std::runtime_error("the groups did not arrive");
    // The texts are written after both links are down, so none of them reaches the away node as it
    // is sent.
    for (size_t h = 1; h < nodes.size(); ++h)
        cutNodes(*nodes[h], away);

    std::vector<Envelope> written;
    for (size_t h = 1; h < nodes.size(); ++h) {
        for (int i = 0; i < perGroup; ++i) {
            auto sending =
                nodes[h]->sendGroupText(groups[h - 1]->id, QStringLiteral("tin %1").arg(i));
            // Keeps each signed envelope for the verification baseline below.
            written.push_back(*wait(std::move(sending))->env);
        }
    }

    Heal out;
    const auto start = Steady::now();
    // The timer starts before the away node redials both holders.
    for (size_t h = 1; h < nodes.size(); ++h)
        wait(away.connectTo(QStringLiteral("127.0.0.1"), nodes[h]->port()));
    const int expected = perGroup * int(groups.size());
    // The result is not checked: on a 20 s timeout out.held keeps the count reached, and main
    // reports it against 1000.
    waitUntil([&] {
        int held = 0;
        for (const auto& g : groups)
            held += signedItems(away, g->conversationId());
        out.held = held;
        return held >= expected;
    });
    out.ms = since(start);

    const auto verifying = Steady::now();
    // Verifies the envelopes the holders signed, one after another on this thread, giving the cost
    // of the signature checks alone.
    for (const Envelope& e : written) {
        if (!GroupMessage::verify(e))
            throw std::runtime_error("a written text does not verify");
    }
    out.verifyMs = since(verifying);
    stopAll(nodes);
    return out;
}

// ---- 3. bytes of a sync round ----

struct RoundBytes {
    // Bytes written per group in one round, counted in both directions, for each mode; items is
    // the number of texts per group.
    double digestPerGroup = 0;
    double fullPerGroup = 0;
    int items = 0;
};

RoundBytes syncRoundBytes(const QString& dir, int groupCount, int itemsPerGroup) {
    std::vector<std::unique_ptr<ChatNode>> nodes;
    nodes.push_back(makeNode(dir + "/x", "x"));
    nodes.push_back(makeNode(dir + "/y", "y"));
    ChatNode& x = *nodes[0];
    ChatNode& y = *nodes[1];
    connectNodes(x, y);
    // x creates every group with y as the other member and fills each with itemsPerGroup texts;
    // the wait then holds until y has every group and all their signed items, so a later round
    // finds nothing missing.
    for (int g = 0; g < groupCount; ++g) {
        const auto group = wait(x.createGroup(QStringLiteral("G%1").arg(g), {y.id()}));
        for (int i = 0; i < itemsPerGroup; ++i)
            wait(x.sendGroupText(group->id, QStringLiteral("tin %1").arg(i)));
    }
    if (!waitUntil([&] {
            for (const auto& g : x.groups()) {
                if (signedItems(y, g->conversationId()) < itemsPerGroup)
                    return false;
            }
            return int(y.groups().size()) == groupCount;
        }))
        throw std::runtime_error("the groups did not settle");

    const std::shared_ptr<PeerState> yAtX = x.peer(y.id());
    const std::shared_ptr<PeerState> xAtY = y.peer(x.id());
    qint64 written = 0;
    // bytesWritten is hooked on the socket at each end of the x–y connection, so the count covers
    // x's messages and y's answers alike.
    for (const auto& p : {yAtX, xAtY}) {
        auto* transport = dynamic_cast<SocketTransport*>(p->channel->transport());
        QObject::connect(transport->socket(), &QTcpSocket::bytesWritten,
                         [&written](qint64 n) { written += n; });
    }
    auto round = [&](bool digest) {
        // x's record of y selects the mode before each round: round(true) gives the digest figure,
        // round(false) the full-list figure.
        yAtX->digestAware = digest;
        yAtX->digestsSent = digest ? 0 : 1;
        // An always-false condition makes waitUntil a plain 100 ms pause that keeps the event loop
        // running, so traffic still in flight is counted before the reset.
        waitUntil([] { return false; }, 100);
        written = 0;
        // Starts one round from x towards y; the 300 ms pause that follows collects y's replies
        // before the total is divided by groupCount.
        wait(x.syncGroupsWith(yAtX, yAtX->channel, false));
        waitUntil([] { return false; }, 300);
        return double(written) / groupCount;
    };
    RoundBytes out;
    // Digest mode is measured first, then full lists on the same connection.
    out.digestPerGroup = round(true);
    out.fullPerGroup = round(false);
    out.items = itemsPerGroup;
    stopAll(nodes);
    return out;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Defaults: 200 texts, 50 members, 20 groups.
    int texts = 200;
    int members = 50;
    int groups = 20;
    const QStringList args = app.arguments();
    // Arguments are read in flag-value pairs; an unknown flag is skipped with its value and a
    // trailing flag without one is ignored. Values below the minimum, including non-numbers read
    // as 0, are raised to 1, or to 2 members so the author has at least one receiver.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--texts")
            texts = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--members")
            members = std::max(2, args[i + 1].toInt());
        else if (args[i] == "--groups")
            groups = std::max(1, args[i + 1].toInt());
    }
    QTemporaryDir dir;
    // The 49 receivers share this one thread, and each one's store syncs its journal to
    // disk every 500 ms on it; in an office each node does that in its own process. Their
    // profiles go to memory-backed storage (when there is one) so that the figure is the
    // group engine's; the same series then runs once more on disk.
    QTemporaryDir memoryDir(QStringLiteral("/dev/shm/velorin-bench-XXXXXX"));
    // Falls back to the ordinary temporary directory when the /dev/shm one cannot be created; the
    // first series then already runs on disk.
    const QString fanDir = memoryDir.isValid() ? memoryDir.path() : dir.path();
    try {
        std::printf("velorin groups: all nodes in one process on loopback\n");

        const FanOut fan = groupFanOut(fanDir + "/fan", members, texts);
        // One socket per receiver and one frame per text, sized as the last gmsg frame.
        const std::vector<double> raw = rawFanOut(members - 1, fan.frameBytes, texts);
        std::printf("fan-out: %d texts to a group of %d members (stored at all %d others)\n", texts,
                    members, members - 1);
        std::printf(
            "  node, profiles %s: p50 %7.2f ms   p99 %7.2f ms   (target: p99 within 200 ms) "
            "%s\n",
            memoryDir.isValid() ? "in memory" : "on disk", percentile(fan.ms, 0.5),
            percentile(fan.ms, 0.99), percentile(fan.ms, 0.99) <= 200 ? "met" : "NOT met");
        std::printf("  raw TCP, %lld B to %d sockets: p50 %7.2f ms   p99 %7.2f ms\n",
                    qint64(fan.frameBytes), members - 1, percentile(raw, 0.5),
                    percentile(raw, 0.99));
        // The second, on-disk series runs only when the first used memory.
        if (memoryDir.isValid()) {
            const FanOut disk = groupFanOut(dir.filePath("fan"), members, texts);
            std::printf(
                "  node, profiles on disk: p50 %7.2f ms   p99 %7.2f ms   (49 stores syncing on "
                "this one thread)\n",
                percentile(disk.ms, 0.5), percentile(disk.ms, 0.99));
        }

        // 500 texts in each of two groups gives the 1000 the report lines assume.
        const Heal heal = healing(dir.filePath("heal"), 500);
        std::printf("healing: a member away while 1000 texts were written (2 groups x 500)\n");
        std::printf("  holds %d of 1000 after %.1f ms (target: within 2000 ms) %s\n", heal.held,
                    heal.ms, heal.held >= 1000 && heal.ms <= 2000 ? "met" : "NOT met");
        std::printf("  baseline: verifying the 1000 signatures alone takes %.1f ms\n",
                    heal.verifyMs);

        // 20 texts per group.
        const RoundBytes bytes = syncRoundBytes(dir.filePath("sync"), groups, 20);
        std::printf("sync round with nothing missing, %d groups of %d texts, both directions:\n",
                    groups, bytes.items);
        std::printf("  digest mode: %6.1f bytes per group (target: at most 150) %s\n",
                    bytes.digestPerGroup, bytes.digestPerGroup <= 150 ? "met" : "NOT met");
        std::printf("  full lists:  %6.1f bytes per group\n", bytes.fullPerGroup);
    } catch (const std::exception& e) {
        // A scenario that throws ends the run with status 1 and its message on stderr.
        std::fprintf(stderr, "bench_groups: %s\n", e.what());
        return 1;
    }
    return 0;
}
