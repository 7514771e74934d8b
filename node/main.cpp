// velorin-node: a Velorin node without a window, driven by line commands.

#include "chat_node.h"
#include "node_program.h"
#include "program_options.h"
#include "util/allocator.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <stdexcept>

int main(int argc, char* argv[]) {
    // A reader that goes away must not kill the node in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    velorin::keepFreedMemory();

    QCoreApplication app(argc, argv);
    // What a burst of connections leaves free does not stay resident for good.
    velorin::FreedMemoryLimit freedMemoryLimit;
    QCoreApplication::setApplicationName(QStringLiteral("Velorin"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(velorin::ChatNode::appVersion));

    velorin::ProgramOptions options;
    try {
        options = velorin::parseProgramOptions(app.arguments().mid(1));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "velorin-node: %s\n%s", e.what(), qPrintable(velorin::programUsage()));
        return 2;
    }
    if (options.showHelp) {
        std::fputs(qPrintable(velorin::programUsage()), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("velorin-node %s\n", velorin::ChatNode::appVersion);
        return 0;
    }

    velorin::NodeProgram program(options);
    program.start();
    const int loop = app.exec();
    return loop != 0 ? loop : program.exitCode();
}
