/*
 * Compares version texts as lists of numbers and picks or counts versions by that comparison.
 * versionNumbers turns a text into the list; isNewerVersion compares two lists, padding the
 * shorter one with zeros; newestNewerVersion keeps the best candidate while scanning.
 * countVersions tallies exact texts and orders them by frequency.
 */
#include "version.h"

#include <algorithm>

namespace velorin {
namespace {

QList<qint64> versionNumbers(const QString& text) {
    // Example: "1.2+7" keeps "1.2" and gives [1, 2]; a text with no "+" is used whole.
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    const QString core = plus < 0 ? text : text.left(plus);
    QList<qint64> numbers;
    for (const QString& piece : core.split(QLatin1Char('.'))) {
        QString digits;
        for (QChar c : piece) {
            // Digits are joined even when split by other characters, so "0-beta" gives 0 and
            // "1rc2" gives 12.
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                digits.append(c);
        }
        bool ok = false;
        const qint64 n = digits.toLongLong(&ok);
        // An empty or too-long digit run fails toLongLong, so the piece counts as 0.
        numbers.append(ok ? n : 0);
    }
    return numbers;
}

}  // namespace

bool isNewerVersion(const QString& candidate, const QString& current) {
    const QList<qint64> a = versionNumbers(candidate);
    const QList<qint64> b = versionNumbers(current);
    const qsizetype length = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        // Missing positions count as 0: "1.2" against "1.2.0" compares [1, 2, 0] with [1, 2, 0]
        // and gives false. A suffix is ignored, so "0.15.0-beta" is not newer than "0.15.0", nor
        // is the reverse.
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

std::optional<QString> newestNewerVersion(const QStringList& versions, const QString& current) {
    std::optional<QString> newest;
    for (const QString& v : versions) {
        // Only a strictly newer entry replaces the current best, so among equal versions the first
        // in the list is kept; an empty list gives nothing.
        if (isNewerVersion(v, current) && (!newest || isNewerVersion(v, *newest)))
            newest = v;
    }
    return newest;
}

QList<QPair<QString, int>> countVersions(const QStringList& versions) {
    QList<QPair<QString, int>> counts;
    for (const QString& v : versions) {
        if (v.isEmpty())
            continue;
        // Counts are keyed by the exact text, so "1.2" and "1.2.0" are tallied apart.
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const QPair<QString, int>& c) { return c.first == v; });
        if (it == counts.end())
            counts.append({v, 1});
        else
            ++it->second;
    }
    // stable_sort keeps first-appearance order among equal counts: ["a", "b", "b", ""] gives
    // [("b", 2), ("a", 1)].
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return counts;
}

}  // namespace velorin
