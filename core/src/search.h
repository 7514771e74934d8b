#pragma once

// Search over every stored message, with Vietnamese diacritics folded away so that
// "duong" finds "Đường".

#include "models.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <iterator>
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
    struct Match {
        qint64 ts;
        const QString* conversationId;
        const ChatItem* item;
    };
    QString needle_;
    std::vector<char16_t> buffer_;
    std::vector<Match> matches_;
};

// Searches every conversation of `chats` (an associative container from conversation id
// to the conversation's item list: the store's map, a QHash/QMap or a std::map) for `query`. System
// items and recalled items never match.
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
