#pragma once

// Search over every stored message, with Vietnamese diacritics folded away so that
// "duong" finds "Đường".

#include "models.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace velorin {

struct SearchHit {
    QString conversationId;
    ChatItem item;
};

// Lower case (full Unicode lower-casing) without Vietnamese diacritics: every precomposed
// lower-case Vietnamese vowel becomes its base letter and "đ" becomes "d". Decomposed
// text is not normalised: combining marks stay.
QString foldVietnamese(QStringView text);

// One search over the stored conversations. Feed it every conversation, then take the
// hits. It only keeps pointers to the fed items, so they must outlive `take()`.
class SearchScan {
public:
    static constexpr int maxHits = 60;
    static constexpr int minQueryLength = 2;  // UTF-16 code units, after folding

    explicit SearchScan(const QString& query);

    // False when the query is too short: nothing can match.
    bool active() const { return !needle_.isEmpty(); }
    void add(const QString& conversationId, const QList<ChatItem>& items);
    // The hits, newest first, at most maxHits (equal times keep the order they were fed).
    QList<SearchHit> take();

private:
    friend class SearchIndex;
    struct Match {
        qint64 ts;
        const QString* conversationId;
        const ChatItem* item;
    };
    bool matches(std::u16string_view haystack) const;

    QString needle_;
    std::vector<char16_t> buffer_;
    std::vector<Match> matches_;
};

// The same search with the folded texts kept between calls, so that a repeated search
// only folds what was added or changed since. An item's folded text is reused while the
// item still holds the very same text and file name strings (the index keeps a shared copy
// of both, so a change always shows as a different string); conversations that are gone
// are dropped at the end of each search. Gives exactly what `search` gives.
class SearchIndex {
public:
    SearchIndex();
    ~SearchIndex();
    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;

    template <typename Chats>
    QList<SearchHit> search(const QString& query, const Chats& chats) {
        SearchScan scan(query);
        if (!scan.active())
            return {};
        beginPass();
        for (auto it = std::cbegin(chats); it != std::cend(chats); ++it) {
            if constexpr (requires { it.key(); })
                add(scan, it.key(), it.value());
            else
                add(scan, it->first, it->second);
        }
        endPass();
        return scan.take();
    }

    // Forgets every folded text.
    void clear();
    // Number of folded UTF-16 code units held (for diagnostics and tests).
    qsizetype heldUnits() const;

private:
    struct Impl;
    void beginPass();
    void add(SearchScan& scan, const QString& conversationId, const QList<ChatItem>& items);
    void endPass();
    std::unique_ptr<Impl> d;
};

// Searches every conversation of `chats` (an associative container from conversation id to
// the conversation's item list: the store's map, a QHash/QMap or a std::map) for `query`,
// folding every item anew. System items and recalled items never match.
template <typename Chats>
QList<SearchHit> search(const QString& query, const Chats& chats) {
    SearchScan scan(query);
    if (!scan.active())
        return {};
    for (auto it = std::cbegin(chats); it != std::cend(chats); ++it) {
        if constexpr (requires { it.key(); })
            scan.add(it.key(), it.value());
        else
            scan.add(it->first, it->second);
    }
    return scan.take();
}

}  // namespace velorin
