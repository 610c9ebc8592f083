// The scripting plug-in object: the scripting menu items, the script editor window (which
// carries the console and its interpreter), the start-up script and the Python plug-ins
// named in the settings, and running script files and zipped modules on request. All code
// goes through the console's queue on the GUI thread.
#pragma once

#include "ipyconsola.h"

#include "zv/IZvPlugin.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>
#include <vector>

class ScriptingWindow;

// Registers the plug-in's images and API listing (once; any later call does nothing).
void ensurePyconsolaResources();

namespace zv {
class IZarvo;
}

namespace PluginPyconsola {

class Pyconsola : public zv::IZvPlugin, public IPyconsola
{
public:
    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override { return "pyconsola"; }
    const char* description() const override { return "Plugin that adds python scripting"; }
    zv::IObject* privateInterface() override { return static_cast<IPyconsola*>(this); }
    virtual ~Pyconsola();
    uint32_t getObjectID() override { return PYCONSOLA_OBJECT_ID; }
    const char* getObjectName() override { return "PyconsolaInterface"; }
    int showWindow() override;
    int runScript(const char* path) override;
    int runZipModule(const char* path) override;

    // GUI thread.
    void createScriptingWindow();
    void openView();
    void runModuleMenuItem();
    void runScriptFile(const QString& path = QString());
    void importZipModule(const QString& path);
    // The private interface's requests: the file's text (or the zip's import) queued on the
    // console at once, never waiting for a busy one: 0, or the reason it was not queued
    // (refused by a busy console, no console, an unreadable file). A zip's import is waited
    // for (bounded) and answers a failure when the module cannot be imported.
    int queueScriptFile(const QString& path);
    int queueZipModule(const QString& path);
    // The Python program that imports the zipped module at path.
    static QString zipImportCode(const QString& path);
    ScriptingWindow* window() const;
    // How long the start-up code waits for a busy code slot before queueing the next piece.
    int slotWaitMs = 60000;
    // The file dialog of "Run Script...", replaceable for callers without a user.
    QString (*scriptDialog)() = nullptr;

private:
    bool waitForFreeSlot();
    void closeWindow();
    // Queues code on the console of the open window at once, or refuses (busy, no console).
    int queueCode(const QString& code, const QString& fileName);
    // A file that is not run: the text in the core log and on the console; the code of an
    // unreadable file.
    int refuseFile(const QString& text);

    zv::IZarvo* mCore = nullptr;
    // Guarded: a window deletes itself once closed (also when the program's end closes it).
    QPointer<ScriptingWindow> mWindow;
    // Every window made and not yet deleted, also closed ones whose deletion is still due:
    // their code goes with this library, so none may outlive onClose.
    QList<QPointer<ScriptingWindow>> mWindows;
    std::string mScriptPath;
    // The user data of the education menu items: the plug-in and the script's path.
    std::vector<void**> mEduItems;
};

Pyconsola& instance();

} // namespace PluginPyconsola
