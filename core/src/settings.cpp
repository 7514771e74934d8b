/*
 * Loads and saves the user's settings as one JSON object. load reads the user file and the
 * optional per-machine defaults file, copies only the keys in machineKeys out of the defaults, and
 * lays every user key over them. It then converts the merged object with fromJson, falling back to
 * the user file alone and then to the built-in defaults when conversion throws. fromJson reads
 * each key through small helpers that treat an absent or null key as unset and throw FormatError
 * on a wrong JSON type, and toJson writes every field back. save serialises with toJson and writes
 * a temporary file that is then renamed onto the target.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace velorin {

namespace {

// The keys an administrator's per-machine defaults may set. The lock verifier, the
// conversation flags, the blocked list and the first-run flag are always the user's own.
constexpr std::array<const char*, 11> machineKeys = {
    "bridgeEnabled",   "bridgeHost",     "bridgePort",  "bridgeToken",
    "notifications",   "startMinimised", "updateUrl",   "autoCheckUpdates",
    "autoLockMinutes", "lockWhenHidden", "reachPolicy",
};

// The candidates reachRuleFrom compares a stored name against; the three names differ, so the
// order does not change which rule matches.
constexpr std::array<ReachRule, 3> allRules = {ReachRule::everyone, ReachRule::contacts,
                                               ReachRule::nobody};

// Marked noreturn so the helpers below can call it in a branch without a return value after it.
// With key "bridgePort" and expected "a string", the message reads: Expected a string at
// "bridgePort".
[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw FormatError(std::string("Expected ") + expected + " at \"" + key + "\"");
}

// The value at `key`, or nullptr when the key is absent or holds null.
const Json* present(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Only an absent or null key gives nullopt; a number or boolean is not turned into text but
// throws.
std::optional<QString> optText(const Json& object, const char* key) {
    const Json* v = present(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string");
    return qstr(v->get_ref<const std::string&>());
}

// The fallback covers only an absent or null key. A wrong type throws instead: "notifications":
// "yes" fails the whole conversion rather than reading as true.
bool boolOr(const Json& object, const char* key, bool fallback) {
    const Json* v = present(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        wrongType(key, "a boolean");
    return v->get<bool>();
}

// An absent or null key gives the fallback; any present value is handed to json::requireInt, which
// decides what counts as an integer.
qint64 intOr(const Json& object, const char* key, qint64 fallback) {
    if (!present(object, key))
        return fallback;
    return json::requireInt(object, key);
}

// An absent or null key gives an empty list. A single non-string element makes the whole key
// throw; it is not skipped.
QStringList textList(const Json& object, const char* key) {
    const Json* v = present(object, key);
    QStringList out;
    if (!v)
        return out;
    if (!v->is_array())
        wrongType(key, "a list");
    out.reserve(qsizetype(v->size()));
    for (const Json& element : *v) {
        if (!element.is_string())
            wrongType(key, "a list of strings");
        out.append(qstr(element.get_ref<const std::string&>()));
    }
    return out;
}

// The inverse of textList, used by toJson for the four conversation lists.
Json textArray(const QStringList& list) {
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(ustr(s));
    return out;
}

// A settings object from a file; nothing when the file is missing, unreadable, not JSON
// or not an object.
std::optional<Json> readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // The last argument turns exceptions off, so text that is not JSON comes back as a discarded
    // value instead of throwing, and load never has to catch a parse error.
    Json parsed = Json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Returns the exception rather than throwing it, so save can write "throw writeError(...)". The
// path appears with the platform's own separators.
std::runtime_error writeError(const QString& path, const QString& reason) {
    return std::runtime_error(QStringLiteral("Không ghi được %1: %2")
                                  .arg(QDir::toNativeSeparators(path), reason)
                                  .toStdString());
}

}  // namespace

QString toString(ReachRule rule) {
    switch (rule) {
        case ReachRule::everyone:
            return QStringLiteral("everyone");
        case ReachRule::contacts:
            return QStringLiteral("contacts");
        case ReachRule::nobody:
            return QStringLiteral("nobody");
    }
    // Reached only for a value outside the three enumerators, for example one made by a cast.
    return QStringLiteral("contacts");
}

QString AppSettings::defaultBridgeHost() {
    // An organisation points its machines at its own relay server through the per-machine
    // defaults; this name does not resolve on an unconfigured network, so an unconfigured
    // node only ever shows a quiet failed relay state.
    return QStringLiteral("relay.velorin.lan");
}

QString AppSettings::defaultUpdateUrl() {
    return QStringLiteral("https://updates.velorin.lan/update.json");
}

// A non-string value is matched by its dumped text. "ReachRule.nobody" keeps the part after the
// last dot, "nobody", and gives nobody. Text without a dot is kept whole. The number 2 dumps as
// "2" and null dumps as "null", so both give contacts, and this never throws.
ReachRule AppSettings::reachRuleFrom(const Json& value) {
    QString text =
        value.is_string() ? qstr(value.get_ref<const std::string&>()) : qstr(value.dump());
    QString name = text.section(QLatin1Char('.'), -1);
    for (ReachRule rule : allRules) {
        if (name == toString(rule))
            return rule;
    }
    return ReachRule::contacts;
}

AppSettings AppSettings::fromJson(const Json& object) {
    if (!object.is_object())
        throw FormatError("Expected a JSON object");
    AppSettings s;

    // A blank or absent host brings back the default host and forces the bridge on, ignoring a
    // stored bridgeEnabled. In that case bridgeEnabled is not even type-checked, so a stored false
    // with an empty host loads as enabled.
    QString host = optText(object, "bridgeHost").value_or(QString()).trimmed();
    if (host.isEmpty()) {
        s.bridgeHost = defaultBridgeHost();
        s.bridgeEnabled = true;
    } else {
        s.bridgeHost = host;
        s.bridgeEnabled = boolOr(object, "bridgeEnabled", true);
    }
    s.bridgePort = intOr(object, "bridgePort", 45900);
    s.bridgeToken = optText(object, "bridgeToken").value_or(QString());
    s.notifications = boolOr(object, "notifications", true);
    s.startMinimised = json::isTrue(object, "startMinimised");
    s.onboarded = json::isTrue(object, "onboarded");
    QString url = optText(object, "updateUrl").value_or(QString()).trimmed();
    // A blank or absent update source falls back to the default, so updateUrl is never empty after
    // loading.
    s.updateUrl = url.isEmpty() ? defaultUpdateUrl() : url;
    s.autoCheckUpdates = boolOr(object, "autoCheckUpdates", true);
    s.lockSalt = optText(object, "lockSalt").value_or(QString());
    s.lockHash = optText(object, "lockHash").value_or(QString());
    s.autoLockMinutes = intOr(object, "autoLockMinutes", 15);
    s.lockWhenHidden = boolOr(object, "lockWhenHidden", true);
    s.pinned = textList(object, "pinned");
    s.muted = textList(object, "muted");
    s.hidden = textList(object, "hidden");
    s.blocked = textList(object, "blocked");
    auto rule = object.find("reachPolicy");
    // An absent key is passed on as JSON null, which reachRuleFrom turns into contacts; an
    // unrecognised value also gives contacts rather than a FormatError.
    s.reachPolicy = reachRuleFrom(rule == object.end() ? Json() : *rule);
    return s;
}

Json AppSettings::toJson() const {
    Json out = Json::object();
    out["bridgeEnabled"] = bridgeEnabled;
    out["bridgeHost"] = ustr(bridgeHost);
    out["bridgePort"] = bridgePort;
    out["bridgeToken"] = ustr(bridgeToken);
    out["notifications"] = notifications;
    out["startMinimised"] = startMinimised;
    out["updateUrl"] = ustr(updateUrl);
    out["autoCheckUpdates"] = autoCheckUpdates;
    out["onboarded"] = onboarded;
    out["lockSalt"] = ustr(lockSalt);
    out["lockHash"] = ustr(lockHash);
    out["autoLockMinutes"] = autoLockMinutes;
    out["lockWhenHidden"] = lockWhenHidden;
    out["pinned"] = textArray(pinned);
    out["muted"] = textArray(muted);
    out["hidden"] = textArray(hidden);
    out["reachPolicy"] = ustr(toString(reachPolicy));
    out["blocked"] = textArray(blocked);
    return out;
}

AppSettings AppSettings::copy() const {
    return fromJson(toJson());
}

bool AppSettings::bridgeConfigured() const {
    return bridgeEnabled && !bridgeHost.trimmed().isEmpty();
}

bool AppSettings::lockEnabled() const {
    return !lockHash.isEmpty() && !lockSalt.isEmpty();
}

// ProgramData is tried first on every platform. On Unix the first absolute XDG_CONFIG_DIRS entry
// follows, and relative ones are skipped: "etc:/opt/cfg:/etc/xdg" gives
// /opt/cfg/Velorin/defaults.json. Other platforms without ProgramData have no defaults file.
std::optional<QString> AppSettings::machineDefaultsFile() {
    QString programData = qEnvironmentVariable("ProgramData");
    if (!programData.trimmed().isEmpty())
        return QDir(programData).filePath(QStringLiteral("Velorin/defaults.json"));
#ifdef Q_OS_UNIX
    // The system configuration folder: the first absolute entry of XDG_CONFIG_DIRS.
    QString base = QStringLiteral("/etc/xdg");
    const QStringList dirs =
        qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& dir : dirs) {
        if (QDir::isAbsolutePath(dir)) {
            base = dir;
            break;
        }
    }
    return QDir(base).filePath(QStringLiteral("Velorin/defaults.json"));
#else
    return std::nullopt;
#endif
}

QCoro::Task<AppSettings> AppSettings::load(QString file) {
    std::optional<Json> user = readObject(file);
    std::optional<Json> defaults;
    if (auto path = machineDefaultsFile())
        defaults = readObject(*path);

    Json merged = Json::object();
    if (defaults) {
        // Only the listed keys are copied, so a defaults file cannot set the lock verifier, the
        // conversation lists or the onboarding flag.
        for (const char* key : machineKeys) {
            auto it = defaults->find(key);
            if (it != defaults->end())
                merged[key] = *it;
        }
    }
    if (user) {
        // User keys override every copied default, including with null. Because the helpers treat
        // null as absent, a defaults bridgePort of 5000 under a user "bridgePort": null ends as
        // the built-in 45900, not 5000.
        for (auto it = user->begin(); it != user->end(); ++it)
            merged[it.key()] = it.value();
    }

    // If the merged object fails, for example because the defaults file holds bridgePort as a
    // string, the user file is tried alone so a bad defaults file cannot discard the user's
    // settings; a bad user value leaves only the built-in defaults.
    try {
        co_return fromJson(merged);
    } catch (const std::exception&) {
    }
    if (user) {
        try {
            co_return fromJson(*user);
        } catch (const std::exception&) {
        }
    }
    co_return AppSettings();
}

QCoro::Task<> AppSettings::save(QString file) const {
    const QByteArray text = QByteArray::fromStdString(toJson().dump());
    const QString folder = QFileInfo(file).absolutePath();
    // The parent folder is created first; if that fails nothing is written and the error goes to
    // the caller.
    if (!QDir().mkpath(folder))
        throw writeError(folder, QStringLiteral("không tạo được thư mục"));

    const QString temp = file + QStringLiteral(".tmp");
    {
        QFile out(temp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw writeError(temp, out.errorString());
        // A short write or a failed flush both count as failure; on Unix the data is also synced
        // to disk before the rename, so the rename never puts a file whose content is not yet
        // stored in place of the old one.
        bool ok = out.write(text) == text.size() && out.flush();
#ifdef Q_OS_UNIX
        ok = ok && ::fsync(out.handle()) == 0;
#endif
        if (!ok) {
            QString reason = out.errorString();
            // The handle is closed before the temporary file is removed, and the error text is
            // taken before closing because closing can change it.
            out.close();
            QFile::remove(temp);
            throw writeError(temp, reason);
        }
    }
    std::error_code ec;
    // std::filesystem::rename replaces an existing target. UTF-16 paths keep non-ASCII folder
    // names intact, and the error_code form reports failure without throwing so the temporary file
    // can be removed first.
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                            std::filesystem::path(file.toStdU16String()), ec);
    if (ec) {
        QFile::remove(temp);
        throw writeError(file, QString::fromLocal8Bit(ec.message()));
    }
    co_return;
}

}  // namespace velorin
