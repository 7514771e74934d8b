// The relay server's frame and control handling. Three in-memory connections are served
// by one RelayServer: two have logged in properly and share one open session (id 1),
// the third has not logged in. The input is a series of records, each one chunk of bytes
// for one connection; the text PEER0 / PEER1 in a record becomes that node's id, so that
// controls can name real nodes. Between records a connection's output may drain, which
// resumes writers that flow control held back. Whatever arrives, the server must neither
// crash nor keep state that points at a connection it dropped.

#include "bridge_protocol.h"
#include "identity.h"
#include "protocol.h"
#include "relay_log.h"
#include "relay_server.h"
#include "util/crypto.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace velorin;

namespace {

struct Wire {
    QByteArray output;
    bool reading = true;
    bool closed = false;
};

class MemoryLink : public relay::RelayLink {
public:
    explicit MemoryLink(std::shared_ptr<Wire> wire) : wire(std::move(wire)) {}
    void write(const QByteArray& bytes) override {
        if (!wire->closed)
            wire->output += bytes;
    }
    qint64 pendingOutput() const override { return wire->output.size(); }
    void setReading(bool on) override { wire->reading = on; }
    void close() override { wire->closed = true; }
    QString address() const override { return QStringLiteral("memory"); }

private:
    std::shared_ptr<Wire> wire;
};

// Control messages of a connection's output.
std::vector<Json> controlsIn(const QByteArray& output) {
    std::vector<Json> out;
    FrameDecoder decoder;
    decoder.feed(output);
    while (auto payload = decoder.next()) {
        const BridgeFrame f = BridgeFrame::parse(*payload);
        if (f.isControl())
            out.push_back(*f.control);
    }
    return out;
}

std::shared_ptr<Identity> fixedIdentity(char seed) {
    return Identity::fromSeeds(QByteArray(32, seed), QByteArray(32, char(seed + 1)),
                               QStringLiteral("fuzz"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    relay::setLogLevel(relay::LogLevel::error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<Identity> nodes[2] = {fixedIdentity(1), fixedIdentity(3)};

    relay::RelayConfig config;
    config.maxSessionsPerClient = 4;
    config.bufferPerConnection = 65536;
    config.token = QStringLiteral("code");
    relay::RelayServer server(config);

    std::shared_ptr<Wire> wires[3];
    quint64 handles[3];
    for (int i = 0; i < 3; ++i) {
        wires[i] = std::make_shared<Wire>();
        handles[i] = server.attach(std::make_unique<MemoryLink>(wires[i]));
    }
    // Nodes 0 and 1 log in as a node does.
    for (int i = 0; i < 2; ++i) {
        const std::vector<Json> hello = controlsIn(wires[i]->output);
        const QByteArray challenge =
            *crypto::base64Decode(QByteArray::fromStdString(hello.at(0)["challenge"]));
        const Identity& me = *nodes[i];
        server.received(
            handles[i],
            bridgeControl(
                Json{{"t", "auth"},
                     {"v", 1},
                     {"id", ustr(me.id())},
                     {"pub", ustr(crypto::base64Encode(me.publicKey()))},
                     {"sig", ustr(crypto::base64Encode(me.sign(bridgeAuthMessage(challenge))))},
                     {"name", "fuzz"},
                     {"token", "code"}}));
    }
    if (server.onlineCount() != 2)
        std::abort();
    server.received(handles[0],
                    bridgeControl(Json{{"t", "open"}, {"rid", 1}, {"to", ustr(nodes[1]->id())}}));
    if (server.sessionCount() != 1)
        std::abort();

    const QByteArray ids[2] = {nodes[0]->id().toLatin1(), nodes[1]->id().toLatin1()};
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        const size_t length =
            std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        QByteArray chunk(reinterpret_cast<const char*>(data + at + 3), qsizetype(length));
        at += 3 + length;
        chunk.replace("PEER0", ids[0]);
        chunk.replace("PEER1", ids[1]);
        const int who = selector % 3;
        if (selector & 0x80) {
            // That connection's reader caught up.
            wires[who]->output.clear();
            server.drained(handles[who]);
        }
        if (selector & 0x40) {
            server.detach(handles[who]);
            continue;
        }
        if (wires[who]->reading && !wires[who]->closed)
            server.received(handles[who], chunk);
        if (server.sessionCount() > 3 * config.maxSessionsPerClient || server.onlineCount() > 2 ||
            server.connectionCount() > 3)
            std::abort();
    }
    server.sweepLogins();
    server.close();
    QCoreApplication::processEvents();
    return 0;
}
