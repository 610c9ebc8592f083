// A pixel-detector device inside a hardware library, as the core uses it: the hardware
// information record, chip reset and matrix erase, acquisition start and stop, DACs and
// analog values, bias and its sensing, sensor refresh, polarity, chip IDs, ADCs, software
// trigger, the configuration kept in the device's own memory, and the chip layout.
//
// The operations follow those of IHwDev in this fixed order; every hardware library is built
// against it, and the chip families (IHwDevMpx2, IHwDevMpx3, IHwDevTpx2, IHwDevTpx3) add
// their own operations after these. Results of type int are 0 or a negative code of the
// library, whose text lastError() gives.
//
// Threads: the core calls from client threads, its status thread and, during acquisitions,
// from inside the device's own event function on the library's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/IHwDev.h"
#include "zv/containers.h"

namespace zv {

class ISettingsBin;

// What a pixel hardware device is, filled completely by devMpxInfo.
struct _devMpxInfo {
    uint32_t pixelCount;
    uint32_t chipCount;
    // ZV_CHIPTYPE_; chooses the core's chip family and the default chip layout.
    uint32_t chipType;
    // Limits of the sensor bias in volts.
    double biasMin;
    double biasMax;
    // Limits of the acquisition time in seconds.
    double acqTimeMin;
    double acqTimeMax;
    uint32_t supportedAcqTypes;
    uint32_t supportedAcqModes;
    // The hardware runs a sensor refresh of its own (doSensorRefresh).
    bool sensorRefreshSupported;
    // ZV_DATAFORMAT_ codes the device produces; the list ends at the first 0.
    uint32_t dataFormats[10];
    uint32_t reserved;
};

// No virtual destructor: the library releases its devices with destroy().
class IHwDevMpx : public IHwDev {
public:
    // Fills the whole record. 0.
    virtual int devMpxInfo(_devMpxInfo* info) = 0;
    virtual int resetMedipix() = 0;
    // Clears the counters of every chip.
    virtual int eraseMatrix() = 0;
    // Starts count frames of time seconds on the library's thread and returns; the library
    // then reports data ready (1) per frame and exactly one of finished (2), failed (4) or
    // aborted (6). 0 when the run has started.
    virtual int startAcquisition(uint32_t count, double time) = 0;
    // Ends a running acquisition early; the library then reports aborted or finished.
    virtual int stopAcquisition() = 0;
    // ZV_ACQMODE_ bits of the next acquisition.
    virtual int setAcqMode(uint32_t mode) = 0;
    // Duration of the last acquisition in seconds, and its start in seconds since 1970 (0 or
    // less when the library does not know it).
    virtual double lastAcqTime() = 0;
    virtual double lastAcqStartTime() = 0;
    // Writes the DAC values of all chips, chip after chip; chip names the one that changed,
    // or -1 for all.
    virtual int setDacs(const uint16_t* values, uint32_t count, int chip) = 0;
    // Reads the analog value the chip's sense output carries.
    virtual int analogValue(uint32_t index, double* value) = 0;
    // Sets the sensor bias in volts. 0 on success.
    virtual int setBias(double volts) = 0;
    // Measures the bias voltage and current into the outputs that are not null. With both
    // null it only answers whether measuring is possible (0 = yes).
    virtual int biasVoltageCurrentSense(double* volts, double* current) = 0;
    // Runs the hardware's own sensor refresh; its result reaches the caller unchanged.
    virtual int doSensorRefresh() = 0;
    // Sets the sensor polarity of one chip, or of every chip for -1. 0 on success.
    virtual int setPolarity(int chip, bool positive) = 0;
    // Appends one text per chip, in the device's chip order, to the caller's list.
    virtual int chipIDList(IStrList* ids) = 0;
    virtual uint32_t adcCount() = 0;
    virtual double adcValue(uint32_t index) = 0;
    virtual int doSoftwareTrigger(uint32_t index) = 0;
    // Configuration kept in the device's own memory.
    virtual bool isConfigurationInDeviceSupported() = 0;
    virtual bool hasConfigurationInDevice() = 0;
    // Reads the stored bytes into the caller's store (loadFromBinBuffer). 0 and the store
    // filled; while reading the library may report loading progress (event 11).
    virtual int loadConfigurationFromDevice(ISettingsBin* store) = 0;
    // Writes the caller's store (saveToBinBuffer) into the device. 0 when stored.
    virtual int saveConfigurationToDevice(ISettingsBin* store) = 0;
    // The device's own chip layout: chips across and down, and for each position the chip
    // and its rotation (0-3 for 0, 90, 180, 270 degrees); the arrays have room for the chip
    // count. Negative when the device has no layout of its own; otherwise all four filled.
    virtual int chipsLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles) = 0;
    // Whether this device drives the trigger of a multi-device set-up.
    virtual bool isTriggerMaster() = 0;

    // Compiled into the caller, so the strings are allocated in the caller's library. The
    // result of chipIDList is not examined: a device that cannot list its chips lists none.
    std::vector<std::string> chipIDs()
    {
        StrList ids;
        chipIDList(&ids);
        return ids.vect();
    }

protected:
    ~IHwDevMpx() = default;
};

} // namespace zv
