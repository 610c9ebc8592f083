/*
 * The core's C API for programs outside the suite, exported from "zvcore.so".
 *
 * A program calls zvcInitialize once (after zvcSetDirectories, when it wants its own
 * directories), addresses devices by their index in the core's device list, copies results
 * into buffers it owns and calls zvcExit at the end. Every function returns 0 or a
 * non-negative value on success and one of the ZVC_ERR_ codes (or, where a function says so,
 * the device's own code) on failure. The text of the last failure stays in one process-wide
 * last-error text, read with zvcGetLastError; a success never clears it.
 *
 * Ownership: every buffer and record is the caller's; the API never keeps a pointer to one
 * after the call returns. Texts copied into caller buffers always end with a zero (at most
 * size - 1 characters are copied).
 *
 * Threads: any thread may call the API. Callbacks run on the device's event thread; a
 * callback must not call zvcRefreshDevices or zvcExit (refused with ZVC_ERR_BUSY), and a
 * measurement it starts on its own device is refused as the device is busy.
 *
 * The header is plain C (C99) and C++.
 */
#ifndef ZV_ZVCAPI_H
#define ZV_ZVCAPI_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define ZVC_API __attribute__((visibility("default")))
#else
#define ZVC_API
#endif

/* Result codes. */
#define ZVC_OK 0
#define ZVC_ERR_NOT_INITIALIZED -1
#define ZVC_ERR_INVALID_DEVICE_INDEX -2
#define ZVC_ERR_INVALID_ARGUMENT -3
#define ZVC_ERR_SAVE_FAILED -4
#define ZVC_ERR_MEASUREMENT_FAILED -5
#define ZVC_ERR_OPERATION_FAILED -6
#define ZVC_ERR_ABORTED -7
#define ZVC_ERR_RECONNECT_FAILED -8
#define ZVC_ERR_BUSY -9
#define ZVC_ERR_NOT_SUPPORTED -10
#define ZVC_ERR_BUFFER_TOO_SMALL -11
#define ZVC_ERR_CALIBRATION_FAILED -12
#define ZVC_ERR_TOO_MANY_BAD_PIXELS -13
#define ZVC_ERR_WRONG_DEVICE -1000
/* The core's own invalid-argument code, answered by zvcGetDAC without an output. */
#define ZVC_ERR_CORE_INVALID_ARGUMENT -1005

/* Constants shared with the core's C++ interfaces (same names and values there). */
#ifndef ZV_CHIP_ALL
#define ZV_CHIP_ALL -1
#endif

#ifndef ZV_DEVTYPE_MPX2
#define ZV_DEVTYPE_MPX2     1  /* Medipix2 / Timepix */
#define ZV_DEVTYPE_MPX3     2  /* Medipix3 */
#define ZV_DEVTYPE_TPX3     3  /* Timepix3 */
#define ZV_DEVTYPE_TPX2     4  /* Timepix2 */
#define ZV_DEVTYPE_DATADEV  10 /* the built-in file-replay device */
#endif

/* Acquisition mode bits (trgStg of the measuring functions). */
#ifndef ZV_ACQMODE_TRG_HWSTART
#define ZV_ACQMODE_TRG_HWSTART 0x01
#define ZV_ACQMODE_TRG_HWSTOP 0x02
#define ZV_ACQMODE_TRG_SWSTART 0x04
#define ZV_ACQMODE_TRG_SWSTOP 0x08
#define ZV_ACQMODE_COMPRESSED 0x10
#endif
#ifndef ZV_ACQMODE_TDI
#define ZV_ACQMODE_TDI 0x20
#endif

/* Timepix pixel modes (zvcSetTimepixMode). */
#ifndef ZV_TPXMODE_MEDIPIX
#define ZV_TPXMODE_MEDIPIX 0
#define ZV_TPXMODE_TOT 1
#define ZV_TPXMODE_1HIT 2
#define ZV_TPXMODE_TIMEPIX 3
#endif

/* Timepix3 operation modes (zvcSetTimepix3Mode). */
#ifndef ZV_TPX3_OPM_TOATOT
#define ZV_TPX3_OPM_TOATOT 0      /* ToA and ToT */
#define ZV_TPX3_OPM_TOA 1         /* ToA only */
#define ZV_TPX3_OPM_EVENT_ITOT 2  /* event count and integrated ToT */
#define ZV_TPX3_OPM_TOT_NOTOA 3   /* ToT without ToA */
#endif

/* Timepix2 operation modes (zvcSetTimepix2Mode). */
#ifndef ZV_TPX2_OPM_TOT10_TOA18
#define ZV_TPX2_OPM_TOT10_TOA18 0
#define ZV_TPX2_OPM_TOT14_TOA14 1
#define ZV_TPX2_OPM_CONT_TOT10_CNT4 2
#define ZV_TPX2_OPM_CONT_TOT14 3
#define ZV_TPX2_OPM_CONT_TOA10 4
#define ZV_TPX2_OPM_CONT_TOA14 5
#define ZV_TPX2_OPM_CONT_CNT10 6
#define ZV_TPX2_OPM_CONT_CNT14 7
#define ZV_TPX2_OPM_ITOT10_TOA18 8
#define ZV_TPX2_OPM_ITOT14_TOA14 9
#define ZV_TPX2_OPM_CONT_ITOT10_CNT4 10
#define ZV_TPX2_OPM_CONT_ITOT14 11
#endif

/* Medipix3 operation modes, gains, counter depths, counters, column and row blocks. */
#ifndef ZV_MPX3_OPM_SPM_1CH
#define ZV_MPX3_OPM_SPM_1CH 0
#define ZV_MPX3_OPM_SPM_2CH 1
#define ZV_MPX3_OPM_CSM 2
#define ZV_MPX3_OPM_SPM_1CH_COLOR 3
#define ZV_MPX3_OPM_SPM_2CH_COLOR 4
#define ZV_MPX3_OPM_CSM_COLOR 5
#define ZV_MPX3_OPM_CUSTOM 10
#endif
#ifndef ZV_MPX3_GAIN_SUPERHIGH
#define ZV_MPX3_GAIN_SUPERHIGH 0
#define ZV_MPX3_GAIN_HIGH      1
#define ZV_MPX3_GAIN_LOW       2
#define ZV_MPX3_GAIN_SUPERLOW  3
#endif
#ifndef ZV_MPX3_CNTD_1B
#define ZV_MPX3_CNTD_1B  0
#define ZV_MPX3_CNTD_6B  1
#define ZV_MPX3_CNTD_12B 2
#define ZV_MPX3_CNTD_24B 3
#endif
#ifndef ZV_MPX3_CNT_LOW
#define ZV_MPX3_CNT_LOW 0
#define ZV_MPX3_CNT_HIGH 1
#define ZV_MPX3_CNT_BOTH 2
#endif
#ifndef ZV_MPX3_COLB_ALL
#define ZV_MPX3_COLB_ALL 0
#endif
#ifndef ZV_MPX3_ROWB_ALL
#define ZV_MPX3_ROWB_ALL 0
#endif

#ifdef __cplusplus
namespace zv {
class IZarvo;
struct _Tpx3Pixel;
struct _RawTpx3Pixel;
} // namespace zv
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A caller's callback: the value (a frame count, a negative code, an event's value) and the
 * datum the caller gave with it. Runs on the device's event thread. */
typedef void (*ZvcCallback)(int64_t value, int64_t userData);

/* Filled by zvcGetDeviceInfo. */
typedef struct ZvcDevInfo {
    char name[20];    /* device name, at most 19 characters, zero-terminated */
    uint32_t serial;  /* serial number */
    uint32_t type;    /* ZV_DEVTYPE_ constant, as zvcGetDeviceInfo answers it */
} ZvcDevInfo;

/* One network readout, filled by zvcListNetworkDevices. */
typedef struct ZvcNetDevInfo {
    char address[15]; /* IPv4 address; zero-terminated when shorter than 15 characters */
    char name[21];    /* GUID text, zero-terminated */
    uint32_t serial;  /* serial number */
} ZvcNetDevInfo;

/* Timepix3 pixel events: in C++ the core's own records (zv/ITpx3Pixels.h); in C records of
 * the same layout. */
#ifdef __cplusplus
typedef zv::_Tpx3Pixel ZvcTpx3Pixel;
typedef zv::_RawTpx3Pixel ZvcRawTpx3Pixel;
typedef zv::IZarvo ZvcIZarvo;
#else
/* One event with its time converted, 16 bytes. */
typedef struct ZvcTpx3Pixel {
    double toa;     /* time of arrival in nanoseconds */
    float tot;      /* time over threshold; the energy after zvcCalibrateTpx3PixelsAndFilter */
    uint32_t index; /* chip x 65536 + row x 256 + column */
} ZvcTpx3Pixel;
/* One event as the readout delivered it: 13 bytes, a 104-bit little-endian bit field. */
#pragma pack(push, 1)
typedef struct ZvcRawTpx3Pixel {
    uint64_t index : 24;
    uint64_t toa : 64;
    uint64_t overflow : 1;
    uint64_t ftoa : 5;
    uint64_t tot : 10;
} ZvcRawTpx3Pixel;
#pragma pack(pop)
/* The core object; C callers only pass it on. */
typedef struct ZvcIZarvo ZvcIZarvo;
#endif

/* ---- Lifecycle and the device list ---------------------------------------------------- */

/* Configuration and log directories for the next zvcInitialize (empty: the core's defaults).
 * Needs no initialisation. 0; -3 for a null text. */
ZVC_API int zvcSetDirectories(const char* configsDir, const char* logsDir);
/* Starts the core with the program's arguments (argv may be null when argc is 0) and builds
 * the device table. 0, or the core's code (-1042 when "zarvo.ini" cannot be loaded). A second
 * call while the core runs keeps the core and its devices as they are (arguments and
 * directories unused), rebuilds the table and returns 0; after zvcExit the core starts anew. */
ZVC_API int zvcInitialize(uint32_t argc, char** argv);
/* Shuts the core down and unloads its libraries. Needs no initialisation; 0, harmless twice;
 * -9 from a measurement callback, where the core keeps running. */
ZVC_API int zvcExit(void);
/* The core object, initialised or not; owned by the core. */
ZVC_API ZvcIZarvo* zvcGetIZarvo(void);
/* The core's version text into the buffer. 0; -1; -3 for a null buffer or size 0. */
ZVC_API int zvcGetVersion(char* versionBuffer, uint32_t size);
/* Number of devices of every kind, or -1. */
ZVC_API int zvcGetDevicesCount(void);
/* Asks the core for added and removed devices and rebuilds the device table. 0; -1; -9 from
 * a callback or while a measurement runs. Device indexes may change. */
ZVC_API int zvcRefreshDevices(void);
/* The last failure's text. 0; -1 for a null buffer or size 0. Needs no initialisation. */
ZVC_API int zvcGetLastError(char* buffer, uint32_t size);

/* ---- Device queries and chip settings ------------------------------------------------- */
/* Every device function: -1 not initialised, -2 index not below the device count, -1000 a
 * device of the wrong kind (last error unchanged), before its own checks. */

/* Reconnects any device. 0; -8 when reconnecting fails. */
ZVC_API int zvcReconnectDevice(uint32_t deviceIndex);
/* Number of chips of a pixel device. */
ZVC_API int zvcGetDeviceChipCount(uint32_t deviceIndex);
/* Full name of any device. 0; -3 for a null buffer or size 0. */
ZVC_API int zvcGetDeviceName(uint32_t deviceIndex, char* nameBuffer, uint32_t size);
/* ID of one chip. 0; -3 for a null buffer, size 0 or a chip index out of range. */
ZVC_API int zvcGetDeviceChipID(uint32_t deviceIndex, uint32_t chipIndex, char* chipIDBuffer, uint32_t size);
/* The serial number as the result; -1000 when the device cannot tell it. */
ZVC_API int zvcGetDeviceSerial(uint32_t deviceIndex);
/* Width and height in pixels; null outputs are skipped. 0. */
ZVC_API int zvcGetDeviceDimensions(uint32_t deviceIndex, uint32_t* width, uint32_t* height);
/* The type of a pixel device as the result: ZV_DEVTYPE_MPX2 (1), ZV_DEVTYPE_MPX3 (2),
 * ZV_DEVTYPE_TPX3 (3), ZV_DEVTYPE_TPX2 (4) or ZV_DEVTYPE_DATADEV (10, the file-replay
 * device); info is filled when not null. Other devices (motors, X-ray and bias sources): -1000. */
ZVC_API int zvcGetDeviceInfo(uint32_t deviceIndex, ZvcDevInfo* info);

/* Bias in volts. */
ZVC_API int zvcGetBias(uint32_t deviceIndex, double* bias);
ZVC_API int zvcGetBiasRange(uint32_t deviceIndex, double* minBias, double* maxBias);
ZVC_API int zvcSetBias(uint32_t deviceIndex, double bias);

/* Thresholds in keV on all chips. thresholdIndex: 0 on Medipix2/Timepix and Timepix3, 0-7 on
 * Medipix3; -3 otherwise. Other devices (Timepix2, the file-replay device): -1000; the getters
 * test their null outputs (-3) first. */
ZVC_API int zvcGetThreshold(uint32_t deviceIndex, int thresholdIndex, double* threshold);
ZVC_API int zvcGetThresholdRange(uint32_t deviceIndex, int thresholdIndex, double* minThreshold,
                                 double* maxThreshold);
ZVC_API int zvcSetThreshold(uint32_t deviceIndex, int thresholdIndex, double threshold);

/* Clocks in MHz. */
ZVC_API int zvcGetTimepixClock(uint32_t deviceIndex, double* clock);
ZVC_API int zvcSetTimepixClock(uint32_t deviceIndex, double clock);
ZVC_API int zvcGetTimepix2Clock(uint32_t deviceIndex, double* totClock, double* toaClock, uint32_t* divider);
ZVC_API int zvcSetTimepix2Clock(uint32_t deviceIndex, double clock, uint32_t divider);

/* Energy calibration switches; the Is functions answer 1 or 0. */
ZVC_API int zvcSetTimepixCalibrationEnabled(uint32_t deviceIndex, bool enabled);
ZVC_API int zvcIsTimepixCalibrationEnabled(uint32_t deviceIndex);
ZVC_API int zvcSetTimepix2CalibrationEnabled(uint32_t deviceIndex, bool enabled);
ZVC_API int zvcIsTimepix2CalibrationEnabled(uint32_t deviceIndex);
ZVC_API int zvcSetTimepix3CalibrationEnabled(uint32_t deviceIndex, bool enabled);
ZVC_API int zvcIsTimepix3CalibrationEnabled(uint32_t deviceIndex);

/* Operation modes and gains. */
ZVC_API int zvcSetTimepixMode(uint32_t deviceIndex, int mode);
ZVC_API int zvcGetTimepixMode(uint32_t deviceIndex);
ZVC_API int zvcSetTimepix3Mode(uint32_t deviceIndex, int mode);
ZVC_API int zvcSetTimepix2Mode(uint32_t deviceIndex, int mode);
ZVC_API int zvcSetMedipix3OperationMode(uint32_t deviceIndex, int opMode);
ZVC_API int zvcSetMedipix3GainMode(uint32_t deviceIndex, int gain);
ZVC_API int zvcSetTimepix2AdaptiveGainMode(uint32_t deviceIndex, bool gain);
ZVC_API int zvcSetTimepix2AnalogueMaskingMode(uint32_t deviceIndex, bool mode);
ZVC_API int zvcSetMedipix3AcqParams(uint32_t deviceIndex, bool colorMode, bool csm, uint8_t gain, bool equalize);
ZVC_API int zvcSetMedipix3MatrixParams(uint32_t deviceIndex, uint8_t depth, uint8_t counter, uint8_t colBlock,
                                       uint8_t rowBlock);

/* Device configuration files (any device); the file kind follows the extension. */
ZVC_API int zvcLoadDeviceConfiguration(uint32_t deviceIndex, const char* filePath);
ZVC_API int zvcSaveDeviceConfiguration(uint32_t deviceIndex, const char* filePath);
ZVC_API int zvcLoadFactoryConfig(uint32_t deviceIndex);

/* ---- Measurement ---------------------------------------------------------------------- */
/* Buffer sizes count elements. Blocking calls return -7 when aborted, -5 on other failures
 * (zvcMeasureMultipleFramesWithCallback: -5 for both). The single-frame forms answer -5 for a
 * device that is not a pixel device; the family forms measure on any pixel device and answer
 * -1000 afterwards when its frame is not of their family. */

/* frameCount frames of frameTime seconds; they stay in the device until its next measurement.
 * -3 for a frameCount of 0. */
ZVC_API int zvcMeasureMultipleFrames(uint32_t deviceIndex, uint32_t frameCount, double frameTime, uint32_t trgStg);
/* One frame; when every buffer and size are given, it is copied as by the matching get
 * function for frame 0. */
ZVC_API int zvcMeasureSingleFrame(uint32_t deviceIndex, double frameTime, int16_t* frameData, uint32_t* size,
                                  uint32_t trgStg);
ZVC_API int zvcMeasureSingleFrameTpx3(uint32_t deviceIndex, double frameTime, double* frameToaITot,
                                      uint16_t* frameTotEvent, uint32_t* size, uint32_t trgStg);
ZVC_API int zvcMeasureSingleFrameMpx3(uint32_t deviceIndex, double frameTime, uint32_t* frameData1,
                                      uint32_t* frameData2, uint32_t* size, uint32_t trgStg);
ZVC_API int zvcMeasureSingleFrameTpx2(uint32_t deviceIndex, double frameTime, uint32_t* frameToaTot,
                                      uint32_t* frameTotEvent, uint32_t* size, uint32_t trgStg);
ZVC_API int zvcMeasureSingleCalibratedFrameTpx2(uint32_t deviceIndex, double frameTime, double* frameToaTot,
                                                uint32_t* frameTotEvent, uint32_t* size, uint32_t trgStg);
/* Blocks; callback gets the frame count after every frame, -7 or -5 on failure. 0; -5 for
 * any failure, an abort or a frameCount of 0 included. */
ZVC_API int zvcMeasureMultipleFramesWithCallback(uint32_t deviceIndex, uint32_t frameCount, double frameTime,
                                                 uint32_t trgStg, ZvcCallback callback, int64_t userData);
/* Starts a background measurement that runs until zvcAbortMeasurement; returns at once. -3 for
 * a frameBufferSize of 0; -5 when the device refuses to start; a failure found later reaches
 * the callback (-7 or -5). A null callback keeps the one the device's record holds. */
ZVC_API int zvcMeasureContinuous(uint32_t deviceIndex, uint32_t frameBufferSize, double frameTime,
                                 uint32_t trgStg, ZvcCallback callback, int64_t userData);
/* Timepix3 data-driven measurement into fileName (".t3pa" or ".t3p"; an existing file is
 * appended to); blocks. callback (may be null) gets every new-data event; the announced
 * events are readable from it with the pixel functions below, and the last chunk stays
 * readable after the call until the next measurement on the device. -3 for a null fileName;
 * -7 when aborted; the device's code on other failures (-1024 while the device measures). */
ZVC_API int zvcMeasureT3feedDrivenMode(uint32_t deviceIndex, double measTime, const char* fileName,
                                       uint32_t trgStg, ZvcCallback callback, int64_t userData);
/* 0; -6 when the device refuses (last error unchanged). */
ZVC_API int zvcAbortMeasurement(uint32_t deviceIndex);
/* The next zvcMeasureMultipleFrames on the device becomes a test-pulse measurement (one
 * measurement per setup). Medipix2/Timepix devices only: on another family that measurement
 * answers -10 and the setup is used up. */
ZVC_API int zvcSetupTestPulseMeasurement(uint32_t deviceIndex, bool tpEnabled, double height, double period,
                                         uint32_t count, uint32_t spacing);

ZVC_API int zvcGetMeasuredFrameCount(uint32_t deviceIndex);
/* *size: in the capacity, out the frame's 16-bit word count. */
ZVC_API int zvcGetMeasuredFrame(uint32_t deviceIndex, uint32_t frameIndex, int16_t* frameData, uint32_t* size);
/* *size: in the capacity; set to the pixel count only when it is too small (-3). -1000 with
 * a text for sub-frames the family does not produce; -9 from the calibrated Timepix2 form
 * while calibration is off. */
ZVC_API int zvcGetMeasuredFrameTpx3(uint32_t deviceIndex, uint32_t frameIndex, double* frameToaITot,
                                    uint16_t* frameTotEvent, uint32_t* size);
ZVC_API int zvcGetMeasuredFrameMpx3(uint32_t deviceIndex, uint32_t frameIndex, uint32_t* frameData1,
                                    uint32_t* frameData2, uint32_t* size);
ZVC_API int zvcGetMeasuredFrameTpx2(uint32_t deviceIndex, uint32_t frameIndex, uint32_t* frameData1,
                                    uint32_t* frameData2, uint32_t* size);
ZVC_API int zvcGetMeasuredCalibratedFrameTpx2(uint32_t deviceIndex, uint32_t frameIndex, double* frameData1,
                                              uint32_t* frameData2, uint32_t* size);
/* The file type follows the extension (".h5" once the plug-in that provides it is loaded). An
 * existing ".h5", ".zmf", ".clog" or ".plog" file is appended to (the frame follows those it
 * holds); a ".txt", ".zbf" or ".png" file is replaced. 0; -3 for a null path or a frame index
 * not below the frame count; -4 with the writer's reason in the last error. */
ZVC_API int zvcSaveMeasuredFrame(uint32_t deviceIndex, uint32_t frameIndex, const char* filePath);
/* *size: in the capacity in bytes; -11 with the needed size (text and zero) when too small. */
ZVC_API int zvcGetMetaDataValue(uint32_t deviceIndex, uint32_t dataIndex, const char* metaDataName,
                                char* valueBuffer, uint32_t* size);
/* Events of the device's current pixel-event chunk (0 when there is none); -1000 from the
 * copies when there is no pixel data or more events are asked for than it holds. */
ZVC_API int zvcGetMeasuredTpx3PixelsCount(uint32_t deviceIndex, uint32_t* pixelCount);
ZVC_API int zvcGetMeasuredTpx3Pixels(uint32_t deviceIndex, ZvcTpx3Pixel* pixels, uint32_t pixelCount);
ZVC_API int zvcGetMeasuredRawTpx3Pixels(uint32_t deviceIndex, ZvcRawTpx3Pixel* pixels, uint32_t pixelCount);
/* Energies in keV; keeps the events within [minEnergy, maxEnergy] (and those whose energy is
 * not a number) at the front in their order, *pixelCount becomes their number. -12 when the
 * device has no calibration. */
ZVC_API int zvcCalibrateTpx3PixelsAndFilter(uint32_t deviceIndex, ZvcTpx3Pixel* pixels, uint32_t* pixelCount,
                                            double minEnergy, double maxEnergy);

/* ---- Pixel matrices and noisy pixels -------------------------------------------------- */
/* Mask matrices: one byte per pixel in frame order, 0 masked, else active (read back as 1). */

ZVC_API int zvcSetPixelMatrix(uint32_t deviceIndex, const unsigned char* pixCfgData, uint32_t byteSize);
ZVC_API int zvcSetPixelMaskMatrix(uint32_t deviceIndex, const unsigned char* maskMatrix, uint32_t size);
ZVC_API int zvcGetPixelMaskMatrix(uint32_t deviceIndex, unsigned char* maskMatrix, uint32_t size);
/* Timepix3 only (-6 otherwise): two frames in the Event+iToT mode (left set); pixels at or
 * above itotLimitPercent of 4000 integrated ToT in 0.1 ms, or countLimit events in 0.1 s, are
 * noisy. noisyPixels (may be null) receives 1 per noisy pixel; with doMaskNoisyPixels they
 * are masked besides the pixels masked before. -3 for a size other than the pixel count. */
ZVC_API int zvcFindNoisyPixels(uint32_t deviceIndex, bool doMaskNoisyPixels, uint32_t* noisyPixels, uint32_t size,
                               double countLimit, double itotLimitPercent);

/* ---- Parameters, DACs, events, triggers and instruments ------------------------------- */

/* Typed device parameters by name: -3 when the name is unknown, -1000 for the wrong type.
 * zvcGetDeviceParameter returns the value itself. */
ZVC_API int zvcGetDeviceParameter(uint32_t deviceIndex, const char* parameterName);
ZVC_API int zvcSetDeviceParameter(uint32_t deviceIndex, const char* parameterName, int32_t parameterValue);
ZVC_API int zvcGetDeviceParameterString(uint32_t deviceIndex, const char* parameterName, char* parameterValue,
                                        uint32_t size);
ZVC_API int zvcSetDeviceParameterString(uint32_t deviceIndex, const char* parameterName,
                                        const char* parameterValue);
ZVC_API int zvcGetDeviceParameterDouble(uint32_t deviceIndex, const char* parameterName, double* parameterValue);
ZVC_API int zvcSetDeviceParameterDouble(uint32_t deviceIndex, const char* parameterName, double parameterValue);

/* One DAC of one chip (ZV_CHIP_ALL: the DAC set decides). zvcGetDAC without an output: -1005. */
ZVC_API int zvcGetDAC(uint32_t deviceIndex, uint32_t chipIndex, uint32_t dacIndex, uint16_t* value);
ZVC_API int zvcSetDAC(uint32_t deviceIndex, uint32_t chipIndex, uint32_t dacIndex, uint16_t value);

/* A callback on a named device event ("AcqFinished", "AcqMeasFinished", ...). 0; -1000 when
 * the device refuses. Unregister with the same function and datum. */
ZVC_API int zvcRegisterAcqEvent(uint32_t deviceIndex, const char* event, ZvcCallback func, int64_t userData);
ZVC_API int zvcUnregisterAcqEvent(uint32_t deviceIndex, const char* event, ZvcCallback func, int64_t userData);

ZVC_API int zvcSetSensorRefresh(uint32_t deviceIndex, const char* refreshString);
ZVC_API int zvcDoSensorRefresh(uint32_t deviceIndex);
ZVC_API int zvcEnableSensorRefresh(uint32_t deviceIndex, bool enabled, double refreshTime);
/* Later measurements add ZV_ACQMODE_TDI. -10 when the device lacks it. */
ZVC_API int zvcEnableTDI(uint32_t deviceIndex, bool enabled);
/* 1 or 0; -10 when the device has no software trigger. */
ZVC_API int zvcIsReadyForSoftwareTrigger(uint32_t deviceIndex);
/* 0; -10 as above; -6 when the device refuses the trigger. */
ZVC_API int zvcDoSoftwareTrigger(uint32_t deviceIndex);

/* Voltage (whole volts) of one channel of a high-voltage bias source. */
ZVC_API int zvcSetKilovoltVoltage(uint32_t deviceIndex, uint32_t index, int32_t voltage);

/* Network readouts on the local networks, sorted by address. *count: in the capacity, out the
 * number found; -11 when more were found than fit. Needs no initialisation. */
ZVC_API int zvcListNetworkDevices(ZvcNetDevInfo* devices, uint32_t* count);

/* ---- Beam-hardening correction and bad pixels ----------------------------------------- */
/* One correction per process; the functions without a device need no initialisation. */

/* Adds a mask of size counts through an absorber of that thickness; the first mask fixes the
 * pixel count. -3 for null data or a size other than the masks'. */
ZVC_API int zvcAddBHMask(const uint32_t* data, uint32_t size, double frameTime, double thickness);
/* Removing the last mask ends the correction. -3 without masks or for an index out of range. */
ZVC_API int zvcRemoveBHMask(uint32_t index);
ZVC_API int zvcBHMaskCount(void);
/* outData (size doubles) gets the flat-field corrected frame (one mask) or the equivalent
 * thickness per pixel (two or more). -3 without masks, for null buffers, a size other than the
 * masks', or when the masks or the frame time cannot serve (outData then holds the counts). */
ZVC_API int zvcApplyBHCorrection(const uint32_t* inData, uint32_t size, double frameTime, double* outData);
/* Bad-pixel matrices: one byte per pixel, 1 bad, 0 good. */
ZVC_API int zvcGetDeviceBadPixelMatrix(uint32_t deviceIndex, unsigned char* badPixelMatrix, uint32_t size);
ZVC_API int zvcGetBHBadPixelMatrix(unsigned char* badPixelMatrix, uint32_t size);
ZVC_API int zvcGetDeviceAndBHBadPixelMatrix(uint32_t deviceIndex, unsigned char* badPixelMatrix, uint32_t size);
/* -13 when more than half of the pixels are bad (data unchanged). */
ZVC_API int zvcInterpolateBadPixels(const unsigned char* badPixelsMatrix, double* data, uint32_t width,
                                    uint32_t height);

#ifdef __cplusplus
} // extern "C"
#endif

#endif /* ZV_ZVCAPI_H */
