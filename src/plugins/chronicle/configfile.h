// Reading and saving a configuration file of the log manager's editor.
#pragma once

#include <QString>

namespace PluginChronicle {

// The file's text; false with error set when it cannot be read.
bool readConfigFile(const QString& path, QString& text, QString& error);
// Writes a temporary file beside path and renames it over path: a failure keeps the old file
// as it was and sets error (naming the file).
bool saveConfigFile(const QString& path, const QString& text, QString& error);

} // namespace PluginChronicle
