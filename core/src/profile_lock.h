#pragma once

// The lock that keeps a second program off a profile: velorin-node.lock in the profile
// folder, taken by velorin-node and by the desktop program alike and held for the life of
// the program. A lock left by a node that is gone is
// taken over, also one whose content never reached the disk (a crash or a power loss
// right after it was made). When it cannot be taken, the error says why, so that whoever
// reads the service's journal goes to the right place:
//
//   "the profile <dir> is in use by another node (pid N)"
//       a live process holds the lock (on another computer: "(pid N on <host>)"); never
//       said of a process that is gone;
//   "cannot create the lock file <file>: <reason>"
//       the folder cannot be written: no space left, quota, read-only, permission;
//   "cannot replace the lock file <file> left by a node that is gone (pid N): <reason>"
//       a node ended without releasing it and the folder cannot be written now;
//   "the lock file <file> is not held by any node but cannot be taken (<error>); remove
//    it if no node runs on this profile"
//       anything else (a lock file without content written a moment ago, a file system
//       without locks).

#include <QLockFile>
#include <QString>

#include <utility>

namespace velorin {

class ProfileLock {
public:
    static constexpr const char* fileName = "velorin-node.lock";

    // Takes the lock of `profileDir` (which must exist); throws std::runtime_error with
    // one of the texts above when it cannot.
    explicit ProfileLock(const QString& profileDir);

    // The process id and program name that the lock file of `profileDir` names (0 and
    // empty when it names none).
    static std::pair<qint64, QString> holder(const QString& profileDir);
    ~ProfileLock() = default;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

private:
    [[noreturn]] void refuse(const QString& profileDir);

    const QString path;
    QLockFile lock;
};

}  // namespace velorin
