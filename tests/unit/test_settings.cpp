/*
 * Tests AppSettings: the built-in defaults and their exact key order, the per-field type and
 * normalisation rules of fromJson and copy, the derived bridge and lock flags, where the
 * machine-wide defaults file is looked up, and how load layers the user's settings.json over that
 * machine file. ProgramData is pointed at a temporary folder for the whole run and restored at the
 * end, and after every test the defaults file is deleted and ProgramData reset, so a row of one
 * data-driven test never sees files or variables from another. save is checked for writing the
 * whole object, leaving no .tmp file behind, and passing a failure back to its caller.
 */
#include "settings.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

using namespace velorin;
using velorin::testing::run;

namespace {

// Only valid JSON text is passed in here, both for inputs and for expected field sets.
Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd());
}

// Creates any missing parent folders first. QVERIFY inside a void helper only returns from the
// helper, so the test is marked failed but keeps running.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Every key of `expected` has that value in the settings' JSON form.
void compareFields(const AppSettings& settings, const Json& expected) {
    // Only keys present in expected are checked, so other fields of the settings are ignored.
    // Values are compared by their dumped text, so the type must match as well: 9000 and "9000"
    // differ.
    const Json actual = settings.toJson();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // The failure message is the missing key's name.
        QVERIFY2(actual.contains(it.key()), it.key().c_str());
        QCOMPARE(qstr(actual[it.key()].dump()), qstr(it.value().dump()));
    }
}

// The exact compact dump of a default AppSettings, 18 keys in a fixed order; whole strings are
// compared, so the order is part of the contract. In load rows it serves as the expected field set
// when every field must keep its built-in value.
const char* builtInDefaults =
    R"({"bridgeEnabled":true,"bridgeHost":"relay.velorin.lan","bridgePort":45900,)"
    R"("bridgeToken":"","notifications":true,"startMinimised":false,)"
    R"("updateUrl":"https://updates.velorin.lan/update.json","autoCheckUpdates":true,)"
    R"("onboarded":false,"lockSalt":"","lockHash":"","autoLockMinutes":15,)"
    R"("lockWhenHidden":true,"pinned":[],"muted":[],"hidden":[],"reachPolicy":"contacts",)"
    R"("blocked":[]})";

// The error text a task fails with, or nothing when it succeeds.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task) {
    // Turns a thrown std::exception into its text via errorText, so a test can inspect the message
    // without a try block of its own; other exception types still propagate.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    co_return std::nullopt;
}

}  // namespace

// Redirects the machine defaults folder through environment variables, so the tests touch no real
// machine configuration.
class TestSettings : public QObject {
    Q_OBJECT

    QTemporaryDir machine;  // stands in for the ProgramData folder
    // Original values of the two variables, read once in initTestCase and put back in
    // cleanupTestCase.
    QByteArray savedProgramData;
    QByteArray savedXdg;

    // The machine defaults file inside the fake ProgramData folder; machineDefaultsLocation
    // expects AppSettings::machineDefaultsFile to return exactly this path.
    QString defaultsPath() const {
        return machine.filePath(QStringLiteral("Velorin/defaults.json"));
    }

private slots:
    // ProgramData is redirected before any test runs, so every load call reads the defaults file
    // from the temporary folder. XDG_CONFIG_DIRS is saved too, because machineDefaultsLocation
    // changes it.
    void initTestCase() {
        QVERIFY(machine.isValid());
        savedProgramData = qgetenv("ProgramData");
        savedXdg = qgetenv("XDG_CONFIG_DIRS");
        qputenv("ProgramData", machine.path().toUtf8());
    }

    void cleanupTestCase() {
        qputenv("ProgramData", savedProgramData);
        qputenv("XDG_CONFIG_DIRS", savedXdg);
    }

    // Runs after every test and every data row: it removes a defaults file written by a load row
    // and resets ProgramData after tests that point it elsewhere.
    void cleanup() {
        QFile::remove(defaultsPath());
        qputenv("ProgramData", machine.path().toUtf8());
    }

    // A default-constructed object and fromJson of an empty object must both dump exactly
    // builtInDefaults, so fromJson fills every absent key with its built-in value.
    void builtInDefaultsInOrder() {
        AppSettings s;
        QCOMPARE(qstr(s.toJson().dump()), QString::fromUtf8(builtInDefaults));
        QCOMPARE(qstr(AppSettings::fromJson(Json::object()).toJson().dump()),
                 QString::fromUtf8(builtInDefaults));
        QVERIFY(AppSettings::defaultUpdateUrl().startsWith(QLatin1String("https://")));
        QVERIFY(AppSettings::defaultUpdateUrl().endsWith(QLatin1String("/update.json")));
    }

    // Each row gives an input object and either the fields expected after fromJson or, with an
    // empty expected, an input that must throw FormatError.
    void fromJson_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");  // fields to compare, or empty: must fail

        auto ok = [](const char* name, const char* in, const char* out) {
            QTest::newRow(name) << QByteArray(in) << QByteArray(out);
        };
        auto fails = [](const char* name, const char* in) {
            QTest::newRow(name) << QByteArray(in) << QByteArray();
        };

        // Bridge host rule: a host that is absent, null, or blank after trimming becomes the
        // default host and forces bridgeEnabled to true, whatever the given value or its type. A
        // real host is trimmed, keeps the given bridgeEnabled, and defaults it to true when
        // absent; a non-text host or a non-boolean bridgeEnabled next to a real host throws.
        ok("blank host forces default and enabled", R"({"bridgeHost":"   ","bridgeEnabled":false})",
           R"({"bridgeHost":"relay.velorin.lan","bridgeEnabled":true})");
        ok("absent host forces enabled", R"({"bridgeEnabled":false})",
           R"({"bridgeHost":"relay.velorin.lan","bridgeEnabled":true})");
        ok("null host is absent", R"({"bridgeHost":null,"bridgeEnabled":false})",
           R"({"bridgeHost":"relay.velorin.lan","bridgeEnabled":true})");
        ok("blank host ignores enabled of any type", R"({"bridgeHost":"","bridgeEnabled":"no"})",
           R"({"bridgeEnabled":true})");
        ok("host trimmed, enabled kept", R"({"bridgeHost":" relay.corp ","bridgeEnabled":false})",
           R"({"bridgeHost":"relay.corp","bridgeEnabled":false})");
        ok("host with enabled absent", R"({"bridgeHost":"10.0.0.5"})", R"({"bridgeEnabled":true})");
        fails("host not text", R"({"bridgeHost":5})");
        fails("enabled not boolean", R"({"bridgeHost":"relay.corp","bridgeEnabled":"false"})");

        // Strict fields: the port must be an integer (text or a fraction throws), the token must
        // be text and is kept untrimmed, and notifications must be a boolean.
        ok("port", R"({"bridgePort":9000})", R"({"bridgePort":9000})");
        fails("port as text", R"({"bridgePort":"45900"})");
        fails("port as fraction", R"({"bridgePort":45900.5})");
        ok("token not trimmed", R"({"bridgeToken":"  mã  "})", R"({"bridgeToken":"  mã  "})");
        fails("token not text", R"({"bridgeToken":1})");
        ok("notifications off", R"({"notifications":false})", R"({"notifications":false})");
        fails("notifications not boolean", R"({"notifications":0})");

        // Lenient flags: startMinimised and onboarded are true only for a JSON true; any other
        // type reads as false rather than failing.
        ok("startMinimised true", R"({"startMinimised":true})", R"({"startMinimised":true})");
        ok("startMinimised as text", R"({"startMinimised":"true"})", R"({"startMinimised":false})");
        ok("startMinimised as number", R"({"startMinimised":1})", R"({"startMinimised":false})");
        ok("onboarded true", R"({"onboarded":true})", R"({"onboarded":true})");
        ok("onboarded as list", R"({"onboarded":[true]})", R"({"onboarded":false})");

        // The update URL is trimmed, tabs included; an empty value falls back to the built-in URL,
        // and a non-text value throws.
        ok("empty update url", R"({"updateUrl":""})",
           "{\"updateUrl\":\"https://updates.velorin.lan/update.json\"}");
        ok("update url trimmed", "{\"updateUrl\":\"  https://u.corp/update.json \\t\"}",
           "{\"updateUrl\":\"https://u.corp/update.json\"}");
        fails("update url not text", R"({"updateUrl":false})");
        fails("autoCheckUpdates not boolean", R"({"autoCheckUpdates":"yes"})");

        // The lock salt and hash must be text and are copied unchanged.
        ok("lock verifier", R"({"lockSalt":"c2FsdA==","lockHash":"aGFzaA=="})",
           R"({"lockSalt":"c2FsdA==","lockHash":"aGFzaA=="})");
        fails("lock salt not text", R"({"lockSalt":12})");
        fails("lock hash not text", R"({"lockHash":{}})");
        // autoLockMinutes accepts any integer, negative ones included, but text throws.
        ok("auto lock has no range check", R"({"autoLockMinutes":-3})",
           R"({"autoLockMinutes":-3})");
        fails("auto lock as text", R"({"autoLockMinutes":"15"})");
        fails("lockWhenHidden not boolean", R"({"lockWhenHidden":1})");

        // Each list must be an array whose elements are all text; a bare string or any non-text
        // element throws.
        ok("lists", R"({"pinned":["a","b"],"muted":["c"],"hidden":[],"blocked":["d"]})",
           R"({"pinned":["a","b"],"muted":["c"],"hidden":[],"blocked":["d"]})");
        fails("list not array", R"({"pinned":"a"})");
        fails("list element not text", R"({"blocked":["a",1]})");

        // reachPolicy: only the piece after the last '.' counts and it must equal a rule name
        // exactly in lower case, so "ReachRule.everyone" gives everyone. A capitalised name, a
        // trailing point (empty last piece), a number or null all fall back to contacts without
        // failing.
        ok("reach plain name", R"({"reachPolicy":"nobody"})", R"({"reachPolicy":"nobody"})");
        ok("reach qualified name", R"({"reachPolicy":"ReachRule.everyone"})",
           R"({"reachPolicy":"everyone"})");
        ok("reach capitalised", R"({"reachPolicy":"ReachRule.Everyone"})",
           R"({"reachPolicy":"contacts"})");
        ok("reach last piece only", R"({"reachPolicy":"a.b.nobody"})",
           R"({"reachPolicy":"nobody"})");
        ok("reach trailing point", R"({"reachPolicy":"nobody."})", R"({"reachPolicy":"contacts"})");
        ok("reach number", R"({"reachPolicy":3})", R"({"reachPolicy":"contacts"})");
        ok("reach null", R"({"reachPolicy":null})", R"({"reachPolicy":"contacts"})");

        // A top-level value that is not an object throws.
        fails("not an object", R"([1,2])");
    }

    // Rows with an empty expected must throw FormatError; the other rows compare only the fields
    // they list.
    void fromJson() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const Json object = parse(input);
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(FormatError, AppSettings::fromJson(object));
            return;
        }
        compareFields(AppSettings::fromJson(object), parse(expected));
    }

    // reachRuleFrom takes a parsed JSON value. The text must equal a rule name as it is, so a name
    // wrapped in extra quotes or with a leading space falls back to contacts, as does null.
    void reachRuleFromTextForm_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("rule");
        QTest::newRow("absent") << QByteArray("null") << int(ReachRule::contacts);
        QTest::newRow("string") << QByteArray(R"("everyone")") << int(ReachRule::everyone);
        QTest::newRow("quoted name is not the name")
            << QByteArray(R"("\"nobody\"")") << int(ReachRule::contacts);
        QTest::newRow("space around") << QByteArray(R"(" nobody")") << int(ReachRule::contacts);
    }

    void reachRuleFromTextForm() {
        QFETCH(QByteArray, value);
        QFETCH(int, rule);
        QCOMPARE(int(AppSettings::reachRuleFrom(parse(value))), rule);
    }

    // copy applies the same normalisation as fromJson: the blank host becomes the default and
    // re-enables the bridge, and the URL is trimmed, while lists and the reach rule are copied as
    // given.
    void copyAppliesConversionRules() {
        AppSettings s;
        s.bridgeHost = QStringLiteral("  ");
        s.bridgeEnabled = false;
        s.updateUrl = QStringLiteral(" https://u.corp/update.json ");
        s.pinned = {QStringLiteral("x")};
        s.reachPolicy = ReachRule::nobody;
        AppSettings c = s.copy();
        QCOMPARE(c.bridgeHost, AppSettings::defaultBridgeHost());
        QVERIFY(c.bridgeEnabled);
        QCOMPARE(c.updateUrl, QStringLiteral("https://u.corp/update.json"));
        QCOMPARE(c.pinned, QStringList{QStringLiteral("x")});
        QVERIFY(c.reachPolicy == ReachRule::nobody);

        // A deep copy: changing it leaves the original alone.
        c.pinned.append(QStringLiteral("y"));
        QCOMPARE(s.pinned.size(), 1);
    }

    // In these rows configured is true only with the bridge enabled and a non-blank host, and
    // locked is true only when both the hash and the salt are non-empty; an empty salt or an empty
    // hash each gives false.
    void derivedFlags_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("locked");
        QTest::newRow("all set") << true << "relay.corp"
                                 << "h"
                                 << "s" << true << true;
        QTest::newRow("disabled") << false << "relay.corp"
                                  << "h"
                                  << "" << false << false;
        QTest::newRow("blank host") << true << " \t"
                                    << ""
                                    << "s" << false << false;
    }

    void derivedFlags() {
        QFETCH(bool, enabled);
        QFETCH(QString, host);
        QFETCH(QString, hash);
        QFETCH(QString, salt);
        AppSettings s;
        s.bridgeEnabled = enabled;
        s.bridgeHost = host;
        s.lockHash = hash;
        s.lockSalt = salt;
        QTEST(s.bridgeConfigured(), "configured");
        QTEST(s.lockEnabled(), "locked");
    }

    // The first check uses the fake ProgramData. A ProgramData of only spaces counts as unset, so
    // the XDG_CONFIG_DIRS entries are tried: the relative entry is skipped and the first absolute
    // one is used. With neither variable set, the lookup falls back to /etc/xdg.
    void machineDefaultsLocation() {
        QCOMPARE(AppSettings::machineDefaultsFile(), std::optional<QString>(defaultsPath()));

        qputenv("ProgramData", "  ");
        qputenv("XDG_CONFIG_DIRS", "relative:/opt/site/xdg:/etc/xdg");
        QCOMPARE(AppSettings::machineDefaultsFile(),
                 std::optional<QString>(QStringLiteral("/opt/site/xdg/Velorin/defaults.json")));
        qunsetenv("ProgramData");
        qunsetenv("XDG_CONFIG_DIRS");
        QCOMPARE(AppSettings::machineDefaultsFile(),
                 std::optional<QString>(QStringLiteral("/etc/xdg/Velorin/defaults.json")));
        // Only XDG_CONFIG_DIRS is restored here, because cleanup already resets ProgramData after
        // each test.
        qputenv("XDG_CONFIG_DIRS", savedXdg);
    }

    // A null user or defaults value means that file is not written at all; expected lists only the
    // fields to check, with builtInDefaults where every field must stay at its built-in value.
    void load_data() {
        QTest::addColumn<QByteArray>("user");      // null: no settings.json
        QTest::addColumn<QByteArray>("defaults");  // null: no defaults file
        QTest::addColumn<QByteArray>("expected");  // fields to compare; "all" = built-in

        QTest::newRow("no files") << QByteArray() << QByteArray() << QByteArray(builtInDefaults);
        // One wrongly typed value makes the whole user file ignored, not just that field:
        // notifications false and autoLockMinutes 3 are lost as well.
        QTest::newRow("user port as text, no defaults")
            << QByteArray(R"({"bridgePort":"45900","notifications":false,"autoLockMinutes":3})")
            << QByteArray() << QByteArray(builtInDefaults);
        // The machine file fills fields the user file leaves out, and a value the user file sets
        // wins over the machine one.
        QTest::newRow("machine value used")
            << QByteArray(R"({"notifications":false})") << QByteArray(R"({"autoLockMinutes":5})")
            << QByteArray(R"({"autoLockMinutes":5,"notifications":false})");
        QTest::newRow("user value wins")
            << QByteArray(R"({"autoLockMinutes":30})") << QByteArray(R"({"autoLockMinutes":5})")
            << QByteArray(R"({"autoLockMinutes":30})");
        // The machine file may set the bridge, update, start-up and policy fields, bridgeEnabled
        // false included.
        QTest::newRow("machine relay and policy")
            << QByteArray("{}")
            << QByteArray(R"({"bridgeHost":"relay.corp","bridgeEnabled":false,"bridgePort":7000,)"
                          R"("bridgeToken":"T","reachPolicy":"nobody","startMinimised":true,)"
                          "\"updateUrl\":\"https://u.corp/update.json\",\"autoCheckUpdates\":false,"
                          R"("lockWhenHidden":false,"notifications":false})")
            << QByteArray(R"({"bridgeEnabled":false,"bridgeHost":"relay.corp","bridgePort":7000,)"
                          R"("bridgeToken":"T","notifications":false,"startMinimised":true,)"
                          "\"updateUrl\":\"https://u.corp/update.json\",\"autoCheckUpdates\":false,"
                          R"("lockWhenHidden":false,"reachPolicy":"nobody"})");
        // Lock verifier, the four lists and onboarded are not taken from the machine file, so
        // every field keeps its built-in value.
        QTest::newRow("machine file cannot set private fields")
            << QByteArray()
            << QByteArray(R"({"lockHash":"aGFzaA==","lockSalt":"c2FsdA==","pinned":["p"],)"
                          R"("muted":["m"],"hidden":["h"],"blocked":["b"],"onboarded":true})")
            << QByteArray(builtInDefaults);
        // A null in the machine file sets nothing: the user's host stays, and autoLockMinutes
        // keeps its built-in 15.
        QTest::newRow("machine null overrides nothing the user set")
            << QByteArray(R"({"bridgeHost":"relay.user"})")
            << QByteArray(R"({"bridgeHost":null,"autoLockMinutes":null})")
            << QByteArray(R"({"bridgeHost":"relay.user","autoLockMinutes":15})");
        // One bad machine value discards the whole machine file, including the good
        // autoLockMinutes 5, while the user file still applies.
        QTest::newRow("bad machine value falls back to user alone")
            << QByteArray(R"({"notifications":false})")
            << QByteArray(R"({"bridgePort":"x","autoLockMinutes":5})")
            << QByteArray(R"({"notifications":false,"autoLockMinutes":15,"bridgePort":45900})");
        // A user file that is not valid JSON is skipped, but the machine values still apply.
        QTest::newRow("unreadable user file keeps machine defaults")
            << QByteArray(R"({"notifications":fal)") << QByteArray(R"({"autoLockMinutes":5})")
            << QByteArray(R"({"autoLockMinutes":5,"notifications":true})");
        QTest::newRow("user file not an object")
            << QByteArray("[1]") << QByteArray(R"({"autoLockMinutes":5})")
            << QByteArray(R"({"autoLockMinutes":5})");
        // Unlike the unreadable user file above, a readable user file with a bad value discards
        // the machine defaults too, leaving every field at its built-in value.
        QTest::newRow("bad user value, good machine value: built-in")
            << QByteArray(R"({"lockWhenHidden":"no"})") << QByteArray(R"({"autoLockMinutes":5})")
            << QByteArray(builtInDefaults);
        // A machine file that is not JSON is ignored, and the user file applies on its own.
        QTest::newRow("broken machine file ignored")
            << QByteArray(R"({"autoLockMinutes":7})") << QByteArray("not json")
            << QByteArray(R"({"autoLockMinutes":7})");
    }

    // Each row gets its own user folder; the defaults file goes to the fake ProgramData and is
    // removed by cleanup.
    void load() {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, defaults);
        QFETCH(QByteArray, expected);
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("settings.json"));
        if (!user.isNull())
            writeFile(file, user);
        if (!defaults.isNull())
            writeFile(defaultsPath(), defaults);
        AppSettings s = run(AppSettings::load(file));
        compareFields(s, parse(expected));
    }

    // ProgramData names a folder that does not exist, and load must still read the user file.
    void loadWithoutMachineFolder() {
        qputenv("ProgramData", QFile::encodeName(machine.filePath(QStringLiteral("missing"))));
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("settings.json"));
        writeFile(file, R"({"autoLockMinutes":9})");
        QCOMPARE(run(AppSettings::load(file)).autoLockMinutes, 9);
    }

    void saveWritesWholeFileAtomically() {
        QTemporaryDir data;
        // The nested folders do not exist yet, so save has to create them.
        const QString file = data.filePath(QStringLiteral("nested/deeper/settings.json"));

        AppSettings s;
        s.bridgeHost = QStringLiteral("relay.corp");
        s.bridgeEnabled = false;
        s.autoLockMinutes = 0;
        s.muted = {QStringLiteral("g_nhóm")};
        s.reachPolicy = ReachRule::everyone;
        run(s.save(file));

        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray written = f.readAll();
        f.close();
        QCOMPARE(qstr(parse(written).dump()), qstr(s.toJson().dump()));
        // 18 is the full key count of builtInDefaults, so save writes every field, not only the
        // changed ones.
        QCOMPARE(parse(written).size(), std::size_t(18));
        // The test expects no file.tmp left beside the target after a save.
        QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
        // Round trip: loading what was saved gives an object equal to the one saved.
        QVERIFY(run(AppSettings::load(file)) == s);

        // A second save replaces the file.
        s.pinned = {QStringLiteral("a")};
        run(s.save(file));
        QCOMPARE(run(AppSettings::load(file)).pinned, QStringList{QStringLiteral("a")});
        QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
    }

    // A regular file named blocker sits where the target's folder should be, so the save cannot
    // create that folder; the error text must mention blocker.
    void saveFailureReachesCaller() {
        QTemporaryDir data;
        // The folder the file should go in is a regular file.
        writeFile(data.filePath(QStringLiteral("blocker")), "x");
        AppSettings s;
        auto failure =
            run(failureOf(s.save(data.filePath(QStringLiteral("blocker/settings.json")))));
        QVERIFY(failure.has_value());
        QVERIFY2(failure->contains(QLatin1String("blocker")), qPrintable(*failure));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
