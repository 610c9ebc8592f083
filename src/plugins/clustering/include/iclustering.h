// The command interface of the clustering plug-in "clustering", reached through
// zv::IZarvo::plugin("clustering") and zv::IPlugin::privateInterface. Each operation acts on
// the clustering window of the given device; a device without a window answers -1 (false for
// isRunning).
//
// Threads: any thread. start, stop, replayData, clearData and saveFrames hand the action to
// the window on the GUI thread: from the GUI thread it has run when the call returns, from any
// other thread the call returns 0 before it runs, so the result never tells whether the
// action succeeded (the window's status line does). isRunning and the three log-file
// operations act on the calling thread. Texts are UTF-8; null counts as empty.
#pragma once

#include <cstdint>

#include "zv/IObject.h"

namespace zv {
class IDev;
} // namespace zv

class IClustering : public zv::IObject
{
public:
    static constexpr uint32_t OBJECT_ID = 1466545200u;

    // Starts the clustering of the device's acquisitions when it is stopped.
    virtual int start(zv::IDev* dev) = 0;
    // Stops it when it runs.
    virtual int stop(zv::IDev* dev) = 0;
    virtual bool isRunning(zv::IDev* dev) = 0;
    // Replays one recorded file (".clog" or other cluster log, ".t3pa", ".t3r", ".t3p").
    virtual int replayData(zv::IDev* dev, const char* filePath) = 0;
    // Zeroes frames, spectra and statistics and switches the three cluster logs off.
    virtual int clearData(zv::IDev* dev) = 0;
    // Saves every frame of a frame type (an index of the window's frame list); flags not 0
    // puts all bins of a per-pixel type into one file.
    virtual int saveFrames(zv::IDev* dev, int frameType, const char* filePath, int flags) = 0;
    // The logs of all clusters, of those that passed the filters and of those that failed
    // them; an empty path switches a log off. A new path starts its log afresh.
    virtual int setLogAllClusterLogFile(zv::IDev* dev, const char* filePath) = 0;
    virtual int setLogOKClusterLogFile(zv::IDev* dev, const char* filePath) = 0;
    virtual int setLogBadClusterLogFile(zv::IDev* dev, const char* filePath) = 0;

protected:
    ~IClustering() = default;
};
