// A pixel-detector device as clients see it: acquisitions, acquired data, DACs, bias,
// sensor, pixel configuration, matrix and chip description, layout, ADCs, triggers.
//
// The operations follow the IDev operations in this fixed order; hardware libraries,
// plug-ins and the Python binding are built against it. Results of type int are 0 or a
// negative code, with the text in the device's last error (IDev::lastErrorString). Devices
// belong to the core's device manager; clients never delete them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zv/IDev.h"
#include "zv/containers.h"

namespace zv {

class IData;
class IMpxDacs;
class IMpxFrame;
class IMpxPixCfg;

// Acquisition types (a test-pulse type has bit 0, a data-driven type bit 1).
#define ZV_ACQTYPE_FRAMES 0
#define ZV_ACQTYPE_TESTPULSES 1
#define ZV_ACQTYPE_DATADRIVEN 2
// Time-delayed integration: the hardware runs until it is stopped.
#define ZV_ACQMODE_TDI 0x20
// Output of repeated acquisitions: continue a numbering found on disk, one directory per
// series, every series into the same files.
#define ZV_REPEAT_CONTINUE_SERIES 0x01
#define ZV_REPEAT_DIR 0x02
#define ZV_REPEAT_SAMEFILE 0x04

// Both records are byte-packed: clients in other languages build them field after field.
#pragma pack(push, 1)
struct _MpxAcqParams {
    uint32_t type;
    uint32_t count;
    double time; // seconds
    uint32_t mode;
    uint32_t outputType;
    uint32_t outputFlags;
    uint32_t spacing; // 0 counts as 1
    bool integral;
    bool refreshDacs;
    bool refreshPixCfg;
    const char* fileName; // null or empty: no output
};

struct _MpxRepeatParams {
    uint32_t count;
    double delay; // seconds after each series
    uint32_t outputFlags; // ZV_REPEAT_*
    uint32_t outputDigits; // 0: as many as the series count needs
};
#pragma pack(pop)

// Called with the data object and the user datum just before the device saves acquired data.
using BeforeSaveDataFunc = void (*)(IData* data, long user);

class ZV_TYPE_VISIBLE IDevMpx : public IDev {
public:
    // Resets the chips.
    virtual int resetMedipix() = 0;
    // count frames of time seconds each, saved to fileName (null or empty: no file) in the
    // file type given. Blocks until the acquisition ends; any client thread.
    virtual int doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) = 0;
    // The same, summed into one integral frame.
    virtual int doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType,
                                            const char* fileName) = 0;
    // The same with acquisition type and mode (ZV_ACQTYPE_*, ZV_ACQMODE_*) and file flags.
    virtual int doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                      uint32_t fileType, uint32_t fileFlags, const char* fileName) = 0;
    virtual int doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                              uint32_t fileType, uint32_t fileFlags, const char* fileName) = 0;
    // The full acquisition; repeat may be null; specific is the family's test-pulse record.
    virtual int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat,
                              const void* specific) = 0;
    // Starts a continuous acquisition on a thread of the device and returns at once.
    virtual int doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode) = 0;
    // Runs the chips' digital test; the frame goes to *frame for the caller to destroy.
    virtual int doDigitalTest(unsigned* badPixels, unsigned* result, IMpxFrame** frame) = 0;
    // Asks the running operation to stop and waits for it.
    virtual int abortOperation() = 0;
    virtual bool isAcquisitionRunning() = 0;
    virtual bool isAcquisitionAborting() = 0;
    // Bit sets of the supported acquisition modes and types.
    virtual uint32_t supportedAcqModes() = 0;
    virtual uint32_t supportedAcqTypes() = 0;
    // Data objects / frames kept from the last acquisition.
    virtual uint32_t acqDataCount() = 0;
    virtual uint32_t acqFrameCount() = 0;
    // Limits of the acquisition time in seconds.
    virtual double acqTimeMin() = 0;
    virtual double acqTimeMax() = 0;
    // Data object number index, locked for the caller (timeout ms), who unlocks it; null out
    // of range. The device keeps owning it.
    virtual IData* acqDataLocked(uint32_t index, uint32_t timeoutMs) = 0;
    // Data object number index with a new reference the caller gives back; null out of range.
    virtual IData* acqDataRefInc(uint32_t index) = 0;
    virtual IData* lastAcqDataRefInc() = 0;
    virtual IData* lastAcqDataLocked(uint32_t timeoutMs) = 0;
    // The last / indexed frame with a new reference the caller gives back, or null.
    virtual IMpxFrame* lastAcqFrameRefInc() = 0;
    virtual IMpxFrame* acqFrameRefInc(uint32_t index) = 0;
    // Copies the data formats the device produces; *count holds the capacity on entry and
    // the number of formats on return. -1004 when the capacity is below 10.
    virtual int supportedDataFormats(unsigned* formats, size_t* count) = 0;
    // The device's own DAC set (still the device's), or a copy the caller destroys.
    virtual IMpxDacs* dacs() = 0;
    virtual IMpxDacs* createCopyOfDacs() = 0;

    // Bias voltage in volts, its limits and sensed values.
    virtual int setBias(double volts) = 0;
    virtual double bias() = 0;
    virtual double biasMin() = 0;
    virtual double biasMax() = 0;
    virtual double biasVoltageSense() = 0;
    virtual double biasCurrentSense() = 0;
    virtual bool isBiasSenseSupported() = 0;
    // Periodic sensor refresh.
    virtual bool isSensorRefreshEnabled() = 0;
    virtual int enableSensorRefresh(bool enable, double seconds) = 0;
    virtual int doSensorRefresh() = 0;
    virtual bool isSensorRefreshSupported() = 0;
    virtual int sensorRefreshString(IString* text) = 0;
    virtual int setSensorRefresh(const char* text) = 0;
    // Sensor description per chip (-1: all chips for setters, the first for getters).
    virtual int sensorTypeString(int chip, IString* text) = 0;
    virtual double sensorThickness(int chip) = 0;
    virtual double sensorPitch(int chip) = 0;
    virtual int setSensorType(int chip, const char* type) = 0;
    virtual int setSensorThickness(int chip, double thickness) = 0;
    virtual int setSensorPitch(int chip, double pitch) = 0;

    // Copies the DAC set into the device's own and writes it to the chips.
    virtual int setDacs(const IMpxDacs* dacs) = 0;
    // The device's own pixel configuration (still the device's), or a copy the caller
    // destroys.
    virtual IMpxPixCfg* pixCfg() = 0;
    virtual IMpxPixCfg* createCopyOfPixCfg() = 0;
    virtual int setPixCfg(const IMpxPixCfg* cfg) = 0;
    virtual int eraseMatrix() = 0;

    // Size of the assembled image in pixels.
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    // _DataType of the frames' pixels.
    virtual uint32_t dataType() = 0;
    virtual uint32_t pixelCount() = 0;
    virtual uint32_t chipCount() = 0;
    // Chip type code (ZV_CHIPTYPE_*).
    virtual uint32_t chipType() = 0;
    // Appends the chip IDs to the caller's list / sets the caller's text to their summary.
    virtual int chipIDsList(IStrList* ids) = 0;
    virtual int chipIDSummaryStr(IString* text) = 0;
    // Writes the current DACs / pixel configuration to the chips again.
    virtual int refreshDacs() = 0;
    virtual int refreshPixelCfg() = 0;
    virtual bool isPolarityPositive(int chip) = 0;
    virtual int setPolarityPositive(int chip, bool positive) = 0;
    // Chip layout: chips across and down, chip order and rotation angles per chip.
    virtual int chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles) = 0;
    virtual int setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles) = 0;
    virtual uint32_t adcCount() = 0;
    virtual double adcValue(uint32_t index) = 0;
    virtual int doSoftwareTrigger(uint32_t index) = 0;
    virtual bool isReadyForSoftwareTrigger(uint32_t index) = 0;
    // Adds / removes a listener called before acquired data are saved (duplicates allowed;
    // removal takes the first equal pair, -1027 when there is none).
    virtual int registerBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) = 0;
    virtual int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) = 0;
    // Configuration stored in the device itself.
    virtual bool isConfigInDeviceSupported() = 0;
    virtual bool hasConfigInDevice() = 0;
    virtual int loadConfigFromDevice() = 0;
    virtual int saveConfigToDevice() = 0;
    // Replacement of masked pixels by their neighbours in acquired frames.
    virtual int enableInterpolationOfMaskedPixels(bool enable, uint32_t flags) = 0;
    virtual bool isInterpolationOfMaskedPixelsEnabled() = 0;
    // Whether this device drives the trigger of a multi-device set-up.
    virtual bool isTriggerMaster() = 0;

    // The chip IDs in chip order; compiled into the caller like IDev's text helpers.
    std::vector<std::string> chipIDs()
    {
        StrList ids;
        chipIDsList(&ids);
        return ids.vect();
    }

protected:
    ~IDevMpx() = default;
};

} // namespace zv
