/*
 * Gives tests an empty folder, small file and INI readers, and a script editor window that is
 * opened and closed with bounded waits. openEditor() hands out a plain pointer, while
 * closeEditor() takes a QPointer, which turns null once the window is deleted. iniEntries() reads
 * through readFile(), so a file that cannot be opened yields no entries.
 */
#include "scriptinghost.h"

#include "zv/ISettings.h"
#include "zv/IZarvo.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace pctest {

QString caseDir()
{
    // A test must be running here: outside one, current_test_info() is null. The folder is emptied
    // on each call, so a second call within a test discards what the first one held.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString dir = QString::fromStdString(testDir()) + QStringLiteral("/cases/") +
                        QString::fromLatin1(info->test_suite_name()) + QLatin1Char('_') +
                        QString::fromLatin1(info->name());
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QString pluginSettingsPath()
{
    return QString::fromUtf8(core()->configsDir()) + QStringLiteral("/pyconsola.ini");
}

std::vector<std::pair<QString, QString>> iniEntries(const QString& path)
{
    std::vector<std::pair<QString, QString>> entries;
    QString section;
    for (const QByteArray& raw : readFile(path).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The first = splits the line: under [a], "k = v=1" gives a/k and v=1. Without a = the
        // whole trimmed line becomes both key and value.
        entries.emplace_back(section + QLatin1Char('/') + line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return entries;
}

ScriptingWindow* openEditor()
{
    auto* window = new ScriptingWindow(nullptr, core());
    window->resize(744, 611);
    window->show();
    waitUntil([window] { return window->console()->isStarted() || !window->console()->threadActive(); }, 30000);
    waitUntil([window] { return window->form()->acRun->isEnabled(); }, 10000);
    window->form()->acRestartBeforeRun->setChecked(false);
    window->form()->acClearBeforeRun->setChecked(false);
    return window;
}

void closeEditor(QPointer<ScriptingWindow>& window)
{
    if (!window)
        return;
    QTabWidget* tabs = window->form()->tabWidget;
    // Edited tabs get their saved text back first, so that close() meets no unsaved text.
    for (int i = 0; i < tabs->count(); ++i)
        if (CodeEditor* editor = window->editorAt(i))
            if (editor->toPlainText() != editor->savedText())
                editor->setPlainText(editor->savedText());
    window->close();
    waitUntil([&] { return window.isNull(); }, 10000);
    if (window)
        delete window.data();
}

} // namespace pctest
