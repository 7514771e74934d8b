// Reading a group document from its envelope (no signature check).

#include "groups.h"
#include "test_support.h"

#include <QTest>

using namespace velorin;

// Registers Json as a Qt metatype so Json values can be stored in QTest data columns, which
// namesAreCleaned_data needs for its name column.
Q_DECLARE_METATYPE(velorin::Json)

namespace {

// Each id is 40 copies of one character. The test expects this to pass as a creator or member id,
// while "creator short" shows that 39 characters fail.
const std::string creator(40, 'c');
const std::string member1(40, '1');
const std::string member2(40, '2');
// A lower-case UUID. The rows "id not a uuid" and "id upper case" expect a non-UUID string and
// this same value in upper case to be refused.
const std::string gid = "123e4567-e89b-42d3-a456-426614174000";

// Every test starts from this body and changes one key of a copy, so a failure points at that key.
// The second member has a null name, which validDocument expects to come back as an empty QString.
Json validBody() {
    return Json{{"id", gid},
                {"name", "Phòng kế toán"},
                {"creator", creator},
                {"members", Json::array({Json{{"id", creator}, {"name", "Chủ"}},
                                         Json{{"id", member1}, {"name", nullptr}}})},
                {"version", 3},
                {"by", creator},
                {"ts", 1700000000000}};
}

// The body text goes in exactly as given, so text that is not JSON can reach the parser too. The
// other two Envelope fields are fixed strings that these tests never vary.
Envelope wrap(const std::string& body) {
    return Envelope{QString::fromStdString(body), QStringLiteral("c2ln"), QStringLiteral("cHVi")};
}

Envelope wrap(const Json& body) {
    return wrap(body.dump());
}

// Builds n members whose ids are i written as 40 lower-case hex digits, so each id is distinct and
// well formed. For example, i = 255 gives 38 zeros followed by "ff". The buffer holds 40 digits
// plus the terminating zero.
Json membersOf(int n) {
    Json members = Json::array();
    for (int i = 0; i < n; ++i) {
        char id[41];
        std::snprintf(id, sizeof id, "%040x", i);
        members.push_back(Json{{"id", id}, {"name", "x"}});
    }
    return members;
}

}  // namespace

class TestGroupsParse : public QObject {
    Q_OBJECT

private slots:
    // Besides the plain fields, this checks that conversationId() is "g_" followed by the id, and
    // that the parsed group keeps its envelope and serialises back to the same JSON as that
    // envelope.
    void validDocument() {
        const Envelope envelope = wrap(validBody());
        const Group g = Group::parse(envelope);
        QCOMPARE(g.id, QString::fromStdString(gid));
        QCOMPARE(g.name, QStringLiteral("Phòng kế toán"));
        QCOMPARE(g.creator, QString::fromStdString(creator));
        QCOMPARE(g.by, QString::fromStdString(creator));
        QCOMPARE(g.version, qint64(3));
        QCOMPARE(g.members.size(), 2);
        QCOMPARE(g.members[0], qMakePair(QString::fromStdString(creator), QStringLiteral("Chủ")));
        QCOMPARE(g.members[1], qMakePair(QString::fromStdString(member1), QString()));
        QVERIFY(g.hasMember(QString::fromStdString(member1)));
        QVERIFY(!g.hasMember(QString::fromStdString(member2)));
        QCOMPARE(g.conversationId(), QStringLiteral("g_") + QString::fromStdString(gid));
        QCOMPARE(g.envelope, envelope);
        QVERIFY(g.toJson() == envelope.toJson());
    }

    // Each row pairs a body with the FormatError text it should raise. An empty text means only
    // the exception type is checked, as for the broken JSON in "not json", whose message is not
    // pinned down.
    void rejected_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        auto with = [](const char* key, const Json& value) {
            Json b = validBody();
            b[key] = value;
            return QString::fromStdString(b.dump());
        };
        auto without = [](const char* key) {
            Json b = validBody();
            b.erase(key);
            return QString::fromStdString(b.dump());
        };
        const QString malformed = "Malformed group";
        const QString badVersion = "Bad group version";
        const QString badMember = "Bad group member";
        QTest::newRow("not json") << "{"
                                  << "";
        QTest::newRow("not an object") << "[1]"
                                       << "Expected a JSON object";
        QTest::newRow("id not a uuid") << with("id", "group-1") << malformed;
        QTest::newRow("id upper case")
            << with("id", "123E4567-E89B-42D3-A456-426614174000") << malformed;
        QTest::newRow("creator short") << with("creator", std::string(39, 'c')) << malformed;
        QTest::newRow("by missing") << without("by") << malformed;
        QTest::newRow("members not array") << with("members", Json::object()) << malformed;
        // 513 is one above the 512 members that accepted_data shows still parse.
        QTest::newRow("513 members") << with("members", membersOf(513)) << malformed;
        QTest::newRow("ts text") << with("ts", "1") << malformed;
        QTest::newRow("ts float") << with("ts", 1.5) << malformed;
        QTest::newRow("ts beyond a date") << with("ts", 8640000000000001LL) << malformed;
        // Together with accepted_data, these rows fix the accepted versions at JSON integers from
        // 1 to 2^31: 0 and 2^31+1 fail, 1 and 2^31 pass, 3.0 fails because it is a float, and an
        // absent version fails too.
        QTest::newRow("version 0") << with("version", 0) << badVersion;
        QTest::newRow("version 2^31+1") << with("version", 2147483649LL) << badVersion;
        QTest::newRow("version 3.0") << with("version", 3.0) << badVersion;
        // The largest unsigned 64-bit value is refused as a bad version rather than being read as
        // some smaller or negative number.
        QTest::newRow("version huge") << with("version", 18446744073709551615ULL) << badVersion;
        QTest::newRow("version missing") << without("version") << badVersion;
        // Member entries have their own error text. An upper-case id, a bare string or an object
        // without an id gives "Bad group member" rather than "Malformed group".
        QTest::newRow("member upper-case id")
            << with("members", Json::array({Json{{"id", std::string(40, 'A')}}})) << badMember;
        QTest::newRow("member not object") << with("members", Json::array({creator})) << badMember;
        QTest::newRow("member without id")
            << with("members", Json::array({Json{{"name", "x"}}})) << badMember;
    }

    // QFAIL is reached only if parse returns normally. An exception other than FormatError escapes
    // the test function, and QTest then fails the row as well.
    void rejected() {
        QFETCH(QString, body);
        QFETCH(QString, error);
        try {
            Group::parse(wrap(body.toStdString()));
            QFAIL("parsed");
        } catch (const FormatError& e) {
            if (!error.isEmpty())
                QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    // Boundary values that must still parse: the lowest and highest versions, exactly 512 members,
    // an empty member list and a negative ts.
    void accepted_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<int>("members");
        auto with = [](const char* key, const Json& value) {
            Json b = validBody();
            b[key] = value;
            return QString::fromStdString(b.dump());
        };
        QTest::newRow("version 2^31") << with("version", 2147483648LL) << qint64(2147483648LL) << 2;
        QTest::newRow("version 1") << with("version", 1) << qint64(1) << 2;
        QTest::newRow("512 members") << with("members", membersOf(512)) << qint64(3) << 512;
        QTest::newRow("no members") << with("members", Json::array()) << qint64(3) << 0;
        QTest::newRow("negative ts") << with("ts", -5) << qint64(3) << 2;
    }

    void accepted() {
        QFETCH(QString, body);
        QFETCH(qint64, version);
        QFETCH(int, members);
        const Group g = Group::parse(wrap(body.toStdString()));
        QCOMPARE(g.version, version);
        QCOMPARE(g.members.size(), members);
    }

    // The rows show the cleaning rules. A control character between words becomes one space,
    // including tab and 0x1f. The ends are trimmed. A name left empty, a missing name or a name
    // that is not a string becomes "Nhóm". 70 characters are cut to the first 60.
    void namesAreCleaned_data() {
        QTest::addColumn<Json>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("controls and spaces only") << Json(" \t\x01\x7f  \n") << "Nhóm";
        QTest::newRow("missing") << Json() << "Nhóm";
        QTest::newRow("not text") << Json(42) << "Nhóm";
        QTest::newRow("controls inside") << Json(
                                                "  Tổ\tdự\x1f"
                                                "án  ")
                                         << "Tổ dự án";
        QTest::newRow("cut to 60") << Json(std::string(70, 'x')) << QString(60, 'x');
    }

    // The same Json value is used both as the group name and as the only member's name, so one row
    // checks both cleaning paths.
    void namesAreCleaned() {
        QFETCH(Json, name);
        QFETCH(QString, expected);
        Json body = validBody();
        // A default Json is null. For the "missing" row the key is therefore removed from the
        // group, while the member entry gets an explicit null name.
        if (name.is_null())
            body.erase("name");
        else
            body["name"] = name;
        body["members"] = Json::array({Json{{"id", member1}, {"name", name}}});
        const Group g = Group::parse(wrap(body));
        QCOMPARE(g.name, expected);
        // Member names follow the same cleaning but get no placeholder.
        QCOMPARE(g.members.value(0).second, expected == "Nhóm" ? QString() : expected);
    }

    // member1 appears twice. The result keeps member1 in its first position but with the later
    // name "C", drops the duplicate entry, and leaves two members in total.
    void repeatedMemberKeepsFirstPlaceAndLaterName() {
        Json body = validBody();
        body["members"] =
            Json::array({Json{{"id", member1}, {"name", "A"}}, Json{{"id", member2}, {"name", "B"}},
                         Json{{"id", member1}, {"name", "C"}}});
        const Group g = Group::parse(wrap(body));
        QCOMPARE(g.members.size(), 2);
        QCOMPARE(g.members[0], qMakePair(QString::fromStdString(member1), QStringLiteral("C")));
        QCOMPARE(g.members[1], qMakePair(QString::fromStdString(member2), QStringLiteral("B")));
    }
};

QTEST_GUILESS_MAIN(TestGroupsParse)
#include "test_groups_parse.moc"
