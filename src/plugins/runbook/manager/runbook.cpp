/*
 * Keeps the registered modules and the open projects, and starts and stops the plug-in around
 * them. RunbookPlugin sets up the settings store, then a Runbook and its MainWindow, and takes
 * them down in the opposite order. A project comes from a module through newProject, or through
 * openProject, which finds the module by the ID read from the file; both end in addProject, and
 * closeProject undoes it. A project's widget links it to its tab. Start, exit and module
 * registration send their widget work through QtGuiThreadFunc::run, as they may be called on
 * another thread.
 */
#include "runbook.h"

#include "apanels.h"
#include "h5moduleid.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QMetaObject>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QWidget>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginRunbook {

namespace {

void saveStore(zv::ISettings* store)
{
    if (!store)
        return;
    store->save();
}

} // namespace

// The number is the address of a std::function owned by the caller of run, so it is valid only
// while that caller is still waiting.
void qtGuiFunc(unsigned long long value)
{
    (*reinterpret_cast<const std::function<void()>*>(value))();
}

// Runs work on the GUI thread. The work is passed on by address, so it must have finished before
// this returns. The GUI thread must not itself be waiting for the calling thread, or neither can
// go on.
void QtGuiThreadFunc::run(zv::IZarvo* core, const std::function<void()>& work)
{
    QCoreApplication* app = QCoreApplication::instance();
    // On the GUI thread the work runs directly: a blocking queued call to one's own thread would
    // never return. With no application object there is no thread to switch to.
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    if (zv::IGUI* gui = core ? core->gui() : nullptr) {
        gui->runInGuiThread(&qtGuiFunc, reinterpret_cast<unsigned long long>(&work), true);
        return;
    }
    QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Runbook

Runbook::Runbook(zv::IZarvo* core, zv::ISettings* settings)
    : mCore(core)
    , mSettings(settings)
{
    // One style object serves all the widgets. QWidget::setStyle does not take ownership, which is
    // why the destructor deletes it.
    style = QStyleFactory::create(QStringLiteral("Fusion"));
}

Runbook::~Runbook()
{
    // Modules and open projects are not the manager's to release. The style goes last: the
    // widgets that use it are gone by now (the plug-in deletes the window first).
    delete style;
}

// Initializes the module before listing it, so a listed module has always been initialized. When
// its AddOnStart option is valid and true, a first project is opened at once. The result is 0 in
// every case, including a null module.
int Runbook::addModule(IMeasModule* module)
{
    if (!module)
        return 0;
    module->initialize(mCore, this);
    modules.append(module);
    const QVariant addOnStart = module->option(QStringLiteral("AddOnStart"));
    if (addOnStart.isValid() && addOnStart.toBool()) {
        QtGuiThreadFunc::run(mCore, [this, module] {
            const QList<zv::IDev*> devs = devices();
            // Like New Measurement, no project without a device to measure with.
            if (devs.isEmpty())
                return;
            const QString dir = privateWorkingDir();
            if (dir.isEmpty())
                return;
            newProject(module, dir, devs.first(), QMap<QString, QVariant>());
        });
    }
    return 0;
}

// Returns a per-user folder below the temporary directory, such as /tmp/runbook-1000 for user ID
// 1000, or an empty string when none can be had. An existing folder is reused only if it passes
// the checks below.
QString Runbook::privateWorkingDir()
{
    const QByteArray base = QDir::tempPath().toLocal8Bit();
    const uid_t me = getuid();
    const QByteArray dir = base + "/runbook-" + QByteArray::number(qulonglong(me));
    // A folder of that name made by someone else (or a link planted there) is not used.
    if (mkdir(dir.constData(), 0700) == 0 || errno == EEXIST) {
        // lstat reports a link as a link, so S_ISDIR rejects it. The folder must belong to this
        // user and be closed to others: mode 0755 gives 0755 & 077 = 055, so chmod has to succeed,
        // while 0700 gives 0 and passes directly.
        struct stat st {};
        if (lstat(dir.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
            ((st.st_mode & 077) == 0 || chmod(dir.constData(), 0700) == 0))
            return QString::fromLocal8Bit(dir);
    }
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs this
    // writable copy.
    QByteArray fresh = base + "/runbook-XXXXXX";
    if (mkdtemp(fresh.data()))
        return QString::fromLocal8Bit(fresh);
    return QString();
}

// Reaches the widget and all its descendants present at this moment. Widgets added later are not
// covered and need their own call.
void Runbook::setLook(QWidget* widget, QStyle* lookStyle, QPalette palette)
{
    if (!widget)
        return;
    widget->setPalette(palette);
    widget->setStyle(lookStyle);
    const QList<QWidget*> descendants = widget->findChildren<QWidget*>();
    for (QWidget* child : descendants) {
        child->setStyle(lookStyle);
        child->setPalette(palette);
    }
}

void Runbook::setDarkLook(QWidget* widget)
{
    setLook(widget, style, QDarkStyle::palette());
}

int Runbook::lockDevice(zv::IDev* device)
{
    return device ? device->lockDevice() : -1;
}

int Runbook::unlockDevice(zv::IDev* device)
{
    return device ? device->unlockDevice(false) : -1;
}

// Returns 0, or -1 when the module is null or creates no project. The device goes to the module
// unchecked; both callers here make sure that there is one.
int Runbook::newProject(IMeasModule* module, QString workingDir, zv::IDev* device, QMap<QString, QVariant> options)
{
    if (!module)
        return -1;
    IMeasProject* project = module->newProject(workingDir, device, options);
    if (!project)
        return -1;
    addProject(module, project);
    return 0;
}

// Lists the project and, if there is a main window, shows its widget in a tab. Clearing the window
// flags turns a top-level widget into an ordinary page; it also hides the widget, so it comes
// before the tab is added.
void Runbook::addProject(IMeasModule* module, IMeasProject* project)
{
    if (!project)
        return;
    QWidget* widget = project->widget();
    if (widget)
        widget->setWindowFlags(Qt::WindowFlags());
    if (mainWindow && widget)
        mainWindow->addModuleTab(widget, module ? module->name() : QString(), module ? module->icon() : QIcon());
    projects.append(project);
    if (widget)
        setDarkLook(widget);
}

long long Runbook::getH5FileModuleID(const char* filePath)
{
    return readH5ModuleID(filePath);
}

IMeasModule* Runbook::moduleByID(uint32_t id)
{
    for (IMeasModule* module : modules)
        if (module->moduleID() == id)
            return module;
    return nullptr;
}

// Returns 0 on success, -1 when no module ID can be read, -2 when no registered module has that ID
// and -4 when the module cannot open the file. The ID is held in a long long, so a negative result
// cannot be confused with a 32-bit ID.
int Runbook::openProject(const char* filePath)
{
    const long long id = getH5FileModuleID(filePath);
    if (id < 0)
        return -1;
    IMeasModule* module = moduleByID(uint32_t(id));
    if (!module)
        return -2;
    IMeasProject* project = module->openProject(QString::fromUtf8(filePath));
    if (!project)
        return -4;
    addProject(module, project);
    return 0;
}

// The null check keeps a project without a widget from matching a null argument.
IMeasProject* Runbook::projectFromWindow(QWidget* widget)
{
    if (!widget)
        return nullptr;
    for (IMeasProject* project : projects)
        if (project->widget() == widget)
            return project;
    return nullptr;
}

int Runbook::saveProject(QWidget* projectWidget, const char* filePath)
{
    IMeasProject* project = projectFromWindow(projectWidget);
    if (!project)
        return -1;
    return project->save(QString::fromUtf8(filePath ? filePath : ""));
}

// Returns -1 for an unknown widget, or the project's own code when it refuses, in which case
// nothing changes.
int Runbook::closeProject(QWidget* projectWidget)
{
    IMeasProject* project = projectFromWindow(projectWidget);
    if (!project)
        return -1;
    if (int refused = project->close())
        return refused;
    // Off the list before the tab goes, because removing the tab can make the window look up its
    // current project again. destroy() comes last, when neither the list nor a tab refers to the
    // project.
    projects.removeOne(project);
    if (mainWindow)
        mainWindow->removeTab(projectWidget);
    project->destroy();
    return 0;
}

QList<zv::IDev*> Runbook::devices()
{
    QList<zv::IDev*> result;
    if (!mCore)
        return result;
    zv::PtrList<zv::IDev*> list;
    mCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        result.append(list.get(i));
    return result;
}

// Checks against the devices present now, so the answer can differ between calls. The modules keep
// their order of registration.
QList<IMeasModule*> Runbook::modulesForCurrentDevices()
{
    const QList<zv::IDev*> devs = devices();
    QList<IMeasModule*> usable;
    for (IMeasModule* module : modules)
        if (!module->supportedDevices(devs).isEmpty())
            usable.append(module);
    return usable;
}

void Runbook::loadSettings()
{
    if (mSettings)
        mSettings->load();
}

void Runbook::saveSettings()
{
    saveStore(mSettings);
}

// ---------------------------------------------------------------------------------------------
// RunbookPlugin

RunbookPlugin& RunbookPlugin::instance()
{
    // Created on the first call and kept until the program exits, so the address given to the menu
    // item stays valid.
    static RunbookPlugin plugin;
    return plugin;
}

RunbookPlugin::~RunbookPlugin() = default;

// The order matters: run uses core, the Runbook constructor takes the store, and createView needs
// the Runbook.
int RunbookPlugin::initialize(zv::IZarvo* zarvo)
{
    core = zarvo;
    if (core) {
        core->addMenuItem("runbook", "Measurement Manager", "", 0, 0, &RunbookPlugin::onMenuItemWrapper,
                          reinterpret_cast<unsigned long long>(this), nullptr);
        store = core->createPluginSettings("runbook", nullptr, ZV_STGTYPE_INI);
    }
    if (store)
        store->load();
    loadSettings();
    QtGuiThreadFunc::run(core, [this] {
        runbook = new Runbook(core, store);
        createView();
    });
    return 0;
}

void RunbookPlugin::loadSettings()
{
    if (!store)
        return;
    // The present value is the default, so a missing key changes nothing.
    autoStart = store->getBool("Settings", "AutoStart", autoStart);
    maximized = store->getBool("Settings", "Maximized", maximized);
}

// Does nothing when the window exists. Runbook learns of the window only after initialize() has
// loaded its settings.
void RunbookPlugin::createView()
{
    if (mainWindow || !runbook)
        return;
    mainWindow = new MainWindow(nullptr, core, runbook);
    mainWindow->initialize();
    runbook->mainWindow = mainWindow;
}

int RunbookPlugin::onStart()
{
    if (!autoStart)
        return 0;
    // Shows the window just as the menu item does; without autoStart it stays hidden until that
    // item is used.
    QtGuiThreadFunc::run(core, [this] {
        if (!mainWindow)
            return;
        mainWindow->onStart();
        onMenuItem();
    });
    return 0;
}

// Undoes the cast made in initialize, where the plug-in's address was given as the menu item's
// user value.
void RunbookPlugin::onMenuItemWrapper(unsigned long long user)
{
    reinterpret_cast<RunbookPlugin*>(user)->onMenuItem();
}

void RunbookPlugin::onMenuItem()
{
    if (!mainWindow)
        return;
    if (maximized)
        mainWindow->showMaximized();
    else
        mainWindow->showNormal();
    mainWindow->activateWindow();
    mainWindow->raise();
}

// exit() puts the working directory into the store, so it runs before the store is saved. run
// returns only when the window and Runbook are gone, so neither can use the store after destroy().
// The cleared pointers make a second call do nothing.
int RunbookPlugin::onClose()
{
    // Widgets die on the GUI thread only, whichever thread runs the exit.
    QtGuiThreadFunc::run(core, [this] {
        if (mainWindow) {
            mainWindow->exit();
            // Cleared before the deletion, so Runbook cannot reach a window that is being
            // destroyed.
            if (runbook)
                runbook->mainWindow = nullptr;
            delete mainWindow;
            mainWindow = nullptr;
        }
        delete runbook;
        runbook = nullptr;
    });
    if (store) {
        saveStore(store);
        store->destroy();
        store = nullptr;
    }
    return 0;
}

zv::IObject* RunbookPlugin::privateInterface()
{
    // Null before initialize and after onClose. The caller gets a borrowed pointer, which onClose
    // makes invalid.
    return runbook ? static_cast<IRunbook*>(runbook) : nullptr;
}

} // namespace PluginRunbook
