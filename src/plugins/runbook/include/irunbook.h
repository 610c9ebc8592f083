// The measurement manager's private interface "runbook", reached through
// zv::IZarvo::plugin("runbook") and zv::IPlugin::privateInterface, and the interfaces a
// measurement module and its projects implement. The virtual operations are an ABI: their
// order must not change, including the operations the manager never calls.
#pragma once

#include <QIcon>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <cstdint>

#include "zv/IObject.h"

class QWidget;
namespace zv {
class IDev;
class ISettings;
class IZarvo;
} // namespace zv

class IRunbook;

// A project's settings page, shown by the settings dialog while the project's tab is current.
class IMeasProjectStg
{
public:
    // The page (owned by the project), or null.
    virtual QWidget* widget() = 0;
    // Fills the page; called before the dialog opens.
    virtual void loadSettingsToGui() = 0;
    // Called after the dialog closed; accepted when it closed with OK.
    virtual void closeSettings(bool accepted) = 0;

protected:
    ~IMeasProjectStg() = default;
};

// One open measurement. Owned by the manager from the moment the module hands it over until
// the manager calls destroy. GUI thread.
class IMeasProject
{
public:
    // The project's widget, the same for the project's life; the manager shows it as a tab
    // (the tab does not own it: destroy releases it).
    virtual QWidget* widget() = 0;
    // Not called by the manager.
    virtual int reserved() { return -1026; }
    // The settings page, or null when the project has none.
    virtual IMeasProjectStg* settings() = 0;
    // Writes the project to filePath; the result goes back unchanged to the caller.
    virtual int save(QString filePath) = 0;
    // 0 lets the manager close the project; any other value keeps it open.
    virtual int close() = 0;
    // Releases the project; called once, after its tab was removed.
    virtual void destroy() = 0;

protected:
    ~IMeasProject() = default;
};

// A kind of measurement, registered with IRunbook::addModule. Never released by the manager.
class IMeasModule
{
public:
    // Called once by addModule, on the registering thread; result ignored.
    virtual int initialize(zv::IZarvo* core, IRunbook* runbook) = 0;
    // Not called by the manager.
    virtual int reserved2() { return -1026; }
    // List text and tab title.
    virtual QString name() = 0;
    // Not called by the manager.
    virtual int reserved4() { return -1026; }
    virtual QString description() = 0;
    // A null icon makes the manager use its own.
    virtual QIcon icon() = 0;
    // The value a project file of this module stores as "/ModuleID" (not 0).
    virtual uint32_t moduleID() = 0;
    // The manager asks only for "AddOnStart" (a project at registration when true).
    virtual QVariant option(QString name) = 0;
    // The devices the module can measure with, the default first.
    virtual QList<zv::IDev*> supportedDevices(QList<zv::IDev*> devices) = 0;
    // A new or opened project handed to the manager, or null on failure. GUI thread.
    virtual IMeasProject* newProject(QString workingDir, zv::IDev* device, QMap<QString, QVariant> options) = 0;
    virtual IMeasProject* openProject(QString filePath) = 0;

protected:
    ~IMeasModule() = default;
};

class IRunbook : public zv::IObject
{
public:
    static constexpr uint32_t OBJECT_ID = 1512681420u;

    // Registers a module (kept, not owned): initializes it, and adds its AddOnStart project
    // on the GUI thread. 0. Any thread.
    virtual int addModule(IMeasModule* module) = 0;
    // Gives widget and its descendants the dark palette and the Fusion style, once. GUI thread.
    virtual void setDarkLook(QWidget* widget) = 0;
    // The device's lockDevice and unlockDevice (without force) results.
    virtual int lockDevice(zv::IDev* device) = 0;
    virtual int unlockDevice(zv::IDev* device) = 0;
    // The plug-in's settings store "runbook.ini"; owned by the plug-in.
    virtual zv::ISettings* settings() = 0;

protected:
    ~IRunbook() = default;
};
