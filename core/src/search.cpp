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

void SearchScan::add(const QString& conversationId, const QList<ChatItem>& items) {
    if (!active())
        return;
    const std::u16string_view needle(reinterpret_cast<const char16_t*>(needle_.utf16()),
                                     std::size_t(needle_.size()));
    for (const ChatItem& item : items) {
        if (item.system || item.recalled)
            continue;
        buffer_.clear();
        Folder folder(buffer_);
        if (item.text)
            folder.feed(*item.text, false);
        folder.feed(u" ", false);
        folder.feed(item.file ? QStringView(item.file->name) : QStringView(), true);
        const std::u16string_view haystack(buffer_.data(), buffer_.size());
        if (haystack.find(needle) != std::u16string_view::npos)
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
