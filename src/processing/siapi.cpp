// The spectral-imaging family of the processing C API: engines named by handles, their C
// callbacks, and frames and spectra copied into the caller's buffers.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "huescan.h"
#include "procapi.h"
#include "strutils.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"
#include "zvproc.h"

namespace {

class SiEngine : public zvproc::Engine {
public:
    SiEngine(zv::IZarvo* core, zv::IDevMpx* device) : engine(core, device, "") {}
    std::string lastErrorText() const override { return engine.lastErrorText(); }

    ModHuescan::Huescan engine;
};

zvproc::Family spectral;

using zvproc::textOf;

} // namespace

#define ZVP_SI_ENGINE(handle)                    \
    auto si = spectral.engine<SiEngine>(handle); \
    if (!si)                                     \
        return ZVP_ERR_INVALID_HANDLE;

extern "C" {

int zvpSiLoadZarvoCore(const char* path) { return spectral.loadCore(path); }
int zvpSiUnloadZarvoCore(void) { return zvpUnloadZarvoCore(); }
void zvpSiSetIZarvo(void* zarvo) { zvpSetIZarvo(zarvo); }
void* zvpSiGetIZarvo(void) { return zvpGetIZarvo(); }
int zvpSiGetLastError(ZvpHandle handle, char* buffer, unsigned size)
{
    return spectral.getLastError(handle, buffer, size);
}

ZvpHandle zvpSiCreate(int deviceIndex)
{
    return spectral.create(deviceIndex, [](zv::IZarvo* core, zv::IDevMpx* device) {
        return std::make_shared<SiEngine>(core, device);
    });
}

int zvpSiFree(ZvpHandle handle) { return spectral.release(handle); }

int zvpSiReplayData(ZvpHandle handle, const char* filePath, const char* outputPath)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.replayData({textOf(filePath)}, textOf(outputPath));
}

int zvpSiStartMeasurement(ZvpHandle handle, double acqTime, double measTime, const char* outputPath,
                          bool processOnline)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.startMeasurement(acqTime, measTime, textOf(outputPath), processOnline);
}

int zvpSiAbort(ZvpHandle handle)
{
    ZVP_SI_ENGINE(handle);
    si->engine.abort();
    return 0;
}

int zvpSiIsRunning(ZvpHandle handle)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.isRunning() ? 1 : 0;
}

int zvpSiLoadFromFile(ZvpHandle handle, const char* path)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.loadFromFile(textOf(path));
}

int zvpSiSaveToFile(ZvpHandle handle, const char* path)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.saveToFile(textOf(path));
}

int zvpSiLoadCalibrationFromDevice(ZvpHandle handle)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.loadCalibrationFromDevice();
}

int zvpSiLoadCalibrationFromFiles(ZvpHandle handle, const char* paths)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.loadCalibrationFromFiles(str::split(textOf(paths), "|"));
}

int zvpSiIsCalibrationLoaded(ZvpHandle handle)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.isCalibrationLoaded() ? 1 : 0;
}

int zvpSiSaveDataAsFramesToFile(ZvpHandle handle, const char* path, bool allInOne)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.saveDataAsFramesToFile(textOf(path), allInOne);
}

int zvpSiSaveDataAsSpectrumToFile(ZvpHandle handle, const char* path)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.saveDataAsSpectrumToFile(textOf(path));
}

int zvpSiGetFrameForEnergy(ZvpHandle handle, unsigned bin, bool zoomed, bool normalised, int zoom, double* buffer,
                           size_t* width, size_t* height)
{
    ZVP_SI_ENGINE(handle);
    if (!buffer)
        return si->engine.logError(ZVP_ERR_GENERAL, "Invalid argument.");
    size_t w = 0, h = 0;
    const int rc = si->engine.getFrameForEnergy(bin, zoomed, normalised, zoom, nullptr, width ? &w : nullptr,
                                                height ? &h : nullptr, true, buffer);
    if (rc != 0)
        return rc;
    *width = w;
    *height = h;
    return 0;
}

int zvpSiGetFrameForEnergyRange(ZvpHandle handle, unsigned firstBin, unsigned lastBin, bool normalised,
                                double* buffer, size_t* width, size_t* height)
{
    ZVP_SI_ENGINE(handle);
    if (!buffer)
        return si->engine.logError(ZVP_ERR_GENERAL, "Invalid argument.");
    size_t w = 0, h = 0;
    const int rc = si->engine.getFrameForEnergyRange(firstBin, lastBin, normalised, nullptr, width ? &w : nullptr,
                                                     height ? &h : nullptr, buffer);
    if (rc != 0)
        return rc;
    *width = w;
    *height = h;
    return 0;
}

int zvpSiGetGlobalSpectrum(ZvpHandle handle, unsigned* spectrum, double* binWidth, size_t* size)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.getGlobalSpectrum(reinterpret_cast<uint32_t*>(spectrum), binWidth, size);
}

int zvpSiGetGlobalSpectrumInRect(ZvpHandle handle, unsigned firstCol, unsigned firstRow, unsigned lastCol,
                                 unsigned lastRow, unsigned* spectrum, double* binWidth, size_t* size)
{
    ZVP_SI_ENGINE(handle);
    ModHuescan::Rect rect;
    rect.firstCol = firstCol;
    rect.lastCol = lastCol;
    rect.firstRow = firstRow;
    rect.lastRow = lastRow;
    return si->engine.getGlobalSpectrumInRect(rect, reinterpret_cast<uint32_t*>(spectrum), binWidth, size);
}

int zvpSiSpectrumSize(ZvpHandle handle)
{
    ZVP_SI_ENGINE(handle);
    return int(si->engine.spectSize());
}

double zvpSiProcessedPixelsPerSecond(ZvpHandle handle)
{
    auto si = spectral.engine<SiEngine>(handle);
    return si ? si->engine.processedPixelsPerSecond() : -3.0;
}

double zvpSiMeasuredPixelsPerSecond(ZvpHandle handle)
{
    auto si = spectral.engine<SiEngine>(handle);
    return si ? si->engine.measuredPixelsPerSecond() : -3.0;
}

int zvpSiSetMeasParams(ZvpHandle handle, int spectFrom, int spectTo, double spectStep, bool maskNoisyPixels,
                       bool subPixCorr, bool correctXrf)
{
    ZVP_SI_ENGINE(handle);
    return si->engine.setMeasParams(spectFrom, spectTo, spectStep, maskNoisyPixels, subPixCorr, correctXrf);
}

int zvpSiGetMeasParams(ZvpHandle handle, int* spectFrom, int* spectTo, double* spectStep, bool* maskNoisyPixels,
                       bool* subPixCorr, bool* correctXrf)
{
    ZVP_SI_ENGINE(handle);
    if (!spectFrom || !spectTo || !spectStep || !maskNoisyPixels || !subPixCorr || !correctXrf)
        return si->engine.logError(ZVP_ERR_GENERAL, "Invalid argument.");
    const ModHuescan::Huescan& e = si->engine;
    *spectFrom = e.spectFrom;
    *spectTo = e.spectTo;
    *spectStep = e.spectStep;
    *maskNoisyPixels = e.maskNoisyPixels;
    *subPixCorr = e.subPixCorr;
    *correctXrf = e.correctXrf;
    return 0;
}

int zvpSiSetXrfCorrectionParams(ZvpHandle handle, double minVol, double maxVol, double toaDiff, bool remove)
{
    ZVP_SI_ENGINE(handle);
    si->engine.xrfMinVol = minVol;
    si->engine.xrfMaxVol = maxVol;
    si->engine.xrfToaDiff = toaDiff;
    si->engine.xrfRemove = remove;
    return 0;
}

int zvpSiSetMessageCallback(ZvpHandle handle, ZvpSiMessageFunc callback, void* user)
{
    ZVP_SI_ENGINE(handle);
    zvproc::bindCallback(si->engine.messageCallback, callback, user);
    return 0;
}

int zvpSiSetProgressCallback(ZvpHandle handle, ZvpSiProgressFunc callback, void* user)
{
    ZVP_SI_ENGINE(handle);
    zvproc::bindCallback(si->engine.progressCallback, callback, user);
    return 0;
}

} // extern "C"
