#pragma once

// A velorin-node process driven by a benchmark through its --json console, and the
// memory figures of a process from /proc.

#include "util/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>

#include <functional>
#include <string>

namespace velorin::bench {

constexpr int timeoutMs = 600'000;

inline std::string text(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A figure of /proc/<pid>/status in KiB ("VmHWM" peak, "VmRSS" resident); -1 if unknown.
inline qint64 statusKiB(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline qint64 peakKiB(qint64 pid) {
    return statusKiB(pid, "VmHWM");
}

inline qint64 residentKiB(qint64 pid) {
    return statusKiB(pid, "VmRSS");
}

// velorin-node on a profile root of its own: discovery off, listening on loopback, relay
// client off. Ends with "quit" when destroyed.
class NodeProcess {
public:
    NodeProcess(const QString& program, const QString& root) {
        QDir().mkpath(root + "/default/data");
        QFile settings(root + "/default/data/settings.json");
        if (settings.open(QIODevice::WriteOnly))
            settings.write(R"({"bridgeEnabled":false,"bridgeHost":"relay.invalid"})");
        process.setProgram(program);
        process.setArguments(
            {"--profile-root", root, "--json", "--no-discovery", "--listen", "127.0.0.1"});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(10000))
            qFatal("cannot start %s", qPrintable(program));
        const Json started = waitFor([](const Json& j) { return text(j, "event") == "started"; });
        id = QString::fromStdString(text(started, "id"));
        port = started.value("port", 0);
    }
    ~NodeProcess() {
        process.write("quit\n");
        if (!process.waitForFinished(30000))
            process.kill();
        process.waitForFinished(5000);
    }

    Json waitFor(const std::function<bool(const Json&)>& match) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            qsizetype newline;
            while ((newline = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(newline);
                buffer.remove(0, newline + 1);
                Json j;
                try {
                    j = Json::parse(line.toStdString());
                } catch (const std::exception&) {
                    continue;
                }
                if (match(j))
                    return j;
            }
            if (timer.elapsed() > timeoutMs)
                qFatal("velorin-node did not answer");
            if (!process.waitForReadyRead(1000) && process.state() == QProcess::NotRunning)
                qFatal("velorin-node ended");
            buffer += process.readAllStandardOutput();
        }
    }

    Json command(const QString& line) {
        process.write(line.toUtf8() + '\n');
        const Json answer = waitFor([](const Json& j) { return j.contains("ok"); });
        if (!answer.value("ok", false))
            qFatal("%s failed: %s", qPrintable(line), answer.dump().c_str());
        return answer;
    }

    // Drops the events printed so far (a benchmark that does not read them would keep
    // them in the pipe).
    void drain() {
        buffer += process.readAllStandardOutput();
        buffer.clear();
    }

    qint64 pid() const { return process.processId(); }

    QString id;
    int port = 0;

private:
    QProcess process;
    QByteArray buffer;
};

}  // namespace velorin::bench
