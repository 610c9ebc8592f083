// The scripting plug-in as the program uses it: the real core, started in this process with
// a temporary "zarvo.ini" that lists the plug-in library, and the GUI services object,
// offscreen. The plug-in is reached through the core's menu and through zvGetPlugin. Each
// case starts its own core, so each runs in its own process (as ctest runs them).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gui.h"
#include "ipyconsola.h"
#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"

// The embedded interpreter and the binding keep memory until the process ends (the binding's
// registries, the callables of menu items), and so does the font library: none is a leak of
// the code under test. In the sanitizer build the test keeps the plug-in library loaded
// (main) so that its allocations can be told apart.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\nleak:libfontconfig.so\nleak:libpyconsola.so\n";
}

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;
std::vector<QString> gBoxes;
std::function<bool(QWidget*)> gDialogStep;
void* gCoreLib = nullptr;

// The core library of the build, loaded as the program loads it: its folder is the
// application folder, which holds the plug-in and the interpreter's Python home.
template <typename F>
F coreEntry(const char* name)
{
    if (!gCoreLib)
        gCoreLib = dlopen(ZV_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return gCoreLib ? reinterpret_cast<F>(dlsym(gCoreLib, name)) : nullptr;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs /usr/bin/python3 -c code args... to its end (bounded); "" or what failed. Started with
// posix_spawn rather than QProcess: Qt starts its child in the parent's memory until the child
// runs the program, and under ThreadSanitizer the child's calls in that window leave the
// parent's sanitizer state claiming a fork, after which the process may start no thread.
std::string runPython(const std::string& code, const std::vector<std::string>& args)
{
    std::vector<std::string> words{"/usr/bin/python3", "-c", code};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
        return "cannot start python3: " + std::string(std::strerror(rc));
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (timer.elapsed() > 20000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "python3 did not end within 20 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "python3 failed with status " + std::to_string(status) + " (its messages are above)";
    return "";
}

// A zip whose first entry is the folder of a package that writes mark when imported.
void makeZip(const std::string& zip, const std::string& mark)
{
    ASSERT_EQ(runPython("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                        "z.writestr('zmod/', '')\n"
                        "z.writestr('zmod/__init__.py', 'open(%r, \"w\").write(\"imported\")\\n' % sys.argv[2])\n"
                        "z.close()\n",
                        {zip, mark}),
              "");
}

class PluginCase : public ::testing::Test
{
protected:
    // Starts the core with the plug-in listed; extra goes into "zarvo.ini", settings into
    // the plug-in's own INI file.
    void start(const std::string& extra, const std::string& settings = std::string())
    {
        ASSERT_EQ(gCore, nullptr) << "one core per process";
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        if (!settings.empty())
            writeText(gDir + "/configs/pyconsola.ini", settings);
        writeText(gDir + "/zarvo.ini",
                  "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
                  "FileDeviceWhenNoDevs = true\nCheckUpdates = false\nAppDataDir = " + gDir + "\nConfigsDir = " +
                      gDir + "/configs\nLogsDir = " + gDir + "/logs\n[Hwlibs]\nHwlibs = hwlibs/none\n[Plugins]\n"
                      "Plugins = " ZV_PYCONSOLA_PLUGIN "\n" + extra);
        std::string program = "pyconsolatest", option = "-i", path = gDir + "/zarvo.ini";
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        auto init = coreEntry<int (*)(int, char**)>("zvInitialize");
        auto get = coreEntry<zv::IZarvo* (*)()>("zvGetZarvo");
        auto setGui = coreEntry<void (*)(zv::IGUI*)>("zvSetGui");
        ASSERT_TRUE(init && get && setGui) << dlerror();
        setGui(gGui);
        ASSERT_EQ(init(3, argv), 0);
        gCore = get();
        ASSERT_NE(gCore, nullptr);
    }
    void TearDown() override
    {
        if (gCore)
            coreEntry<int (*)(int)>("zvExit")(0);
        gCore = nullptr;
    }
    static std::vector<const zv::IMenuItem*> items(const char* module)
    {
        std::vector<const zv::IMenuItem*> found;
        std::function<void(const zv::IMenuItem*)> walk = [&](const zv::IMenuItem* menu) {
            zv::PtrList<const zv::IMenuItem*> children;
            menu->children(&children);
            for (const zv::IMenuItem* child : children.vect()) {
                if (std::string(child->module()) == module)
                    found.push_back(child);
                walk(child);
            }
        };
        walk(gCore->zarvoMenu());
        return found;
    }
    static const zv::IMenuItem* item(const char* module, const char* name)
    {
        for (const zv::IMenuItem* i : items(module))
            if (std::string(i->name()) == name)
                return i;
        return nullptr;
    }
    static std::vector<QMainWindow*> editorWindows()
    {
        std::vector<QMainWindow*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("ScriptingWindow") && w->isVisible())
                found.push_back(static_cast<QMainWindow*>(w));
        return found;
    }
    static QString consoleText()
    {
        for (QMainWindow* w : editorWindows())
            if (auto* console = w->findChild<QTextEdit*>())
                return console->toPlainText();
        return QString();
    }
    static zv::IZvPlugin* plugin()
    {
        void* lib = dlopen(ZV_PYCONSOLA_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return nullptr;
        auto get = reinterpret_cast<ZvGetPluginFunc>(dlsym(lib, "zvGetPlugin"));
        dlclose(lib);
        return get ? get() : nullptr;
    }
    static bool pythonRuns()
    {
        void* lib = dlopen(ZV_PYTHON_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return false;
        auto initialized = reinterpret_cast<int (*)()>(dlsym(lib, "Py_IsInitialized"));
        const bool runs = initialized && initialized();
        dlclose(lib);
        return runs;
    }
};

} // namespace

TEST_F(PluginCase, MenusEducationScriptsAndNothingStartedWithoutSettings)
{
    const std::string edu = gDir + "/scripts/eduScripts";
    for (int i = 0; i < 25; ++i)
        writeText(edu + "/lesson" + std::to_string(i) + ".py",
                  "open(" + std::string("'") + gDir + "/edu_" + std::to_string(i) + "', 'w').write('ran')\n");
    writeText(edu + "/notes.txt", "not a script\n");
    std::filesystem::create_directories(edu + "/folder.py");
    start("");

    zv::PtrList<const zv::IMenuItem*> top;
    gCore->zarvoMenu()->children(&top);
    ASSERT_GT(top.size(), 0u);
    EXPECT_STREQ(top.get(0)->name(), "Run Script...");
    EXPECT_STREQ(top.get(0)->module(), "pyconsola");
    ASSERT_NE(item("pyconsola", "Python Scripting"), nullptr);
    const auto eduItems = items("pyconsola_edu");
    ASSERT_EQ(eduItems.size(), 20u);
    for (const zv::IMenuItem* i : eduItems)
        EXPECT_TRUE(QString::fromUtf8(i->name()).startsWith(QStringLiteral("lesson"))) << i->name();

    zv::IZvPlugin* p = plugin();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), "pyconsola");
    EXPECT_STREQ(p->description(), "Plugin that adds python scripting");
    auto* intf = static_cast<IPyconsola*>(p->privateInterface());
    ASSERT_NE(intf, nullptr);
    EXPECT_EQ(intf->getObjectID(), 1552561200u);
    EXPECT_STREQ(intf->getObjectName(), "PyconsolaInterface");
    EXPECT_EQ(intf->runScript(""), 0);

    // Neither a start-up script nor a Python plug-in: no window, no interpreter, no log.
    QCoreApplication::processEvents();
    EXPECT_TRUE(editorWindows().empty());
    EXPECT_FALSE(pythonRuns());
    EXPECT_FALSE(std::filesystem::exists(gDir + "/logs/pyinterpreter.log"));

    // An education item opens the window and runs its script; "Python Scripting" on the open
    // window only brings it to the front.
    const zv::IMenuItem* first = eduItems.front();
    const std::string number = std::string(first->name()).substr(6, std::string(first->name()).size() - 9);
    first->callFunc();
    ASSERT_EQ(editorWindows().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return readText(gDir + "/edu_" + number) == "ran"; }));
    QMainWindow* window = editorWindows().front();
    item("pyconsola", "Python Scripting")->callFunc();
    ASSERT_EQ(editorWindows().size(), 1u);
    EXPECT_EQ(editorWindows().front(), window);
    EXPECT_TRUE(pythonRuns());
    EXPECT_EQ(intf->showWindow(), 0);
    EXPECT_EQ(editorWindows().size(), 1u);

    // From another thread the interface hands the run to the GUI thread and waits for it.
    const std::string script = gDir + "/threaded.py";
    writeText(script, "open('" + gDir + "/threaded_mark', 'w').write('ran')\n");
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([intf, script, returned] {
        intf->runScript(script.c_str());
        *returned = true;
    });
    if (!waitUntil([&] { return returned->load(); })) {
        // A call that never returns cannot be joined: the case fails without hanging.
        worker.detach();
        FAIL() << "runScript from another thread did not return";
    }
    worker.join();
    EXPECT_TRUE(waitUntil([&] { return readText(gDir + "/threaded_mark") == "ran"; }));
    EXPECT_TRUE(gBoxes.empty());
}

TEST_F(PluginCase, StartupScriptThenPluginsStopAtAMissingFile)
{
    const std::string marks = gDir + "/marks";
    std::filesystem::create_directories(marks);
    // The start-up script keeps the code slot busy for a while.
    writeText(gDir + "/startup.py", "import time\ntime.sleep(0.5)\nopen('" + marks +
                                        "/startup', 'w').write(str(zarvo.deviceCount()))\n");
    const std::string zip = gDir + "/odd'na\"me.zip";
    makeZip(zip, marks + "/zip");
    writeText(gDir + "/after.py", "open('" + marks + "/after', 'w').write('ran')\n");
    writeText(gDir + "/first.py", "open('" + marks + "/first', 'w').write(__file__)\n");
    start("[PythonPlugins]\nPythonPlugins = " + gDir + "/first.py\nPythonPlugins = \nPythonPlugins = " + zip +
              "\nPythonPlugins = " + gDir + "/missing.py\nPythonPlugins = " + gDir + "/after.py\n",
          "[Settings]\nStartupScript = " + gDir + "/startup.py\n");
    ASSERT_EQ(editorWindows().size(), 1u) << "the start opened the window";
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(marks + "/zip"); }));
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(readText(marks + "/startup"), "1");
    EXPECT_EQ(readText(marks + "/first"), gDir + "/first.py") << "a plug-in script gets __file__";
    EXPECT_EQ(readText(marks + "/zip"), "imported");
    EXPECT_FALSE(std::filesystem::exists(marks + "/after")) << "the list ends at the missing file";
    EXPECT_TRUE(gBoxes.empty()) << "no refusal at the start: " << (gBoxes.empty() ? "" : gBoxes[0].toStdString());
    EXPECT_TRUE(std::filesystem::exists(gDir + "/logs/pyinterpreter.log"));
}

TEST_F(PluginCase, RunScriptMenuRunsScriptsAndImportsZips)
{
    start("");
    const std::string marks = gDir + "/marks";
    std::filesystem::create_directories(marks);
    const std::string script = gDir + "/plain.py";
    writeText(script, "open('" + marks + "/plain', 'w').write(str('__file__' in dir()))\n");
    const std::string zip = gDir + "/mod.zip";
    makeZip(zip, marks + "/zip");
    writeText(gDir + "/fake.zip", "not a zip at all");
    const zv::IMenuItem* run = item("pyconsola", "Run Script...");
    ASSERT_NE(run, nullptr);

    auto choose = [](const std::string& path) {
        gDialogStep = [path](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog)
                return false;
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open Script"));
            EXPECT_TRUE(dialog->nameFilters().contains(QStringLiteral("Script (*.py *.pyc *.zpy *.zip)")));
            dialog->setProperty("handled", true);
            // The name goes straight into the name field: selectFile() leaves that field alone
            // once it has the keyboard focus, and a dialog accepted with an empty field only
            // opens its folder and stays.
            const QFileInfo chosen(QString::fromStdString(path));
            dialog->setDirectory(chosen.absolutePath());
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(chosen.fileName());
            else
                dialog->selectFile(chosen.absoluteFilePath());
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            return true;
        };
    };
    choose(script);
    run->callFunc();
    EXPECT_FALSE(gDialogStep) << "the file dialog came";
    ASSERT_EQ(editorWindows().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return readText(marks + "/plain") == "False"; }));

    choose(zip);
    run->callFunc();
    EXPECT_FALSE(gDialogStep);
    EXPECT_TRUE(waitUntil([&] { return readText(marks + "/zip") == "imported"; }));

    waitUntil([] { return false; }, 300);
    choose(gDir + "/fake.zip");
    run->callFunc();
    EXPECT_TRUE(waitUntil([&] {
        return consoleText().contains(QStringLiteral("Cannot import module from zip file ") +
                                      QString::fromStdString(gDir + "/fake.zip"));
    }));
    // A zip without entries has no module folder: the same message.
    ASSERT_EQ(runPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()", {gDir + "/empty.zip"}), "");
    waitUntil([] { return false; }, 300);
    choose(gDir + "/empty.zip");
    run->callFunc();
    EXPECT_TRUE(waitUntil([&] {
        return consoleText().contains(QStringLiteral("Cannot import module from zip file ") +
                                      QString::fromStdString(gDir + "/empty.zip"));
    }));
    EXPECT_TRUE(gBoxes.empty());
}

// What a caller of the interface is told for a file that cannot run: the code of an
// unreadable script file before anything is queued, with the reason on the console; a zip's
// module that raises is a failure. Called from another thread, as another plug-in would.
TEST_F(PluginCase, FilesThatCannotRunAreRefusedBeforeTheyAreQueued)
{
    start("");
    zv::IZvPlugin* p = plugin();
    ASSERT_NE(p, nullptr);
    auto* intf = static_cast<IPyconsola*>(p->privateInterface());
    ASSERT_EQ(intf->showWindow(), 0);
    ASSERT_TRUE(waitUntil([] { return pythonRuns() && consoleText().contains(QStringLiteral(">>")); }));
    const std::string marks = gDir + "/marks";
    std::filesystem::create_directories(marks);
    const std::string good = gDir + "/good.zip";
    makeZip(good, marks + "/good");
    writeText(gDir + "/empty.zip", "");
    writeText(gDir + "/corrupt.zip", "PK not a zip at all");
    ASSERT_EQ(runPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()", {gDir + "/none.zip"}), "");
    ASSERT_EQ(runPython("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('zbad/', '')\n"
                        "z.writestr('zbad/__init__.py', 'raise ValueError(\"zbad refuses\")\\n')\nz.close()\n",
                        {gDir + "/raising.zip"}),
              "");
    std::filesystem::copy_file(good, gDir + "/hidden.py");
    writeText(gDir + "/plain.py", "open('" + marks + "/plain', 'w').write('ran')\n");

    struct Case
    {
        const char* what;
        std::string path;
        bool zip;
        int rc;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"missing zip", gDir + "/no/such.zip", true, -1010, "such.zip: it cannot be opened"},
        {"empty zip", gDir + "/empty.zip", true, -1010, "empty.zip: it is empty"},
        {"corrupt zip", gDir + "/corrupt.zip", true, -1010, "corrupt.zip: it is not a zip archive"},
        {"zip without entries", gDir + "/none.zip", true, -1010, "none.zip: it holds no module"},
        {"zip whose module raises", gDir + "/raising.zip", true, -1018, "zbad refuses"},
        {"zip", good, true, 0, nullptr},
        {"zip given as a script", good, false, -1010, "good.zip as a script: it is a zip file"},
        {"zip under a script's name", gDir + "/hidden.py", false, -1010, "hidden.py as a script: it is a zip file"},
        {"missing script", gDir + "/no/such.py", false, -1010, nullptr},
        {"script", gDir + "/plain.py", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rc = std::make_shared<std::atomic<int>>(1);
        std::thread caller([intf, c, rc] { *rc = c.zip ? intf->runZipModule(c.path.c_str()) : intf->runScript(c.path.c_str()); });
        if (!waitUntil([&] { return rc->load() != 1; })) {
            caller.detach();
            FAIL() << "the call did not return";
        }
        caller.join();
        EXPECT_EQ(rc->load(), c.rc);
        if (c.shown)
            EXPECT_TRUE(waitUntil([&] { return consoleText().contains(QString::fromUtf8(c.shown)); }, 5000))
                << consoleText().toStdString();
        // The console is free again before the next case.
        waitUntil([&] { return false; }, 300);
    }
    EXPECT_TRUE(waitUntil([&] { return readText(marks + "/good") == "imported"; }));
    EXPECT_TRUE(waitUntil([&] { return readText(marks + "/plain") == "ran"; }));
    EXPECT_TRUE(gBoxes.empty());
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/pyconsola_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    if (chdir(gDir.c_str()) != 0)
        return 1;
    QApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    // Held for the life of the process in the sanitizer build: the core unloads the plug-in at
    // its end, which would leave the leak report without the names of the library's frames.
    // (The normal build lets it go, as the program does, so that anything of the plug-in left
    // behind after its close shows.)
    if (!dlopen(ZV_PYCONSOLA_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
#endif
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || !w->isModal())
                continue;
            if (w->property("handled").toBool()) {
                // A window that its step answered closes at once; one that stays would leave the
                // test waiting for ever.
                if (!w->property("handledAt").isValid())
                    w->setProperty("handledAt", QDateTime::currentMSecsSinceEpoch());
                else if (QDateTime::currentMSecsSinceEpoch() - w->property("handledAt").toLongLong() > 5000) {
                    ADD_FAILURE() << "the answered window " << w->windowTitle().toStdString() << " stayed open";
                    if (auto* dialog = qobject_cast<QDialog*>(w))
                        dialog->reject();
                    else
                        w->close();
                }
                continue;
            }
            if (gDialogStep && gDialogStep(w)) {
                gDialogStep = nullptr;
                continue;
            }
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                gBoxes.push_back(box->text());
                box->done(QMessageBox::Ok);
            } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
                ADD_FAILURE() << "unexpected dialog " << dialog->windowTitle().toStdString();
                dialog->reject();
            }
        }
    });
    timer->start(10);
    gGui = new ZarvoPro::GUI();
    gGui->initialize();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    gGui->destroyWidgets();
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
    return rc;
}
