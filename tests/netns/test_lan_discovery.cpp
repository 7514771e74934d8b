// Several hosts on one switch, each running velorin-node in its own network namespace,
// none given an address: they must find each other by themselves, through UDP
// announcements or, where those are filtered, through mDNS.

#include "lan_lab.h"

#include <QTest>

using namespace velorin;
using testing::LabNode;
using testing::LanLab;

class TestLanDiscovery : public QObject {
    Q_OBJECT

private slots:
    void init() {
        lab = std::make_unique<LanLab>();
        if (const QString why = lab->setUp(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void cleanup() {
        if (QTest::currentTestFailed())
            for (LabNode* node : lab->all())
                qWarning("node %d stderr: %s", node->index, qPrintable(node->errors.right(2000)));
        lab->stopAll();
        lab.reset();
    }

    void nodesFindEachOtherAndTalk() {
        const auto nodes = startNodes(3);
        QVERIFY(everyoneOnline(nodes, 15000));
        for (LabNode* node : nodes)
            for (LabNode* other : nodes)
                if (other != node)
                    QCOMPARE(node->addressOf.value(other->id), other->address());

        // Each node reports the interface it joined and that it heard itself on both channels.
        for (LabNode* node : nodes) {
            const auto status = node->request(Json{{"cmd", "discovery"}});
            QVERIFY(status && status->value("ok", false));
            QVERIFY(status->value("running", false));
            QVERIFY(LabNode::spin(
                [&] {
                    const auto now = node->request(Json{{"cmd", "discovery"}});
                    return now && now->value("heardSelf", false) &&
                           (*now)["mdns"].value("heardSelf", false);
                },
                10000));
            const Json joined = (*status)["udp"]["joined"];
            const std::string key = "eth0:" + node->address().toStdString();
            QVERIFY2(std::find(joined.begin(), joined.end(), key) != joined.end(),
                     joined.dump().c_str());
            QVERIFY((*status)["mdns"].value("running", false));
        }

        const auto answer = nodes[0]->request(
            Json{{"cmd", "send"}, {"peer", ustr(nodes[1]->id)}, {"text", "xin chào"}});
        QVERIFY(answer && answer->value("ok", false));
        QVERIFY(LabNode::spin([&] { return !nodes[1]->incoming.isEmpty(); }, 15000));
        const Json& incoming = nodes[1]->incoming.first();
        QCOMPARE(qstr(incoming["item"].value("text", std::string())), QStringLiteral("xin chào"));
        QCOMPARE(qstr(incoming["from"].value("id", std::string())), nodes[0]->id);
    }

    void leavingNodeIsOfflineAtOnce() {
        const auto nodes = startNodes(3);
        QVERIFY(everyoneOnline(nodes, 15000));
        const QString leaving = nodes[2]->id;
        nodes[2]->quit();
        QElapsedTimer sinceQuit;
        sinceQuit.start();
        // The goodbye makes it offline long before its announcements would expire (8 s).
        QVERIFY(LabNode::spin(
            [&] {
                return !nodes[0]->online.value(leaving, true) &&
                       !nodes[1]->online.value(leaving, true);
            },
            6000));
        QVERIFY2(sinceQuit.elapsed() < 4000, qPrintable(QString::number(sinceQuit.elapsed())));
        QVERIFY(LabNode::spin([&] { return !nodes[2]->running(); }, 10000));
    }

    void mdnsAloneIsEnough() {
        // The switch drops every UDP announcement: group, broadcasts and direct replies.
        QVERIFY(lab->dropOnBridge(QStringLiteral("udp dport 45821")));
        QVERIFY(lab->dropOnBridge(QStringLiteral("ip daddr 239.255.43.21")));
        const auto nodes = startNodes(3);
        QVERIFY(everyoneOnline(nodes, 20000));
    }

    void addressChangeIsFoundAfterRefresh() {
        // Broadcasts filtered: the group (by interface address) and mDNS must follow the
        // new address after the periodic interface refresh.
        QVERIFY(lab->dropOnBridge(QStringLiteral("ip daddr 10.80.0.255")));
        const auto nodes = startNodes(3);
        QVERIFY(everyoneOnline(nodes, 15000));
        LabNode* moving = nodes[1];
        QVERIFY(lab->inNode(*moving, QStringLiteral("ip addr del 10.80.0.2/24 dev eth0 && "
                                                    "ip addr add 10.80.0.22/24 dev eth0")));
        const QString movingId = moving->id;
        // The others list it at the new address and online; presence events only report
        // online and connection changes, so their peer lists are asked.
        QVERIFY(LabNode::spin(
            [&] {
                return listedAt(*nodes[0], movingId) == QStringLiteral("10.80.0.22") &&
                       listedAt(*nodes[2], movingId) == QStringLiteral("10.80.0.22");
            },
            30000));
    }

private:
    std::vector<LabNode*> startNodes(int count) {
        std::vector<LabNode*> nodes;
        for (int i = 1; i <= count; ++i) {
            LabNode* node = lab->start(i);
            if (!node)
                return {};
            nodes.push_back(node);
        }
        if (!lab->waitStarted())
            return {};
        return nodes;
    }

    // The address `node` lists for `peerId` while that peer is online; empty otherwise.
    static QString listedAt(LabNode& node, const QString& peerId) {
        const auto answer = node.request(Json{{"cmd", "peers"}}, 2000);
        if (!answer || !answer->contains("peers"))
            return {};
        for (const Json& peer : (*answer)["peers"])
            if (qstr(peer.value("id", std::string())) == peerId && peer.value("online", false) &&
                peer["address"].is_string())
                return qstr(peer["address"].get<std::string>());
        LabNode::spin([] { return false; }, 300);
        return {};
    }

    static bool everyoneOnline(const std::vector<LabNode*>& nodes, int ms) {
        if (nodes.empty())
            return false;
        return LabNode::spin(
            [&] {
                for (LabNode* node : nodes)
                    if (!node->seesOnline(nodes))
                        return false;
                return true;
            },
            ms);
    }

    std::unique_ptr<LanLab> lab;
};

QTEST_GUILESS_MAIN(TestLanDiscovery)
#include "test_lan_discovery.moc"
