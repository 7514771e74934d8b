/*
 * Runs the UDP announcement channel and owns the mDNS channel beside it. start() binds the socket,
 * joins the multicast group, starts mDNS and a repeating timer; each tick() refreshes interfaces
 * and drives mDNS on its own schedule, checks health and announces. Incoming datagrams pass
 * through readPending() into handle(), which validates them and emits `announcement`; mDNS records
 * go out through the same signal. checkHealth() calls rebuild(), which closes and reopens both
 * channels when one that had heard itself falls silent. stop() sends goodbyes and sets
 * `stoppedFlag`, which nothing clears, so start() and rebuild() do nothing afterwards.
 */
#include "discovery.h"

#include "app_log.h"
#include "discovery_mdns.h"
#include "protocol.h"
#include "util/clock.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <exception>
#include <limits>
#include <stdexcept>

namespace velorin {

namespace {

// The x.y.z.255 address next to `address`: the netmask is not consulted, so that a
// wrongly configured prefix still reaches the neighbours of the same /24.
QHostAddress broadcastOf(const QHostAddress& address) {
    return QHostAddress((address.toIPv4Address() & 0xffffff00u) | 0xffu);
}

// Turns addresses into a JSON array of their text forms for status().
Json addressList(const QList<QHostAddress>& addresses) {
    Json list = Json::array();
    for (const QHostAddress& address : addresses)
        list.push_back(ustr(address.toString()));
    return list;
}

Json textList(const QStringList& texts) {
    Json list = Json::array();
    for (const QString& text : texts)
        list.push_back(ustr(text));
    return list;
}

}  // namespace

// `lastHeardMs` starts equal to `startedAtMs`, so silence and grace are both measured from
// construction until the first start or rebuild.
Discovery::Discovery(QString id, quint16 port, NameCallback name, AvatarCallback avatarHash,
                     QString appVersion, QObject* parent)
    : QObject(parent),
      id(std::move(id)),
      port(port),
      nameCallback(std::move(name)),
      avatarCallback(std::move(avatarHash)),
      appVersion(std::move(appVersion)),
      startedAtMs(Clock::ms()),
      lastHeardMs(startedAtMs) {}

// Disconnects the mDNS channel first, so nothing it emits while members are destroyed reaches this
// object.
Discovery::~Discovery() {
    // Dropped without stop(): no goodbye, the sockets just close.
    if (mdnsChannel)
        mdnsChannel->disconnect(this);
}

QCoro::Task<> Discovery::start() {
    // A second start while the socket is open, or any start after stop(), does nothing.
    if (stoppedFlag || socket)
        co_return;
    // Throws before the timer exists when the port cannot be bound, so a failed start leaves no
    // tick running.
    openSocket();
    startMdns();
    ticks = 0;
    // The timer is created only once and reused by later starts; `ticks` restarts at 0 each time.
    if (!timer) {
        timer = new QTimer(this);
        timer->setInterval(tickIntervalMs);
        connect(timer, &QTimer::timeout, this, [this] {
            // An exception in a tick is logged here so it never leaves the Qt slot.
            try {
                tick();
            } catch (const std::exception& e) {
                AppLog::warn(QStringLiteral("Lỗi khi dò tìm trong mạng: ") + errorText(e));
            }
        });
    }
    timer->start();
    announce();
}

QCoro::Task<> Discovery::stop() {
    if (stoppedFlag)
        co_return;
    // Set first, so tick(), rebuild() and handle() ignore everything from here on.
    stoppedFlag = true;
    if (timer)
        timer->stop();
    // The goodbye needs the socket, so it is sent before closeSocket(); stopMdns() then sends the
    // mDNS goodbye.
    announce(true);
    closeSocket();
    stopMdns();
}

QCoro::Task<> Discovery::restart() {
    // rebuild() catches its own errors and is a no-op once stopped.
    rebuild();
    co_return;
}

void Discovery::openSocket() {
    auto opened = bindDiscoverySocket(discoveryPort);
    if (!udp::setMulticastTtl(*opened, 1) || !udp::setBroadcast(*opened, true) ||
        !udp::setMulticastLoopback(*opened, true))
        throw std::runtime_error(QStringLiteral("UDP %1: %2")
                                     .arg(discoveryPort)
                                     .arg(opened->errorString())
                                     .toStdString());
    // Stored only after every option succeeded; when the throw above happens, `opened` is
    // destroyed and `socket` stays null.
    socket = std::move(opened);
    // Must follow the assignment: refreshInterfaces() returns at once while `socket` is null.
    refreshInterfaces();
    connect(socket.get(), &QUdpSocket::readyRead, this, &Discovery::readPending);
}

void Discovery::closeSocket() {
    if (!socket)
        return;
    // Disconnected before closing so readPending() cannot run on a socket being torn down.
    socket->disconnect(this);
    socket->close();
    socket.reset();
}

void Discovery::readPending() {
    while (socket && socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        // Stops the loop on an unreadable datagram instead of spinning while one stays pending.
        if (!datagram.isValid() && datagram.data().isEmpty())
            break;
        // Every datagram counts as traffic, foreign or malformed, so checkHealth() sees only true
        // silence.
        lastHeardMs = Clock::ms();
        handle(datagram.data(), datagram.senderAddress());
    }
}

// `all` feeds multicast sending and `lan`, which leaves out tunnels, feeds the broadcasts. Keys
// already in `joined` are skipped and a failed join is retried at the next refresh (every 5th
// tick); `joined` only grows here and is cleared by rebuild(). When no interface join worked, one
// join on the default interface is tried.
void Discovery::refreshInterfaces() {
    if (!socket)
        return;
    const QList<DiscoveryInterface> interfaces = discoveryInterfaces();
    QList<QHostAddress> all;
    QList<QHostAddress> lan;
    for (const DiscoveryInterface& iface : interfaces) {
        all.append(iface.addresses);
        if (!iface.tunnel)
            lan.append(iface.addresses);
        // Tunnel interfaces are joined like any other: a VPN may carry the group.
        const QString key = iface.key();
        if (!joined.contains(key) && udp::joinGroup(*socket, discoveryGroup, &iface))
            joined.insert(key);
    }
    interfaceAddressList = all;
    lanAddressList = lan;
    if (joined.isEmpty() && udp::joinGroup(*socket, discoveryGroup, nullptr))
        joined.insert(defaultJoinKey);
}

// Example for a goodbye: {"app":"velorin","v":1,"id":…,"name":…,"port":…,"ver":…,"bye":true}; "av"
// is present only while the avatar callback returns a value.
QByteArray Discovery::payload(bool bye) const {
    Json message;
    message["app"] = "velorin";
    message["v"] = protocolVersion;
    message["id"] = ustr(id);
    message["name"] = ustr(nameCallback ? nameCallback() : QString());
    message["port"] = port;
    if (const auto avatar = avatarCallback ? avatarCallback() : std::nullopt)
        message["av"] = ustr(*avatar);
    message["ver"] = ustr(appVersion);
    if (bye)
        message["bye"] = true;
    return encodeJson(message);
}

void Discovery::announce(bool bye, const std::optional<QHostAddress>& to) {
    if (!socket)
        return;
    const QByteArray datagram = payload(bye);
    // With `to` given, only that one unicast datagram goes out.
    if (to) {
        udp::send(*socket, datagram, *to, discoveryPort);
        return;
    }
    // With no known interface addresses, one send goes through the default IPv4 interface.
    if (interfaceAddressList.isEmpty()) {
        udp::setMulticastInterface(*socket, QHostAddress(QHostAddress::AnyIPv4));
        udp::send(*socket, datagram, discoveryGroup, discoveryPort);
    }
    // An address whose interface cannot be selected is skipped. Example: two interfaces, one a
    // tunnel, give two multicast sends and one broadcast.
    for (const QHostAddress& address : std::as_const(interfaceAddressList)) {
        if (udp::setMulticastInterface(*socket, address))
            udp::send(*socket, datagram, discoveryGroup, discoveryPort);
    }
    for (const QHostAddress& address : std::as_const(lanAddressList))
        udp::send(*socket, datagram, broadcastOf(address), discoveryPort);
}

void Discovery::handle(QByteArrayView datagram, const QHostAddress& from) {
    Json message;
    try {
        message = decodeJson(datagram);
    } catch (const std::exception&) {
        return;
    }
    const auto app = message.find("app");
    const auto version = message.find("v");
    // Checks run in order: app name, protocol version, id string, integer port, then the
    // 40-character id length.
    if (app == message.end() || !app->is_string() || *app != "velorin")
        return;
    if (version == message.end() || !version->is_number() || *version != protocolVersion)
        return;
    const auto sender = message.find("id");
    const auto senderPort = message.find("port");
    if (sender == message.end() || !sender->is_string() || senderPort == message.end() ||
        !senderPort->is_number_integer())
        return;
    const QString senderId = qstr(sender->get_ref<const std::string&>());
    if (senderId.size() != 40)
        return;
    // The own id is recorded before the stopped check, so heardSelfFlag can still be set after
    // stop().
    if (senderId == id) {
        heardSelfFlag = true;
        return;
    }
    if (stoppedFlag)
        return;

    Announcement record;
    record.id = senderId;
    record.name = json::optString(message, "name").value_or(QString());
    record.avatarHash = json::optString(message, "av");
    if (const auto ver = json::optString(message, "ver"))
        record.version = cleanDisplayName(*ver);
    record.address = from;
    // Unsigned ports above the qint64 maximum, such as 2^64-1, are clamped to it; negative values
    // pass through unchanged.
    if (senderPort->is_number_unsigned() &&
        senderPort->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        record.port = std::numeric_limits<qint64>::max();
    else
        record.port = senderPort->get<qint64>();
    record.bye = json::isTrue(message, "bye");
    emit announcement(record);
}

void Discovery::tick() {
    if (stoppedFlag)
        return;
    // At 2 s per tick: interfaces every 10 s, mDNS announce every 4 s, mDNS refresh and query
    // every 30 s; tick 30 does all three.
    const int n = ++ticks;
    if (n % 5 == 0)
        refreshInterfaces();
    if (n % 2 == 0 && mdnsChannel)
        mdnsChannel->announce();
    if (n % 15 == 0 && mdnsChannel) {
        mdnsChannel->refreshInterfaces();
        mdnsChannel->query();
    }
    checkHealth();
    announce();
}

void Discovery::checkHealth() {
    const qint64 now = Clock::ms();
    // No rebuild within 30 s of construction or the last rebuild.
    if (now - startedAtMs < graceMs)
        return;
    // Silence counts only once the channel has heard itself; a network that never loops
    // announcements back is not rebuilt again and again. Example: last heard at 40 s, now 61 s: 21
    // s ≥ 20 s, so rebuild.
    const bool udpSilent = heardSelfFlag && now - lastHeardMs >= silenceLimitMs;
    const bool mdnsSilent = mdnsChannel && mdnsChannel->running() && mdnsChannel->heardSelf() &&
                            now - mdnsChannel->lastHeard() >= silenceLimitMs;
    if (udpSilent || mdnsSilent)
        rebuild();
}

void Discovery::rebuild() {
    if (stoppedFlag)
        return;
    // Resets the grace window and self-hearing, and clears the joins, which the new socket does
    // not have.
    startedAtMs = lastHeardMs = Clock::ms();
    heardSelfFlag = false;
    joined.clear();
    closeSocket();
    stopMdns();
    try {
        openSocket();
        startMdns();
        announce();
    } catch (const std::exception& e) {
        // The channel stays without a socket until the node's next restart.
        closeSocket();
        AppLog::warn(QStringLiteral("Không mở lại được dò tìm trong mạng: ") + errorText(e));
    }
}

void Discovery::startMdns() {
    if (stoppedFlag)
        return;
    auto channel =
        std::make_unique<MdnsDiscovery>(id, port, nameCallback, avatarCallback, appVersion);
    channel->start();
    // Checked again after start(), so a channel started while stopping is stopped again rather
    // than kept.
    if (stoppedFlag) {
        channel->stop();
        return;
    }
    // Signal-to-signal connection: mDNS records leave through Discovery::announcement.
    connect(channel.get(), &MdnsDiscovery::announcement, this, &Discovery::announcement);
    mdnsChannel = std::move(channel);
}

void Discovery::stopMdns() {
    // Moved out first, so `mdnsChannel` is already null during stop(); the channel is destroyed at
    // the end of this scope.
    auto channel = std::move(mdnsChannel);
    if (!channel)
        return;
    channel->disconnect(this);
    channel->stop();
}

bool Discovery::mdnsHeardSelf() const {
    return mdnsChannel && mdnsChannel->heardSelf();
}

QStringList Discovery::joinedInterfaces() const {
    QStringList keys(joined.cbegin(), joined.cend());
    // Sorted because QSet iteration order is unspecified.
    keys.sort();
    return keys;
}

QStringList Discovery::mdnsJoinedInterfaces() const {
    return mdnsChannel ? mdnsChannel->joinedInterfaces() : QStringList();
}

Json Discovery::status() const {
    const qint64 now = Clock::ms();
    Json udpStatus;
    udpStatus["open"] = isOpen();
    udpStatus["heardSelf"] = heardSelfFlag;
    udpStatus["joined"] = textList(joinedInterfaces());
    udpStatus["addresses"] = addressList(interfaceAddressList);
    udpStatus["lanAddresses"] = addressList(lanAddressList);
    // Ages are in milliseconds before now; the mDNS "lastHeardAgo" is JSON null while no channel
    // exists.
    udpStatus["lastHeardAgo"] = now - lastHeardMs;
    udpStatus["startedAgo"] = now - startedAtMs;
    Json mdnsStatus;
    mdnsStatus["running"] = mdnsChannel && mdnsChannel->running();
    mdnsStatus["heardSelf"] = mdnsHeardSelf();
    mdnsStatus["joined"] = textList(mdnsJoinedInterfaces());
    mdnsStatus["addresses"] =
        addressList(mdnsChannel ? mdnsChannel->lanAddresses() : QList<QHostAddress>());
    mdnsStatus["lastHeardAgo"] = mdnsChannel ? Json(now - mdnsChannel->lastHeard()) : Json();
    Json result;
    result["udp"] = udpStatus;
    result["mdns"] = mdnsStatus;
    return result;
}

}  // namespace velorin
