/*
 * Turns the command-line arguments into ProgramOptions and builds the usage text. Each argument is
 * read in turn, and an option that needs a value takes it either inline after "=" or from the next
 * argument. Any problem is thrown as std::invalid_argument whose text can be shown to the user as
 * it is.
 */
#include "program_options.h"

#include <QDir>

#include <stdexcept>

namespace velorin {

namespace {

std::invalid_argument bad(const QString& text) {
    return std::invalid_argument(text.toStdString());
}

}  // namespace

QString programUsage() {
    return QStringLiteral(
        "Usage: velorin-node [options]\n"
        "Runs a Velorin node without a window. Commands are read one per line on standard\n"
        "input and answered on standard output; type \"help\" for the list.\n"
        "\n"
        "Options:\n"
        "  --profile-root DIR  keep the profiles in DIR instead of the user's application\n"
        "                      folder (the profile is DIR/default, or DIR/profile-NAME when\n"
        "                      VELORIN_PROFILE=NAME); received files go to the profile's\n"
        "                      downloads folder\n"
        "  --json              print every answer and event as one JSON object per line\n"
        "  --stay              keep running when standard input ends (for services)\n"
        "  --no-discovery      do not announce or look for nodes on the LAN\n"
        "  --no-relay          leave the relay client off for this run (the settings keep\n"
        "                      their relay; the relay command still changes them)\n"
        "  --listen ADDRESS    listen on this IPv4 address only (default: all)\n"
        "  --version           print the version and exit\n"
        "  --help              print this help and exit\n"
        "\n"
        "SIGINT, SIGTERM and SIGHUP stop the node in order and end it with exit code 0.\n");
}

ProgramOptions parseProgramOptions(const QStringList& arguments) {
    ProgramOptions options;
    // Options may repeat, and the last one wins, for example two --listen values keep the second.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString arg = arguments[i];
        std::optional<QString> inlineValue;
        if (arg.startsWith("--") && arg.contains('=')) {
            inlineValue = arg.mid(arg.indexOf('=') + 1);
            arg = arg.left(arg.indexOf('='));
        }
        const auto value = [&]() -> QString {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= arguments.size())
                throw bad(arg + " needs a value");
            return arguments[++i];
        };
        const auto noValue = [&] {
            // A flag given an inline value, such as "--json=1", is an error rather than being
            // ignored.
            if (inlineValue)
                throw bad(arg + " takes no value");
        };

        if (arg == "--profile-root") {
            const QString dir = value();
            if (dir.trimmed().isEmpty())
                throw bad(QStringLiteral("--profile-root needs a folder"));
            // Relative folders are resolved against the current directory and cleaned. For example
            // "p/../q" run in /home/u becomes /home/u/q, so the stored path does not depend on
            // later changes of directory.
            options.profileRoot = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
        } else if (arg == "--json") {
            noValue();
            options.json = true;
        } else if (arg == "--stay") {
            noValue();
            options.stay = true;
        } else if (arg == "--no-discovery") {
            noValue();
            options.discovery = false;
        } else if (arg == "--no-relay") {
            noValue();
            options.relay = false;
        } else if (arg == "--listen") {
            const QString text = value();
            QHostAddress address;
            // Names and IPv6 addresses are refused. "::1" parses but its protocol is not IPv4, so
            // it throws.
            if (!address.setAddress(text) || address.protocol() != QHostAddress::IPv4Protocol)
                throw bad("--listen needs an IPv4 address, not " + text);
            options.listen = address;
        } else if (arg == "--help" || arg == "-h") {
            noValue();
            options.showHelp = true;
        } else if (arg == "--version") {
            noValue();
            options.showVersion = true;
        } else {
            // Uses the argument as typed, so "--foo=1" is reported with its "=1".
            throw bad("unknown option " + arguments[i]);
        }
    }
    return options;
}

}  // namespace velorin
