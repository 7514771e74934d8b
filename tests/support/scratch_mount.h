#pragma once

// A small memory file system (tmpfs) mounted on a fresh temporary folder, seen only by
// this process and the processes it starts afterwards: the mount lives in a private
// mount namespace and disappears with the process whatever happens. Mounting needs root;
// a test skips when it is not allowed.
//
//     ScratchMount disk;
//     if (!disk.mounted())
//         QSKIP(qPrintable(disk.skipReason()));
//     QVERIFY(disk.fill());  // now every write on it fails with ENOSPC

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace velorin::testing {

class ScratchMount {
public:
    explicit ScratchMount(const char* options = "size=1m,mode=0700") {
        if (::geteuid() != 0) {
            reason = QStringLiteral("mounting a file system needs root");
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            reason = QStringLiteral("no private mount namespace: %1").arg(qt_error_string(errno));
            return;
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = QStringLiteral("cannot make mounts private: %1").arg(qt_error_string(errno));
            return;
        }
        dir = std::make_unique<QTemporaryDir>();
        point = QFile::encodeName(dir->path());
        if (!dir->isValid() || ::mount("velorin-test", point.constData(), "tmpfs",
                                       MS_NOSUID | MS_NODEV, options) != 0) {
            reason = QStringLiteral("cannot mount a tmpfs: %1").arg(qt_error_string(errno));
            point.clear();
        }
    }
    ~ScratchMount() {
        if (!point.isEmpty())
            ::umount2(point.constData(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return !point.isEmpty(); }
    QString skipReason() const { return reason; }
    QString path() const { return dir ? dir->path() : QString(); }

    // Writes `name` until the file system is full; true when it ended with ENOSPC.
    bool fill(const QString& name = QStringLiteral("filler")) {
        const int fd = ::open(QFile::encodeName(path() + QLatin1Char('/') + name).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'f');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        const bool full = errno == ENOSPC;
        // The last partial page: a later write of even one byte must fail too.
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
        return full;
    }

    bool remountReadOnly() {
        return ::mount("velorin-test", point.constData(), "tmpfs",
                       MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    QByteArray point;
    QString reason;
};

}  // namespace velorin::testing
