/*
 * Runs a multicast DNS channel on its own socket, advertising this node as a "_velorin._tcp"
 * instance and reading other instances from received packets. answerPacket() and questionPacket()
 * build DNS messages that sendToGroup() sends out through each non-tunnel interface address.
 * Received packets go from readPending() through handle() into parse(), which merges the records
 * of each instance and emits one announcement per instance; questions are answered later through
 * answerQuestion(), which limits how often it answers. Discovery calls start(), announce(),
 * query(), refreshInterfaces() and stop(); once `stopped` is set, start() does nothing.
 */
#include "discovery_mdns.h"

#include "app_log.h"
#include "mdns_packet.h"
#include "protocol.h"
#include "util/clock.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>

#include <exception>

namespace velorin {

namespace {

// Lower-case instance names look like "<id>._velorin._tcp.local"; peerIdOf() removes this suffix.
const QString instanceSuffix = QStringLiteral("._velorin._tcp.local");
constexpr int maxAvatarHashLength = 64;

}  // namespace

// The instance name is the id, a dot, then the service name; `lastHeardMs` starts at construction.
MdnsDiscovery::MdnsDiscovery(QString id, quint16 port, NameCallback name, AvatarCallback avatarHash,
                             QString appVersion, QObject* parent)
    : QObject(parent),
      id(std::move(id)),
      port(port),
      nameCallback(std::move(name)),
      avatarCallback(std::move(avatarHash)),
      appVersion(std::move(appVersion)),
      instanceName(this->id + QLatin1Char('.') + serviceName),
      lastHeardMs(Clock::ms()) {}

MdnsDiscovery::~MdnsDiscovery() = default;

void MdnsDiscovery::start() {
    if (stopped || socket)
        return;
    // Any failure closes the socket and is logged, so announce() and query() do nothing until a
    // new channel is made.
    try {
        open();
        query();
        announce();
    } catch (const std::exception& e) {
        closeSocket();
        AppLog::warn(QStringLiteral("Không bật được dò tìm mDNS, vẫn dùng UDP: ") + errorText(e));
    }
}

void MdnsDiscovery::open() {
    socket = bindDiscoverySocket(mdnsPort);
    udp::setMulticastTtl(*socket, 1);
    // Loopback is required: the node hears its own answers this way, which sets heardSelfFlag.
    if (!udp::setMulticastLoopback(*socket, true))
        throw std::runtime_error(
            QStringLiteral("IP_MULTICAST_LOOP: %1").arg(socket->errorString()).toStdString());
    // Multicast DNS is sent with the hop limit 255; some systems refuse it, which is
    // harmless on one link.
    udp::setMulticastTtl(*socket, 255);
    // Runs after `socket` is set, since refreshInterfaces() returns early without it.
    refreshInterfaces();
    connect(socket.get(), &QUdpSocket::readyRead, this, &MdnsDiscovery::readPending);
}

void MdnsDiscovery::closeSocket() {
    if (!socket)
        return;
    socket->disconnect(this);
    socket->close();
    socket.reset();
}

void MdnsDiscovery::stop() {
    if (stopped)
        return;
    // Sent before `stopped` is set and the socket closed; announce() needs the socket.
    announce(true);
    stopped = true;
    closeSocket();
    // Memberships end with the socket, so the keys are dropped too.
    joined.clear();
}

void MdnsDiscovery::readPending() {
    while (socket && socket->hasPendingDatagrams()) {
        // Reads one byte past the limit, so an oversized packet stays longer than maxDatagram and
        // handle() drops it instead of taking a truncated copy.
        const QNetworkDatagram datagram = socket->receiveDatagram(maxDatagram + 1);
        if (!datagram.isValid() && datagram.data().isEmpty())
            break;
        handle(datagram.data(), datagram.senderAddress());
    }
}

void MdnsDiscovery::refreshInterfaces() {
    if (!socket)
        return;
    const QList<DiscoveryInterface> interfaces = discoveryInterfaces();
    QList<QHostAddress> newAddresses;
    QSet<QString> current;
    for (const DiscoveryInterface& iface : interfaces) {
        // Tunnel interfaces are neither joined nor used for sending or A records.
        if (iface.tunnel)
            continue;
        newAddresses.append(iface.addresses);
        const QString key = iface.key();
        current.insert(key);
        if (!joined.contains(key) && udp::joinGroup(*socket, mdnsGroup, &iface))
            joined.insert(key, iface.index);
    }
    // Keys missing from this scan are erased. Example: the interface with index 3 changes address
    // from A to B: the key for A goes, but while the key for B is joined with index 3 the group is
    // not left.
    for (auto it = joined.begin(); it != joined.end();) {
        if (current.contains(it.key())) {
            ++it;
            continue;
        }
        // Leave only when no current join uses the same interface (an address change
        // keeps the interface and its membership).
        bool stillUsed = false;
        for (auto other = joined.cbegin(); other != joined.cend(); ++other)
            if (other.key() != it.key() && current.contains(other.key()) &&
                other.value() == it.value())
                stillUsed = true;
        if (!stillUsed)
            udp::leaveGroup(*socket, mdnsGroup, it.value());
        it = joined.erase(it);
    }
    // These addresses pick the sending interfaces and fill the A records of answers.
    addresses = newAddresses;
    if (joined.isEmpty() && udp::joinGroup(*socket, mdnsGroup, nullptr))
        joined.insert(defaultJoinKey, 0);
}

void MdnsDiscovery::sendToGroup(const QByteArray& packet) {
    if (!socket)
        return;
    // Without addresses one send goes through the default interface; otherwise an address whose
    // interface cannot be selected is skipped.
    if (addresses.isEmpty()) {
        udp::send(*socket, packet, mdnsGroup, mdnsPort);
        return;
    }
    for (const QHostAddress& address : std::as_const(addresses)) {
        if (!udp::setMulticastInterface(*socket, address))
            continue;
        udp::send(*socket, packet, mdnsGroup, mdnsPort);
    }
}

void MdnsDiscovery::announce(bool bye) {
    if (socket)
        sendToGroup(answerPacket(bye));
}

void MdnsDiscovery::query() {
    if (socket)
        sendToGroup(questionPacket());
}

// Each entry is one length byte plus "key=value": a name "Ann" becomes 5 then "n=Ann". Empty
// values, and entries over 255 bytes that a length byte cannot hold, are left out; with none left
// a single zero byte is written, since TXT data may not be empty.
QByteArray MdnsDiscovery::txtData() const {
    const QString name = nameCallback ? nameCallback() : QString();
    const QString avatar = avatarCallback ? avatarCallback().value_or(QString()) : QString();
    const std::pair<const char*, QString> entries[] = {
        {"n", name}, {"av", avatar}, {"ver", appVersion}};
    MessageWriter writer;
    for (const auto& [key, value] : entries) {
        if (value.isEmpty())
            continue;
        const QByteArray text = QByteArray(key) + '=' + value.toUtf8();
        if (text.size() > 255)
            continue;
        writer.byte(quint8(text.size()));
        writer.bytes(text);
    }
    if (writer.size() == 0)
        writer.byte(0);
    return writer.take();
}

QByteArray MdnsDiscovery::answerPacket(bool bye) const {
    // A goodbye repeats the records with TTL 0; emitInstance() on the other side turns TTL 0 into
    // `bye`.
    const quint32 ttl = bye ? 0 : recordTtl;
    MessageWriter writer;
    // Header: id 0, no questions, one answer (the PTR), and 2 + addresses extra records: SRV, TXT
    // and one A per address; two addresses give 4.
    writer.u16(0);
    writer.u16(dns::flagsAuthoritativeResponse);
    writer.u16(0);
    writer.u16(1);
    writer.u16(0);
    writer.u16(quint16(2 + addresses.size()));
    // The PTR record is shared (many instances answer it): no cache-flush bit.
    writer.record(serviceName, dns::typePtr, dns::classIn, ttl,
                  MessageWriter::encodeName(instanceName));
    MessageWriter srv;
    // SRV data: priority 0, weight 0, the TCP port, then the host name as target.
    srv.u16(0);
    srv.u16(0);
    srv.u16(port);
    srv.name(hostName());
    writer.record(instanceName, dns::typeSrv, dns::classInFlush, ttl, srv.take());
    writer.record(instanceName, dns::typeTxt, dns::classInFlush, ttl, txtData());
    for (const QHostAddress& address : addresses) {
        const quint32 ip = address.toIPv4Address();
        const char bytes[4] = {char(ip >> 24), char(ip >> 16), char(ip >> 8), char(ip)};
        writer.record(hostName(), dns::typeA, dns::classInFlush, ttl, QByteArrayView(bytes, 4));
    }
    return writer.take();
}

QByteArray MdnsDiscovery::questionPacket() const {
    MessageWriter writer;
    // Header: one PTR question for the service plus one answer, this node's own PTR; when the
    // query loops back, parse() sees the own instance, so it sets heardSelfFlag and does not
    // answer itself.
    writer.u16(0);
    writer.u16(0);
    writer.u16(1);
    writer.u16(1);
    writer.u16(0);
    writer.u16(0);
    writer.name(serviceName);
    writer.u16(dns::typePtr);
    writer.u16(dns::classIn);
    writer.record(serviceName, dns::typePtr, dns::classIn, recordTtl,
                  MessageWriter::encodeName(instanceName));
    return writer.take();
}

std::optional<QString> MdnsDiscovery::peerIdOf(const QString& name) {
    // Returns the id part only when the name ends with the suffix and that part passes isPeerId();
    // anything else gives nullopt.
    if (!name.endsWith(instanceSuffix))
        return std::nullopt;
    const QString candidate = name.left(name.size() - instanceSuffix.size());
    if (!isPeerId(candidate))
        return std::nullopt;
    return candidate;
}

void MdnsDiscovery::handle(QByteArrayView datagram, const QHostAddress& from) {
    // Set before the size check, so even a dropped oversized packet counts as traffic.
    lastHeardMs = Clock::ms();
    if (datagram.size() > maxDatagram)
        return;
    try {
        parse(datagram, from);
    } catch (const FormatError&) {
        // A malformed packet is dropped whole, with nothing emitted from it.
    }
}

void MdnsDiscovery::parse(QByteArrayView datagram, const QHostAddress& from) {
    MessageReader reader(datagram);
    reader.u16();  // ID
    const quint16 flags = reader.u16();
    const int questions = reader.u16();
    // Answer, authority and additional records are read as one run, since one instance's records
    // may be spread over sections.
    const int records = reader.u16() + reader.u16() + reader.u16();

    bool asksForService = false;
    for (int i = 0; i < questions; ++i) {
        const QString name = reader.name().toLower();
        const quint16 type = reader.u16();
        reader.u16();  // class
        if (name == serviceName && (type == dns::typePtr || type == dns::typeAny))
            asksForService = true;
    }

    QList<QString> order;
    QHash<QString, Heard> heard;
    bool listsOwnInstance = false;
    // Room for a new instance, or the instance is already in the set.
    auto admit = [&](const QString& name) -> Heard* {
        if (!peerIdOf(name))
            return nullptr;
        if (name == instanceName)
            listsOwnInstance = true;
        auto it = heard.find(name);
        if (it != heard.end())
            return &it.value();
        if (order.size() >= maxInstances)
            return nullptr;
        order.append(name);
        return &heard.insert(name, Heard{}).value();
    };

    for (int i = 0; i < records; ++i) {
        const QString owner = reader.name().toLower();
        const quint16 type = reader.u16();
        reader.u16();  // class
        const quint32 ttl = reader.u32();
        const quint16 length = reader.u16();
        const qsizetype end = reader.position() + length;
        // Reader positions are checked against `end` below; seek(end) skips the target name and
        // any unread data, keeping the reader aligned.
        if (end > datagram.size())
            throw FormatError(QStringLiteral("Record overruns"));
        if (type == dns::typePtr && owner == serviceName) {
            // The PTR's TTL is kept only when none is set yet; an SRV record always overwrites it.
            if (Heard* entry = admit(reader.name().toLower()); entry && !entry->ttl)
                entry->ttl = ttl;
        } else if (type == dns::typeSrv && length >= 6) {
            reader.u16();  // priority
            reader.u16();  // weight
            if (Heard* entry = admit(owner)) {
                entry->port = reader.u16();
                entry->ttl = ttl;
            }
        } else if (type == dns::typeTxt) {
            if (Heard* entry = admit(owner))
                entry->txt = reader.readText(end);
        }
        reader.seek(end);
    }

    for (const QString& name : std::as_const(order))
        emitInstance(name, from, heard.value(name));
    if (listsOwnInstance)
        heardSelfFlag = true;
    // Answers only queries (no response flag) asking for the service and not already listing this
    // node's own instance.
    if (asksForService && !(flags & dns::flagResponse) && !listsOwnInstance)
        answerQuestion(from);
}

void MdnsDiscovery::emitInstance(const QString& name, const QHostAddress& from,
                                 const Heard& heard) {
    const auto peerId = peerIdOf(name);
    // An instance is emitted only with an SRV port of at least 1, never for the node's own id, and
    // not after stop().
    if (stopped || !peerId || *peerId == id || !heard.port)
        return;
    if (*heard.port < 1)
        return;
    const QMap<QString, QString> txt = heard.txt.value_or(QMap<QString, QString>());
    Announcement record;
    record.id = *peerId;
    record.name = cleanDisplayName(txt.value(QStringLiteral("n")));
    const auto av = txt.constFind(QStringLiteral("av"));
    // The avatar hash is kept only when it has 1 to 64 characters.
    if (av != txt.cend() && !av->isEmpty() && av->size() <= maxAvatarHashLength)
        record.avatarHash = *av;
    const auto ver = txt.constFind(QStringLiteral("ver"));
    if (ver != txt.cend())
        record.version = cleanDisplayName(*ver);
    record.address = from;
    record.port = *heard.port;
    // A missing TTL counts as recordTtl, so only an explicit 0 marks a goodbye.
    record.bye = heard.ttl.value_or(recordTtl) == 0;
    emit announcement(record);
}

void MdnsDiscovery::answerQuestion(const QHostAddress& from) {
    const qint64 now = Clock::ms();
    // A reading from the future (the clock was set back) does not silence anyone.
    auto recent = [now](qint64 then, qint64 window) {
        // Example: now 10 000, then 10 500: the difference is negative, so that entry silences
        // nothing.
        return now - then >= 0 && now - then < window;
    };
    const QString sender = from.toString();
    const auto previous = answeredTo.constFind(sender);
    if (previous != answeredTo.cend() && recent(*previous, perSenderQuietMs))
        return;
    if (hasAnswered && recent(lastAnswer, globalQuietMs))
        return;
    // The per-sender map is emptied once it grows past maxAnsweredTo, which bounds its size.
    if (answeredTo.size() > maxAnsweredTo)
        answeredTo.clear();
    answeredTo.insert(sender, now);
    lastAnswer = now;
    hasAnswered = true;
    ++answerCount;
    // Random 0–99 ms added to answerDelayMs; the timer belongs to this object, and the socket
    // check drops the answer after stop().
    const int delay = int(answerDelayMs) + int(QRandomGenerator::global()->bounded(100));
    QTimer::singleShot(delay, this, [this] {
        if (socket)
            announce();
    });
}

}  // namespace velorin
