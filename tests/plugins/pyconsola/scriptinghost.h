// Helpers of the script editor tests: a folder per test, files, the plug-in's settings file
// and a script editor window with its console started.
#pragma once

#include "codeeditor.h"
#include "consolehost.h"
#include "scriptingwindow.h"

#include <QPointer>
#include <QString>

#include <utility>
#include <vector>

namespace pctest {

// A fresh folder for the running test under the test directory.
QString caseDir();
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// The plug-in's INI file in the configurations folder of the core.
QString pluginSettingsPath();
// Its entries in file order: section, key, value.
std::vector<std::pair<QString, QString>> iniEntries(const QString& path);

// A script editor window on the core, shown, with its interpreter started; Restart before
// run and Clear before run are switched off so that runs are quick.
ScriptingWindow* openEditor();
// Drops unsaved text and closes the window (bounded).
void closeEditor(QPointer<ScriptingWindow>& window);

} // namespace pctest
