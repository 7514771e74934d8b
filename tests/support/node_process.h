#pragma once

// One velorin-node process in --json mode, driven through its standard input like a
// script would, with every line it printed.

#include "test_support.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <functional>
#include <memory>

namespace velorin::testing {

inline QString nodeProgram() {
    return QStringLiteral(VELORIN_BUILD_DIR "/node/velorin-node");
}

// The text under `key`, empty when it is missing or not text.
inline std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The whole number under `key`, -1 when it is missing or not one.
inline qint64 number(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<qint64>() : -1;
}

// Makes `root` a profile root whose settings keep the relay client off, so that a test
// stays on loopback; gives `root`.
inline QString prepareProfileRoot(const QString& root) {
    QDir().mkpath(root + "/default/data");
    QFile settings(root + "/default/data/settings.json");
    if (settings.open(QIODevice::WriteOnly))
        settings.write(R"({"bridgeEnabled":false,"bridgeHost":"relay.invalid"})");
    return root;
}

class NodeProcess {
public:
    explicit NodeProcess(QString profileRoot) : root(std::move(profileRoot)) {}
    ~NodeProcess() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Starts the program (discovery off, listening on loopback) and waits for its start
    // line; false when it did not come. The relay stays off (the profile's settings say so
    // too) unless `extra` holds "--relay-on", which a test gives only when it points the
    // node at a relay it started itself.
    bool start(QStringList extra = {}) {
        const bool relayOn = extra.removeAll(QStringLiteral("--relay-on")) > 0;
        if (!relayOn)
            extra << QStringLiteral("--no-relay");
        lines.clear();
        answersTaken = 0;
        buffer.clear();
        process = std::make_unique<QProcess>();
        process->setProgram(nodeProgram());
        process->setArguments(QStringList{"--profile-root", root, "--json", "--no-discovery",
                                          "--listen", "127.0.0.1"} +
                              extra);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput,
                         [this] { readOutput(); });
        process->start();
        if (!process->waitForStarted(10000))
            return false;
        const Json* started = event("started", [](const Json&) { return true; });
        if (!started)
            return false;
        id = QString::fromStdString(text(*started, "id"));
        fingerprint = QString::fromStdString(text(*started, "fingerprint"));
        port = int(number(*started, "port"));
        return true;
    }

    void write(const QString& line) { process->write(line.toUtf8() + '\n'); }

    // Sends one command and gives its answer (an object with "ok"); null on time-out.
    Json command(const QString& line) {
        write(line);
        const qsizetype wanted = answersTaken;
        int seen = 0;
        const Json* answer = waitFor([&](const Json& j) {
            if (!j.contains("ok"))
                return false;
            return seen++ == wanted;
        });
        answersTaken++;
        return answer ? *answer : Json();
    }

    // Waits until a line printed from line `from` on matches; gives it, or null on
    // time-out (`ms`, or `waitMs` when negative). Every line is offered to `match` once,
    // so it may count what it has seen.
    const Json* waitFor(const std::function<bool(const Json&)>& match, int ms = -1,
                        qsizetype from = 0) {
        const Json* found = nullptr;
        qsizetype scanned = from;
        spinUntil(
            [&] {
                for (; scanned < lines.size(); ++scanned) {
                    if (match(lines[scanned])) {
                        found = &lines[scanned];
                        return true;
                    }
                }
                return process->state() == QProcess::NotRunning && !readOutput();
            },
            ms < 0 ? waitMs : ms);
        return found;
    }

    const Json* event(const char* kind, const std::function<bool(const Json&)>& match, int ms = -1,
                      qsizetype from = 0) {
        return waitFor([&](const Json& j) { return text(j, "event") == kind && match(j); }, ms,
                       from);
    }

    // A file event of `kind` ("file", "progress") for `item`, in `state` when given.
    const Json* fileEvent(const std::string& item, const char* kind, const char* state = nullptr,
                          qsizetype from = 0) {
        return event(
            kind,
            [&](const Json& j) {
                return text(j, "item") == item && (!state || text(j, "state") == state);
            },
            -1, from);
    }

    // Waits for the process to end; its exit code, or -1 when it did not end normally.
    int finish() {
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(waitMs))
            return -2;
        readOutput();
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    void signal(int number) { ::kill(pid_t(process->processId()), number); }

    // The last 100 items of the conversation with `peer`, oldest first.
    Json history(const QString& peer) {
        const Json answer = command("history " + peer + " 100");
        return answer.value("items", Json::array());
    }

    QString root;
    QString id;
    QString fingerprint;
    int port = 0;
    int waitMs = 30000;
    QList<Json> lines;
    std::unique_ptr<QProcess> process;

private:
    bool readOutput() {
        const QByteArray more = process->readAllStandardOutput();
        buffer += more;
        qsizetype newline;
        while ((newline = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(newline);
            buffer.remove(0, newline + 1);
            try {
                lines.append(Json::parse(line.toStdString()));
            } catch (const std::exception&) {
                lines.append(Json{{"unparsed", line.toStdString()}});
            }
        }
        return !more.isEmpty();
    }

    QByteArray buffer;
    qsizetype answersTaken = 0;
};

}  // namespace velorin::testing
