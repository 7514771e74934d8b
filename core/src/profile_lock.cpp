#include "profile_lock.h"

#include <QDir>

namespace velorin {

QString profileLockFile(const QString& profileDir) {
    return profileDir + QStringLiteral("/velorin-node.lock");
}

ProfileLockResult lockProfile(const QString& profileDir) {
    ProfileLockResult result;
    QDir().mkpath(profileDir);
    auto lock = std::make_unique<QLockFile>(profileLockFile(profileDir));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        result.lock = std::move(lock);
        return result;
    }
    QString host;
    lock->getLockInfo(&result.pid, &host, &result.holder);
    return result;
}

}  // namespace velorin
