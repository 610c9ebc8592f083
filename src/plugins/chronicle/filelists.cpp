/*
 * Reads the folders afresh at each call and keeps no state. Names come back relative to the given
 * folder, so a caller has to put that folder in front to open a file.
 */
#include "filelists.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace PluginChronicle {

bool compareFiles(const QString& a, const QString& b)
{
    // The slash outranks the alphabet: "z.log" goes before "a/b.log".
    const bool aSub = a.contains('/'), bSub = b.contains('/');
    if (aSub != bSub)
        return !aSub;
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

QStringList listLogFiles(const QString& dir)
{
    QStringList names;
    const QDir top(dir);
    for (const QFileInfo& entry : top.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (!entry.isDir()) {
            names << entry.fileName();
            continue;
        }
        const QDir sub(entry.filePath());
        for (const QFileInfo& inner : sub.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
            if (!inner.isDir())
                names << entry.fileName() + "/" + inner.fileName();
    }
    std::sort(names.begin(), names.end(), compareFiles);
    return names;
}

QStringList listConfigFiles(const QString& dir)
{
    QStringList names;
    const QDir top(dir);
    // The text may stand anywhere in the name, so "setup.ini.bak" is listed too.
    for (const QFileInfo& entry : top.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase))
        if (!entry.isDir() && (dir + "/" + entry.fileName()).contains(".ini"))
            names << entry.fileName();
    return names;
}

} // namespace PluginChronicle
