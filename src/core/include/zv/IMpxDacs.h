// The DAC set of a pixel device: the digital-to-analog converter values of every chip, with
// their names, ranges and defaults, as plug-ins, scripts and the C API see it.
//
// Values lie chip after chip: DAC d of chip c is value number c x singleChipCount() + d.
// Chip index -1 (ZV_MPXDACS_CHIP_ALL) means every chip where an operation says so.
//
// Ownership: a device's own set (IDevMpx::dacs()) belongs to the device and writes every
// change to the chips; destroy() refuses it. A copy (IDevMpx::createCopyOfDacs()) belongs
// to its caller, writes nothing to any chip and is released with destroy().
//
// Results of type int are 0 or a negative code; operations with a double result answer the
// code as a double (-1005.0, -1026.0). Every failure is reported to the owning device's log
// and last error, or to the core log for a copy. The set takes no lock of its own: the
// device serialises what it writes, and callers serialise their own copies.
#pragma once

#include <cstdint>

#include "zv/IDev.h"
#include "zv/containers.h"

// The chip index that addresses every chip.
#define ZV_MPXDACS_CHIP_ALL -1
#ifndef ZV_CHIP_ALL
#define ZV_CHIP_ALL -1
#endif

// Threshold flags of the families' threshold operations. They are whole values, never
// combined: each operation tells which ones it accepts.
#define ZV_THLFLG_NONE             0 // DAC steps
#define ZV_THLFLG_RELATIVE         1 // the offset shared by all chips
#define ZV_THLFLG_ENERGY           2 // keV, through the chip's threshold calibration
#define ZV_THLFLG_RELATIVE_CURRENT 4 // move the shared offset by the value
#define ZV_THLFLG_SET_RELATIVE     8 // only store the shared offset

// Device events the DAC sets depend on.
#ifndef ZV_EVENT_BUSY_CHANGED
#define ZV_EVENT_BUSY_CHANGED "BusyChanged" // value: non-zero busy, 0 free
#endif
#ifndef ZV_EVENT_DACS_CHANGED
#define ZV_EVENT_DACS_CHANGED "DacsChanged" // value 0, after DAC values reached the chips
#endif

// Timepix3 DAC indices. "Threshold" is not a chip DAC: it is THLFine + THLCoarse x the coarse
// coefficient, and reaches the chip as those two.
#define ZV_TPX3_IBIAS_PREAMP_ON  0
#define ZV_TPX3_IBIAS_PREAMP_OFF 1
#define ZV_TPX3_VPREAMP_NCAS     2
#define ZV_TPX3_IBIAS_IKRUM      3
#define ZV_TPX3_VFBK             4
#define ZV_TPX3_VTHRESHOLD       5
#define ZV_TPX3_VTHL_FINE        6
#define ZV_TPX3_VTHL_COARSE      7
#define ZV_TPX3_IBIAS_DISCS1_ON  8
#define ZV_TPX3_IBIAS_DISC1_OFF  9
#define ZV_TPX3_IBIAS_DISCS2_ON  10
#define ZV_TPX3_IBIAS_DISCS2_OFF 11
#define ZV_TPX3_IBIAS_PIXELDAC   12
#define ZV_TPX3_IBIAS_TPBUFF_IN  13
#define ZV_TPX3_IBIAS_TPBUFF_OUT 14
#define ZV_TPX3_VTP_COARSE       15
#define ZV_TPX3_VTP_FINE         16
#define ZV_TPX3_IBIAS_CP_PLL     17
#define ZV_TPX3_PLL_VCNTRL       18
#ifndef ZV_TPX3_DAC_COUNT
#define ZV_TPX3_DAC_COUNT 19
#endif

// Medipix3 DAC indices; the first eight are the chip's thresholds.
#define ZV_MPX3_TH0          0
#define ZV_MPX3_TH1          1
#define ZV_MPX3_TH2          2
#define ZV_MPX3_TH3          3
#define ZV_MPX3_TH4          4
#define ZV_MPX3_TH5          5
#define ZV_MPX3_TH6          6
#define ZV_MPX3_TH7          7
#define ZV_MPX3_PREAMP       8
#define ZV_MPX3_IKRUM        9
#define ZV_MPX3_SHAPER       10
#define ZV_MPX3_DISC         11
#define ZV_MPX3_DISC_LS      12
#define ZV_MPX3_SHAPER_TEST  13
#define ZV_MPX3_DAC_DISC_L   14
#define ZV_MPX3_DAC_TEST     15
#define ZV_MPX3_DAC_DISC_H   16
#define ZV_MPX3_DELAY        17
#define ZV_MPX3_TP_BUFF_IN   18
#define ZV_MPX3_TP_BUFF_OUT  19
#define ZV_MPX3_RPZ          20
#define ZV_MPX3_GND          21
#define ZV_MPX3_TP_REF       22
#define ZV_MPX3_FBK          23
#define ZV_MPX3_CAS          24
#define ZV_MPX3_TP_REFA      25
#define ZV_MPX3_TP_REFB      26
#ifndef ZV_MPX3_DAC_COUNT
#define ZV_MPX3_DAC_COUNT 27
#endif
#ifndef ZV_MPX3_THL_COUNT
#define ZV_MPX3_THL_COUNT 8
#endif
// Medipix3 gain modes and counter depths, which select a threshold's calibration.
#ifndef ZV_MPX3_GAIN_SUPERHIGH
#define ZV_MPX3_GAIN_SUPERHIGH 0
#define ZV_MPX3_GAIN_HIGH      1
#define ZV_MPX3_GAIN_LOW       2
#define ZV_MPX3_GAIN_SUPERLOW  3
#endif
#ifndef ZV_MPX3_GAIN_COUNT
#define ZV_MPX3_GAIN_COUNT 4
#endif
#ifndef ZV_MPX3_CNTD_1B
#define ZV_MPX3_CNTD_1B  0
#define ZV_MPX3_CNTD_6B  1
#define ZV_MPX3_CNTD_12B 2
#define ZV_MPX3_CNTD_24B 3
#endif

// Timepix2 DAC indices. "Threshold" is not a chip DAC: it reaches the chip as THLCoarse and
// THLFine.
#define ZV_TPX2_PREAMP_ON    0
#define ZV_TPX2_PREAMP_OFF   1
#define ZV_TPX2_LS_ON        2
#define ZV_TPX2_LS_OFF       3
#define ZV_TPX2_CASC_PREAMP  4
#define ZV_TPX2_FBK          5
#define ZV_TPX2_THRESHOLD    6
#define ZV_TPX2_THL_COARSE   7
#define ZV_TPX2_THL_FINE     8
#define ZV_TPX2_IKRUM        9
#define ZV_TPX2_DISC_PMOS    10
#define ZV_TPX2_DISC_NMOS    11
#define ZV_TPX2_DISC         12
#define ZV_TPX2_THS          13
#define ZV_TPX2_GND          14
#define ZV_TPX2_TPCOARSE     15
#define ZV_TPX2_TPFINE       16
#define ZV_TPX2_BIAS_SLVS    17
#define ZV_TPX2_VCM_SLVS     18
#define ZV_TPX2_BIAS_RES     19
#ifndef ZV_TPX2_DAC_COUNT
#define ZV_TPX2_DAC_COUNT 20
#endif
// Timepix2 sense channels: what analogDac reads on a Timepix2 chip (not the DAC indices).
#define ZV_TPX2_DACOUT_DOUT_PREAMP_ON 0
#define ZV_TPX2_DACOUT_PREAMP_OFF     1
#define ZV_TPX2_DACOUT_LS_ON          2
#define ZV_TPX2_DACOUT_LS_OFF         3
#define ZV_TPX2_DACOUT_CASC_PREAMP    4
#define ZV_TPX2_DACOUT_FBK            5
#define ZV_TPX2_DACOUT_THL_COARSE     6
#define ZV_TPX2_DACOUT_THL            7
#define ZV_TPX2_DACOUT_IKRUM          8
#define ZV_TPX2_DACOUT_DISC_PMOS      9
#define ZV_TPX2_DACOUT_DISC_NMOS      10
#define ZV_TPX2_DACOUT_DISC           11
#define ZV_TPX2_DACOUT_THS            12
#define ZV_TPX2_DACOUT_GND            13
#define ZV_TPX2_DACOUT_TPCOARSE       14
#define ZV_TPX2_DACOUT_TPFINE         15
#define ZV_TPX2_DACOUT_BIAS_SLVS      16
#define ZV_TPX2_DACOUT_VCM_SLVS       17
#define ZV_TPX2_DACOUT_VDD23          18
#define ZV_TPX2_DACOUT_VDD13          19
#define ZV_TPX2_DACOUT_VDDA23         20
#define ZV_TPX2_DACOUT_VDDA13         21
#define ZV_TPX2_DACOUT_BIAS_DAC       22
#define ZV_TPX2_DACOUT_BIAS_DAC_CAS   23
#define ZV_TPX2_DACOUT_VBG            24
#define ZV_TPX2_DACOUT_VBG_TEMP       25
#define ZV_TPX2_DACOUT_COUNT          26

namespace zv {

class ISettings;

// Called once a change queued by setDacWhenNotBusy has been applied: DAC index, chip, value
// and the caller's user value. Runs on the hardware library's thread that reported the
// device free, with the device's busy lock held, so it must not wait for another thread
// that needs the device.
typedef void (*DacChangedFunc)(unsigned dac, int chip, int value, long user);

// The operations keep this slot order; the core's DAC classes, plug-ins and the Python
// binding are built against it. No virtual destructor: copies are released with destroy().
class ZV_TYPE_VISIBLE IMpxDacs {
public:
    // ZV_CHIPTYPE_MXR ... ZV_CHIPTYPE_TPX2.
    virtual int chipType() const = 0;
    // Number of values of all chips.
    virtual unsigned count() const = 0;
    // Number of DACs of one chip.
    virtual unsigned singleChipCount() const = 0;
    // Appends the DAC names of one chip, in index order, to the caller's list (entries already
    // there stay). -1005 without a list.
    virtual int namesList(IStrList* list) const = 0;
    // Largest / smallest value of a DAC index; -1005 for an index not below the DAC count.
    virtual int maxValue(unsigned dacIndex) const = 0;
    virtual int minValue(unsigned dacIndex) const = 0;
    // The value (0-65535) of a DAC of one chip; -1005 for a bad index or chip (-1 included).
    virtual int dac(unsigned index, int chip) const = 0;
    // The mean of senseCount analog readings of the DAC's output (device's own set only;
    // -1026.0 for a copy, -1.0 when a reading fails, -1005.0 for a bad argument or count 0).
    virtual double analogDac(unsigned index, int chip, unsigned senseCount) = 0;
    // Stores a value (chip -1: of every chip) after checking index, chip and range, and
    // writes the change to the chips (device's own set).
    virtual int setDac(unsigned index, int chip, int value) = 0;
    // As setDac while the device is free; while it is busy the change is queued (0 at once,
    // nothing checked yet) and applied, all queued changes in one write, when the device
    // reports itself free. callback (may be null) runs after the change with the user value,
    // also when the change was refused. -1026 for a copy.
    virtual int setDacWhenNotBusy(unsigned index, int chip, int value, DacChangedFunc callback, long user) = 0;
    // Stores and writes the value, then answers the mean of senseCount analog readings.
    virtual double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount) = 0;
    // Routes the external DAC of the readout in place of a chip DAC (where the family has one).
    virtual int setExternalDac(int index, int chip, double value) = 0;
    // Writes the values to the chips (what the family writes: everything, or what changed).
    virtual int setToDevice() = 0;
    // Fills in the family's defaults and writes them.
    virtual int setDefault() = 0;
    // Reads / writes the values in the form the name's end selects, in any case: ".dacs"
    // (text), ".mcf" or ".xml" (device configuration files; saving needs an existing file).
    // -1005 for another ending, -1011 when the file cannot be read or written; a failed
    // load changes nothing.
    virtual int loadFromFile(const char* fileName) = 0;
    virtual int saveToFile(const char* fileName) = 0;
    // The set's part of a device configuration: per chip a section named by the chip ID.
    virtual int loadFromSettings(const ISettings* settings) = 0;
    virtual int saveToSettings(ISettings* settings) = 0;
    // Takes over another set of the same family (values, names, limits, calibration).
    // -1005 without a set, -1026 for another family's set. Writes nothing to the chips: a
    // device's own set answers 0 also while the device is busy, and the copied values reach
    // the chips with the set's next write (setToDevice, or a change that writes). To copy and
    // write in one step, held by the device, use the device's setDacs.
    virtual int copyFromDacs(const IMpxDacs* dacs) = 0;
    // Releases a copy (0); a device's own set is refused with -1026 and stays usable.
    virtual int destroy() = 0;

    // The DAC names of one chip in index order, through namesList (empty when it lists none).
    std::vector<std::string> names() const
    {
        StrList list;
        namesList(&list);
        return list.vect();
    }

protected:
    ~IMpxDacs() = default;
};

} // namespace zv
