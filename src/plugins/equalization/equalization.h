// The equalization plug-in: one equalization window per Medipix2/Timepix, Medipix3, Timepix3
// and Timepix2 device, reached from the device's menu item "Equalization", and the scripting
// interface that drives those windows. One static object of the library.
#pragma once

#include <atomic>
#include <functional>

#include "eqmpxform.h"
#include "iequalization.h"
#include "multidevplugin.h"
#include "threadfunc.h"

namespace PluginEqualization {

class Equalization : public IEqualization, public MultiDevPlugin<EqMpxForm>
{
public:
    Equalization();

    static Equalization& instance();

    // The plug-in's part as the core sees it.
    zv::IZvPlugin* plugin() { return this; }

    // IEqualization
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "Equalization"; }
    void showWindow(zv::IDev* dev, bool show) override;
    void start(zv::IDev* dev) override;
    void abort(zv::IDev* dev) override;
    bool isRunning(zv::IDev* dev) override;
    void saveDistribToFile(zv::IDev* dev, const char* fileName) override;
    void setParameter(zv::IDev* dev, const char* paramName, const char* value) override;
    void getResultStr(zv::IDev* dev, const char* resultName, zv::IString* result) const override;

    virtual ~Equalization() = default;

    // MultiDevPlugin
    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    EqMpxForm* createViewAndAdd(zv::IDev* device) override;
    zv::IObject* privateInterface() override { return static_cast<IEqualization*>(this); }

private:
    // Runs fn on the GUI thread later, unless the plug-in has closed by then.
    void post(std::function<void()> fn);

    std::atomic<bool> mClosed{false};
};


} // namespace PluginEqualization
