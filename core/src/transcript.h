#pragma once

// Plain-text transcripts of a conversation, for reading or archiving outside the program.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace velorin {

class Group;

// "1023 B", "1,5 KB", "10 KB", "1,0 MB", "3072 GB".
QString sizeText(qint64 bytes);

// The transcript text: the title, the export time, the number of shown items, then one
// line per item under a heading for each calendar day (local time). Hidden markers are
// left out. `nameOf` gives the author name shown for an item.
QString buildTranscript(const std::function<QString(const ChatItem&)>& nameOf,
                        const QList<ChatItem>& items, const QString& title);

// "Nhóm <name> (<n> thành viên)".
QString groupTranscriptTitle(const Group& group);
// "Trò chuyện với <name>".
QString peerTranscriptTitle(const QString& displayName);

// The file name proposed for saving a transcript: "Velorin - " + the title without
// characters other than ASCII letters, digits, "_", white space and "-", + ".txt".
QString transcriptFileName(const QString& title);

// Builds the transcript and writes it to `file` as UTF-8 (creating its folder, replacing
// the file atomically, synced to disk), logs the export and gives the file's absolute
// path. Throws std::runtime_error when the folder or the file cannot be written.
QCoro::Task<QString> exportTranscript(QString file, QString title,
                                      std::function<QString(const ChatItem&)> nameOf,
                                      QList<ChatItem> items);

}  // namespace velorin
