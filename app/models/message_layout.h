#pragma once

// How one conversation's items become the rows of the message list: day separators,
// notices and messages grouped into runs; and what a file card says and offers.

#include "models.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace velorin::ui {

enum class RowKind { day, notice, message };

struct MessageRow {
    RowKind kind = RowKind::message;
    int item = -1;  // index into the laid-out items; -1 for none
    qint64 ts = 0;
    bool firstOfRun = false;
    bool lastOfRun = false;
};

bool sameDay(qint64 a, qint64 b);
bool unsettled(const ChatItem& item);
// Whether b (later) continues a's run.
bool sameRun(const ChatItem& a, const ChatItem& b);
// The rows of `items` (ascending time), oldest first.
QList<MessageRow> layoutRows(const QList<ChatItem>& items);

// What the card of a file item shows.
struct FileCardView {
    bool preview = false;  // an image shown in place of the card
    QString status;        // the status line
    QString tone;          // "muted", "accent" or "danger"
    QStringList buttons;   // action keys in order: download, retryDownload, decline,
                           // accept, resume, cancel, retry, reveal, open
};
FileCardView fileCard(const ChatItem& item, bool group);
// The label of a file-card button.
QString fileButtonLabel(const QString& action);

// The footer of an outgoing text: label and tooltip by status (empty label when none).
struct FooterView {
    QString icon;
    QString label;
    QString tooltip;
    bool resend = false;
};
FooterView footer(const ChatItem& item);

}  // namespace velorin::ui
