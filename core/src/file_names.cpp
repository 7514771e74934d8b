/*
 * Turns any name into one file name that Windows and POSIX systems both accept, then claims a free
 * name in a folder by creating an empty file, trying "name (1).ext", "name (2).ext" and so on when
 * taken. moveFileOnto renames through std::filesystem and reports failure as std::runtime_error.
 */
#include "file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velorin {
namespace {

// Counted in UTF-16 code units, not characters.
constexpr qsizetype maxNameLength = 200;
constexpr int maxSuffix = 10000;

bool isForbidden(QChar c) {
    if (c.unicode() < 32)
        return true;
    switch (c.unicode()) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

// Trims plain spaces (not other white space) at both ends.
QString trimSpaces(const QString& s) {
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && s.at(from) == QLatin1Char(' '))
        ++from;
    while (to > from && s.at(to - 1) == QLatin1Char(' '))
        --to;
    return s.mid(from, to - from);
}

}  // namespace

bool isReservedWindowsName(const QString& name) {
    static const QRegularExpression reservedWindowsName(
        QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\.|$)"),
        QRegularExpression::CaseInsensitiveOption);
    return reservedWindowsName.match(name).hasMatch();
}

QString safeFileName(const QString& name) {
    // Only the last path component counts.
    const qsizetype cut =
        std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString s = name.mid(cut + 1);

    for (QChar& c : s) {
        if (isForbidden(c))
            c = QLatin1Char('_');
    }
    s = trimSpaces(s);

    if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String(".."))
        s = QStringLiteral("file");
    // A hidden name such as ".bashrc" becomes "_.bashrc".
    if (s.startsWith(QLatin1Char('.')))
        s.prepend(QLatin1Char('_'));

    qsizetype end = s.size();
    // Trailing dots and spaces go, so "report. " becomes "report".
    while (end > 0 && (s.at(end - 1) == QLatin1Char('.') || s.at(end - 1) == QLatin1Char(' ')))
        --end;
    s.truncate(end);
    if (s.isEmpty())
        s = QStringLiteral("file");

    // "con.txt" becomes "_con.txt", while "console" is left alone because a dot or the end must
    // follow the device name.
    if (isReservedWindowsName(s))
        s.prepend(QLatin1Char('_'));

    if (s.size() > maxNameLength) {
        // The end of the name is kept so that the extension survives.
        s = s.right(maxNameLength);
        // Cutting must not split a character, nor uncover a leading dot or space or a
        // device name in what is left.
        if (s.at(0).isLowSurrogate())
            s.remove(0, 1);
        if (s.startsWith(QLatin1Char('.')) || s.startsWith(QLatin1Char(' ')) ||
            isReservedWindowsName(s)) {
            // The first character is swapped for '_', so the length stays at 200.
            s = QLatin1Char('_') + s.right(maxNameLength - 1);
            if (s.at(1).isLowSurrogate())
                s.remove(1, 1);
        }
    }
    return s;
}

QString reserveName(const QString& folder, const QString& name) {
    const QString safe = safeFileName(name);
    // The extension starts at the last dot: "a.tar.gz" splits into "a.tar" and ".gz", giving
    // "a.tar (1).gz".
    const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? safe : safe.left(dot);
    const QString ext = dot < 0 ? QString() : safe.mid(dot);
    const QDir dir(folder);

    for (int n = 0;; ++n) {
        const QString candidate =
            n == 0 ? safe
                   : base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
        const QString path = dir.absoluteFilePath(candidate);
        QFile file(path);
        // NewOnly fails when the name exists, so checking and claiming happen in one step; the
        // name returned belongs to a new empty file.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            return path;
        }
        // A name that is taken moves on to the next one; any other failure (a missing or
        // read-only folder) would repeat for every candidate.
        const QFileInfo info(path);
        // isSymLink also catches a dangling link, for which exists() is false.
        const bool taken = info.exists() || info.isSymLink();
        // The search gives up after suffix 10000.
        if (!taken || n == maxSuffix)
            throw std::runtime_error(file.errorString().toStdString());
    }
}

void moveFileOnto(const QString& from, const QString& to) {
    std::error_code error;
    // UTF-16 paths carry non-ASCII names intact, and the error_code overload turns a failure into
    // a runtime_error with the system's message.
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()),
                            std::filesystem::path(to.toStdU16String()), error);
    if (error)
        throw std::runtime_error(error.message());
}

}  // namespace velorin
