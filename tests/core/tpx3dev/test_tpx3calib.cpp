// Timepix3 energy calibration: ABCT matrices of a chip, frames and pixel events turned into
// energies against values worked out by hand, the time-walk correction, and the matrices
// and coefficients in the device configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "datamgr.h"
#include "devices/devtpx3.h"
#include "settings/SettingsXml.h"
#include "settings/inisettings.h"
#include "simtpx3dev.h"
#include "zv/IMetaData.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"

namespace {

// A Timepix3 chip has 256 x 256 pixels, so each of the four matrices holds 65536 values and 65536
// is the first pixel index outside them.
constexpr int kChipPixels = 65536;

struct Rig {
    // Declaration order matters: hw is built with a pointer to mgr, and dev with pointers to both.
    // Members are destroyed in reverse, so the device goes first and the manager last.
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw;
    std::unique_ptr<zv::DevTpx3> dev;

    explicit Rig(uint32_t chips = 1) : hw(chips, &mgr)
    {
        dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
        dev->initDevice();
    }
    ~Rig()
    {
        // The destructor body runs before the members are destroyed, so hw and dev are both still
        // alive here. The simulated hardware is left to finish its work before the device is
        // closed.
        hw.waitIdle();
        dev->closeDevice();
    }
    std::string lastError() { return dev->idev()->lastError(); }
};

// Matrices of one chip: every pixel a = 1, b = c = t = 0 (energy = ToT), except a few.
struct Abct {
    // With a = 1 and the rest 0 the quadratic reduces to B' = -ToT and C' = 0, so E = (ToT + ToT)
    // / 2 = ToT. Tests can then read the expected energy straight off the ToT they put in.
    std::vector<double> a = std::vector<double>(kChipPixels, 1.0);
    std::vector<double> b = std::vector<double>(kChipPixels, 0.0);
    std::vector<double> c = std::vector<double>(kChipPixels, 0.0);
    std::vector<double> t = std::vector<double>(kChipPixels, 0.0);

    // The three special pixels are part of each new object. A test that needs uniform matrices has
    // to overwrite pixels 2, 3 and 4 itself. In the worked values, B' = b - a x t - ToT, C' = t x
    // (ToT - b) - c and D = B' x B' - 4 x a x C'.
    Abct()
    {
        // ToT 50 -> 21 keV: B' = 10 - 2 - 50 = -42, C' = 50 - 10 - 40 = 0, D = 1764,
        // E = (42 + 42) x 0.5 / 2.
        set(2, 2.0, 10.0, 40.0, 1.0);
        // a = 0 gives no energy.
        set(3, 0.0, 5.0, 1.0, 1.0);
        // No real solution: D < 0 for ToT 1 (B' = -1, C' = -100 ... with a = -1: 1 - 400).
        set(4, -1.0, 0.0, 100.0, 0.0);
    }
    void set(int i, double av, double bv, double cv, double tv)
    {
        a[i] = av;
        b[i] = bv;
        c[i] = cv;
        t[i] = tv;
    }
    // Passes the matrices to the device and returns its error code unchecked, so that the same
    // helper serves both the accepted and the refused calls. The vectors must keep kChipPixels
    // elements, as no length is passed.
    int apply(zv::DevTpx3& dev, int chip = 0) { return dev.setCalibrationDataAbct(chip, a.data(), b.data(), c.data(), t.data()); }
};

// The device hands chip 0's matrices back as they were set.
void expectMatrices(zv::DevTpx3& dev, const Abct& want)
{
    Abct back;
    // ASSERT macros return from the function they stand in, which is why this helper is void. If
    // the read fails, the comparisons below are skipped. These compare doubles exactly, because
    // the values are stored and returned without any arithmetic.
    ASSERT_EQ(dev.calibrationDataAbct(0, back.a.data(), back.b.data(), back.c.data(), back.t.data()), 0);
    EXPECT_EQ(back.a, want.a);
    EXPECT_EQ(back.b, want.b);
    EXPECT_EQ(back.c, want.c);
    EXPECT_EQ(back.t, want.t);
}

// Packs one raw pixel word: low starts at bit 0, mid at bit 14 and high at bit 24. Nothing is
// masked, so low must stay below 16384 and mid below 1024, or they spill into the next field. In
// mode 0 low is the ToA and mid the ToT; in mode 2 they are the iToT and the event count.
uint64_t word(uint64_t low, uint64_t mid, uint64_t high) { return low | (mid << 14) | (high << 24); }

// A frame of mode 0 words with these ToT values at pixels 0..n-1 and ToA 100 everywhere,
// split into its sub-frames by the device.
zv::IMpxFrame* totFrame(Rig& r, const std::vector<uint64_t>& tots, uint32_t width = 256)
{
    // The caller owns the returned frame and ends it with destroy(). Pixels beyond the end of tots
    // get ToT 0 but still ToA 100. With a width of 512 the frame has 131072 pixels, twice what one
    // chip's matrices cover.
    zv::IMpxFrame* f = r.mgr.createFrame(width, 256, ZV_FRAMETYPE_U64);
    uint64_t* w = f->dataU64();
    for (uint64_t i = 0; i < f->size(); ++i)
        w[i] = word(100, i < tots.size() ? tots[i] : 0, 0);
    // EXPECT rather than ASSERT, since this function returns a value and ASSERT needs a void one.
    EXPECT_EQ(r.dev->createSubFrames(f), 0);
    return f;
}

// Returns nullptr when no sub-frame has that name, which the time-walk tests use to show that none
// was made. Callers that dereference the result directly rely on the sub-frame being there.
zv::IMpxFrame* subNamed(zv::IMpxFrame* frame, const std::string& name)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    zv::IMpxFrame* found = nullptr;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->frameName() == name)
            found = list.get(i);
    return found;
}

TEST(Tpx3Calib, MatricesOfAChip)
{
    Rig r;
    Abct m;
    EXPECT_FALSE(r.dev->hasCalibration());
    // Calibration cannot be switched on before matrices exist, and the refused call leaves the
    // flag off. Switching it off is accepted even then.
    EXPECT_EQ(r.dev->useCalibration(true), -1005);
    EXPECT_EQ(r.lastError(), "No calibration loaded.");
    EXPECT_FALSE(r.dev->isUsingCalibration());
    EXPECT_EQ(r.dev->useCalibration(false), 0);
    std::vector<double> out(kChipPixels);
    // One buffer can serve for all four outputs because this call is expected to fail and its
    // contents are not looked at.
    EXPECT_EQ(r.dev->calibrationDataAbct(0, out.data(), out.data(), out.data(), out.data()), -1005);
    EXPECT_EQ(r.lastError(), "No calibration loaded.");

    EXPECT_EQ(m.apply(*r.dev, 1), -1005);
    EXPECT_EQ(r.lastError(), "Invalid chip index (1, chipCount: 1)");
    // A chip index of -1 is refused here, unlike in threshold(), which calibrateThreshold() calls
    // with -1.
    EXPECT_EQ(m.apply(*r.dev, -1), -1005);
    EXPECT_EQ(r.dev->setCalibrationDataAbct(0, m.a.data(), nullptr, m.c.data(), m.t.data()), -1005);
    EXPECT_EQ(r.lastError(), "Calibration matrixes cannot be NULL.");
    EXPECT_FALSE(r.dev->hasCalibration());

    // Setting matrices and using them are separate steps: after a successful set the device has a
    // calibration but does not apply it to acquisitions until useCalibration(true).
    ASSERT_EQ(m.apply(*r.dev), 0);
    EXPECT_TRUE(r.dev->hasCalibration());
    EXPECT_FALSE(r.dev->isUsingCalibration());
    EXPECT_EQ(r.dev->useCalibration(true), 0);
    EXPECT_TRUE(r.dev->isUsingCalibration());
    expectMatrices(*r.dev, m);
}

TEST(Tpx3Calib, FrameEnergiesAgainstHandValues)
{
    Rig r;
    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    // Pixel: 0 ToT 30 (a = 1: 30 keV), 1 ToT 0 stays 0, 2 ToT 50 -> 21, 3 a = 0 -> 0, 4 no
    // real solution -> 0, 5 ToT 1023 -> 1023.
    zv::IMpxFrame* f = totFrame(r, {30, 0, 50, 40, 1, 1023});
    ASSERT_EQ(r.dev->calibrateFrame(f), 0);
    zv::IMpxFrame* tot = subNamed(f, "ToT");
    ASSERT_EQ(tot->frameType(), ZV_FRAMETYPE_DOUBLE);
    const double* e = tot->dataDouble();
    EXPECT_DOUBLE_EQ(e[0], 30.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_DOUBLE_EQ(e[2], 21.0);
    EXPECT_EQ(e[3], 0.0);
    EXPECT_EQ(e[4], 0.0);
    EXPECT_DOUBLE_EQ(e[5], 1023.0);
    // The three are pixels 0, 2 and 5. Pixels 3 and 4 had a ToT but end as 0, and the rest of the
    // frame had none.
    EXPECT_EQ(tot->nonZeroCount(), 3u);
    ASSERT_TRUE(f->hasMetaData("Calibrated"));
    uint8_t flag = 0;
    EXPECT_EQ(f->metaDataRaw("Calibrated", &flag, 1), 0);
    EXPECT_EQ(flag, 1);
    // Without a ToT threshold calibration nothing is corrected for time walk.
    EXPECT_EQ(subNamed(f, "ToATimeWalk"), nullptr);
    f->destroy();

    // iToT frames of mode 2 are calibrated the same way.
    ASSERT_EQ(r.dev->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT), 0);
    zv::IMpxFrame* g = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U64);
    // The iToT 50 sits in the low field this time, and pixel 2 gives 21 as before. The 7 is the
    // event count, whose sub-frame must stay 16-bit integer because it is not an energy.
    g->dataU64()[2] = word(50, 7, 0);
    ASSERT_EQ(r.dev->createSubFrames(g), 0);
    ASSERT_EQ(r.dev->calibrateFrame(g), 0);
    EXPECT_DOUBLE_EQ(subNamed(g, "iToT")->dataDouble()[2], 21.0);
    EXPECT_EQ(subNamed(g, "Event")->frameType(), ZV_FRAMETYPE_I16);
    g->destroy();
}

TEST(Tpx3Calib, EachPixelOfATwoChipFrameTakesItsOwnChipsMatrices)
{
    Rig r(2);
    Abct first;
    Abct second;
    // With a = 0.5 and ToT 10, B' = -10 and D = 100, so E = (10 + 10) / (2 x 0.5) = 20. Assigning
    // whole vectors also removes the special pixels the constructor had set.
    second.a.assign(kChipPixels, 0.5); // energy = 2 x ToT
    second.b.assign(kChipPixels, 0.0);
    second.c.assign(kChipPixels, 0.0);
    second.t.assign(kChipPixels, 0.0);
    // Back to energy = ToT for the three special pixels, so that every pixel of chip 0 should give
    // 10 and the loop below needs no exceptions.
    first.set(2, 1.0, 0.0, 0.0, 0.0);
    first.set(3, 1.0, 0.0, 0.0, 0.0);
    first.set(4, 1.0, 0.0, 0.0, 0.0);
    ASSERT_EQ(first.apply(*r.dev, 0), 0);
    ASSERT_EQ(second.apply(*r.dev, 1), 0);
    const uint32_t width = r.dev->width();
    ASSERT_EQ(uint64_t(width) * r.dev->height(), 2u * kChipPixels);
    zv::IMpxFrame* f = r.mgr.createFrame(width, r.dev->height(), ZV_FRAMETYPE_U64);
    for (uint64_t i = 0; i < f->size(); ++i)
        f->dataU64()[i] = word(0, 10, 0);
    ASSERT_EQ(r.dev->createSubFrames(f), 0);
    ASSERT_EQ(r.dev->calibrateFrame(f), 0);
    const double* e = subNamed(f, "ToT")->dataDouble();
    // The table translates a position in the combined frame into a position counted chip after
    // chip: 0 to 65535 is chip 0, 65536 and up is chip 1. The frame's own order need not follow
    // the chips, so the expected energy is chosen through the table, not through i.
    const unsigned* table = r.dev->multiChipLayout()->indexTable();
    ASSERT_NE(table, nullptr);
    uint64_t doubled = 0;
    for (uint64_t i = 0; i < f->size(); ++i) {
        const double want = table[i] >= unsigned(kChipPixels) ? 20.0 : 10.0;
        if (e[i] != want) {
            ADD_FAILURE() << "pixel " << i << " (chip position " << table[i] << "): " << e[i];
            // One wrong matrix lookup could fail for thousands of pixels, so the first mismatch is
            // reported and the loop ends.
            break;
        }
        doubled += want == 20.0;
    }
    // Guards the check itself: if the table never pointed into chip 1, the comparison above could
    // pass without testing the second set of matrices.
    EXPECT_EQ(doubled, uint64_t(kChipPixels));
    f->destroy();
}

TEST(Tpx3Calib, FramesThatCannotBeCalibrated)
{
    Rig r;
    zv::IMpxFrame* f = totFrame(r, {30});
    EXPECT_EQ(r.dev->calibrateFrame(f), -1026);
    EXPECT_EQ(r.lastError(), "Cannot calibrate frame, no calibration matrixes set.");
    f->destroy();

    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    // No ToT sub-frame: nothing to do, nothing marked.
    zv::IMpxFrame* plain = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U64);
    EXPECT_EQ(r.dev->calibrateFrame(plain), 0);
    EXPECT_FALSE(plain->hasMetaData("Calibrated"));
    plain->destroy();

    // A frame larger than the matrices would be calibrated with values past their end.
    zv::IMpxFrame* wide = totFrame(r, {30}, 512);
    // The refusal comes before any change: the ToT sub-frame is still integer and the frame
    // carries no mark.
    EXPECT_EQ(r.dev->calibrateFrame(wide), -1005);
    EXPECT_EQ(subNamed(wide, "ToT")->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_FALSE(wide->hasMetaData("Calibrated"));
    wide->destroy();
}

TEST(Tpx3Calib, AcquiredFramesAreCalibratedWhenCalibrationIsInUse)
{
    Rig r;
    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    // Stands for the detector: it writes ToT 30 into pixel 0 and 50 into pixel 2 of the raw frames
    // of the acquisitions below.
    r.hw.fillFrame = [](uint64_t* w, size_t, uint32_t) {
        w[0] = word(100, 30, 0);
        w[2] = word(100, 50, 0);
    };
    // The order matters: the last pass leaves calibration in use, and the integral acquisition
    // after the loop depends on that.
    for (bool use : {false, true}) {
        SCOPED_TRACE(use);
        ASSERT_EQ(r.dev->useCalibration(use), 0);
        ASSERT_EQ(r.dev->doSimpleAcquisition(1, 0.1, 0, nullptr), 0) << r.lastError();
        // This call adds a reference, so the frame is given back with decRefCount() and not with
        // destroy().
        zv::IMpxFrame* f = r.dev->lastAcqFrameRefInc();
        ASSERT_NE(f, nullptr);
        zv::IMpxFrame* tot = subNamed(f, "ToT");
        EXPECT_EQ(tot->frameType(), use ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_I16);
        if (use) {
            EXPECT_DOUBLE_EQ(tot->dataDouble()[2], 21.0);
        } else {
            EXPECT_EQ(tot->dataI16()[2], 50);
        }
        f->decRefCount();
    }
    // The integral of calibrated frames sums their energies.
    ASSERT_EQ(r.dev->doSimpleIntegralAcquisition(3, 0.1, 0, nullptr), 0) << r.lastError();
    zv::IMpxFrame* sum = r.dev->lastAcqFrameRefInc();
    ASSERT_NE(sum, nullptr);
    zv::IMpxFrame* tot = subNamed(sum, "ToT");
    ASSERT_EQ(tot->frameType(), ZV_FRAMETYPE_DOUBLE);
    // Pixel 2 shows that each frame is converted before summing: 3 x 21 = 63, while converting the
    // summed ToT of 150 would give about 70.3. Pixel 0 is linear and gives 90 either way.
    EXPECT_DOUBLE_EQ(tot->dataDouble()[2], 63.0);
    EXPECT_DOUBLE_EQ(tot->dataDouble()[0], 90.0);
    sum->decRefCount();
}

// Threshold 5 keV: with coefficients a = 10, b = 0 the threshold DAC 50 reads back as
// exactly 5.
void calibrateThreshold(Rig& r)
{
    // The coefficients must come first, since setting a threshold in keV needs them to find the
    // DAC value: 10 x 5 + 0 = 50. A whole DAC value avoids rounding, so the exact comparison below
    // holds and the time-walk tests can count on a threshold of exactly 5.
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 0.0), 0);
    ASSERT_EQ(r.dev->setThreshold(0, 5.0, ZV_THLFLG_ENERGY), 0);
    ASSERT_EQ(r.dev->threshold(-1, ZV_THLFLG_ENERGY), 5.0);
}

TEST(Tpx3Calib, TimeWalkOfFrames)
{
    struct Case {
        // The shift taken off the ToA is twc / (energy - threshold - twe)^twd + twf. A twmax above
        // 0 limits it, and 0 means no limit. The ToA of 100 in the frame's words corresponds to
        // 2500 ns, 25 ns per count.
        double twc, twd, twe, twf, twmax;
        double corrected; // ToA 2500 ns, hit of 15 keV
    };
    const std::vector<Case> cases = {
        {100, 1, 0, 0, 0, 2490},   // shift 100 / (15 - 5) = 10
        {100, 1, 0, 0, 4, 2496},   // cut to 4
        {100, 1, 0, 3, 0, 2487},   // plus 3
        {100, 2, 5, 0, 0, 2496},   // 100 / (15 - 5 - 5)^2 = 4
        {0, 1, 0, 0, 0, 2500},     // m = 10: no shift without c
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corrected);
        // A new device for each case, so no coefficients carry over from the previous one.
        Rig r;
        calibrateThreshold(r);
        Abct m;
        ASSERT_EQ(m.apply(*r.dev), 0);
        ASSERT_EQ(r.dev->setTimeWalkCorrCoeffs(0, c.twc, c.twd, c.twe, c.twf, c.twmax), 0);
        zv::IMpxFrame* f = totFrame(r, {15, 0});
        ASSERT_EQ(r.dev->calibrateFrame(f), 0);
        zv::IMpxFrame* tw = subNamed(f, "ToATimeWalk");
        ASSERT_NE(tw, nullptr);
        EXPECT_EQ(tw->frameType(), ZV_FRAMETYPE_DOUBLE);
        EXPECT_DOUBLE_EQ(tw->dataDouble()[0], c.corrected);
        // A pixel without energy keeps the value the sub-frame had.
        EXPECT_EQ(tw->dataDouble()[1], 0.0);
        f->destroy();
    }
}

TEST(Tpx3Calib, NoTimeWalkWithoutThresholdCalibrationOrCoefficients)
{
    // Each pass leaves out one of the two requirements: the first has coefficients but no
    // threshold calibration, the second the reverse. In both, the frame is still calibrated and
    // the call succeeds; only the ToATimeWalk sub-frame is absent.
    for (bool thresholdCalibrated : {false, true}) {
        Rig r;
        if (thresholdCalibrated)
            calibrateThreshold(r);
        Abct m;
        ASSERT_EQ(m.apply(*r.dev), 0);
        if (!thresholdCalibrated) {
            ASSERT_EQ(r.dev->setTimeWalkCorrCoeffs(0, 100, 1, 0, 0, 0), 0);
        }
        zv::IMpxFrame* f = totFrame(r, {15});
        ASSERT_EQ(r.dev->calibrateFrame(f), 0);
        EXPECT_EQ(subNamed(f, "ToATimeWalk"), nullptr);
        f->destroy();
    }
}

TEST(Tpx3Calib, PixelEvents)
{
    Rig r;
    calibrateThreshold(r);
    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    ASSERT_EQ(r.dev->setTimeWalkCorrCoeffs(0, 100, 1, 0, 0, 0), 0);
    std::vector<zv::_Tpx3Pixel> events = {
        {1000.0, 15.0f, 0},     // 15 keV, 10 ns earlier
        {1000.0, 50.0f, 2},     // 21 keV: 100 / 16
        {1000.0, 0.0f, 7},      // no ToT: unchanged
        {1000.0, 40.0f, 3},     // a = 0: energy 0, no correction
        {1000.0, 15.0f, 65536}, // outside the matrices: unchanged
        {1000.0, 15.0f, 0xFFFFFF},
    };
    // Events are converted in place: tot is overwritten with the energy. Without the time-walk
    // flag toa stays as it was, even though coefficients and threshold are set.
    ASSERT_EQ(r.dev->calibratePixels(events.data(), events.size(), false), 0);
    EXPECT_EQ(events[0].tot, 15.0f);
    EXPECT_EQ(events[0].toa, 1000.0);
    EXPECT_EQ(events[1].tot, 21.0f);
    EXPECT_EQ(events[4].tot, 15.0f);

    // A new list is needed because the tot values of the first one are already energies, and
    // converting those again would give wrong results.
    std::vector<zv::_Tpx3Pixel> again = {
        {1000.0, 15.0f, 0}, {1000.0, 50.0f, 2}, {1000.0, 0.0f, 7}, {1000.0, 40.0f, 3}, {1000.0, 15.0f, 65536},
    };
    ASSERT_EQ(r.dev->calibratePixels(again.data(), again.size(), true), 0);
    EXPECT_DOUBLE_EQ(again[0].toa, 990.0);
    // Energy 21 less threshold 5 leaves 16, so the shift is 100 / 16 = 6.25 and the time becomes
    // 993.75.
    EXPECT_DOUBLE_EQ(again[1].toa, 1000.0 - 100.0 / 16.0);
    EXPECT_EQ(again[2].toa, 1000.0);
    EXPECT_EQ(again[2].tot, 0.0f);
    EXPECT_EQ(again[3].tot, 0.0f);
    // An energy of 0 lies below the threshold. Put into the formula it would give 100 / (0 - 5) =
    // -20 and move the event later, so such events must be left alone.
    EXPECT_EQ(again[3].toa, 1000.0);
    EXPECT_EQ(again[4].toa, 1000.0);
    EXPECT_EQ(again[4].tot, 15.0f);
}

TEST(Tpx3Calib, PixelEventsThatCannotBeCalibrated)
{
    struct Case {
        std::string name;
        uint32_t chips;
        bool matrices;
        bool thresholdCalibrated;
        bool timeWalk;
        bool nullEvents;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no matrices", 1, false, true, false, false, -1026, "Cannot calibrate frame, no calibration matrixes set."},
        {"no events", 1, true, true, false, true, -1005, "pixelCount, pixels or calibPixels cannot be NULL"},
        {"threshold not calibrated", 1, true, false, true, false, -1023,
         "Threshold has to be calibrated to apply time walk correction."},
        {"two chips", 2, true, true, true, false, -1026, "Time walk correction for multiple chip is not yet supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.chips);
        if (c.thresholdCalibrated) {
            // Every chip gets coefficients, so the two-chip case is refused for its chip count and
            // not for a missing threshold calibration.
            for (uint32_t chip = 0; chip < c.chips; ++chip) {
                ASSERT_EQ(r.dev->setThresholdCalibCoeffs(int(chip), 10.0, 0.0), 0);
            }
        }
        Abct m;
        if (c.matrices) {
            ASSERT_EQ(m.apply(*r.dev), 0);
        }
        std::vector<zv::_Tpx3Pixel> events = {{1000.0, 50.0f, 2}};
        // In the null case the count passed is still 1, so it is the pointer that causes the
        // refusal. Two of the cases share the code -1026, and only the message tells them apart.
        EXPECT_EQ(r.dev->calibratePixels(c.nullEvents ? nullptr : events.data(), events.size(), c.timeWalk), c.code);
        EXPECT_EQ(r.lastError(), c.message);
        // A refused call must not leave events half converted: pixel 2 with ToT 50 would show 21
        // if the energies had been written before the checks.
        EXPECT_EQ(events[0].tot, 50.0f);
        EXPECT_EQ(events[0].toa, 1000.0);
    }
}

TEST(Tpx3Calib, TimeWalkCoefficients)
{
    Rig r;
    // Five different values, so that two swapped coefficients would show when read back.
    ASSERT_EQ(r.dev->setTimeWalkCorrCoeffs(0, 1, 2, 3, 4, 5), 0);
    EXPECT_EQ(r.dev->setTimeWalkCorrCoeffs(1, 1, 2, 3, 4, 5), -1005);
    EXPECT_EQ(r.lastError(), "Invalid chip index (1, chipCount: 1)");
    double c = 0, d = 0, e = 0, f = 0, max = 0;
    ASSERT_EQ(r.dev->timeWalkCorrCoeffs(0, &c, &d, &e, &f, &max), 0);
    EXPECT_EQ(std::vector<double>({c, d, e, f, max}), std::vector<double>({1, 2, 3, 4, 5}));
    // Only the outputs given are written.
    double c2 = 0, d2 = 0;
    // The outputs for c and d are required; those for e, f and max may be null.
    ASSERT_EQ(r.dev->timeWalkCorrCoeffs(0, &c2, &d2, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(d2, 2);
    EXPECT_EQ(r.dev->timeWalkCorrCoeffs(0, nullptr, &d2, &e, &f, &max), -1005);
    EXPECT_EQ(r.lastError(), "C or d cannot be NULL");
    EXPECT_EQ(r.dev->timeWalkCorrCoeffs(-1, &c, &d, &e, &f, &max), -1005);
}

struct Scratch {
    std::string path;
    Scratch()
    {
        // mkdtemp() replaces the X characters in place and returns the same buffer, so the pattern
        // must be a writable array and is copied into path before it goes out of scope.
        char pattern[] = "/tmp/zv-tpx3calib-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "/tmp";
    }
    ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

TEST(Tpx3Calib, CalibrationSurvivesAnXmlConfigurationFile)
{
    // Declared before the devices, so the directory outlives both of them.
    Scratch dir;
    const std::string file = dir.file("tpx3.xml");
    Abct m;
    // One pixel with a different value in each matrix, so that matrices stored under each other's
    // names would be noticed.
    m.set(100, 1.5, 2.5, 3.5, 4.5);
    {
        // The inner scope closes the first device before the second is created. The second starts
        // without a calibration, so what it holds after the load came from the file.
        Rig r;
        ASSERT_EQ(m.apply(*r.dev), 0);
        ASSERT_EQ(r.dev->setTimeWalkCorrCoeffs(0, 11, 12, 13, 14, 15), 0);
        ASSERT_EQ(r.dev->useCalibration(true), 0);
        ASSERT_EQ(r.dev->saveConfigToFile(file.c_str()), 0) << r.lastError();
    }
    Rig r;
    EXPECT_FALSE(r.dev->hasCalibration());
    ASSERT_EQ(r.dev->loadConfigFromFile(file.c_str()), 0) << r.lastError();
    EXPECT_TRUE(r.dev->hasCalibration());
    // The file also carries the switch itself, not just the matrices: useCalibration() is not
    // called on this device.
    EXPECT_TRUE(r.dev->isUsingCalibration());
    expectMatrices(*r.dev, m);
    double c = 0, d = 0, e = 0, f = 0, max = 0;
    ASSERT_EQ(r.dev->timeWalkCorrCoeffs(0, &c, &d, &e, &f, &max), 0);
    EXPECT_EQ(std::vector<double>({c, d, e, f, max}), std::vector<double>({11, 12, 13, 14, 15}));
}

TEST(Tpx3Calib, MatricesInSettings)
{
    const std::vector<double> good(kChipPixels, 2.0);
    const std::vector<double> shortBuffer(100, 2.0);
    struct Case {
        std::string name;
        // The lambdas capture good and shortBuffer by reference; both are declared earlier in the
        // test and outlive the table.
        std::function<void(zv::ISettings&)> fill;
        int code;
        bool calibrated;
        double a0;     // calibA[0] after the load
        double twc;    // chip 0's twc after the load
    };
    const std::vector<Case> cases = {
        {"all four", [&](zv::ISettings& s) {
             // Chip 0's data is in section T3C0. setBuffer() takes its size in bytes, hence the
             // factor 8 for doubles: 524288 bytes for a full matrix.
             for (const char* k : {"caliba", "calibb", "calibc", "calibt"})
                 s.setBuffer("T3C0", k, good.data(), good.size() * 8);
             s.setDouble("T3C0", "twc", 7.0);
         }, 0, true, 2.0, 7.0},
        {"a buffer of the wrong size", [&](zv::ISettings& s) {
             // The comparison goes through std::string because k is a plain char pointer, and ==
             // on two pointers would compare addresses. Just calibc is short, 800 bytes, which is
             // enough to have all four matrices refused.
             for (const char* k : {"caliba", "calibb", "calibc", "calibt"})
                 s.setBuffer("T3C0", k, k == std::string("calibc") ? shortBuffer.data() : good.data(),
                             (k == std::string("calibc") ? shortBuffer.size() : good.size()) * 8);
             // The coefficient is expected to arrive although the load returns an error: bad
             // matrices do not hold back the time-walk values.
             s.setDouble("T3C0", "twc", 7.0);
         }, -1005, false, 0.0, 7.0},
        {"calibt missing", [&](zv::ISettings& s) {
             for (const char* k : {"caliba", "calibb", "calibc"})
                 s.setBuffer("T3C0", k, good.data(), good.size() * 8);
         }, -1016, false, 0.0, 0.0},
        {"no matrices, coefficients only", [&](zv::ISettings& s) { s.setDouble("T3C0", "twc", 9.0); }, 0, false,
         0.0, 9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        zv::SettingsXml store(dir.file("s.xml").c_str());
        c.fill(store);
        Rig r;
        EXPECT_EQ(r.dev->loadCalibDataFromSettings(&store), c.code);
        EXPECT_EQ(r.dev->hasCalibration(), c.calibrated);
        double c0 = 0, d0 = 0;
        // Checked after failed loads too, so each case states what twc is then: 7 where the store
        // had it, 0 where it did not.
        ASSERT_EQ(r.dev->timeWalkCorrCoeffs(0, &c0, &d0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(c0, c.twc);
        if (c.calibrated) {
            Abct back;
            ASSERT_EQ(r.dev->calibrationDataAbct(0, back.a.data(), back.b.data(), back.c.data(), back.t.data()), 0);
            EXPECT_EQ(back.a[0], c.a0);
        }
    }
}

TEST(Tpx3Calib, SectionWithoutMatricesKeepsTheChipsMatrices)
{
    Scratch dir;
    zv::SettingsXml store(dir.file("s.xml").c_str());
    // The section exists but holds a single coefficient. Loading it counts as success, updates twd
    // and leaves the device with the calibration set before.
    store.setDouble("T3C0", "twd", 3.0);
    Rig r;
    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    EXPECT_EQ(r.dev->loadCalibDataFromSettings(&store), 0);
    EXPECT_TRUE(r.dev->hasCalibration());
    Abct back;
    ASSERT_EQ(r.dev->calibrationDataAbct(0, back.a.data(), back.b.data(), back.c.data(), back.t.data()), 0);
    EXPECT_EQ(back.c, m.c);
    double c = 0, d = 0;
    ASSERT_EQ(r.dev->timeWalkCorrCoeffs(0, &c, &d, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(d, 3.0);
}

TEST(Tpx3Calib, StoreThatKeepsNoBuffersRefusesTheSave)
{
    Scratch dir;
    Rig r;
    zv::SettingsIni ini(dir.file("c.ini").c_str());
    // Nothing to save: no failure.
    EXPECT_EQ(r.dev->saveCalibDataToSettings(&ini), 0);
    Abct m;
    ASSERT_EQ(m.apply(*r.dev), 0);
    // The same call on the same store now fails, because there are matrices to write and this kind
    // of store cannot hold them. The caller gets an error instead of a file that lacks the
    // calibration.
    EXPECT_EQ(r.dev->saveCalibDataToSettings(&ini), -1026);
}

} // namespace
