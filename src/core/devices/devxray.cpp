#include "devices/devxray.h"

#include "eventmgr.h"

namespace zv {

DevXray::DevXray(IHwDevXray* hwDev) : InstrumentDev<IDevXray>(hwDev), hwXray(hwDev)
{
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_XRAYON, &evtXrayOn, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_READY, &evtReady, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_VOLTSET, &evtVoltageSet, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_XRAY_STATUS_CURRSET, &evtCurrentSet, EVENT_SYNC);
    listenToHardware();
}

DevXray::~DevXray()
{
    Dev::closeDevice();
    if (hwDev)
        hwDev->closeDevice();
}

int DevXray::closeDevice()
{
    Dev::closeDevice();
    return hwDev ? hwDev->closeDevice() : 0;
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

int DevXray::turnXrayOn() { return hwXray->turnXrayOn(); }
int DevXray::turnXrayOff() { return hwXray->turnXrayOff(); }
int DevXray::setVoltage(double voltage) { return hwXray->setVoltage(voltage); }
int DevXray::setCurrent(double current) { return hwXray->setCurrent(current); }
bool DevXray::isXrayOn() const { return hwXray->isXrayOn(); }
bool DevXray::isInterlockOn() const { return hwXray->isInterlockOn(); }
double DevXray::voltage() const { return hwXray->voltage(); }
double DevXray::current() const { return hwXray->current(); }
double DevXray::voltageMonitor() const { return hwXray->voltageMonitor(); }
double DevXray::currentMonitor() const { return hwXray->currentMonitor(); }
int DevXray::status() const { return hwXray->status(); }
double DevXray::temperature() const { return hwXray->temperature(); }
double DevXray::minVoltage() const { return hwXray->minVoltage(); }
double DevXray::maxVoltage() const { return hwXray->maxVoltage(); }
double DevXray::minCurrent() const { return hwXray->minCurrent(); }
double DevXray::maxCurrent() const { return hwXray->maxCurrent(); }

} // namespace zv
