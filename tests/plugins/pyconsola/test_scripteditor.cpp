// The script editor window with the real core and its console: tabs and their marks, recent
// and opened files in the plug-in's settings, running scripts, closing prompts, saving,
// module installation against a stand-in installer, About and file drops.
#include "scriptinghost.h"

#include "pyaboutwnd.h"
#include "startclickguard.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QMimeData>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QUrl>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

using namespace pctest;

namespace {

class Editor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QFile::remove(pluginSettingsPath());
        boxes().clear();
        boxAnswers().clear();
        modalSteps().clear();
        dir = caseDir();
        window = openEditor();
        ASSERT_TRUE(window->console()->isStarted());
    }
    void TearDown() override
    {
        boxAnswers().clear();
        modalSteps().clear();
        closeEditor(window);
    }
    QString file(const QString& name, const QByteArray& text = "print('x')\n")
    {
        const QString path = dir + QLatin1Char('/') + name;
        writeFile(path, text);
        return path;
    }
    QTabWidget* tabs() const { return window->form()->tabWidget; }
    CodeEditor* current() const { return window->editorAt(tabs()->currentIndex()); }
    // Runs the action and waits (bounded) until the queued code has run.
    bool runAction(QAction* action)
    {
        bool finished = false;
        auto c = QObject::connect(window->console(), &QPyConsole::codeExecutionFinished, window,
                                  [&] { finished = true; });
        action->trigger();
        const bool ok = waitUntil([&] { return finished && !window->console()->isRunningCode(); }, 20000);
        QObject::disconnect(c);
        QCoreApplication::processEvents();
        return ok;
    }

    QString dir;
    QPointer<ScriptingWindow> window;
};

} // namespace

TEST_F(Editor, TabTextsFollowEditsAndSaves)
{
    ASSERT_EQ(tabs()->count(), 1);
    EXPECT_EQ(tabs()->tabText(0), QStringLiteral("Untitled.py"));
    EXPECT_EQ(tabs()->tabToolTip(0), QString());
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral(" Interpreter is started."));

    const QString path = file(QStringLiteral("alpha.test.py"), "a = 1\n");
    window->openScript(path, true);
    ASSERT_EQ(tabs()->count(), 2);
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("alpha")) << "the base name has no suffix";
    EXPECT_EQ(tabs()->tabToolTip(1), path);
    QTest::keyClicks(current(), QStringLiteral("b"));
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("alpha *"));
    QTest::keyClick(current(), Qt::Key_Backspace);
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("alpha")) << "back to the saved text";
    QTest::keyClicks(current(), QStringLiteral("c"));
    ASSERT_TRUE(window->saveScript(-1, false));
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("alpha"));
    EXPECT_EQ(readFile(path), QByteArray("ca = 1\n"));

    // A tab whose left neighbour was closed marks its own tab.
    tabs()->tabBar()->moveTab(1, 0);
    window->on_tabWidget_tabCloseRequested(1);
    ASSERT_EQ(tabs()->count(), 1);
    QTest::keyClicks(window->editorAt(0), QStringLiteral("d"));
    EXPECT_EQ(tabs()->tabText(0), QStringLiteral("alpha *"));

    window->openScript(QString(), true);
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral(" File is empty."));
    window->openScript(dir + QStringLiteral("/missing.py"), true);
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral(" File no exist."));
    EXPECT_EQ(tabs()->count(), 1);
}

TEST_F(Editor, RecentFilesKeepSixNewestFirstAndSettingsHoldExactlyTheEntries)
{
    QStringList paths;
    for (int i = 0; i < 7; ++i)
        paths << file(QStringLiteral("r%1.py").arg(i));
    for (const QString& path : paths)
        window->openScript(path, true);
    ASSERT_EQ(window->recentFiles().size(), 6u) << "the seventh drops the oldest";
    EXPECT_EQ(QString::fromStdString(window->recentFiles().front()), paths[1]);
    QMenu* menu = window->form()->acRecentFiles->menu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    EXPECT_EQ(texts, (QStringList{"r6.py", "r5.py", "r4.py", "r3.py", "r2.py", "r1.py"}));

    // An entry already listed moves to the newest place.
    window->addToRecentFiles(paths[3]);
    ASSERT_EQ(window->recentFiles().size(), 6u);
    EXPECT_EQ(QString::fromStdString(window->recentFiles().back()), paths[3]);

    // A recent entry whose file is open switches to its tab.
    tabs()->setCurrentIndex(0);
    menu = window->form()->acRecentFiles->menu();
    menu->actions().at(0)->trigger();
    EXPECT_EQ(tabs()->tabToolTip(tabs()->currentIndex()), paths[3]);
    EXPECT_EQ(tabs()->count(), 8);

    window->form()->acDebug->setChecked(false);
    window->form()->acSaveBeforeRun->setChecked(true);
    window->saveSettings();
    std::vector<std::pair<QString, QString>> expected;
    for (const std::string& p : window->recentFiles())
        expected.emplace_back(QStringLiteral("RecentFiles/File"), QString::fromStdString(p));
    for (const QString& p : paths)
        expected.emplace_back(QStringLiteral("OpenedFiles/File"), p);
    expected.emplace_back(QStringLiteral("Settings/AutoReloadFile"), QStringLiteral("false"));
    expected.emplace_back(QStringLiteral("Settings/SaveBeforeRun"), QStringLiteral("true"));
    expected.emplace_back(QStringLiteral("Settings/ClearBeforeRun"), QStringLiteral("false"));
    expected.emplace_back(QStringLiteral("Settings/RestartBeforeRun"), QStringLiteral("false"));
    expected.emplace_back(QStringLiteral("Settings/Debug"), QStringLiteral("false"));
    expected.emplace_back(QStringLiteral("Settings/Verbose"), QStringLiteral("false"));
    // The saves before this one placed the sections; a save replaces the entries where they
    // stand, so each key's values are compared in order, the keys in any order.
    auto entries = iniEntries(pluginSettingsPath());
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(entries.begin(), entries.end(), byKey);
    std::stable_sort(expected.begin(), expected.end(), byKey);
    ASSERT_EQ(entries.size(), expected.size()) << readFile(pluginSettingsPath()).toStdString();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].first, expected[i].first) << i;
        EXPECT_EQ(entries[i].second.toLower(), expected[i].second.toLower()) << i;
    }
}

TEST_F(Editor, OpenedFilesFollowTabMovesAndReopen)
{
    const QString a = file(QStringLiteral("a.py")), b = file(QStringLiteral("b.py")), c = file(QStringLiteral("c.py"));
    window->on_tabWidget_tabCloseRequested(0);
    for (const QString& p : {a, b, c})
        window->openScript(p, true);
    tabs()->tabBar()->moveTab(0, 2);
    EXPECT_EQ(tabs()->currentIndex(), 2) << "the last tab ends up current";
    ASSERT_EQ(window->openedFiles().size(), 3u);
    EXPECT_EQ(QString::fromStdString(window->openedFiles()[0]), b);
    EXPECT_EQ(QString::fromStdString(window->openedFiles()[1]), c);
    EXPECT_EQ(QString::fromStdString(window->openedFiles()[2]), a);

    // A listed file that vanished and a blank entry are dropped when the window opens again.
    QFile::remove(c);
    QFile settings(pluginSettingsPath());
    ASSERT_TRUE(settings.open(QIODevice::Append));
    settings.write("[OpenedFiles]\nFile =   \n");
    settings.close();
    closeEditor(window);
    window = openEditor();
    ASSERT_EQ(tabs()->count(), 2);
    EXPECT_EQ(tabs()->tabToolTip(0), b);
    EXPECT_EQ(tabs()->tabToolTip(1), a);
}

TEST_F(Editor, RunScriptTurnsTabsIntoBlanksAndSetsFileForAnyPath)
{
    // A folder name with both quotes, a backslash and a line feed.
    const QString odd = dir + QStringLiteral("/q\"uo'te\\back\nline");
    ASSERT_TRUE(QDir().mkpath(odd));
    const QString mark = dir + QStringLiteral("/mark.txt");
    const QString script = odd + QStringLiteral("/s.py");
    writeFile(script, QStringLiteral("if True:\n\topen('%1', 'w').write(__file__)\n").arg(mark).toUtf8());
    window->openScript(script, true);
    ASSERT_TRUE(runAction(window->form()->acRun));
    EXPECT_EQ(QString::fromUtf8(readFile(mark)), script);
    EXPECT_EQ(current()->toPlainText(),
              QStringLiteral("if True:\n    open('%1', 'w').write(__file__)\n").arg(mark));
    EXPECT_TRUE(tabs()->tabText(tabs()->currentIndex()).endsWith(QStringLiteral(" *")));
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral(" Idle."));

    // An untitled script runs without __file__; an empty one does nothing at all.
    window->newScript();
    window->setStatusText(QStringLiteral("before"));
    window->form()->acRun->trigger();
    spin(200);
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral(" before"));
    current()->setPlainText(QStringLiteral("open('%1', 'w').write(str('__file__' in dir()))\n").arg(mark));
    ASSERT_TRUE(runAction(window->form()->acRun));
    // The earlier run left __file__ in the namespace; a fresh interpreter has none.
    ASSERT_TRUE(window->restartInterpreter(false));
    ASSERT_TRUE(waitUntil([&] { return window->form()->acRun->isEnabled(); }));
    ASSERT_TRUE(runAction(window->form()->acRun));
    EXPECT_EQ(readFile(mark), QByteArray("False"));
}

// A double click on the tool bar's Run or Stop as the user makes it: a click, then, after
// the window has gone on a while (the script that it ran may have ended by then), the second
// press as a double-click event. Run runs the script once, Stop stops the running one and
// starts nothing. A click after the hold acts again.
TEST_F(Editor, ADoubleClickOnRunOrStopActsOnce)
{
    const QString mark = dir + QStringLiteral("/runs.txt");
    const auto runs = [&] { return readFile(mark).size(); };
    const auto button = [&](QAction* action) {
        return qobject_cast<QAbstractButton*>(window->form()->toolBar->widgetForAction(action));
    };
    const auto idle = [&] {
        return window->form()->acRun->isEnabled() && !window->console()->isRunningCode();
    };
    const auto pastTheHold = [&] { spin(int(StartClickGuard::kHoldMs) + 50); };
    struct Case {
        const char* name;
        // The script after its mark; whether Stop is double-clicked while it runs.
        const char* tail;
        bool stop;
    };
    const Case cases[] = {{"run", "", false}, {"stop", "while True:\n    pass\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current()->setPlainText(QStringLiteral("open('%1', 'a').write('x')\n").arg(mark) + QString::fromUtf8(c.tail));
        QAbstractButton* run = button(window->form()->acRun);
        QAbstractButton* stop = button(window->form()->acStop);
        ASSERT_NE(run, nullptr);
        ASSERT_NE(stop, nullptr);
        // The second press must come within the hold, after the first click's action has
        // ended (the script, or its stop): on a machine too busy for that, the case is tried
        // again.
        bool within = false;
        for (int attempt = 0; attempt < 5 && !within; ++attempt) {
            QFile::remove(mark);
            QAbstractButton* target = c.stop ? stop : run;
            if (c.stop) {
                QTest::mouseClick(run, Qt::LeftButton);
                ASSERT_TRUE(waitUntil([&] { return runs() == 1 && window->form()->acStop->isEnabled(); }, 20000));
                pastTheHold();
            }
            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(target, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return runs() == 1 && idle(); }, 20000));
            within = clock.elapsed() < StartClickGuard::kHoldMs - 150;
            if (within) {
                QTest::mouseDClick(target, Qt::LeftButton);
                QTest::mouseRelease(target, Qt::LeftButton);
            }
            spin(100);
            ASSERT_TRUE(waitUntil(idle, 20000));
            pastTheHold();
        }
        // A machine (or a checker's build) so slow that the first click's action never ends
        // within the hold cannot show what the second half of a double click does.
        if (!within)
            GTEST_SKIP() << c.name << ": the first click's action never ended within the hold";
        EXPECT_EQ(runs(), 1);
        EXPECT_FALSE(window->console()->isRunningCode());
        // One click after the hold runs the script again.
        if (!c.stop) {
            QTest::mouseClick(run, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return runs() == 2 && idle(); }, 20000));
            pastTheHold();
        }
    }
}

TEST_F(Editor, RunSelectedTextAndSendAbort)
{
    OutputRecorder out(window->console());
    current()->setPlainText(QStringLiteral("print('first')\nprint('second')\n"));
    QTextCursor cursor = current()->textCursor();
    cursor.setPosition(15);
    cursor.setPosition(30, QTextCursor::KeepAnchor);
    current()->setTextCursor(cursor);
    ASSERT_TRUE(runAction(window->form()->acRunSelectedText));
    EXPECT_TRUE(out.hasText(QStringLiteral("second")));
    EXPECT_FALSE(out.hasText(QStringLiteral("first")));

    ASSERT_TRUE(runQueued(window->console(), QStringLiteral("def onAbort():\n    print('abort seen')\n")));
    out.clear();
    window->form()->acSendAbort->trigger();
    waitUntil([&] { return out.containsText(QStringLiteral("abort seen")); }, 5000);
    EXPECT_TRUE(window->console()->toPlainText().contains(QStringLiteral("onAbort()")));
    EXPECT_TRUE(out.containsText(QStringLiteral("abort seen")));
}

TEST_F(Editor, ClosingPromptsAndFailedSaves)
{
    // A changed untitled script: the prompt names no file; Cancel keeps it, No closes it.
    QTest::keyClicks(current(), QStringLiteral("x = 1"));
    boxAnswers().push_back(QMessageBox::Cancel);
    window->on_tabWidget_tabCloseRequested(0);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Close Script"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Script  changed. Do you want to save it?"));
    EXPECT_EQ(tabs()->count(), 1);
    boxAnswers().push_back(QMessageBox::No);
    window->on_tabWidget_tabCloseRequested(0);
    EXPECT_EQ(tabs()->count(), 0);

    // A save that cannot be written keeps the old file, the tab and the lists.
    const QString path = file(QStringLiteral("keep.py"), "old = 1\n");
    window->openScript(path, true);
    const auto recent = window->recentFiles();
    QTest::keyClicks(current(), QStringLiteral("new = 2"));
    QDir(dir).rename(QStringLiteral("keep.py"), QStringLiteral("moved.py"));
    ASSERT_TRUE(QDir().mkpath(path)) << "a folder now stands where the file was";
    boxes().clear();
    EXPECT_FALSE(window->saveScript(-1, false));
    ASSERT_EQ(boxes().size(), 1u);
    // The system's reason in the program's language ("Is a directory", "Ist ein Verzeichnis").
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Cannot save %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(EISDIR))));
    EXPECT_EQ(tabs()->tabText(0), QStringLiteral("keep *"));
    EXPECT_EQ(tabs()->tabToolTip(0), path);
    EXPECT_EQ(window->recentFiles(), recent);
    EXPECT_EQ(readFile(dir + QStringLiteral("/moved.py")), QByteArray("old = 1\n"));

    // Closing the window: Yes with a failing save keeps it open (the interpreter closed).
    boxes().clear();
    boxAnswers().push_back(QMessageBox::Yes);
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    ASSERT_GE(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Script %1 changed. Do you want to save it ?").arg(path));
    EXPECT_FALSE(window->console()->isStarted());
    // Cancel keeps it open as well; Restart Interpreter starts the interpreter again.
    boxAnswers().push_back(QMessageBox::Cancel);
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(window);
    window->form()->acRestartInterpreter->trigger();
    EXPECT_TRUE(waitUntil([&] { return window->console()->isStarted(); }, 30000));
    // No closes it.
    QSignalSpy closed(window.data(), &ScriptingWindow::windowClosed);
    boxAnswers().push_back(QMessageBox::No);
    EXPECT_TRUE(window->close());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(Editor, InstallModuleRunsTheInstallerWithEscapedNames)
{
    QString modules;
    ScriptingWindow::installCode(QStringLiteral("a, b"), &modules);
    EXPECT_EQ(modules, QStringLiteral("'a', 'b'"));
    ScriptingWindow::installCode(QStringLiteral(","), &modules);
    EXPECT_EQ(modules, QStringLiteral("'', ''"));
    ScriptingWindow::installCode(QStringLiteral("x'y\\z"), &modules);
    EXPECT_EQ(modules, QStringLiteral("'x\\'y\\\\z'"));

    // The stand-in installer in the "libs" folder of the working directory records its
    // arguments; it is found before any installed one.
    const QString libs = QDir::currentPath() + QStringLiteral("/libs/pip/_internal");
    ASSERT_TRUE(QDir().mkpath(libs));
    const QString record = dir + QStringLiteral("/pip_args.txt");
    writeFile(QDir::currentPath() + QStringLiteral("/libs/pip/__init__.py"), "");
    writeFile(libs + QStringLiteral("/__init__.py"),
              QStringLiteral("def main(args):\n    open('%1', 'w').write(repr(args))\n    return 0\n")
                  .arg(record)
                  .toUtf8());
    modalSteps().push_back([](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (!dialog)
            return false;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Install Python module"));
        EXPECT_EQ(dialog->labelText(), QStringLiteral("Module name"));
        dialog->setTextValue(QStringLiteral("one, two'x"));
        dialog->accept();
        return true;
    });
    ASSERT_TRUE(runAction(window->form()->acInstallPythonModule));
    const std::string target = "libs/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                               std::to_string(PY_MINOR_VERSION) + "/site-packages/";
    EXPECT_EQ(readFile(record).toStdString(), "['install', '--target=" + target +
                                                  "', '--ignore-installed', '--no-cache', 'one', \"two'x\"]");
    QDir(QDir::currentPath() + QStringLiteral("/libs/pip")).removeRecursively();
}

TEST_F(Editor, AboutShowsTheVersions)
{
    window->form()->acAbout->trigger();
    PyAboutWnd* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* a = qobject_cast<PyAboutWnd*>(w); a && a->isVisible())
            about = a;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About Pyconsola "));
    EXPECT_EQ(about->form()->lbPyconsolaVersion->text(), QStringLiteral("2.0.0 (2025-06-24)"));
    EXPECT_EQ(about->form()->lbPyCoreVersion->text(), QStringLiteral("1.0.0 (2025-06-24)"));
    EXPECT_TRUE(about->form()->lbPyVersion->text().startsWith(
        QStringLiteral("%1.%2.").arg(PY_MAJOR_VERSION).arg(PY_MINOR_VERSION)));
    EXPECT_TRUE(about->form()->lbPyVersion->text().contains(QLatin1Char('(')))
        << "the running interpreter's sys.version replaces the built-in number";
    EXPECT_FALSE(about->form()->btnOk->isDefault());
    about->pythonVersion(QStringLiteral("one"));
    about->pythonVersion(QStringLiteral("two"));
    EXPECT_EQ(about->form()->lbPyVersion->text(), QStringLiteral("two"));
    QTest::mouseClick(about->form()->btnOk, Qt::LeftButton);
    EXPECT_FALSE(about->isVisible());
}

TEST_F(Editor, DropsOpenOnlyTheFirstSixteenScripts)
{
    QList<QUrl> urls;
    for (int i = 0; i < 20; ++i)
        urls << QUrl::fromLocalFile(file(QStringLiteral("d%1.py").arg(i, 2, 10, QLatin1Char('0'))));
    urls.insert(3, QUrl::fromLocalFile(file(QStringLiteral("upper.PY"))));
    auto* data = new QMimeData;
    data->setUrls(urls);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    const int before = tabs()->count();
    window->dropEvent(&drop);
    EXPECT_EQ(tabs()->count() - before, 15) << "16 considered, one of them with an upper-case suffix";
    EXPECT_EQ(tabs()->tabText(tabs()->count() - 1), QStringLiteral("d14"));
    EXPECT_TRUE(window->acceptDrops());
    delete data;
}

TEST(EditorForm, ActionsMenusAndToolbar)
{
    QFile::remove(pluginSettingsPath());
    ScriptingWindow window(nullptr, core());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Python Scripting"));
    struct Row
    {
        const char* name;
        const char* text;
        const char* shortcut;
        bool checkable;
        bool enabled;
    } rows[] = {{"acOpen", "Open", "Ctrl+O", false, true},
                {"acSave", "Save...", "Ctrl+S", false, true},
                {"acRun", "Run Script", "F5", false, false},
                {"acStop", "Stop Script", "Shift+F5", false, false},
                {"acNewScript", "New", "Ctrl+N", false, true},
                {"acRecentFiles", "Recent Files", "", false, true},
                {"acReload", "Reload", "Ctrl+R", false, true},
                {"acFuncList", "Function List...", "F1", false, true},
                {"acSendAbort", "Send Abort", "", false, true},
                {"acSaveAs", "Save As...", "Ctrl+Shift+S", false, true},
                {"acSaveBeforeRun", "Save before run", "", true, true},
                {"acRunSelectedText", "Run Selected Text", "F6", false, false},
                {"acRestartInterpreter", "Restart Interpreter", "Ctrl+Shift+R", false, true},
                {"acClearConsole", "Clear console", "F8", false, true},
                {"acInstallPythonModule", "Install Python module", "", false, true},
                {"acAutoReload", "Auto reload File", "", true, true},
                {"acClearBeforeRun", "Clear before run", "", true, true},
                {"acDebug", "Debug", "", true, true},
                {"acRestartBeforeRun", "Restart before run", "", true, true},
                {"acAbout", "About", "", false, true},
                {"acVerbose", "Verbose", "", true, false}};
    for (const Row& row : rows) {
        auto* action = window.findChild<QAction*>(QString::fromLatin1(row.name));
        ASSERT_NE(action, nullptr) << row.name;
        EXPECT_EQ(action->text(), QString::fromLatin1(row.text)) << row.name;
        EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(row.shortcut))) << row.name;
        EXPECT_EQ(action->isCheckable(), row.checkable) << row.name;
        EXPECT_EQ(action->isEnabled(), row.enabled) << row.name;
    }
    // Defaults of a store that has none of the settings.
    EXPECT_TRUE(window.form()->acClearBeforeRun->isChecked());
    EXPECT_TRUE(window.form()->acRestartBeforeRun->isChecked());
    EXPECT_FALSE(window.form()->acSaveBeforeRun->isChecked());
    EXPECT_FALSE(window.form()->acAutoReload->isChecked());
    QStringList menus;
    for (QMenu* menu : {window.form()->menuFile, window.form()->menuEdit, window.form()->menuScript,
                        window.form()->menuHelp})
        menus << menu->title();
    EXPECT_EQ(menus, (QStringList{"File", "Edit", "Script", "Help"}));
    QStringList tools;
    for (QAction* a : window.form()->toolBar->actions())
        tools << (a->isSeparator() ? QStringLiteral("|") : a->objectName());
    EXPECT_EQ(tools, (QStringList{"acNewScript", "acOpen", "acSave", "|", "acRun", "acStop", "acSendAbort",
                                  "acRestartInterpreter"}));
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral(" Idle"));
    EXPECT_EQ(window.statusLabel()->styleSheet(), QStringLiteral("color: white;"));
    // Function List opens a further window every time.
    const int before = QApplication::topLevelWidgets().size();
    window.form()->acFuncList->trigger();
    window.form()->acFuncList->trigger();
    int lists = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == QStringLiteral("Function List") && w->isVisible())
            ++lists;
    EXPECT_EQ(lists, 2);
    EXPECT_GE(QApplication::topLevelWidgets().size(), before + 2);
    window.console()->closeInterpreter();
}
