// Signed group documents and group messages: building, signing, verifying, and the rule
// that decides whether a received document may replace the stored one.

#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/crypto.h"

#include <QTest>

#include <algorithm>

using namespace velorin;

// Lets Json values be stored in QTest data columns, as messageParseErrors_data does.
Q_DECLARE_METATYPE(velorin::Json)

namespace {

const QString gid = QStringLiteral("123e4567-e89b-42d3-a456-426614174000");

std::shared_ptr<Identity> person(const char* name) {
    return Identity::generate(QString::fromLatin1(name));
}

// Member pairs of id and display name, kept in the order given; the tests rely on create to sort
// them.
QList<QPair<QString, QString>> membersOf(std::initializer_list<const Identity*> people) {
    QList<QPair<QString, QString>> members;
    for (const Identity* p : people)
        members.append({p->id(), p->name});
    return members;
}

// The signature covers the UTF-8 bytes of this body text, so tests decode it rather than rebuild
// it.
Json bodyOf(const Envelope& envelope) {
    return decodeJson(envelope.body.toUtf8());
}

// The same envelope with its body replaced and signed again by `signer`.
Envelope resigned(const Envelope& envelope, const Json& body, const Identity& signer,
                  const char* label) {
    Envelope out = envelope;
    out.body = QString::fromUtf8(encodeJson(body));
    // Signs the label bytes followed by the body's UTF-8, the same form checked in
    // createdDocumentHasTheWireFormAndVerifies. pub is replaced as well, so the envelope names the
    // new signer.
    out.sig = crypto::base64Encode(signer.sign(QByteArray(label) + out.body.toUtf8()));
    out.pub = crypto::base64Encode(signer.publicKey());
    return out;
}

}  // namespace

class TestGroupsDocuments : public QObject {
    Q_OBJECT

    ManualClock clock{1'700'000'000'000};
    // Declared after clock so the clock exists when it is installed. From then on every created
    // document and message carries ts 1,700,000,000,000.
    ScopedClock scoped{clock};

private slots:
    void createdDocumentHasTheWireFormAndVerifies() {
        auto alice = person("Alice");
        auto bob = person("Bob");
        auto carol = person("Carol");
        // The extra member, with an id of 40 f's and no name, shows how a nameless member is
        // written. The padded name shows the body keeps the text as supplied, while g.name is
        // cleaned.
        const Group g =
            Group::create(*alice, alice->id(), gid,
                          membersOf({carol.get(), alice.get(), bob.get()}) +
                              QList<QPair<QString, QString>>{{QString(40, 'f'), QString()}},
                          QStringLiteral("  Kế toán "), 7);
        const Json body = bodyOf(g.envelope);
        QStringList keys;
        for (auto it = body.begin(); it != body.end(); ++it)
            keys.append(QString::fromStdString(it.key()));
        QCOMPARE(keys, QStringList({"id", "name", "creator", "members", "version", "by", "ts"}));
        QVERIFY(body["name"] == Json("  Kế toán "));  // written as supplied
        QCOMPARE(g.name, QStringLiteral("Kế toán"));  // shown cleaned
        QVERIFY(body["version"] == Json(7));
        QVERIFY(body["ts"] == Json(1'700'000'000'000LL));
        QCOMPARE(g.by, alice->id());
        // Members sorted by id, "name" null when there is none.
        QStringList ids;
        for (const Json& m : body["members"]) {
            ids.append(QString::fromStdString(m["id"].get<std::string>()));
            // Within each member entry, id is the first key.
            QVERIFY(m.begin().key() == "id");
        }
        QStringList sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(ids, sorted);
        // Index 3 is the nameless member, so its id sorted after the three generated ids.
        QVERIFY(body["members"][3]["name"].is_null());
        // The conversation id is the group id prefixed with g_.
        QCOMPARE(g.conversationId(), QStringLiteral("g_") + gid);

        // The signature covers the label and the body exactly as stored.
        QVERIFY(Identity::verify(QByteArray("velorin-group-v1\n") + g.envelope.body.toUtf8(),
                                 *crypto::base64Decode(g.envelope.sig.toLatin1()),
                                 alice->publicKey()));
        // verify parses the body and checks the signature; it returns nullopt when either fails.
        const std::optional<Group> checked = Group::verify(g.envelope);
        QVERIFY(checked);
        QCOMPARE(checked->members, g.members);
    }

    // create applies the parser's limits and throws the same FormatError texts. 513 members are
    // refused and 512 pass. An id not in id form is refused. Version 2147483649 is refused while
    // 2147483648 (2^31) passes, even with an empty member list.
    void createRefusesWhatParseRefuses() {
        auto alice = person("Alice");
        QList<QPair<QString, QString>> many;
        for (int i = 0; i < 513; ++i)
            many.append({QStringLiteral("%1").arg(i, 40, 10, QLatin1Char('0')), QString()});
        // Returns the FormatError text, or an empty string when create succeeds; any other
        // exception type would escape the test.
        auto failure = [&](const QList<QPair<QString, QString>>& members, qint64 version) {
            try {
                Group::create(*alice, alice->id(), gid, members, "x", version);
            } catch (const FormatError& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        };
        QCOMPARE(failure(many, 1), QStringLiteral("Malformed group"));
        QCOMPARE(failure(many.mid(0, 512), 1), QString());
        QCOMPARE(failure({{"not-an-id", "x"}}, 1), QStringLiteral("Bad group member"));
        QCOMPARE(failure({}, 2147483649LL), QStringLiteral("Bad group version"));
        QCOMPARE(failure({}, 2147483648LL), QString());
    }

    // Each row tampers with a valid one-member document in one way, and each must make verify
    // return nothing.
    void verifyRefusesForgeries_data() {
        QTest::addColumn<int>("forgery");
        QTest::newRow("body changed after signing") << 0;
        QTest::newRow("pub of another key, signature valid for it") << 1;
        QTest::newRow("signature not base64") << 2;
        QTest::newRow("pub too short") << 3;
        QTest::newRow("signed with the message label") << 4;
        QTest::newRow("body not json") << 5;
    }

    void verifyRefusesForgeries() {
        QFETCH(int, forgery);
        auto alice = person("Alice");
        auto mallory = person("Mallory");
        const Group g = Group::create(*alice, alice->id(), gid, membersOf({alice.get()}), "G", 1);
        Envelope e = g.envelope;
        Json body = bodyOf(e);
        switch (forgery) {
            case 0:
                body["name"] = "Khác";
                e.body = QString::fromUtf8(encodeJson(body));
                break;
            case 1:
                // Mallory signs a document claiming to be by Alice.
                e = resigned(e, body, *mallory, groupLabel);
                break;
            case 2:
                e.sig = QStringLiteral("***");
                break;
            case 3:
                // 31 bytes, shorter than the key length verify accepts.
                e.pub = crypto::base64Encode(QByteArray(31, 'x'));
                break;
            case 4:
                // The signature is by the real author and valid, but it is made over the
                // group-message label, so it does not verify as a group document.
                e = resigned(e, body, *alice, groupMessageLabel);
                break;
            case 5:
                e.body = QStringLiteral("{");
                break;
        }
        QVERIFY(!Group::verify(e));
    }

    // A candidate of the same version wins only when its signer id is greater. A higher version
    // wins by a gap of at most 16. A gap of 17, or any lower version, loses.
    void canApply_data() {
        QTest::addColumn<QString>("candidateSigner");  // a, b, c
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("expected");
        // Stored: version 5 signed by b.
        QTest::newRow("same version, smaller signer") << "a" << qint64(5) << false;
        QTest::newRow("same version, same signer") << "b" << qint64(5) << false;
        QTest::newRow("same version, greater signer") << "c" << qint64(5) << true;
        // 21 is 5 + 16, the largest jump accepted; 22 is one past it.
        QTest::newRow("16 above") << "a" << qint64(21) << true;
        QTest::newRow("17 above") << "a" << qint64(22) << false;
        QTest::newRow("lower") << "c" << qint64(4) << false;
    }

    void canApply() {
        QFETCH(QString, candidateSigner);
        QFETCH(qint64, version);
        QFETCH(bool, expected);
        // Three members whose ids sort a < b < c.
        std::vector<std::shared_ptr<Identity>> people{person("1"), person("2"), person("3")};
        // Sorting by id makes indices 0, 1 and 2 the a, b and c of the data rows.
        std::sort(people.begin(), people.end(),
                  [](const auto& x, const auto& y) { return x->id() < y->id(); });
        const auto members = membersOf({people[0].get(), people[1].get(), people[2].get()});
        // people[0] is the creator in both documents and all three are members, so only version
        // and signer decide.
        const Group stored = Group::create(*people[1], people[0]->id(), gid, members, "G", 5);
        const int signer = candidateSigner == "a" ? 0 : candidateSigner == "b" ? 1 : 2;
        const Group candidate =
            Group::create(*people[signer], people[0]->id(), gid, members, "H", version);
        // The third argument is this node's id.
        QCOMPARE(Group::canApply(&stored, candidate, people[0]->id()), expected);
    }

    void canApplyMembershipRules() {
        auto creator = person("creator");
        auto m = person("m");
        auto other = person("other");
        auto outsider = person("outsider");
        const auto all = membersOf({creator.get(), m.get(), other.get()});
        const QString me = creator->id();
        // The stored version is 3, so each candidate at version 4 passes the version rule and only
        // membership decides.
        const Group stored = Group::create(*creator, creator->id(), gid, all, "G", 3);

        // Nothing stored: only when both this node and the signer are members.
        QVERIFY(Group::canApply(nullptr, stored, other->id()));
        QVERIFY(!Group::canApply(nullptr, stored, outsider->id()));
        const Group signedByOutsider = Group::create(*outsider, creator->id(), gid, all, "G", 1);
        QVERIFY(!Group::canApply(nullptr, signedByOutsider, me));

        const auto withoutOther = membersOf({creator.get(), m.get()});
        const auto withoutM = membersOf({creator.get(), other.get()});
        // A member other than the creator may not drop someone else ...
        QVERIFY(!Group::canApply(&stored,
                                 Group::create(*m, creator->id(), gid, withoutOther, "G", 4), me));
        // ... the creator may ...
        QVERIFY(Group::canApply(
            &stored, Group::create(*creator, creator->id(), gid, withoutOther, "G", 4), me));
        // ... and a member may drop itself.
        QVERIFY(
            Group::canApply(&stored, Group::create(*m, creator->id(), gid, withoutM, "G", 4), me));
        // Adding is open to every member; a non-member may not sign.
        const auto grown = all + membersOf({outsider.get()});
        QVERIFY(Group::canApply(&stored, Group::create(*m, creator->id(), gid, grown, "G", 4), me));
        QVERIFY(!Group::canApply(&stored,
                                 Group::create(*outsider, creator->id(), gid, grown, "G", 4), me));
        // Another creator or another group is never a replacement.
        QVERIFY(!Group::canApply(&stored, Group::create(*m, m->id(), gid, all, "G", 4), me));
        QVERIFY(!Group::canApply(&stored, Group::create(*m, creator->id(), newUuid(), all, "G", 4),
                                 me));
    }

    void messageWireFormAndVerify() {
        auto alice = person("Alice");
        const QString id = newUuid();
        // File metadata with name, size and a 64-character sha256 field; the same object must come
        // back from withFile.file.
        const Json file{{"name", "a.txt"}, {"size", 3}, {"sha256", std::string(64, 'a')}};
        const GroupMessage plain = GroupMessage::create(*alice, gid, id, QStringLiteral("Chào"));
        // Same message id as plain, but with empty text and a file.
        const GroupMessage withFile = GroupMessage::create(*alice, gid, id, QString(), file);
        const QString target = newUuid();
        const GroupMessage recall =
            GroupMessage::create(*alice, gid, newUuid(), QString(), file, target);

        auto keysOf = [](const GroupMessage& m) {
            QStringList keys;
            const Json body = bodyOf(m.envelope);
            for (auto it = body.begin(); it != body.end(); ++it)
                keys.append(QString::fromStdString(it.key()));
            return keys;
        };
        // text is always written, even when empty; file and recall appear, in that order, only
        // when given.
        QCOMPARE(keysOf(plain), QStringList({"gid", "id", "author", "ts", "text"}));
        QCOMPARE(keysOf(withFile), QStringList({"gid", "id", "author", "ts", "text", "file"}));
        QCOMPARE(keysOf(recall),
                 QStringList({"gid", "id", "author", "ts", "text", "file", "recall"}));
        QCOMPARE(plain.author, alice->id());
        // ts comes from the manual clock.
        QCOMPARE(plain.time, 1'700'000'000'000LL);
        QCOMPARE(recall.recall, target);
        QVERIFY(withFile.file && *withFile.file == file);

        const std::optional<GroupMessage> checked = GroupMessage::verify(plain.envelope);
        QVERIFY(checked);
        QCOMPARE(checked->text, QStringLiteral("Chào"));
        // A group document's label does not make a message.
        Envelope wrongLabel = resigned(plain.envelope, bodyOf(plain.envelope), *alice, groupLabel);
        QVERIFY(!GroupMessage::verify(wrongLabel));
        // Another key than the author's.
        auto mallory = person("Mallory");
        QVERIFY(!GroupMessage::verify(
            resigned(plain.envelope, bodyOf(plain.envelope), *mallory, groupMessageLabel)));
    }

    // Each row overwrites one key of an otherwise valid body. An empty error means parse must
    // succeed.
    void messageParseErrors_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("error");
        const QString malformed = "Malformed group message";
        // Text is limited to 8192 UTF-16 units: 8193 is refused, 8192 passes.
        QTest::newRow("8193 units") << "text" << Json(std::string(8193, 'x')) << malformed;
        QTest::newRow("text not a string") << "text" << Json(5) << malformed;
        QTest::newRow("gid not a uuid") << "gid" << Json("g") << malformed;
        // Author ids must be lower case: 40 upper-case A's are refused, while the body's 40
        // lower-case a's pass.
        QTest::newRow("author upper case") << "author" << Json(std::string(40, 'A')) << malformed;
        QTest::newRow("ts not integer") << "ts" << Json(1.5) << malformed;
        // Bad recall and file values have their own error texts; null for either counts as absent.
        QTest::newRow("recall x") << "recall" << Json("x") << "Malformed recall";
        QTest::newRow("file a string") << "file" << Json("a.txt") << "Malformed group file";
        QTest::newRow("8192 units") << "text" << Json(std::string(8192, 'x')) << QString();
        QTest::newRow("recall null") << "recall" << Json() << QString();
        QTest::newRow("file null") << "file" << Json() << QString();
    }

    void messageParseErrors() {
        QFETCH(QString, key);
        QFETCH(Json, value);
        QFETCH(QString, error);
        Json body{{"gid", ustr(gid)},
                  {"id", ustr(newUuid())},
                  {"author", std::string(40, 'a')},
                  {"ts", 5},
                  {"text", "x"}};
        body[ustr(key)] = value;
        // Rows with no error still parse with these sig and pub strings, so parse judges only the
        // body.
        const Envelope e{QString::fromUtf8(encodeJson(body)), "c2ln", "cHVi"};
        try {
            GroupMessage::parse(e);
            // Reaching this line means parse succeeded, which is right only for rows whose error
            // is empty.
            QCOMPARE(QString(), error);
        } catch (const FormatError& failure) {
            QCOMPARE(QString::fromUtf8(failure.what()), error);
        }
    }

    void createRefusesTooLongText() {
        auto alice = person("Alice");
        // create enforces the same 8192-unit limit as parse.
        QVERIFY_THROWS_EXCEPTION(
            FormatError,
            GroupMessage::create(*alice, gid, newUuid(), QString(8193, QLatin1Char('x'))));
        // UTF-16 units, not characters: 4096 emoji of two units each fit exactly.
        QString emoji;
        for (int i = 0; i < 4096; ++i)
            emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
        // 4096 × 2 = 8192 units, exactly the limit.
        QCOMPARE(GroupMessage::create(*alice, gid, newUuid(), emoji).text.size(), 8192);
    }
};

// Runs the test object without creating a GUI application.
QTEST_GUILESS_MAIN(TestGroupsDocuments)
#include "test_groups_documents.moc"
