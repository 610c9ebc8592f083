// The files of a replay that could not be read, and the line its end shows for them:
// "Replay finished; N of M files could not be read (first: <path>)", followed by ". " and
// the reason of the first one when its reader gave one (a damaged row, a file without data).
// Header-only; used by one thread at a time.
#pragma once

#include <QString>

#include "t3parows.h"

struct ReplayFailures {
    int count = 0;
    QString firstPath;
    QString firstReason;
    // Records (rows, lines) of the failed files that could not be read.
    uint64_t records = 0;

    void add(const QString& path, const QString& reason, uint64_t unreadRecords = 0)
    {
        records += unreadRecords;
        if (count++ == 0) {
            firstPath = path;
            firstReason = reason;
        }
    }
    // Empty when every file was read.
    QString text(int files) const
    {
        return QString::fromStdString(
            tpx3::replayFailuresText(count, files, firstPath.toStdString(), firstReason.toStdString(), records));
    }
};
