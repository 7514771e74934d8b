// The TCP transport and the frame reader over real loopback connections.

#include "transport.h"

#include "test_support.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace velorin;
using velorin::testing::run;
using velorin::testing::spinUntil;

namespace {

// One connected pair of plain sockets over loopback.
struct SocketPair {
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket* server = nullptr;  // owned by the server until wrapped
};

class Loopback {
public:
    Loopback() { QVERIFY(listener.listen(QHostAddress::LocalHost, 0)); }

    SocketPair sockets() {
        SocketPair pair;
        pair.client = std::make_unique<QTcpSocket>();
        pair.client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        spinUntil([&] {
            return pair.client->state() == QAbstractSocket::ConnectedState &&
                   listener.hasPendingConnections();
        });
        pair.server = listener.nextPendingConnection();
        return pair;
    }

    std::pair<std::unique_ptr<SocketTransport>, std::unique_ptr<SocketTransport>> transports() {
        SocketPair pair = sockets();
        return {std::make_unique<SocketTransport>(pair.client.release()),
                std::make_unique<SocketTransport>(pair.server)};
    }

private:
    QTcpServer listener;
};

// Everything the transport delivers until its input ends cleanly.
QCoro::Task<QByteArray> readToEnd(Transport& transport) {
    QByteArray all;
    while (std::optional<QByteArray> chunk = co_await transport.read())
        all += *chunk;
    co_return all;
}

// How a transport's input ended: "end", or the error text.
QCoro::Task<QString> inputEnd(Transport& transport) {
    try {
        while (co_await transport.read()) {
        }
        co_return QStringLiteral("end");
    } catch (const SocketError& e) {
        co_return errorText(e);
    }
}

}  // namespace

class TestTransport : public QObject {
    Q_OBJECT
private slots:
    void carriesFramesBothWays();
    void keepsInputReceivedBeforeTheFirstRead();
    void destroyEndsTheOtherSidesInput();
    void destroyFailsAPendingFlush();
    void deletingDuringAReadEndsTheRead();
    void frameReaderEndsAndFails();
};

void TestTransport::carriesFramesBothWays() {
    Loopback loopback;
    auto [client, server] = loopback.transports();
    QCOMPARE(client->where(), QStringLiteral("127.0.0.1"));
    QCOMPARE(server->where(), QStringLiteral("127.0.0.1"));
    QVERIFY(!client->relayed());
    QCOMPARE(client->socket()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    QCOMPARE(server->socket()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);

    // More than the socket buffers hold, in 64 KiB frames, each sent and flushed in turn
    // while the other side reads: flush must wait for the system to take the bytes.
    constexpr int frames = 300;
    FrameReader reader(*server);
    QCoro::Task<int> receiving = [](FrameReader& reader) -> QCoro::Task<int> {
        int count = 0;
        while (std::optional<QByteArrayView> frame = co_await reader.next()) {
            if (frame->size() != 65536 || frame->front() != char(count % 251) ||
                frame->back() != char(count % 251))
                co_return -1;
            ++count;
        }
        co_return count;
    }(reader);

    run([](SocketTransport& client) -> QCoro::Task<> {
        for (int i = 0; i < frames; ++i) {
            client.add(encodeFrame(QByteArray(65536, char(i % 251))));
            co_await client.flush();
        }
        // Nothing queued: completes at once.
        co_await client.flush();
    }(*client));
    QCOMPARE(client->socket()->bytesToWrite(), 0);

    // The other direction on the same connection.
    server->add("pong");
    run(server->flush());
    QCOMPARE(run(client->read()), std::optional<QByteArray>("pong"));

    client->destroy();
    QCOMPARE(run(std::move(receiving)), frames);
}

void TestTransport::keepsInputReceivedBeforeTheFirstRead() {
    Loopback loopback;
    SocketPair pair = loopback.sockets();

    // Bytes that are already waiting in the socket when it is wrapped ...
    pair.client->write("before ");
    QVERIFY(spinUntil([&] { return pair.server->bytesAvailable() == 7; }));
    SocketTransport transport(pair.server);

    // ... bytes that arrive before anyone reads, and the end of the connection.
    QSignalSpy finished(&transport, &Transport::inputFinished);
    pair.client->write("after");
    pair.client->flush();
    pair.client->disconnectFromHost();
    QVERIFY(spinUntil([&] { return finished.size() == 1; }));
    QVERIFY(!transport.inputEnded());  // still holds unread bytes

    QCOMPARE(run(readToEnd(transport)), QByteArray("before after"));
    QVERIFY(transport.inputEnded());
    // The input stays ended.
    QCOMPARE(run(transport.read()), std::nullopt);
}

void TestTransport::destroyEndsTheOtherSidesInput() {
    Loopback loopback;
    auto [client, server] = loopback.transports();
    client->add("last words");
    run(client->flush());
    QSignalSpy finished(client.get(), &Transport::inputFinished);

    client->destroy();
    QCOMPARE(finished.size(), 1);
    QVERIFY(client->destroyed());
    QCOMPARE(client->socket(), nullptr);

    // The other side gets what was flushed, then the end.
    QByteArray received;
    QString end = run([](Transport& t, QByteArray& received) -> QCoro::Task<QString> {
        try {
            while (std::optional<QByteArray> chunk = co_await t.read())
                received += *chunk;
            co_return QStringLiteral("end");
        } catch (const SocketError& e) {
            co_return errorText(e);
        }
    }(*server, received));
    QCOMPARE(received, QByteArray("last words"));
    QCOMPARE(end, QStringLiteral("end"));

    // The destroyed side: input over, sends refused, further destroys harmless.
    QCOMPARE(run(client->read()), std::nullopt);
    client->add("ignored");
    QVERIFY_THROWS_EXCEPTION(SocketError, run(client->flush()));
    client->destroy();
    QCOMPARE(finished.size(), 1);

    // The surviving side learns that its sends can no longer arrive.
    QVERIFY_THROWS_EXCEPTION(SocketError, run(server->flush()));
}

void TestTransport::destroyFailsAPendingFlush() {
    Loopback loopback;
    auto [client, server] = loopback.transports();
    // Far more than the socket buffers hold while the other side does not read.
    client->add(QByteArray(64 * 1024 * 1024, 'x'));
    QString outcome;
    QCoro::Task<> flushing = [](Transport& t, QString& outcome) -> QCoro::Task<> {
        try {
            co_await t.flush();
            outcome = QStringLiteral("flushed");
        } catch (const SocketError& e) {
            outcome = errorText(e);
        }
    }(*client, outcome);
    QCoreApplication::processEvents();
    QVERIFY(outcome.isEmpty());

    client->destroy();
    run(std::move(flushing));
    QCOMPARE(outcome, QStringLiteral("Connection closed"));
    QCOMPARE(run(inputEnd(*server)), QStringLiteral("end"));
}

void TestTransport::deletingDuringAReadEndsTheRead() {
    Loopback loopback;
    auto [client, server] = loopback.transports();
    QCoro::Task<QString> ending = inputEnd(*server);
    server.reset();
    QCOMPARE(run(std::move(ending)), QStringLiteral("end"));
    // The peer of the deleted transport sees its end too.
    QCOMPARE(run(inputEnd(*client)), QStringLiteral("end"));
}

void TestTransport::frameReaderEndsAndFails() {
    Loopback loopback;
    {
        // Whole frames come out; an incomplete frame at the end is dropped silently.
        auto [client, server] = loopback.transports();
        client->add(encodeFrame("one") + encodeFrame("") + encodeFrame("three").left(6));
        run(client->flush());
        client->destroy();
        FrameReader reader(*server);
        QCOMPARE(run(reader.next()), std::optional<QByteArrayView>("one"));
        QCOMPARE(run(reader.next())->size(), 0);
        QCOMPARE(run(reader.next()), std::nullopt);
    }
    {
        // A length above 1 MiB fails the stream, and the reader stays failed.
        auto [client, server] = loopback.transports();
        client->add(encodeFrame("ok") + QByteArray::fromHex("00100001") + "more");
        run(client->flush());
        FrameReader reader(*server);
        QCOMPARE(run(reader.next()), std::optional<QByteArrayView>("ok"));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                run(reader.next());
                QFAIL("no error");
            } catch (const FormatError& e) {
                QCOMPARE(errorText(e), QStringLiteral("Frame too large: 1048577 bytes"));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestTransport)
#include "test_transport.moc"
