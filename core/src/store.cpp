/*
 * Keeps conversations, contacts, groups, removed ids and relay queues in memory and persists them
 * as files under one data folder. At load, each list file is read, and each conversation's
 * snapshot (a JSON array) has its journal (one item per line) replayed over it. Damaged files are
 * renamed aside, and unreadable ones are recorded so that no later write replaces content that was
 * never read. Changes are marked dirty and a single-shot timer starts flush, which goes through
 * writeChain like deletion and settings saves. Flush writes list files, relay queues and dirty
 * snapshots, then appends changed items to journals, rewriting the snapshot once a journal grows
 * past maxJournalLines. Failed writes put their marks back and a retry timer runs with a growing
 * delay.
 */
#include "store.h"

#include "app_log.h"
#include "file_io.h"
#include "groups.h"
#include "protocol.h"
#include "settings.h"
#include "util/clock.h"
#include "util/detached.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

namespace velorin {

namespace {

// The text of the system item damagedNotice adds to a conversation whose snapshot could not be
// used.
const QString damagedText = QStringLiteral(
    "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ "
    "liệu, nhưng các tin nhắn cũ không hiện lại được nữa.");
// The storage error afterFlush reports once two flushes in a row have failed.
const QString diskFullText =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

// Only lowercase hex is accepted: 'A' is rejected, so an id written in capitals is not a safe id.
bool isLowerHex(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f');
}

QByteArray encode(const Json& value) {
    // The compact dump (indent -1) puts each item on one line, which the journal format needs.
    // Invalid UTF-8 is replaced rather than thrown on, so encoding does not fail for that reason.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Replaces or inserts `item` like ChatStore::applyToList; `ids` holds the ids in `list`
// so that an absent id costs no scan.
void applyIndexed(QList<ChatItem>& list, ChatItem item, QSet<QString>& ids) {
    // The ids set lets a new id skip the scan; a known id is searched from the end and replaced in
    // place, keeping its position even if its ts changed.
    if (ids.contains(item.id)) {
        for (qsizetype i = list.size() - 1; i >= 0; --i) {
            if (list[i].id == item.id) {
                list[i] = std::move(item);
                return;
            }
        }
    }
    qsizetype at = list.size();
    // A new item goes after every item with a ts no later than its own. For ts [10, 20, 30] and a
    // new 20: at starts at 3, 30 > 20 moves it to 2, and 20 is not > 20, so it lands after the
    // existing 20.
    while (at > 0 && list[at - 1].ts > item.ts)
        --at;
    ids.insert(item.id);
    list.insert(at, std::move(item));
}

// Reads chat items straight from JSON text, without building a document first: loading
// every conversation at start-up is dominated by this. The rules are exactly those of
// ChatItem::fromJson (a required key missing or of the wrong type, or an unknown status
// or file state, makes the item unreadable and it is skipped); a later duplicate key
// wins, as it does in a parsed document.
class ItemReader {
public:
    // `array`: the text must be a JSON array; each element that is a readable item object
    // is appended to `out`. Otherwise the text is one object that becomes at most one item.
    ItemReader(bool array, QList<ChatItem>& out) : arrayMode(array), out(out) {}

    // False when the text is not valid JSON, or not of the expected kind; error() says why.
    bool read(const char* begin, const char* end) {
        // Every handler except parse_error returns true, so false here means the JSON itself was
        // invalid and failure already holds the parser's message.
        const bool ok = Json::sax_parse(begin, end, this);
        if (!ok)
            return false;
        // Text of the wrong shape is valid JSON that was parsed to the end, so wrongKind is
        // checked only after parsing finishes.
        if (wrongKind) {
            failure = arrayMode ? QStringLiteral("Expected a JSON array")
                                : QStringLiteral("Expected a JSON object");
            return false;
        }
        return true;
    }
    const QString& error() const { return failure; }

    // The parser's events.
    bool null() { return scalar(Value::null); }
    bool boolean(bool b) {
        Value* v = slot();
        if (v) {
            v->kind = Value::boolean;
            v->flag = b;
        }
        return afterScalar();
    }
    bool number_integer(Json::number_integer_t n) {
        if (Value* v = slot()) {
            v->kind = Value::integer;
            v->number = n;
        }
        return afterScalar();
    }
    bool number_unsigned(Json::number_unsigned_t n) {
        if (Value* v = slot()) {
            // Values above the qint64 maximum (2^63 and up) become other, so build rejects them
            // wherever an integer is required.
            if (n > std::uint64_t(std::numeric_limits<qint64>::max())) {
                v->kind = Value::other;  // no 64-bit signed integer reads it
            } else {
                v->kind = Value::integer;
                v->number = qint64(n);
            }
        }
        return afterScalar();
    }
    // Floating-point numbers are always the wrong type: "ts": 1.5 makes the item unreadable.
    bool number_float(Json::number_float_t, const std::string&) { return scalar(Value::other); }
    bool string(std::string& s) {
        if (Value* v = slot()) {
            v->kind = Value::text;
            // The slot's address tells which key is being filled. peer and author keep the last
            // decoded string, so consecutive items with the same peer reuse one QString. Status
            // and file state keep only their position in the name list.
            if (v == &item[peerKey])
                v->str = cached(peerCache, s);
            else if (v == &item[authorKey])
                v->str = cached(authorCache, s);
            else if (v == &item[statusKey])
                v->index = indexOf(statusNames(), s);
            else if (v == &fields[stateKey])
                v->index = indexOf(fileStateNames(), s);
            else
                v->str = QString::fromUtf8(s.data(), qsizetype(s.size()));
        }
        return afterScalar();
    }
    bool binary(Json::binary_t&) { return scalar(Value::other); }
    bool start_object(std::size_t) { return startContainer(true); }
    bool end_object() { return endContainer(); }
    bool start_array(std::size_t) { return startContainer(false); }
    bool end_array() { return endContainer(); }
    // Keys are tracked only at item level and one level below inside a file or envelope; keys
    // inside skipped containers are ignored. A repeated key points to the same slot again, so the
    // later value overwrites the earlier one.
    bool key(std::string& k) {
        if (skipping == 0) {
            if (depth == itemDepth())
                currentKey = itemKeyOf(k);
            else if (depth == itemDepth() + 1)
                currentKey = nestedKeyOf(k);
        }
        return true;
    }
    // Keeps the parser's message and returns false, which stops the parse and makes read fail.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        failure = QString::fromUtf8(e.what());
        return false;
    }

private:
    // One per known key, reset for each item; absent and null are kept apart, but build treats
    // both as not present.
    struct Value {
        enum Kind : quint8 { absent, null, boolean, integer, text, object, other };
        Kind kind = absent;
        bool flag = false;
        qint64 number = 0;
        int index = -1;  // for status and file state names: position in the list, -1 unknown
        QString str;
    };
    // The order must match the names in itemKeyOf, and itemKeys is the count used to size the item
    // array.
    enum ItemKey {
        idKey,
        peerKey,
        outKey,
        tsKey,
        textKey,
        fileKey,
        statusKey,
        authorKey,
        envKey,
        systemKey,
        recalledKey,
        itemKeys,
        unknownKey = -1
    };
    // Keys of the nested objects: FileInfo's and Envelope's share one table.
    enum NestedKey {
        nameKey,
        sizeKey,
        pathKey,
        stateKey,
        shaKey,
        bodyKey,
        sigKey,
        pubKey,
        nestedKeys
    };

    // The last UTF-8 string seen and its decoded QString.
    struct Cache {
        std::string utf8;
        QString text;
    };

    // build turns the index straight into a MessageStatus, so this order must follow that enum's
    // enumerators.
    static const std::array<std::string, 4>& statusNames() {
        static const std::array<std::string, 4> names{"pending", "sent", "delivered", "failed"};
        return names;
    }
    // Likewise turned straight into a FileState by build, so the order must follow that enum.
    static const std::array<std::string, 6>& fileStateNames() {
        static const std::array<std::string, 6> names{"pending", "offered",  "transferring",
                                                      "done",    "declined", "failed"};
        return names;
    }
    template <std::size_t N>
    static int indexOf(const std::array<std::string, N>& names, const std::string& s) {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == s)
                return int(i);
        return -1;
    }
    static QString cached(Cache& cache, const std::string& s) {
        if (cache.utf8 != s) {
            cache.utf8 = s;
            cache.text = QString::fromUtf8(s.data(), qsizetype(s.size()));
        }
        return cache.text;
    }
    static int itemKeyOf(const std::string& k) {
        static const char* const names[] = {"id",     "peer",   "out", "ts",     "text",    "file",
                                            "status", "author", "env", "system", "recalled"};
        for (int i = 0; i < itemKeys; ++i)
            if (k == names[i])
                return i;
        return unknownKey;
    }
    // Searches only the range of the object being read: inside "env", the key "name" gives
    // unknownKey and its value is ignored.
    int nestedKeyOf(const std::string& k) const {
        static const char* const names[] = {"name", "size", "path", "state",
                                            "sha",  "body", "sig",  "pub"};
        const int first = nested == fileKey ? nameKey : bodyKey;
        const int last = nested == fileKey ? bodyKey : nestedKeys;
        for (int i = first; i < last; ++i)
            if (k == names[i])
                return i;
        return unknownKey;
    }

    // In array mode the items sit one level deeper, inside the outer array.
    int itemDepth() const { return arrayMode ? 2 : 1; }

    // Where a value at the current position goes; nullptr when it is not kept.
    Value* slot() {
        if (skipping > 0 || currentKey == unknownKey)
            return nullptr;
        if (depth == itemDepth())
            return &item[currentKey];
        if (depth == itemDepth() + 1 && nested != unknownKey)
            return &fields[currentKey];
        return nullptr;
    }

    bool scalar(Value::Kind kind) {
        if (Value* v = slot())
            v->kind = kind;
        return afterScalar();
    }

    bool afterScalar() {
        // A scalar where an item object belongs: the wrong kind, or an element skipped.
        if (skipping == 0 && depth == 0)
            wrongKind = true;
        return true;
    }

    // Decides whether a new container is followed or skipped whole; once skipping, only the
    // nesting count changes until the matching end.
    bool startContainer(bool isObject) {
        if (skipping > 0) {
            ++skipping;
            return true;
        }
        if (depth == 0) {
            // A top-level array where an object is expected, or the reverse, sets wrongKind and
            // skips the entire text.
            if (isObject != !arrayMode) {
                wrongKind = true;
                skipping = 1;
                return true;
            }
            depth = 1;
            if (!arrayMode)
                beginItem();
            return true;
        }
        if (arrayMode && depth == 1) {
            // In array mode a nested array element is not an item and is skipped whole.
            if (!isObject) {
                skipping = 1;
                return true;
            }
            depth = 2;
            beginItem();
            return true;
        }
        if (depth == itemDepth()) {
            // The value's kind is recorded even when it is skipped, so build can reject "file": []
            // as the wrong type.
            if (currentKey != unknownKey)
                item[currentKey].kind = isObject ? Value::object : Value::other;
            // Only a "file" or "env" object is entered; its half of fields is reset so values from
            // the previous item cannot carry over.
            if (isObject && (currentKey == fileKey || currentKey == envKey)) {
                nested = currentKey;
                const int first = nested == fileKey ? nameKey : bodyKey;
                const int last = nested == fileKey ? bodyKey : nestedKeys;
                for (int i = first; i < last; ++i)
                    fields[i] = Value();
                depth = itemDepth() + 1;
                currentKey = unknownKey;
                return true;
            }
            skipping = 1;
            return true;
        }
        // Inside a file or envelope: a container value is the wrong type for every key.
        if (Value* v = slot())
            v->kind = Value::other;
        skipping = 1;
        return true;
    }

    // Closing the nested object returns to item level; closing the item object builds it. Closing
    // the outer array in array mode only lowers depth.
    bool endContainer() {
        if (skipping > 0) {
            --skipping;
            return true;
        }
        if (depth == itemDepth() + 1) {
            depth = itemDepth();
            nested = unknownKey;
            currentKey = unknownKey;
            return true;
        }
        if (depth == itemDepth()) {
            finishItem();
        }
        --depth;
        return true;
    }

    void beginItem() {
        for (Value& v : item)
            v = Value();
        nested = unknownKey;
        currentKey = unknownKey;
    }

    // An item that fails build is dropped without error, and reading continues with the next
    // element.
    void finishItem() {
        ChatItem result;
        if (build(result))
            out.append(std::move(result));
        currentKey = unknownKey;
    }

    static bool text(const Value& v, QString& into) {
        if (v.kind != Value::text)
            return false;
        into = v.str;
        return true;
    }
    static std::optional<QString> optionalText(const Value& v) {
        if (v.kind != Value::text)
            return std::nullopt;
        return v.str;
    }
    static bool present(const Value& v) { return v.kind != Value::absent && v.kind != Value::null; }

    // Required: text id and peer, boolean out, integer ts within ±json::maxTimeMs, and a known
    // status name. An optional file or envelope, when present and not null, must be an object with
    // all its required fields, or the whole item is rejected.
    bool build(ChatItem& r) const {
        const Value& ts = item[tsKey];
        if (!text(item[idKey], r.id) || !text(item[peerKey], r.peer) ||
            item[outKey].kind != Value::boolean || ts.kind != Value::integer ||
            ts.number > json::maxTimeMs || ts.number < -json::maxTimeMs)
            return false;
        r.out = item[outKey].flag;
        r.ts = ts.number;
        r.text = optionalText(item[textKey]);
        if (present(item[fileKey])) {
            if (item[fileKey].kind != Value::object)
                return false;
            FileInfo f;
            if (!text(fields[nameKey], f.name) || fields[sizeKey].kind != Value::integer ||
                fields[stateKey].kind != Value::text || fields[stateKey].index < 0)
                return false;
            f.size = fields[sizeKey].number;
            f.path = optionalText(fields[pathKey]);
            f.state = FileState(fields[stateKey].index);
            f.sha = optionalText(fields[shaKey]);
            // A file still recorded as transferring comes back as failed, and only a finished file
            // counts its full size as transferred.
            if (f.state == FileState::transferring)
                f.state = FileState::failed;
            f.transferred = f.state == FileState::done ? f.size : 0;
            r.file = std::move(f);
        }
        if (item[statusKey].kind != Value::text || item[statusKey].index < 0)
            return false;
        r.status = MessageStatus(item[statusKey].index);
        r.author = optionalText(item[authorKey]);
        if (present(item[envKey])) {
            if (item[envKey].kind != Value::object)
                return false;
            Envelope e;
            if (!text(fields[bodyKey], e.body) || !text(fields[sigKey], e.sig) ||
                !text(fields[pubKey], e.pub))
                return false;
            r.env = std::move(e);
        }
        // Any value other than boolean true, including a wrong type, reads as false here instead
        // of rejecting the item.
        r.system = item[systemKey].kind == Value::boolean && item[systemKey].flag;
        r.recalled = item[recalledKey].kind == Value::boolean && item[recalledKey].flag;
        return true;
    }

    const bool arrayMode;
    QList<ChatItem>& out;
    QString failure;
    bool wrongKind = false;
    int depth = 0;     // containers entered and followed
    // Nesting inside an ignored container; while it is above zero no value is recorded.
    int skipping = 0;  // containers entered and ignored
    int currentKey = unknownKey;
    int nested = unknownKey;  // fileKey or envKey while inside one
    std::array<Value, itemKeys> item;
    std::array<Value, nestedKeys> fields;  // of the item's file or envelope
    Cache peerCache;
    Cache authorCache;
};

// The chat items of a snapshot array; elements that are not objects or do not convert
// are skipped.
void appendItems(const Json& array, QList<ChatItem>& list) {
    // Works on a parsed document through ChatItem::fromJson, the slower path; used only when a
    // snapshot is read late in snapshotAllowed.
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

// Takes the settings by value so the object whose save is awaited lives in this coroutine's frame
// until the write ends, independent of the caller's copy.
QCoro::Task<> saveCopy(AppSettings settings, QString file) {
    QCoro::Task<> saving = settings.save(std::move(file));
    co_await saving;
}

QCoro::Task<> storeGone() {
    // The co_return makes this a coroutine, so the throw becomes the task's failure and reaches
    // whoever awaits it instead of the caller that creates it.
    throw std::runtime_error("Store destroyed");
    co_return;
}

}  // namespace

// Both timers are single-shot: each firing starts one detached flush. The empty handler drops the
// failure, since afterFlush has already recorded it and arranged a retry.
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
    // Accepts 40 lowercase hex characters, or "g_" followed by 36 characters with dashes at
    // offsets 8, 13, 18 and 23 after the prefix and lowercase hex elsewhere. Only hex, dashes and
    // the prefix pass, so an accepted id can never hold a path separator or "..".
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
    // The callers here only build these paths after isSafeId, so the id is a single plain file
    // name.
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
    // Same placement rule as applyIndexed, but without an id set: it always scans the whole list
    // for a match first.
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
    // This fixed id is how snapshotAllowed finds and drops the notice once the lost snapshot can
    // finally be read.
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
    // Each step logs and carries on rather than throwing, so one bad file never stops the rest
    // from loading. A folder that cannot be listed clears relayListed or chatsListed, which makes
    // flush read files found there before replacing them.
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
                // Entries with an id that is not a peer id, or that fail conversion, are dropped.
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
        relayListed = false;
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
        // Only a queue with at least one object is kept in memory.
        if (!queue.isEmpty())
            relayQueues.insert(id, std::move(queue));
    }

    const QString chatsDir = dir + QStringLiteral("/chats");
    QStringList chatNames;
    try {
        chatNames = fileio::listFiles(chatsDir);
    } catch (const FileError& e) {
        AppLog::warn(QStringLiteral("Không đọc được chats: ") + e.reason());
        chatsListed = false;
    }
    // The set removes duplicates, so "x.json" and "x.log" give the single id "x" and each
    // conversation is loaded once.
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
    return readWith(file, jsonArray(apply), false);
}

ChatStore::Parse ChatStore::jsonArray(const Apply& apply) {
    // Invalid JSON or a non-array returns error text, which makes readWith move the file aside;
    // apply runs only on a valid array.
    return [apply](const QByteArray& bytes) -> std::optional<QString> {
        Json array;
        try {
            array = Json::parse(bytes.cbegin(), bytes.cend());
        } catch (const std::exception& e) {
            return errorText(e);
        }
        if (!array.is_array())
            return QStringLiteral("Expected a JSON array");
        apply(array);
        return std::nullopt;
    };
}

ChatStore::ReadResult ChatStore::readWith(const QString& file, const Parse& parse, bool quiet) {
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFile(file);
    } catch (const FileError& e) {
        if (!quiet)
            AppLog::warn(QStringLiteral("Không đọc được ") + fileio::fileName(file) +
                         QStringLiteral(": ") + e.reason());
        // The file stays marked until a later read succeeds; a marked file is never replaced by a
        // write made without its content.
        unreadable.insert(file);
        return ReadResult::unreadable;
    }
    unreadable.remove(file);
    // No bytes from readFile is not an error: nothing is applied and the result is ok.
    if (!bytes)
        return ReadResult::ok;
    if (const std::optional<QString> error = parse(*bytes)) {
        quarantine(file, *error);
        return ReadResult::damaged;
    }
    return ReadResult::ok;
}

void ChatStore::quarantine(const QString& file, const QString& error) {
    // The damaged file is kept beside the original as "<name>.corrupt-<ms>", so a fresh file can
    // take its name.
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
    const ReadResult result = readWith(
        snapshotFile(id),
        [&list](const QByteArray& bytes) -> std::optional<QString> {
            QList<ChatItem> items;
            // The reserve is only an estimate of one item per 256 bytes.
            items.reserve(bytes.size() / 256);
            ItemReader reader(true, items);
            if (!reader.read(bytes.cbegin(), bytes.cend()))
                return reader.error();
            list = std::move(items);
            return std::nullopt;
        },
        false);
    int count = 0;
    // A readable snapshot has its journal replayed over it. A damaged or unreadable one gives a
    // list that starts with the notice, followed by whatever the journal restores.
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
    // A conversation with no items at all is not registered.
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
        // Its lines are not in the list: it must not be deleted by a snapshot write.
        unreadable.insert(file);
        return 0;
    }
    // Missing bytes mean no journal: zero lines.
    return bytes ? replayJournal(*bytes, list) : 0;
}

// Splits on "\n", "\r" or "\r\n" and skips empty lines. "a\r\n\nb" gives the lines "a" and "b" and
// a count of 2. Every non-empty line is counted even when it does not read as an item, so the
// count matches what is on disk for the maxJournalLines limit.
int ChatStore::replayJournal(const QByteArray& bytes, QList<ChatItem>& list) {
    QSet<QString> ids;
    ids.reserve(list.size());
    for (const ChatItem& item : list)
        ids.insert(item.id);
    int count = 0;
    QList<ChatItem> one;
    const char* p = bytes.constData();
    const char* const end = p + bytes.size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r')
            ++q;
        const char* const lineStart = p;
        p = (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ? q + 2 : q + 1;
        if (q == lineStart)
            continue;
        ++count;
        one.clear();
        ItemReader reader(false, one);
        // Each line holds one object; a later line for the same id replaces the earlier item.
        if (reader.read(lineStart, q) && !one.isEmpty())
            applyIndexed(list, std::move(one.first()), ids);
    }
    return count;
}

// ---- files that could not be read ----

void ChatStore::suspectUnread(const QString& file) {
    // Its folder could not be listed at load: a file found there now was never read.
    if (!suspected.contains(file)) {
        // Each file is checked only once; one that exists is marked unreadable, so recoverRead
        // must read and merge it before anything replaces it.
        suspected.insert(file);
        if (fileio::exists(file))
            unreadable.insert(file);
    }
}

// True when the file was never pending. Otherwise it is read again without logging, merge runs on
// success, and true means the file is now readable, moved aside, or absent.
bool ChatStore::recoverRead(const QString& file, const Apply& merge) {
    if (!unreadable.contains(file))
        return true;
    // Still unreadable: logged once at load already. Damaged by now: moved aside (unless
    // even that fails), so nothing is lost by writing.
    readWith(file, jsonArray(merge), true);
    return !unreadable.contains(file);
}

bool ChatStore::snapshotAllowed(const QString& id, const PendingItems* taken) {
    if (!chatsListed) {
        suspectUnread(snapshotFile(id));
        suspectUnread(journalFile(id));
    }
    // Both the snapshot and the journal must be recovered before a snapshot may be written. The &&
    // skips the journal while the snapshot is still unreadable.
    const bool snapshotRead = recoverRead(snapshotFile(id), [this, &id](const Json& array) {
        // The stored history finally read: it goes first, what this run holds goes over it.
        QList<ChatItem> merged;
        appendItems(array, merged);
        QSet<QString> ids;
        for (const ChatItem& item : merged)
            ids.insert(item.id);
        const QString noticeId = QStringLiteral("damaged-") + id;
        QList<ChatItem>& list = chat(id);
        // Each in-memory item is applied over the stored ones except the damage notice, which is
        // dropped because the history it marked is now back.
        for (ChatItem& item : list)
            if (!(item.system && item.id == noticeId))
                applyIndexed(merged, std::move(item), ids);
        list = std::move(merged);
    });
    return snapshotRead && recoverJournal(id, taken);
}

bool ChatStore::recoverJournal(const QString& id, const PendingItems* taken) {
    const QString file = journalFile(id);
    if (!unreadable.contains(file))
        return true;
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFile(file);
    } catch (const FileError&) {
        return false;
    }
    unreadable.remove(file);
    if (!bytes)
        return true;
    // The whole journal (its old lines and those appended by this run) replays over the
    // list; changes not written yet go over that again.
    QList<ChatItem>& list = chat(id);
    journalCounts.insert(id, replayJournal(*bytes, list));
    const PendingItems* stillPending = dirtyItems.get(id);
    for (const PendingItems* pending : {stillPending, taken})
        if (pending)
            for (const auto& entry : *pending)
                applyToList(list, entry.second);
    return true;
}

void ChatStore::mergeContacts(const Json& array) {
    for (const Json& element : array) {
        if (!element.is_object())
            continue;
        try {
            Contact c = Contact::fromJson(element);
            const QString id = c.id;
            // Entries read late are added only when absent, so in-memory contacts win over what
            // was on disk.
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
            // As with contacts, a group already in memory is kept over the one on disk.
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
    // Pending items are keyed by item id, so a second change to the same item replaces the first
    // before anything is written.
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
    // A running timer is not restarted, so a burst of marks flushes once, flushDelayMs after the
    // first; after close nothing more is scheduled.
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
    // The QPointer lets a flush still queued on writeChain fail with storeGone instead of using a
    // destroyed store.
    QPointer<ChatStore> self(this);
    return writeChain.run(
        [self]() -> QCoro::Task<> { return self ? self->runFlush() : storeGone(); });
}

QCoro::Task<> ChatStore::runFlush() {
    // Only the first error is kept; later steps still run, so one failing file does not hold back
    // the others.
    std::exception_ptr failure;
    auto fail = [&failure] {
        if (!failure)
            failure = std::current_exception();
    };

    // This run covers every mark made so far, so a pending timer would only start a redundant
    // flush.
    flushTimer.stop();

    // A list file is replaced only after its content on disk has been read and merged.
    auto flushList = [this, &fail](bool& dirty, const QString& file, auto merge, auto content) {
        // The mark is cleared before writing and restored on failure. A file that still cannot be
        // read only restores the mark; it does not count as a failed flush.
        if (!dirty)
            return;
        dirty = false;
        if (!recoverRead(file, merge)) {
            dirty = true;
            return;
        }
        try {
            writeAtomic(file, content());
        } catch (...) {
            dirty = true;
            fail();
        }
    };
    flushList(
        contactsDirty, contactsFile(), [this](const Json& a) { mergeContacts(a); },
        [this] { return contactsJson(); });
    flushList(
        groupsDirty, groupsFile(), [this](const Json& a) { mergeGroups(a); },
        [this] { return groupsJson(); });
    flushList(
        removedDirty, removedFile(), [this](const Json& a) { mergeRemoved(a); },
        [this] { return removedJson(); });

    // The set is taken as a whole; any id that fails is put back for the next run.
    const OrderedSet<QString> relayIds = std::exchange(dirtyRelay, {});
    for (const QString& id : relayIds) {
        if (!isSafeId(id))
            continue;
        const QString file = relayFile(id);
        if (!relayListed)
            suspectUnread(file);
        const bool readable = recoverRead(file, [this, &id](const Json& array) {
            QList<Json>& queue = relayQueues[id];
            // A stored element equal to one already queued is not added again.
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
                // An empty or missing queue removes the file instead of writing an empty array.
                fileio::removeFile(file);
            }
        } catch (...) {
            dirtyRelay.insert(id);
            fail();
        }
    }

    const OrderedSet<QString> chatIds = std::exchange(dirtyChats, {});
    for (const QString& id : chatIds) {
        // Unsafe ids lose their pending items here, since no file may be named after them.
        if (!isSafeId(id)) {
            dirtyItems.remove(id);
            continue;
        }
        if (!snapshotAllowed(id)) {
            // Its pending items still go to the journal below.
            dirtyChats.insert(id);
            continue;
        }
        // A written snapshot holds the whole list, so this conversation's pending items need no
        // journal lines.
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
            // The journal is appended while it stays within maxJournalLines. Past that, the
            // snapshot is rewritten and the journal removed, unless the stored files cannot be
            // recovered yet, in which case appending continues anyway.
            if (c + n <= maxJournalLines || !snapshotAllowed(id, &taken)) {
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

    // A retry is arranged before the first error is passed on to whoever awaited the flush.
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
    // The count rises only after the lines were appended.
    journalCounts[id] += int(items.size());
}

void ChatStore::writeSnapshot(const QString& id) {
    Json array = Json::array();
    // A conversation not in memory is written as an empty array.
    if (const QList<ChatItem>* list = chats.get(id))
        for (const ChatItem& item : *list)
            array.push_back(item.toJson());
    writeAtomic(snapshotFile(id), array);
    // The journal is removed only after the snapshot holding its items was written, and the count
    // restarts at zero.
    fileio::removeFile(journalFile(id));
    journalCounts.insert(id, 0);
}

void ChatStore::afterFlush(bool failed) {
    // Success clears both the failure count and the storage error. The first failure only
    // schedules a retry; a second in a row also shows the disk-full text.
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
    // Doubles per failure: k = clamp(n − 1, 0, 6), so 3 failures give firstRetryMs × 4. From 7
    // failures on, the factor stays at 64, and the result never exceeds maxRetryMs.
    const int k = std::clamp(failedFlushes - 1, 0, 6);
    return std::min(firstRetryMs << k, maxRetryMs);
}

void ChatStore::setStorageError(const std::optional<QString>& text) {
    // Repeating the current error neither logs nor notifies again.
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
    // Null entries are skipped; each group is saved as its envelope, the form load parses back.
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
    // Queued on writeChain, so the deletion runs after flushes already waiting there and cannot be
    // undone by one of them.
    return writeChain.run(
        [self, id]() -> QCoro::Task<> { return self ? self->runDelete(id) : storeGone(); });
}

QCoro::Task<> ChatStore::runDelete(QString id) {
    // Memory and pending marks are cleared for any id, but files are removed only for a safe id; a
    // failed removal is passed to the caller.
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
    // The copy is taken now, so later changes to the caller's settings do not reach the queued
    // write.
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
    // Setting closed first stops new timers, both for scheduling and for retries. The final flush
    // is awaited, and its failure reaches the caller of close.
    closed = true;
    flushTimer.stop();
    retryTimer.stop();
    QCoro::Task<> last = flush();
    co_await last;
}

}  // namespace velorin
