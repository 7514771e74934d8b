#pragma once

// A TURN server (coturn's `turnserver`) started by a test or benchmark, with time-limited
// credentials of the TURN REST scheme: the user name is "<expiry>:<name>", the password
// base64(HMAC-SHA1(shared secret, user name)). These are the descriptions a relay server
// hands out for calls: {"urls": "turn:HOST:PORT?transport=udp", "username", "credential"}.

#include "test_support.h"
#include "util/json.h"

#include <QDateTime>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>

namespace velorin::testing {

class TurnServer {
public:
    ~TurnServer() {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(3000);
        }
    }

    static bool available() { return !QStandardPaths::findExecutable("turnserver").isEmpty(); }

    // An IPv4 address of this machine other than loopback (ICE gathers candidates on such
    // interfaces only, and their sockets cannot reach 127.0.0.1), or the empty text.
    static QString hostAddress() {
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QHostAddress::IPv4Protocol && !address.isLoopback())
                return address.toString();
        }
        return QString();
    }

    // Starts the server listening and relaying on `address` (an IPv4 address of this host
    // or namespace); `wrapper` may run it elsewhere (e.g. "ip netns exec NAME"), then on
    // `fixedPort`. False when it did not come up.
    bool start(const QString& address = hostAddress(), const QStringList& wrapper = {},
               quint16 fixedPort = 0) {
        host = address;
        port = fixedPort ? fixedPort : freeUdpPort(address);
        if (port == 0)
            return false;
        QStringList arguments{"-n",
                              "-v",
                              "--pidfile",
                              files.filePath("turnserver.pid"),
                              "--userdb",
                              files.filePath("turndb"),
                              "--no-cli",
                              "--no-tls",
                              "--no-dtls",
                              "--listening-ip",
                              address,
                              "--relay-ip",
                              address,
                              "--listening-port",
                              QString::number(port),
                              "--min-port",
                              "50000",
                              "--max-port",
                              "50999",
                              "--allow-loopback-peers",
                              "--use-auth-secret",
                              "--static-auth-secret",
                              secret,
                              "--realm",
                              "velorin.test",
                              "--no-stun-backward-compatibility",
                              "--log-file",
                              "stdout"};
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        if (wrapper.isEmpty()) {
            process->start(QStringLiteral("turnserver"), arguments);
        } else {
            process->start(wrapper.first(), wrapper.mid(1) + QStringList{"turnserver"} + arguments);
        }
        if (!process->waitForStarted(5000))
            return false;
        // Ready once it has opened its listener.
        return spinUntil(
                   [&] {
                       log += process->readAll();
                       return log.contains("UDP listener opened on") ||
                              process->state() == QProcess::NotRunning;
                   },
                   10000) &&
               process->state() == QProcess::Running;
    }

    // One ICE server description with fresh credentials valid for an hour.
    Json iceServer(const QString& name = QStringLiteral("velorin")) const {
        const QString user =
            QString::number(QDateTime::currentSecsSinceEpoch() + 3600) + ':' + name;
        const QByteArray password = QMessageAuthenticationCode::hash(user.toUtf8(), secret.toUtf8(),
                                                                     QCryptographicHash::Sha1)
                                        .toBase64();
        Json server = Json::object();
        server["urls"] = ustr(QStringLiteral("turn:%1:%2?transport=udp").arg(host).arg(port));
        server["username"] = ustr(user);
        server["credential"] = password.toStdString();
        return server;
    }

    // Relay allocations the server has made so far (from its log).
    int allocations() {
        if (process)
            log += process->readAll();
        return int(log.count("ALLOCATE processed, success"));
    }

    QString host;
    quint16 port = 0;
    QString secret = QStringLiteral("velorin-test-secret");
    QByteArray log;
    std::unique_ptr<QProcess> process;

private:
    QTemporaryDir files;
    static quint16 freeUdpPort(const QString& address) {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(address), 0))
            return 0;
        return probe.localPort();
    }
};

}  // namespace velorin::testing
