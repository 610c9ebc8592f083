// The device-test plug-in: one device-test window per Timepix3 device, reached from the
// device's menu item "Device tests", and the private interface (object 123456789, "Device
// tests") through which scripts and other plug-ins show windows and start or abort their
// tests from any thread. One static object of the library.
#pragma once

#include <atomic>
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
    int onClose() override;
    // A window for a Timepix3 device; null (and nothing made) for any other device.
    ProberigDevForm* createViewAndAdd(zv::IDev* device) override;
    zv::IObject* privateInterface() override { return static_cast<zv::IObject*>(this); }
    // Stops the tests of every window (bounded) before the windows go.
    void onDestroyViews() override;

    // Any thread: the work runs later on the GUI thread; these return at once.
    virtual void showWindow(zv::IDev* device, bool show);
    virtual void start(zv::IDev* device);
    virtual void abort(zv::IDev* device);
    // Any thread: whether the device's window runs a test.
    virtual bool isRunning(zv::IDev* device);
    virtual void setParameter(zv::IDev* device, const char* name, const char* value);

private:
    void post(std::function<void()> fn);

    std::atomic<bool> mClosed{false};
};

} // namespace PluginProberig
