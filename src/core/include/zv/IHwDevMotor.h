// A motor axis inside a hardware library: the operations of IDevMotor, in the same order
// after those of IHwDev (the first is named motorName here). The core serialises the calls
// of one motor and passes them through unchanged.
#pragma once

#include "zv/IHwDev.h"

// Hardware event (first argument of the event function): the motor's state changed.
#define ZV_HWEVT_MOTOR_STATUS_CHANGED 101

namespace zv {

// No virtual destructor: the library releases its devices with destroy().
class IHwDevMotor : public IHwDev {
public:
    virtual int motorName(IString* name) const = 0;
    virtual int moveAbsolute(double position, bool wait) = 0;
    virtual int moveRelative(double distance, bool wait) = 0;
    virtual int moveAbsoluteSteps(int position, bool wait) = 0;
    virtual int moveRelativeSteps(int distance, bool wait) = 0;
    virtual int stop() = 0;
    virtual int setZero() = 0;
    virtual double position() const = 0;
    virtual int positionSteps() const = 0;
    virtual bool isRunning() const = 0;

protected:
    ~IHwDevMotor() = default;
};

} // namespace zv
