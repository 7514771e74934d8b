#pragma once

// LAN discovery without configuration. Every 2 s the node sends a small JSON
// announcement over UDP port 45821, to the multicast group 239.255.43.21 through each
// interface and to the x.y.z.255 broadcast of each non-tunnel interface, and listens for
// the announcements of the others. Discovery also owns the mDNS channel (MdnsDiscovery):
// it starts and stops it, drives it from its own tick and forwards its records, so both
// channels feed the one `announcement` signal. A channel that has heard itself and then
// falls silent for 20 s is rebuilt.
//
//     auto discovery = std::make_unique<Discovery>(id, tcpPort, nameFn, avatarFn);
//     connect(discovery.get(), &Discovery::announcement, node, &ChatNode::onAnnouncement);
//     co_await discovery->start();   // throws when UDP 45821 cannot be bound
//     ...
//     co_await discovery->stop();    // goodbye on both channels; final

#include "announcement.h"
#include "discovery_net.h"
#include "util/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QUdpSocket;

namespace velorin {

class MdnsDiscovery;

class Discovery : public QObject {
    Q_OBJECT
public:
    using NameCallback = std::function<QString()>;
    using AvatarCallback = std::function<std::optional<QString>()>;

    static constexpr quint16 discoveryPort = 45821;
    static inline const QHostAddress discoveryGroup{QStringLiteral("239.255.43.21")};
    static constexpr int tickIntervalMs = 2000;
    static constexpr int protocolVersion = 1;
    static constexpr qint64 silenceLimitMs = 20'000;
    static constexpr qint64 graceMs = 30'000;
    // The application version sent in announcements unless the node gives its own.
    static constexpr const char* defaultAppVersion = "0.14.4";

    // `name` gives the current display name, `avatarHash` the own avatar hash or none;
    // both are called afresh for every datagram built.
    Discovery(QString id, quint16 port, NameCallback name, AvatarCallback avatarHash,
              QString appVersion = QString::fromLatin1(defaultAppVersion),
              QObject* parent = nullptr);
    ~Discovery() override;

    // Opens UDP 45821 (errors propagate), starts mDNS (never fails), starts the 2-s
    // tick and announces at once.
    QCoro::Task<> start();
    // Final: stops the tick, sends the goodbye on both channels, closes everything. No
    // announcement is signalled afterwards.
    QCoro::Task<> stop();
    // Rebuilds both channels (for a changed network); failures are dropped.
    QCoro::Task<> restart();

    // Sends one announcement (a goodbye when `bye`): to `to` only (port 45821) when
    // given, else to the group through every interface and to every LAN broadcast.
    void announce(bool bye = false, const std::optional<QHostAddress>& to = std::nullopt);

    // ---- the schedule; the timer calls tick(), tests call these directly ----
    // One 2-s step: refresh every 5th, mDNS announce every 2nd, mDNS refresh + query
    // every 15th, then the health check and the announcement.
    void tick();
    void checkHealth();
    void rebuild();
    void refreshInterfaces();

    // One received datagram (the socket's reader calls this; tests may too).
    void handle(QByteArrayView datagram, const QHostAddress& from);
    // The announcement datagram.
    QByteArray payload(bool bye = false) const;

    // ---- state for the node and its "discovery" status ----
    bool isOpen() const { return socket != nullptr; }
    bool stopped() const { return stoppedFlag; }
    // This channel heard the node's own announcement since the start or last rebuild.
    bool heardSelf() const { return heardSelfFlag; }
    // mDNS runs and heard the node's own instance.
    bool mdnsHeardSelf() const;
    // Either channel heard itself: discovery works on this network.
    bool heardOwnAnnouncements() const { return heardSelf() || mdnsHeardSelf(); }
    // Keys ("<interface>:<first address>" or "default") of the group joins, sorted.
    QStringList joinedInterfaces() const;
    QStringList mdnsJoinedInterfaces() const;
    QList<QHostAddress> interfaceAddresses() const { return interfaceAddressList; }
    QList<QHostAddress> lanAddresses() const { return lanAddressList; }
    qint64 startedAt() const { return startedAtMs; }
    qint64 lastHeard() const { return lastHeardMs; }
    int tickCount() const { return ticks; }
    // The mDNS channel while it runs (owned by this object), else null.
    MdnsDiscovery* mdns() const { return mdnsChannel.get(); }
    // Everything above as one JSON object for diagnostics:
    // {"udp":{"open","heardSelf","joined","addresses","lanAddresses","lastHeardAgo",
    //  "startedAgo"},"mdns":{"running","heardSelf","joined","addresses","lastHeardAgo"}}
    Json status() const;

signals:
    void announcement(const velorin::Announcement& announcement);

private:
    void openSocket();
    void closeSocket();
    void readPending();
    void startMdns();
    void stopMdns();

    const QString id;
    const quint16 port;
    const NameCallback nameCallback;
    const AvatarCallback avatarCallback;
    const QString appVersion;

    std::unique_ptr<QUdpSocket> socket;
    QList<QHostAddress> interfaceAddressList;
    QList<QHostAddress> lanAddressList;
    QSet<QString> joined;
    qint64 startedAtMs;
    qint64 lastHeardMs;
    bool heardSelfFlag = false;
    bool stoppedFlag = false;
    QTimer* timer = nullptr;
    int ticks = 0;
    std::unique_ptr<MdnsDiscovery> mdnsChannel;
};

}  // namespace velorin
