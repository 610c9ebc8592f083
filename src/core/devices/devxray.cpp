/*
 * Drives an X-ray source by passing each command and query through a link to the hardware device,
 * with a substitute result for when the link cannot supply that device. Status changes travel the
 * other way: the hardware calls onHwEventFunc, which raises the matching client event with the
 * hardware's value and then lets the base class handle it. No settings or readings are cached
 * here, so each query asks the hardware again.
 */
#include "devices/devxray.h"

#include "zverrors.h"

#include "eventmgr.h"

namespace zv {

DevXray::DevXray(IHwDevXray* hwDev) : InstrumentDev<IDevXray>(hwDev), hwXray(*this, hwDev)
{
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_XRAYON, &evtXrayOn, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_READY, &evtReady, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_VOLTSET, &evtVoltageSet, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_CURRSET, &evtCurrentSet, EVENT_SYNC);
    // Comes last, because a hardware event may arrive from here on and the handler needs the event
    // ids created above.
    listenToHardware();
}

DevXray::~DevXray()
{
    Dev::closeDevice();
    // The library owns the hardware object, so the raw pointer is used only while hardwareGone()
    // denies its removal.
    if (hwDev.unchecked() && !hardwareGone())
        hwDev.unchecked()->closeDevice();
}

int DevXray::closeDevice()
{
    Dev::closeDevice();
    // With no hardware to close, the result is 0: closing a removed source counts as done.
    return hwDev.with([](IHwDev* hw) { return hw->closeDevice(); }, 0);
}

void DevXray::onHwEventFunc(uint32_t event, long value)
{
    switch (event) {
    case ZV_HWEVT_XRAY_READY: fireEvent(evtReady, value); break;
    case ZV_HWEVT_XRAY_ON: fireEvent(evtXrayOn, value); break;
    case ZV_HWEVT_XRAY_VOLTSET: fireEvent(evtVoltageSet, value); break;
    case ZV_HWEVT_XRAY_CURRSET: fireEvent(evtCurrentSet, value); break;
    default: break;
    }
    Dev::onHwEventFunc(event, value);
}

int DevXray::turnXrayOn()
{
    // The substitute is a lambda rather than a value; calling logRemovedError() in the argument
    // list would log an error on every successful call too.
    return hwXray.with([&](IHwDevXray* hw) { return hw->turnXrayOn(); }, [this] { return logRemovedError(); });
}
int DevXray::turnXrayOff()
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->turnXrayOff(); }, [this] { return logRemovedError(); });
}
int DevXray::setVoltage(double voltage)
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->setVoltage(voltage); }, [this] { return logRemovedError(); });
}
int DevXray::setCurrent(double current)
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->setCurrent(current); }, [this] { return logRemovedError(); });
}
bool DevXray::isXrayOn() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->isXrayOn(); }, false);
}
bool DevXray::isInterlockOn() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->isInterlockOn(); }, false);
}
double DevXray::voltage() const
{
    // The substitute is an error code turned into a double, so callers must check for it before
    // using the number as a reading.
    return hwXray.with([&](IHwDevXray* hw) { return hw->voltage(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::current() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->current(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::voltageMonitor() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->voltageMonitor(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::currentMonitor() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->currentMonitor(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
int DevXray::status() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->status(); }, ZV_ERR_DEVICE_BUSY);
}
double DevXray::temperature() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->temperature(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::minVoltage() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->minVoltage(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::maxVoltage() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->maxVoltage(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::minCurrent() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->minCurrent(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevXray::maxCurrent() const
{
    return hwXray.with([&](IHwDevXray* hw) { return hw->maxCurrent(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}

} // namespace zv
