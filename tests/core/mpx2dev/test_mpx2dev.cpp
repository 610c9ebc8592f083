// The Medipix2/Timepix core device over the simulated hardware device, in process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "mpx2rig.h"
#include "settings/SettingsMem.h"
#include "settings/SettingsXml.h"
#include "simmpx2dev.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

namespace {

using mpx2test::Rig;

// Runs once per chip kind, with a fresh rig each time. Timepix must come up with 14 DACs per chip
// and the MXR with 15, each with its own chip type and pixel configuration class; later tests
// build their indices and limits on these two counts.
TEST(Mpx2Dev, ChipKindChoosesConfigurationAndDacSet)
{
    struct Case {
        bool timepix;
        unsigned dacs;
        uint32_t chipType;
        int pixCfgType;
    } cases[] = {{true, 14, ZV_CHIPTYPE_TPX, ZV_PIXCFG_TPX}, {false, 15, ZV_CHIPTYPE_MXR, ZV_PIXCFG_MXR}};
    for (const Case& c : cases) {
        Rig r(c.timepix);
        EXPECT_EQ(r.dev->dacs()->singleChipCount(), c.dacs);
        EXPECT_EQ(r.dev->chipType(), c.chipType);
        EXPECT_EQ(r.dev->dataType(), 2u);
        // One configuration byte per pixel of a 256 x 256 chip makes 65536, so the size check
        // below catches a partial write.
        EXPECT_EQ(r.dev->pixCfg()->pixCfgType(), c.pixCfgType);
        // Initialisation wrote the configuration to the hardware.
        EXPECT_EQ(r.hw.pixelCfg.size(), 65536u);
    }
}

// A change of one DAC sends the values of both chips in one plain call, and the chip number in the
// call says which chip changed.
TEST(Mpx2Dev, WholeSetWriteNamesTheChangedChip)
{
    Rig r(true, 2);
    ASSERT_EQ(r.dev->dacs()->setDac(3, 1, 77), 0);
    // back() on an empty container is undefined, so the test has to stop here when nothing was
    // written.
    ASSERT_FALSE(r.hw.dacWrites.empty());
    const auto& w = r.hw.dacWrites.back();
    EXPECT_TRUE(w.plainCall);
    EXPECT_EQ(w.chip, 1);
    EXPECT_EQ(w.values.size(), 28u);
    // The values lie chip after chip with 14 per Timepix chip, so DAC 3 of chip 1 is at 14 + 3 =
    // 17 of the 28.
    EXPECT_EQ(w.values[14 + 3], 77);
}

// setExtDac stores the selection as well as sending the voltage: refreshes after it carry the
// DAC's code and mode 2 until a code of -1 clears the selection, and then the plain call is used
// again.
TEST(Mpx2Dev, ExternalDacRoutesWritesUntilSwitchedOff)
{
    Rig r(true);
    ASSERT_EQ(r.dev->setExtDac(6, 0, 1.25), 0);
    EXPECT_DOUBLE_EQ(r.hw.extDac, 1.25);
    ASSERT_EQ(r.dev->refreshDacs(), 0);
    auto w = r.hw.dacWrites.back();
    EXPECT_FALSE(w.plainCall);
    EXPECT_EQ(w.codeChip, 0);
    // The hardware gets the chip's own code for the DAC, not the index 6 that the caller passes.
    EXPECT_EQ(w.dacCode, zv::Mpx2Dacs::chipCode(true, 6));
    EXPECT_EQ(w.mode, 2);
    ASSERT_EQ(r.dev->setExtDac(-1, -1, 0), 0);
    ASSERT_EQ(r.dev->refreshDacs(), 0);
    EXPECT_TRUE(r.hw.dacWrites.back().plainCall);
}

// Valid codes run from 0 to the DAC count less one, so 13 is the last for Timepix and 14 the last
// for MXR. A negative code is accepted too, as it means that no DAC is selected.
TEST(Mpx2Dev, ExternalDacCodeBeyondTheChipsDacsIsRefused)
{
    struct Case {
        bool timepix;
        int code;
        int expected;
    } cases[] = {{true, 13, 0}, {true, 14, -1005}, {true, 1000, -1005},
                 {false, 14, 0}, {false, 15, -1005}, {false, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timepix << " " << c.code);
        Rig r(c.timepix);
        EXPECT_EQ(r.dev->setExtDac(c.code, 0, 0.75), c.expected);
        // The refresh shows which selection the device holds after the call: a refused code must
        // not have switched the writes away from the plain form.
        ASSERT_EQ(r.dev->refreshDacs(), 0);
        const auto& w = r.hw.dacWrites.back();
        if (c.expected != 0) {
            // Refused before anything was stored or sent: writes stay plain.
            EXPECT_EQ(r.lastError(), "Invalid external DAC code (" + std::to_string(c.code) + ", DAC count: " +
                                         std::to_string(c.timepix ? 14 : 15) + ")");
            EXPECT_DOUBLE_EQ(r.hw.extDac, 0.0);
            EXPECT_TRUE(w.plainCall);
        } else {
            EXPECT_DOUBLE_EQ(r.hw.extDac, 0.75);
            // With code -1 the voltage of 0.75 still reaches the hardware, but the writes stay
            // plain as no DAC is selected.
            EXPECT_EQ(w.plainCall, c.code < 0);
        }
    }
    // The DAC set's own route to the external DAC is checked the same way.
    Rig r(true);
    // This call goes through the DAC set instead of the device, and must refuse 14 before the
    // voltage is sent.
    EXPECT_EQ(r.dev->dacs()->setExternalDac(14, 0, 0.5), -1005);
    EXPECT_DOUBLE_EQ(r.hw.extDac, 0.0);
}

// The last error joins the device's own message with the hardware's text in brackets. The return
// is -7, as it is for setDacs and setTimepixClock when their hardware call fails.
TEST(Mpx2Dev, FailedDacRefreshNamesTheHardwareError)
{
    Rig r(true);
    r.hw.failing.insert("setDacs");
    EXPECT_EQ(r.dev->refreshDacs(), -7);
    EXPECT_EQ(r.lastError(), "Cannot refresh DACs (simulated failure)");
}

TEST(Mpx2Dev, SetDacsTakesOnlyASetOfTheSameChips)
{
    // The rigs differ from the first in one property each: mxr has as many chips but of the other
    // kind, single has the same kind but one chip fewer. Both have to be refused, so neither check
    // can stand in for the other.
    Rig r(true, 2);
    Rig mxr(false, 2);
    Rig single(true, 1);
    // The accepted case has to come last: it puts 42 into the device's own set, and the refused
    // cases check that this value is not there.
    struct Case {
        const char* name;
        zv::IMpxDacs* source;
        std::string message; // empty: accepted
    } cases[] = {
        {"none", nullptr, "Cannot set Dacs: dacs cannot be NULL"},
        {"MXR chips", mxr.dev->createCopyOfDacs(), "Cannot set Dacs: Incompatible IMpxDacs object."},
        {"one chip", single.dev->createCopyOfDacs(), "Cannot set Dacs: Incompatible IMpxDacs object."},
        {"same chips", r.dev->createCopyOfDacs(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value 42 marks the source, so that its presence in the device's set afterwards tells
        // a taken set from a refused one.
        if (c.source)
            ASSERT_EQ(c.source->setDac(ZV_TPX_IKRUM, 0, 42), 0);
        // Clearing the log here makes the count below cover setDacs alone.
        r.hw.dacWrites.clear();
        const int rc = r.dev->setDacs(c.source);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0);
            // One write carries the whole set, 2 chips x 14 DACs = 28 values, rather than one
            // write per DAC.
            ASSERT_EQ(r.hw.dacWrites.size(), 1u);
            EXPECT_EQ(r.hw.dacWrites.back().values.size(), 28u);
            EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX_IKRUM, 0), 42);
        } else {
            EXPECT_EQ(rc, -1005);
            EXPECT_EQ(r.lastError(), c.message);
            EXPECT_TRUE(r.hw.dacWrites.empty());
            // The device's own set still describes its chips.
            EXPECT_EQ(r.dev->chipType(), ZV_CHIPTYPE_TPX);
            EXPECT_EQ(r.dev->dacs()->count(), 28u);
            EXPECT_NE(r.dev->dacs()->dac(ZV_TPX_IKRUM, 0), 42);
        }
        // The copies belong to the caller whether setDacs took them or not, so they are destroyed
        // here in both cases.
        if (c.source)
            c.source->destroy();
    }
    // A set the hardware refuses is not answered as written.
    zv::IMpxDacs* same = r.dev->createCopyOfDacs();
    // The set itself is compatible here, so the -7 can come only from the hardware write.
    r.hw.failing.insert("setDacs");
    EXPECT_EQ(r.dev->setDacs(same), -7);
    same->destroy();
}

// A code read from settings passes the same limit as one given to setExtDac. With 14 the load
// reports an error and the writes stay plain; with 13, the last Timepix DAC, the refresh goes out
// in mode 2.
TEST(Mpx2Dev, ExtDacCodeFromSettingsIsRangeChecked)
{
    Rig r(true);
    zv::SettingsMem store("");
    store.setInt("Settings", "ExtDacCode", 14);
    store.setInt("Settings", "ExtDacChip", 0);
    EXPECT_NE(r.dev->loadConfigFromSettings(&store), 0);
    // Loading may itself write DACs, so the log is cleared to leave the refresh as the write that
    // is examined.
    r.hw.dacWrites.clear();
    ASSERT_EQ(r.dev->refreshDacs(), 0);
    EXPECT_TRUE(r.hw.dacWrites.back().plainCall);

    zv::SettingsMem good("");
    good.setInt("Settings", "ExtDacCode", 13);
    good.setInt("Settings", "ExtDacChip", 0);
    r.dev->loadConfigFromSettings(&good);
    r.hw.dacWrites.clear();
    ASSERT_EQ(r.dev->refreshDacs(), 0);
    EXPECT_EQ(r.hw.dacWrites.back().mode, 2);
}

// The hardware may settle on another clock than the one asked for. Here 50 is requested and the
// simulation answers 48 together with an error; the device must return the error and still report
// 48, the clock the hardware gave.
TEST(Mpx2Dev, TimepixClockKeepsHardwareValueAndIsStoredEvenOnFailure)
{
    Rig r(true);
    r.hw.clockAdjust = 48.0;
    r.hw.failing.insert("setTimepixClock");
    EXPECT_EQ(r.dev->setTimepixClock(50.0), -7);
    EXPECT_DOUBLE_EQ(r.hw.clockSet, 50.0);
    EXPECT_DOUBLE_EQ(r.dev->timepixClock(), 48.0);
}

// Index and chip are checked before the hardware is touched. An MXR chip has DACs 0 to 14 and the
// rig has one chip, so index 15 and chip 1 are both one past the end.
TEST(Mpx2Dev, AnalogDacChecksIndexAndChipFirst)
{
    Rig r(false);
    double v = 0;
    EXPECT_EQ(r.dev->analogDac(15, 0, &v, true), -1005);
    EXPECT_EQ(r.dev->analogDac(0, 1, &v, true), -1005);
    // This also relies on a rig that starts with an empty write log, as does the count of two
    // writes below.
    EXPECT_TRUE(r.hw.dacWrites.empty());
    ASSERT_EQ(r.dev->analogDac(2, 0, &v, true), 0);
    // Reading a DAC back takes two writes: the first selects it in mode 1 by its chip code, the
    // second returns to mode 0. Without the second the selection would stay in force after the
    // reading.
    ASSERT_EQ(r.hw.dacWrites.size(), 2u);
    EXPECT_EQ(r.hw.dacWrites[0].mode, 1);
    EXPECT_EQ(r.hw.dacWrites[0].dacCode, zv::Mpx2Dacs::chipCode(false, 2));
    EXPECT_EQ(r.hw.dacWrites[1].mode, 0);
}

// setPixCfg takes a configuration only when its kind and its pixel count match the device's. The
// three refusals cover null, an MXR configuration of equal size and a Timepix configuration for
// two chips.
TEST(Mpx2Dev, SetPixCfgRefusesNullOtherKindsAndSizes)
{
    Rig r(true);
    EXPECT_EQ(r.dev->setPixCfg(nullptr), -1005);
    Rig mxr(false);
    EXPECT_EQ(r.dev->setPixCfg(mxr.dev->pixCfg()), -1005);
    Rig quad(true, 2);
    EXPECT_EQ(r.dev->setPixCfg(quad.dev->pixCfg()), -1005);

    zv::IMpxPixCfg* copy = r.dev->createCopyOfPixCfg();
    ASSERT_NE(copy, nullptr);
    copy->mask(5, true);
    // The copy changes nothing on the device until it is set; then both the device's configuration
    // and the hardware's bytes must show the mask.
    ASSERT_EQ(r.dev->setPixCfg(copy), 0);
    EXPECT_TRUE(r.dev->pixCfg()->isMasked(5));
    // Bit 0 of the hardware byte is inverted against isMasked: a masked pixel has 0 there.
    EXPECT_EQ(r.hw.pixelCfg[5] & 1, 0);
    // The device keeps no hold on the object it was given, so the caller destroys it.
    copy->destroy();
}

// The general template has no body: a pixel type without a specialisation below fails to link
// instead of reading the frame through the wrong accessor.
template <typename T>
T* pixels(zv::IMpxFrame* f);
template <>
int16_t* pixels(zv::IMpxFrame* f) { return f->dataI16(); }
template <>
uint32_t* pixels(zv::IMpxFrame* f) { return f->dataU32(); }
template <>
uint64_t* pixels(zv::IMpxFrame* f) { return f->dataU64(); }
template <>
double* pixels(zv::IMpxFrame* f) { return f->dataDouble(); }

// T and type have to name the same pixel type, as nothing ties them together: the type chooses the
// frame's storage and T the accessor that fills and reads it. The caller must have masked pixels 7
// and 300 beforehand.
template <typename T>
void expectMasked(Rig& r, uint8_t type)
{
    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, type);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 65536; ++i)
        pixels<T>(f)[i] = static_cast<T>(3);
    r.dev->supressMasked(f);
    EXPECT_EQ(pixels<T>(f)[7], T(0));
    EXPECT_EQ(pixels<T>(f)[300], T(0));
    // The neighbour of a masked pixel keeps its 3, which catches an index that is off by one as
    // well as a frame zeroed as a whole.
    EXPECT_EQ(pixels<T>(f)[8], T(3));
    f->destroy();
}

TEST(Mpx2Dev, MaskedPixelsZeroedInEveryPixelType)
{
    Rig r(true);
    // Pixel 7 is in the first row; 300 is column 44 of the second, so the masks are applied beyond
    // one row of 256.
    r.dev->pixCfg()->mask(7, true);
    r.dev->pixCfg()->mask(300, true);
    expectMasked<int16_t>(r, ZV_FRAMETYPE_I16);
    expectMasked<uint32_t>(r, ZV_FRAMETYPE_U32);
    expectMasked<uint64_t>(r, ZV_FRAMETYPE_U64);
    expectMasked<double>(r, ZV_FRAMETYPE_DOUBLE);
}

// Arguments are the spacing and the offset. Bit k is set when k and the offset leave the same
// remainder by the spacing: (3, 0) sets bits 0, 3, ... 30, which is 0x49249249. An offset past the
// spacing wraps, so (3, 4) equals (3, 1), and a spacing of 0 or 1 selects all 32 columns.
TEST(Mpx2Dev, TestPulseColumnMasks)
{
    EXPECT_EQ(zv::DevMpx2::testPulseMask(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(0, 5), 0xFFFFFFFFu);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(3, 0), 0x49249249u);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(3, 1), 0x92492492u);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(3, 2), 0x24924924u);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(3, 4), 0x92492492u);
    EXPECT_EQ(zv::DevMpx2::testPulseMask(2, 1), 0xAAAAAAAAu);
}

// A spacing of s splits the pixels into s x s groups that are pulsed in turn, and the whole is
// repeated count times. Frames are therefore count x s x s: 3 x 1 = 3, 1 x 9 = 9 and 2 x 4 = 8.
TEST(Mpx2Dev, TestPulseSeriesGivesOneFramePerStepAndRestoresConfiguration)
{
    struct Case {
        uint32_t count, spacing, frames;
    } cases[] = {{3, 1, 3}, {1, 3, 9}, {2, 2, 8}};
    for (const Case& c : cases) {
        Rig r(true);
        // A deep copy is needed, as the raw pointer shows the device's live configuration, which
        // could change along with the run.
        std::vector<uint8_t> before(r.dev->pixCfg()->rawConst(), r.dev->pixCfg()->rawConst() + 65536);
        ASSERT_EQ(r.dev->doSimpleTestPulseAcquisition(c.count, c.spacing, 100, 1e-5, 1.0, 0, nullptr), 0);
        EXPECT_EQ(r.dev->acqFrameCount(), c.frames);
        std::vector<uint32_t> masks;
        // The column mask travels with the DAC write, and there is one such write per frame, so
        // the log gives the order of the steps.
        for (const auto& w : r.hw.dacWrites)
            masks.push_back(w.mask);
        ASSERT_EQ(masks.size(), c.frames);
        // The column offset is the fastest to change: the first three frames of spacing 3 step
        // through offsets 0, 1 and 2.
        if (c.spacing == 3) {
            EXPECT_EQ(masks[0], 0x49249249u);
            EXPECT_EQ(masks[1], 0x92492492u);
            EXPECT_EQ(masks[2], 0x24924924u);
        } else if (c.spacing == 2) {
            // Two repetitions of the 2 x 2 steps; the column groups alternate.
            for (size_t k = 0; k < masks.size(); ++k)
                EXPECT_EQ(masks[k], k % 2 == 0 ? 0x55555555u : 0xAAAAAAAAu) << k;
        } else {
            for (uint32_t m : masks)
                EXPECT_EQ(m, 0xFFFFFFFFu);
        }
        // The hardware must end with the bytes the device held before the run, not those of the
        // last step.
        EXPECT_EQ(std::vector<uint8_t>(r.hw.pixelCfg.begin(), r.hw.pixelCfg.end()), before);
    }
}

// The way out after an error has to write the configuration back too, or the next acquisition
// would run with the one loaded for the pulses. The caller gets -1030 here, not the -7 seen for a
// failed DAC write.
TEST(Mpx2Dev, FailedTestPulsesStillRestoreConfiguration)
{
    Rig r(true);
    std::vector<uint8_t> before(r.dev->pixCfg()->rawConst(), r.dev->pixCfg()->rawConst() + 65536);
    r.hw.failing.insert("sendTestPulses");
    EXPECT_EQ(r.dev->doSimpleTestPulseAcquisition(2, 2, 10, 1e-5, 1.0, 0, nullptr), -1030);
    EXPECT_EQ(r.hw.pixelCfg, before);
}

// Two pixels are made to fail, which leaves 65536 - 2 = 65534 good ones. The frame handed back
// marks bad pixels with 1 and good ones with 0, and the caller has to destroy it.
TEST(Mpx2Dev, DigitalTestCountsBrokenPixelsAndRestoresConfiguration)
{
    Rig r(true);
    r.hw.brokenPixels = {10, 20};
    unsigned good = 0, bad = 0;
    zv::IMpxFrame* frame = nullptr;
    // With the hardware's copy emptied, the size check after the test can pass only if the test
    // wrote a full configuration.
    r.hw.pixelCfg.clear();
    ASSERT_EQ(r.dev->doDigitalTest(&good, &bad, &frame), 0);
    EXPECT_EQ(good, 65534u);
    EXPECT_EQ(bad, 2u);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->dataI16()[10], 1);
    EXPECT_EQ(frame->dataI16()[11], 0);
    frame->destroy();
    for (uint16_t v : r.hw.matrix)
        ASSERT_LE(v, 11810);
    EXPECT_EQ(r.hw.pixelCfg.size(), 65536u);

    r.hw.pixelCfg.clear();
    r.hw.failing.insert("readMatrix");
    // The frame pointer is optional, so null is passed here. A failed readout gives -1009, and the
    // configuration has to be written back on this path as well.
    EXPECT_EQ(r.dev->doDigitalTest(&good, &bad, nullptr), -1009);
    EXPECT_EQ(r.hw.pixelCfg.size(), 65536u);
}

// What the family adds to every acquired frame, and the type of the integral frame, by chip
// kind, threshold calibration, pixel mode and use of the energy calibration.
TEST(Mpx2Dev, MetadataAndIntegralFrameFollowChipsAndCalibration)
{
    // The integral becomes double in one combination only: a Timepix chip, mode 1 and calibration
    // in use. The other cases each break one of the three and must give 32-bit sums.
    struct Case {
        const char* name;
        bool timepix, thresholdCalibrated;
        uint8_t mode; // Timepix pixel mode (1: ToT)
        bool useCalibration;
        uint8_t integralType;
    } cases[] = {
        {"MXR", false, true, 0, true, ZV_FRAMETYPE_U32},
        {"Timepix counting", true, false, 0, false, ZV_FRAMETYPE_U32},
        {"Timepix ToT, calibration not used", true, true, 1, false, ZV_FRAMETYPE_U32},
        {"Timepix ToT, calibration used", true, true, 1, true, ZV_FRAMETYPE_DOUBLE},
        {"Timepix mode 3, calibration used", true, true, 3, true, ZV_FRAMETYPE_U32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.timepix);
        if (c.thresholdCalibrated) {
            // The threshold is given as an energy, so the chip's calibration coefficients are set
            // before it.
            ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0, 0, 0), 0);
            ASSERT_EQ(r.dev->setThreshold(0, 5.0, ZV_THLFLG_ENERGY), 0);
        }
        // An MXR configuration is not an IMpx2TpxPixCfg: the cast gives null and no mode is set.
        if (auto* tpx = dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg()))
            tpx->setModeAll(c.mode);
        // With a = 1 and b = c = t = 0 the energy equals the count. The data is there because
        // useCalibration(true) is refused on a device without calibration.
        std::vector<double> one(65536, 1), zero(65536, 0);
        ASSERT_EQ(r.dev->setCalibrationDataAbct(0, one.data(), zero.data(), zero.data(), zero.data()), 0);
        ASSERT_EQ(r.dev->useCalibration(c.useCalibration), 0);

        zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
        ASSERT_EQ(r.dev->addMpxMetaDataToIData(f, 0.5), 0);
        zv::IMetaData* dacs = f->metaData("DACs");
        ASSERT_NE(dacs, nullptr);
        EXPECT_EQ(dacs->type(), 3);
        // The size is in bytes, two for each DAC: 28 for Timepix and 30 for MXR.
        EXPECT_EQ(dacs->size(), (c.timepix ? 14u : 15u) * 2);
        EXPECT_EQ(static_cast<const uint16_t*>(dacs->data())[6], r.dev->dacs()->dac(6, 0));
        double clock = 0;
        ASSERT_EQ(f->metaDataRaw("Timepix clock", &clock, sizeof clock), 0);
        EXPECT_EQ(clock, 10.0);
        zv::IMetaData* thl = f->metaData("Threshold");
        // A threshold in keV exists only with threshold calibration; without it the entry has to
        // be absent, not zero.
        ASSERT_EQ(thl != nullptr, c.thresholdCalibrated);
        if (thl) {
            EXPECT_STREQ(thl->desc(), "Threshold [keV]");
            EXPECT_EQ(thl->type(), 9);
            EXPECT_DOUBLE_EQ(*static_cast<const double*>(thl->data()), 5.0);
        }
        zv::IMetaData* mode = f->metaData("Timepix mode");
        // The mode entry is added for Timepix alone, so for MXR the lookup must give null.
        ASSERT_EQ(mode != nullptr, c.timepix);
        if (mode) {
            EXPECT_STREQ(mode->desc(), "Timepix mode (0-Medipix,1-ToT,2-1Hit,3-Timepix)");
            EXPECT_EQ(mode->type(), 1);
            EXPECT_EQ(*static_cast<const uint8_t*>(mode->data()), c.mode);
        }

        zv::IMpxFrame* integral = r.dev->createIntegralFrame(f);
        ASSERT_NE(integral, nullptr);
        // The type follows the calibration state and not the source frame, which is 16-bit in all
        // the cases.
        EXPECT_EQ(integral->frameType(), c.integralType);
        EXPECT_EQ(integral->width(), 256u);
        integral->destroy();
        f->destroy();
    }
}

// A long Timepix integral (a flat field at 1,000 counts gets past 2^32 after 4.3 million
// frames) stops at the 32-bit integral's largest value instead of wrapping to a dark pixel;
// pixels below it keep their exact sums, and energies (double) sum as they are.
TEST(Mpx2Dev, TimepixIntegralFrameSaturatesInsteadOfWrapping)
{
    Rig r(true);
    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
    ASSERT_NE(f, nullptr);
    f->fillWithValue(16383);
    f->setAcqTime(0.25);
    zv::IMpxFrame* integral = r.dev->createIntegralFrame(f);
    ASSERT_NE(integral, nullptr);
    ASSERT_EQ(integral->frameType(), ZV_FRAMETYPE_U32);
    // The sums are read as absolute values below, so the integral must start from zero.
    integral->fillWithZeros();
    uint32_t* sum = integral->dataU32();
    // 262,160 frames of 16,383 counts already in pixel 0 (15 below the largest value): the
    // next one passes it.
    sum[0] = 262160u * 16383u;
    // This is 4294950912, and 4294950912 + 16383 = 4294967295, so the limit is reached without a
    // clamp. Pixel 0 would wrap to 16367 if the sum were left to overflow.
    sum[1] = UINT32_MAX - 16383u; // the next frame reaches the largest value exactly
    sum[2] = UINT32_MAX;
    ASSERT_EQ(r.dev->addToIntegralFrame(integral, f), 0);
    EXPECT_EQ(sum[0], UINT32_MAX);
    EXPECT_EQ(sum[1], UINT32_MAX);
    EXPECT_EQ(sum[2], UINT32_MAX);
    EXPECT_EQ(sum[3], 16383u);
    // A second frame shows that clamped pixels do not start again from a low value, while pixel 3
    // goes on to 32766.
    ASSERT_EQ(r.dev->addToIntegralFrame(integral, f), 0);
    EXPECT_EQ(sum[0], UINT32_MAX) << "a full pixel stays full";
    EXPECT_EQ(sum[3], 2u * 16383u);
    // The acquisition time adds up with the counts: 2 x 0.25 = 0.5.
    EXPECT_DOUBLE_EQ(integral->acqTime(), 0.5);
    integral->destroy();
    f->destroy();
}

// Arguments are the count, then a, b, c and t of ToT = a E + b - c / (E - t). The function solves
// this for E and takes the larger root; a count of 0, a = 0 or a negative discriminant gives 0.
TEST(Mpx2Dev, AbctEnergies)
{
    EXPECT_DOUBLE_EQ(zv::DevMpx2::abctEnergy(37, 1, 0, 0, 0), 37);
    EXPECT_DOUBLE_EQ(zv::DevMpx2::abctEnergy(37, 0, 5, 5, 5), 0);
    EXPECT_DOUBLE_EQ(zv::DevMpx2::abctEnergy(0, 1, 10, 100, 5), 0);
    double e = zv::DevMpx2::abctEnergy(20, 1, 10, 100, 5);
    // For a count of 20 the equation becomes (E - 10)(E - 5) = 100, or E² - 15 E - 50 = 0, with
    // the larger root (15 + sqrt(425)) / 2, about 17.81.
    EXPECT_NEAR(e, (std::sqrt(425.0) + 15) / 2, 1e-12);
    // Putting the energy back into the formula has to return the count of 20, a check that does
    // not depend on the solved form.
    EXPECT_NEAR(e + 10 - 100 / (e - 5), 20, 1e-9);
    // a = 1, b = 0, c = -100, t = 0, tot = 1: p = -1, q = 100, D < 0.
    EXPECT_EQ(zv::DevMpx2::abctEnergy(1, 1, 0, -100, 0), 0.0);
}

TEST(Mpx2Dev, AbctCalibrationOfToTFrame)
{
    Rig r(true);
    std::vector<double> a(65536, 1), b(65536, 10), c(65536, 100), t(65536, 5);
    // With one chip, index 0 alone is valid; both the setter and the getter check it.
    EXPECT_EQ(r.dev->setCalibrationDataAbct(1, a.data(), b.data(), c.data(), t.data()), -1005);
    EXPECT_EQ(r.dev->setCalibrationDataAbct(-1, a.data(), b.data(), c.data(), t.data()), -1005);
    ASSERT_EQ(r.dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data()), 0);
    EXPECT_EQ(r.dev->calibrationType(), 1);
    EXPECT_EQ(r.dev->calibrationDataAbct(1, a.data(), b.data(), c.data(), t.data()), -1005);

    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
    f->fillWithZeros();
    f->dataI16()[3] = 20;
    // Counting mode: nothing changes.
    EXPECT_EQ(r.dev->calibrateFrame(f), 0);
    EXPECT_EQ(f->frameType(), ZV_FRAMETYPE_I16);
    dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);
    // The frame is converted in place from 16-bit to double, so a data pointer taken before the
    // call must not be used after it.
    ASSERT_EQ(r.dev->calibrateFrame(f), 0);
    ASSERT_EQ(f->frameType(), ZV_FRAMETYPE_DOUBLE);
    // This is the count of 20 from the energy test above, about 17.81. Pixel 4 has no counts and
    // stays 0, although the formula with these coefficients has a non-zero solution for a count of
    // 0.
    EXPECT_NEAR(f->dataDouble()[3], (std::sqrt(425.0) + 15) / 2, 1e-9);
    EXPECT_EQ(f->dataDouble()[4], 0.0);
    EXPECT_TRUE(f->hasMetaData("Calibrated"));
    f->destroy();
}

// A frame of a multi-chip device shows the chips in the layout's places: each frame pixel is
// calibrated with the matrices of the device pixel it shows.
TEST(Mpx2Dev, AbctCalibrationFollowsTheChipLayout)
{
    // Swapping the chips swaps the energies: a count of 10 is 10 / 1 = 10 where chip 0 is shown
    // and 10 / 2 = 5 where chip 1 is.
    struct Case {
        const char* name;
        unsigned order[2];
        double left, right; // energies of a ToT of 10 in the left and the right chip place
    } cases[] = {{"chips in their order", {0, 1}, 10, 5}, {"chips swapped", {1, 0}, 5, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(true, 2);
        // Chip 0 gives E = ToT, chip 1 (a = 2) E = ToT / 2.
        std::vector<double> one(65536, 1), two(65536, 2), zero(65536, 0);
        ASSERT_EQ(r.dev->setCalibrationDataAbct(0, one.data(), zero.data(), zero.data(), zero.data()), 0);
        ASSERT_EQ(r.dev->setCalibrationDataAbct(1, two.data(), zero.data(), zero.data(), zero.data()), 0);
        const unsigned angles[2] = {0, 0};
        // The layout is two places wide and one high, which makes the frame 512 x 256. No chip is
        // turned.
        ASSERT_EQ(r.dev->setChipLayout(2, 1, c.order, angles), 0);
        dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);
        zv::IMpxFrame* f = r.mgr.createFrame(512, 256, ZV_FRAMETYPE_I16);
        f->fillWithZeros();
        f->dataI16()[5] = 10;
        // In a row of 512 pixels, index 256 + 5 is column 5 of the right chip place.
        f->dataI16()[256 + 5] = 10;
        ASSERT_EQ(r.dev->calibrateFrame(f), 0);
        EXPECT_DOUBLE_EQ(f->dataDouble()[5], c.left);
        EXPECT_DOUBLE_EQ(f->dataDouble()[256 + 5], c.right);
        f->destroy();
    }
}

// Calibration passes over the counted pixels only: every counted pixel of every frame type
// must still be calibrated with its own matrix entries, in any position of the passes (block
// edges, the tail of a size that is no multiple of 64, beyond the matrices), and zeros (also
// -0) must stay as they are.
TEST(Mpx2Dev, AbctCalibrationReachesEveryCountedPixel)
{
    Rig r(true);
    std::vector<double> a(65536), b(65536), c(65536), t(65536);
    // The four patterns repeat after 7, 5, 11 and 3 pixels, so a full set of coefficients returns
    // only after 1155. A pixel calibrated with a near neighbour's entries therefore gives another
    // energy.
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = 1.0 + 0.1 * double(i % 7);
        b[i] = 10.0 + double(i % 5);
        c[i] = 100.0 + double(i % 11);
        t[i] = 5.0 + 0.5 * double(i % 3);
    }
    ASSERT_EQ(r.dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data()), 0);
    dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);

    struct Case {
        const char* name;
        uint32_t width, height;
        uint8_t type;
        std::vector<std::pair<uint32_t, double>> counted;
    };
    const double nan = std::nan("");
    // The indices follow blocks of 64. A 300 x 300 frame has 90000 pixels, so its full blocks end
    // at 89983 and 16 pixels form the tail; 65535 is the last pixel with matrix entries and 65536
    // the first without.
    const Case cases[] = {
        {"16-bit counts at block edges", 256, 256, ZV_FRAMETYPE_I16,
         {{0, 20}, {15, 3}, {16, 400}, {63, 7}, {64, 1}, {127, -5}, {40000, 32767}, {65535, 9}}},
        {"16-bit counts, every pixel of one block", 256, 256, ZV_FRAMETYPE_I16, {}},
        {"16-bit counts in the tail and beyond the matrices", 300, 300, ZV_FRAMETYPE_I16,
         {{65535, 12}, {65536, 12}, {89983, 4}, {89999, 6}}},
        {"32-bit counts", 256, 256, ZV_FRAMETYPE_U32, {{0, 70000}, {63, 2}, {65535, 5}}},
        {"doubles with -0 and NaN", 100, 100, ZV_FRAMETYPE_DOUBLE,
         {{0, -0.0}, {1, nan}, {2, 1e-300}, {9999, 33.5}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::pair<uint32_t, double>> counted = tc.counted;
        // An empty list stands for the case with a fully counted block: pixels 128 to 191, each
        // with its own index as the count.
        if (counted.empty())
            for (uint32_t i = 128; i < 192; ++i)
                counted.push_back({i, double(i)});
        zv::IMpxFrame* f = r.mgr.createFrame(tc.width, tc.height, tc.type);
        ASSERT_NE(f, nullptr);
        f->fillWithZeros();
        for (auto [at, value] : counted) {
            if (tc.type == ZV_FRAMETYPE_I16)
                f->dataI16()[at] = static_cast<int16_t>(value);
            else if (tc.type == ZV_FRAMETYPE_U32)
                f->dataU32()[at] = static_cast<uint32_t>(value);
            else
                f->dataDouble()[at] = value;
        }
        ASSERT_EQ(r.dev->calibrateFrame(f), 0);
        ASSERT_EQ(f->frameType(), ZV_FRAMETYPE_DOUBLE);
        std::vector<double> expected(f->size(), 0.0);
        for (auto [at, value] : counted) {
            // The same narrowing as for the stored pixel is applied, so the expected value starts
            // from what the frame holds.
            double v = tc.type == ZV_FRAMETYPE_I16 ? double(int16_t(value)) : value;
            // Zeros stay, and -0.0 counts as zero since it compares equal to 0.0. Pixels from
            // 65536 on have no matrix entries and keep their count, now as a double. NaN is not
            // equal to zero and goes through abctEnergy.
            expected[at] = v == 0.0 || at >= 65536 ? v : zv::DevMpx2::abctEnergy(v, a[at], b[at], c[at], t[at]);
        }
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < f->size(); ++i) {
            const double got = f->dataDouble()[i];
            // NaN is unequal to itself and needs its own test. The others are compared exactly, as
            // the frame has to agree with the single-pixel function to the last bit.
            bool same = std::isnan(expected[i]) ? std::isnan(got) : got == expected[i];
            // The count goes up for each wrong pixel, but only the first five are printed.
            if (!same && wrong++ < 5)
                ADD_FAILURE() << "pixel " << i << ": " << got << " instead of " << expected[i];
        }
        EXPECT_EQ(wrong, 0u);
        f->destroy();
    }
}

// Whether a frame is calibrated depends on the mean pixel mode rounded; the means of the
// configuration's fields are exact for any mix of values.
TEST(Mpx2Dev, MeanModeAndThresholdOfMixedConfigurations)
{
    // A frame is calibrated when the rounded mean mode is 1. So 1.5 gives 2 and no calibration,
    // 0.75 gives 1, 32767 / 65536 falls just short of 0.5 and gives 0, and a single 3 among ones
    // barely moves the mean.
    struct Case {
        const char* name;
        std::function<uint8_t(uint32_t)> mode;
        std::function<uint8_t(uint32_t)> thl;
        bool calibrates;
    };
    const Case cases[] = {
        {"all ToT", [](uint32_t) { return 1; }, [](uint32_t) { return 15; }, true},
        {"half ToT, half Timepix: 1.5 rounds up", [](uint32_t i) { return i % 2 ? 1 : 2; },
         [](uint32_t i) { return i % 16; }, false},
        {"a quarter in mode 3: 0.75 rounds to ToT", [](uint32_t i) { return i % 4 == 0 ? 3 : 0; },
         [](uint32_t i) { return (i * 7) % 16; }, true},
        {"one pixel short of 0.5", [](uint32_t i) { return i < 32767 ? 1 : 0; }, [](uint32_t) { return 0; }, false},
        {"one pixel in the tail", [](uint32_t i) { return i == 65535 ? 3 : 1; }, [](uint32_t i) { return i / 4096; },
         true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(true);
        std::vector<double> a(65536, 1), b(65536, 10), c(65536, 100), t(65536, 5);
        ASSERT_EQ(r.dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data()), 0);
        auto* cfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg());
        std::vector<uint8_t> modes(65536), thls(65536);
        uint64_t modeSum = 0, thlSum = 0;
        for (uint32_t i = 0; i < 65536; ++i) {
            modes[i] = tc.mode(i);
            thls[i] = tc.thl(i);
            modeSum += modes[i];
            thlSum += thls[i];
        }
        ASSERT_EQ(cfg->setModeMatrix(modes.data(), true), 0);
        ASSERT_EQ(cfg->setThlMatrix(thls.data(), true), 0);
        // Exact comparison is right here: the sums are small integers and 65536 is a power of two,
        // so the division loses nothing in a double.
        EXPECT_EQ(cfg->averageMode(), double(modeSum) / 65536.0);
        // With one chip, the chip's mean has to equal the mean of the whole device.
        EXPECT_EQ(cfg->averageModeChip(0), double(modeSum) / 65536.0);
        EXPECT_EQ(cfg->averageThl(), double(thlSum) / 65536.0);
        zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
        f->fillWithZeros();
        f->dataI16()[5] = 20;
        ASSERT_EQ(r.dev->calibrateFrame(f), 0);
        // calibrateFrame returns 0 in both outcomes, so the frame type is what tells whether it
        // calibrated.
        EXPECT_EQ(f->frameType() == ZV_FRAMETYPE_DOUBLE, tc.calibrates);
        f->destroy();
    }
}

// Four measurements per pixel, at thresholds 5 and 8 and energies 20 and 60, fix the four
// coefficients of the model. Evaluating the model at those points must return the measured counts
// 10, 30, 8 and 25.
TEST(Mpx2Dev, ModelCoefficientsReproduceMeasurementsAndInvert)
{
    Rig r(true);
    std::vector<double> ltle(65536, 10), lthe(65536, 30), htle(65536, 8), hthe(65536, 25);
    zv::CalibDataModel m{5, 8, 20, 60, 0, 0, 30, ltle.data(), lthe.data(), htle.data(), hthe.data()};
    ASSERT_EQ(r.dev->setCalibrationDataModel(&m), 0);
    const zv::ModelCalibData& d = r.dev->modelCalibration();
    // The count is linear in the energy plus a term in the logarithm of the threshold, whose
    // factor itself depends on the logarithm of the energy.
    auto model = [&](double th, double e) {
        return d.coefE[0] * e + std::log(th) * (d.coefLogLog[0] * std::log(e) + d.coefLogThr[0]) + d.coefConst[0];
    };
    EXPECT_NEAR(model(5, 20), 10, 1e-9);
    EXPECT_NEAR(model(5, 60), 30, 1e-9);
    EXPECT_NEAR(model(8, 20), 8, 1e-9);
    EXPECT_NEAR(model(8, 60), 25, 1e-9);

    // Equal thresholds carry no threshold dependence: the coefficients are not numbers.
    zv::CalibDataModel same{5, 5, 20, 60, 0, 0, 30, ltle.data(), lthe.data(), htle.data(), hthe.data()};
    // The call still returns 0, so success does not promise finite coefficients. With both
    // thresholds at 5 the difference of their logarithms, by which the solution divides, is 0.
    ASSERT_EQ(r.dev->setCalibrationDataModel(&same), 0);
    EXPECT_FALSE(std::isfinite(r.dev->modelCalibration().coefLogLog[0]));
    zv::CalibDataModel none{};
    // A structure without its four matrices is refused.
    EXPECT_EQ(r.dev->setCalibrationDataModel(&none), -1005);
}

// The model needs the threshold in energy, and this rig has no threshold calibration, so
// calibrateFrame fails with -1026.
TEST(Mpx2Dev, ModelCalibrationNeedsCalibratedThreshold)
{
    Rig r(true);
    std::vector<double> v(65536, 10);
    zv::CalibDataModel m{5, 8, 20, 60, 0, 0, 3, v.data(), v.data(), v.data(), v.data()};
    ASSERT_EQ(r.dev->setCalibrationDataModel(&m), 0);
    dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);
    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
    f->fillWithZeros();
    f->dataI16()[0] = 9;
    EXPECT_EQ(r.dev->calibrateFrame(f), -1026);
    // The failure comes after the conversion: the frame is already double and holds the raw count
    // of 9. Code that handles the error must not go on reading it as 16-bit.
    EXPECT_EQ(f->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(f->dataDouble()[0], 9.0);
    f->destroy();
}

// The refused call must also leave the flag off, or later frames would be treated as calibrated
// without any data.
TEST(Mpx2Dev, UseCalibrationNeedsCalibration)
{
    Rig r(true);
    EXPECT_EQ(r.dev->useCalibration(true), -1005);
    EXPECT_FALSE(r.dev->isUsingCalibration());
}

// Saves from one device and loads into a second, fresh one, so the values read at the end can come
// only from the store.
TEST(Mpx2Dev, SettingsRoundTripKeepsClockDelayAndAbctData)
{
    Rig r(true);
    std::vector<double> a(65536, 2), b(65536, 3), c(65536, 4), t(65536, 5);
    ASSERT_EQ(r.dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data()), 0);
    r.dev->setTimepixClock(25.0);
    zv::SettingsMem store("");
    r.dev->saveConfigToSettings(&store);
    EXPECT_DOUBLE_EQ(store.getDouble("Settings", "TimepixClock", 0), 25.0);
    EXPECT_EQ(store.getInt("Settings", "calibType", 0), 1);

    Rig other(true);
    other.dev->loadConfigFromSettings(&store);
    EXPECT_DOUBLE_EQ(other.dev->timepixClock(), 25.0);
    EXPECT_EQ(other.dev->calibrationType(), 1);
    std::vector<double> a2(65536), b2(65536), c2(65536), t2(65536);
    ASSERT_EQ(other.dev->calibrationDataAbct(0, a2.data(), b2.data(), c2.data(), t2.data()), 0);
    // The four matrices hold 2, 3, 4 and 5, so a 4 here also shows that c was not mixed up with
    // another one.
    EXPECT_EQ(c2[100], 4.0);
}

// Times read from a configuration are bounded: a value beyond the bound (or not a number) is
// refused with a reason naming the key and the value, and what was set before stays.
TEST(Mpx2Dev, ConfigurationTimesBeyondTheirBoundsAreRefused)
{
    struct Case {
        const char* key;
        const char* text; // as a configuration file holds it
        bool refused;
        const char* named; // in the last error of a refusal
    };
    // In SensorRefresh, semicolons separate the steps and the first number of a step is its time.
    // A negative step time is accepted, unlike a negative delay. In the last case the first step
    // is valid, yet the bad second one must refuse the whole string.
    const Case cases[] = {
        {"AfterSetDacDelay", "0", false, ""},
        {"AfterSetDacDelay", "0.25", false, ""},
        {"AfterSetDacDelay", "10", false, ""},
        {"AfterSetDacDelay", "1e9", true, "AfterSetDacDelay 1e+09 s"},
        {"AfterSetDacDelay", "-1", true, "AfterSetDacDelay -1 s"},
        {"SensorRefresh", "2,0.5;0,1", false, ""},
        {"SensorRefresh", "-1,0.5", false, ""},
        {"SensorRefresh", "2,0.5;1e9,1", true, "SensorRefresh step time 1e+09 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        Rig r(true);
        // A known sequence is set first, so that a refusal can be told from a reset: "1,0.9" must
        // still be there afterwards.
        ASSERT_EQ(r.dev->setSensorRefresh("1,0.9"), 0);
        zv::SettingsMem store("");
        // Saving the device's own state gives a complete valid store; with one key replaced, a
        // refusal can be due only to that key.
        r.dev->saveConfigToSettings(&store);
        store.setString("Settings", c.key, c.text);
        const int rc = r.dev->loadConfigFromSettings(&store);
        zv::String refresh;
        r.dev->sensorRefreshString(&refresh);
        if (c.refused) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(r.lastError().find(c.named), std::string::npos) << r.lastError();
            EXPECT_EQ(r.dev->afterSetDacDelay(), 0.0);
            EXPECT_EQ(refresh.str(), "1,0.9");
        } else {
            EXPECT_EQ(rc, 0) << r.lastError();
            if (std::string(c.key) == "AfterSetDacDelay")
                EXPECT_EQ(r.dev->afterSetDacDelay(), std::stod(c.text));
            else
                EXPECT_EQ(refresh.str(), c.text);
        }
    }
    // The calls that set them directly refuse the same values.
    Rig r(true);
    // NaN is false in comparisons with a bound, so a plain test for too large or too small would
    // let it through. HUGE_VAL covers infinity.
    for (double delay : {1e9, -0.5, std::nan(""), HUGE_VAL})
        EXPECT_EQ(r.dev->setAfterSetDacDelay(delay), ZV_ERR_INVALID_ARG) << delay;
    EXPECT_EQ(r.dev->afterSetDacDelay(), 0.0);
    EXPECT_EQ(r.dev->setSensorRefresh("1e9,1"), ZV_ERR_INVALID_ARG);
}

// The pause after a DAC write holds the device: a stop or a close ends it at once.
TEST(Mpx2Dev, PauseAfterADacWriteEndsAtAStopOrAClose)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        Rig r(true);
        // The pause of 10 s is twice the 5 s allowed below, so the test can pass only if the pause
        // was cut short.
        ASSERT_EQ(r.dev->setAfterSetDacDelay(10.0), 0);
        const auto begun = std::chrono::steady_clock::now();
        // The async policy forces a thread of its own. A deferred call would not start until
        // get(), and wait_for would not report it ready.
        auto write = std::async(std::launch::async, [&] { return r.dev->refreshDacs(); });
        // Asked again until the write returns: one asked before the write reached its pause
        // ends nothing (a close before the write refuses it at once).
        for (int i = 0; i < 300 && write.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
            // Polls every 20 ms, up to 300 times, so the requests stop after about 6 s even if
            // none takes effect.
            if (close)
                r.dev->closeDevice();
            else
                r.dev->abortOperation();
        }
        // The 15 s are longer than the full pause, so a write that ignores the requests still
        // finishes here and then fails on the elapsed time.
        ASSERT_EQ(write.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        // The result is left unchecked because it depends on whether the request came before or
        // during the pause.
        write.get();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    }
}

// A chip ID of any characters keeps its pixel configuration (and its DACs) through an XML
// configuration file: blank fuses read "@..." and an ID may begin with a digit.
TEST(Mpx2Dev, ChipIdOfAnyCharactersKeepsItsConfigurationInAnXmlFile)
{
    // The process number in the name keeps test runs at the same time out of each other's files.
    const std::string dir = ::testing::TempDir() + "mpx2dev_ids_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // XML names may not begin with a digit or "@", nor contain a space or "<", so three of these
    // IDs cannot serve as element names as they stand. "K04-W0012" can, and covers the ordinary
    // case.
    for (const char* id : {"@00-W0000", "0123", "K04-W0012", "a b<c"}) {
        SCOPED_TRACE(id);
        const std::string file = dir + "/cfg.xml";
        // The file is removed between IDs so that settings saved for the previous one cannot be
        // read for this one.
        std::filesystem::remove(file);
        // The device gets a plain pointer to the hardware, so the hardware is handed out through
        // hw and has to outlive it. The callers declare manager, hardware and device in this
        // order, which destroys them in reverse.
        auto made = [id](zv::DataMgr& mgr, std::unique_ptr<simhw::SimMpx2Dev>& hw) {
            hw = std::make_unique<simhw::SimMpx2Dev>(true, 1, &mgr);
            hw->ids = {id};
            auto dev = std::make_unique<zv::DevMpx2>(hw.get(), &mgr);
            dev->initDevice();
            dev->setAfterSetDacDelay(0.0);
            return dev;
        };
        zv::DataMgr mgr;
        std::unique_ptr<simhw::SimMpx2Dev> hw;
        auto dev = made(mgr, hw);
        ASSERT_EQ(dev->pixCfg()->mask(4321, true), 0);
        ASSERT_EQ(dev->dacs()->setDac(2, 0, 111), 0);
        {
            // The inner scope ends the writing store before the file is opened again for reading.
            zv::SettingsXml store(file.c_str());
            ASSERT_EQ(dev->saveConfigToSettings(&store), 0);
            ASSERT_EQ(store.save(), 0);
        }
        dev->closeDevice();

        zv::DataMgr otherMgr;
        std::unique_ptr<simhw::SimMpx2Dev> otherHw;
        auto other = made(otherMgr, otherHw);
        // The new device must start without the mask, otherwise finding it after the load would
        // prove nothing.
        ASSERT_FALSE(other->pixCfg()->isMasked(4321));
        zv::SettingsXml back(file.c_str());
        ASSERT_EQ(back.load(), 0);
        EXPECT_EQ(other->loadConfigFromSettings(&back), 0);
        EXPECT_TRUE(other->pixCfg()->isMasked(4321));
        // A count of 1 shows that the matrix came back as a whole, with no other pixel masked.
        EXPECT_EQ(other->pixCfg()->maskedCount(), 1u);
        EXPECT_EQ(other->dacs()->dac(2, 0), 111);
        other->closeDevice();
    }
    std::filesystem::remove_all(dir);
}

} // namespace
