// The desktop program's screens on the offscreen platform, over real nodes: the wide and
// narrow layouts, the composer's keys, the home page's shortcuts, dropped files, the left-group
// notice, the stranger banner, the group dialogs, "Đánh dấu chưa đọc" on the open conversation, and
// notification texts.

#include "app_harness.h"
#include "app_seed.h"
#include "node_fixture.h"

#include <QApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

// Links the statically built QML module so that its types load without a plugin on disk.
Q_IMPORT_QML_PLUGIN(VelorinPlugin)

using namespace velorin;
using namespace velorin::testing;
using namespace velorin::ui;

namespace {

// Runs the event loop for at least ms milliseconds, so animations, bindings and deleteLater()
// calls finish before the scene is read.
void settle(int ms = 50) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() does not run deferred deletes, so they are sent explicitly. Otherwise
        // deleted pages would linger in findChildren() results.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Calls the home page's QML open() with the conversation id and a flag for opening beside the
// sidebar, then lets the scene settle.
void open(AppHarness& app, const QString& id, bool wide) {
    QMetaObject::invokeMethod(app.find(QStringLiteral("homePage")), "open", Q_ARG(QVariant, id),
                              Q_ARG(QVariant, wide));
    settle();
}

// The visible chat view (the newest one when a page was pushed).
QQuickItem* chatView(AppHarness& app) {
    QQuickItem* found = nullptr;
    for (QQuickItem* item : app.window->findChildren<QQuickItem*>(QStringLiteral("chatView"))) {
        // A zero width excludes views that exist but have not been laid out.
        if (item->isVisible() && item->width() > 0)
            found = item;
    }
    return found;
}

// Returns null when the root is null, so lookups can be chained.
QQuickItem* inside(QQuickItem* root, const QString& name) {
    return root ? root->findChild<QQuickItem*>(name) : nullptr;
}

// Types text the way a keyboard does, one character at a time.
void typeText(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        // A space is sent with its key code. Other characters are sent with key 0 and the
        // character as text, which is what the text fields read.
        QKeyEvent press(QEvent::KeyPress, c == QLatin1Char(' ') ? Qt::Key_Space : 0, Qt::NoModifier,
                        QString(c));
        QKeyEvent release(QEvent::KeyRelease, c == QLatin1Char(' ') ? Qt::Key_Space : 0,
                          Qt::NoModifier, QString(c));
        // Both events go to the window, so the item with active focus receives them.
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
}

// Clicks with the mouse at the item's centre, so that a covered, disabled or hidden item
// misses the click as it would for the user.
void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
    QVERIFY(item);
    QVERIFY(item->isVisible());
    // Pages slide and dialogs grow in: wait until the item has stood still for 150 ms.
    const auto centreOf = [item] {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    };
    QPointF centre = centreOf();
    QElapsedTimer still;
    still.start();
    // Up to 200 polls of at least 20 ms each, so the wait gives up after a few seconds at most. It
    // stops as soon as the centre has not moved for 150 ms.
    for (int i = 0; i < 200 && still.elapsed() < 150; ++i) {
        settle(20);
        const QPointF now = centreOf();
        if (now != centre)
            still.restart();
        centre = now;
    }
    // The click goes to the window at the scene point, so whatever is on top at that point
    // receives it.
    QTest::mouseClick(item->window(), button, Qt::NoModifier, centre.toPoint());
    settle();
}

// Already welcomed: no welcome dialog covers the window.
void welcomed(ChatNode& node) {
    node.settings.onboarded = true;
}

void resize(AppHarness& app, int width) {
    // The height is always 720, so only the width decides between the wide and narrow layouts.
    app.window->resize(width, 720);
    app.window->show();
    settle();
}

}  // namespace

class AppScreensTest : public QObject {
    Q_OBJECT

private slots:
    void wideAndNarrowLayouts() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        const QString peer = QStringLiteral("ab").repeated(20);
        me.addContact(peer, QStringLiteral("Bình"));
        welcomed(me);
        AppHarness app(&me);
        QVERIFY(app.window);
        QQuickItem* home = app.find(QStringLiteral("homePage"));

        // 719 is just below the wide width: the home page is narrow, and a conversation opens as a
        // full-width page.
        resize(app, 719);
        QVERIFY(!home->property("wide").toBool());
        open(app, peer, false);
        QQuickItem* page = chatView(app);
        QVERIFY(page);
        QVERIFY(page->property("asPage").toBool());
        QCOMPARE(page->width(), 719.0);
        // Opening as a page leaves the sidebar with no selected conversation.
        QVERIFY(home->property("selectedConversation").toString().isEmpty());
        click(inside(page, QStringLiteral("backButton")));
        // After back, the pushed page is gone and no visible chat view remains.
        QVERIFY(spinUntil([&] { return !chatView(app); }));

        // Wide: a click on the tile opens the chat beside the sidebar.
        resize(app, 720);
        // One more pixel, at 720, switches the layout to wide.
        QVERIFY(home->property("wide").toBool());
        click(app.item(QStringLiteral("tile_") + peer));
        QCOMPARE(home->property("selectedConversation").toString(), peer);
        QQuickItem* beside = chatView(app);
        QVERIFY(beside);
        QVERIFY(!beside->property("asPage").toBool());
        // Beside the sidebar, the chat view takes the window width less 321 pixels.
        QCOMPARE(beside->width(), 720.0 - 321);
    }

    void composerKeys() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& friendNode = f.add(QStringLiteral("friend"));
        NodeFixture::connect(me, friendNode);
        welcomed(me);
        AppHarness app(&me);
        resize(app, 1000);
        open(app, friendNode.id(), true);
        QQuickItem* view = chatView(app);
        QQuickItem* field = inside(view, QStringLiteral("composerField"));
        QVERIFY(field);
        // The field must hold active focus for the keys sent to the window to reach it.
        field->forceActiveFocus();
        QVERIFY(field->hasActiveFocus());

        // Shift+Enter breaks the line; Enter sends the trimmed text.
        typeText(app.window, QStringLiteral("  xin"));
        QTest::keyClick(app.window, Qt::Key_Return, Qt::ShiftModifier);
        typeText(app.window, QStringLiteral("chào  "));
        // Shift+Enter put a line break in the field, and the spaces at both ends are still in the
        // field.
        QCOMPARE(field->property("text").toString(), QStringLiteral("  xin\nchào  "));
        QTest::keyClick(app.window, Qt::Key_Return);
        QVERIFY(spinUntil([&] { return friendNode.messages(me.id()).size() == 1; }));
        // The received text is trimmed at both ends, while the inner line break stays.
        QCOMPARE(friendNode.messages(me.id()).first().text.value_or(QString()),
                 QStringLiteral("xin\nchào"));
        // After sending, the field is emptied and keeps focus for the next message.
        QCOMPARE(field->property("text").toString(), QString());
        QVERIFY(field->hasActiveFocus());

        // Only spaces and line breaks: nothing is sent and the field keeps them.
        typeText(app.window, QStringLiteral("   "));
        QTest::keyClick(app.window, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClick(app.window, Qt::Key_Return);
        // 200 ms gives a send, if one happened, time to show before the count is checked.
        settle(200);
        QCOMPARE(me.messages(friendNode.id()).size(), 1);
        QCOMPARE(field->property("text").toString(), QStringLiteral("   \n"));

        // The send button sends the field's text as Enter does.
        typeText(app.window, QStringLiteral("nút gửi"));
        click(inside(view, QStringLiteral("sendButton")));
        QVERIFY(spinUntil([&] { return friendNode.messages(me.id()).size() == 2; }));
        QCOMPARE(friendNode.messages(me.id()).last().text.value_or(QString()),
                 QStringLiteral("nút gửi"));
    }

    void groupComposerSendsToTheGroup() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& friendNode = f.add(QStringLiteral("friend"));
        NodeFixture::connect(me, friendNode);
        const std::shared_ptr<const Group> group =
            run(me.createGroup(QStringLiteral("Kỹ thuật"), {friendNode.id()}));
        QVERIFY(group);
        QVERIFY(spinUntil([&] { return friendNode.group(group->id) != nullptr; }));
        AppHarness app(&me);
        resize(app, 1000);
        open(app, group->conversationId(), true);
        QQuickItem* view = chatView(app);
        // The header reports two members with one online, matching the creator plus the connected
        // friend.
        QCOMPARE(inside(view, QStringLiteral("headerStatus"))->property("text").toString(),
                 QStringLiteral("2 thành viên, 1 người đang trực tuyến"));
        QVERIFY(inside(view, QStringLiteral("groupMenuButton"))->isVisible());
        QQuickItem* field = inside(view, QStringLiteral("composerField"));
        field->forceActiveFocus();
        typeText(app.window, QStringLiteral("chào nhóm"));
        QTest::keyClick(app.window, Qt::Key_Return);
        // The friend's copy of the group conversation has to contain the text, which shows it
        // travelled to the group member.
        QVERIFY(spinUntil([&] {
            for (const ChatItem& item : friendNode.messages(group->conversationId())) {
                if (item.text == QStringLiteral("chào nhóm"))
                    return true;
            }
            return false;
        }));
        // After leaving, the composer gives way to the notice and the menu goes.
        run(me.leaveGroup(group->id));
        // notify() is called so that the views pick up the state after leaving.
        me.notify();
        QVERIFY(spinUntil(
            [&] { return inside(chatView(app), QStringLiteral("leftGroupNotice"))->isVisible(); }));
        QVERIFY(!inside(chatView(app), QStringLiteral("groupMenuButton"))->isVisible());
    }

    // The sidebar's "Tạo nhóm" opens the picker; "Tạo nhóm" waits for a name and a ticked person,
    // and the group it makes reaches the other node and opens beside the sidebar.
    void createGroupDialog() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& friendNode = f.add(QStringLiteral("friend"));
        NodeFixture::connect(me, friendNode);
        // A contact that is never connected. The test uses it to check the picker's search and
        // that an unticked person stays out of the group.
        const QString stranger = QStringLiteral("ab").repeated(20);
        me.addContact(stranger, QStringLiteral("Bình Trần"));
        welcomed(me);
        AppHarness app(&me);
        resize(app, 1000);

        // Lower-casing is the only folding of the search text.
        auto ids = [](const QVariantList& rows) {
            QStringList out;
            for (const QVariant& row : rows)
                out << row.toMap().value(QStringLiteral("id")).toString();
            return out;
        };
        // The first argument lists ids to leave out, and the second is the query. The upper-case
        // query matches the contact's marked name.
        QCOMPARE(ids(app.session->pickCandidates({}, QStringLiteral("BÌNH"))),
                 QStringList{stranger});
        QVERIFY(ids(app.session->pickCandidates({}, QStringLiteral("binh"))).isEmpty());
        // An id passed in the first list is left out of the candidates.
        QVERIFY(!ids(app.session->pickCandidates({stranger}, QString())).contains(stranger));

        click(app.item(QStringLiteral("createGroupButton")));
        // 300 ms lets the dialog finish opening before its items are looked up.
        settle(300);
        QQuickItem* confirm = app.item(QStringLiteral("pickConfirm"));
        QVERIFY(confirm);
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Tạo nhóm"));
        // Confirm is disabled with no name and no one ticked, and it stays disabled when only a
        // name is typed.
        QVERIFY(!confirm->isEnabled());
        // The name field gets focus when the dialog opens, so the typed keys land there.
        QVERIFY(app.item(QStringLiteral("groupNameField"))->hasActiveFocus());
        typeText(app.window, QStringLiteral("  Kỹ thuật "));
        QVERIFY(!confirm->isEnabled());
        click(app.item(QStringLiteral("pick_") + friendNode.id()));
        // A name plus one ticked person enables confirm, and the counter shows one chosen.
        QVERIFY(confirm->isEnabled());
        QCOMPARE(app.item(QStringLiteral("chosenCount"))->property("text").toString(),
                 QStringLiteral("Đã chọn 1"));
        click(confirm);

        QVERIFY(spinUntil([&] { return friendNode.groups().size() == 1; }));
        const std::shared_ptr<const Group> made = friendNode.groups().first();
        // The spaces typed around the name are trimmed from the stored group name.
        QCOMPARE(made->name, QStringLiteral("Kỹ thuật"));
        QCOMPARE(made->creator, me.id());
        QVERIFY(made->hasMember(friendNode.id()));
        QVERIFY(!made->hasMember(stranger));
        QQuickItem* home = app.find(QStringLiteral("homePage"));
        // After creation, the new group becomes the selected conversation.
        QVERIFY(spinUntil([&] {
            return home->property("selectedConversation").toString() == made->conversationId();
        }));
    }

    // The home page's keys: Ctrl+F puts the caret in the sidebar's search, Ctrl+G opens the
    // group picker.
    void keyboardShortcuts() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        welcomed(me);
        AppHarness app(&me);
        resize(app, 1000);
        // Shortcuts fire only in the active window, so the test waits for activation before
        // sending keys.
        app.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(app.window));
        QQuickItem* search = app.item(QStringLiteral("searchField"));
        QVERIFY(search && !search->hasActiveFocus());
        QTest::keyClick(app.window, Qt::Key_F, Qt::ControlModifier);
        settle();
        QVERIFY(search->hasActiveFocus());
        // No picker is open yet, so finding pickConfirm later shows that Ctrl+G opened it.
        QVERIFY(!app.item(QStringLiteral("pickConfirm")));
        QTest::keyClick(app.window, Qt::Key_G, Qt::ControlModifier);
        settle(300);
        QQuickItem* confirm = app.item(QStringLiteral("pickConfirm"));
        QVERIFY(confirm && confirm->isVisible());
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Tạo nhóm"));
    }

    // The members dialog lists the group sorted by name, lets the creator add a person
    // (who receives the group) and invite another out after confirming.
    void membersDialog() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& friendNode = f.add(QStringLiteral("friend"));
        ChatNode& third = f.add(QStringLiteral("third"));
        NodeFixture::connect(me, friendNode);
        NodeFixture::connect(me, third);
        const std::shared_ptr<const Group> group =
            run(me.createGroup(QStringLiteral("Kế toán"), {friendNode.id()}));
        QVERIFY(group);
        QVERIFY(spinUntil([&] { return friendNode.group(group->id) != nullptr; }));
        welcomed(me);
        AppHarness app(&me);
        resize(app, 1000);
        open(app, group->conversationId(), true);
        QQuickItem* membersButton = inside(chatView(app), QStringLiteral("membersButton"));
        QVERIFY(membersButton && membersButton->isVisible());
        click(membersButton);
        QObject* dialog = app.window->findChild<QObject*>(QStringLiteral("membersDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Thành viên (2)"));
        // Both lists are sorted before comparing, so the check does not rely on the order the
        // dialog shows.
        QStringList names;
        for (QQuickItem* item : app.items(QStringLiteral("memberName")))
            names << item->property("text").toString();
        names.sort();
        // This node's own entry carries the " (bạn)" suffix after its name.
        QStringList expected{me.memberName(me.id()) + QStringLiteral(" (bạn)"),
                             me.memberName(friendNode.id())};
        expected.sort();
        QCOMPARE(names, expected);
        // The creator sees a remove button for the friend but none for themself.
        QVERIFY(app.item(QStringLiteral("remove_") + friendNode.id())->isVisible());
        QVERIFY(!app.item(QStringLiteral("remove_") + me.id())->isVisible());

        // Adding: the picker offers only people outside the group.
        click(app.item(QStringLiteral("addMembersButton")));
        settle(300);
        QQuickItem* confirm = app.item(QStringLiteral("pickConfirm"));
        QVERIFY(confirm);
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Thêm"));
        // The friend is already a member, so the picker has no entry for them.
        QVERIFY(!app.item(QStringLiteral("pick_") + friendNode.id()));
        click(app.item(QStringLiteral("pick_") + third.id()));
        click(confirm);
        // The third node has to receive the group with both itself and the friend listed as
        // members.
        QVERIFY(spinUntil([&] {
            const auto got = third.group(group->id);
            return got && got->hasMember(third.id()) && got->hasMember(friendNode.id());
        }));
        QVERIFY(spinUntil([&] {
            return dialog->property("title").toString() == QStringLiteral("Thành viên (3)");
        }));

        // Inviting out asks first; on yes the friend leaves the stored group.
        click(app.item(QStringLiteral("remove_") + friendNode.id()));
        settle(300);
        QObject* ask = app.window->findChild<QObject*>(QStringLiteral("confirmDialog"));
        QVERIFY(ask);
        // The question quotes the friend's member name and the group's name.
        QCOMPARE(ask->property("message").toString(), QStringLiteral("Mời ") +
                                                          me.memberName(friendNode.id()) +
                                                          QStringLiteral(" ra khỏi \"Kế toán\"?"));
        click(app.item(QStringLiteral("confirmButton")));
        // Only after confirming does the friend drop out of the group as stored on this node, and
        // the title returns to a count of 2.
        QVERIFY(spinUntil([&] { return !me.group(group->id)->hasMember(friendNode.id()); }));
        QVERIFY(spinUntil([&] {
            return dialog->property("title").toString() == QStringLiteral("Thành viên (2)");
        }));
    }

    void droppedFolderAndTwoFiles() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        ChatNode& friendNode = f.add(QStringLiteral("friend"));
        NodeFixture::connect(me, friendNode);
        AppHarness app(&me);
        resize(app, 1000);
        open(app, friendNode.id(), true);
        const QString folder = f.dir.filePath(QStringLiteral("folder"));
        QDir().mkpath(folder);
        // The names are in reverse alphabetical order, so the check shows that sending follows the
        // dropped order and not the names.
        QStringList names = {QStringLiteral("b-second.txt"), QStringLiteral("a-first.txt")};
        // The folder comes first in the dropped list. Only the two files become messages, as the
        // count of 2 shows.
        QVariantList urls{QUrl::fromLocalFile(folder)};
        for (const QString& name : names) {
            QFile file(f.dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("data");
            urls << QUrl::fromLocalFile(file.fileName());
        }
        QMetaObject::invokeMethod(chatView(app), "sendFiles", Q_ARG(QVariant, urls));
        QVERIFY(spinUntil([&] { return me.messages(friendNode.id()).size() == 2; }));
        const QList<ChatItem> sent = me.messages(friendNode.id());
        QCOMPARE(sent[0].file->name, names[0]);
        QCOMPARE(sent[1].file->name, names[1]);
    }

    // A saved picture shows scaled into 320 × 320 with rounded corners (the corner shows the
    // list behind it); one that cannot be decoded says so.
    void picturePreviews() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        welcomed(me);
        const QString peer = QStringLiteral("ab").repeated(20);
        me.addContact(peer, QStringLiteral("Bình"));
        // Writes a real image under the fixture folder and returns its path. The broken file sits
        // in the same folder.
        const QString good = writeSamplePicture(f.dir.filePath(QStringLiteral("pictures")));
        const QString broken = f.dir.filePath(QStringLiteral("pictures/hong.png"));
        QFile bad(broken);
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("not a picture");
        bad.close();
        // Both items are stored as finished incoming files with a saved path. The broken file's
        // size of 13 is the length of the text written into it.
        me.addItem(seedFile(peer, Clock::ms() - 2000, false, QStringLiteral("anh.png"),
                            QFileInfo(good).size(), FileState::done, good));
        me.addItem(seedFile(peer, Clock::ms() - 1000, false, QStringLiteral("hong.png"), 13,
                            FileState::done, broken));
        AppHarness app(&me);
        resize(app, 1000);
        open(app, peer, true);
        QQuickItem* shown = nullptr;
        QQuickItem* failed = nullptr;
        QVERIFY(spinUntil([&] {
            for (QQuickItem* item : app.items(QStringLiteral("previewImage"))) {
                const int status = item->property("status").toInt();
                // Image status 1 is Ready and 3 is Error in QML Image's status values.
                if (status == 1)
                    shown = item;
                else if (status == 3)
                    failed = item;
            }
            return shown && failed;
        }));
        // The sample picture is scaled into the 320×320 box with its proportions kept, which gives
        // 320×213.
        QCOMPARE(QSizeF(shown->width(), shown->height()), QSizeF(320, 213));
        QVERIFY(failed->parentItem()
                    ->findChild<QQuickItem*>(QStringLiteral("previewError"))
                    ->isVisible());
        // 200 ms lets the frame render before it is grabbed.
        settle(200);
        const QImage frame = app.window->grabWindow();
        // Point (1,1) lies inside the rounded corner, where the canvas shows through. Point
        // (12,12) is past the rounding and shows the picture.
        const QPoint corner = shown->mapToScene(QPointF(1, 1)).toPoint();
        const QPoint inside = shown->mapToScene(QPointF(12, 12)).toPoint();
        const QColor canvas = Theme::instance()->canvas();
        QCOMPARE(frame.pixelColor(corner), canvas);
        QVERIFY(frame.pixelColor(inside) != canvas);
    }

    void leftGroupAndStranger() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        // A group put straight into the store whose only member is its creator. This node is not a
        // member, which the view treats as having left.
        auto group = std::make_shared<Group>();
        group->id = QStringLiteral("0123456789abcdef0123456789abcdef");
        group->name = QStringLiteral("Kế toán");
        group->creator = QStringLiteral("aa").repeated(20);
        group->members = {{group->creator, QStringLiteral("Trưởng")}};
        me.store->groups.insert(group->id, group);
        const QString stranger = QStringLiteral("cd").repeated(20);
        // A message from an id that is not among the contacts makes a stranger conversation.
        me.addItem(textItem(stranger, Clock::ms(), QStringLiteral("Xin chào")));

        AppHarness app(&me);
        resize(app, 1000);
        open(app, group->conversationId(), true);
        QQuickItem* view = chatView(app);
        QVERIFY(!inside(view, QStringLiteral("composer"))->isVisible());
        QVERIFY(inside(view, QStringLiteral("leftGroupNotice"))->isVisible());
        // Dropping files is disabled in a group this node is not in.
        QVERIFY(!inside(view, QStringLiteral("dropArea"))->isEnabled());

        // 519 and 520 sit on either side of the banner's narrow width.
        for (const int width : {519, 520}) {
            resize(app, width);
            open(app, stranger, false);
            QQuickItem* banner = inside(chatView(app), QStringLiteral("strangerBanner"));
            QVERIFY(banner && banner->isVisible());
            QCOMPARE(banner->property("narrow").toBool(), width < 520);
            QQuickItem* block = inside(banner, QStringLiteral("blockButton"));
            // The banner's second child item is taken as the column that holds its text.
            QQuickItem* textColumn = block->parentItem()->childItems().at(1);
            // Stacked: the button sits below the text; one row: beside it.
            if (width < 520)
                QVERIFY(block->y() >= textColumn->y() + textColumn->height());
            else
                QVERIFY(block->x() >= textColumn->x() + textColumn->width());
        }
        // Adding the person as a contact removes the banner at the next change.
        me.addContact(stranger, QStringLiteral("Khách"));
        // notify() is called so the open view sees that the person is now a contact.
        me.notify();
        QVERIFY(spinUntil(
            [&] { return !inside(chatView(app), QStringLiteral("strangerBanner"))->isVisible(); }));
    }

    void markUnreadClosesTheOpenConversation() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        const QString peer = QStringLiteral("ef").repeated(20);
        me.addItem(textItem(peer, Clock::ms(), QStringLiteral("một")));
        me.addContact(peer, QStringLiteral("Hà"));
        welcomed(me);
        AppHarness app(&me);
        resize(app, 1000);
        QQuickItem* home = app.find(QStringLiteral("homePage"));
        open(app, peer, true);
        // Opening the conversation marks it read.
        QCOMPARE(me.unread(peer), 0);
        // A right click on the tile opens its menu.
        click(app.item(QStringLiteral("tile_") + peer), Qt::RightButton);
        settle(300);
        click(app.item(QStringLiteral("unreadItem")));
        settle(200);
        // Marking it unread both clears the selection and raises the unread count above zero.
        QVERIFY(home->property("selectedConversation").toString().isEmpty());
        QVERIFY(me.unread(peer) > 0);
    }

    void notificationTexts() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        const QString peer = QStringLiteral("ab").repeated(20);
        me.addContact(peer, QStringLiteral("Lan"));
        // 500 characters are cut to 200 followed by an ellipsis.
        ChatItem item = textItem(peer, Clock::ms(), QString(500, QLatin1Char('a')));
        NotificationText text = notificationFor(me, item);
        QCOMPARE(text.title, QStringLiteral("Lan"));
        QCOMPARE(text.body, QString(200, QLatin1Char('a')) + QStringLiteral("…"));
        item.text.reset();
        item.file = FileInfo{QStringLiteral("a.pdf"), 1, {}, {}, FileState::offered, 0};
        // For a file offer, the body gives the file name instead of text.
        QCOMPARE(notificationFor(me, item).body, QStringLiteral("📎 Muốn gửi file a.pdf"));
        item.peer = QStringLiteral("cd").repeated(20);
        // A sender who is not a contact gets a generic title.
        QCOMPARE(notificationFor(me, item).title, QStringLiteral("Tin nhắn mới"));
        // A group conversation id that the node does not know gets the generic group title. The
        // body is prefixed with the author's contact name.
        ChatItem inGroup = textItem(QStringLiteral("g_unknown"), Clock::ms(), QStringLiteral("hi"));
        inGroup.author = peer;
        text = notificationFor(me, inGroup);
        QCOMPARE(text.title, QStringLiteral("Nhóm"));
        QCOMPARE(text.body, QStringLiteral("Lan: hi"));
    }

    void badgeInTitle() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        AppHarness app(&me);
        QCOMPARE(app.window->title(), QStringLiteral("Velorin"));
        const QString peer = QStringLiteral("ab").repeated(20);
        me.addItem(textItem(peer, Clock::ms(), QStringLiteral("x")));
        // The unread count is set directly and updateBadge() is called by hand, so the title
        // reflects exactly this total of 3.
        me.unreadCounts[peer] = 3;
        app.shell->updateBadge();
        // The total unread count appears in brackets before the program name.
        QCOMPARE(app.window->title(), QStringLiteral("(3) Velorin"));
        // An unchanged total leaves the window alone.
        app.window->setTitle(QStringLiteral("untouched"));
        // The title is written only when the total changes, so the title set by hand survives.
        app.shell->updateBadge();
        QCOMPARE(app.window->title(), QStringLiteral("untouched"));
    }

    void welcomeUntilNamed() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        // Naming the node does not by itself mark it onboarded, so the welcome dialog is expected.
        run(me.rename(QStringLiteral("Chị Hoa - Kế toán")));
        QVERIFY(!me.settings.onboarded);
        AppHarness app(&me);
        resize(app, 1000);
        settle(300);
        QObject* welcome = nullptr;
        QVERIFY(spinUntil([&] {
            welcome = app.find<QObject>(QStringLiteral("welcomeDialog"));
            return welcome && welcome->property("visible").toBool();
        }));
        // "Để sau": the own name is not the machine's, so the welcome does not come back.
        settle(300);
        // Another 300 ms lets the dialog finish opening before the click.
        click(app.item(QStringLiteral("laterButton")));
        QVERIFY(spinUntil([&] { return me.settings.onboarded; }));
    }

    void quitStopsTheNodeOnce() {
        NodeFixture f;
        ChatNode& me = f.add(QStringLiteral("me"));
        AppHarness app(&me);
        resize(app, 800);
        QSignalSpy finished(app.shell.get(), &DesktopShell::quitFinished);
        app.shell->quit();
        app.shell->quit();  // a second request while the first waits does nothing
        // quitFinished has to come within 10 s. By then the node is stopped and the window hidden.
        QVERIFY(finished.wait(10000));
        QVERIFY(me.stopped);
        QVERIFY(!app.window->isVisible());
        // Waiting a little longer shows that the second quit() emitted no second quitFinished.
        settle(100);
        QCOMPARE(finished.count(), 1);
    }

    void startupErrorScreen() {
        // With no node and an error text, the harness shows the startup error screen. The
        // address-in-use error leads to the already-running advice.
        AppHarness app(nullptr, QStringLiteral("SocketException: Address already in use"));
        QVERIFY(app.window);
        QQuickItem* advice = app.find(QStringLiteral("advice"));
        QVERIFY(advice);
        QVERIFY(advice->property("text").toString().startsWith(
            QStringLiteral("Velorin đang chạy sẵn trên máy này.")));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_screens.moc"
