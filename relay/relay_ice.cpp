/*
 * Builds one node's ICE server list: a copy of the static entries, followed, when TURN is
 * configured, by one entry per TURN address, all sharing one credential pair issued for that node.
 */
#include "relay_ice.h"

#include "util/crypto.h"

namespace velorin::relay {

TurnCredentials turnCredentials(const QByteArray& secret, const QString& peerId,
                                qint64 expiresAtSeconds) {
    TurnCredentials c;
    // e.g. expiry 1000 and peer id P give the user name "1000:P", and the credential is computed
    // over exactly those bytes in UTF-8.
    c.username = QString::number(expiresAtSeconds) + QLatin1Char(':') + peerId;
    c.credential = crypto::base64Encode(crypto::hmacSha1(secret, c.username.toUtf8()));
    return c;
}

std::vector<Json> iceServersFor(const RelayConfig& config, const QString& peerId,
                                qint64 nowSeconds) {
    std::vector<Json> out = config.ice;
    if (config.turn) {
        // Expiry is the current time plus the configured lifetime.
        const TurnCredentials c =
            turnCredentials(config.turn->secret, peerId, nowSeconds + config.turn->ttlSeconds);
        for (const QString& url : config.turn->urls)
            out.push_back(Json{{"urls", ustr(url)},
                               {"username", ustr(c.username)},
                               {"credential", ustr(c.credential)}});
    }
    return out;
}

}  // namespace velorin::relay
