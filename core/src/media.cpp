/*
 * Classifies shared files by extension and pulls web links out of message text. collectMedia
 * combines both: it walks the stored chat items from the last to the first and yields one entry
 * per matching file or per link found.
 */
#include "media.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace velorin {
namespace {

const QSet<QString>& imageExtensions() {
    static const QSet<QString> set{"jpg",  "jpeg", "png", "gif",  "webp", "bmp",
                                   "heic", "heif", "tif", "tiff", "svg"};
    return set;
}

const QSet<QString>& videoExtensions() {
    static const QSet<QString> set{"mp4", "mov", "avi", "mkv", "webm", "m4v",
                                   "wmv", "flv", "3gp", "mpg", "mpeg"};
    return set;
}

constexpr qsizetype minLinkLength = 6;

}  // namespace

MediaKind kindForFileName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // dot <= 0 covers names without a dot and names such as ".png" that only start with one, and a
    // trailing dot leaves no extension. "Photo.JPG" gives "jpg" and so image.
    if (dot <= 0 || dot == name.size() - 1)
        return MediaKind::file;
    const QString ext = name.mid(dot + 1).toLower();
    if (imageExtensions().contains(ext))
        return MediaKind::image;
    if (videoExtensions().contains(ext))
        return MediaKind::video;
    return MediaKind::file;
}

QStringList extractLinks(const QString& text) {
    static const QRegularExpression linkPattern(
        QStringLiteral(R"(((https?://|www\.)[^\s<>'"]{2,}))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QString trailing = QStringLiteral(".,;:!?)]}");

    QStringList links;
    auto matches = linkPattern.globalMatch(text);
    while (matches.hasNext()) {
        QString link = matches.next().captured(1);
        qsizetype end = link.size();
        while (end > 0 && trailing.contains(link.at(end - 1)))
            --end;
        link.truncate(end);
        if (link.size() < minLinkLength)
            continue;
        if (link.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
            link.prepend(QLatin1String("https://"));
        if (!links.contains(link))
            links.append(link);
    }
    return links;
}

QList<MediaEntry> collectMedia(const QList<ChatItem>& items, MediaKind kind) {
    QList<MediaEntry> entries;
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        const ChatItem& item = *it;
        if (item.system || item.recalled)
            continue;
        if (kind == MediaKind::link) {
            // An item without text yields no links. An item with several links yields one entry
            // for each, and each entry holds a copy of the item.
            for (const QString& link : extractLinks(item.text.value_or(QString())))
                entries.append({MediaKind::link, item, link});
        } else if (item.file && kindForFileName(item.file->name) == kind) {
            entries.append({kind, item, std::nullopt});
        }
    }
    return entries;
}

}  // namespace velorin
