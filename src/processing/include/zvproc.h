/*
 * C interface of the processing library "libzvproc.so", for programs outside the suite.
 *
 * The library works against one core object: either it loads the core library from a path
 * (zvpLoadZarvoCore) or the caller hands over the zv::IZarvo of a core it already runs
 * (zvpSetIZarvo). The engine families (names beginning with zvpCl for clustering, zvpSi for
 * spectral imaging) name their engines by handles and keep their own last-error texts.
 *
 * Results are int codes: 0 for success, a negative value for failure. Texts go out only
 * through the last-error functions, into buffers the caller owns; they are always
 * zero-terminated and cut when the buffer is too small.
 *
 * Calling order: load the core (or hand one over), create engines, use them, free them,
 * then unload the core (only when the library loaded it).
 */
#ifndef ZVPROC_H
#define ZVPROC_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZVP_API __attribute__((visibility("default")))
#else
#define ZVP_API
#endif

/* An engine handle: a number from 1 up that crosses the interface as a pointer; 0 is never a
 * handle. Handles are counted per family and never reused in the life of the process. */
typedef void* ZvpHandle;

/* A load of the core library failed; or a last-error function got a null buffer or size 0. */
#define ZVP_ERR_GENERAL (-1)
/* The handle names no engine of the family ("Invalid handle."). */
#define ZVP_ERR_INVALID_HANDLE (-3)

/* ---- core binding ---------------------------------------------------------------------- */

/* Loads the core library at path and initialises it with the argument count and vector (for
 * instance "-i" and the path of a "zarvo.ini"). 0, or -1 with the last error set. While a
 * core library loaded by this call is in use, a further call loads nothing and returns 0. */
ZVP_API int zvpLoadZarvoCore(const char* path, int argc, const char** argv);
/* Ends and closes a core library that zvpLoadZarvoCore loaded: 0, or the nonzero result of
 * closing it. Without one it does nothing and returns 0 (a core handed over stays set). */
ZVP_API int zvpUnloadZarvoCore(void);
/* Hands over the zv::IZarvo of a core the caller runs (null forgets it). */
ZVP_API void zvpSetIZarvo(void* zarvo);
/* The current core object (a zv::IZarvo*), null when there is none. */
ZVP_API void* zvpGetIZarvo(void);
/* Copies the text of the last failed load into buffer (size bytes). 0; -1 for a null buffer
 * or a size of 0. */
ZVP_API int zvpGetLastError(char* buffer, unsigned size);

/* ---- clustering family ----------------------------------------------------------------- */

/* Loads the core library at path unless a core object is already set (then 0 and nothing
 * loaded). 0, or -1 with the binding's text as the family's last error. */
ZVP_API int zvpClLoadZarvoCore(const char* path);
ZVP_API int zvpClUnloadZarvoCore(void);
ZVP_API void zvpClSetIZarvo(void* zarvo);
ZVP_API void* zvpClGetIZarvo(void);
/* The last error of the engine named by handle or, when the handle names none (0 for
 * instance), the family's own last error. 0; -1 for a null buffer or a size of 0. */
ZVP_API int zvpClGetLastError(ZvpHandle handle, char* buffer, unsigned size);

/* ---- clustering engines ---------------------------------------------------------------- */

/* The engine's result of a refused replay (calibration size, engine running), of a refused
 * measurement (no device, refused start, engine running) and of a failed masking. */
#define ZVP_ERR_REPLAY_REFUSED (-101)
#define ZVP_ERR_CANNOT_START (-104)
#define ZVP_ERR_MASK_FAILED (-111)

/* One finished cluster, 48 bytes in native byte order. */
typedef struct _ZVPCluster {
    uint32_t groupNumber;   /* coincidence group */
    float x;                /* energy-weighted centroid, pixels */
    float y;
    float energy;           /* sum of the pixel values */
    double time;            /* earliest pixel time */
    uint16_t size;          /* pixel count, 65535 for larger clusters */
    uint16_t padding;
    float height;           /* largest pixel value */
    float roundness;
    float linearity;
    uint64_t borderPixelCount;
} ZVPCluster;

/* One pixel of a cluster, 24 bytes. */
typedef struct _ZVPPixel {
    uint16_t x;
    uint16_t y;
    uint32_t padding;
    double time;            /* ns for Timepix3 data, 0 for frames */
    float value;            /* energy when calibrated, else ToT (frames: the frame value) */
    uint32_t padding2;
} ZVPPixel;

/* A cluster with a pointer to its first pixel record, 56 bytes; the pixels of a cluster are
 * pixels[0 .. min(size, its real pixel count)), and the next cluster's follow them. */
typedef struct _ZVPClusterWithPixels {
    ZVPCluster cluster;
    ZVPPixel* pixels;
} ZVPClusterWithPixels;

/* Callbacks; they run on the engine's threads (the caller's own for a blocking replay). The
 * records are valid only during the call. */
typedef void (*ZvpClMessageFunc)(bool isError, const char* text, void* user);
typedef void (*ZvpClProgressFunc)(bool finished, double percent, void* user);
typedef void (*ZvpClAcqFunc)(int acqIndex, void* user);
typedef void (*ZvpClClustersFunc)(const ZVPCluster* clusters, size_t count, size_t acqIndex, void* user);
typedef void (*ZvpClClustersWithPixelsFunc)(const ZVPClusterWithPixels* clusters, size_t count, size_t acqIndex,
                                            void* user);

/* An engine for the pixel device at deviceIndex of the core's device list, or with a negative
 * index one without a device (replays only). The handle, or 0 with the family's last error. */
ZVP_API ZvpHandle zvpClCreate(int deviceIndex);
/* Deletes the engine; a running one is aborted and its threads waited for first. 0. */
ZVP_API int zvpClFree(ZvpHandle handle);
/* Replays one pixel file (.t3pa, .t3p, .t3r), cluster log (.clog) or frame file (.zmf, .txt,
 * .h5, .bmf, .plog), writing the clusters to outputPath when it ends in ".clog". 0 or -101. */
ZVP_API int zvpClReplayData(ZvpHandle handle, const char* filePath, const char* outputPath, bool blocking);
/* Measures live: acquisitions of acqTime seconds for measTime seconds (0: until aborted). */
ZVP_API int zvpClStartMeasurement(ZvpHandle handle, double acqTime, double measTime, const char* outputPath);
ZVP_API int zvpClAbort(ZvpHandle handle);
/* 1 while a measurement or a replay runs, else 0 (-3 for a bad handle). */
ZVP_API int zvpClIsRunning(ZvpHandle handle);
ZVP_API int zvpClLoadCalibrationFromDevice(ZvpHandle handle);
/* Calibration files joined by "|" (four matrix files a, b, c, t, or one ".xml"). */
ZVP_API int zvpClLoadCalibrationFromFiles(ZvpHandle handle, const char* paths);
ZVP_API int zvpClEnableFilteringOfNoisyPixels(ZvpHandle handle, bool enable);
/* Masks the pixels found noisy in the device's pixel configuration: 0 or -111. */
ZVP_API int zvpClMaskNoisyPixels(ZvpHandle handle);
ZVP_API int zvpClMaskPixel(ZvpHandle handle, unsigned pixelIndex, bool masked);
/* Each setter replaces the callback of its kind; a null function removes it. The two cluster
 * callbacks share one slot: setting one removes the other. 0. */
ZVP_API int zvpClSetMessageCallback(ZvpHandle handle, ZvpClMessageFunc callback, void* user);
ZVP_API int zvpClSetProgressCallback(ZvpHandle handle, ZvpClProgressFunc callback, void* user);
ZVP_API int zvpClSetAcqStartedCallback(ZvpHandle handle, ZvpClAcqFunc callback, void* user);
ZVP_API int zvpClSetAcqFinishedCallback(ZvpHandle handle, ZvpClAcqFunc callback, void* user);
ZVP_API int zvpClSetNewClustersCallback(ZvpHandle handle, ZvpClClustersFunc callback, void* user);
ZVP_API int zvpClSetNewClustersWithPixelsCallback(ZvpHandle handle, ZvpClClustersWithPixelsFunc callback,
                                                  void* user);

/* ---- spectral-imaging family ----------------------------------------------------------- */

ZVP_API int zvpSiLoadZarvoCore(const char* path);
ZVP_API int zvpSiUnloadZarvoCore(void);
ZVP_API void zvpSiSetIZarvo(void* zarvo);
ZVP_API void* zvpSiGetIZarvo(void);
/* The last error of the engine named by handle or, when the handle names none, the family's
 * own last error. 0; -1 for a null buffer or a size of 0. */
ZVP_API int zvpSiGetLastError(ZvpHandle handle, char* buffer, unsigned size);

/* ---- spectral-imaging engines ---------------------------------------------------------- */

/* Callbacks; they run on the engine's threads (the replay thread, the measurement and cluster
 * threads) or, for a failure found within a call, on the caller's own. The text is valid only
 * during the call. */
typedef void (*ZvpSiMessageFunc)(bool isError, const char* text, void* user);
typedef void (*ZvpSiProgressFunc)(bool finished, double percent, void* user);

/* An engine for the pixel device at deviceIndex of the core's device list, or with a negative
 * index one without a device (replays, state and calibration files). The handle, or 0 with the
 * family's last error. Handles count from 1, apart from the clustering family's. */
ZVP_API ZvpHandle zvpSiCreate(int deviceIndex);
/* Deletes the engine; a running one is aborted and its threads waited for first. 0. */
ZVP_API int zvpSiFree(ZvpHandle handle);
/* Replays one pixel file (.t3pa, .t3p, .t3r), cluster log (.clog) or frame file (.zmf, .txt,
 * .h5, .bmf, .plog) in the background from zeroed results, writing the clusters to outputPath
 * when it ends in ".clog". 0, or -101 (calibration of another size, engine running); a file
 * that cannot be read is reported through the message callback. */
ZVP_API int zvpSiReplayData(ZvpHandle handle, const char* filePath, const char* outputPath);
/* Measures live from zeroed results: frame devices (Medipix2/Timepix, Timepix2) run frames of
 * acqTime seconds, Timepix3 devices one-second data-driven acquisitions, for measTime seconds
 * (0: until aborted). A Timepix3 measurement appends its events to outputPath when it ends in
 * ".t3pa", ".t3p" or ".t3r" and clusters them online when processOnline is set; clusters go to
 * a cluster log when outputPath ends in ".clog". 0, or -104 (no device, a device that refused
 * the start or has no such mode, engine running) with the reason as last error. */
ZVP_API int zvpSiStartMeasurement(ZvpHandle handle, double acqTime, double measTime, const char* outputPath,
                                  bool processOnline);
ZVP_API int zvpSiAbort(ZvpHandle handle);
/* 1 while a measurement or a replay runs, else 0 (-3 for a bad handle). */
ZVP_API int zvpSiIsRunning(ZvpHandle handle);
/* The engine's whole state (parameters, size, calibration, results) from or into a binary
 * settings file. Load: 0, -102 (no such file) or -109 (unreadable, malformed, sizes the
 * engine cannot take; nothing changed). Save: 0 or -110. */
ZVP_API int zvpSiLoadFromFile(ZvpHandle handle, const char* path);
ZVP_API int zvpSiSaveToFile(ZvpHandle handle, const char* path);
/* The calibration matrices a, b, c, t of the device's first chip: 0, -1 (no device), -2 (the
 * device family has none) or the device's code. */
ZVP_API int zvpSiLoadCalibrationFromDevice(ZvpHandle handle);
/* Calibration files joined by "|" (four matrix files a, b, c, t, or one ".xml"). */
ZVP_API int zvpSiLoadCalibrationFromFiles(ZvpHandle handle, const char* paths);
ZVP_API int zvpSiIsCalibrationLoaded(ZvpHandle handle);
/* The per-pixel spectra as 32-bit frames: one file per bin named after the bin's energy
 * (path "d/spec.zmf", step 10: "d/spec000.zmf", "d/spec010.zmf", ...) or every bin into path.
 * 0 or -2 ("Cannot save frame ..."). */
ZVP_API int zvpSiSaveDataAsFramesToFile(ZvpHandle handle, const char* path, bool allInOne);
/* One text line per pixel with its count of every bin, tab-separated. 0, -1 (cannot open) or
 * -110 (writing failed). */
ZVP_API int zvpSiSaveDataAsSpectrumToFile(ZvpHandle handle, const char* path);
/* The frame of one energy bin (width x height doubles), normalised by the pixels' relative
 * efficiency and the bin's mean count when asked; zoomed, the sub-pixel sum frame of all
 * energies at 2^(zoom-1) times the matrix size (zoom 1 to 3), evened out. The width and height
 * are written. 0, -1 (null buffer), -100 (zoom, bin index, null width or height), -105 (results
 * busy), -107 (no results yet); a failure copies nothing. */
ZVP_API int zvpSiGetFrameForEnergy(ZvpHandle handle, unsigned bin, bool zoomed, bool normalised, int zoom,
                                   double* buffer, size_t* width, size_t* height);
/* The sum of the bins firstBin to lastBin (each normalised by its own mean count when asked);
 * a frame of zeros when firstBin exceeds lastBin. Codes as above. */
ZVP_API int zvpSiGetFrameForEnergyRange(ZvpHandle handle, unsigned firstBin, unsigned lastBin, bool normalised,
                                        double* buffer, size_t* width, size_t* height);
/* The global spectrum of cluster energies, or the per-pixel spectra summed over a rectangle
 * (both ends included). *size is the capacity of spectrum in elements; when it differs from
 * the bin count, -106 and the count is written. 0, -1 (null pointer), -105, -106, -107, -108
 * (rectangle outside the matrix). */
ZVP_API int zvpSiGetGlobalSpectrum(ZvpHandle handle, unsigned* spectrum, double* binWidth, size_t* size);
ZVP_API int zvpSiGetGlobalSpectrumInRect(ZvpHandle handle, unsigned firstCol, unsigned firstRow, unsigned lastCol,
                                         unsigned lastRow, unsigned* spectrum, double* binWidth, size_t* size);
/* The bin count of the stored energy axis: trunc((SpectTo - SpectFrom) / SpectStep + 0.5). */
ZVP_API int zvpSiSpectrumSize(ZvpHandle handle);
/* Events clustered and events measured per second by the last Timepix3 measurement (-3.0 for
 * a bad handle). */
ZVP_API double zvpSiProcessedPixelsPerSecond(ZvpHandle handle);
ZVP_API double zvpSiMeasuredPixelsPerSecond(ZvpHandle handle);
/* The energy axis (bins of spectStep centred on spectFrom + k * spectStep up to spectTo) and
 * the switches; they take effect at the next start, replay or state load. 0, or -100 "Invalid
 * spectrum parameters." (nothing stored) for spectStep <= 0 or spectTo <= spectFrom. */
ZVP_API int zvpSiSetMeasParams(ZvpHandle handle, int spectFrom, int spectTo, double spectStep,
                               bool maskNoisyPixels, bool subPixCorr, bool correctXrf);
ZVP_API int zvpSiGetMeasParams(ZvpHandle handle, int* spectFrom, int* spectTo, double* spectStep,
                               bool* maskNoisyPixels, bool* subPixCorr, bool* correctXrf);
/* The fluorescence correction: energy window, largest time difference (ns), and whether pairs
 * are removed instead of merged. 0. */
ZVP_API int zvpSiSetXrfCorrectionParams(ZvpHandle handle, double xrfMinVol, double xrfMaxVol, double xrfToaDiff,
                                        bool xrfRemove);
/* Each setter replaces the callback of its kind; a null function removes it. 0. */
ZVP_API int zvpSiSetMessageCallback(ZvpHandle handle, ZvpSiMessageFunc callback, void* user);
ZVP_API int zvpSiSetProgressCallback(ZvpHandle handle, ZvpSiProgressFunc callback, void* user);

#ifdef __cplusplus
}
#endif

#endif /* ZVPROC_H */
