#pragma once

// The byte transport under a secure channel: a direct TCP connection (SocketTransport)
// or a session through the relay server (implemented by the relay client). A transport
// carries raw bytes both ways; FrameReader turns its input back into frames.

#include "protocol.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velorin {

// A connection that failed or is gone; the text says why ("Connection closed", the
// socket's own error text, ...).
class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit SocketError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

class Transport : public QObject {
    Q_OBJECT
public:
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Input: the byte chunks received from the other end, in order. Chunks that arrive
    // before anyone reads are kept, so nothing is lost between construction and the
    // consumer's first read. Gives std::nullopt once the other end closed (or after
    // destroy()); throws SocketError when the input ended with an error. One reader at
    // a time. The coroutine touches only shared state after it resumed, so it is safe
    // to delete the transport while a read is pending (the read then ends).
    QCoro::Task<std::optional<QByteArray>> read();
    // True once the input has ended (and every kept chunk has been read).
    bool inputEnded() const;

    // Queues bytes for sending; never blocks. Ignored after destroy().
    virtual void add(const QByteArray& bytes) = 0;
    // Completes when everything queued so far has been handed to the operating system
    // (or the relay); throws SocketError when that can no longer happen (destroyed,
    // connection lost).
    virtual QCoro::Task<> flush() = 0;
    // Closes both directions at once, without a graceful close; pending data may be
    // dropped and unread input is discarded. Further calls do nothing.
    void destroy();
    bool destroyed() const { return isDestroyed; }

    // How the other end is reached, for people (an IPv4 address, a relay name, ...).
    virtual QString where() const = 0;
    // False for a direct TCP connection, true through the relay server.
    virtual bool relayed() const = 0;

signals:
    // The input ended (cleanly or with an error); emitted once.
    void inputFinished();

protected:
    Transport();

    // For implementations: hand over received bytes / end the input (with an error
    // text, or cleanly). Both are ignored after the input ended.
    void deliver(QByteArray chunk);
    void endInput(std::optional<QString> error = std::nullopt);
    // For implementations: tear the connection down (called once, from destroy()).
    // Implementations call destroy() from their own destructor.
    virtual void abortConnection() = 0;

private:
    struct Input;
    struct ReadWait;
    std::shared_ptr<Input> input;
    bool isDestroyed = false;
};

// A Transport over one connected TCP socket. It takes ownership of the socket and
// turns TCP no-delay on. `where` is the remote IPv4 address without the port.
class SocketTransport : public Transport {
    Q_OBJECT
public:
    explicit SocketTransport(QTcpSocket* socket);
    ~SocketTransport() override;

    void add(const QByteArray& bytes) override;
    QCoro::Task<> flush() override;
    QString where() const override { return address; }
    bool relayed() const override { return false; }

    // The wrapped socket (for addresses and options); null after destroy().
    QTcpSocket* socket() const { return tcp.data(); }

protected:
    void abortConnection() override;

private:
    struct FlushState;
    struct FlushWait;
    void readAvailable();
    void connectionEnded(std::optional<QString> error);

    QPointer<QTcpSocket> tcp;
    QString address;
    std::shared_ptr<FlushState> flushState;
};

// Whole frames from a transport's input (the FrameDecoder bound to Transport::read()).
// The reader and the transport must outlive a pending next().
class FrameReader {
public:
    explicit FrameReader(Transport& transport) : transport(transport) {}

    // The next frame payload, valid until the next call; std::nullopt when the input
    // ended (an incomplete frame at the end is dropped silently). Throws FormatError
    // ("Frame too large: <n> bytes") or SocketError when the input failed; the reader
    // then stays failed.
    QCoro::Task<std::optional<QByteArrayView>> next();

private:
    Transport& transport;
    FrameDecoder decoder;
    bool ended = false;
    std::exception_ptr failure;
};

}  // namespace velorin
