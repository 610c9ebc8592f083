// The script interface of the measurement plug-in "assaykit", reached through
// zv::IZarvo::plugin("assaykit") and zv::IPlugin::privateInterface. Each operation acts on the
// spectral-imaging window of the given device, which exists only for Timepix3 and Timepix2
// devices and only after the user has opened it once from the "Measurements" window or the
// device's menu; without such a window every int operation answers -1 (siIsRunning false).
//
// The order of the virtual operations is the calling interface of the Python module: it is
// fixed. Results: 0 once the work is handed to the GUI thread (for siStart, siStop,
// siReplayData and siSaveFrames: once it has run there); what the window itself answers is
// not passed back, the window reports its failures itself.
//
// Threads: any thread. siStart, siStop, siReplayData and siSaveFrames wait for the GUI thread;
// the other four are queued and return at once. siIsRunning reads the window's state on the
// calling thread. Texts are UTF-8, copied before the call returns; null counts as empty.
#pragma once

#include <cstdint>

#include "zv/IObject.h"

namespace zv {
class IDev;
} // namespace zv

class IAssaykit : public zv::IObject
{
public:
    static constexpr uint32_t OBJECT_ID = 1510584660u;

    // Shows the window and starts a measurement; too high an intensity for processing asks
    // the user first.
    virtual int siStart(zv::IDev* device, double acqTime, double measTime, const char* outputFilePath,
                        bool processData) = 0;
    virtual int siStop(zv::IDev* device) = 0;
    // Whether a measurement or a replay runs.
    virtual bool siIsRunning(zv::IDev* device) = 0;
    // Replays the files of filePath, separated by ";" (empty parts stay in the list).
    virtual int siReplayData(zv::IDev* device, const char* filePath, const char* outputFilePath) = 0;
    // Every energy bin as a frame; flags not 0 writes them all into the one file.
    virtual int siSaveFrames(zv::IDev* device, const char* filePath, int flags) = 0;
    virtual int siSaveSumFrame(zv::IDev* device, const char* filePath, int zoomFactor, bool correction) = 0;
    virtual int siSaveSpectra(zv::IDev* device, const char* filePath) = 0;
    virtual int siSetParameters(zv::IDev* device, double spectraFrom, double spectraTo, int binCount,
                                int subPixFactor, bool correction) = 0;
    virtual int siSetMaskNoisyPixels(zv::IDev* device, bool mask) = 0;
    virtual ~IAssaykit() = default;
};
