// The stored records read back from disk, through the store's own loading: the input is
// a sequence of files, each one byte choosing the file, two bytes of length (big-endian)
// and the content. They are written into a fresh data folder, then the store and the
// settings are loaded from it as at start-up.
// Loading never fails for damaged content: a damaged file is moved aside or its bad
// entries are skipped. What was loaded must survive being written and read again
// unchanged (or the next save would alter the user's data), and holds only what the
// engine relies on: contacts under their peer ids, groups within the member limit.

#include "groups.h"
#include "protocol.h"
#include "settings.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace velorin;

namespace {

// Stops the run with the broken condition named, so that a finding says what broke.
#define check(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

const QString peer = QString(40, QLatin1Char('b'));
const QString groupChat = QStringLiteral("g_0f8fad5b-d9cb-469f-a165-70867728950e");

QString base;

QString fileFor(quint8 which) {
    switch (which % 10) {
        case 0:
            return QStringLiteral("/data/contacts.json");
        case 1:
            return QStringLiteral("/data/groups.json");
        case 2:
            return QStringLiteral("/data/removed.json");
        case 3:
            return QStringLiteral("/data/settings.json");
        case 4:
            return QStringLiteral("/data/chats/") + peer + QStringLiteral(".json");
        case 5:
            return QStringLiteral("/data/chats/") + peer + QStringLiteral(".log");
        case 6:
            return QStringLiteral("/data/chats/") + groupChat + QStringLiteral(".json");
        case 7:
            return QStringLiteral("/data/chats/") + groupChat + QStringLiteral(".log");
        case 8:
            return QStringLiteral("/data/relay/") + peer + QStringLiteral(".json");
        default:
            return QStringLiteral("/config/Velorin/defaults.json");
    }
}

void checkSettings(const AppSettings& settings) {
    const Json once = settings.toJson();
    check(AppSettings::fromJson(once).toJson() == once);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    // A RAM-backed folder when there is one: the store reads real files.
    const QString shm = QStringLiteral("/dev/shm");
    base = (QDir(shm).exists() ? shm : QDir::tempPath()) +
           QStringLiteral("/velorin-fuzz-records-") +
           QString::number(QCoreApplication::applicationPid());
    // The machine defaults come from the folder of this run, never from the system's.
    qputenv("XDG_CONFIG_DIRS", (base + QStringLiteral("/config")).toUtf8());
    qunsetenv("ProgramData");
    std::atexit([] { std::filesystem::remove_all(base.toStdString()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::filesystem::remove_all(base.toStdString());
    for (const char* sub : {"/data/chats", "/data/relay", "/config/Velorin"})
        QDir().mkpath(base + QLatin1String(sub));

    size_t at = 0;
    while (size - at >= 3) {
        const quint8 which = data[at];
        const size_t length =
            std::min<size_t>(qFromBigEndian<quint16>(data + at + 1), size - at - 3);
        QFile file(base + fileFor(which));
        check(file.open(QIODevice::WriteOnly | QIODevice::Append));
        check(file.write(reinterpret_cast<const char*>(data + at + 3), qint64(length)) ==
              qint64(length));
        at += 3 + length;
    }

    {
        ChatStore store(base + QStringLiteral("/data"));
        QCoro::Task<> loading = store.load();
        check(loading.isReady());

        for (const auto& [id, contact] : store.contacts) {
            check(isPeerId(id) && contact.id == id);
            check(Contact::fromJson(contact.toJson()) == contact);
        }
        for (const auto& [id, group] : store.groups) {
            check(group->id == id && group->members.size() <= Group::maxMembers);
            const Group again = Group::parse(Envelope::fromJson(group->toJson()));
            check(again.id == group->id && again.members == group->members &&
                  again.version == group->version && again.name == group->name);
        }
        for (const QString& id : store.removed)
            check(isPeerId(id));
        for (const auto& [id, items] : store.chats) {
            check(id == peer || id == groupChat);
            for (const ChatItem& item : items)
                check(ChatItem::fromJson(item.toJson()) == item);
        }
        for (const auto& [id, queue] : store.relayQueues)
            for (const Json& entry : queue)
                check(entry.is_object());

        // Nothing in loading waits: both tasks are done when they return.
        bool settingsRead = false;
        QCoro::Task<AppSettings> loadingSettings = store.loadSettings();
        check(loadingSettings.isReady());
        auto checked = loadingSettings.then([&settingsRead](AppSettings settings) {
            checkSettings(settings);
            settingsRead = true;
        });
        check(settingsRead);
    }
    return 0;
}
