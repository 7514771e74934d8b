#pragma once

// The store's file layer: whole-file reads, atomic replacement through a temporary file,
// appends that reach the disk, renames, removals and directory listings, all reporting
// failures as FileError. Calls are synchronous; every write is synced to the disk before
// it counts as done.
//
// Tests can make writes fail as a full disk would (setWriteFault).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace velorin {

// A failed file-system operation. what() names the file and the system's reason;
// reason() is the system's text alone ("No space left on device").
class FileError : public std::runtime_error {
public:
    FileError(const QString& path, int code);
    FileError(const QString& path, const QString& reason);

    int code() const { return code_; }  // errno, 0 when not from the system
    const QString& path() const { return path_; }
    const QString& reason() const { return reason_; }

private:
    int code_;
    QString path_;
    QString reason_;
};

namespace fileio {

// The whole content of `path`; nothing when it does not exist.
std::optional<QByteArray> readFile(const QString& path);

// True when something (file, folder, link) exists at `path`.
bool exists(const QString& path);

// Writes `data` to `tempPath` (created or truncated), syncs it to the disk, renames it
// onto `target` and syncs the folder. On failure the temporary file is removed and the
// target keeps its previous content. The temporary file must be beside the target.
void replaceFile(const QString& target, const QString& tempPath, QByteArrayView data);

// Appends `data` (whole lines) to `path`, creating it if needed, and syncs it to the disk.
// When the file does not end with a line break (a torn earlier write), a line break is
// written first so that the new lines stay readable. On failure the file is cut back to
// its previous length.
void appendLines(const QString& path, QByteArrayView data);

// Removes a file; a missing file is not an error.
void removeFile(const QString& path);

// Renames `from` to `to`, replacing `to`.
void rename(const QString& from, const QString& to);

// Creates a folder and its missing parents.
void makeDirs(const QString& path);

// Names of the plain files in `dir` (links followed), in listing order; throws when the
// folder cannot be listed.
QStringList listFiles(const QString& dir);

// The last path component.
QString fileName(const QString& path);

// Test seam: while set, a write whose file path makes `fault` return true writes part of
// its data and then fails with ENOSPC ("No space left on device"), as a full disk does.
using WriteFault = std::function<bool(const QString& path)>;
using ReadFault = WriteFault;
void setWriteFault(WriteFault fault);

// Test seam: while set, reading a file whose path makes `fault` return true fails with
// EIO ("Input/output error"), as a failing disk does.
void setReadFault(ReadFault fault);

// Installs a write (or read) fault for its lifetime.
class ScopedWriteFault {
public:
    explicit ScopedWriteFault(WriteFault fault) { setWriteFault(std::move(fault)); }
    ~ScopedWriteFault() { setWriteFault({}); }
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};
class ScopedReadFault {
public:
    explicit ScopedReadFault(ReadFault fault) { setReadFault(std::move(fault)); }
    ~ScopedReadFault() { setReadFault({}); }
    ScopedReadFault(const ScopedReadFault&) = delete;
    ScopedReadFault& operator=(const ScopedReadFault&) = delete;
};

}  // namespace fileio
}  // namespace velorin
