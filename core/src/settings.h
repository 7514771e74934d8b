#pragma once

// The user's settings: relay server, notifications, start-up behaviour, update source,
// app lock, per-conversation flags, who may reach the user and the blocked list. Kept in
// settings.json in the data folder, read over optional per-machine defaults that an
// administrator can place on the computer.

#include "util/json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace velorin {

// Who may reach the user from outside the LAN.
enum class ReachRule { everyone, contacts, nobody };

// "everyone", "contacts" or "nobody".
QString toString(ReachRule rule);

class AppSettings {
public:
    bool bridgeEnabled = true;
    QString bridgeHost = defaultBridgeHost();
    qint64 bridgePort = 45900;
    QString bridgeToken;
    bool notifications = true;
    bool startMinimised = false;
    QString updateUrl = defaultUpdateUrl();
    bool autoCheckUpdates = true;
    bool onboarded = false;
    QString lockSalt;
    QString lockHash;
    qint64 autoLockMinutes = 15;
    bool lockWhenHidden = true;
    QStringList pinned;
    QStringList muted;
    QStringList hidden;
    ReachRule reachPolicy = ReachRule::contacts;
    QStringList blocked;

    // Builds settings from a JSON object; throws FormatError when a value has the wrong
    // JSON type (or the value is not an object).
    static AppSettings fromJson(const Json& object);
    // All 18 keys in their fixed order.
    Json toJson() const;
    // fromJson(toJson()): a copy that went through the same conversion rules.
    AppSettings copy() const;

    // Reads the settings file over the per-machine defaults; never fails (falls back to
    // the built-in defaults).
    static QCoro::Task<AppSettings> load(QString file);
    // Writes the whole file atomically (a ".tmp" file beside it, then renamed onto it).
    // Errors reach the caller.
    QCoro::Task<> save(QString file) const;

    // The per-machine defaults file: "<ProgramData>/Velorin/defaults.json" when the
    // environment variable ProgramData is set and not blank; elsewhere on Unix systems
    // the first system configuration folder ($XDG_CONFIG_DIRS, /etc/xdg by default).
    static std::optional<QString> machineDefaultsFile();

    // The rule named by a stored value: its text form, last piece after ".", matched
    // exactly; anything else (an absent value is JSON null) gives contacts.
    static ReachRule reachRuleFrom(const Json& value);
    static ReachRule reachRuleFrom(ReachRule rule) { return rule; }

    // The relay is enabled and has a non-blank host.
    bool bridgeConfigured() const;
    // An app password is set.
    bool lockEnabled() const;

    static QString defaultBridgeHost();
    static QString defaultUpdateUrl();

    bool operator==(const AppSettings&) const = default;
};

}  // namespace velorin
