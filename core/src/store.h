#pragma once

// Everything the engine remembers between runs: contacts, conversations, group
// documents, removed people, relay queues kept for others, and the settings file.
// All of it lives in memory while the node runs; changes are written in the background,
// a burst of marks within 500 ms costing one flush. A conversation is stored as a
// snapshot (chats/<id>.json) plus an append-only journal of changed items
// (chats/<id>.log), so that a new or changed message costs one appended line.
// Damaged files are moved aside, never silently overwritten; repeated write failures
// are shown to the user as a storage error.

#include "models.h"
#include "util/serial_queue.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace velorin {

class AppSettings;
class Group;

// A map that iterates in insertion order; replacing a value keeps its position.
// References to values stay valid until their key is removed.
template <typename K, typename V>
class OrderedMap {
public:
    using value_type = std::pair<const K, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            clear();
            for (const auto& [k, v] : other)
                insert(k, v);
        }
        return *this;
    }
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    iterator begin() { return items.begin(); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

    qsizetype size() const { return qsizetype(items.size()); }
    bool isEmpty() const { return items.empty(); }
    bool contains(const K& key) const { return index.contains(key); }

    iterator find(const K& key) {
        auto it = index.constFind(key);
        return it == index.constEnd() ? items.end() : *it;
    }
    const_iterator find(const K& key) const {
        auto it = index.constFind(key);
        return it == index.constEnd() ? items.cend() : const_iterator(*it);
    }
    // The value under `key`, or nullptr.
    V* get(const K& key) {
        auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &(*it)->second;
    }
    const V* get(const K& key) const {
        auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &(*it)->second;
    }
    // A copy of the value under `key`, or `fallback`.
    V value(const K& key, const V& fallback = V()) const {
        const V* v = get(key);
        return v ? *v : fallback;
    }
    // The value under `key`; a default value is added at the end when absent.
    V& operator[](const K& key) {
        if (V* v = get(key))
            return *v;
        return insert(key, V());
    }
    // Sets the value under `key`: in place when present, else at the end.
    V& insert(const K& key, V value) {
        if (V* v = get(key)) {
            *v = std::move(value);
            return *v;
        }
        items.emplace_back(key, std::move(value));
        auto last = std::prev(items.end());
        index.insert(key, last);
        return last->second;
    }
    bool remove(const K& key) {
        auto it = index.constFind(key);
        if (it == index.constEnd())
            return false;
        items.erase(*it);
        index.erase(it);
        return true;
    }
    // Removes and gives the value under `key` (a default value when absent).
    V take(const K& key) {
        auto it = index.constFind(key);
        if (it == index.constEnd())
            return V();
        V v = std::move((*it)->second);
        items.erase(*it);
        index.erase(it);
        return v;
    }
    iterator erase(iterator it) {
        index.remove(it->first);
        return items.erase(it);
    }
    void clear() {
        items.clear();
        index.clear();
    }
    QList<K> keys() const {
        QList<K> out;
        out.reserve(size());
        for (const auto& entry : items)
            out.append(entry.first);
        return out;
    }

private:
    std::list<value_type> items;
    QHash<K, iterator> index;
};

// A set that iterates in insertion order.
template <typename K>
class OrderedSet {
public:
    using const_iterator = typename std::list<K>::const_iterator;

    OrderedSet() = default;
    OrderedSet(const OrderedSet& other) { *this = other; }
    OrderedSet& operator=(const OrderedSet& other) {
        if (this != &other) {
            clear();
            for (const K& k : other)
                insert(k);
        }
        return *this;
    }
    OrderedSet(OrderedSet&&) noexcept = default;
    OrderedSet& operator=(OrderedSet&&) noexcept = default;

    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }
    qsizetype size() const { return qsizetype(items.size()); }
    bool isEmpty() const { return items.empty(); }
    bool contains(const K& key) const { return index.contains(key); }
    // False when the key was already present.
    bool insert(const K& key) {
        if (index.contains(key))
            return false;
        items.push_back(key);
        index.insert(key, std::prev(items.end()));
        return true;
    }
    bool remove(const K& key) {
        auto it = index.constFind(key);
        if (it == index.constEnd())
            return false;
        items.erase(*it);
        index.erase(it);
        return true;
    }
    void clear() {
        items.clear();
        index.clear();
    }
    QList<K> values() const { return QList<K>(items.begin(), items.end()); }

private:
    std::list<K> items;
    QHash<K, typename std::list<K>::iterator> index;
};

class ChatStore : public QObject {
    Q_OBJECT

public:
    static constexpr int flushDelayMs = 500;
    static constexpr int maxJournalLines = 512;
    static constexpr int firstRetryMs = 500;
    static constexpr int maxRetryMs = 30000;

    // An empty store on `dataDir`; nothing is read until load().
    explicit ChatStore(QString dataDir, QObject* parent = nullptr);
    ~ChatStore() override;

    const QString& dataDir() const { return dir; }

    // The collections. The engine reads and changes them directly and then calls the
    // matching mark operation.
    OrderedMap<QString, Contact> contacts;       // peer id -> contact
    OrderedMap<QString, QList<ChatItem>> chats;  // conversation id -> items, oldest first
    OrderedMap<QString, std::shared_ptr<const Group>> groups;  // group id -> group document
    OrderedSet<QString> removed;                               // peer ids the user removed
    OrderedMap<QString, QList<Json>> relayQueues;  // id -> queued objects kept for others

    // Called when the storage error appears, changes or clears.
    std::function<void()> onChanged;

    // Reads every file. Call once, before the collections are used.
    QCoro::Task<> load();

    // The conversation's list, created empty (and kept) when absent.
    QList<ChatItem>& chat(const QString& id);

    // The item (new or changed) of conversation `id` must be written; a later change of
    // the same item before the flush replaces this one.
    void markItemDirty(const QString& id, const ChatItem& item);
    // The conversation's whole snapshot must be rewritten (items removed or rewritten).
    void markChatDirty(const QString& id);
    void markContactsDirty();
    void markGroupsDirty();
    void markRemovedDirty();
    // The relay queue `id` must be rewritten, or its file deleted when the queue is empty.
    void markRelayDirty(const QString& id);

    // Writes everything pending, after every earlier write of this store. Completes when
    // done; throws FileError when something could not be written (it stays pending and
    // is retried). Cheap when nothing is pending.
    QCoro::Task<> flush();
    // Forgets a conversation and deletes its files, in turn with the writes.
    QCoro::Task<> deleteChat(const QString& id);
    // Saves a copy of `settings` taken now to settings.json, in turn with the writes.
    QCoro::Task<> saveSettings(const AppSettings& settings);
    QCoro::Task<AppSettings> loadSettings();
    QString settingsFile() const;
    // Stops scheduling writes and runs one last flush (its failure reaches the caller).
    QCoro::Task<> close();
    bool isClosed() const { return closed; }

    // The storage problem shown to the user, if any.
    std::optional<QString> storageError() const { return currentError; }

    // A conversation id that may name a file: a peer id or "g_" + a group UUID.
    static bool isSafeId(const QString& id);

    // Replaces the item with the same id in place, or inserts it after the last item whose
    // time is not later (so equal times keep arrival order).
    static void applyToList(QList<ChatItem>& list, const ChatItem& item);
    // The notice placed at the start of a conversation whose stored history was damaged.
    static ChatItem damagedNotice(const QString& id);

    // File names.
    QString snapshotFile(const QString& id) const;
    QString journalFile(const QString& id) const;
    QString relayFile(const QString& id) const;
    QString contactsFile() const;
    QString groupsFile() const;
    QString removedFile() const;

    // State for diagnostics and tests.
    int journalCount(const QString& id) const { return journalCounts.value(id); }
    int failedFlushCount() const { return failedFlushes; }
    bool flushScheduled() const { return flushTimer.isActive(); }
    // The interval of the pending retry after a failed flush, if one is pending.
    std::optional<int> retryDelayMs() const;
    // The retry delay after `failedFlushes` consecutive failures: 0.5 s doubling, at most 30 s.
    static int retryDelayFor(int failedFlushes);
    // True while a file could not be read at load (a file-system error, not damage); such
    // a file is not replaced until a later read succeeds.
    bool awaitingRead(const QString& file) const { return unreadable.contains(file); }

private:
    enum class ReadResult { ok, damaged, unreadable };
    using Apply = std::function<void(const Json& array)>;
    using PendingItems = OrderedMap<QString, ChatItem>;
    // Reads a file's content; gives the error text when the content is damaged.
    using Parse = std::function<std::optional<QString>(const QByteArray& bytes)>;

    ReadResult read(const QString& file, const Apply& apply);
    ReadResult readWith(const QString& file, const Parse& parse, bool quiet);
    static Parse jsonArray(const Apply& apply);
    void quarantine(const QString& file, const QString& error);
    void loadChat(const QString& id);
    int readJournal(const QString& id, QList<ChatItem>& list);
    static int replayJournal(const QByteArray& bytes, QList<ChatItem>& list);
    bool recoverJournal(const QString& id, const PendingItems* taken);
    bool recoverRead(const QString& file, const Apply& merge);
    void suspectUnread(const QString& file);
    // True when the conversation's files were all read, so a snapshot may replace them;
    // a file read only now is merged into the list first (`taken`: items being written).
    bool snapshotAllowed(const QString& id, const PendingItems* taken = nullptr);

    void schedule();
    QCoro::Task<> runFlush();
    void writeAtomic(const QString& file, const Json& value);
    void appendJournal(const QString& id, const QList<ChatItem>& items);
    void writeSnapshot(const QString& id);
    void afterFlush(bool failed);
    void setStorageError(const std::optional<QString>& text);
    QCoro::Task<> runDelete(QString id);

    Json contactsJson() const;
    Json groupsJson() const;
    Json removedJson() const;
    void mergeContacts(const Json& array);
    void mergeGroups(const Json& array);
    void mergeRemoved(const Json& array);

    QString dir;
    OrderedSet<QString> dirtyChats;
    OrderedMap<QString, PendingItems> dirtyItems;
    QHash<QString, int> journalCounts;
    bool contactsDirty = false;
    bool groupsDirty = false;
    bool removedDirty = false;
    OrderedSet<QString> dirtyRelay;
    SerialQueue writeChain;
    bool closed = false;
    quint64 tmpCounter = 0;
    QTimer flushTimer;
    QTimer retryTimer;
    int failedFlushes = 0;
    std::optional<QString> currentError;
    // Files that exist but could not be read at load.
    QSet<QString> unreadable;
    // Whether the chats and relay folders could be listed at load; files of a folder that
    // could not be are checked (`suspected`) before they are first replaced.
    bool chatsListed = true;
    bool relayListed = true;
    QSet<QString> suspected;
};

}  // namespace velorin
