#pragma once

// Files for tests: reproducible random content, writing and reading whole files.

#include "util/crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <vector>

namespace velorin::testing {

// `size` bytes of random data, the same for the same seed.
inline QByteArray noise(qint64 size, quint32 seed) {
    std::vector<quint32> words(size_t(size / 4 + 1));
    QRandomGenerator(seed).fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

// Writes `data` to `path` (creating its folder) and gives the absolute path.
inline QString writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    return QFileInfo(path).absoluteFilePath();
}

// The whole file, or nothing when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes `size` random bytes (the same for the same seed) in pieces of 1 MiB, so that big
// files need little memory; gives their SHA-256 in hex.
inline QString writeNoise(const QString& path, qint64 size, quint32 seed = 42) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    crypto::Sha256 hash;
    QRandomGenerator generator(seed);
    std::vector<quint32> words(1 << 18);
    for (qint64 written = 0; written < size;) {
        generator.fillRange(words.data(), qsizetype(words.size()));
        const qint64 n = std::min<qint64>(size - written, qint64(words.size() * 4));
        const QByteArrayView piece(reinterpret_cast<const char*>(words.data()), n);
        hash.add(piece);
        file.write(piece.data(), n);
        written += n;
    }
    return QString::fromLatin1(hash.finish().toHex());
}

// The SHA-256 of a whole file in hex, read in pieces; empty when it cannot be read.
inline QString sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    crypto::Sha256 hash;
    while (!file.atEnd())
        hash.add(file.read(1 << 20));
    return QString::fromLatin1(hash.finish().toHex());
}

}  // namespace velorin::testing
