#pragma once

// The network plumbing both discovery channels share: the machine's IPv4 interfaces as
// discovery sees them, and the UDP socket options for multicast and broadcast that Qt
// does not offer per address. Every operation reports a socket failure as false and
// never throws, except binding, whose failure is the caller's to report.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <memory>

class QUdpSocket;

namespace velorin {

// One network interface with its usable IPv4 addresses.
struct DiscoveryInterface {
    QString name;
    int index = 0;
    // A VPN or tunnel interface (its name matches tunnelInterface).
    bool tunnel = false;
    // IPv4 only, loopback and link-local excluded; never empty.
    QList<QHostAddress> addresses;

    // "<name>:<first address>": the key under which a group join on it is remembered.
    QString key() const;
};

// The key of a group join made without naming an interface.
inline const QString defaultJoinKey = QStringLiteral("default");

// The interfaces that are up and have at least one usable IPv4 address, in the order
// the platform lists them.
QList<DiscoveryInterface> discoveryInterfaces();

// Binds a UDP socket to 0.0.0.0:`port` with address reuse on (so that other programs
// and other profiles on the machine can share the port) and port reuse off. Throws
// std::runtime_error with the system's text when the port cannot be bound.
std::unique_ptr<QUdpSocket> bindDiscoverySocket(quint16 port);

namespace udp {
bool setMulticastTtl(QUdpSocket& socket, int ttl);
bool setMulticastLoopback(QUdpSocket& socket, bool on);
bool setBroadcast(QUdpSocket& socket, bool on);
// Joins `group` on the interface (by index and address), or on the interface the
// system picks when `interface` is null. Already being a member there counts as
// success.
bool joinGroup(QUdpSocket& socket, const QHostAddress& group, const DiscoveryInterface* interface);
// Leaves `group` on the interface with that index (0: the one the system picks).
bool leaveGroup(QUdpSocket& socket, const QHostAddress& group, int interfaceIndex);
// Chooses the outgoing interface of multicast datagrams by one of its addresses.
bool setMulticastInterface(QUdpSocket& socket, const QHostAddress& address);
// Sends one datagram; false when the system refused it.
bool send(QUdpSocket& socket, QByteArrayView datagram, const QHostAddress& to, quint16 port);
}  // namespace udp

}  // namespace velorin
