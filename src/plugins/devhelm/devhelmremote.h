// The device operations of the plug-in's private interface IDevhelm, carried out through the
// view of the device. The plug-in object derives from this class and runs an operation with
// the view of a device (withView) and says whether its window exists (hasWindow); show and the
// object's identity stay with it. Any thread may call the operations.
#pragma once

#include <functional>

#include "idevhelm.h"

namespace PluginDevhelm {

class DevViewMpx;

class DevhelmRemote : public IDevhelm
{
public:
    // Without a window every operation returns -1 (isRunning false, lastAcqResult 0); with
    // one but no pixel view of the device (a null device included) they do nothing and
    // return 0.
    int showFrame(zv::IDev* dev, zv::IMpxFrame* frame) override;
    int setOutputFile(zv::IDev* dev, const char* fileName, bool enabled) override;
    int setAcqParams(zv::IDev* dev, int count, double time) override;
    int setAcqType(zv::IDev* dev, int type) override;
    int setRepeat(zv::IDev* dev, int count, bool enabled) override;
    int start(zv::IDev* dev) override;
    int startUnattended(zv::IDev* dev) override;
    int startInFolder(zv::IDev* dev, int folder, const char* fileName) override;
    int stop(zv::IDev* dev) override;
    bool isRunning(zv::IDev* dev) override;
    int setColorMap(zv::IDev* dev, int colorMap) override;
    int setRange(zv::IDev* dev, double min, double max) override;
    int setWindowAll(zv::IDev* dev, int enabled) override;
    int setCurrentSubFrame(zv::IDev* dev, int index) override;
    int setAcqMode(zv::IDev* dev, int mode) override;
    int setRepeatFileParams(zv::IDev* dev, unsigned int flags, int digits) override;
    int setOutputFlags(zv::IDev* dev, unsigned int flags) override;
    int setRefreshParams(zv::IDev* dev, bool refreshDacs, bool refreshPixCfg) override;
    int lastAcqResult(zv::IDev* dev) override;

protected:
    ~DevhelmRemote() = default;

    virtual bool hasWindow() = 0;
    // Runs op with the pixel-device view of dev while that view cannot go (the plug-in runs it
    // on the GUI thread, which is where views are deleted); nothing without one (also for a
    // null device). Any thread.
    virtual void withView(zv::IDev* dev, const std::function<void(DevViewMpx*)>& op) = 0;

private:
    // -1 without a window; 0 otherwise, after running op on the view when there is one.
    template <typename Op>
    int forward(zv::IDev* dev, Op op);
};

} // namespace PluginDevhelm
