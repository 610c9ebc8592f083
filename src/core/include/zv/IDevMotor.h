// One motor axis, as clients see it. Every operation goes to the hardware device unchanged
// and returns its answer; positions are in the library's units (or in motor steps for the
// *Steps operations). Motor operations of one device are serialised: a second thread waits
// until the first call has returned; one thread may nest them.
#pragma once

#include <string>

#include "zv/IDev.h"

// Fired on the hardware library's thread when the motor's state changes; the value is the
// motor's own IDevMotor pointer.
#define ZV_EVENT_MOTOR_STATUS_CHANGED "MotorStatusChanged"

namespace zv {

class ZV_TYPE_VISIBLE IDevMotor : public IDev {
public:
    // Sets the caller's string to the motor's name. 0 or the library's code.
    virtual int motorNameStr(IString* name) const = 0;
    // With wait set the hardware library may return only once the motion has ended; it
    // decides.
    virtual int moveAbsolute(double position, bool wait) = 0;
    virtual int moveRelative(double distance, bool wait) = 0;
    virtual int moveAbsoluteSteps(int position, bool wait) = 0;
    virtual int moveRelativeSteps(int distance, bool wait) = 0;
    virtual int stop() = 0;
    // Makes the current position the zero.
    virtual int setZero() = 0;
    virtual double position() const = 0;
    virtual int positionSteps() const = 0;
    virtual bool isRunning() const = 0;

    // Compiled into the caller, so the string is allocated in the caller's library.
    std::string motorName() const
    {
        String text;
        motorNameStr(&text);
        return text.str();
    }

protected:
    ~IDevMotor() = default;
};

} // namespace zv
