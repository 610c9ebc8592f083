/*
 * Answers whether a device takes its thresholds as energy, and reports when that answer may have
 * changed. The check finds the device's family interface by cast and asks it about each chip in
 * turn. The watch registers one static listener for two device events; the listener runs on the
 * firing thread and only queues a call, which emits changed() on the watch's own thread. Two
 * atomic flags join the sides: one merges bursts of events, the other makes the removal of the
 * listeners happen once.
 */
#include "thresholdunits.h"

#include <QMetaObject>

#include <functional>

#include "zv/IDev.h"
#include "zv/IDevMpx.h"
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
    // A null device ends here too, as dynamic_cast of a null pointer gives null.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    if (!mpx)
        return false;
    // Chip by chip, as a threshold set for all chips is taken by each chip on its own.
    std::function<bool(int)> chipCalibrated;
    if (auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device))
        chipCalibrated = [mpx3, thresholdIndex](int chip) { return mpx3->isThresholdCalibrated(chip, thresholdIndex); };
    else if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(device))
        chipCalibrated = [tpx3](int chip) { return tpx3->isThresholdCalibrated(chip); };
    else if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device))
        chipCalibrated = [mpx2](int chip) { return mpx2->isThresholdCalibrated(chip); };
    else
        return false;
    const uint32_t chips = mpx->chipCount();
    for (uint32_t chip = 0; chip < chips; ++chip)
        if (!chipCalibrated(int(chip)))
            return false;
    // The loop passes a device without chips untouched, so the count decides: 0 chips give false,
    // 4 calibrated chips give true.
    return chips > 0;
}

QString thresholdUnitName(bool calibrated) { return calibrated ? QStringLiteral("keV") : QStringLiteral("DAC"); }

ThresholdUnitWatch::ThresholdUnitWatch(zv::IDev* device, QObject* parent) : QObject(parent), mDev(device)
{
    if (!mDev)
        return;
    bool any = false;
    // The call stands left of the ||, so the second event is registered even when the first one
    // succeeded.
    for (const char* name : kWatchedEvents)
        any = mDev->registerEvent(name, &ThresholdUnitWatch::onDeviceEvent, reinterpret_cast<long>(this)) > 0 || any;
    mListening = any;
}

ThresholdUnitWatch::~ThresholdUnitWatch() { detach(); }

void ThresholdUnitWatch::detach()
{
    // The exchange lets one caller through, so detach() followed by the destructor removes the
    // listeners once.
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
            // Cleared before the signal goes out, so an event that comes while the slots run posts
            // another changed().
            self->mPosted = false;
            emit self->changed();
        },
        Qt::QueuedConnection);
}

} // namespace PluginAssaykit
