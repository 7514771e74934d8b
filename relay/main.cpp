// velorin-relay: the relay server an organisation runs so that Velorin nodes on
// different networks reach each other. It only passes on bytes the nodes encrypt
// themselves.
//
//   velorin-relay [--config FILE] [--check-config]

#include "chat_node.h"
#include "relay_config.h"
#include "relay_log.h"
#include "relay_server.h"
#include "signal_watcher.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

namespace {

const char* usage =
    "Usage: velorin-relay [--config FILE] [--check-config]\n"
    "  --config FILE    the configuration (default /etc/velorin/relay.json; without\n"
    "                   that file the built-in defaults are used)\n"
    "  --check-config   read and check the configuration, print it, and stop\n"
    "  --version        print the version\n"
    "  --help           this text\n";

const QString defaultConfig = QStringLiteral("/etc/velorin/relay.json");

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    // Unlike the node, the relay leaves the allocator's defaults: it holds many small,
    // long-lived connections, and memory freed after a burst of logins goes back.
    QCoreApplication app(argc, argv);
    using namespace velorin::relay;

    QString configFile;
    bool checkOnly = false;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--config") && i + 1 < args.size()) {
            configFile = args[++i];
        } else if (a == QLatin1String("--check-config")) {
            checkOnly = true;
        } else if (a == QLatin1String("--help")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == QLatin1String("--version")) {
            std::printf("velorin-relay %s\n", velorin::ChatNode::appVersion);
            return 0;
        } else {
            std::fprintf(stderr, "velorin-relay: unknown argument %s\n%s", qPrintable(a), usage);
            return 2;
        }
    }

    RelayConfig config;
    try {
        if (!configFile.isEmpty())
            config = loadRelayConfig(configFile);
        else if (QFileInfo::exists(defaultConfig))
            config = loadRelayConfig(configFile = defaultConfig);
    } catch (const ConfigError& e) {
        logError(QString::fromUtf8(e.what()));
        return 1;
    }
    if (checkOnly) {
        std::printf(
            "%s: configuration is valid\n",
            qPrintable(configFile.isEmpty() ? QStringLiteral("built-in defaults") : configFile));
        for (const QString& line : describe(config))
            std::printf("  %s\n", qPrintable(line));
        return 0;
    }

    // Every connection is a descriptor: the relay takes all the system allows it, and says
    // so when that is fewer than the connections it is configured to hold.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < rlim_t(config.maxClients) + 64)
        logWarning(QStringLiteral("descriptor limit %1 is below maxClients %2: connections "
                                  "beyond the limit wait until others leave")
                       .arg(qulonglong(files.rlim_cur))
                       .arg(config.maxClients));

    RelayServer server(config);
    try {
        server.listen();
    } catch (const std::exception& e) {
        logError(QString::fromUtf8(e.what()));
        return 1;
    }
    velorin::SignalWatcher watcher({SIGINT, SIGTERM});
    QObject::connect(&watcher, &velorin::SignalWatcher::received, &app, [&](int signal) {
        logInfo(QStringLiteral("%1: stopping, %2 nodes online")
                    .arg(velorin::SignalWatcher::name(signal))
                    .arg(server.onlineCount()));
        server.close();
        app.quit();
    });
    logInfo(QStringLiteral("velorin-relay %1 listening on %2 port %3")
                .arg(QString::fromLatin1(velorin::ChatNode::appVersion), config.listen.toString())
                .arg(server.port()));
    for (const QString& line : describe(config))
        logInfo(line);
    const int code = app.exec();
    logInfo(QStringLiteral("stopped"));
    return code;
}
