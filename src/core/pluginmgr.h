// The plug-in manager: loads the plug-in libraries of the main settings, keeps one wrapper
// per plug-in keyed by its name, and drives every plug-in through initialize, onStart,
// onClose and unloading.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zv/IZvPlugin.h"
#include "zv/containers.h"

namespace zv {

class IGUI;
class ISettings;

// One loaded plug-in; owned by the plug-in manager.
class Plugin : public IPlugin {
public:
    Plugin(void* handle, IZvPlugin* plugin, const std::string& name, const std::string& description,
           const std::string& givenPath, const std::string& fullPath)
        : handle(handle), plugin(plugin), mName(name), mDescription(description), givenPath(givenPath),
          fullPath(fullPath)
    {
    }

    const char* name() override { return mName.c_str(); }
    const char* description() override { return mDescription.c_str(); }
    IObject* privateInterface() override { return plugin->privateInterface(); }
    virtual ~Plugin() = default;

    void* handle;
    IZvPlugin* plugin;

private:
    std::string mName;
    std::string mDescription;

public:
    std::string givenPath; // as listed or chosen; used in messages
    std::string fullPath;  // as loaded
};

class PluginMgr {
public:
    explicit PluginMgr(IGUI* gui) : gui(gui) {}
    // Unloads every plug-in (freePlugins).
    virtual ~PluginMgr();

    PluginMgr(const PluginMgr&) = delete;
    PluginMgr& operator=(const PluginMgr&) = delete;

    // Loads the libraries of the list "Plugins" (older form "Plugins:Plugin") in list order,
    // then initialises every plug-in in name order. Failures are logged and skipped.
    void loadPlugins(ISettings* settings);
    // onStart of every plug-in, in name order.
    void startPlugins();
    // onClose of every plug-in, in name order; the libraries stay loaded.
    void closePlugins();
    // Loads, initialises and starts one plug-in at run time. 0, or -1021 when it cannot be
    // loaded or its initialize fails (it then stays loaded, not started).
    int addPlugin(const char* path);
    // Loads one library and wraps it without initialising it; null when it cannot be loaded,
    // is not a plug-in or its name is taken.
    Plugin* addPluginInternal(const std::string& path);
    // Appends every plug-in in name order.
    void getPluginList(IPtrList<IPlugin*>* list);
    // The plug-in of exactly that name, or null.
    IPlugin* getPluginByName(const char* name);
    // Unloads every plug-in library and deletes the wrappers; onClose is not called here.
    void freePlugins();

    IGUI* gui;

private:
    // The wrappers in name order, taken under the lock; calls into plug-ins run on this copy
    // without the lock, so a plug-in may look up others from its initialize.
    std::vector<Plugin*> snapshot();

    // Guards the map: lists and look-ups come from any thread while the GUI thread may add
    // a plug-in. Wrappers are only deleted by freePlugins, which the core never runs
    // concurrently with starting or closing.
    std::mutex mLock;
    // Ordered by plain byte comparison of the names.
    std::map<std::string, Plugin*> plugins;
};

} // namespace zv
