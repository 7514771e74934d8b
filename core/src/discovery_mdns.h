#pragma once

// The second discovery channel: the node advertises itself as an instance of the
// service "_velorin._tcp.local" over multicast DNS (224.0.0.251, port 5353), asks for
// the other instances and turns what it hears into Announcements. A small responder and
// browser for this one service: it answers only questions for it, always by multicast
// and rate limited, and shares port 5353 with the system's own responder.
//
// Discovery creates, schedules and stops it: an unsolicited announce every 4 s and a
// refreshInterfaces + query every 30 s; answers to other nodes' questions come between.

#include "announcement.h"
#include "discovery_net.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QUdpSocket;

namespace velorin {

class MdnsDiscovery : public QObject {
    Q_OBJECT
public:
    using NameCallback = std::function<QString()>;
    using AvatarCallback = std::function<std::optional<QString>()>;

    static constexpr quint16 mdnsPort = 5353;
    static inline const QHostAddress mdnsGroup{QStringLiteral("224.0.0.251")};
    static inline const QString serviceName = QStringLiteral("_velorin._tcp.local");
    static constexpr quint32 recordTtl = 120;         // seconds; 0 in a goodbye
    static constexpr qsizetype maxDatagram = 9000;    // longer datagrams are ignored
    static constexpr int maxInstances = 16;           // per received packet
    static constexpr qint64 answerDelayMs = 20;       // plus 0..99 ms at random
    static constexpr qint64 perSenderQuietMs = 5000;  // one answer per asking address
    static constexpr qint64 globalQuietMs = 1000;     // one answer at all
    static constexpr int maxAnsweredTo = 512;

    // The callbacks are called afresh for every packet built.
    MdnsDiscovery(QString id, quint16 port, NameCallback name, AvatarCallback avatarHash,
                  QString appVersion, QObject* parent = nullptr);
    ~MdnsDiscovery() override;

    // Binds 5353 (shared), joins the group, then asks and announces at once. Never
    // fails: on an error the channel stays off and a warning is logged. Nothing here
    // waits, so both complete before they return.
    void start();
    // Goodbye (every record with TTL 0), then the socket closes. Final.
    void stop();

    // The full announcement packet to the group (TTL 0 when `bye`).
    void announce(bool bye = false);
    // The question for the service, with the own instance as known answer.
    void query();
    // Re-lists interfaces: joins new ones, forgets gone ones, renews the address list.
    void refreshInterfaces();

    // One received datagram (the socket's reader calls this; tests may too).
    void handle(QByteArrayView datagram, const QHostAddress& from);

    // Packet forms.
    QByteArray answerPacket(bool bye = false) const;
    QByteArray questionPacket() const;
    QByteArray txtData() const;

    // `instance` = id + "." + serviceName, `hostName` = id + ".local".
    QString instance() const { return instanceName; }
    QString hostName() const { return id + QStringLiteral(".local"); }
    // The id of an instance of this service ("<peer id>._velorin._tcp.local", any case
    // already lowered by the caller), or nothing.
    static std::optional<QString> peerIdOf(const QString& instanceName);

    bool running() const { return socket != nullptr; }
    bool heardSelf() const { return heardSelfFlag; }
    qint64 lastHeard() const { return lastHeardMs; }
    QStringList joinedInterfaces() const { return joined.keys(); }
    QList<QHostAddress> lanAddresses() const { return addresses; }
    // How many questions this instance decided to answer (after the rate limits).
    int answersTriggered() const { return answerCount; }

signals:
    void announcement(const velorin::Announcement& announcement);

private:
    struct Heard {
        std::optional<quint16> port;
        std::optional<quint32> ttl;
        std::optional<QMap<QString, QString>> txt;
    };

    void open();
    void closeSocket();
    void readPending();
    void parse(QByteArrayView datagram, const QHostAddress& from);
    void emitInstance(const QString& name, const QHostAddress& from, const Heard& heard);
    void answerQuestion(const QHostAddress& from);
    void sendToGroup(const QByteArray& packet);

    const QString id;
    const quint16 port;
    const NameCallback nameCallback;
    const AvatarCallback avatarCallback;
    const QString appVersion;
    const QString instanceName;

    std::unique_ptr<QUdpSocket> socket;
    QList<QHostAddress> addresses;
    // Joined interface key -> interface index (0 for "default").
    QMap<QString, int> joined;
    qint64 lastHeardMs;
    bool heardSelfFlag = false;
    bool stopped = false;

    QHash<QString, qint64> answeredTo;
    qint64 lastAnswer = 0;
    bool hasAnswered = false;
    int answerCount = 0;
};

}  // namespace velorin
