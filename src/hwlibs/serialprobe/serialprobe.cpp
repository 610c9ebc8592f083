// The FTDI driver check as a hardware library: no devices, the check at open, and a table of
// the legacy function interface's shape whose entries do nothing.
#include <cstdint>

#include "ahwlib.h"
#include "driverprobe.h"

// C linkage keeps the plain symbol name for lookup at run time, and default visibility exports it
// even when the library is built with hidden symbols.
#define SERIALPROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace HwSerialprobe {

class HwLib final : public AHwLib {
public:
    int open(zv::IZarvo*) override
    {
        // The check returns no result, so open reports success whether the user unloads the
        // driver, cancels or has none. On macOS the call can block while the dialog waits for an
        // answer.
        checkAtOpen();
        return 0;
    }
    int close() override { return 0; }
};

// One static object serves every caller of zvGetHwLib. The library owns it, so callers must not
// delete it.
HwLib hwLib;

typedef void (*HwCallback)(long user, int event, void* data);

int hwFindDevices(int*, int* count)
{
    // A null count is accepted. The first argument is ignored and left unwritten.
    if (count)
        *count = 0;
    // Users of the legacy table don't go through HwLib::open, so the driver check runs here too,
    // and again on each search.
    checkAtOpen();
    return 0;
}
// The entries below ignore their arguments. Those returning 0 report success without writing to
// output pointers, so a caller must not read a result it hasn't initialised itself.
int hwInit(int) { return 0; }
int hwCloseDevice(int) { return 0; }
int hwSetCallback(HwCallback) { return 0; }
int hwSetCallbackData(int, long) { return 0; }
int hwGetHwInfoCount() { return 0; }
int hwGetHwInfoFlags(int, int, uint32_t*) { return 0; }
int hwGetHwInfo(int, int, void*, int*) { return 0; }
int hwSetHwInfo(int, int, void*, int) { return 0; }
int hwGetDevInfo(int, void*) { return 0; }
int hwReset(int) { return 0; }
int hwSetMpxDACs(int, uint16_t*, int, uint8_t*, uint8_t*, int*, uint32_t) { return 0; }
int hwGetMpxDacVal(int, int, double*) { return 0; }
int hwSetExtDacVal(int, double) { return 0; }
int hwSetPixelsCfg(int, uint8_t*, uint32_t) { return 0; }
int hwSetAcqPars(int, void*) { return 0; }
int hwStartAcquisition(int) { return 0; }
int hwStopAcquisition(int) { return 0; }
int hwGetAcqTime(int, double*) { return 0; }
int hwResetMatrix(int) { return 0; }
int hwReadMatrix(int, int16_t*, uint32_t) { return 0; }
int hwWriteMatrix(int, int16_t*, uint32_t) { return 0; }
// Test pulses and the two configuration-file entries return -1, unlike the other integer
// functions, which return 0.
int hwTestPulses(int, double, double, uint32_t) { return -1; }
int hwIsBusy(int, int*) { return 0; }
// Both error texts are string literals: never null, valid while the library is loaded, and not to
// be freed.
const char* hwGetLastGeneralError() { return ""; }
const char* hwGetLastDevError(int) { return ""; }
int hwGetChipIDs(int, char*, uint32_t*) { return 0; }
int hwLoadCfgData(int, uint8_t*, uint32_t*) { return -1; }
int hwSaveCfgData(int, uint8_t*, uint32_t) { return -1; }

// The legacy table: 29 entries in the interface's order.
struct Mpx2HwFuncs {
    // Callers reach the entries by position through an untyped pointer, so the order and the
    // signatures are a binary contract. Inserting, removing or swapping a member would make them
    // call the wrong function.
    int (*findDevices)(int*, int*);
    int (*init)(int);
    int (*closeDevice)(int);
    int (*setCallback)(HwCallback);
    int (*setCallbackData)(int, long);
    int (*getHwInfoCount)();
    int (*getHwInfoFlags)(int, int, uint32_t*);
    int (*getHwInfo)(int, int, void*, int*);
    int (*setHwInfo)(int, int, void*, int);
    int (*getDevInfo)(int, void*);
    int (*reset)(int);
    int (*setMpxDacs)(int, uint16_t*, int, uint8_t*, uint8_t*, int*, uint32_t);
    int (*getMpxDacVal)(int, int, double*);
    int (*setExtDacVal)(int, double);
    int (*setPixelsCfg)(int, uint8_t*, uint32_t);
    int (*setAcqPars)(int, void*);
    int (*startAcquisition)(int);
    int (*stopAcquisition)(int);
    int (*getAcqTime)(int, double*);
    int (*resetMatrix)(int);
    int (*readMatrix)(int, int16_t*, uint32_t);
    int (*writeMatrix)(int, int16_t*, uint32_t);
    int (*testPulses)(int, double, double, uint32_t);
    int (*isBusy)(int, int*);
    const char* (*getLastGeneralError)();
    const char* (*getLastDevError)(int);
    int (*getChipIds)(int, char*, uint32_t*);
    int (*loadCfgData)(int, uint8_t*, uint32_t*);
    int (*saveCfgData)(int, uint8_t*, uint32_t);
};

// Filled by position, so this list must follow the member order exactly. The compiler catches a
// swap only where the signatures differ: hwInit, hwCloseDevice and hwReset, for example, could
// change places unnoticed.
Mpx2HwFuncs mpx2HwFuncs = {hwFindDevices,   hwInit,         hwCloseDevice,       hwSetCallback,     hwSetCallbackData,
                           hwGetHwInfoCount, hwGetHwInfoFlags, hwGetHwInfo,      hwSetHwInfo,       hwGetDevInfo,
                           hwReset,         hwSetMpxDACs,   hwGetMpxDacVal,      hwSetExtDacVal,    hwSetPixelsCfg,
                           hwSetAcqPars,    hwStartAcquisition, hwStopAcquisition, hwGetAcqTime,    hwResetMatrix,
                           hwReadMatrix,    hwWriteMatrix,  hwTestPulses,        hwIsBusy,          hwGetLastGeneralError,
                           hwGetLastDevError, hwGetChipIDs, hwLoadCfgData,       hwSaveCfgData};

} // namespace HwSerialprobe

// The pointer is to the base interface of the static object, and each call returns the same one.
SERIALPROBE_EXPORT zv::IHwLib* zvGetHwLib() { return &HwSerialprobe::hwLib; }

// The table's type is lost in void*, so the caller has to cast to a structure of the same layout.
// It points to static storage that must not be freed.
SERIALPROBE_EXPORT void* getMpx2Interface() { return &HwSerialprobe::mpx2HwFuncs; }
