// What a DAC set needs of the device that owns it. The device families implement these; the
// zv::Dev / zv::DevMpx members of the same names and signatures do the work, so a family
// only forwards to them (as DevIface does for IDev). Tests hand in fakes. A set holds its
// owner as a borrowed pointer for its whole life.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zv/IDev.h"
#include "zv/containers.h"

namespace zv {

class Mpx3Dacs;

class DacsOwner {
public:
    // Whether the hardware reports itself busy (an acquisition is running).
    virtual bool isBusy() = 0;
    // The device's busy lock, taken without waiting: 0, or -1024 when another thread holds
    // it. unlockDevice(false) releases one level taken by the calling thread.
    virtual int lockDevice() = 0;
    virtual int unlockDevice(bool force) = 0;
    // Adds / removes a listener of one of the device's named events.
    virtual int registerEvent(const char* name, DevEventFunc listener, long user) = 0;
    virtual int unregisterEvent(const char* name, DevEventFunc listener, long user) = 0;
    // Logs the formatted text under the device's name, keeps it as the device's last error
    // and returns code.
    virtual int logErrorV(int code, const char* format, va_list args) = 0;
    virtual uint32_t chipCount() = 0;
    // Appends one chip ID per chip, in chip order (empty texts where the hardware has none).
    virtual int chipIDsList(IStrList* ids) = 0;
    // Sensor polarity of a chip; -1 asks for the first chip's.
    virtual bool isPolarityPositive(int chip) = 0;
    // Routes the DAC (Timepix2: the sense channel) of a chip to the analog readout and reads
    // it into *value; with restore the device writes the DAC configuration back afterwards.
    virtual int analogDac(unsigned dacIndex, unsigned chip, double* value, bool restore) = 0;

protected:
    ~DacsOwner() = default;
};

// Timepix3: one chip DAC at a time (the chip's own DAC numbering), "DacsChanged" fired after
// the write when notify is set.
class Tpx3DacsOwner : public DacsOwner {
public:
    virtual int setDac(uint32_t chip, uint32_t chipDac, uint16_t value, bool notify) = 0;

protected:
    ~Tpx3DacsOwner() = default;
};

// Timepix2: one chip DAC at a time (DAC index of the set), "DacsChanged" fired after the
// write when fireEvent is set.
class Tpx2DacsOwner : public DacsOwner {
public:
    virtual int setDac(uint32_t chip, uint32_t dac, uint16_t value, bool fireEvent) = 0;

protected:
    ~Tpx2DacsOwner() = default;
};

// Medipix2 / Timepix: every chip's values in one write; chip names the chip that changed,
// -1 all of them.
class Mpx2DacsOwner : public DacsOwner {
public:
    // True for Timepix chips, false for Medipix2 MXR chips.
    virtual bool isTimepix() = 0;
    virtual int setDacsRaw(const uint16_t* values, size_t count, int chip) = 0;
    // Routes the external DAC in place of the chip DAC that code selects (negative: off).
    virtual int setExtDac(int code, int chip, double value) = 0;

protected:
    ~Mpx2DacsOwner() = default;
};

// Medipix3: the device keeps one set per configuration slot and writes only its current
// one; the others' writes are answered with 0.
class Mpx3DacsOwner : public DacsOwner {
public:
    virtual int setDacsFromMpx3Dacs(Mpx3Dacs* dacs, const uint16_t* values, size_t count, int chip) = 0;
    virtual int setExtDac(int index, int chip, double value) = 0;

protected:
    ~Mpx3DacsOwner() = default;
};

} // namespace zv
