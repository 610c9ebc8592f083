// The measurement manager: the registered measurement modules, the open projects shown as tabs
// of the main window, the project files (HDF5 with the root dataset "/ModuleID"), the dark look,
// and the plug-in object the core loads.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QVariant>

#include <functional>

#include "irunbook.h"
#include "zv/IZvPlugin.h"

class QStyle;
class QWidget;

namespace PluginRunbook {

class MainWindow;

// Runs work on the GUI thread and waits for it: at once when the caller is on it, otherwise
// through the core's GUI services (or, without them, a blocking queued call on the
// application object).
class QtGuiThreadFunc
{
public:
    static void run(zv::IZarvo* core, const std::function<void()>& work);
};
// The trampoline the GUI services call: value is the address of a std::function<void()>.
void qtGuiFunc(unsigned long long value);

class Runbook : public QObject, public IRunbook
{
    Q_OBJECT
public:
    // core and settings are not owned; either may be null (no devices, nothing stored).
    Runbook(zv::IZarvo* core, zv::ISettings* settings);
    ~Runbook() override;

    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "runbook"; }
    int addModule(IMeasModule* module) override;
    void setDarkLook(QWidget* widget) override;
    int lockDevice(zv::IDev* device) override;
    int unlockDevice(zv::IDev* device) override;
    zv::ISettings* settings() override { return mSettings; }

    // 0, or -1 when the module gave no project. GUI thread.
    int newProject(IMeasModule* module, QString workingDir, zv::IDev* device, QMap<QString, QVariant> options);
    // Shows the project as the last tab and lists it. GUI thread.
    void addProject(IMeasModule* module, IMeasProject* project);
    // 0; -1 the file has no usable module identifier; -2 no module has it; -4 the module
    // opened no project. filePath is UTF-8 (other bytes reach HDF5 unchanged).
    int openProject(const char* filePath);
    // The identifier stored in the file, or -1 (no such readable HDF5 file), -2 (no
    // "/ModuleID"), -3 ("/ModuleID" is 0 or not one unsigned 32-bit integer). Opens the file
    // read-only: nothing is ever created or changed on disk.
    static long long getH5FileModuleID(const char* filePath);
    // The first registered module with that identifier, or null.
    IMeasModule* moduleByID(uint32_t id);
    // The project's save result, or -1 when no project owns the widget.
    int saveProject(QWidget* projectWidget, const char* filePath);
    IMeasProject* projectFromWindow(QWidget* widget);
    // 0 closed and destroyed; the project's refusal; -1 when no project owns the widget.
    int closeProject(QWidget* projectWidget);
    // Every device the core lists, in its order.
    QList<zv::IDev*> devices();
    QList<IMeasModule*> modulesForCurrentDevices();
    void loadSettings();
    void saveSettings();
    // The palette and style for the widget and each of its descendants, at this moment.
    void setLook(QWidget* widget, QStyle* style, QPalette palette);
    // The working directory of a project added at registration: a folder of this user's
    // alone under the system's temporary location (made if needed, owner-only rights);
    // empty when no such folder can be had.
    static QString privateWorkingDir();

    zv::IZarvo* core() const { return mCore; }

    QList<IMeasModule*> modules;
    QList<IMeasProject*> projects;
    MainWindow* mainWindow = nullptr;
    QStyle* style = nullptr;

private:
    zv::IZarvo* mCore;
    zv::ISettings* mSettings;
};

class RunbookPlugin : public zv::IZvPlugin
{
public:
    RunbookPlugin() = default;
    virtual ~RunbookPlugin();

    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override { return "runbook"; }
    const char* description() const override { return "Measurement Manager"; }
    zv::IObject* privateInterface() override;
    // Creates the hidden main window once and hands it to the manager. GUI thread.
    virtual void createView();

    void onMenuItem();
    static void onMenuItemWrapper(unsigned long long user);
    void loadSettings();

    // The one object of the loaded library, which zvGetPlugin hands out.
    static RunbookPlugin& instance();

    zv::IZarvo* core = nullptr;
    zv::ISettings* store = nullptr;
    MainWindow* mainWindow = nullptr;
    Runbook* runbook = nullptr;
    bool autoStart = false;
    bool maximized = false;
};

} // namespace PluginRunbook
