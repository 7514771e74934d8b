#pragma once

// Helpers for tests of group conversations: links between fixture nodes that can be cut
// and restored, and a bare protocol peer (`Wire`) that speaks to one node over a real
// secure channel, sends whatever a test hands it and keeps every control message it gets.

#include "groups.h"
#include "node_fixture.h"
#include "protocol.h"
#include "util/crypto.h"

#include <QTcpSocket>

#include <memory>

// Compares two JSON values, printing both on a mismatch.
#define QCOMPARE_JSON(actual, expected)                                       \
    do {                                                                      \
        const velorin::Json actualJson = (actual);                            \
        const velorin::Json expectedJson = (expected);                        \
        QVERIFY2(actualJson == expectedJson,                                  \
                 (actualJson.dump() + " != " + expectedJson.dump()).c_str()); \
    } while (false)

namespace velorin::testing {

// Every notice text of the group's conversation at `node`, in order.
inline QStringList noticesOf(ChatNode& node, const QString& groupId) {
    QStringList texts;
    for (const ChatItem& item : node.messages(QStringLiteral("g_") + groupId)) {
        if (item.system && !item.env && item.text)
            texts.append(*item.text);
    }
    return texts;
}

// Cuts the link between two nodes: the channel closes and neither knows an address to dial
// the other, so nothing reconnects until `NodeFixture::connect`.
inline void cut(ChatNode& x, ChatNode& y) {
    for (auto [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
        if (const std::shared_ptr<PeerState> p = from->peer(to->id())) {
            p->address.reset();
            p->port.reset();
            p->lastAnnounced.reset();
            if (p->channel)
                p->channel->close();
        }
    }
    spinUntil([&] { return !NodeFixture::connected(x, y) && !NodeFixture::connected(y, x); });
}

// Connects every pair of `nodes`.
inline void mesh(const std::vector<ChatNode*>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (size_t j = i + 1; j < nodes.size(); ++j) {
            if (!NodeFixture::connected(*nodes[i], *nodes[j]))
                NodeFixture::connect(*nodes[i], *nodes[j]);
        }
    }
}

// Three connected nodes a, b and c with a group that a created with b and c, held by all
// three once `start` returned true.
struct GroupOfThree {
    NodeFixture f;
    ChatNode& a = f.add(QStringLiteral("a"));
    ChatNode& b = f.add(QStringLiteral("b"));
    ChatNode& c = f.add(QStringLiteral("c"));
    std::shared_ptr<const Group> g;

    bool start(const QString& name) {
        mesh({&a, &b, &c});
        g = run(a.createGroup(name, {b.id(), c.id()}));
        return g && spinUntil([&] { return b.group(g->id) && c.group(g->id); });
    }
};

// A signed envelope over any body (also one the node must refuse).
inline Envelope signedEnvelope(const Identity& signer, const char* label, const Json& body) {
    Envelope envelope;
    envelope.body = QString::fromUtf8(encodeJson(body));
    envelope.sig = crypto::base64Encode(signer.sign(QByteArray(label) + envelope.body.toUtf8()));
    envelope.pub = crypto::base64Encode(signer.publicKey());
    return envelope;
}

inline Json postOf(const Envelope& envelope) {
    return Json{{"t", "gmsg"}, {"env", envelope.toJson()}};
}

inline Json infoOf(const Envelope& envelope) {
    return Json{{"t", "ginfo"}, {"env", envelope.toJson()}};
}

class Wire {
public:
    std::shared_ptr<Identity> identity;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<QList<Json>> inbox = std::make_shared<QList<Json>>();

    explicit Wire(const QString& name) : identity(Identity::generate(name)) {}
    ~Wire() {
        if (channel)
            channel->close();
    }

    QString id() const { return identity->id(); }

    // Dials `node` on loopback and completes the handshake.
    void open(ChatNode& node) {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(node.port()));
        if (!socket->waitForConnected(3000))
            qFatal("loopback connection failed");
        channel = run(SecureChannel::handshake(std::make_unique<SocketTransport>(socket), identity,
                                               std::nullopt, true, node.id()));
        startDetached(read(channel, inbox), {});
        const QString own = id();
        if (!spinUntil([&] { return node.peer(own) && node.peer(own)->connected(); }))
            qFatal("the node did not register the wire");
    }

    void send(const Json& message) { run(channel->sendJson(message)); }

    // The messages of type `type` received so far.
    QList<Json> received(const char* type) const {
        QList<Json> out;
        for (const Json& m : *inbox) {
            if (m.value("t", std::string()) == type)
                out.append(m);
        }
        return out;
    }
    // Waits (real time, short) and tells whether anything of a group type arrived.
    bool quietFor(int ms) {
        const qsizetype before = groupTraffic();
        spinUntil([] { return false; }, ms);
        return groupTraffic() == before;
    }
    qsizetype groupTraffic() const {
        qsizetype n = 0;
        for (const Json& m : *inbox) {
            if (m.value("t", std::string()).rfind("g", 0) == 0)
                ++n;
        }
        return n;
    }

private:
    static QCoro::Task<> read(std::shared_ptr<SecureChannel> channel,
                              std::shared_ptr<QList<Json>> inbox) {
        try {
            while (true) {
                auto next = channel->next();
                std::optional<ChannelMessage> message = co_await std::move(next);
                if (!message)
                    break;
                if (message->json)
                    inbox->append(*message->json);
            }
        } catch (...) {
        }
    }
};

}  // namespace velorin::testing
