/*
 * Runs the headless node as one program: start() watches stop signals and begins startUp, which
 * takes the profile lock, starts the node, prints the started event and then feeds standard input
 * into the console. shutdown stops the node and prints the stopped event, and it runs at most
 * once, whether `quit`, the end of input or a signal asks for it. The flags started, stopRequested
 * and stopping decide what a signal does at each stage. fail prints an error, sets exit code 1 and
 * ends the loop.
 */
#include "node_program.h"

#include "app_log.h"
#include "chat_node.h"
#include "util/detached.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace velorin {

namespace {

// Ends the event loop from inside it, also when asked before the loop runs.
void endLoop(int code) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
        Qt::QueuedConnection);
}

}  // namespace

NodeProgram::NodeProgram(ProgramOptions options, QObject* parent)
    : QObject(parent), options(std::move(options)), output(this->options.json) {}

// Reset by hand, in this order, because members would otherwise be destroyed in reverse
// declaration order: input first, then console, then node, with the profile lock and signal
// watcher going after.
NodeProgram::~NodeProgram() {
    // The console and the input refer to the node; the lock is released last.
    input.reset();
    console.reset();
    node.reset();
}

void NodeProgram::start() {
    signalWatcher = std::make_unique<SignalWatcher>(std::vector<int>{SIGINT, SIGTERM, SIGHUP});
    connect(signalWatcher.get(), &SignalWatcher::received, this, &NodeProgram::onSignal);
    // Errors thrown anywhere in startUp, such as a lock held by another node, end up in fail.
    startDetached(startUp(), [this](const QString& error) { fail(error); });
}

QCoro::Task<> NodeProgram::startUp() {
    StartOptions start;
    start.node.discovery = options.discovery;
    // Without the relay, the factory hands the node an empty client, so no relay client exists
    // this run.
    if (!options.relay)
        start.node.bridgeFactory = [](BridgeClient::Config) {
            return std::unique_ptr<BridgeClient>();
        };
    if (options.listen)
        start.node.listenAddress = *options.listen;
    const QString appDataDir =
        options.profileRoot ? *options.profileRoot
                            : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    start.appDataDir = appDataDir;
    // A profile root keeps everything of the node in one folder, received files too.
    if (options.profileRoot)
        start.downloadsDir = QString();
    profileDir = profileLayout(profile(), appDataDir, start.downloadsDir).profileDir;

    // Two processes on one profile would overwrite each other's files.
    if (!QDir().mkpath(profileDir))
        throw std::runtime_error("cannot create the profile folder " + profileDir.toStdString());
    profileLock = std::make_unique<QLockFile>(profileDir + "/velorin-node.lock");
    // A stale time of 0 means the lock is never judged stale by its age, and tryLock(0) tries once
    // without waiting.
    profileLock->setStaleLockTime(0);
    if (!profileLock->tryLock(0)) {
        qint64 pid = 0;
        QString host, app;
        profileLock->getLockInfo(&pid, &host, &app);
        throw std::runtime_error(QStringLiteral("the profile %1 is in use by another node (pid %2)")
                                     .arg(profileDir)
                                     .arg(pid)
                                     .toStdString());
    }

    std::optional<QString> startError;
    // The error is only recorded here, because C++ does not allow co_await inside a catch handler.
    // Logging, awaiting the log's stop and rethrowing happen after the try block.
    try {
        auto starting = startNode(start);
        node = co_await std::move(starting);
    } catch (const std::exception& e) {
        startError = errorText(e);
    }
    if (startError) {
        AppLog::error(QStringLiteral("Không khởi động được"), *startError);
        auto closingLog = AppLog::stop();
        co_await std::move(closingLog);
        throw std::runtime_error(startError->toStdString());
    }
    // From here on, signals call shutdown directly instead of only setting stopRequested.
    started = true;

    console = std::make_unique<NodeConsole>(*node, output, profileDir);
    console->relayOffThisRun = !options.relay;
    connect(console.get(), &NodeConsole::quitRequested, this,
            [this] { startDetached(shutdown(), [this](const QString& e) { fail(e); }); });

    Json startedEvent = Json::object();
    startedEvent["event"] = "started";
    const Json identity = console->identityJson();
    // The started event is the identity object with "event" added, so its keys are the same as the
    // `id` answer.
    for (const auto& [key, value] : identity.items())
        startedEvent[key] = value;
    output.event(startedEvent);

    // A signal that came while the node was starting is acted on now, before any input is read.
    if (stopRequested) {
        auto stoppingTask = shutdown();
        co_await std::move(stoppingTask);
        co_return;
    }

    input = std::make_unique<LineReader>(0);
    connect(input.get(), &LineReader::line, console.get(), &NodeConsole::submit);
    connect(input.get(), &LineReader::overlong, console.get(), &NodeConsole::rejectOverlong);
    connect(input.get(), &LineReader::end, this, [this] {
        // With --stay, the end of input is ignored and the node keeps running until `quit` or a
        // signal.
        if (!options.stay)
            console->submitEnd();
    });
    input->start();
}

QCoro::Task<> NodeProgram::shutdown() {
    // Repeated requests, such as `quit` followed by a signal, are ignored once a stop is under
    // way.
    if (stopping)
        co_return;
    stopping = true;
    if (console)
        console->close();
    // Detaches the end-of-input handler from this program, so input ending during the stop does
    // not queue more work.
    if (input)
        input->disconnect(this);
    if (node) {
        auto nodeStop = node->stop();
        co_await std::move(nodeStop);
    }
    output.event(Json{{"event", "stopped"}});
    // code stays 0 unless fail set it earlier.
    endLoop(code);
}

void NodeProgram::onSignal(int signal) {
    if (stopping) {
        // A second request while the orderly stop still runs: the user insists.
        std::fprintf(stderr, "velorin-node: %s again, ending at once\n",
                     qPrintable(SignalWatcher::name(signal)));
        std::fflush(stderr);
        // _Exit skips destructors and the orderly stop, so the profile lock file may remain.
        std::_Exit(1);
    }
    AppLog::info(QStringLiteral("Nhận %1, đang dừng").arg(SignalWatcher::name(signal)));
    if (!started) {
        // The node is still starting; it stops as soon as it is up.
        stopRequested = true;
        return;
    }
    startDetached(shutdown(), [this](const QString& e) { fail(e); });
}

void NodeProgram::fail(const QString& error) {
    std::fprintf(stderr, "velorin-node: %s\n", qPrintable(error));
    std::fflush(stderr);
    // After startup, only stderr gets the message, since the started event has already told
    // readers the node is up.
    if (!started)
        output.event(Json{{"event", "error"}, {"error", ustr(error)}});
    code = 1;
    endLoop(1);
}

}  // namespace velorin
