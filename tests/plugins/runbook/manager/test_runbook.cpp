// The measurement manager on a real core (offscreen GUI services, the file device): the plug-in
// object, modules registered through its private interface, project files in HDF5, the window's
// tabs and actions, and its two dialogs.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ampxframe.h"
#include "apanels.h"
#include "devices/devaux.h"
#include "guicorehost.h"
#include "hdf.h"
#include "mainwindow.h"
#include "runbook.h"
#include "simcommon.h"
#include "testmodule.h"
#include "zv/IDev.h"
#include "zv/IMenuItem.h"
#include "zv/IZvPlugin.h"
#include "zv/ISettings.h"
#include "zv/containers.h"
#include "zvcore.h"

// Tests the plug-in in one process against a single core, which is started before the first test
// and ended after the last. Most tests build their own plug-in object on that core, register test
// modules with settable results and recorded calls, then read tabs, lists and files back. Modal
// dialogs block the action that opens them, so a scripted user is prepared first and its outcome
// is checked after the action returns. All tests share one scratch folder and one ini file, so a
// test that depends on stored options writes them before its plug-in is initialized. One test
// starts this same program again as a child, which runs without the core.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this hook by its C name and ignores leaks with a libfontconfig frame in
    // the allocation stack. Without the sanitizer nothing calls it.
    return "leak:libfontconfig.so\n";
}

using namespace PluginRunbook;
using runbooktest::TestModule;
using runbooktest::TestProject;

namespace {

// These three are filled by startCore and handed to endGuiCore. In the quit child they stay empty
// and null, so code that runs there must not use them.
std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

// Only the presence of the variable counts, not its value. It is set by the last test for the
// process it starts.
bool quitChild()
{
    return qEnvironmentVariableIsSet("RUNBOOK_QUIT_CHILD");
}

// Returns an error text, and an empty string means success. SetUp compares with "" so that a
// failed start prints its reason.
std::string startCore()
{
    corehost::GuiCoreStart start;
    start.pattern = "/tmp/zvrunbookXXXXXX";
    start.program = "runbooktest";
    // The core loads this library itself, so a test that makes its own RunbookPlugin has a second,
    // loaded one beside it. Searches over the top-level windows must tell the two apart.
    start.plugin = ZV_RUNBOOK_PLUGIN;
    start.fileDevice = true;
    // The system's temporary location of this process, where private working folders go.
    start.ownTmp = true;
    return corehost::startGuiCore(start, &gDir, &gCore, &gGui);
}

// googletest calls SetUp once before the first test and TearDown once after the last, so the
// costly core start is paid once and its state carries over between tests.
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The child has to build its own application object and quit it, so no core may be started
        // there.
        if (!quitChild()) {
            // A fatal failure here makes googletest skip the tests, which would otherwise use a
            // null gCore.
            ASSERT_EQ(startCore(), "");
        }
    }
    // This also runs in the quit child, where the core pointer is still null and the folder name
    // empty.
    void TearDown() override { corehost::endGuiCore(&gCore, gGui, gDir); }
};
// The initializer runs before main, which registers the environment in time. googletest takes
// ownership of the object, so it must not be deleted here.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// Valid only after startCore has set gDir.
std::string iniPath()
{
    return gDir + "/configs/runbook.ini";
}

// Replaces the whole file, so sections written by an earlier plug-in object are gone afterwards.
void writeIni(const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a plug-in reads it.
    std::ofstream(iniPath()) << text;
}

// Returns the bytes unchanged, and an empty string when the file cannot be opened.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A plug-in object of the test's own, initialized on the core, closed at the end.
struct Plugin {
    // A constructor cannot use the ASSERT macros, because they return a value-less result from the
    // function. Failures are recorded here and the test goes on.
    Plugin()
    {
        EXPECT_EQ(plugin.initialize(gCore), 0);
        EXPECT_NE(plugin.mainWindow, nullptr);
        EXPECT_NE(plugin.runbook, nullptr);
    }
    // Closing is what stores the window's settings, so a test that wants to read them back lets
    // this object go out of scope first.
    ~Plugin() { plugin.onClose(); }
    MainWindow* window() { return plugin.mainWindow; }
    Runbook* runbook() { return plugin.runbook; }
    ATabWidget* tabs() { return plugin.mainWindow->ui->tabWidget; }
    // The accessors above read the pointers from this object at each call. After onClose its
    // mainWindow is null.
    RunbookPlugin plugin;
};

// An HDF5 file written with the wrapper; body fills it.
std::string h5(const std::string& name, const std::function<void(HDF&)>& body)
{
    // Files of different tests lie in one folder, so reusing a name overwrites the earlier file.
    const std::string path = gDir + "/" + name;
    HDF file;
    EXPECT_EQ(file.open(path, HDF::OVERWRITE, 0), 0) << path;
    body(file);
    // The commit comes before the path is handed out, so that a reader of the path finds the data
    // that body wrote.
    EXPECT_EQ(file.commit(), 0) << path;
    return path;
}

// Types the full name into a file dialog and accepts it, as a user would.
void typeFileName(QWidget* w, const QString& name)
{
    // The cast gives null for a different kind of window, and the message then tells which window
    // came up.
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
    // This is the object name of the line edit in Qt's own widget-based file dialog. A native
    // platform dialog would have no such child.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(name);
    // accept is protected in QFileDialog, so it is called by name through the meta-object. The
    // direct connection runs it before this function returns.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
}

// A hardware device of the stub library with a fixed name and serial: two of them make two
// devices of one full name.
struct StubHw final : simhw::SimHwDevBase<zv::IHwDev> {
    std::string title = "Twin";
    int deviceType() override { return ZV_DEVTYPE_AUX; }
    // The answer is the same at each call, so two devices over one hardware object report equal
    // data. The device choice test asserts that their full names are equal.
    int devInfo(zv::_DevInfo* info) override
    {
        *info = {title.c_str(), 5, 2, 1, 0};
        return 0;
    }
    zv::IData* lastData() override { return nullptr; }
    const char* deviceName() override { return title.c_str(); }
};

// Both devices share the one hardware object, which therefore has to live longer than they do.
struct Twins {
    Twins()
    {
        for (auto*& d : devs) {
            d = new zv::DevAux(&hw);
            d->initDevice();
        }
    }
    // The destructor body runs before the members are destroyed, so hw still exists while the
    // devices close.
    ~Twins()
    {
        for (auto* d : devs) {
            d->closeDevice();
            // Each device is closed first and then released through its interface, not with
            // delete.
            d->idev()->destroy();
        }
    }
    StubHw hw;
    zv::DevAux* devs[2] = {nullptr, nullptr};
};

} // namespace

// Follows one plug-in object through its life: before initialize, started, opened from the menu,
// and closed.
TEST(RunbookPlugin, IdentityMenuAndStartOptionsReadOnce)
{
    // The values are the opposite of those written further down, so a late read of the file would
    // show in the checks.
    writeIni("[Settings]\nAutoStart = true\nMaximized = false\n");
    RunbookPlugin plugin;
    // The private interface exists only between initialize and onClose. It is null here and again
    // at the end of the test.
    EXPECT_EQ(plugin.privateInterface(), nullptr);
    EXPECT_STREQ(plugin.name(), "runbook");
    EXPECT_STREQ(plugin.description(), "Measurement Manager");
    ASSERT_EQ(plugin.initialize(gCore), 0);
    auto* object = plugin.privateInterface();
    ASSERT_NE(object, nullptr);
    // The number is written out instead of using the constant, so a changed constant in the header
    // fails here. The next test compares the loaded library with the constant.
    EXPECT_EQ(object->getObjectID(), 1512681420u);
    EXPECT_STREQ(object->getObjectName(), "runbook");
    // Modules reach the settings through the interface, and it must hand out the plug-in's own
    // store, not a second one.
    EXPECT_EQ(static_cast<IRunbook*>(plugin.runbook)->settings(), plugin.store);
    EXPECT_TRUE(plugin.autoStart);
    EXPECT_FALSE(plugin.maximized);

    // The library the core loaded made the one top-level item (a second of the name is refused).
    zv::PtrList<const zv::IMenuItem*> items;
    gCore->zarvoMenu()->children(&items);
    const zv::IMenuItem* entry = nullptr;
    for (uint32_t i = 0; i < items.size(); ++i)
        if (std::string(items.get(i)->name()) == "Measurement Manager")
            entry = items.get(i);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->module(), "runbook");

    // Changing the file afterwards changes nothing: the options were read at initialize.
    writeIni("[Settings]\nAutoStart = false\nMaximized = true\n");
    MainWindow* window = plugin.mainWindow;
    ASSERT_NE(window, nullptr);
    // AutoStart was read as true, yet initialize alone does not show the window. That is left to
    // onStart.
    EXPECT_FALSE(window->isVisible());
    plugin.onStart();
    EXPECT_TRUE(window->isVisible()); // shown before onStart returned
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->windowTitle(), "Zarvo Measurements 1.5.0");
    // Hidden again, so that the next check proves that the menu callback shows it.
    window->hide();
    // The callback is static and gets the plug-in object's address as an integer.
    RunbookPlugin::onMenuItemWrapper(reinterpret_cast<unsigned long long>(&plugin));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(plugin.maximized);

    // The menu item shows the loaded library's window.
    auto loadedWindowShown = [window] {
        // Both plug-in objects give their window the same object name, so the test's own window is
        // left out by its pointer.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != window && w->objectName() == "PluginRunbook__MainWindow" && w->isVisible())
                return true;
        return false;
    };
    EXPECT_FALSE(loadedWindowShown());
    entry->callFunc();
    // Polled for up to 5 seconds, so it does not matter whether the window is shown at once or
    // later from the event loop.
    EXPECT_TRUE(guitest::waitFor(loadedWindowShown, 5000));
    // The loaded library lives on after this test, so its window is hidden to keep it out of the
    // later ones.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->objectName() == "PluginRunbook__MainWindow")
            w->hide();

    plugin.onClose();
    EXPECT_EQ(plugin.mainWindow, nullptr);
    EXPECT_EQ(plugin.privateInterface(), nullptr);
    EXPECT_EQ(plugin.store, nullptr);
    // The file was last rewritten without this section, so finding it shows that closing the
    // plug-in stored the window's settings.
    EXPECT_NE(readFile(iniPath()).find("NewMeasDialog"), std::string::npos);
}

// The loaded object comes from the library, so it is examined through the core's interfaces and
// not through the classes compiled into this program.
TEST(RunbookPlugin, TheBuiltLibraryLoadsIntoTheCore)
{
    zv::IPlugin* loaded = gCore->plugin("runbook");
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->description(), "Measurement Manager");
    zv::IObject* object = loaded->privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), IRunbook::OBJECT_ID);
    EXPECT_STREQ(object->getObjectName(), "runbook");
}

TEST(RunbookPlugin, WithoutAutoStartTheWindowStaysHidden)
{
    // With no AutoStart key in the file the option is false.
    writeIni("");
    Plugin p;
    EXPECT_FALSE(p.plugin.autoStart);
    p.plugin.onStart();
    EXPECT_FALSE(p.window()->isVisible());
}

TEST(RunbookModules, AddOnStartMissingFalseAndTrue)
{
    Plugin p;
    // Modules see the manager as this interface, so registration goes through it as it would for a
    // real module.
    IRunbook* runbook = static_cast<IRunbook*>(p.runbook());
    TestModule missing(1, "Missing"), no(2, "No"), yes(3, "Yes");
    no.addOnStart = false;
    yes.addOnStart = true;
    EXPECT_EQ(runbook->addModule(&missing), 0);
    EXPECT_EQ(runbook->addModule(&no), 0);
    // The option is asked after initialize, and a module without it is treated like one that
    // answers false: registered, but given no project.
    EXPECT_EQ(missing.log, QStringList({"initialize", "option AddOnStart"}));
    EXPECT_EQ(no.log, QStringList({"initialize", "option AddOnStart"}));
    EXPECT_EQ(missing.core, gCore);
    EXPECT_EQ(missing.runbook, runbook);
    // The one tab is Preview. Projects start at index 1.
    EXPECT_EQ(p.tabs()->count(), 1);

    EXPECT_EQ(runbook->addModule(&yes), 0);
    ASSERT_EQ(p.tabs()->count(), 2);
    ASSERT_EQ(yes.made.size(), 1);
    TestProject* project = yes.made[0];
    const QList<zv::IDev*> devices = p.runbook()->devices();
    ASSERT_FALSE(devices.isEmpty());
    // With no user to ask at start, the project gets the first device of the list.
    EXPECT_EQ(project->device, devices.first());
    EXPECT_TRUE(yes.newOptions.isEmpty());
    EXPECT_EQ(p.tabs()->widget(1), project->view.data());
    EXPECT_EQ(p.tabs()->tabText(1), "Yes");
    EXPECT_FALSE(p.tabs()->tabIcon(1).isNull()); // the default for a null icon
    // A project added at start gets its tab in the background and Preview stays selected.
    EXPECT_EQ(p.tabs()->currentIndex(), 0);
    // All three modules are kept, although only one of them made a project.
    EXPECT_EQ(p.runbook()->modules.size(), 3);
    EXPECT_EQ(p.runbook()->projects.size(), 1);
    // The project's widget gets the dark look.
    EXPECT_EQ(project->view->palette().color(QPalette::Window), QColor(49, 52, 60));

    // Not the shared temporary folder: a folder of this user alone.
    EXPECT_NE(project->workingDir, "/tmp");
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder would fail the directory check
    // below.
    ASSERT_EQ(lstat(project->workingDir.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    // The mask 077 covers the rights of group and others. Mode 0700 gives 0, while 0755 would give
    // 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(project->workingDir.startsWith(QString::fromStdString(gDir + "/tmp/")));
}

TEST(RunbookModules, APrivateWorkingDirThatIsNotOursIsNotUsed)
{
    // The test creates and removes entries in the temporary folder, so it first makes sure that
    // this is the scratch one.
    ASSERT_EQ(QDir::tempPath(), QString::fromStdString(gDir + "/tmp"));
    // The folder name ends in the numeric user id, so user 1000 gets runbook-1000.
    const QByteArray mine = QDir::tempPath().toLocal8Bit() + "/runbook-" + QByteArray::number(qulonglong(getuid()));
    // A planted link in place of the folder: a fresh folder is made instead.
    std::error_code ec;
    // An earlier test may have made this folder already, and symlink fails if the name exists.
    std::filesystem::remove_all(mine.constData(), ec);
    // The link leads to a real folder of this user, so a check that followed links would accept
    // it.
    ASSERT_EQ(symlink(gDir.c_str(), mine.constData()), 0);
    const QString dir = Runbook::privateWorkingDir();
    EXPECT_NE(dir, QString::fromLocal8Bit(mine));
    struct stat st {};
    ASSERT_EQ(lstat(dir.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // unlink removes the link and leaves its target alone. The name must be free for the mkdir
    // below.
    unlink(mine.constData());
    rmdir(dir.toLocal8Bit().constData());
    // A folder of ours with open rights is closed to others.
    ASSERT_EQ(mkdir(mine.constData(), 0777), 0);
    // mkdir reduces its mode by the umask, so 0777 under umask 022 becomes 0755. chmod sets the
    // open rights whatever the umask is.
    chmod(mine.constData(), 0777);
    // A real folder of the same user is kept under its name and has its rights narrowed, instead
    // of being replaced by a fresh one.
    EXPECT_EQ(Runbook::privateWorkingDir(), QString::fromLocal8Bit(mine));
    ASSERT_EQ(lstat(mine.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// Runs each file through both the identifier reader and openProject, since the two report failures
// with different codes.
TEST(RunbookFiles, ModuleIdentifiersAndFailures)
{
    Plugin p;
    Runbook* runbook = p.runbook();
    TestModule known(77), first(55, "First"), second(55, "Second"), empty(66, "Null");
    empty.failProjects = true;
    // The order matters for the two modules with identifier 55: first is registered before second
    // and must win.
    for (TestModule* m : {&known, &first, &second, &empty})
        runbook->addModule(m);

    const std::string good = h5("good.h5", [](HDF& f) { f.setU32("/ModuleID", 77); });
    const std::string twice = h5("twice.h5", [](HDF& f) { f.setU32("/ModuleID", 55); });
    const std::string nulled = h5("null.h5", [](HDF& f) { f.setU32("/ModuleID", 66); });
    const std::string unknown = h5("unknown.h5", [](HDF& f) { f.setU32("/ModuleID", 99); });
    const std::string zero = h5("zero.h5", [](HDF& f) { f.setU32("/ModuleID", 0); });
    const std::string none = h5("none.h5", [](HDF& f) { f.setU32("/Other", 77); });
    const std::string text = h5("text.h5", [](HDF& f) { f.setString("/ModuleID", "77"); });
    const std::string real = h5("double.h5", [](HDF& f) { f.setDouble("/ModuleID", 77.0); });
    // Two equal values are still no single identifier, so an array is refused even if its elements
    // agree.
    const std::string pair = h5("pair.h5", [](HDF& f) {
        const unsigned ids[2] = {77, 77};
        f.setU32Buff("/ModuleID", ids, 2);
    });
    // One value in a 1 by 1 matrix: the count is right but the shape is not, and the file is
    // refused.
    const std::string matrix = h5("matrix.h5", [](HDF& f) {
        const unsigned id = 77;
        f.setCompressMatrixAppend("/ModuleID", &id, 1, 1, H5T_NATIVE_UINT32, true);
    });
    const std::string negative = h5("negative.h5", [](HDF& f) { f.setI32("/ModuleID", -5); });
    // Cut to 32 bits this value would become 1, a plausible identifier. The expected -3 shows that
    // it is refused instead.
    const std::string wide = h5("wide.h5", [](HDF& f) { f.setU64("/ModuleID", 0x100000001ull); });
    // Writing below the path makes /ModuleID a group, so the name exists but holds no value.
    const std::string group = h5("group.h5", [](HDF& f) { f.setU32("/ModuleID/inner", 77); });
    // The stored integer type does not have to be unsigned 32-bit. A signed 64-bit 77 fits the
    // range and is accepted.
    const std::string signedId = h5("signed.h5", [](HDF& f) { f.setI64("/ModuleID", 77); });
    {
        std::ofstream(gDir + "/plain.txt") << "ModuleID = 77\n";
    }
    // Kept as the source of the damaged copies and to prove later that opening left the file
    // untouched.
    const std::string good_bytes = readFile(good);
    {
        std::ofstream(gDir + "/truncated.h5", std::ios::binary) << good_bytes.substr(0, good_bytes.size() / 2);
        std::string corrupt = good_bytes;
        // Changes each seventh byte from offset 64 on and leaves those before it as they are. XOR
        // with a nonzero value is certain to alter a byte.
        for (size_t k = 64; k < corrupt.size(); k += 7)
            corrupt[k] = char(corrupt[k] ^ 0x5A);
        std::ofstream(gDir + "/corrupt.h5", std::ios::binary) << corrupt;
    }

    // id is the expected result of getH5FileModuleID and open that of openProject for the same
    // path.
    struct Case {
        std::string path;
        long long id;
        int open;
    };
    // The reader gives -1 for what does not open as HDF5, -2 for no /ModuleID and -3 for an
    // unusable one, and openProject turns all three into -1. With a readable identifier it gives
    // -2 if no module has it (99) and -4 if the module makes no project (66).
    const Case cases[] = {
        {good, 77, 0},
        {signedId, 77, 0},
        {twice, 55, 0},
        {nulled, 66, -4},
        {unknown, 99, -2},
        {zero, -3, -1},
        {none, -2, -1},
        {text, -3, -1},
        {real, -3, -1},
        {pair, -3, -1},
        {matrix, -3, -1},
        {negative, -3, -1},
        {wide, -3, -1},
        {group, -3, -1},
        {gDir + "/plain.txt", -1, -1},
        {gDir + "/truncated.h5", -1, -1},
        {gDir + "/missing.h5", -1, -1},
        {gDir, -1, -1},
        {"", -1, -1},
    };
    int tabs = p.tabs()->count();
    for (const Case& c : cases) {
        EXPECT_EQ(Runbook::getH5FileModuleID(c.path.c_str()), c.id) << c.path;
        EXPECT_EQ(runbook->openProject(c.path.c_str()), c.open) << c.path;
        if (c.open == 0)
            ++tabs;
        // Checked after each case, so a failed open that leaves a tab behind is reported with its
        // own path.
        EXPECT_EQ(p.tabs()->count(), tabs) << c.path;
    }
    EXPECT_EQ(Runbook::getH5FileModuleID(nullptr), -1);
    // A damaged file fails one way or another, never with a tab.
    EXPECT_LT(runbook->openProject((gDir + "/corrupt.h5").c_str()), 0);
    EXPECT_EQ(p.tabs()->count(), tabs);
    // Looking for an identifier must not create the file.
    EXPECT_FALSE(std::filesystem::exists(gDir + "/missing.h5"));
    // Reading changed nothing on disk.
    EXPECT_EQ(readFile(good), good_bytes);

    // The first module of an identifier opens its files.
    ASSERT_EQ(first.made.size(), 1);
    EXPECT_TRUE(second.made.isEmpty());
    EXPECT_EQ(first.made[0]->openedFrom, QString::fromStdString(twice));
    EXPECT_EQ(runbook->moduleByID(55), &first);
    EXPECT_EQ(runbook->moduleByID(12345), nullptr);

    // A write-protected project file opens.
    ASSERT_EQ(chmod(good.c_str(), 0444), 0);
    EXPECT_EQ(runbook->openProject(good.c_str()), 0);
    // A path that is not UTF-8 reaches HDF5 unchanged.
    const std::string odd = h5("\xff\xfe-id.h5", [](HDF& f) { f.setU32("/ModuleID", 77); });
    EXPECT_EQ(Runbook::getH5FileModuleID(odd.c_str()), 77);
}

TEST(RunbookFiles, NoModuleMeansMinusTwo)
{
    Plugin p;
    const std::string good = h5("lonely.h5", [](HDF& f) { f.setU32("/ModuleID", 77); });
    // The same code as for an unknown identifier: the file is good, but there is no module to open
    // it.
    EXPECT_EQ(p.runbook()->openProject(good.c_str()), -2);
    EXPECT_EQ(p.tabs()->count(), 1);
}

TEST(RunbookProjects, ClosingSavingAndTheSaveAction)
{
    Plugin p;
    Runbook* runbook = p.runbook();
    MainWindow* window = p.window();
    TestModule module;
    runbook->addModule(&module);
    EXPECT_FALSE(window->ui->acSaveMeas->isEnabled());
    ASSERT_EQ(runbook->newProject(&module, "/wd", nullptr, {}), 0);
    ASSERT_EQ(module.made.size(), 1);
    TestProject* project = module.made[0];
    ASSERT_EQ(p.tabs()->count(), 2);

    // Selecting a tab is what sets currentProject and enables the save action. Going back to
    // Preview clears both.
    p.tabs()->setCurrentIndex(1);
    EXPECT_TRUE(window->ui->acSaveMeas->isEnabled());
    EXPECT_EQ(window->currentProject, project);
    p.tabs()->setCurrentIndex(0);
    EXPECT_FALSE(window->ui->acSaveMeas->isEnabled());
    EXPECT_EQ(window->currentProject, nullptr);

    QWidget* preview = p.tabs()->widget(0);
    // Preview is a tab without a project, so saving and closing it fail with -1, as closing a null
    // widget does.
    EXPECT_EQ(runbook->saveProject(preview, "/x.h5"), -1);
    EXPECT_EQ(runbook->closeProject(preview), -1);
    EXPECT_EQ(runbook->closeProject(nullptr), -1);
    project->saveResult = 3;
    // The project's own code comes back unchanged. The path is passed as UTF-8, and the two
    // escaped bytes are one letter that must arrive whole.
    EXPECT_EQ(runbook->saveProject(project->view, "/data/run \xc3\xa4.h5"), 3);
    EXPECT_EQ(project->savedTo, QStringList({QString::fromUtf8("/data/run \xc3\xa4.h5")}));

    // The Preview tab's close button does nothing.
    window->onTabCloseRequest(0);
    EXPECT_EQ(p.tabs()->count(), 2);
    EXPECT_EQ(p.tabs()->widget(0), preview);

    // A refusal keeps tab and list entry.
    project->closeResult = 5;
    EXPECT_EQ(runbook->closeProject(project->view), 5);
    window->onTabCloseRequest(1);
    // One call came from closeProject and one from the tab's close button, so both ways ask the
    // project first.
    EXPECT_EQ(project->closeCalls, 2);
    EXPECT_EQ(p.tabs()->count(), 2);
    EXPECT_EQ(runbook->projects.size(), 1);
    EXPECT_EQ(module.destroyed, 0);

    project->closeResult = 0;
    // Once the project agrees, its tab goes, its list entry goes and the module sees it destroyed
    // once.
    window->onTabCloseRequest(1);
    EXPECT_EQ(p.tabs()->count(), 1);
    EXPECT_TRUE(runbook->projects.isEmpty());
    EXPECT_EQ(module.destroyed, 1);

    // A module that makes no project changes nothing.
    module.failProjects = true;
    EXPECT_EQ(runbook->newProject(&module, "/wd", nullptr, {}), -1);
    EXPECT_EQ(p.tabs()->count(), 1);
}

TEST(RunbookProjects, AFailedSaveShowsTheProjectsCode)
{
    Plugin p;
    TestModule module;
    p.runbook()->addModule(&module);
    ASSERT_EQ(p.runbook()->newProject(&module, "/wd", nullptr, {}), 0);
    TestProject* project = module.made[0];
    project->saveResult = -7;
    // The project's tab has to be current, because triggering a disabled action does nothing.
    p.tabs()->setCurrentIndex(1);
    const QString target = QString::fromStdString(gDir + "/saved.h5");
    QString warning;
    // The script must be in place before the trigger below, which returns only after the dialogs
    // have been answered.
    guitest::ScriptedUser user;
    user.then([&](QWidget* w) {
            EXPECT_EQ(w->windowTitle(), "Save Measurement");
            typeFileName(w, target);
        })
        .then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
            warning = box->text();
            box->accept();
        });
    p.window()->ui->acSaveMeas->trigger();
    EXPECT_TRUE(user.finished());
    EXPECT_FALSE(user.failed());
    EXPECT_EQ(project->savedTo, QStringList({target}));
    EXPECT_TRUE(warning.contains("code -7")) << warning.toStdString();

    // A save that works says nothing.
    project->saveResult = 0;
    guitest::ScriptedUser quiet;
    // One step only: a warning box after this save would be a window the script has no answer for.
    quiet.then([&](QWidget* w) { typeFileName(w, target); });
    p.window()->ui->acSaveMeas->trigger();
    EXPECT_TRUE(quiet.finished());
    EXPECT_EQ(project->savedTo.size(), 2);
}

// Opens the dialog twice, with OK and then with Cancel, and shows that the folder is remembered
// both times.
TEST(RunbookDialogs, NewMeasurementWithNoModuleKeepsTheWorkingDir)
{
    // A fresh installation: the store's file does not exist yet and is made at exit.
    std::filesystem::remove(iniPath());
    {
        // The inner scope ends the plug-in before the file is read, because the folder is stored
        // on closing.
        Plugin p;
        guitest::ScriptedUser user;
        user.then([](QWidget* w) {
                auto* dialog = qobject_cast<DlgNewMeas*>(w);
                ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
                EXPECT_EQ(dialog->windowTitle(), "New Measurement");
                EXPECT_EQ(dialog->lwModules->count(), 0);
                EXPECT_EQ(dialog->edWorkingDir->text(), "");
                dialog->edWorkingDir->setText("/data/first");
                dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
            })
            .then([](QWidget* w) {
                auto* dialog = qobject_cast<DlgNewMeas*>(w);
                ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
                EXPECT_EQ(dialog->edWorkingDir->text(), "/data/first");
                dialog->edWorkingDir->setText(QString::fromUtf8("/data/zw\xc3\xb6lf"));
                dialog->buttonBox->button(QDialogButtonBox::Cancel)->click();
            });
        p.window()->ui->acNewMeas->trigger();
        // The side panel's button opens the same dialog as the action, and its first field already
        // holds the folder from the first round.
        p.window()->ui->tbNewMeas->click();
        EXPECT_TRUE(user.finished());
        EXPECT_FALSE(user.failed());
        EXPECT_EQ(p.tabs()->count(), 1);
        EXPECT_EQ(p.window()->workingDir, QString::fromUtf8("/data/zw\xc3\xb6lf"));
    }
    // Saved at exit, and back at the next start.
    QSettings stored(QString::fromStdString(iniPath()), QSettings::IniFormat);
    EXPECT_EQ(stored.value("NewMeasDialog/WorkingDir").toString(), QString::fromUtf8("/data/zw\xc3\xb6lf"));
    Plugin again;
    EXPECT_EQ(again.window()->workingDir, QString::fromUtf8("/data/zw\xc3\xb6lf"));
}

TEST(RunbookDialogs, NewMeasurementCreatesAProjectWithTheChosenModule)
{
    Plugin p;
    TestModule a(1, "Alpha"), b(2, "Beta"), unusable(3, "None");
    // This module supports no device, so the dialog must leave it out.
    unusable.supported = [](QList<zv::IDev*>) { return QList<zv::IDev*>(); };
    b.title = QString(); // an empty name still gets a row and a tab
    for (TestModule* m : {&a, &unusable, &b})
        p.runbook()->addModule(m);
    p.window()->workingDir = "/data/run";
    guitest::ScriptedUser user;
    user.then([](QWidget* w) {
        auto* dialog = qobject_cast<DlgNewMeas*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        ASSERT_EQ(dialog->lwModules->count(), 2);
        EXPECT_EQ(dialog->lwModules->item(0)->text(), "Alpha");
        EXPECT_EQ(dialog->lwModules->currentRow(), -1);
        EXPECT_FALSE(dialog->lwModules->item(1)->icon().isNull());
        // Rows are not module positions. The modules are Alpha 0, None 1 and Beta 2, but without
        // None the rows are Alpha 0 and Beta 1, so row 1 must still lead to Beta.
        dialog->lwModules->setCurrentRow(1);
        // The description is built from the module's title, which is empty here.
        EXPECT_EQ(dialog->txDesc->toPlainText(), "About ");
        dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    p.window()->ui->acNewMeas->trigger();
    EXPECT_TRUE(user.finished());
    EXPECT_FALSE(user.failed());
    ASSERT_EQ(b.made.size(), 1);
    EXPECT_EQ(b.made[0]->workingDir, "/data/run");
    EXPECT_EQ(b.made[0]->device, p.runbook()->devices().first());
    EXPECT_EQ(p.tabs()->count(), 2);
    EXPECT_TRUE(a.made.isEmpty());
}

TEST(RunbookDialogs, DeviceChoiceTakesTheFirstOfEqualNamesAndOnCancel)
{
    Plugin p;
    Twins twins;
    zv::IDev* first = twins.devs[0]->idev();
    zv::IDev* second = twins.devs[1]->idev();
    // The whole test rests on equal names, so it stops here if they differ.
    ASSERT_EQ(first->fullName(), second->fullName());
    TestModule module;
    module.supported = [&](QList<zv::IDev*>) { return QList<zv::IDev*>{first, second}; };
    p.runbook()->addModule(&module);

    enum class Answer { Second, Cancel };
    // Both answers lead to the first device. Picking the second entry yields a text that the first
    // device matches too, and Cancel falls back to the first.
    for (Answer answer : {Answer::Second, Answer::Cancel}) {
        guitest::ScriptedUser user;
        user.then([&](QWidget* w) {
            auto* input = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(input, nullptr) << guitest::describeWindow(w);
            EXPECT_EQ(input->windowTitle(), "Selected device");
            EXPECT_EQ(input->labelText(), "Select device");
            EXPECT_EQ(input->comboBoxItems().size(), 2);
            if (answer == Answer::Second) {
                // The dialog hands back text and not a position, so equal entries cannot be told
                // apart afterwards.
                input->setTextValue(input->comboBoxItems().at(1));
                input->accept();
            } else {
                input->reject();
            }
        });
        EXPECT_EQ(p.window()->getSupportedDevice(&module), first);
        EXPECT_TRUE(user.finished());
        EXPECT_FALSE(user.failed());
    }

    // One device needs no question; none gives none.
    module.supported = [&](QList<zv::IDev*>) { return QList<zv::IDev*>{second}; };
    EXPECT_EQ(p.window()->getSupportedDevice(&module), second);
    module.supported = [](QList<zv::IDev*>) { return QList<zv::IDev*>(); };
    EXPECT_EQ(p.window()->getSupportedDevice(&module), nullptr);
}

TEST(RunbookDialogs, SettingsPagesAndWhatOkAndCancelStore)
{
    writeIni("[Settings]\nAutoStart = false\nMaximized = true\n");
    Plugin p;
    // Read after the plug-in has started, so a later difference could only come from what happens
    // with the dialog.
    const std::string before = readFile(iniPath());
    // From Preview, Cancel: the project entry shows the preview's page, nothing is written.
    guitest::ScriptedUser cancel;
    cancel.then([](QWidget* w) {
        auto* dialog = qobject_cast<DlgStg*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(dialog->windowTitle(), "Settings");
        EXPECT_EQ(dialog->swTabs->currentIndex(), 3);
        EXPECT_FALSE(dialog->chbAutoStart->isChecked());
        EXPECT_TRUE(dialog->chbMaximized->isChecked());
        // Without a current project, the project entry leads to the preview's page, index 3,
        // instead of its own row number.
        dialog->lwList->setCurrentRow(2);
        EXPECT_EQ(dialog->swTabs->currentIndex(), 3);
        dialog->lwList->setCurrentRow(0);
        EXPECT_EQ(dialog->swTabs->currentIndex(), 0);
        // Changed before Cancel, so that a dialog which writes regardless would be caught by the
        // file comparison.
        dialog->chbAutoStart->setChecked(true);
        dialog->bbOkCancel->button(QDialogButtonBox::Cancel)->click();
    });
    p.window()->ui->acSettings->trigger();
    EXPECT_TRUE(cancel.finished());
    EXPECT_FALSE(cancel.failed());
    EXPECT_EQ(readFile(iniPath()), before);

    // From a project tab, OK: its page is shown and kept, both boxes are written.
    TestModule module;
    p.runbook()->addModule(&module);
    ASSERT_EQ(p.runbook()->newProject(&module, "/wd", nullptr, {}), 0);
    TestProject* project = module.made[0];
    runbooktest::TestProjectStg stg;
    // The page lives on the stack, so the dialog must give it back before it ends. A parent that
    // still owned it would delete it.
    QWidget page;
    stg.page = &page;
    project->stg = &stg;
    p.tabs()->setCurrentIndex(1);
    guitest::ScriptedUser ok;
    ok.then([&](QWidget* w) {
        auto* dialog = qobject_cast<DlgStg*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(stg.loads, 1);
        // For its lifetime the dialog takes the project's page in as a child.
        EXPECT_EQ(page.parentWidget(), dialog->pgProject);
        dialog->lwList->setCurrentRow(2);
        EXPECT_EQ(dialog->swTabs->currentWidget(), dialog->pgProject);
        dialog->chbAutoStart->setChecked(true);
        dialog->chbMaximized->setChecked(false);
        dialog->bbOkCancel->button(QDialogButtonBox::Ok)->click();
    });
    p.window()->ui->acSettings->trigger();
    EXPECT_TRUE(ok.finished());
    EXPECT_FALSE(ok.failed());
    // The project's settings are closed once and told that OK was pressed.
    EXPECT_EQ(stg.closes, QList<bool>({true}));
    EXPECT_EQ(page.parentWidget(), nullptr); // the dialog's end did not take the page along
    QSettings stored(QString::fromStdString(iniPath()), QSettings::IniFormat);
    EXPECT_TRUE(stored.value("Settings/AutoStart").toBool());
    EXPECT_FALSE(stored.value("Settings/Maximized").toBool());
    // The running plug-in keeps the options it started with.
    EXPECT_FALSE(p.plugin.autoStart);
    EXPECT_TRUE(p.plugin.maximized);
}

TEST(RunbookWindow, LayoutAndDarkLook)
{
    Plugin p;
    MainWindow* window = p.window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 5000));
    // Gives pending layout work time to run before sizes are read.
    QTest::qWait(50);
    EXPECT_EQ(window->objectName(), "PluginRunbook__MainWindow");
    EXPECT_EQ(window->ui->sidePanel->width(), 320);
    EXPECT_TRUE(window->ui->frmPreview->keepAspect);
    EXPECT_EQ(window->ui->sbPreview->buttons.size(), 0);
    EXPECT_TRUE(window->ui->tabWidget->tabsClosable());
    EXPECT_TRUE(window->ui->tabWidget->isMovable());
    EXPECT_EQ(window->ui->acNewMeas->text(), "New Measurement");
    EXPECT_EQ(window->ui->tbNewMeas->text(), "  New Measurement");
    EXPECT_EQ(window->ui->tbOpenMeas->text(), "  Open Measurement");
    QWidget* strip = window->ui->tabWidget->cornerWidget(Qt::TopLeftCorner);
    ASSERT_NE(strip, nullptr);
    // findChildren keeps the order in which the buttons were added, so the save button has to stay
    // the third of the strip.
    const QList<QToolButton*> buttons = strip->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 4);
    EXPECT_EQ(buttons[2]->defaultAction(), window->ui->acSaveMeas);
    EXPECT_FALSE(buttons[2]->isEnabled());
    // Three captioned, empty side panels.
    QList<QCollapsiblePanel*> panels;
    QLayout* column = window->ui->sidePanel->scrollArea->widget()->layout();
    for (int i = 0; i < column->count(); ++i)
        if (auto* panel = dynamic_cast<QCollapsiblePanel*>(column->itemAt(i)->widget()))
            panels.append(panel);
    ASSERT_EQ(panels.size(), 3);
    EXPECT_EQ(panels[0]->widget->minimumHeight(), 150);
    EXPECT_EQ(panels[0]->widget->windowTitle(), "Histogram & Range");
    EXPECT_EQ(panels[2]->widget->windowTitle(), "X-Ray");
    EXPECT_EQ(window->ui->frmPreview->palette().color(QPalette::Base), QColor(23, 21, 27));
}

TEST(RunbookWindow, DarkLookOnADialogIsAppliedOnce)
{
    Plugin p;
    QDialog dialog;
    auto* box = new QCheckBox("inside", &dialog);
    // The line edit sits one level deeper, inside a plain widget, to show that the look reaches
    // the whole tree and not just direct children.
    auto* deeper = new QLineEdit(new QWidget(&dialog));
    p.runbook()->setDarkLook(&dialog);
    for (QWidget* w : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(box), static_cast<QWidget*>(deeper)}) {
        // Compares pointers: all widgets share the manager's one style object.
        EXPECT_EQ(w->style(), p.runbook()->style);
        EXPECT_EQ(w->palette().color(QPalette::Highlight), QColor(38, 64, 88));
    }
    EXPECT_EQ(QString(p.runbook()->style->name()).toLower(), "fusion");
    // A widget made later keeps the application's look.
    auto* later = new QWidget(&dialog);
    EXPECT_NE(later->style(), p.runbook()->style);
}

// Closing the window ends the program, so it runs in a process of its own.
TEST(RunbookWindow, ClosingTheWindowQuitsTheProgram)
{
    // The same test body serves both processes. The child runs this branch and returns, and the
    // parent starts the child below.
    if (quitChild()) {
        // No core was started in the child, so the application object is made here, before the
        // first widget.
        guitest::app();
        Runbook runbook(nullptr, nullptr);
        MainWindow window(nullptr, nullptr, &runbook);
        runbook.mainWindow = &window;
        window.show();
        // The close must happen inside the running event loop, otherwise there would be no loop to
        // end.
        QTimer::singleShot(50, &window, [&window] { window.close(); });
        // If closing does not end the loop, this does after 10 seconds with code 3, which the
        // check below tells apart from a normal end.
        QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
        const int rc = QCoreApplication::exec();
        // The parent looks for this line, so its wording must match the check at the end of the
        // test.
        std::printf("event loop ended with %d\n", rc);
        EXPECT_EQ(rc, 0);
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("RUNBOOK_QUIT_CHILD", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    // The filter repeats this test's suite and name, so renaming the test means changing it here
    // too.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=RunbookWindow.ClosingTheWindowQuitsTheProgram"});
    // Longer than the child's own limit of 10 seconds, so a window that does not quit is normally
    // reported by the child itself.
    if (!child.waitForFinished(30000)) {
        child.kill();
        // Waits for the killed process to end before the QProcess object is destroyed.
        child.waitForFinished(5000);
        FAIL() << "the child program did not end";
    }
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The exit code alone is not enough: a filter that matches no test could also end with 0. The
    // printed line proves that the event loop ran.
    EXPECT_TRUE(out.contains("event loop ended with 0")) << out.toStdString();
}
