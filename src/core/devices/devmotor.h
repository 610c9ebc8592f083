// A motor axis (device type 11).
#pragma once

#include "devices/devinstrument.h"
#include "threads.h"
#include "zv/IDevMotor.h"
#include "zv/IHwDevMotor.h"

namespace zv {

class DevMotor : public InstrumentDev<IDevMotor> {
public:
    // The hardware device belongs to its library, which also closes it.
    explicit DevMotor(IHwDevMotor* hwDev);
    ~DevMotor() override;

    int deviceType() override { return ZV_DEVTYPE_MOTOR; }
    // The base's status handling, then "MotorStatusChanged" for a change of the motor's state.
    void onHwEventFunc(uint32_t event, long value) override;

    int motorNameStr(IString* name) const override;
    int moveAbsolute(double position, bool wait) override;
    int moveRelative(double distance, bool wait) override;
    int moveAbsoluteSteps(int position, bool wait) override;
    int moveRelativeSteps(int distance, bool wait) override;
    int stop() override;
    int setZero() override;
    double position() const override;
    int positionSteps() const override;
    bool isRunning() const override;

private:
    class MotorLockHold;

    HwLink<IHwDevMotor> hwMotor;
    // Serialises the motor calls of this device only: a move with wait may take long, and
    // the base's status checks and guarded operations must not wait for it.
    mutable ThreadSyncObject motorLock;
    uint32_t evtMotorStatusChanged = 0;
};

} // namespace zv
