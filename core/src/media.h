#pragma once

// The media index: what a conversation has shared, sorted into pictures, videos, links
// and other files. Computed on demand from the stored items.

#include "models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velorin {

enum class MediaKind { image, video, link, file };

struct MediaEntry {
    MediaKind kind = MediaKind::file;
    ChatItem item;
    std::optional<QString> link;  // links only
};

// image, video or file, by the extension after the last "." (any case).
MediaKind kindForFileName(const QString& name);

// The web links in a text, in order of appearance, without repeats; "www." links get
// "https://" in front.
QStringList extractLinks(const QString& text);

// The entries of one kind, newest item first. System and recalled items never count.
QList<MediaEntry> collectMedia(const QList<ChatItem>& items, MediaKind kind);

}  // namespace velorin
