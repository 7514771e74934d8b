/*
 * Finds the machine's usable IPv4 interfaces, binds the shared discovery socket and sets raw
 * multicast and broadcast socket options that QUdpSocket leaves out. Every udp helper goes through
 * setOption, which works on the socket's native descriptor, so the socket must already be bound by
 * bindDiscoverySocket before any option is set; before that each helper returns false. Joins use
 * ip_mreqn on Linux, which carries both index and address, and ip_mreq elsewhere, which carries
 * only the address.
 */
#include "discovery_net.h"

#include "protocol.h"

#include <QNetworkInterface>
#include <QUdpSocket>

#include <stdexcept>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#endif

namespace velorin {

QString DiscoveryInterface::key() const {
    return name + QLatin1Char(':') + addresses.value(0).toString();
}

QList<DiscoveryInterface> discoveryInterfaces() {
    QList<DiscoveryInterface> result;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : all) {
        // Interfaces that are down, and loopback interfaces, never take part in discovery.
        if (!iface.flags().testFlag(QNetworkInterface::IsUp) ||
            iface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        DiscoveryInterface entry;
        entry.name = iface.name();
        entry.index = iface.index();
        // Both the system name and the human-readable name are checked, so either one matching
        // marks the interface as a tunnel.
        entry.tunnel = tunnelInterface(iface.name()) || tunnelInterface(iface.humanReadableName());
        for (const QNetworkAddressEntry& address : iface.addressEntries()) {
            const QHostAddress ip = address.ip();
            // Only IPv4 addresses are kept; loopback and link-local (169.254.x.x) addresses are
            // skipped.
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() ||
                ip.isLinkLocal())
                continue;
            entry.addresses.append(ip);
        }
        // An interface left with no address is dropped, which keeps entry.addresses non-empty for
        // key() and joinGroup.
        if (!entry.addresses.isEmpty())
            result.append(entry);
    }
    return result;
}

std::unique_ptr<QUdpSocket> bindDiscoverySocket(quint16 port) {
    auto socket = std::make_unique<QUdpSocket>();
    // ShareAddress is SO_REUSEADDR here; port reuse stays off.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), port,
                      QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
        throw std::runtime_error(
            QStringLiteral("UDP %1: %2").arg(port).arg(socket->errorString()).toStdString());
    return socket;
}

namespace udp {

namespace {

template <typename T>
bool setOption(QUdpSocket& socket, int level, int option, const T& value) {
    // The descriptor stays -1 until the socket is bound, so the option call is skipped and false
    // is returned.
    const auto fd = socket.socketDescriptor();
    if (fd == -1)
        return false;
    // The cast to const char* fits both the Windows and the POSIX setsockopt signatures, and
    // sizeof(value) passes the exact size of the int or struct given.
    return ::setsockopt(decltype(fd)(fd), level, option, reinterpret_cast<const char*>(&value),
                        sizeof(value)) == 0;
}

in_addr inAddr(const QHostAddress& address) {
    in_addr result{};
    // toIPv4Address returns host byte order, and in_addr needs network order, hence htonl.
    result.s_addr = htonl(address.toIPv4Address());
    return result;
}

}  // namespace

bool setMulticastTtl(QUdpSocket& socket, int ttl) {
    // The TTL is passed as an int, the size this option is set with here.
    return setOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, int(ttl));
}

bool setMulticastLoopback(QUdpSocket& socket, bool on) {
    return setOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, int(on ? 1 : 0));
}

bool setBroadcast(QUdpSocket& socket, bool on) {
    return setOption(socket, SOL_SOCKET, SO_BROADCAST, int(on ? 1 : 0));
}

bool joinGroup(QUdpSocket& socket, const QHostAddress& group, const DiscoveryInterface* interface) {
#ifdef Q_OS_LINUX
    // Fields left zero-initialized, as when interface is null, let the system choose the
    // interface.
    ip_mreqn request{};
    request.imr_multiaddr = inAddr(group);
    if (interface) {
        request.imr_address = inAddr(interface->addresses.value(0));
        request.imr_ifindex = interface->index;
    }
#else
    // Outside Linux the interface is chosen by its address alone, without the index.
    ip_mreq request{};
    request.imr_multiaddr = inAddr(group);
    if (interface)
        request.imr_interface = inAddr(interface->addresses.value(0));
#endif
    if (setOption(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, request))
        return true;
#ifndef Q_OS_WIN
    // A second join on an interface the socket is already a member on (for example
    // after the interface's first address changed) fails this way; the membership
    // holds.
    if (errno == EADDRINUSE)
        return true;
#endif
    return false;
}

bool leaveGroup(QUdpSocket& socket, const QHostAddress& group, int interfaceIndex) {
#ifdef Q_OS_LINUX
    ip_mreqn request{};
    request.imr_multiaddr = inAddr(group);
    // An index of 0 leaves the choice of interface to the system.
    request.imr_ifindex = interfaceIndex;
    return setOption(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, request);
#else
    // Here the request names no interface, because imr_interface stays zero, so the index plays no
    // part.
    Q_UNUSED(interfaceIndex);
    ip_mreq request{};
    request.imr_multiaddr = inAddr(group);
    return setOption(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, request);
#endif
}

bool setMulticastInterface(QUdpSocket& socket, const QHostAddress& address) {
    return setOption(socket, IPPROTO_IP, IP_MULTICAST_IF, inAddr(address));
}

bool send(QUdpSocket& socket, QByteArrayView datagram, const QHostAddress& to, quint16 port) {
    // A failed write returns -1 and a short one returns less than the size, so both count as
    // false.
    return socket.writeDatagram(datagram.data(), datagram.size(), to, port) == datagram.size();
}

}  // namespace udp

}  // namespace velorin
