#include "transport.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <utility>
#include <vector>

namespace velorin {

namespace {

const QString connectionClosed = QStringLiteral("Connection closed");

// Resumes a suspended coroutine from the event loop rather than from inside the call
// that ended the input or destroyed the connection, so that callers are never
// re-entered by their own readers.
void resumeLater(std::coroutine_handle<> handle) {
    QTimer::singleShot(0, [handle] { handle.resume(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Transport

struct Transport::Input {
    std::deque<QByteArray> chunks;
    bool ended = false;
    std::optional<QString> error;
    std::coroutine_handle<> reader;

    void finish(std::optional<QString> why) {
        ended = true;
        error = std::move(why);
        if (reader)
            resumeLater(std::exchange(reader, {}));
    }
};

// Awaiters hold plain pointers: the awaiting coroutine keeps the state alive, and an
// awaiter temporary with a non-trivial destructor is not safe in co_await with GCC 12.
struct Transport::ReadWait {
    Input* in;
    bool await_ready() const noexcept { return !in->chunks.empty() || in->ended; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { in->reader = handle; }
    void await_resume() const noexcept {}
};

Transport::Transport() : input(std::make_shared<Input>()) {}

Transport::~Transport() {
    // A pending read ends; it only touches the shared input state when it resumes.
    if (!input->ended)
        input->finish(std::nullopt);
}

QCoro::Task<std::optional<QByteArray>> Transport::read() {
    std::shared_ptr<Input> in = input;
    if (in->reader)
        throw std::logic_error("Transport input already has a reader");
    co_await ReadWait{in.get()};
    if (!in->chunks.empty()) {
        QByteArray chunk = std::move(in->chunks.front());
        in->chunks.pop_front();
        co_return chunk;
    }
    if (in->error)
        throw SocketError(*in->error);
    co_return std::nullopt;
}

bool Transport::inputEnded() const {
    return input->ended && input->chunks.empty();
}

void Transport::deliver(QByteArray chunk) {
    if (input->ended || chunk.isEmpty())
        return;
    input->chunks.push_back(std::move(chunk));
    if (input->reader)
        std::exchange(input->reader, {}).resume();
}

void Transport::endInput(std::optional<QString> error) {
    if (input->ended)
        return;
    input->finish(std::move(error));
    emit inputFinished();
}

void Transport::destroy() {
    if (isDestroyed)
        return;
    isDestroyed = true;
    input->chunks.clear();
    abortConnection();
    endInput();
}

// ---------------------------------------------------------------------------------------
// SocketTransport

struct SocketTransport::FlushState {
    std::optional<QString> failure;
    std::vector<std::coroutine_handle<>> waiters;

    void resumeAll(bool later) {
        std::vector<std::coroutine_handle<>> ready = std::exchange(waiters, {});
        for (std::coroutine_handle<> handle : ready) {
            if (later)
                resumeLater(handle);
            else
                handle.resume();
        }
    }

    void fail(const QString& why) {
        if (!failure)
            failure = why;
        resumeAll(true);
    }
};

struct SocketTransport::FlushWait {
    FlushState* state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

SocketTransport::SocketTransport(QTcpSocket* socket)
    : tcp(socket), flushState(std::make_shared<FlushState>()) {
    Q_ASSERT(socket);
    // The socket outlives this object by one event loop turn (deleteLater), so that a
    // transport can be deleted from inside one of the socket's own signals.
    socket->setParent(nullptr);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    const QHostAddress peer = socket->peerAddress();
    bool isIpv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIpv4);
    address = isIpv4 ? QHostAddress(ipv4).toString() : peer.toString();

    connect(socket, &QTcpSocket::readyRead, this, &SocketTransport::readAvailable);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (tcp && tcp->bytesToWrite() == 0)
            flushState->resumeAll(false);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] { connectionEnded(std::nullopt); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            connectionEnded(std::nullopt);
        else
            connectionEnded(tcp ? tcp->errorString() : connectionClosed);
    });

    // Bytes that arrived before the socket was handed over are input too.
    readAvailable();
    if (socket->state() != QAbstractSocket::ConnectedState)
        connectionEnded(std::nullopt);
}

SocketTransport::~SocketTransport() {
    destroy();
}

void SocketTransport::readAvailable() {
    if (!tcp)
        return;
    if (tcp->bytesAvailable() > 0)
        deliver(tcp->readAll());
}

void SocketTransport::connectionEnded(std::optional<QString> error) {
    readAvailable();
    // Whatever is still queued for sending can no longer arrive.
    flushState->fail(error.value_or(connectionClosed));
    endInput(std::move(error));
}

void SocketTransport::add(const QByteArray& bytes) {
    if (!tcp || bytes.isEmpty() || flushState->failure)
        return;
    if (tcp->write(bytes) != bytes.size())
        flushState->fail(tcp->errorString());
}

QCoro::Task<> SocketTransport::flush() {
    std::shared_ptr<FlushState> state = flushState;
    if (state->failure)
        throw SocketError(*state->failure);
    if (!tcp)
        throw SocketError(connectionClosed);
    if (tcp->bytesToWrite() == 0)
        co_return;
    // Hand as much as the system takes over right now; wait only for the rest.
    tcp->flush();
    if (state->failure)
        throw SocketError(*state->failure);
    if (tcp->bytesToWrite() == 0)
        co_return;
    co_await FlushWait{state.get()};
    // Only the shared state may be touched here: the transport may be gone.
    if (state->failure)
        throw SocketError(*state->failure);
}

void SocketTransport::abortConnection() {
    if (QTcpSocket* socket = tcp.data()) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        tcp = nullptr;
    }
    flushState->fail(connectionClosed);
}

// ---------------------------------------------------------------------------------------
// FrameReader

QCoro::Task<std::optional<QByteArrayView>> FrameReader::next() {
    if (failure)
        std::rethrow_exception(failure);
    try {
        while (!ended) {
            if (std::optional<QByteArrayView> frame = decoder.next())
                co_return frame;
            std::optional<QByteArray> chunk = co_await transport.read();
            if (!chunk)
                ended = true;
            else
                decoder.feed(*chunk);
        }
    } catch (...) {
        failure = std::current_exception();
        throw;
    }
    co_return std::nullopt;
}

}  // namespace velorin
