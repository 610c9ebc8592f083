// The older function interface of the library: a table of plain functions through which a host
// that knows neither the zv:: interfaces nor a core finds the library's Medipix2 devices and
// drives them by a device index. The table opens the library with a stand-in core, takes over
// every device's event function and turns the devices' asynchronous events into a blocking
// start/read handshake: the host calls hwStartAcquisition (ready for a frame), the device's
// event thread hands the frame over and waits until the host has read it with hwReadMatrix.
//
// All functions run on the host's thread; the records' event handlers on the devices' threads.
// They meet only through four events and four atomic flags per device. Indexes count the
// Medipix2 devices only; a closed index stays closed and answers -1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace HwBrennor {

struct HwDevInfo;

// One item of a device (a value the host reads and writes by number), as it crosses the table.
struct ItemInfo {
    uint32_t type;  // element type code (sizeofType)
    uint32_t count; // elements
    uint32_t flags;
    uint32_t unused;
    const char* name;
    const char* description;
    void* value; // the host's buffer in a host's record, the value itself in the library's
    // Library side only: called with the device's record, the item number and true for a read.
    void (*access)(HwDevInfo* record, int item, bool read);
};
static_assert(sizeof(ItemInfo) == 48, "the host's item record is 48 bytes");

// Element size of an item type code; 0 for an unknown code.
size_t sizeofType(uint32_t type);

// The device record copied whole to the host by hwGetDevInfo (208 bytes).
struct DevInfoPix {
    uint32_t pixelCount;
    uint32_t rowLength;
    uint32_t chipCount;
    uint32_t chipRows;
    uint32_t three;
    char chipId[68];
    const char* name;
    uint32_t fixed1[4];
    uint32_t fixed2;
    uint32_t fixed3;
    double fixed4[2];
    double fixed5[2];
    double fixed6;
    uint32_t fixed7;
    uint32_t zero1;
    double fixed8[2];
    uint8_t zero2[24];
};
static_assert(sizeof(DevInfoPix) == 208, "the host's device record is 208 bytes");
static_assert(offsetof(DevInfoPix, name) == 88 && offsetof(DevInfoPix, fixed2) == 112 &&
                  offsetof(DevInfoPix, fixed4) == 120 && offsetof(DevInfoPix, fixed7) == 160 &&
                  offsetof(DevInfoPix, fixed8) == 168,
              "offsets of the host's device record");

// The acquisition parameters as the host sets them (32 bytes): the frame count at 16 and the
// exposure time in seconds at 24; the rest is kept and not used.
constexpr size_t kAcqParamsSize = 32;

typedef void (*HwCallback)(long user, int event, void* data);

// The table, 29 entries in this order.
struct Mpx2HwFuncs {
    int (*findDevices)(int* indexes, int* count);
    int (*init)(int index);
    int (*closeDevice)(int index);
    int (*setCallback)(HwCallback callback);
    int (*setCallbackData)(int index, long user);
    int (*getHwInfoCount)();
    int (*getHwInfoFlags)(int index, int item, uint32_t* flags);
    int (*getHwInfo)(int index, int item, ItemInfo* info, int* size);
    int (*setHwInfo)(int index, int item, void* data, int size);
    int (*getDevInfo)(int index, DevInfoPix* info);
    int (*reset)(int index);
    int (*setMpxDacs)(int index, uint16_t* dacs, int count, uint8_t* first, uint8_t* second, int* value,
                      uint32_t last);
    int (*getMpxDacVal)(int index, int dac, double* value);
    int (*setExtDacVal)(int index, double value);
    int (*setPixelsCfg)(int index, uint8_t* configuration, uint32_t size);
    int (*setAcqPars)(int index, void* parameters);
    int (*startAcquisition)(int index);
    int (*stopAcquisition)(int index);
    int (*getAcqTime)(int index, double* time);
    int (*resetMatrix)(int index);
    int (*readMatrix)(int index, int16_t* data, uint32_t size);
    int (*writeMatrix)(int index, int16_t* data, uint32_t size);
    int (*testPulses)(int index, double, double, uint32_t);
    int (*isBusy)(int index, int* busy);
    const char* (*getLastGeneralError)();
    const char* (*getLastDevError)(int index);
    int (*getChipIds)(int index, char* buffer, uint32_t* size);
    int (*loadCfgData)(int index, uint8_t*, uint32_t*);
    int (*saveCfgData)(int index, uint8_t*, uint32_t);
};

extern Mpx2HwFuncs mpx2HwFuncs;

} // namespace HwBrennor
