#pragma once

// Names for received files: a name offered by another node is made safe to use as a
// single file name in the received-files folder, then a free name is claimed there.

#include <QString>

namespace velorin {

// A file name that is safe on every desktop system: no folder parts, no characters that
// Windows forbids, no leading dot, no trailing dots or spaces, no device name (CON, NUL,
// COM1, ...), at most 200 UTF-16 code units, never empty.
QString safeFileName(const QString& name);

// True for Windows device names such as "con", "NUL.txt", "com1.log" (any case).
bool isReservedWindowsName(const QString& name);

// Claims a free name in `folder` by creating an empty file exclusively: the name itself,
// then "base (1).ext", "base (2).ext", ... up to 10000. The name is passed through
// safeFileName first, so the result always lies directly inside `folder`. Gives the
// absolute path of the claimed file; throws std::runtime_error when nothing could be
// claimed.
QString reserveName(const QString& folder, const QString& name);

// Moves `from` onto `to`, replacing the file that is there (for example one claimed by
// reserveName). Throws std::runtime_error with the system's error text on failure.
void moveFileOnto(const QString& from, const QString& to);

}  // namespace velorin
