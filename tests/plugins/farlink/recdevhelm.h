// A recording stand-in for the device-control plug-in "devhelm": its private interface
// records the calls of the remote-control server ("start <device name>", "setOutputFile
// <device name> <file> 1", ...) and answers isRunning with a flag the test sets. Once a run
// is set (setRun), a start in a held folder runs the device as the window would: a series
// of frames saved one file a frame, their names made in that folder.
#pragma once

#include <string>
#include <vector>

#include "idevhelm.h"

class RecordingDevhelm : public IDevhelm {
public:
    virtual std::vector<std::string> journal() = 0;
    virtual void setRunning(bool running) = 0;
    // The run a start in a held folder carries out: count frames of time seconds, repeated
    // repeats times into numbered folders (1: once, beside the name). 0 frames: none.
    virtual void setRun(int count, double time, int repeats) = 0;
    // Waits (at most seconds) for that run's end: its result, or 1 when it did not end.
    virtual int waitForRun(double seconds) = 0;
    // What the unattended starts (startUnattended, startInFolder) answer from now on, as the
    // window does when it would have asked a person (a file of the run exists, say); 0 starts.
    virtual void setStartRefusal(int code) = 0;

protected:
    ~RecordingDevhelm() = default;
};
