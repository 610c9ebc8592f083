/*
 * Forwards motor calls to the hardware library one at a time and turns the library's status
 * reports into a core event. Each call takes motorLock and then goes through hwMotor, which yields
 * a fallback when the hardware is out of reach: moves, stop and setZero log the removal, readings
 * do not. Reports come in separately through onHwEventFunc, which does not take motorLock, so a
 * move that is still waiting does not hold them up.
 */
#include "devices/devmotor.h"

#include "zverrors.h"

#include "eventmgr.h"

namespace zv {

// Held around one hardware call; released also when the call throws.
class DevMotor::MotorLockHold : public SyncHold {
public:
    using SyncHold::SyncHold;
};

DevMotor::DevMotor(IHwDevMotor* hwDev) : InstrumentDev<IDevMotor>(hwDev), hwMotor(*this, hwDev)
{
    eventMgr.createEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, &evtMotorStatusChanged, EVENT_SYNC);
    listenToHardware();
}

// Unlike the bias source, nothing is closed here; the InstrumentDev destructor detaches the event
// function from the hardware.
DevMotor::~DevMotor() = default;

void DevMotor::onHwEventFunc(uint32_t event, long value)
{
    Dev::onHwEventFunc(event, value);
    // Listeners get the motor itself, so one listener can serve many motors.
    if (event == ZV_HWEVT_MOTOR_STATUS_CHANGED)
        fireEvent(evtMotorStatusChanged, reinterpret_cast<long>(static_cast<IDevMotor*>(this)));
}

int DevMotor::motorNameStr(IString* name) const
{
    // The lock comes before the link: a call that queued behind a long move looks for the hardware
    // only when its turn comes, and so notices a removal in between.
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->motorName(name); }, ZV_ERR_DEVICE_BUSY);
}

int DevMotor::moveAbsolute(double position, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->moveAbsolute(position, wait); }, [this] { return logRemovedError(); });
}

int DevMotor::moveRelative(double distance, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->moveRelative(distance, wait); }, [this] { return logRemovedError(); });
}

int DevMotor::moveAbsoluteSteps(int position, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->moveAbsoluteSteps(position, wait); }, [this] { return logRemovedError(); });
}

int DevMotor::moveRelativeSteps(int distance, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->moveRelativeSteps(distance, wait); }, [this] { return logRemovedError(); });
}

int DevMotor::stop()
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->stop(); }, [this] { return logRemovedError(); });
}

int DevMotor::setZero()
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->setZero(); }, [this] { return logRemovedError(); });
}

double DevMotor::position() const
{
    MotorLockHold hold(motorLock);
    // The error code travels as a double, so callers compare the position itself with it.
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->position(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}

int DevMotor::positionSteps() const
{
    MotorLockHold hold(motorLock);
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->positionSteps(); }, ZV_ERR_DEVICE_BUSY);
}

bool DevMotor::isRunning() const
{
    MotorLockHold hold(motorLock);
    // False means either that the axis stands still or that the hardware is out of reach.
    return hwMotor.with([&](IHwDevMotor* hw) { return hw->isRunning(); }, false);
}

} // namespace zv
