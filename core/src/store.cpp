#include "store.h"

#include "app_log.h"
#include "file_io.h"
#include "groups.h"
#include "protocol.h"
#include "settings.h"
#include "util/clock.h"
#include "util/detached.h"

#include <algorithm>
#include <exception>

namespace velorin {

namespace {

const QString damagedText = QStringLiteral(
    "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ "
    "liệu, nhưng các tin nhắn cũ không hiện lại được nữa.");
const QString diskFullText =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

bool isLowerHex(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f');
}

QByteArray encode(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Replaces or inserts `item` like ChatStore::applyToList; `ids` holds the ids in `list`
// so that an absent id costs no scan.
void applyIndexed(QList<ChatItem>& list, ChatItem item, QSet<QString>& ids) {
    if (ids.contains(item.id)) {
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            if (list[i].id == item.id) {
                list[i] = std::move(item);
                return;
            }
        }
    }
    qsizetype at = list.size();
    while (at > 0 && list[at - 1].ts > item.ts)
        --at;
    ids.insert(item.id);
    list.insert(at, std::move(item));
}

// The chat items of a snapshot array; elements that are not objects or do not convert
// are skipped.
void appendItems(const Json& array, QList<ChatItem>& list) {
    list.reserve(list.size() + qsizetype(array.size()));
    for (const Json& element : array) {
        if (!element.is_object())
            continue;
        try {
            list.append(ChatItem::fromJson(element));
        } catch (const std::exception&) {
        }
    }
}

QCoro::Task<> saveCopy(AppSettings settings, QString file) {
    QCoro::Task<> saving = settings.save(std::move(file));
    co_await saving;
}

QCoro::Task<> storeGone() {
    throw std::runtime_error("Store destroyed");
    co_return;
}

}  // namespace

ChatStore::ChatStore(QString dataDir, QObject* parent) : QObject(parent), dir(std::move(dataDir)) {
    flushTimer.setSingleShot(true);
    retryTimer.setSingleShot(true);
    // Failures of these flushes are already handled by afterFlush (retry, storage error).
    connect(&flushTimer, &QTimer::timeout, this, [this] { startDetached(flush(), {}); });
    connect(&retryTimer, &QTimer::timeout, this, [this] { startDetached(flush(), {}); });
}

ChatStore::~ChatStore() = default;

// ---- names ----

bool ChatStore::isSafeId(const QString& id) {
    if (id.size() == 40)
        return std::all_of(id.begin(), id.end(), isLowerHex);
    if (id.size() != 38 || !id.startsWith(QLatin1String("g_")))
        return false;
    for (qsizetype i = 2; i < id.size(); ++i) {
        const qsizetype at = i - 2;
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? id[i] != QLatin1Char('-') : !isLowerHex(id[i]))
            return false;
    }
    return true;
}

QString ChatStore::snapshotFile(const QString& id) const {
    return dir + QStringLiteral("/chats/") + id + QStringLiteral(".json");
}

QString ChatStore::journalFile(const QString& id) const {
    return dir + QStringLiteral("/chats/") + id + QStringLiteral(".log");
}

QString ChatStore::relayFile(const QString& id) const {
    return dir + QStringLiteral("/relay/") + id + QStringLiteral(".json");
}

QString ChatStore::contactsFile() const {
    return dir + QStringLiteral("/contacts.json");
}

QString ChatStore::groupsFile() const {
    return dir + QStringLiteral("/groups.json");
}

QString ChatStore::removedFile() const {
    return dir + QStringLiteral("/removed.json");
}

QString ChatStore::settingsFile() const {
    return dir + QStringLiteral("/settings.json");
}

// ---- list helpers ----

void ChatStore::applyToList(QList<ChatItem>& list, const ChatItem& item) {
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i].id == item.id) {
            list[i] = item;
            return;
        }
    }
    qsizetype at = list.size();
    while (at > 0 && list[at - 1].ts > item.ts)
        --at;
    list.insert(at, item);
}

ChatItem ChatStore::damagedNotice(const QString& id) {
    ChatItem notice;
    notice.id = QStringLiteral("damaged-") + id;
    notice.peer = id;
    notice.out = false;
    notice.ts = Clock::ms();
    notice.text = damagedText;
    notice.status = MessageStatus::delivered;
    notice.system = true;
    notice.recalled = false;
    return notice;
}

// ---- load ----

QCoro::Task<> ChatStore::load() {
    for (const char* sub : {"/chats", "/relay"}) {
        try {
            fileio::makeDirs(dir + QLatin1String(sub));
        } catch (const FileError& e) {
            AppLog::warn(QStringLiteral("Không tạo được thư mục ") + fileio::fileName(e.path()) +
                         QStringLiteral(": ") + e.reason());
        }
    }

    read(contactsFile(), [this](const Json& array) {
        for (const Json& element : array) {
            if (!element.is_object())
                continue;
            try {
                Contact c = Contact::fromJson(element);
                const QString id = c.id;
                if (isPeerId(id))
                    contacts.insert(id, std::move(c));
            } catch (const std::exception&) {
            }
        }
    });

    read(groupsFile(), [this](const Json& array) {
        for (const Json& element : array) {
            try {
                auto group =
                    std::make_shared<const Group>(Group::parse(Envelope::fromJson(element)));
                groups.insert(group->id, group);
            } catch (const std::exception&) {
            }
        }
    });

    read(removedFile(), [this](const Json& array) {
        for (const Json& element : array)
            if (element.is_string() && isPeerId(element))
                removed.insert(qstr(element.get_ref<const std::string&>()));
    });

    const QString relayDir = dir + QStringLiteral("/relay");
    QStringList relayNames;
    try {
        relayNames = fileio::listFiles(relayDir);
    } catch (const FileError& e) {
        AppLog::warn(QStringLiteral("Không đọc được relay: ") + e.reason());
    }
    for (const QString& name : relayNames) {
        if (!name.endsWith(QLatin1String(".json")))
            continue;
        // Files named by anything else than a conversation id are not touched at all.
        const QString id = name.chopped(5);
        if (!isSafeId(id))
            continue;
        QList<Json> queue;
        read(relayDir + QLatin1Char('/') + name, [&queue](const Json& array) {
            for (const Json& element : array)
                if (element.is_object())
                    queue.append(element);
        });
        if (!queue.isEmpty())
            relayQueues.insert(id, std::move(queue));
    }

    const QString chatsDir = dir + QStringLiteral("/chats");
    QStringList chatNames;
    try {
        chatNames = fileio::listFiles(chatsDir);
    } catch (const FileError& e) {
        AppLog::warn(QStringLiteral("Không đọc được chats: ") + e.reason());
    }
    OrderedSet<QString> ids;
    for (const QString& name : chatNames) {
        if (name.endsWith(QLatin1String(".json")))
            ids.insert(name.chopped(5));
        else if (name.endsWith(QLatin1String(".log")))
            ids.insert(name.chopped(4));
    }
    for (const QString& id : ids)
        if (isSafeId(id))
            loadChat(id);
    co_return;
}

ChatStore::ReadResult ChatStore::read(const QString& file, const Apply& apply) {
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFile(file);
    } catch (const FileError& e) {
        AppLog::warn(QStringLiteral("Không đọc được ") + fileio::fileName(file) +
                     QStringLiteral(": ") + e.reason());
        unreadable.insert(file);
        return ReadResult::unreadable;
    }
    if (!bytes)
        return ReadResult::ok;
    Json array;
    try {
        array = Json::parse(bytes->cbegin(), bytes->cend());
        if (!array.is_array())
            throw FormatError("Expected a JSON array");
    } catch (const std::exception& e) {
        quarantine(file, errorText(e));
        return ReadResult::damaged;
    }
    bytes.reset();
    apply(array);
    return ReadResult::ok;
}

void ChatStore::quarantine(const QString& file, const QString& error) {
    const QString aside = file + QStringLiteral(".corrupt-") + QString::number(Clock::ms());
    try {
        fileio::rename(file, aside);
        AppLog::warn(QStringLiteral("Tệp ") + fileio::fileName(file) +
                     QStringLiteral(" bị hỏng (") + error + QStringLiteral("); đã giữ lại thành ") +
                     fileio::fileName(aside) + QStringLiteral("."));
    } catch (const FileError&) {
        // Still in place: it must not be replaced by a write made without its content.
        unreadable.insert(file);
        AppLog::warn(QStringLiteral("Tệp ") + fileio::fileName(file) +
                     QStringLiteral(" bị hỏng và không chuyển đi được: ") + error);
    }
}

void ChatStore::loadChat(const QString& id) {
    QList<ChatItem> list;
    const ReadResult result =
        read(snapshotFile(id), [&list](const Json& array) { appendItems(array, list); });
    int count = 0;
    if (result == ReadResult::ok) {
        count = readJournal(id, list);
    } else {
        // The notice marks where the lost history was: it stays first, and what the journal
        // still holds follows it in time order.
        list.append(damagedNotice(id));
        QList<ChatItem> replayed;
        count = readJournal(id, replayed);
        list.append(std::move(replayed));
    }
    if (list.isEmpty())
        return;
    chats.insert(id, std::move(list));
    journalCounts.insert(id, count);
    // A damaged snapshot was moved aside: write a clean one. One that could not be read is
    // left alone until it can be (see snapshotAllowed).
    if (result == ReadResult::damaged && !unreadable.contains(snapshotFile(id)))
        markChatDirty(id);
}

int ChatStore::readJournal(const QString& id, QList<ChatItem>& list) {
    const QString file = journalFile(id);
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFile(file);
    } catch (const FileError& e) {
        AppLog::warn(QStringLiteral("Không đọc được nhật ký ") + fileio::fileName(file) +
                     QStringLiteral(": ") + e.reason());
        return 0;
    }
    if (!bytes)
        return 0;
    QSet<QString> ids;
    ids.reserve(list.size());
    for (const ChatItem& item : list)
        ids.insert(item.id);
    int count = 0;
    const char* p = bytes->constData();
    const char* const end = p + bytes->size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r')
            ++q;
        const char* const lineStart = p;
        p = (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ? q + 2 : q + 1;
        if (q == lineStart)
            continue;
        ++count;
        try {
            const Json object = Json::parse(lineStart, q);
            if (!object.is_object())
                continue;
            applyIndexed(list, ChatItem::fromJson(object), ids);
        } catch (const std::exception&) {
        }
    }
    return count;
}

// ---- files that could not be read ----

bool ChatStore::recoverRead(const QString& file, const Apply& merge) {
    if (!unreadable.contains(file))
        return true;
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFile(file);
    } catch (const FileError&) {
        return false;  // still unreadable; logged once at load
    }
    unreadable.remove(file);
    if (!bytes)
        return true;
    Json array;
    try {
        array = Json::parse(bytes->cbegin(), bytes->cend());
        if (!array.is_array())
            throw FormatError("Expected a JSON array");
    } catch (const std::exception& e) {
        quarantine(file, errorText(e));
        return !unreadable.contains(file);
    }
    merge(array);
    return true;
}

bool ChatStore::snapshotAllowed(const QString& id) {
    return recoverRead(snapshotFile(id), [this, &id](const Json& array) {
        // The stored history finally read: it goes first, what this run holds goes over it.
        QList<ChatItem> merged;
        appendItems(array, merged);
        QSet<QString> ids;
        for (const ChatItem& item : merged)
            ids.insert(item.id);
        const QString noticeId = QStringLiteral("damaged-") + id;
        QList<ChatItem>& list = chat(id);
        for (ChatItem& item : list)
            if (!(item.system && item.id == noticeId))
                applyIndexed(merged, std::move(item), ids);
        list = std::move(merged);
    });
}

void ChatStore::mergeContacts(const Json& array) {
    for (const Json& element : array) {
        if (!element.is_object())
            continue;
        try {
            Contact c = Contact::fromJson(element);
            const QString id = c.id;
            if (isPeerId(id) && !contacts.contains(id))
                contacts.insert(id, std::move(c));
        } catch (const std::exception&) {
        }
    }
}

void ChatStore::mergeGroups(const Json& array) {
    for (const Json& element : array) {
        try {
            auto group = std::make_shared<const Group>(Group::parse(Envelope::fromJson(element)));
            if (!groups.contains(group->id))
                groups.insert(group->id, group);
        } catch (const std::exception&) {
        }
    }
}

void ChatStore::mergeRemoved(const Json& array) {
    for (const Json& element : array)
        if (element.is_string() && isPeerId(element))
            removed.insert(qstr(element.get_ref<const std::string&>()));
}

// ---- marks ----

QList<ChatItem>& ChatStore::chat(const QString& id) {
    return chats[id];
}

void ChatStore::markItemDirty(const QString& id, const ChatItem& item) {
    dirtyItems[id].insert(item.id, item);
    schedule();
}

void ChatStore::markChatDirty(const QString& id) {
    dirtyChats.insert(id);
    schedule();
}

void ChatStore::markContactsDirty() {
    contactsDirty = true;
    schedule();
}

void ChatStore::markGroupsDirty() {
    groupsDirty = true;
    schedule();
}

void ChatStore::markRemovedDirty() {
    removedDirty = true;
    schedule();
}

void ChatStore::markRelayDirty(const QString& id) {
    dirtyRelay.insert(id);
    schedule();
}

void ChatStore::schedule() {
    if (!closed && !flushTimer.isActive())
        flushTimer.start(flushDelayMs);
}

std::optional<int> ChatStore::retryDelayMs() const {
    if (!retryTimer.isActive())
        return std::nullopt;
    return retryTimer.interval();
}

// ---- flush ----

QCoro::Task<> ChatStore::flush() {
    QPointer<ChatStore> self(this);
    return writeChain.run(
        [self]() -> QCoro::Task<> { return self ? self->runFlush() : storeGone(); });
}

QCoro::Task<> ChatStore::runFlush() {
    std::exception_ptr failure;
    auto fail = [&failure] {
        if (!failure)
            failure = std::current_exception();
    };

    flushTimer.stop();

    if (contactsDirty) {
        contactsDirty = false;
        if (!recoverRead(contactsFile(), [this](const Json& a) { mergeContacts(a); })) {
            contactsDirty = true;  // not replaced before its content has been read
        } else {
            try {
                writeAtomic(contactsFile(), contactsJson());
            } catch (...) {
                contactsDirty = true;
                fail();
            }
        }
    }

    if (groupsDirty) {
        groupsDirty = false;
        if (!recoverRead(groupsFile(), [this](const Json& a) { mergeGroups(a); })) {
            groupsDirty = true;
        } else {
            try {
                writeAtomic(groupsFile(), groupsJson());
            } catch (...) {
                groupsDirty = true;
                fail();
            }
        }
    }

    if (removedDirty) {
        removedDirty = false;
        if (!recoverRead(removedFile(), [this](const Json& a) { mergeRemoved(a); })) {
            removedDirty = true;
        } else {
            try {
                writeAtomic(removedFile(), removedJson());
            } catch (...) {
                removedDirty = true;
                fail();
            }
        }
    }

    const OrderedSet<QString> relayIds = std::exchange(dirtyRelay, {});
    for (const QString& id : relayIds) {
        if (!isSafeId(id))
            continue;
        const QString file = relayFile(id);
        const bool readable = recoverRead(file, [this, &id](const Json& array) {
            QList<Json>& queue = relayQueues[id];
            for (const Json& element : array)
                if (element.is_object() && !queue.contains(element))
                    queue.append(element);
            if (queue.isEmpty())
                relayQueues.remove(id);
        });
        if (!readable) {
            dirtyRelay.insert(id);
            continue;
        }
        try {
            const QList<Json>* queue = relayQueues.get(id);
            if (queue && !queue->isEmpty()) {
                Json array = Json::array();
                for (const Json& element : *queue)
                    array.push_back(element);
                writeAtomic(file, array);
            } else {
                fileio::removeFile(file);
            }
        } catch (...) {
            dirtyRelay.insert(id);
            fail();
        }
    }

    const OrderedSet<QString> chatIds = std::exchange(dirtyChats, {});
    for (const QString& id : chatIds) {
        if (!isSafeId(id)) {
            dirtyItems.remove(id);
            continue;
        }
        if (!snapshotAllowed(id)) {
            // Its pending items still go to the journal below.
            dirtyChats.insert(id);
            continue;
        }
        dirtyItems.remove(id);
        try {
            writeSnapshot(id);
        } catch (...) {
            dirtyChats.insert(id);
            fail();
        }
    }

    auto pending = std::exchange(dirtyItems, {});
    for (auto& [id, taken] : pending) {
        if (!isSafeId(id))
            continue;
        const qsizetype n = taken.size();
        const int c = journalCounts.value(id);
        try {
            if (c + n <= maxJournalLines || !snapshotAllowed(id)) {
                QList<ChatItem> items;
                items.reserve(n);
                for (const auto& entry : taken)
                    items.append(entry.second);
                appendJournal(id, items);
            } else {
                writeSnapshot(id);
            }
        } catch (...) {
            // Give the items back; a newer change of the same item wins.
            if (!dirtyItems.contains(id)) {
                dirtyItems.insert(id, std::move(taken));
            } else {
                auto& now = dirtyItems[id];
                for (auto& [itemId, item] : taken)
                    if (!now.contains(itemId))
                        now.insert(itemId, std::move(item));
            }
            fail();
        }
    }

    afterFlush(bool(failure));
    if (failure)
        std::rethrow_exception(failure);
    co_return;
}

void ChatStore::writeAtomic(const QString& file, const Json& value) {
    const QString temp =
        file + QLatin1Char('.') + QString::number(tmpCounter++) + QStringLiteral(".tmp");
    fileio::replaceFile(file, temp, encode(value));
}

void ChatStore::appendJournal(const QString& id, const QList<ChatItem>& items) {
    QByteArray text;
    for (const ChatItem& item : items) {
        text += encode(item.toJson());
        text += '\n';
    }
    fileio::appendLines(journalFile(id), text);
    journalCounts[id] += int(items.size());
}

void ChatStore::writeSnapshot(const QString& id) {
    Json array = Json::array();
    if (const QList<ChatItem>* list = chats.get(id))
        for (const ChatItem& item : *list)
            array.push_back(item.toJson());
    writeAtomic(snapshotFile(id), array);
    fileio::removeFile(journalFile(id));
    journalCounts.insert(id, 0);
}

void ChatStore::afterFlush(bool failed) {
    if (!failed) {
        failedFlushes = 0;
        setStorageError(std::nullopt);
        return;
    }
    ++failedFlushes;
    if (failedFlushes >= 2)
        setStorageError(diskFullText);
    if (closed || retryTimer.isActive())
        return;
    retryTimer.start(retryDelayFor(failedFlushes));
}

int ChatStore::retryDelayFor(int failedFlushes) {
    const int k = std::clamp(failedFlushes - 1, 0, 6);
    return std::min(firstRetryMs << k, maxRetryMs);
}

void ChatStore::setStorageError(const std::optional<QString>& text) {
    if (text == currentError)
        return;
    currentError = text;
    if (text)
        AppLog::warn(*text);
    if (onChanged)
        onChanged();
}

Json ChatStore::contactsJson() const {
    Json array = Json::array();
    for (const auto& entry : contacts)
        array.push_back(entry.second.toJson());
    return array;
}

Json ChatStore::groupsJson() const {
    Json array = Json::array();
    for (const auto& entry : groups)
        if (entry.second)
            array.push_back(entry.second->envelope.toJson());
    return array;
}

Json ChatStore::removedJson() const {
    Json array = Json::array();
    for (const QString& id : removed)
        array.push_back(ustr(id));
    return array;
}

// ---- deletion, settings, close ----

QCoro::Task<> ChatStore::deleteChat(const QString& id) {
    QPointer<ChatStore> self(this);
    return writeChain.run(
        [self, id]() -> QCoro::Task<> { return self ? self->runDelete(id) : storeGone(); });
}

QCoro::Task<> ChatStore::runDelete(QString id) {
    chats.remove(id);
    dirtyChats.remove(id);
    dirtyItems.remove(id);
    journalCounts.remove(id);
    if (isSafeId(id)) {
        // The user asked for it: what could not be read goes too.
        unreadable.remove(snapshotFile(id));
        fileio::removeFile(snapshotFile(id));
        fileio::removeFile(journalFile(id));
    }
    co_return;
}

QCoro::Task<> ChatStore::saveSettings(const AppSettings& settings) {
    AppSettings copy = settings.copy();
    QString file = settingsFile();
    return writeChain.run(
        [copy = std::move(copy), file = std::move(file)]() { return saveCopy(copy, file); });
}

QCoro::Task<AppSettings> ChatStore::loadSettings() {
    QCoro::Task<AppSettings> loading = AppSettings::load(settingsFile());
    co_return co_await loading;
}

QCoro::Task<> ChatStore::close() {
    closed = true;
    flushTimer.stop();
    retryTimer.stop();
    QCoro::Task<> last = flush();
    co_await last;
}

}  // namespace velorin
