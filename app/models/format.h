#pragma once

// The small text and colour rules every screen shares: the colour of an id, initials,
// times, sizes, day labels and file-name badges. Pure functions, plus the QML singleton
// `Format` that hands them to the screens.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QString>

namespace velorin::ui {

// One of the eight palette colours, the same for an id on every machine.
QColor colorForId(const QString& id);
// "?" for a blank name, the first character of a one-word name, else the first
// characters of the first and the last word; upper case.
QString initials(const QString& name);
// "14:05" today, else "07/03 14:05".
QString formatTime(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
// "1023 B", "1,5 KB", "10 KB", "4,8 MB" ... up to TB.
QString formatSize(qint64 bytes);
// "09:05".
QString clockText(const QDateTime& t);
// "Hôm nay", "Hôm qua", "Thứ Năm, 05/03" or "Thứ Năm, 05/03/2023".
QString dayLabel(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
// dayLabel + " lúc " + clock.
QString fullTime(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
// The badge of a file name: "PDF", "GZ", "MPEG"; "FILE" when there is no extension.
QString extension(const QString& fileName);
// The last item's preview line of a tile: line breaks become spaces.
QString oneLine(const QString& text);

class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QColor colorForId(const QString& id) const { return ui::colorForId(id); }
    Q_INVOKABLE QString initials(const QString& name) const { return ui::initials(name); }
    Q_INVOKABLE QString time(qint64 ms) const;
    Q_INVOKABLE QString size(qint64 bytes) const { return formatSize(bytes); }
    Q_INVOKABLE QString clock(qint64 ms) const;
    Q_INVOKABLE QString fullTime(qint64 ms) const;
    Q_INVOKABLE QString extension(const QString& name) const { return ui::extension(name); }
    Q_INVOKABLE QString fileButtonLabel(const QString& action) const;
};

}  // namespace velorin::ui
