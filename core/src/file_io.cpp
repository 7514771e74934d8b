/*
 * Works directly on POSIX descriptors: each open adds O_CLOEXEC and retries on EINTR, writes loop
 * until every byte is out, and each errno becomes a FileError. replaceFile writes a temporary
 * file, syncs it, closes it, renames it onto the target and then syncs the folder; appendLines
 * opens or creates the file, adds a missing final line break, appends, syncs and on failure rolls
 * back. The write and read fault hooks are process-wide std::function objects, read by writeAll
 * and readFile. Fd owns each descriptor, so every throw path closes it.
 */
#include "file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velorin {

namespace {

// strerror returns text in the locale's encoding, which is why fromLocal8Bit is used.
QString systemText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// A function-local static gives one hook for the whole process, created on first use.
fileio::WriteFault& writeFault() {
    static fileio::WriteFault fault;
    return fault;
}

fileio::ReadFault& readFault() {
    static fileio::ReadFault fault;
    return fault;
}

// Converts to the byte encoding the file system expects for open, stat and rename.
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// Closes a descriptor when it goes out of scope unless released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // A negative value means nothing is owned, so after close() the destructor does nothing.
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a deferred write error can surface here).
    int close() {
        const int rc = ::close(fd_);
        // The descriptor is marked released whatever close returns, so the destructor never closes
        // it a second time.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

int openRetrying(const QByteArray& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.constData(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void writeAll(int fd, QByteArrayView data, const QString& path) {
    const char* p = data.data();
    qsizetype left = data.size();
    // Under a fault only half the data is written, for example 5 bytes of 10, and ENOSPC is thrown
    // whether or not that half went out.
    if (const auto& fault = writeFault(); fault && fault(path)) {
        // A full disk accepts part of a write and then refuses the rest.
        qsizetype part = left / 2;
        while (part > 0) {
            const ssize_t n = ::write(fd, p, size_t(part));
            if (n <= 0)
                break;
            part -= n;
            p += n;
        }
        throw FileError(path, ENOSPC);
    }
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(path, errno);
        }
        // A write of zero bytes would loop forever, so it is reported as EIO.
        if (n == 0)
            throw FileError(path, EIO);
        p += n;
        left -= n;
    }
}

void syncFolderOf(const QString& path) {
    // Makes a rename or a new name durable. Best effort: some file systems refuse to sync
    // a folder, and the new content is in place either way.
    const int fd = openRetrying(native(QFileInfo(path).absolutePath()), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

// Delegates to the text constructor and then records the errno; text-only errors keep code 0.
FileError::FileError(const QString& path, int code) : FileError(path, systemText(code)) {
    code_ = code;
}

FileError::FileError(const QString& path, const QString& reason)
    : std::runtime_error((fileio::fileName(path) + QStringLiteral(": ") + reason).toStdString()),
      code_(0),
      path_(path),
      reason_(reason) {}

namespace fileio {

QString fileName(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Only '/' separates components: "a/b.txt" gives "b.txt", a path without a slash comes back
    // whole, and a trailing slash gives an empty string.
    return slash < 0 ? path : path.mid(slash + 1);
}

void setWriteFault(WriteFault fault) {
    writeFault() = std::move(fault);
}

void setReadFault(ReadFault fault) {
    readFault() = std::move(fault);
}

std::optional<QByteArray> readFile(const QString& path) {
    Fd fd(openRetrying(native(path), O_RDONLY));
    // Only ENOENT means absent; any other open failure throws.
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FileError(path, errno);
    }
    // The fault is checked after the open, so a missing file still yields nothing instead of EIO.
    if (const auto& fault = readFault(); fault && fault(path))
        throw FileError(path, EIO);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw FileError(path, errno);
    QByteArray data;
    // The size only reserves memory; reading goes on until end of file, so a file that grows, or
    // reports size 0, is read whole.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(path, errno);
        }
        if (n == 0)
            break;
        data.append(buffer, n);
    }
    return data;
}

bool exists(const QString& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(native(path).constData(), &st) == 0;
}

void replaceFile(const QString& target, const QString& tempPath, QByteArrayView data) {
    const QByteArray temp = native(tempPath);
    // Every failure inside this block, rename included, removes the temporary file before the
    // error is rethrown.
    try {
        // Mode 0600 gives access to the owner only, and O_TRUNC discards what a previous failed
        // attempt left behind.
        Fd fd(openRetrying(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (fd.get() < 0)
            throw FileError(tempPath, errno);
        writeAll(fd.get(), data, tempPath);
        // The rename must never expose a file whose content is not on the disk yet.
        if (::fdatasync(fd.get()) != 0)
            throw FileError(tempPath, errno);
        if (fd.close() != 0)
            throw FileError(tempPath, errno);
        if (::rename(temp.constData(), native(target).constData()) != 0)
            throw FileError(target, errno);
    } catch (...) {
        ::unlink(temp.constData());
        throw;
    }
    // Outside the try: a folder sync that does not succeed is ignored and does not undo the
    // rename.
    syncFolderOf(target);
}

void appendLines(const QString& path, QByteArrayView data) {
    const QByteArray name = native(path);
    bool created = false;
    // The first open has no O_CREAT; creating with O_EXCL makes `created` true only when this call
    // made the file, and EEXIST means another writer created it in between, so it is opened again.
    int raw = openRetrying(name, O_RDWR | O_APPEND);
    if (raw < 0 && errno == ENOENT) {
        raw = openRetrying(name, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
        created = raw >= 0;
        if (raw < 0 && errno == EEXIST)
            raw = openRetrying(name, O_RDWR | O_APPEND);
    }
    Fd fd(raw);
    if (fd.get() < 0)
        throw FileError(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw FileError(path, errno);
    // The length before writing is the point the rollback cuts back to.
    const off_t before = st.st_size;
    try {
        if (before > 0) {
            char last = '\n';
            // pread reads the last byte without moving the offset; a read that returns 0 leaves
            // errno unset, hence the EIO fallback.
            if (::pread(fd.get(), &last, 1, before - 1) != 1)
                throw FileError(path, errno ? errno : EIO);
            // A file ending in "abc" gets "\n" first, so the new lines start on a line of their
            // own.
            if (last != '\n')
                writeAll(fd.get(), "\n", path);
        }
        writeAll(fd.get(), data, path);
        if (::fdatasync(fd.get()) != 0)
            throw FileError(path, errno);
    } catch (...) {
        // Leave no half line behind: the next append would glue onto it.
        if (created) {
            ::unlink(name.constData());
        } else {
            (void)::ftruncate(fd.get(), before);
        }
        throw;
    }
    // The data is already synced here, so a close error is reported but nothing is rolled back.
    if (fd.close() != 0)
        throw FileError(path, errno);
    if (created)
        syncFolderOf(path);
}

void removeFile(const QString& path) {
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        throw FileError(path, errno);
}

void rename(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        throw FileError(from, errno);
}

void makeDirs(const QString& path) {
    // The cleaned absolute path starts with '/' and has no trailing slash, so the loop starts at 1
    // and the last call creates the full folder.
    QByteArray p = native(QDir::cleanPath(QDir(path).absolutePath()));
    auto makeOne = [&](const char* dir) {
        if (::mkdir(dir, 0700) == 0)
            return;
        const int code = errno;
        struct stat st {};
        // EEXIST is fine only for a folder, and stat follows links, so a link to a folder also
        // counts; anything else becomes ENOTDIR, reported against the full path.
        if (code == EEXIST && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return;
        throw FileError(path, code == EEXIST ? ENOTDIR : code);
    };
    for (qsizetype i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        // Each '/' is replaced by NUL for a moment, so "/a/b/c" creates "/a" and "/a/b" in turn
        // before the byte is put back.
        p[i] = '\0';
        makeOne(p.constData());
        p[i] = '/';
    }
    makeOne(p.constData());
}

QStringList listFiles(const QString& dir) {
    const QByteArray base = native(dir);
    DIR* d = ::opendir(base.constData());
    if (!d)
        throw FileError(dir, errno);
    QStringList names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)
            continue;
        // Links and file systems that report DT_UNKNOWN need stat to tell a plain file; if stat
        // fails, as on a dangling link, the entry is skipped.
        bool plain = e->d_type == DT_REG;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            plain = ::stat((base + '/' + n).constData(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (plain)
            names.append(QFile::decodeName(n));
    }
    ::closedir(d);
    return names;
}

}  // namespace fileio
}  // namespace velorin
