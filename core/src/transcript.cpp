/*
 * Turns a conversation into a plain-text export. buildTranscript writes a header and then one line
 * per shown item, grouped under local-date headings, using the caller's nameOf for sender names
 * and the helpers here for dates, times, weekday names and sizes. groupTranscriptTitle and
 * peerTranscriptTitle make the title line, and transcriptFileName turns a title into a file name.
 * exportTranscript builds the text, writes it as UTF-8 and returns the absolute path.
 */
#include "transcript.h"

#include "app_log.h"
#include "groups.h"
#include "util/clock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <array>
#include <cmath>
#include <stdexcept>

namespace velorin {
namespace {

// Zero-pads to at least two digits, so 7 becomes "07" while 123 stays "123".
QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString dateText(const QDate& d) {
    return twoDigits(d.day()) + QLatin1Char('/') + twoDigits(d.month()) + QLatin1Char('/') +
           QString::number(d.year());
}

QString timeText(const QTime& t) {
    return twoDigits(t.hour()) + QLatin1Char(':') + twoDigits(t.minute());
}

QString weekdayText(const QDate& d) {
    static const std::array<QString, 7> names{QStringLiteral("Thứ Hai"), QStringLiteral("Thứ Ba"),
                                              QStringLiteral("Thứ Tư"),  QStringLiteral("Thứ Năm"),
                                              QStringLiteral("Thứ Sáu"), QStringLiteral("Thứ Bảy"),
                                              QStringLiteral("Chủ Nhật")};
    // Qt numbers days 1 (Monday) to 7 (Sunday), so the list starts with Monday and the index is
    // dayOfWeek minus one.
    return names[std::size_t(d.dayOfWeek() - 1)];
}

// Converts milliseconds since the epoch to the machine's local time zone, so day headings and
// times follow the local calendar.
QDateTime localTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

}  // namespace

QString sizeText(qint64 bytes) {
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const std::array<QString, 3> units{QStringLiteral("KB"), QStringLiteral("MB"),
                                              QStringLiteral("GB")};
    double value = double(bytes);
    int divisions = 0;
    // Divides at least once and at most three times, so anything from 1 TB upward stays in GB. For
    // example, 5,000,000 bytes is about 4.77 after two divisions, which gives MB.
    do {
        value /= 1024;
        ++divisions;
    } while (value >= 1024 && divisions < 3);
    const QString& unit = units[std::size_t(divisions - 1)];
    // Below 10, one decimal is kept with a comma as separator: 1536 bytes is 1.5, which gives
    // tenths 15 and "1,5 KB". Rounding can reach 10, so 10,200 bytes (about 9.96) gives "10,0 KB".
    if (value < 10) {
        const auto tenths = qint64(std::round(value * 10));
        return QString::number(tenths / 10) + QLatin1Char(',') + QString::number(tenths % 10) +
               QLatin1Char(' ') + unit;
    }
    return QString::number(qint64(std::round(value))) + QLatin1Char(' ') + unit;
}

QString buildTranscript(const std::function<QString(const ChatItem&)>& nameOf,
                        const QList<ChatItem>& items, const QString& title) {
    const QDateTime now = localTime(Clock::ms());
    // Counted in a separate first pass because the count goes in the header, before any item line
    // is written.
    qsizetype shown = 0;
    for (const ChatItem& item : items) {
        if (!item.isHiddenMarker())
            ++shown;
    }

    QString out;
    const auto line = [&out](const QString& text) {
        out += text;
        out += QLatin1Char('\n');
    };
    line(title);
    line(QStringLiteral("Xuất lúc ") + timeText(now.time()) + QStringLiteral(" ngày ") +
         dateText(now.date()) + QStringLiteral(" từ Velorin"));
    line(QStringLiteral("Số tin: ") + QString::number(shown));
    line(QString());

    std::optional<QDate> day;
    for (const ChatItem& item : items) {
        if (item.isHiddenMarker())
            continue;
        const QDateTime at = localTime(item.ts);
        // A heading is written whenever an item's local date differs from the previous shown
        // item's. The list is expected oldest first; out-of-order dates would repeat headings.
        if (!day || at.date() != *day) {
            day = at.date();
            line(QString());
            line(QStringLiteral("--- ") + weekdayText(*day) + QStringLiteral(", ") +
                 dateText(*day) + QStringLiteral(" ---"));
        }
        const QString t = timeText(at.time());
        // System items show no sender. Recalled and file items never print their text.
        if (item.system) {
            line(t + QStringLiteral("  * ") + item.text.value_or(QString()));
        } else if (item.recalled) {
            line(t + QStringLiteral("  ") + nameOf(item) + QStringLiteral(": (đã thu hồi)"));
        } else if (item.file) {
            line(t + QStringLiteral("  ") + nameOf(item) + QStringLiteral(" gửi file: ") +
                 item.file->name + QStringLiteral(" (") + sizeText(item.file->size) +
                 QLatin1Char(')'));
        } else {
            // Continuation lines line up under the text: the time plus two spaces.
            QString text = item.text.value_or(QString());
            text.replace(QLatin1Char('\n'), QStringLiteral("\n       "));
            line(t + QStringLiteral("  ") + nameOf(item) + QStringLiteral(": ") + text);
        }
    }
    return out;
}

QString groupTranscriptTitle(const Group& group) {
    return QStringLiteral("Nhóm ") + group.name + QStringLiteral(" (") +
           QString::number(group.members.size()) + QStringLiteral(" thành viên)");
}

QString peerTranscriptTitle(const QString& displayName) {
    return QStringLiteral("Trò chuyện với ") + displayName;
}

QString transcriptFileName(const QString& title) {
    QString kept;
    // Keeps only ASCII letters, digits, '_', '-' and whitespace, and drops every other character,
    // including accented letters. For example, "Trò chuyện với An" becomes "Tr chuyn vi An".
    // Trimming affects only the ends, and an empty result still gives "Velorin - .txt".
    for (QChar c : title) {
        const char16_t u = c.unicode();
        const bool ascii = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                           (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (ascii || c.isSpace())
            kept.append(c);
    }
    return QStringLiteral("Velorin - ") + kept.trimmed() + QStringLiteral(".txt");
}

// The arguments are taken by value, so the coroutine frame owns its own copies.
QCoro::Task<QString> exportTranscript(QString file, QString title,
                                      std::function<QString(const ChatItem&)> nameOf,
                                      QList<ChatItem> items) {
    const QString text = buildTranscript(nameOf, items, title);
    const QFileInfo info(file);
    const QString path = info.absoluteFilePath();
    // A folder that cannot be made shows up as the open error below.
    QDir().mkpath(info.absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any existing file as it was. Both failures throw std::runtime_error with Qt's
    // error text.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error(out.errorString().toStdString());
    const QByteArray bytes = text.toUtf8();
    if (out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error(out.errorString().toStdString());
    AppLog::info(QStringLiteral("Đã xuất lịch sử ra ") + path);
    co_return path;
}

}  // namespace velorin
