/*
 * Turns one JSON object into a RelayConfig by starting from the struct's defaults and overwriting
 * only the keys that are present. relayConfigFrom first rejects any key outside its known list,
 * then checks each present value with integer, text, boolean or urlList. Each of those helpers
 * throws ConfigError through bad, naming the origin and the key. loadRelayConfig reads the file
 * and turns a parse FormatError into ConfigError before that check runs. describe renders the
 * result as readable lines without the token or the TURN secret.
 */
#include "relay_config.h"

#include "protocol.h"

#include <QFile>

namespace velorin::relay {

namespace {

// The text reads where: "key" what, e.g. relay.json: "port" must be between 1 and 65535.
[[noreturn]] void bad(const QString& where, const QString& key, const QString& what) {
    throw ConfigError(where + QStringLiteral(": \"") + key + QStringLiteral("\" ") + what);
}

// Reads o[key] as a whole number in [low, high]; callers check first that the key exists, since
// at() throws otherwise.
qint64 integer(const Json& o, const char* key, const QString& where, qint64 low, qint64 high) {
    const Json& v = o.at(key);
    if (!v.is_number_integer())
        bad(where, QString::fromLatin1(key), QStringLiteral("must be a whole number"));
    // An unsigned value above high could wrap when read as int64, so it is replaced by high + 1,
    // which the range check rejects; e.g. 2^64-1 given for port becomes 65536 and fails.
    const qint64 n = v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(high)
                         ? high + 1
                         : v.get<std::int64_t>();
    if (n < low || n > high)
        bad(where, QString::fromLatin1(key),
            QStringLiteral("must be between %1 and %2").arg(low).arg(high));
    return n;
}

QString text(const Json& o, const char* key, const QString& where) {
    const Json& v = o.at(key);
    if (!v.is_string())
        bad(where, QString::fromLatin1(key), QStringLiteral("must be a text"));
    return qstr(v.get<std::string>());
}

bool boolean(const Json& o, const char* key, const QString& where) {
    const Json& v = o.at(key);
    if (!v.is_boolean())
        bad(where, QString::fromLatin1(key), QStringLiteral("must be true or false"));
    return v.get<bool>();
}

// Accepts one text or a list of texts, every one starting with stun:, stuns:, turn: or turns:;
// `key` is only the name used in messages.
QStringList urlList(const Json& v, const QString& where, const QString& key) {
    QStringList out;
    if (v.is_string()) {
        out << qstr(v.get<std::string>());
    } else if (v.is_array()) {
        for (const Json& u : v) {
            if (!u.is_string())
                bad(where, key, QStringLiteral("must hold texts only"));
            out << qstr(u.get<std::string>());
        }
    } else {
        bad(where, key, QStringLiteral("must be a text or a list of texts"));
    }
    for (const QString& u : out) {
        if (!u.startsWith(QLatin1String("stun:")) && !u.startsWith(QLatin1String("stuns:")) &&
            !u.startsWith(QLatin1String("turn:")) && !u.startsWith(QLatin1String("turns:")))
            bad(where, key,
                QStringLiteral("holds \"%1\", which is no stun:, stuns:, turn: or "
                               "turns: address")
                    .arg(u));
    }
    // Reached only for an empty array, since a single text always yields one entry.
    if (out.isEmpty())
        bad(where, key, QStringLiteral("must not be empty"));
    return out;
}

}  // namespace

RelayConfig relayConfigFrom(const Json& o, const QString& where) {
    if (!o.is_object())
        throw ConfigError(where + QStringLiteral(": the configuration must be one JSON object"));
    // Keys are checked before any value, so a misspelled setting fails even when every other value
    // is valid.
    static const QStringList known = {"listen",
                                      "port",
                                      "token",
                                      "roster",
                                      "maxClients",
                                      "maxSessionsPerClient",
                                      "bufferPerConnection",
                                      "loginTimeoutMs",
                                      "ice",
                                      "turn"};
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!known.contains(qstr(it.key())))
            bad(where, qstr(it.key()), QStringLiteral("is not a known setting"));
    }
    RelayConfig c;
    if (o.contains("listen")) {
        const QString address = text(o, "listen", where);
        // setAddress accepts only a literal IPv4 or IPv6 address, so a host name is refused here.
        if (!c.listen.setAddress(address))
            bad(where, QStringLiteral("listen"), QStringLiteral("must be an IP address"));
    }
    if (o.contains("port"))
        c.port = quint16(integer(o, "port", where, 1, 65535));
    // A token that is blank after trimming leaves the relay with no organisation code, the same as
    // leaving the key out.
    if (o.contains("token")) {
        const QString token = text(o, "token", where).trimmed();
        if (!token.isEmpty())
            c.token = token;
    }
    if (o.contains("roster"))
        c.roster = boolean(o, "roster", where);
    if (o.contains("maxClients"))
        c.maxClients = int(integer(o, "maxClients", where, 1, 1'000'000));
    if (o.contains("maxSessionsPerClient"))
        c.maxSessionsPerClient = int(integer(o, "maxSessionsPerClient", where, 1, 100'000));
    // The buffer limit lies between 64 KiB and 1 GiB.
    if (o.contains("bufferPerConnection"))
        c.bufferPerConnection = integer(o, "bufferPerConnection", where, 65536, qint64(1) << 30);
    if (o.contains("loginTimeoutMs"))
        c.loginTimeoutMs = int(integer(o, "loginTimeoutMs", where, 100, 600'000));
    if (o.contains("ice")) {
        const Json& list = o.at("ice");
        if (!list.is_array())
            bad(where, QStringLiteral("ice"), QStringLiteral("must be a list"));
        for (const Json& entry : list) {
            if (!entry.is_object() || !entry.contains("urls"))
                bad(where, QStringLiteral("ice"),
                    QStringLiteral("entries must be objects with \"urls\""));
            // Nodes take one address per entry: a list becomes several entries.
            for (const QString& url : urlList(entry.at("urls"), where, QStringLiteral("ice"))) {
                // The other fields of the entry are kept in each copy; e.g. an entry whose urls
                // hold two addresses becomes two entries that differ only in urls.
                Json copy = entry;
                copy["urls"] = ustr(url);
                c.ice.push_back(std::move(copy));
            }
        }
    }
    if (o.contains("turn")) {
        const Json& t = o.at("turn");
        if (!t.is_object())
            bad(where, QStringLiteral("turn"), QStringLiteral("must be an object"));
        // Keys inside turn are checked against their own three names and reported as turn.key.
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it.key() != "urls" && it.key() != "secret" && it.key() != "ttl")
                bad(where, QStringLiteral("turn.") + qstr(it.key()),
                    QStringLiteral("is not a known setting"));
        }
        TurnConfig turn;
        if (!t.contains("urls"))
            bad(where, QStringLiteral("turn.urls"), QStringLiteral("is missing"));
        turn.urls = urlList(t.at("urls"), where, QStringLiteral("turn.urls"));
        // A missing secret, one of another type and an empty one all give the same message.
        if (!t.contains("secret") || !t.at("secret").is_string() ||
            t.at("secret").get<std::string>().empty())
            bad(where, QStringLiteral("turn.secret"), QStringLiteral("must be a text"));
        turn.secret = QByteArray::fromStdString(t.at("secret").get<std::string>());
        if (t.contains("ttl"))
            turn.ttlSeconds = integer(t, "ttl", where, 60, 30LL * 24 * 3600);
        c.turn = std::move(turn);
    }
    return c;
}

// A failed open, a JSON syntax error and a failed check all come out as ConfigError prefixed with
// the file name.
RelayConfig loadRelayConfig(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw ConfigError(file + QStringLiteral(": ") + f.errorString());
    const QByteArray bytes = f.readAll();
    Json value;
    try {
        value = decodeJsonValue(bytes);
    } catch (const FormatError& e) {
        throw ConfigError(file + QStringLiteral(": ") + errorText(e));
    }
    return relayConfigFrom(value, file);
}

// The token shows only as whether it is required, and TURN only by its addresses and lifetime; the
// secret never appears.
QStringList describe(const RelayConfig& c) {
    QStringList lines;
    lines << QStringLiteral("listen %1 port %2").arg(c.listen.toString()).arg(c.port);
    lines << (c.token ? QStringLiteral("organisation code required")
                      : QStringLiteral("no organisation code: any node may log in"));
    lines << (c.roster ? QStringLiteral("online list shown to nodes")
                       : QStringLiteral("online list hidden from nodes"));
    lines << QStringLiteral(
                 "at most %1 connections, %2 sessions per node, %3 bytes buffered per "
                 "connection, login within %4 ms")
                 .arg(c.maxClients)
                 .arg(c.maxSessionsPerClient)
                 .arg(c.bufferPerConnection)
                 .arg(c.loginTimeoutMs);
    QStringList ice;
    for (const Json& e : c.ice)
        ice << qstr(e.at("urls").get<std::string>());
    lines << (ice.isEmpty() ? QStringLiteral("no static ICE servers")
                            : QStringLiteral("ICE servers: ") + ice.join(QStringLiteral(", ")));
    if (c.turn)
        lines << QStringLiteral("TURN credentials for %1, valid %2 s")
                     .arg(c.turn->urls.join(QStringLiteral(", ")))
                     .arg(c.turn->ttlSeconds);
    return lines;
}

}  // namespace velorin::relay
