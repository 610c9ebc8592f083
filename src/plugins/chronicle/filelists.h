// The two lists of the log manager: the logs (one level of sub-folders) and the INI files of
// the application-data folder.
#pragma once

#include <QString>
#include <QStringList>

namespace PluginChronicle {

// True when a goes before b: names without "/" first, then a case-sensitive order.
bool compareFiles(const QString& a, const QString& b);
// The files of dir and "sub/name" for the files of each sub-folder (not deeper), sorted.
QStringList listLogFiles(const QString& dir);
// The files of dir whose path holds ".ini", by name ignoring case.
QStringList listConfigFiles(const QString& dir);

} // namespace PluginChronicle
