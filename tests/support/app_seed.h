/*
 * Builds test profiles. startLoopbackNode starts a real node on loopback with discovery off and no
 * bridge client, renames it if needed and stores settings with the bridge off and onboarding done.
 * seedItem and seedFile make single chat items, each with a fresh id. seedHome fills a node with a
 * history timed from 9:00 today: a chat with a connected friend, four contacts who are not
 * running, and a group written straight into the store. It returns the conversation ids of the
 * friend's chat and the group.
 */
#pragma once

// Profiles for the desktop program's tests, screenshots and benchmarks: real nodes on
// loopback (discovery and relay off) and a seeded history with runs, day changes,
// notices, file cards in several states, a picture and a group.

#include "chat_node.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "store.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <memory>

namespace velorin::testing {

// Starts a node in `appDataDir` (profile "default") with discovery and the relay off.
inline std::unique_ptr<ChatNode> startLoopbackNode(const QString& appDataDir, const QString& name) {
    StartOptions options;
    options.profileName = QString();
    options.appDataDir = appDataDir;
    options.downloadsDir = appDataDir + QStringLiteral("/downloads");
    options.hostName = name;
    options.node.discovery = false;
    options.node.listenAddress = QHostAddress(QHostAddress::LocalHost);
    // The factory returns an empty pointer, so the node gets no bridge client whatever config it
    // is handed.
    options.node.bridgeFactory = [](BridgeClient::Config) {
        return std::unique_ptr<BridgeClient>();
    };
    std::unique_ptr<ChatNode> node = run(startNode(std::move(options)));
    // The rename runs only when the started node's name differs from `name`.
    if (node->name() != name)
        run(node->rename(name));
    // Settings are changed on a copy and applied as a whole, so the other fields keep their
    // current values.
    AppSettings settings = node->settings.copy();
    settings.bridgeEnabled = false;
    settings.onboarded = true;
    run(node->applySettings(settings));
    return node;
}

// newUuid gives every call a new id, so seeding the same text twice makes two distinct items; the
// status defaults to delivered.
inline ChatItem seedItem(const QString& conversationId, qint64 ts, bool out, const QString& text,
                         MessageStatus status = MessageStatus::delivered) {
    ChatItem item;
    item.id = newUuid();
    item.peer = conversationId;
    item.out = out;
    item.ts = ts;
    item.text = text;
    item.status = status;
    return item;
}

inline ChatItem seedFile(const QString& conversationId, qint64 ts, bool out, const QString& name,
                         qint64 size, FileState state, std::optional<QString> path = {}) {
    ChatItem item = seedItem(conversationId, ts, out, QString());
    // The text is reset to no value rather than left as an empty string, so the item is a file
    // card alone.
    item.text.reset();
    FileInfo file;
    file.name = name;
    file.size = size;
    file.state = state;
    file.path = std::move(path);
    // Transferring cards show 40 percent progress, multiplied before dividing to keep integer
    // precision: 845'312 gives 1'690'624 / 5 = 338'124.
    if (state == FileState::transferring)
        file.transferred = size * 2 / 5;
    item.file = file;
    return item;
}

// A random id of a person who is not running.
inline QString offlinePeerId() {
    // Takes the first 20 characters of a fresh uuid string and hex-encodes them into a
    // 40-character id that belongs to no fixture node.
    return hexEncode(QByteArray::fromStdString(newUuid().toStdString()).left(20)).left(40);
}

// A small picture for the image preview.
inline QString writeSamplePicture(const QString& folder) {
    // The folder is created first so that the save below has somewhere to write; the save's result
    // is not checked and the path is returned either way.
    QDir().mkpath(folder);
    QImage image(480, 320, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 320);
    sky.setColorAt(0, QColor(0x0E, 0x7C, 0x7B));
    sky.setColorAt(1, QColor(0x9C, 0xF1, 0xEF));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0xFF, 0xE0, 0x8A));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(360, 90), 46, 46);
    painter.setBrush(QColor(0x12, 0x3B, 0x38));
    painter.drawPolygon(QPolygon({QPoint(0, 320), QPoint(150, 150), QPoint(300, 320)}));
    painter.setBrush(QColor(0x1B, 0x5E, 0x5B));
    painter.drawPolygon(QPolygon({QPoint(180, 320), QPoint(340, 180), QPoint(480, 320)}));
    // Painting is ended before the image is saved.
    painter.end();
    const QString path = folder + QStringLiteral("/anh-phong-hop.png");
    image.save(path);
    return path;
}

struct SeededHome {
    QString chatWithRuns;  // a person, online, with runs, notices, files and a picture
    QString groupChat;     // "g_" + group id
};

// Fills `me` with the demo history. `friendNode` is a running peer connected to `me`.
inline SeededHome seedHome(ChatNode& me, ChatNode& friendNode, const QString& folder) {
    SeededHome out;
    const QDateTime now = QDateTime::currentDateTime();
    // t0 is 9:00 local today. yesterday adds six hours to 9:00 of the day before, giving 15:00, so
    // the history crosses a day change.
    const QDateTime today = QDateTime(now.date(), QTime(9, 0));
    const qint64 t0 = today.toMSecsSinceEpoch();
    const qint64 yesterday = today.addDays(-1).toMSecsSinceEpoch() + 6 * 3600 * 1000;
    const qint64 minute = 60 * 1000;
    const QString lan = friendNode.id();
    // The friend's node id is both the conversation id of this chat and the value returned as
    // chatWithRuns.
    out.chatWithRuns = lan;

    me.addItem(seedItem(lan, yesterday, false,
                        QStringLiteral("Chiều nay anh gửi em bản báo cáo quý nhé.")));
    me.addItem(seedItem(lan, yesterday + minute, true, QStringLiteral("Dạ vâng, em chờ ạ.")));
    ChatItem notice =
        seedItem(lan, yesterday + 30 * minute, false, QStringLiteral("Cuộc gọi thoại · 4 phút"));
    // Marked as system, so this item is a notice and not an ordinary message.
    notice.system = true;
    me.addItem(notice);
    // Messages from the same side, a minute apart, form runs: three incoming at t0..t0+2, then two
    // outgoing at t0+4 and t0+5.
    me.addItem(seedItem(lan, t0, false, QStringLiteral("Chào em, sáng nay họp lúc 10 giờ nhé.")));
    me.addItem(
        seedItem(lan, t0 + minute, false, QStringLiteral("Nhớ mang theo số liệu tháng trước.")));
    me.addItem(seedItem(
        lan, t0 + 2 * minute, false,
        QStringLiteral("Phòng họp tầng 3, cạnh phòng Kế toán. Nếu đến muộn thì nhắn anh trước.")));
    me.addItem(seedItem(lan, t0 + 4 * minute, true, QStringLiteral("Vâng, em nhớ rồi ạ.")));
    me.addItem(seedItem(lan, t0 + 5 * minute, true, QStringLiteral("Em sẽ in sẵn 5 bản.")));
    // Four file cards cover the states offered, transferring, failed and done. Only the done card
    // carries a path, which points to the picture written into `folder`.
    me.addItem(seedFile(lan, t0 + 20 * minute, false, QStringLiteral("bao-cao-quy-3.pdf"),
                        2'457'600, FileState::offered));
    me.addItem(seedFile(lan, t0 + 21 * minute, true, QStringLiteral("so-lieu-thang-9.xlsx"),
                        845'312, FileState::transferring));
    me.addItem(seedFile(lan, t0 + 22 * minute, true, QStringLiteral("hop-dong-mau.docx"), 120'000,
                        FileState::failed));
    me.addItem(seedFile(lan, t0 + 40 * minute, false, QStringLiteral("anh-phong-hop.png"), 48'000,
                        FileState::done, writeSamplePicture(folder)));
    me.addItem(seedItem(lan, t0 + 41 * minute, true, QStringLiteral("Ảnh đẹp quá anh ơi!"),
                        MessageStatus::delivered));
    // The last outgoing message stays pending.
    me.addItem(seedItem(lan, t0 + 50 * minute, true, QStringLiteral("Em gửi lại bản sửa sau nhé."),
                        MessageStatus::pending));

    // People who are not running.
    const QStringList names = {QStringLiteral("Trần Thị Mai"), QStringLiteral("Lê Hoàng Nam"),
                               QStringLiteral("Phạm Quốc Bảo"), QStringLiteral("Vũ Thu Hà")};
    QStringList ids;
    for (const QString& name : names) {
        const QString id = offlinePeerId();
        me.addContact(id, name);
        ids << id;
    }
    me.addItem(seedItem(ids[0], t0 - 3 * 24 * 3600 * 1000LL, false,
                        QStringLiteral("Cảm ơn chị đã hỗ trợ!")));
    me.addItem(seedItem(ids[1], t0 - 26 * 3600 * 1000LL, true,
                        QStringLiteral("Anh xem giúp em hợp đồng này nhé"), MessageStatus::failed));
    me.addItem(
        seedItem(ids[2], t0 + 30 * minute, false, QStringLiteral("Chiều nay ăn trưa ở đâu?")));
    me.addItem(seedItem(ids[2], t0 + 31 * minute, false, QStringLiteral("Mình đặt bàn trước nhé")));
    // Unread counts are set directly in the map: ids[2] gets 2 for its two incoming messages.
    me.unreadCounts[ids[2]] = 2;

    // A group with the connected friend and two of the others.
    auto group = std::make_shared<Group>();
    group->id = QStringLiteral("7f3a9c2e5b1d4f60a8c3e2d1b0a9f8e7");
    group->name = QStringLiteral("Phòng Kỹ thuật");
    group->creator = me.id();
    group->members = {
        {me.id(), me.name()}, {lan, friendNode.name()}, {ids[0], names[0]}, {ids[1], names[1]}};
    group->version = 1;
    group->by = me.id();
    me.store->groups.insert(group->id, group);
    out.groupChat = group->conversationId();
    ChatItem created = seedItem(out.groupChat, t0 - 3600 * 1000, true,
                                QStringLiteral("Bạn đã tạo nhóm \"Phòng Kỹ thuật\""));
    created.system = true;
    me.addItem(created);
    ChatItem g1 = seedItem(out.groupChat, t0 + 10 * minute, false,
                           QStringLiteral("Máy in tầng 2 lại kẹt giấy rồi mọi người ơi."));
    // Incoming group items carry an author, so each one is tied to a member.
    g1.author = ids[0];
    me.addItem(g1);
    ChatItem g2 =
        seedItem(out.groupChat, t0 + 11 * minute, false, QStringLiteral("Ai rảnh xem giúp với."));
    g2.author = ids[0];
    me.addItem(g2);
    ChatItem g3 = seedItem(out.groupChat, t0 + 13 * minute, false,
                           QStringLiteral("Để mình qua xem, 5 phút nữa nhé."));
    g3.author = lan;
    me.addItem(g3);
    me.addItem(seedItem(out.groupChat, t0 + 15 * minute, true, QStringLiteral("Cảm ơn anh Minh!")));
    ChatItem g4 = seedFile(out.groupChat, t0 + 16 * minute, false,
                           QStringLiteral("huong-dan-may-in.pdf"), 356'000, FileState::offered);
    g4.author = ids[1];
    me.addItem(g4);
    // The group shows one unread item and is pinned. The pin goes through setPinned, which is
    // passed to run().
    me.unreadCounts[out.groupChat] = 1;
    run(me.setPinned(out.groupChat, true));
    return out;
}

}  // namespace velorin::testing
