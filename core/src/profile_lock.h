#pragma once

// One program per profile: the lock file in the profile folder that velorin-node and the
// desktop program both take. Locks of processes that are gone count as free.

#include <QLockFile>
#include <QString>

#include <memory>

namespace velorin {

// The lock file of a profile folder.
QString profileLockFile(const QString& profileDir);

struct ProfileLockResult {
    std::unique_ptr<QLockFile> lock;  // null when another process holds the profile
    qint64 pid = 0;                   // the holder's process id, when known
    QString holder;                   // the holder's program name, when known
};

// Creates the profile folder when needed and tries the lock without waiting.
ProfileLockResult lockProfile(const QString& profileDir);

}  // namespace velorin
