// The plug-in ABI. A plug-in library exports one unmangled factory:
//
//     extern "C" zv::IZvPlugin* zvGetPlugin();
//
// returning its own static plug-in object (null: the library is not a plug-in). The object
// belongs to the library and lives until the core unloads it; the core never deletes it.
#pragma once

namespace zv {

class IObject;
class IZarvo;

// A plug-in as the core loads it. Every call comes from the core: initialize and onStart on
// the core's start-up thread (onStart also on the GUI thread for a plug-in added at run
// time), onClose on the thread that runs the shutdown.
class IZvPlugin {
public:
    // First call after loading; core stays valid until the library is unloaded. 0 on
    // success, any other value is the plug-in's error code (logged by the core; the plug-in
    // is still started and closed).
    virtual int initialize(IZarvo* core) = 0;
    // Called once every listed plug-in is initialised and the core runs. Result not used.
    virtual int onStart() = 0;
    // Called at the core's shutdown; the library stays loaded afterwards. Result not used.
    virtual int onClose() = 0;
    // Unique name of the plug-in; the core refuses a second plug-in of the same name.
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // The plug-in's own interface for other plug-ins and scripts, or null.
    virtual IObject* privateInterface() = 0;

protected:
    ~IZvPlugin() = default;
};

// A loaded plug-in as the rest of the system sees it (IZarvo::plugin, pluginList). Owned by
// the core's plug-in manager: callers never release it, and it lives until the core frees
// its managers.
class IPlugin {
public:
    // Name and description as the plug-in reported them when it was loaded.
    virtual const char* name() = 0;
    virtual const char* description() = 0;
    // Asks the plug-in on every call; null when it has none.
    virtual IObject* privateInterface() = 0;

protected:
    ~IPlugin() = default;
};

} // namespace zv

// The factory's type, for hosts that look it up by name.
typedef zv::IZvPlugin* (*ZvGetPluginFunc)();
