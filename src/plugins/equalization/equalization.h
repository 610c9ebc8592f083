// The equalization plug-in: one equalization window per Medipix2/Timepix, Medipix3, Timepix3
// and Timepix2 device, reached from the device's menu item "Equalization", and the scripting
// interface that drives those windows. One static object of the library.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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
    int refusal(zv::IDev* dev, const char* op, const char* arg1, const char* arg2, zv::IString* why) const override;

    virtual ~Equalization() = default;

    // MultiDevPlugin
    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    EqMpxForm* createViewAndAdd(zv::IDev* device) override;
    zv::IObject* privateInterface() override { return static_cast<IEqualization*>(this); }

private:
    // Runs fn on the GUI thread later, unless the plug-in has closed by then. False when there
    // is no application to run it.
    bool post(std::function<void()> fn);
    // The reason behind refusal, with the kind of refusal as the result.
    int refusalReason(zv::IDev* dev, const std::string& op, const std::string& arg1, const std::string& arg2,
                      std::string& why) const;
    // Whether the core knows the device (a script may hand any device object).
    bool isCoreDevice(zv::IDev* dev) const;
    // Calls posted and not run yet, per device: windows to make, starts. A window that is
    // coming counts as there for the checks of the calls that follow it, and a start that is
    // coming as running.
    void countPending(std::map<zv::IDev*, int>& counts, zv::IDev* dev, int change);
    int pending(const std::map<zv::IDev*, int>& counts, zv::IDev* dev) const;
    // Off the GUI thread: waits until the windows posted for the device are made, at most
    // kComingWindowWaitMs (the GUI thread may be busy with a modal dialog).
    void waitForComingWindow(zv::IDev* dev) const;
    static constexpr int kComingWindowWaitMs = 5000;

    std::atomic<bool> mClosed{false};
    mutable std::mutex mPendingLock;
    std::map<zv::IDev*, int> mPendingShows;
    std::map<zv::IDev*, int> mPendingStarts;
};


} // namespace PluginEqualization
