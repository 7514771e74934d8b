// File transfer between two velorin-node processes over loopback: throughput and the
// peak memory (VmHWM) of each process, for two file sizes so that one sees memory does
// not grow with the file. Beside it, in the same run: raw loopback TCP throughput (one
// socket, bytes from memory, read and thrown away) and, when an OpenSSH server can be
// started here, scp with chacha20-poly1305 to localhost.
//
//   bench_files [--sizes MiB,MiB,...] [--rounds N] [--node PATH] [--keep]
//
// The largest size is sent N times (default 3), each time followed by an scp of the same
// file, and the medians are compared, so that both see the same machine load. Files are
// written under TMPDIR (the received file too): on a tmpfs the figures show the transfer
// itself, on a disk they include the disk.
//
// Build it in Release. Targets: at least 60% of raw TCP, at least twice scp, and the
// same peak memory for a small and a large file.

#include "bench_node.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using velorin::Json;

namespace {

using velorin::bench::timeoutMs;

// Megabytes here are 10^6 bytes, not MiB: 1073741824 bytes in 2e9 ns gives 1073.74 / 2 = about 537
// MB/s.
double mbPerSecond(qint64 bytes, qint64 nanoseconds) {
    return double(bytes) / 1e6 / (double(nanoseconds) / 1e9);
}

// Builds one 16 MiB block of pseudo-random words from the fixed seed 1 and writes it again and
// again until `bytes` are written. The last write is cut short, so 20 MiB gives one full block and
// then 4 MiB.
void writeSource(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    std::vector<quint32> block(4 << 20);  // 16 MiB
    QRandomGenerator generator(1);
    generator.fillRange(block.data(), qsizetype(block.size()));
    for (qint64 written = 0; written < bytes;) {
        // Each repeat starts with its own byte offset, so the second block begins with 16777216
        // instead of repeating the first block exactly.
        block[0] = quint32(written);  // no two blocks alike
        // At most one block, 4 << 20 words * 4 bytes = 16 MiB, or whatever is left.
        const qint64 n = std::min<qint64>(bytes - written, qint64(block.size() * 4));
        file.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

// ---- raw TCP ----

// Sends `bytes` from memory over one loopback connection to a reader that throws them
// away; gives the elapsed nanoseconds.
qint64 rawTcp(qint64 bytes) {
    // The address keeps port 0 from its value-initialisation, so bind lets the system choose a
    // free loopback port. getsockname then writes that port back into `address`, and connect below
    // uses it.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("raw TCP: cannot listen");

    // Atomic because the reader thread adds to it while the main thread reads it after join.
    std::atomic<qint64> received{0};
    // Accepts the single connection and reads until read returns 0, which happens once the sender
    // shuts down its write side, or until an error.
    std::thread reader([&] {
        const int connection = ::accept(server, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = ::read(connection, buffer.data(), buffer.size())) > 0)
            received += n;
        ::close(connection);
    });

    // The clock starts before the client socket exists, so connection set-up is counted in the
    // figure.
    QElapsedTimer timer;
    timer.start();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle, as the Qt sockets in the channel bench do with LowDelayOption.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
        qFatal("raw TCP: cannot connect");
    std::vector<char> block(65536 + 64, 'x');
    // write may take fewer bytes than offered, so the loop adds the count actually accepted and
    // offers only what is still owed.
    for (qint64 sent = 0; sent < bytes;) {
        const ssize_t n =
            ::write(client, block.data(), std::min<size_t>(block.size(), bytes - sent));
        if (n <= 0)
            qFatal("raw TCP: write failed");
        sent += n;
    }
    ::shutdown(client, SHUT_WR);
    // shutdown(SHUT_WR) sends end of stream so the reader's loop ends. join waits for it, so the
    // time includes draining the last bytes on the receiving side.
    reader.join();
    const qint64 elapsed = timer.nsecsElapsed();
    ::close(client);
    ::close(server);
    // Every byte written must have been read; anything else ends the bench.
    if (received != bytes)
        qFatal("raw TCP: lost bytes");
    return elapsed;
}

// ---- velorin-node ----

using velorin::bench::NodeProcess;
using velorin::bench::peakKiB;
using velorin::bench::text;

// One transfer: its size, the nanoseconds from accept to the receiver's final state, and each
// node's peak resident KiB.
struct NodeRun {
    qint64 bytes = 0;
    qint64 nanoseconds = 0;
    qint64 senderKiB = 0;
    qint64 receiverKiB = 0;
};

// Starts two fresh nodes in their own folders, connects a to b and offers the file from a. It
// waits for b to announce the offer with the same item id. Only then does timing begin.
NodeRun nodeTransfer(const QString& program, const QString& folder, const QString& source) {
    NodeRun result;
    result.bytes = QFileInfo(source).size();
    NodeProcess a(program, folder + "/a");
    NodeProcess b(program, folder + "/b");
    a.command(QStringLiteral("connect 127.0.0.1 %1").arg(b.port));
    const Json offered = a.command("sendfile " + b.id + " " + source);
    // The item id from the offer reply is how later events are matched to this transfer.
    const std::string fileId = text(offered["item"], "id");
    b.waitFor([&](const Json& j) {
        return text(j, "event") == "incoming" && text(j["item"], "id") == fileId;
    });

    // Connecting and offering happen before the clock starts; the figure covers accept to
    // completion.
    QElapsedTimer timer;
    timer.start();
    b.command("accept " + a.id + " " + QString::fromStdString(fileId));
    // Stops on "failed" as well as "done", so a failed transfer ends the wait instead of running
    // until the time-out.
    const Json done = b.waitFor([&](const Json& j) {
        return text(j, "event") == "file" && text(j, "item") == fileId &&
               (text(j, "state") == "done" || text(j, "state") == "failed");
    });
    result.nanoseconds = timer.nsecsElapsed();
    if (text(done, "state") != "done")
        qFatal("the transfer failed");
    // The sender's own "done" is awaited before its peak is read, so its figure covers its whole
    // side of the transfer.
    a.waitFor([&](const Json& j) {
        return text(j, "event") == "file" && text(j, "item") == fileId &&
               text(j, "state") == "done";
    });
    result.senderKiB = peakKiB(a.pid());
    result.receiverKiB = peakKiB(b.pid());
    // The receiver reports where it saved the file. That copy is checked for size and then
    // removed, so rounds do not pile up received files under TMPDIR.
    const QString saved = QString::fromStdString(text(done, "path"));
    if (QFileInfo(saved).size() != result.bytes)
        qFatal("the saved file has the wrong size");
    QFile::remove(saved);
    return result;
}

// ---- scp ----

bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    // Output is merged so that error text comes back with normal text. A time-out, a crash or a
    // non-zero exit all give false. `output` is filled only when the process finished within
    // timeoutMs.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs))
        return false;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Starts an OpenSSH server on a free loopback port with keys of its own and times one
// scp of `source`; gives the nanoseconds, or nothing with the reason in `why`.
std::optional<qint64> scpTransfer(const QString& folder, const QString& source, QString* why) {
    // Also looks in /usr/sbin and /usr/bin, where sshd often lies outside a user's PATH.
    const QString sshd = QStandardPaths::findExecutable("sshd", {"/usr/sbin", "/usr/bin"});
    if (sshd.isEmpty()) {
        *why = "no OpenSSH server installed";
        return std::nullopt;
    }
    QDir().mkpath(folder);
    const QString hostKey = folder + "/host_key", userKey = folder + "/user_key";
    // Two passphrase-less ed25519 keys per round: one for the host and one for the user, whose
    // public half becomes authorized_keys.
    if (!run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey}) ||
        !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", userKey})) {
        *why = "ssh-keygen failed";
        return std::nullopt;
    }
    QFile::copy(userKey + ".pub", folder + "/authorized_keys");
    // sshd needs its privilege separation folder.
    QDir().mkpath("/run/sshd");

    // A random port from 20000 to 39999. If sshd cannot use it and exits, the half-second check
    // below reports its output as the reason.
    const int port = 20000 + int(QRandomGenerator::global()->bounded(20000));
    QFile config(folder + "/sshd_config");
    config.open(QIODevice::WriteOnly);
    // .arg(port) fills %1 first, then arg(hostKey, folder) fills %2 and both %3. Only loopback,
    // key login and the single cipher are allowed.
    config.write(QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2\n"
                                "AuthorizedKeysFile %3/authorized_keys\nPidFile %3/sshd.pid\n"
                                "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                "PermitRootLogin prohibit-password\n"
                                "Ciphers chacha20-poly1305@openssh.com\n"
                                "Subsystem sftp internal-sftp\n")
                     .arg(port)
                     .arg(hostKey, folder)
                     .toUtf8());
    config.close();

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // -D keeps sshd in the foreground as this QProcess and -e sends its log to stderr, which is
    // merged so the reason can be read if it stops.
    server.start(sshd, {"-D", "-e", "-f", folder + "/sshd_config"});
    if (!server.waitForStarted(5000)) {
        *why = "sshd did not start";
        return std::nullopt;
    }
    QThread::msleep(500);
    if (server.state() != QProcess::Running) {
        *why = "sshd stopped: " + QString::fromLocal8Bit(server.readAll()).trimmed();
        return std::nullopt;
    }

    // Logs in as the account running the bench, or root when it has no passwd entry.
    const passwd* account = ::getpwuid(::getuid());
    const QString user = QString::fromLocal8Bit(account ? account->pw_name : "root");
    const QString target = QStringLiteral("%1@127.0.0.1:%2/scp-copy").arg(user, folder);
    // BatchMode stops any prompt; the host key is neither checked nor recorded, since it is new
    // each round.
    const QStringList options{"-q",
                              "-c",
                              "chacha20-poly1305@openssh.com",
                              "-P",
                              QString::number(port),
                              "-i",
                              userKey,
                              "-o",
                              "StrictHostKeyChecking=no",
                              "-o",
                              "UserKnownHostsFile=/dev/null",
                              "-o",
                              "BatchMode=yes"};
    QString output;
    QElapsedTimer timer;
    timer.start();
    // The time covers the whole scp process, ssh connection and authentication included, not only
    // the copy.
    const bool ok = run("scp", options + QStringList{source, target}, &output);
    const qint64 elapsed = timer.nsecsElapsed();
    server.kill();
    server.waitForFinished(5000);
    // A zero exit alone is not enough: the copy must also have the source's size.
    if (!ok || QFileInfo(folder + "/scp-copy").size() != QFileInfo(source).size()) {
        *why = "scp failed: " + output.trimmed();
        return std::nullopt;
    }
    QFile::remove(folder + "/scp-copy");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QList<qint64> sizesMiB{256, 1024};
    QString program = QStringLiteral(VELORIN_BUILD_DIR "/node/velorin-node");
    bool keep = false;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        // --sizes replaces the default 256 and 1024 MiB with its own list.
        if (args[i] == "--sizes" && i + 1 < args.size()) {
            sizesMiB.clear();
            for (const QString& s : args[++i].split(','))
                sizesMiB << s.toLongLong();
        } else if (args[i] == "--node" && i + 1 < args.size()) {
            program = args[++i];
        } else if (args[i] == "--rounds" && i + 1 < args.size()) {
            rounds = std::max(1, args[++i].toInt());
        } else if (args[i] == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_files [--sizes MiB,MiB,...] [--rounds N] [--node PATH]\n");
            return 2;
        }
    }
    if (!QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "velorin-node not found at %s (build it first)\n",
                     qPrintable(program));
        return 2;
    }

    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    std::printf("file transfer over loopback, velorin-node %s\n\n", qPrintable(program));

    // The largest size in bytes, e.g. 1024 << 20 = 1073741824; raw TCP is measured once with this
    // many bytes.
    const qint64 largest = *std::max_element(sizesMiB.begin(), sizesMiB.end()) << 20;
    const qint64 raw = rawTcp(largest);
    const double rawMBs = mbPerSecond(largest, raw);
    std::printf("raw loopback TCP        %8.0f MB/s\n", rawMBs);

    std::vector<NodeRun> runs;
    QString largestSource;
    // Each size is sent once. Only the largest source file is kept for the rounds below; the
    // others are deleted after their transfer.
    for (qint64 mib : sizesMiB) {
        const QString source = dir.filePath(QStringLiteral("source-%1.bin").arg(mib));
        writeSource(source, mib << 20);
        const NodeRun r =
            nodeTransfer(program, dir.filePath(QStringLiteral("nodes-%1").arg(mib)), source);
        runs.push_back(r);
        std::printf(
            "velorin %5lld MiB       %8.0f MB/s  (%.0f%% of raw TCP)  peak memory: sender "
            "%lld MiB, receiver %lld MiB\n",
            static_cast<long long>(mib), mbPerSecond(r.bytes, r.nanoseconds),
            100.0 * mbPerSecond(r.bytes, r.nanoseconds) / rawMBs,
            static_cast<long long>(r.senderKiB / 1024),
            static_cast<long long>(r.receiverKiB / 1024));
        // Compares bytes, so this matches the size that `largest` came from.
        if ((mib << 20) == largest)
            largestSource = source;
        else
            QFile::remove(source);
    }
    // Alternating rounds of the largest file: velorin, then scp.
    const auto median = [](std::vector<double> v) {
        // Takes a copy. For an even count it gives the upper of the two middle values, and 0 for
        // an empty list.
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    // runs follows the order of sizesMiB, so the position of the largest size picks its run, which
    // is round 1 of the comparison.
    const NodeRun& big = runs[size_t(
        std::distance(sizesMiB.begin(), std::max_element(sizesMiB.begin(), sizesMiB.end())))];
    std::vector<double> velorinRates{mbPerSecond(big.bytes, big.nanoseconds)};
    std::vector<double> scpRates;
    QString why;
    // Each round adds a velorin transfer, except round 1 which reuses the run above, and then one
    // scp. The first scp failure ends the rounds and keeps its reason in `why`.
    for (int round = 1; round <= rounds; ++round) {
        if (round > 1) {
            const NodeRun r = nodeTransfer(
                program, dir.filePath(QStringLiteral("nodes-round-%1").arg(round)), largestSource);
            velorinRates.push_back(mbPerSecond(r.bytes, r.nanoseconds));
        }
        const std::optional<qint64> scp =
            scpTransfer(dir.filePath(QStringLiteral("ssh-%1").arg(round)), largestSource, &why);
        if (!scp)
            break;
        scpRates.push_back(mbPerSecond(largest, *scp));
    }
    const double velorinMBs = median(velorinRates);
    const auto list = [](const std::vector<double>& v) {
        QStringList out;
        for (double x : v)
            out << QString::number(x, 'f', 0);
        return out.join(' ');
    };
    std::printf("velorin %5lld MiB x%zu   %8.0f MB/s median  (%s)\n",
                static_cast<long long>(largest >> 20), velorinRates.size(), velorinMBs,
                qPrintable(list(velorinRates)));
    // Empty when no scp round succeeded; the scp line and its target are then left out.
    const std::optional<double> scpMBs =
        scpRates.empty() ? std::nullopt : std::optional<double>(median(scpRates));
    if (scpMBs)
        std::printf("scp chacha20-poly1305 x%zu %8.0f MB/s median  (%s); velorin is %.1fx\n",
                    scpRates.size(), *scpMBs, qPrintable(list(scpRates)), velorinMBs / *scpMBs);
    else
        std::printf("scp chacha20-poly1305   not measured: %s\n", qPrintable(why));

    // The median velorin rate is set against the single raw TCP figure.
    std::printf("\ntargets: velorin >= 60%% of raw TCP: %s",
                velorinMBs >= 0.6 * rawMBs ? "met" : "NOT met");
    if (scpMBs)
        std::printf("; >= 2x scp: %s", velorinMBs >= 2 * *scpMBs ? "met" : "NOT met");
    if (runs.size() > 1) {
        // Peaks of the last size must stay within 32 MiB of the first size's: a sender first at
        // 40000 KiB must stay below 72768 KiB.
        const bool flat = runs.back().senderKiB < runs.front().senderKiB + 32 * 1024 &&
                          runs.back().receiverKiB < runs.front().receiverKiB + 32 * 1024;
        std::printf("; memory flat across sizes: %s", flat ? "met" : "NOT met");
    }
    std::printf("\n");
    return 0;
}
