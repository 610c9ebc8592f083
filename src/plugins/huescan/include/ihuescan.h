// The script interface of the spectral-imaging plug-in "huescan", reached through
// zv::IZarvo::plugin("huescan") and zv::IPlugin::privateInterface. Each operation acts on the
// spectral-imaging window of the given device; a device without a window answers -1 (false
// for siIsRunning).
//
// Threads: any thread. Every operation but siIsRunning runs on the GUI thread. siStart,
// siStop, siReplayData and siSaveFrames wait for it and return the window's result (0 when
// the window started or saved, its negative code when it refused); the other four are queued
// and return 0 once handed over. siIsRunning reads the engine's flags on the calling thread.
// Texts are UTF-8 and copied before the call returns; null counts as empty.
#pragma once

#include <cstdint>

#include "zv/IObject.h"

namespace zv {
class IDev;
} // namespace zv

class IHuescan : public zv::IObject
{
public:
    static constexpr uint32_t OBJECT_ID = 1590590684u;

    // Shows the window and starts a measurement without asking anything: too high an
    // intensity for on-line processing starts nothing.
    virtual int siStart(zv::IDev* dev, double acqTime, double measTime, const char* outputFilePath,
                        bool processData) = 0;
    // Aborts the running measurement or replay.
    virtual int siStop(zv::IDev* dev) = 0;
    virtual bool siIsRunning(zv::IDev* dev) = 0;
    // Replays the files of filePath, separated by ";", with the calibration the engine holds;
    // an output path ending in ".clog" receives the clusters.
    virtual int siReplayData(zv::IDev* dev, const char* filePath, const char* outputFilePath) = 0;
    // Every energy bin as a frame; flags not 0 writes them all into the one file.
    virtual int siSaveFrames(zv::IDev* dev, const char* filePath, int flags) = 0;
    // The sum frame at the zoom (1-3) as a text matrix.
    virtual int siSaveSumFrame(zv::IDev* dev, const char* filePath, int zoomFactor, bool correction) = 0;
    // Every pixel's spectrum, one text line per pixel.
    virtual int siSaveSpectra(zv::IDev* dev, const char* filePath) = 0;
    // The energy axis (binCount bins from spectraFrom to spectraTo), the sub-pixel zoom of the
    // sum frame and the sub-pixel correction.
    virtual int siSetParameters(zv::IDev* dev, double spectraFrom, double spectraTo, int binCount,
                                int subPixFactor, bool correction) = 0;
    virtual int siSetMaskNoisyPixels(zv::IDev* dev, bool mask) = 0;

protected:
    ~IHuescan() = default;
};
