// A recording stand-in for the device-control plug-in "devhelm": its private interface
// records the calls of the remote-control server ("start <device name>", "setOutputFile
// <device name> <file> 1", ...) and answers isRunning with a flag the test sets.
#pragma once

#include <string>
#include <vector>

#include "idevhelm.h"

class RecordingDevhelm : public IDevhelm {
public:
    virtual std::vector<std::string> journal() = 0;
    virtual void setRunning(bool running) = 0;

protected:
    ~RecordingDevhelm() = default;
};
