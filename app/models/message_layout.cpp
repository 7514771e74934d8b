/*
 * Turns a conversation's items, in ascending time, into display rows, and works out the texts that
 * a file card and an outgoing footer show. layoutRows adds a day row at each change of date and a
 * notice for each system item with visible text. Every other item gets a message row whose run
 * flags come from comparing it with its neighbours through sameRun, which in turn uses sameDay and
 * unsettled. fileCard and footer build one view per item, and the list model calls them for each
 * role it reads.
 */
#include "message_layout.h"

#include "format.h"
#include "media.h"

#include <QFileInfo>

namespace velorin::ui {

bool sameDay(qint64 a, qint64 b) {
    // Dates are taken in local time, so two items on either side of local midnight fall on
    // different days.
    return QDateTime::fromMSecsSinceEpoch(a).date() == QDateTime::fromMSecsSinceEpoch(b).date();
}

bool unsettled(const ChatItem& item) {
    // Only outgoing text messages that are still pending or failed count; a file item's progress
    // is shown on its card instead.
    return item.out && !item.file &&
           (item.status == MessageStatus::pending || item.status == MessageStatus::failed);
}

bool sameRun(const ChatItem& a, const ChatItem& b) {
    if (a.system || b.system)
        return false;
    if (a.recalled != b.recalled || a.out != b.out || a.author != b.author)
        return false;
    // A gap of more than five minutes (300000 ms) ends a run: items at 10:00 and 10:04 join, while
    // 10:00 and 10:06 do not.
    if (!sameDay(a.ts, b.ts) || std::abs(b.ts - a.ts) > 5 * 60 * 1000)
        return false;
    // When either item is unsettled the statuses must match, so a pending message after a sent one
    // starts a new run, while two pending messages stay together.
    return (!unsettled(a) && !unsettled(b)) || a.status == b.status;
}

QList<MessageRow> layoutRows(const QList<ChatItem>& items) {
    QList<MessageRow> rows;
    // Makes room for the items plus a guess of one extra day or notice row per eight items; the
    // list still grows past that if needed.
    rows.reserve(items.size() + items.size() / 8 + 1);
    for (int i = 0; i < items.size(); ++i) {
        const ChatItem& x = items[i];
        // A day row also comes before a system item, even one that then shows no notice.
        if (i == 0 || !sameDay(items[i - 1].ts, x.ts))
            rows.append({RowKind::day, i, x.ts, false, false});
        if (x.system) {
            const QString text = x.text.value_or(QString());
            // Recall markers (texts starting with "recall:") and empty system texts produce no row
            // at all.
            if (!text.isEmpty() && !text.startsWith(QLatin1String("recall:")))
                rows.append({RowKind::notice, i, x.ts, false, false});
            continue;
        }
        MessageRow row{RowKind::message, i, x.ts, false, false};
        // A system neighbour always breaks a run, because sameRun rejects system items.
        row.firstOfRun = i == 0 || !sameRun(items[i - 1], x);
        row.lastOfRun = i + 1 >= items.size() || !sameRun(x, items[i + 1]);
        rows.append(row);
    }
    return rows;
}

FileCardView fileCard(const ChatItem& x, bool group) {
    FileCardView view;
    // Callers pass only items that have a file; the list model checks x.file before calling.
    const FileInfo& f = *x.file;
    const bool person = !group;
    const bool in = !x.out;
    // A preview needs an image file name, a finished transfer, and the saved file still present on
    // disk at the time of the call.
    if (kindForFileName(f.name) == MediaKind::image && f.state == FileState::done && f.path &&
        QFileInfo(*f.path).isFile())
        view.preview = true;
    view.tone = QStringLiteral("muted");
    switch (f.state) {
        case FileState::pending:
            view.status = QStringLiteral("Chờ kết nối để gửi");
            break;
        case FileState::offered:
            if (x.out)
                view.status = QStringLiteral("Chờ người nhận đồng ý");
            else if (group)
                view.status = QStringLiteral("Chưa tải về");
            else {
                view.status = QStringLiteral("Đang chờ bạn nhận");
                view.tone = QStringLiteral("accent");
            }
            break;
        case FileState::transferring:
            view.status = formatSize(f.transferred) + QStringLiteral(" / ") + formatSize(f.size);
            break;
        case FileState::done:
            view.status = in      ? QStringLiteral("Đã lưu vào máy")
                          : group ? QStringLiteral("Đã chia sẻ với nhóm")
                                  : QStringLiteral("Đã gửi");
            break;
        case FileState::declined:
            view.status =
                in ? QStringLiteral("Đã từ chối") : QStringLiteral("Người nhận đã từ chối");
            break;
        case FileState::failed:
            view.tone = QStringLiteral("danger");
            view.status = x.out ? QStringLiteral("Truyền không thành công")
                          : group ? QStringLiteral("Chưa tải được, người gửi đang ngoại tuyến")
                                  : QStringLiteral("Bị ngắt giữa đường, nhận tiếp được");
            break;
    }
    const FileState s = f.state;
    // Buttons are added in a fixed order. For example, an incoming direct offer gets decline and
    // then accept in the accent tone, an outgoing direct offer gets only cancel, and an outgoing
    // group offer gets none.
    if (group && in && s == FileState::offered)
        view.buttons << QStringLiteral("download");
    if (group && in && s == FileState::failed)
        view.buttons << QStringLiteral("retryDownload");
    if (person && in && s == FileState::offered)
        view.buttons << QStringLiteral("decline") << QStringLiteral("accept");
    if (person && in && s == FileState::failed)
        view.buttons << QStringLiteral("resume");
    if (s == FileState::transferring || (person && x.out && s == FileState::offered))
        view.buttons << QStringLiteral("cancel");
    if (person && x.out && s == FileState::failed)
        view.buttons << QStringLiteral("retry");
    // Reveal and open need a saved path, so only received files get them.
    if (in && s == FileState::done && f.path)
        view.buttons << QStringLiteral("reveal") << QStringLiteral("open");
    return view;
}

QString fileButtonLabel(const QString& action) {
    static const QHash<QString, QString> labels = {
        {QStringLiteral("download"), QStringLiteral("Tải về")},
        {QStringLiteral("retryDownload"), QStringLiteral("Thử lại")},
        {QStringLiteral("decline"), QStringLiteral("Từ chối")},
        {QStringLiteral("accept"), QStringLiteral("Nhận file")},
        {QStringLiteral("resume"), QStringLiteral("Nhận tiếp")},
        {QStringLiteral("cancel"), QStringLiteral("Hủy")},
        {QStringLiteral("retry"), QStringLiteral("Gửi lại")},
        {QStringLiteral("reveal"), QStringLiteral("Mở thư mục")},
        {QStringLiteral("open"), QStringLiteral("Mở")},
    };
    // An unknown action gives an empty label.
    return labels.value(action);
}

FooterView footer(const ChatItem& x) {
    FooterView view;
    // Incoming, file and recalled items get an empty view, so no footer is shown.
    if (!x.out || x.file || x.recalled)
        return view;
    switch (x.status) {
        case MessageStatus::pending:
            view = {QStringLiteral("schedule"), QStringLiteral("Đang chờ gửi"), {}, false};
            break;
        case MessageStatus::sent:
            view = {QStringLiteral("done"), QStringLiteral("Đã gửi"), {}, false};
            break;
        case MessageStatus::delivered:
            view = {QStringLiteral("done_all"), QStringLiteral("Đã nhận"), {}, false};
            break;
        case MessageStatus::failed:
            view = {
                QStringLiteral("schedule_send"), QStringLiteral("Sẽ tự gửi khi máy kia bật lại"),
                QStringLiteral("Tin nhắn đã được lưu lại. Velorin tự gửi khi máy người nhận trực "
                               "tuyến trở lại; bạn không cần gõ lại."),
                true};
            break;
    }
    // Only the failed case has its own tooltip; the others reuse the label, so delivered gives
    // icon done_all with its label as the tooltip.
    if (view.tooltip.isEmpty())
        view.tooltip = view.label;
    return view;
}

}  // namespace velorin::ui
