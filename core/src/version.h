#pragma once

// Comparing application version texts such as "0.14.4", "0.15.0-beta" or "1.2+7".

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace velorin {

// True when `candidate` is a later version than `current`: everything from the first "+"
// is dropped, the rest is split at "." and each piece keeps only its digits (0 when none);
// the number lists are compared position by position, a missing position counting as 0.
bool isNewerVersion(const QString& candidate, const QString& current);

// The newest of `versions` that is newer than `current`, or nothing.
std::optional<QString> newestNewerVersion(const QStringList& versions, const QString& current);

// How many times each version text occurs, largest count first (equal counts in the
// order the versions first appear). Empty texts are not counted.
QList<QPair<QString, int>> countVersions(const QStringList& versions);

}  // namespace velorin
