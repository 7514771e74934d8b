#include "search.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace velorin {
namespace {

// Each precomposed lower-case letter folds to the base letter in front of it.
constexpr std::array<std::pair<char16_t, std::u16string_view>, 7> foldedLetters{{
    {u'a', u"àáâãăạảấầẩẫậắằẳẵặ"},
    {u'e', u"èéêẹẻẽếềểễệ"},
    {u'i', u"ìíĩỉị"},
    {u'o', u"òóôõơọỏốồổỗộớờởỡợ"},
    {u'u', u"ùúũưụủứừửữự"},
    {u'y', u"ỳýỵỷỹ"},
    {u'd', u"đ"},
}};

// Folding works one code point at a time, exactly like lower-casing the whole text and
// then looking every code point up in the letter table. For speed the result for every
// code unit of the Basic Multilingual Plane is computed once. The details of whole-text
// lower-casing are kept: a few letters lower-case to more than one code unit ("İ"); once
// the text has needed any change, an unpaired surrogate that follows comes out as U+FFFD,
// except for high surrogates that end the text, which are left as they are.
class FoldTable {
public:
    enum : std::uint8_t { lowers = 1, multiple = 2 };

    FoldTable() {
        for (const auto& [base, letters] : foldedLetters) {
            for (char16_t letter : letters)
                letterBase_.insert(letter, base);
        }
        for (char32_t u = 0; u < 0x10000; ++u) {
            const auto unit = char16_t(u);
            if (QChar::isSurrogate(unit)) {
                map_[u] = unit;
                continue;
            }
            const QString lower = QString(QChar(unit)).toLower();
            std::uint8_t f = 0;
            if (lower.size() != 1 || lower.at(0).unicode() != unit)
                f |= lowers;
            if (lower.size() != 1)
                f |= multiple;
            flags_[u] = f;
            map_[u] = lower.size() == 1 ? letterBase(lower.at(0).unicode()) : unit;
        }
    }

    char16_t letterBase(char16_t lower) const { return letterBase_.value(lower, lower); }
    char16_t map(char16_t unit) const { return map_[unit]; }
    std::uint8_t flags(char16_t unit) const { return flags_[unit]; }

private:
    QHash<char16_t, char16_t> letterBase_;
    std::array<char16_t, 0x10000> map_{};
    std::array<std::uint8_t, 0x10000> flags_{};
};

const FoldTable& foldTable() {
    static const auto table = std::make_unique<const FoldTable>();
    return *table;
}

// Appends folded text to a buffer; several parts fed in a row fold like their
// concatenation, the last one marked as such.
class Folder {
public:
    explicit Folder(std::vector<char16_t>& out) : table_(foldTable()), out_(out) {}

    void feed(QStringView text, bool last) {
        const char16_t* p = text.utf16();
        const qsizetype n = text.size();
        qsizetype end = n;
        if (last) {
            while (end > 0 && QChar::isHighSurrogate(p[end - 1]))
                --end;
        }
        const std::size_t start = out_.size();
        out_.resize(start + std::size_t(n));
        char16_t* o = out_.data() + start;
        for (qsizetype i = 0; i < end; ++i) {
            const char16_t c = p[i];
            if (!QChar::isSurrogate(c)) {
                const std::uint8_t f = table_.flags(c);
                if (!(f & FoldTable::multiple)) {
                    changed_ |= f != 0;
                    *o++ = table_.map(c);
                    continue;
                }
                changed_ = true;
                o = appendLowered(o, QString(QChar(c)).toLower());
            } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
                const QString pair(reinterpret_cast<const QChar*>(p + i), 2);
                const QString lower = pair.toLower();
                if (lower != pair)
                    changed_ = true;
                o = appendLowered(o, lower);
                ++i;
            } else {
                *o++ = changed_ ? char16_t(QChar::ReplacementCharacter) : c;
            }
        }
        for (qsizetype i = end; i < n; ++i)
            *o++ = p[i];
        out_.resize(std::size_t(o - out_.data()));
    }

private:
    // Appends an already lower-cased piece, folding its letters. The buffer was sized for
    // one unit per input unit, so it grows by the piece's length.
    char16_t* appendLowered(char16_t* o, const QString& lower) {
        const std::size_t at = std::size_t(o - out_.data());
        out_.resize(out_.size() + std::size_t(lower.size()));
        o = out_.data() + at;
        for (QChar ch : lower)
            *o++ = table_.letterBase(ch.unicode());
        return o;
    }

    const FoldTable& table_;
    std::vector<char16_t>& out_;
    bool changed_ = false;
};

// What a search looks in: the folded text, a space and the folded file name.
void foldHaystack(const ChatItem& item, std::vector<char16_t>& out) {
    Folder folder(out);
    if (item.text)
        folder.feed(*item.text, false);
    folder.feed(u" ", false);
    folder.feed(item.file ? QStringView(item.file->name) : QStringView(), true);
}

}  // namespace

QString foldVietnamese(QStringView text) {
    std::vector<char16_t> buffer;
    buffer.reserve(std::size_t(text.size()));
    Folder(buffer).feed(text, true);
    return QString(reinterpret_cast<const QChar*>(buffer.data()), qsizetype(buffer.size()));
}

SearchScan::SearchScan(const QString& query) {
    QString folded = foldVietnamese(query.trimmed());
    if (folded.size() >= minQueryLength)
        needle_ = std::move(folded);
}

bool SearchScan::matches(std::u16string_view haystack) const {
    const std::u16string_view needle(reinterpret_cast<const char16_t*>(needle_.utf16()),
                                     std::size_t(needle_.size()));
    return haystack.find(needle) != std::u16string_view::npos;
}

void SearchScan::add(const QString& conversationId, const QList<ChatItem>& items) {
    if (!active())
        return;
    for (const ChatItem& item : items) {
        if (item.system || item.recalled)
            continue;
        buffer_.clear();
        foldHaystack(item, buffer_);
        if (matches(std::u16string_view(buffer_.data(), buffer_.size())))
            matches_.push_back({item.ts, &conversationId, &item});
    }
}

QList<SearchHit> SearchScan::take() {
    // Newest first; among equal times the order in which they were fed.
    std::vector<std::size_t> order(matches_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto newer = [this](std::size_t a, std::size_t b) {
        if (matches_[a].ts != matches_[b].ts)
            return matches_[a].ts > matches_[b].ts;
        return a < b;
    };
    const std::size_t count = std::min<std::size_t>(order.size(), maxHits);
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(count), order.end(), newer);
    QList<SearchHit> hits;
    hits.reserve(qsizetype(count));
    for (std::size_t i = 0; i < count; ++i) {
        const Match& m = matches_[order[i]];
        hits.append({*m.conversationId, *m.item});
    }
    matches_.clear();
    return hits;
}

}  // namespace velorin

namespace velorin {

// Per conversation: one entry per item position, and one buffer holding the folded
// haystacks back to back, so that a search reads memory in order.
struct SearchIndex::Impl {
    static constexpr quint32 none = 0xFFFFFFFF;

    struct Entry {
        QString text;  // shared copies: the same data pointer and size mean the same content
        QString name;
        quint32 offset = 0;
        quint32 length = none;
    };
    struct Chat {
        std::vector<Entry> entries;
        std::vector<char16_t> pool;
        std::size_t garbage = 0;
        quint64 pass = 0;
    };

    static bool same(const QString& held, const QString* current) {
        if (!current)
            return held.isEmpty();
        return held.constData() == current->constData() && held.size() == current->size();
    }

    // Rewrites the pool without the haystacks that are no longer referenced.
    static void compact(Chat& chat) {
        std::vector<char16_t> pool;
        pool.reserve(chat.pool.size() - chat.garbage);
        for (Entry& e : chat.entries) {
            if (e.length == none)
                continue;
            const auto from = chat.pool.begin() + std::ptrdiff_t(e.offset);
            e.offset = quint32(pool.size());
            pool.insert(pool.end(), from, from + std::ptrdiff_t(e.length));
        }
        chat.pool = std::move(pool);
        chat.garbage = 0;
    }

    QHash<QString, Chat> chats;
    quint64 pass = 0;
};

SearchIndex::SearchIndex() : d(std::make_unique<Impl>()) {}
SearchIndex::~SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;

void SearchIndex::clear() {
    d->chats.clear();
}

qsizetype SearchIndex::heldUnits() const {
    qsizetype units = 0;
    for (const Impl::Chat& chat : std::as_const(d->chats))
        units += qsizetype(chat.pool.size());
    return units;
}

void SearchIndex::beginPass() {
    ++d->pass;
}

void SearchIndex::add(SearchScan& scan, const QString& conversationId,
                      const QList<ChatItem>& items) {
    Impl::Chat& chat = d->chats[conversationId];
    chat.pass = d->pass;
    const auto count = std::size_t(items.size());
    if (chat.entries.size() > count) {
        for (std::size_t i = count; i < chat.entries.size(); ++i) {
            if (chat.entries[i].length != Impl::none)
                chat.garbage += chat.entries[i].length;
        }
        chat.entries.resize(count);
    } else {
        chat.entries.resize(count);
    }

    for (std::size_t i = 0; i < count; ++i) {
        const ChatItem& item = items[qsizetype(i)];
        if (item.system || item.recalled)
            continue;
        Impl::Entry& e = chat.entries[i];
        const QString* text = item.text ? &*item.text : nullptr;
        const QString* name = item.file ? &item.file->name : nullptr;
        if (e.length == Impl::none || !Impl::same(e.text, text) || !Impl::same(e.name, name)) {
            if (e.length != Impl::none)
                chat.garbage += e.length;
            const std::size_t offset = chat.pool.size();
            foldHaystack(item, chat.pool);
            e.text = text ? *text : QString();
            e.name = name ? *name : QString();
            e.offset = quint32(offset);
            e.length = quint32(chat.pool.size() - offset);
        }
        if (scan.matches(std::u16string_view(chat.pool.data() + e.offset, e.length)))
            scan.matches_.push_back({item.ts, &conversationId, &item});
    }
    if (chat.garbage > 4096 && chat.garbage * 2 > chat.pool.size())
        Impl::compact(chat);
}

void SearchIndex::endPass() {
    d->chats.removeIf([pass = d->pass](const auto& it) { return it.value().pass != pass; });
}

}  // namespace velorin
