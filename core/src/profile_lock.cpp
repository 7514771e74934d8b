#include "profile_lock.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velorin {

namespace {

enum class Holder { live, none, vanished };

// Whether a live process holds the lock file: the holder keeps an exclusive flock on it
// for as long as it runs, whatever pid the file names.
Holder holderOf(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Holder::vanished : Holder::none;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also releases a lock taken just now
    return held ? Holder::live : Holder::none;
}

// A velorin-node or desktop program process with this pid runs on this computer.
bool nodeRuns(qint64 pid) {
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return false;
    const QByteArray name = comm.readAll().trimmed();
    return name == "velorin-node" || name == "velorin";
}

// Removes a lock file that names no process (cut short by a crash or a power loss before
// its content reached the disk) when nobody holds it and it is older than a moment, so
// that it cannot be one being written right now. True when it is gone.
bool removeNameless(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat opened {};
    struct stat current {};
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::stat(name.constData(), &current) == 0 && opened.st_ino == current.st_ino &&
        opened.st_dev == current.st_dev && ::time(nullptr) - opened.st_mtime > 5)
        removed = ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
}

QString describe(int error) {
    switch (error) {
        case ENOSPC:
            return QStringLiteral("no space left on the file system");
        case EDQUOT:
            return QStringLiteral("the disk quota is used up");
        case EROFS:
            return QStringLiteral("the file system is read-only");
        case EACCES:
        case EPERM:
            return QStringLiteral("permission denied");
        default:
            return qt_error_string(error);
    }
}

// Why no file can be created and written in `dir` right now, or nothing when one can:
// a file of a lock file's size is written and removed again.
std::optional<QString> writeProblem(const QString& dir) {
    const QByteArray probe = QFile::encodeName(dir + QStringLiteral("/.velorin-node.lock.probe-") +
                                               QString::number(QCoreApplication::applicationPid()));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return describe(errno);
    const QByteArray content(256, '\n');
    const ssize_t written = ::write(fd, content.constData(), size_t(content.size()));
    const int writeError = written < 0 ? errno : ENOSPC;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    ::unlink(probe.constData());
    if (written != content.size())
        return describe(writeError);
    if (!closed)
        return describe(closeError);
    return std::nullopt;
}

QString errorName(QLockFile::LockError error) {
    switch (error) {
        case QLockFile::LockFailedError:
            return QStringLiteral("it names no process");
        case QLockFile::PermissionError:
            return QStringLiteral("permission error");
        default:
            return QStringLiteral("unknown error");
    }
}

}  // namespace

ProfileLock::ProfileLock(const QString& profileDir)
    : path(profileDir + QLatin1Char('/') + QLatin1String(fileName)), lock(path) {
    // A lock whose process is gone is taken over at once.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return;
    if (lock.error() == QLockFile::LockFailedError) {
        // The holder may have ended between the attempt and the look at the file.
        if (holderOf(path) == Holder::vanished && lock.tryLock(0))
            return;
        // A lock of a node that is gone is taken over by the lock itself, but only when
        // the file names that node.
        qint64 pid = 0;
        QString host, app;
        if (!lock.getLockInfo(&pid, &host, &app) && removeNameless(path) && lock.tryLock(0))
            return;
    }
    refuse(profileDir);
}

std::pair<qint64, QString> ProfileLock::holder(const QString& profileDir) {
    QLockFile file(profileDir + QLatin1Char('/') + QLatin1String(fileName));
    qint64 pid = 0;
    QString host, app;
    if (!file.getLockInfo(&pid, &host, &app))
        return {0, QString()};
    return {pid, app};
}

void ProfileLock::refuse(const QString& profileDir) {
    qint64 pid = 0;
    QString host, app;
    const bool named = lock.getLockInfo(&pid, &host, &app);
    const bool exists = QFile::exists(path);
    const bool elsewhere = named && !host.isEmpty() && host != QSysInfo::machineHostName();

    QString message;
    if (exists && (elsewhere || holderOf(path) == Holder::live || nodeRuns(pid))) {
        message = elsewhere
                      ? QStringLiteral("the profile %1 is in use by another node (pid %2 on %3)")
                            .arg(profileDir)
                            .arg(pid)
                            .arg(host)
                      : QStringLiteral("the profile %1 is in use by another node (pid %2)")
                            .arg(profileDir)
                            .arg(pid);
    } else if (const std::optional<QString> problem = writeProblem(profileDir)) {
        message = exists ? QStringLiteral(
                               "cannot replace the lock file %1 left by a node that is gone "
                               "(pid %2): %3")
                               .arg(path)
                               .arg(pid)
                               .arg(*problem)
                         : QStringLiteral("cannot create the lock file %1: %2").arg(path, *problem);
    } else {
        message = QStringLiteral(
                      "the lock file %1 is not held by any node but cannot be taken (%2); remove "
                      "it if no node runs on this profile")
                      .arg(path, errorName(lock.error()));
    }
    throw std::runtime_error(message.toStdString());
}

}  // namespace velorin
