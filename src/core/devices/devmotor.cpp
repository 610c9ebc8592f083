#include "devices/devmotor.h"

#include "eventmgr.h"

namespace zv {

// Held around one hardware call; released also when the call throws.
class DevMotor::MotorLockHold : public SyncHold {
public:
    using SyncHold::SyncHold;
};

DevMotor::DevMotor(IHwDevMotor* hwDev) : InstrumentDev<IDevMotor>(hwDev), hwMotor(hwDev)
{
    eventMgr.createEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, &evtMotorStatusChanged, EVENT_SYNC);
    listenToHardware();
}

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
    MotorLockHold hold(motorLock);
    return hwMotor->motorName(name);
}

int DevMotor::moveAbsolute(double position, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor->moveAbsolute(position, wait);
}

int DevMotor::moveRelative(double distance, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor->moveRelative(distance, wait);
}

int DevMotor::moveAbsoluteSteps(int position, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor->moveAbsoluteSteps(position, wait);
}

int DevMotor::moveRelativeSteps(int distance, bool wait)
{
    MotorLockHold hold(motorLock);
    return hwMotor->moveRelativeSteps(distance, wait);
}

int DevMotor::stop()
{
    MotorLockHold hold(motorLock);
    return hwMotor->stop();
}

int DevMotor::setZero()
{
    MotorLockHold hold(motorLock);
    return hwMotor->setZero();
}

double DevMotor::position() const
{
    MotorLockHold hold(motorLock);
    return hwMotor->position();
}

int DevMotor::positionSteps() const
{
    MotorLockHold hold(motorLock);
    return hwMotor->positionSteps();
}

bool DevMotor::isRunning() const
{
    MotorLockHold hold(motorLock);
    return hwMotor->isRunning();
}

} // namespace zv
