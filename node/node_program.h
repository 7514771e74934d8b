#pragma once

// The headless node program: starts the node of the chosen profile, runs the console
// on standard input and output, and stops everything in order on `quit`, at the end of
// input (unless told to stay) or on a stop signal.

#include "console_output.h"
#include "line_reader.h"
#include "node_console.h"
#include "profile_lock.h"
#include "program_options.h"
#include "signal_watcher.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace velorin {

class ChatNode;

class NodeProgram : public QObject {
    Q_OBJECT

public:
    explicit NodeProgram(ProgramOptions options, QObject* parent = nullptr);
    ~NodeProgram() override;

    // Starts the node; the event loop exits (with exitCode()) when the program is done.
    void start();
    int exitCode() const { return code; }

private:
    QCoro::Task<> startUp();
    QCoro::Task<> shutdown();
    void onSignal(int signal);
    void fail(const QString& error);

    ProgramOptions options;
    ConsoleOutput output;
    std::unique_ptr<SignalWatcher> signalWatcher;
    QString profileDir;
    std::unique_ptr<ProfileLock> profileLock;
    std::unique_ptr<ChatNode> node;
    std::unique_ptr<NodeConsole> console;
    std::unique_ptr<LineReader> input;
    bool started = false;
    bool stopRequested = false;
    bool stopping = false;
    int code = 0;
};

}  // namespace velorin
