// The files of a replay that could not be read, and the line its end shows for them:
// "Replay finished; N of M files could not be read (first: <path>)", followed by ". " and
// the reason of the first one when its reader gave one (a damaged row, a file without data).
// Header-only; used by one thread at a time.
#pragma once

#include <QString>

struct ReplayFailures {
    int count = 0;
    QString firstPath;
    QString firstReason;

    void add(const QString& path, const QString& reason)
    {
        if (count++ == 0) {
            firstPath = path;
            firstReason = reason;
        }
    }
    // Empty when every file was read.
    QString text(int files) const
    {
        if (count == 0)
            return QString();
        QString line = QStringLiteral("Replay finished; %1 of %2 files could not be read (first: %3)")
                           .arg(count)
                           .arg(files)
                           .arg(firstPath);
        if (!firstReason.isEmpty())
            line += QStringLiteral(". ") + firstReason;
        return line;
    }
};
