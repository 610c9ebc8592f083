// Screenshots of the script editor with the real core, for a person to look at: the editor
// with two script tabs and console output, the Function List filtered by a search, and the
// About window. Run under an X server; the argument is the folder of the three PNG files.
#include "consolehost.h"
#include "funcslistwnd.h"
#include "pyaboutwnd.h"
#include "scriptingwindow.h"
#include "codeeditor.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>

#include <cstdio>

// Starts the core in a temporary folder, then drives a real script window through the same actions
// and slots a user would reach, grabbing each window into a PNG. Every wait goes through waitUntil
// or spin, which keep the GUI events running, since no event loop is started here. The exit code
// is 2 without an argument and 1 when the setup or a save fails.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // Comes before QApplication because it points HOME and XDG_CONFIG_HOME into the temporary
    // folder.
    if (!pctest::makeTestDir())
        return 1;
    QApplication app(argc, argv);
    // Needs the application object, which becomes the parent of the hook's timer.
    pctest::installBoxHook();
    const std::string started = pctest::startCore();
    if (!started.empty()) {
        std::fprintf(stderr, "core: %s\n", started.c_str());
        return 1;
    }
    const QString dir = QString::fromStdString(pctest::testDir());
    QFile first(dir + QStringLiteral("/acquire.py"));
    first.open(QIODevice::WriteOnly);
    // With table(4) the loop prints rows 0 to 3, the last one as "row 3 9".
    first.write("# Counts the devices and prints a small table\n"
                "import time\n\n"
                "def table(rows):\n"
                "    for i in range(rows):\n"
                "        print(\"row\", i, i * i)\n\n"
                "print(\"Devices:\", zarvo.deviceCount())\n"
                "table(4)\n");
    first.close();
    QFile second(dir + QStringLiteral("/helpers.py"));
    second.open(QIODevice::WriteOnly);
    second.write("class Helper:\n    def name(self):\n        return 'helper'\n/* a block\n   comment */\n");
    second.close();

    auto* window = new ScriptingWindow(nullptr, pctest::core());
    window->resize(744, 611);
    window->show();
    // Triggering a disabled action does nothing, so the run has to wait for this.
    pctest::waitUntil([&] { return window->form()->acRun->isEnabled(); }, 30000);
    window->form()->acRestartBeforeRun->setChecked(false);
    window->form()->acClearBeforeRun->setChecked(false);
    window->on_tabWidget_tabCloseRequested(0);
    window->openScript(dir + QStringLiteral("/helpers.py"), true);
    window->openScript(dir + QStringLiteral("/acquire.py"), true);
    bool finished = false;
    // Connected before the trigger, so that even a very short run is noticed.
    QObject::connect(window->console(), &QPyConsole::codeExecutionFinished, [&] { finished = true; });
    window->form()->acRun->trigger();
    pctest::waitUntil([&] { return finished; }, 20000);
    pctest::spin(300);
    bool ok = window->grab().save(out + QStringLiteral("/editor.png"));

    auto* funcs = new FuncsListWnd(nullptr);
    funcs->show();
    funcs->form()->edSearch->setText(QStringLiteral("frame"));
    funcs->form()->lwFuncs->setCurrentRow(0);
    // Setting the current row emits no click, so the slot is called directly.
    funcs->on_lwFuncs_clicked(funcs->form()->lwFuncs->currentIndex());
    pctest::spin(200);
    // The save stands before "&& ok", so an earlier failure does not skip this picture.
    ok = funcs->grab().save(out + QStringLiteral("/funcslist.png")) && ok;

    window->form()->acAbout->trigger();
    pctest::spin(200);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* about = qobject_cast<PyAboutWnd*>(w))
            ok = about->grab().save(out + QStringLiteral("/about.png")) && ok;
    delete funcs;
    window->close();
    // The window was given the core pointer, so it goes before the core exits.
    delete window;
    pctest::exitCore();
    return ok ? 0 : 1;
}
