#pragma once

// The ICE servers the relay hands to a node for calls: the configured static entries,
// then one entry per TURN address with credentials issued in the TURN REST form, which a
// TURN server that shares the secret (for example coturn with static-auth-secret)
// accepts until they expire: user name = expiry time (Unix seconds) ":" peer id,
// credential = Base64 of HMAC-SHA1 of the user name under the secret.

#include "relay_config.h"

#include <vector>

namespace velorin::relay {

struct TurnCredentials {
    QString username;
    QString credential;
};

TurnCredentials turnCredentials(const QByteArray& secret, const QString& peerId,
                                qint64 expiresAtSeconds);

std::vector<Json> iceServersFor(const RelayConfig& config, const QString& peerId,
                                qint64 nowSeconds);

}  // namespace velorin::relay
