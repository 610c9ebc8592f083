#include "thresholdunits.h"

#include <QMetaObject>

#include "zv/IDev.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"

namespace PluginAssaykit {

namespace {

const char* const kWatchedEvents[] = {ZV_EVENT_DEV_CFG_CHANGED, ZV_EVENT_DACS_CHANGED};

} // namespace

bool thresholdCalibrated(zv::IDev* device, int thresholdIndex)
{
    if (!device)
        return false;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX3:
        if (auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device))
            return mpx3->isThresholdCalibrated(ZV_CHIP_ALL, thresholdIndex);
        return false;
    case ZV_DEVTYPE_TPX3:
        if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(device))
            return tpx3->isThresholdCalibrated(ZV_CHIP_ALL);
        return false;
    default:
        if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device))
            return mpx2->isThresholdCalibrated(ZV_CHIP_ALL);
        return false;
    }
}

QString thresholdUnitName(bool calibrated) { return calibrated ? QStringLiteral("keV") : QStringLiteral("DAC"); }

ThresholdUnitWatch::ThresholdUnitWatch(zv::IDev* device, QObject* parent) : QObject(parent), mDev(device)
{
    if (!mDev)
        return;
    bool any = false;
    for (const char* name : kWatchedEvents)
        any = mDev->registerEvent(name, &ThresholdUnitWatch::onDeviceEvent, reinterpret_cast<long>(this)) > 0 || any;
    mListening = any;
}

ThresholdUnitWatch::~ThresholdUnitWatch() { detach(); }

void ThresholdUnitWatch::detach()
{
    if (!mDev || !mListening.exchange(false))
        return;
    // Each removal waits for a call of the listener in flight on another thread.
    for (const char* name : kWatchedEvents)
        mDev->unregisterEvent(name, &ThresholdUnitWatch::onDeviceEvent, reinterpret_cast<long>(this));
}

void ThresholdUnitWatch::onDeviceEvent(long, long user)
{
    auto* self = reinterpret_cast<ThresholdUnitWatch*>(user);
    if (self->mPosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        self,
        [self] {
            self->mPosted = false;
            emit self->changed();
        },
        Qt::QueuedConnection);
}

} // namespace PluginAssaykit
