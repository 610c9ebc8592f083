#include "pluginmgr.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

#include "fileutils.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zverrors.h"
#include "zvcore.h"
#include "zvlog.h"

namespace zv {

namespace {

bool endsWith(const std::string& text, const char* suffix)
{
    std::string tail(suffix);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Absolute: "/x..." or "\x...", or a drive form "C:\..."; at least three characters.
bool isAbsolutePath(const std::string& path)
{
    if (path.size() < 3)
        return false;
    if (path[0] == '/' || path[0] == '\\')
        return true;
    return path[1] == ':' && path[2] == '\\';
}

} // namespace

PluginMgr::~PluginMgr()
{
    freePlugins();
}

std::vector<Plugin*> PluginMgr::snapshot()
{
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<Plugin*> list;
    list.reserve(plugins.size());
    for (const auto& entry : plugins)
        list.push_back(entry.second);
    return list;
}

Plugin* PluginMgr::addPluginInternal(const std::string& path)
{
    std::string fullPath = isAbsolutePath(path) ? path : std::string(zvCore.appDir()) + "/" + path;

    std::string refused;
    int refusedNumber = 0;
    if (!checkLibraryFile(fullPath, &refused, &refusedNumber)) {
        fprintf(stderr, "Cannot load library \"%s\": %s\n", fullPath.c_str(), refused.c_str());
        zvLogMsg(0, "Cannot load plugin %s (%u)", path.c_str(), static_cast<unsigned>(refusedNumber));
        return nullptr;
    }
    void* handle = dlopen(fullPath.c_str(), RTLD_LAZY);
    if (!handle) {
        int error = errno;
        const char* loaderError = dlerror();
        fprintf(stderr, "Cannot load library \"%s\": %s\n", fullPath.c_str(), loaderError ? loaderError : "");
        zvLogMsg(0, "Cannot load plugin %s (%u)", path.c_str(), static_cast<unsigned>(error));
        return nullptr;
    }

    auto factory = reinterpret_cast<ZvGetPluginFunc>(dlsym(handle, "zvGetPlugin"));
    IZvPlugin* plugin = factory ? factory() : nullptr;
    if (!plugin) {
        dlclose(handle);
        zvLogMsg(0, "Library %s is not a plugin. It does not export function zvGetPlugin", path.c_str());
        return nullptr;
    }

    // A plug-in that reports no name is keyed by the empty name rather than crashing the core.
    const char* reportedName = plugin->name();
    const char* reportedDescription = plugin->description();
    std::string name = reportedName ? reportedName : "";

    std::unique_lock<std::mutex> guard(mLock);
    if (plugins.count(name)) {
        guard.unlock();
        dlclose(handle);
        zvLogMsg(0, "Cannot add plugin %s, because plugin with name %s already exists.", path.c_str(), name.c_str());
        return nullptr;
    }
    auto* wrapper = new Plugin(handle, plugin, name, reportedDescription ? reportedDescription : "", path, fullPath);
    plugins[name] = wrapper;
    return wrapper;
}

void PluginMgr::loadPlugins(ISettings* settings)
{
    std::vector<std::string> items;
    if (settings) {
        items = settings->getPathItems("Plugins");
        if (items.empty())
            items = settings->getPathItems("Plugins:Plugin");
    }
    if (items.empty() && gui)
        gui->showConfirmMessageBox("ini-file error",
                                   "No Plugin key found in Zarvo.ini file.\nPlease consider new Zarvo.ini format.", 7,
                                   ZV_MSGBOX_ICON_CRITICAL);

    zvLogMsg(0, "Loading plugins (%u)...", static_cast<unsigned>(items.size()));
    for (const std::string& item : items) {
        if (gui)
            gui->setSplashMessage(("Loading plugin " + item + "...").c_str());
        if (!endsWith(item, "dylib") && !endsWith(item, "so"))
            continue;
        if (addPluginInternal(item))
            zvLogMsg(0, "Added plugin %s", item.c_str());
    }

    for (Plugin* wrapper : snapshot()) {
        int result = wrapper->plugin->initialize(&zvCore);
        if (result != 0)
            zvLogMsg(0, "Cannot initialize plugin %s (%d)", wrapper->givenPath.c_str(), result);
    }
}

void PluginMgr::startPlugins()
{
    for (Plugin* wrapper : snapshot()) {
        if (gui)
            gui->setSplashMessage(("Initializing plugin " + std::string(wrapper->name()) + "...").c_str());
        wrapper->plugin->onStart();
    }
    if (gui)
        gui->setSplashMessage("All plugins loaded.");
}

void PluginMgr::closePlugins()
{
    for (Plugin* wrapper : snapshot()) {
        wrapper->plugin->onClose();
        zvLogMsg(0, "Exited plugin %s", wrapper->givenPath.c_str());
    }
}

int PluginMgr::addPlugin(const char* path)
{
    std::string given = path ? path : "";
    Plugin* wrapper = addPluginInternal(given);
    if (!wrapper)
        return ZV_ERR_PLUGIN_INIT;
    zvLogMsg(0, "Added plugin %s", given.c_str());
    int result = wrapper->plugin->initialize(&zvCore);
    if (result != 0) {
        zvLogMsg(0, "Cannot initialize plugin %s (%d)", wrapper->givenPath.c_str(), result);
        return ZV_ERR_PLUGIN_INIT;
    }
    wrapper->plugin->onStart();
    return 0;
}

void PluginMgr::getPluginList(IPtrList<IPlugin*>* list)
{
    if (!list)
        return;
    for (Plugin* wrapper : snapshot())
        list->add(wrapper);
}

IPlugin* PluginMgr::getPluginByName(const char* name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> guard(mLock);
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
}

void PluginMgr::freePlugins()
{
    std::map<std::string, Plugin*> unloading;
    {
        std::lock_guard<std::mutex> guard(mLock);
        unloading.swap(plugins);
    }
    for (auto& entry : unloading) {
        Plugin* wrapper = entry.second;
        if (wrapper->handle)
            dlclose(wrapper->handle);
        zvLogMsg(0, "Unloaded plugin %s", wrapper->givenPath.c_str());
        delete wrapper;
    }
    zvLogMsg(0, "All plugins unloaded.");
}

} // namespace zv
