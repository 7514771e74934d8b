/*
 * Holds the text and colour helpers the screens share: avatar colour from an id hash, initials,
 * clock, date, day and size labels, file extensions and single-line text. The Format methods take
 * milliseconds since the epoch and call the free functions with their default now.
 */
#include "format.h"

#include "message_layout.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <array>
#include <cmath>

namespace velorin::ui {

namespace {

constexpr std::array<QRgb, 8> palette = {0xFF0E7C7B, 0xFF3B5BDB, 0xFFC2255C, 0xFFE8590C,
                                         0xFF5F3DC4, 0xFF2B8A3E, 0xFF1971C2, 0xFFA61E4D};

// Takes the first user-perceived character, so a letter with combining marks stays whole; falls
// back to one code unit when no boundary is found.
QString firstGrapheme(const QString& word) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    return word.left(end > 0 ? end : 1);
}

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QDateTime fromMs(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms);
}

}  // namespace

QColor colorForId(const QString& id) {
    quint32 h = 0;
    // A multiply-by-31 hash kept to 31 bits, so an id always picks the same palette entry: the id
    // "a" gives 97, and 97 % 8 = 1.
    for (const QChar c : id)
        h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    return QColor::fromRgba(palette[h % palette.size()]);
}

QString initials(const QString& name) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // Splits on whitespace runs: "ab cd ef" gives "AE", a single word gives one character, and an
    // empty or blank name gives "?".
    const QStringList parts = name.trimmed().split(space, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("?");
    if (parts.size() == 1)
        return firstGrapheme(parts.first()).toUpper();
    return (firstGrapheme(parts.first()) + firstGrapheme(parts.last())).toUpper();
}

QString clockText(const QDateTime& t) {
    return twoDigits(t.time().hour()) + QLatin1Char(':') + twoDigits(t.time().minute());
}

QString formatTime(const QDateTime& t, const QDateTime& now) {
    if (t.date() == now.date())
        return clockText(t);
    return twoDigits(t.date().day()) + QLatin1Char('/') + twoDigits(t.date().month()) +
           QLatin1Char(' ') + clockText(t);
}

QString formatSize(qint64 bytes) {
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
    double value = double(bytes);
    // Each division by 1024 moves up one unit, stopping at TB: 1536 bytes gives 1.5, shown as "1,5
    // KB", while values of 10 or more in their unit are rounded to whole numbers.
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    QString number =
        value < 10 ? QString::number(value, 'f', 1) : QString::number(std::llround(value));
    number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char(' ') + QLatin1String(units[size_t(unit)]);
}

QString dayLabel(const QDateTime& t, const QDateTime& now) {
    // Counts from t's date to now's date, so a future date gives a negative count and falls to the
    // weekday form.
    const qint64 days = t.date().daysTo(now.date());
    if (days == 0)
        return QStringLiteral("Hôm nay");
    if (days == 1)
        return QStringLiteral("Hôm qua");
    static const std::array<const char*, 7> weekdays = {"Thứ Hai", "Thứ Ba",  "Thứ Tư",  "Thứ Năm",
                                                        "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"};
    QString date = twoDigits(t.date().day()) + QLatin1Char('/') + twoDigits(t.date().month());
    if (t.date().year() != now.date().year())
        date += QLatin1Char('/') + QString::number(t.date().year());
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, matching the table's order.
    return QString::fromUtf8(weekdays[size_t(t.date().dayOfWeek() - 1)]) + QStringLiteral(", ") +
           date;
}

QString fullTime(const QDateTime& t, const QDateTime& now) {
    return dayLabel(t, now) + QStringLiteral(" lúc ") + clockText(t);
}

QString extension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // No dot, a leading dot as in ".profile", or a trailing dot gives FILE; otherwise up to four
    // upper-case characters, so "photo.jpeg" gives JPEG.
    if (dot < 1 || dot == fileName.size() - 1)
        return QStringLiteral("FILE");
    return fileName.mid(dot + 1).toUpper().left(4);
}

QString oneLine(const QString& text) {
    QString out = text;
    // CRLF is replaced first so it becomes one space, not two.
    out.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return out;
}

QString Format::fileButtonLabel(const QString& action) const {
    return ui::fileButtonLabel(action);
}
QString Format::time(qint64 ms) const {
    return formatTime(fromMs(ms));
}
QString Format::clock(qint64 ms) const {
    return clockText(fromMs(ms));
}
QString Format::fullTime(qint64 ms) const {
    return ui::fullTime(fromMs(ms));
}

}  // namespace velorin::ui
