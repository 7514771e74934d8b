#pragma once

// A network of the test's own: the test process moves into a fresh network namespace
// (as root, or as root of a new user namespace), so that discovery traffic, multicast
// joins and firewall rules never touch the machine's real network. The namespace has
// only the loopback interface until the test adds its own; it disappears with the
// process, whatever way the test ends. Child processes (ip, nft, python3) inherit it.
//
//     void initTestCase() {
//         if (const QString why = testing::enterPrivateNetwork(); !why.isEmpty())
//             QSKIP(qPrintable(why));
//         QVERIFY(testing::shell("ip link add lan0 type bridge && ..."));
//     }

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sched.h>
#include <unistd.h>

namespace velorin::testing {

// Runs `command` with /bin/sh in the current network namespace; true when it exits 0.
// `output` receives standard output and error together.
inline bool shell(const QString& command, QString* output = nullptr, int timeoutMs = 30000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished)
        process.kill();
    const QString text = QString::fromUtf8(process.readAll());
    if (output)
        *output = text;
    else if (process.exitCode() != 0)
        qWarning("%s: %s", qPrintable(command), qPrintable(text));
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Enters a fresh network namespace with the loopback interface up. Gives the empty
// text on success, else why the test cannot have its own network.
inline QString enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Not privileged: become root of a new user namespace first.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return QStringLiteral("needs root or user namespaces to build a private network");
        auto write = [](const char* file, const QByteArray& text) {
            QFile f(QString::fromLatin1(file));
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        write("/proc/self/setgroups", "deny");
        if (!write("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            return QStringLiteral("cannot map the user into its own namespace");
    }
    QString output;
    if (!shell(QStringLiteral("ip link set lo up"), &output))
        return QStringLiteral("ip link set lo up failed: ") + output;
    return {};
}

// A LAN-like interface of this namespace: a bridge without ports is up, multicast
// capable and delivers the host's own multicast and broadcast datagrams back to it.
inline bool addInterface(const QString& name, const QString& cidr) {
    return shell(QStringLiteral("ip link add %1 type bridge && ip addr add %2 dev %1 && "
                                "ip link set %1 up")
                     .arg(name, cidr));
}

inline bool removeInterface(const QString& name) {
    return shell(QStringLiteral("ip link del %1").arg(name));
}

}  // namespace velorin::testing
