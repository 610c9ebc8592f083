// The device-test plug-in: one device-test window per Timepix3 device, reached from the
// device's menu item "Device tests", and the private interface (object 123456789, "Device
// tests") through which scripts and other plug-ins show windows and start or abort their
// tests from any thread. One static object of the library.
//
// Callers built against the plug-in's published slot order reach the operations through
// privateInterface and a cast to this class: after the object's identity and its destructor
// come initialize, createViewAndAdd, privateInterface, then showWindow, start, abort,
// isRunning and setParameter. No other virtual function is declared here (the close and a
// removed device are handled by the template and the window), so that order holds.
#pragma once

#include <functional>

#include "multidevplugin.h"
#include "proberigdevform.h"
#include "zv/IObject.h"

namespace PluginProberig {

class ProberigPlugin : public zv::IObject, public MultiDevPlugin<ProberigDevForm>
{
public:
    static constexpr uint32_t OBJECT_ID = 123456789;

    ProberigPlugin();
    virtual ~ProberigPlugin() = default;

    // zv::IObject
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "Device tests"; }

    // MultiDevPlugin
    int initialize(zv::IZarvo* core) override;
    // A window for a Timepix3 device; null (and nothing made) for any other device.
    ProberigDevForm* createViewAndAdd(zv::IDev* device) override;
    zv::IObject* privateInterface() override { return static_cast<zv::IObject*>(this); }

    // Any thread: the work runs later on the GUI thread; these return at once.
    virtual void showWindow(zv::IDev* device, bool show);
    virtual void start(zv::IDev* device);
    virtual void abort(zv::IDev* device);
    // Any thread: whether the device's window runs a test.
    virtual bool isRunning(zv::IDev* device);
    virtual void setParameter(zv::IDev* device, const char* name, const char* value);

private:
    // Runs fn on the GUI thread later, unless the plug-in has closed by then.
    void post(std::function<void()> fn);
};

} // namespace PluginProberig
