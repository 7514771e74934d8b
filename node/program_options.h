#pragma once

// The command line of velorin-node.

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace velorin {

struct ProgramOptions {
    // The folder that holds the profiles, in place of the per-user application folder.
    std::optional<QString> profileRoot;
    // Answers and events as one JSON object per line.
    bool json = false;
    // Keep running when standard input ends (services).
    bool stay = false;
    // No LAN discovery: peers are reached by `connect HOST PORT` (and the relay).
    bool discovery = true;
    // The IPv4 address the listener binds; every interface when none.
    std::optional<QHostAddress> listen;
    // Leave the relay client off for this run, whatever the settings say.
    bool relay = true;

    bool showHelp = false;
    bool showVersion = false;
};

// Parses the arguments (without the program name); throws std::invalid_argument with
// the text to show for an unknown option or a bad value.
ProgramOptions parseProgramOptions(const QStringList& arguments);
// The text of --help.
QString programUsage();

}  // namespace velorin
