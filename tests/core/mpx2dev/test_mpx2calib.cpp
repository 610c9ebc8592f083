// Thresholds, settings and energy calibration of the Medipix2/Timepix device over the
// simulated hardware device: energy thresholds with the IKrum correction, calibration
// coefficients and DAC defaults from settings stores, the MCF-only configuration items, and
// the model and ABCT calibration data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "mpx2rig.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsMem.h"
#include "simmpx2dev.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/containers.h"
#include "zverrors.h"

namespace {

constexpr int kPixels = 65536;

using mpx2test::Rig;

// The model's ToT value at threshold th and energy e for pixel k's coefficients.
double modelTot(const zv::ModelCalibData& d, size_t k, double th, double e)
{
    return d.coefE[k] * e + std::log(th) * (d.coefLogLog[k] * std::log(e) + d.coefLogThr[k]) + d.coefConst[k];
}

TEST(Mpx2Thresholds, EnergyThresholdWithIkrumCorrectionMatchesHandValues)
{
    // A 10, B 20, T 12, calibration IKrum 20; W 0 switches the correction off.
    //   IKrum 10: f = 0.5 x (20 - 10) / (12 + 10) + 1 = 1 + 5/22
    //   IKrum 30: f = 0.5 x (20 - 30) / (12 + 30) + 1 = 1 - 5/42
    //   IKrum 12: f = 0.5 x (20 - 12) / (12 + 12) + 1 = 1 + 1/6
    // THL = 800 - V on positive chips, V on negative ones, V = (10 E + 20) f + 0.5 truncated;
    // read back E = (V / f - 20) / 10, except with IKrum equal to T, which reads THL steps.
    struct Case {
        bool positive;
        double w;
        int ikrum;
        double energy;
        int thl;
        double energyBack;
    } cases[] = {
        {true, 0.5, 10, 5.0, 800 - 86, (86 / (1 + 5 / 22.0) - 20) / 10},  // V = 85.91 + 0.5 -> 86
        {false, 0.5, 10, 5.0, 86, (86 / (1 + 5 / 22.0) - 20) / 10},       // the same V, not counted down
        {true, 0.5, 10, 6.0, 800 - 98, (98 / (1 + 5 / 22.0) - 20) / 10},  // V = 98.18 + 0.5 -> 98
        {true, 0.5, 30, 5.0, 800 - 62, (62 / (1 - 5 / 42.0) - 20) / 10},  // V = 61.67 + 0.5 -> 62
        {false, 0.5, 30, 5.0, 62, (62 / (1 - 5 / 42.0) - 20) / 10},
        {true, 0.5, 12, 5.0, 800 - 82, 800 - 82},                          // V = 81.67 + 0.5 -> 82
        {true, 0.0, 10, 5.0, 70, 5.0},                                     // no correction: A E + B
        {false, 0.0, 10, 5.3, 73, 5.3},                                    // 73 + 0.5 -> 73
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "positive " << c.positive << " w " << c.w << " IKrum " << c.ikrum
                                        << " E " << c.energy);
        Rig r(true);
        ASSERT_EQ(r.dev->setPolarityPositive(0, c.positive), 0);
        ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, 0, c.ikrum), 0);
        ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, c.w, 12.0, 20), 0);
        ASSERT_EQ(r.dev->setThreshold(0, c.energy, ZV_THLFLG_ENERGY), 0);
        EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 0), c.thl);
        EXPECT_EQ(r.writtenThl(0), c.thl);
        EXPECT_NEAR(r.dev->threshold(0, ZV_THLFLG_ENERGY), c.energyBack, 1e-9);
        EXPECT_NEAR(r.dev->threshold(-1, ZV_THLFLG_ENERGY), c.energyBack, 1e-9);
        EXPECT_EQ(r.dev->threshold(0, ZV_THLFLG_NONE), c.thl);
    }
}

TEST(Mpx2Thresholds, EnergyBeyondTheCountedDownRangeIsRefused)
{
    // Positive chip, IKrum 10 (f = 1 + 5/22): 100 keV gives V = 1252, and 800 - V is below 0.
    Rig r(true);
    ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, 0, 10), 0);
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0.5, 12.0, 20), 0);
    ASSERT_EQ(r.dev->setThreshold(0, 6.0, ZV_THLFLG_ENERGY), 0);
    r.hw.dacWrites.clear();
    EXPECT_EQ(r.dev->setThreshold(0, 100.0, ZV_THLFLG_ENERGY), -1005);
    EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 0), 702);
    EXPECT_TRUE(r.hw.dacWrites.empty());
}

TEST(Mpx2Thresholds, IkrumChangeOnTheDeviceRecomputesThl)
{
    // Positive chip at 6 keV with IKrum 10: THL 702, read back as 5.985 keV. IKrum 30
    // (f = 1 - 5/42): V = 79.85 x f + 0.5 -> 70, THL 730, read back as 70 / f = 79.46 -> 5.946.
    Rig r(true);
    ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, 0, 10), 0);
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0.5, 12.0, 20), 0);
    ASSERT_EQ(r.dev->setThreshold(0, 6.0, ZV_THLFLG_ENERGY), 0);
    ASSERT_EQ(r.dac(ZV_TPX_THLFINE, 0), 702);
    const double before = r.dev->threshold(0, ZV_THLFLG_ENERGY);
    r.hw.dacWrites.clear();
    ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, 0, 30), 0);
    EXPECT_EQ(r.dac(ZV_TPX_IKRUM, 0), 30);
    EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 0), 730);
    EXPECT_EQ(r.writtenThl(0), 730);
    EXPECT_EQ(r.hw.dacWrites.back().values[ZV_TPX_IKRUM], 30);
    EXPECT_NEAR(r.dev->threshold(0, ZV_THLFLG_ENERGY), (70 / (1 - 5 / 42.0) - 20) / 10, 1e-9);
    EXPECT_NEAR(r.dev->threshold(0, ZV_THLFLG_ENERGY), before, 0.05);

    // Without the correction IKrum is an ordinary DAC: THL stays.
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0.0, 12.0, 20), 0);
    ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, 0, 10), 0);
    EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 0), 730);
}

TEST(Mpx2Settings, CoeffAWithoutIkrumKeySwitchesTheCorrectionOff)
{
    // Both chips start with an active correction (IKrum coefficient 20). Chip 0's section
    // names A, B, W and T but no IKrum coefficient; chip 1's names none of them.
    Rig r(true, 2);
    for (int chip : {0, 1}) {
        ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX_IKRUM, chip, 10), 0);
        ASSERT_EQ(r.dev->setThresholdCalibCoeffs(chip, 10.0, 20.0, 0.5, 12.0, 20), 0);
        ASSERT_EQ(r.dev->setMinThresholdNoise(chip, 3.5), 0);
    }
    zv::SettingsMem store("");
    for (const char* chip : {"C0", "C1"})
        store.setInt(chip, "IKrum", 10);
    store.setDouble("C0", "ThresholdCalibCoeffA", 10.0);
    store.setDouble("C0", "ThresholdCalibCoeffB", 20.0);
    store.setDouble("C0", "ThresholdCalibCoeffW", 0.5);
    store.setDouble("C0", "ThresholdCalibCoeffT", 12.0);
    r.dev->loadConfigFromSettings(&store);

    double a = 0, b = 0, w = 0, t = 0;
    uint16_t ikrum = 99;
    ASSERT_EQ(r.dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &ikrum), 0);
    EXPECT_EQ(a, 10.0);
    EXPECT_EQ(b, 20.0);
    EXPECT_EQ(w, 0.5);
    EXPECT_EQ(t, 12.0);
    EXPECT_EQ(ikrum, 0);
    ASSERT_EQ(r.dev->thresholdCalibCoeffs(1, &a, &b, &w, &t, &ikrum), 0);
    EXPECT_EQ(ikrum, 20);

    // Chip 0 converts plainly (A E + B), chip 1 still counts down from 800 (V = 86).
    ASSERT_EQ(r.dev->setThreshold(0, 5.0, ZV_THLFLG_ENERGY), 0);
    ASSERT_EQ(r.dev->setThreshold(1, 5.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 0), 70);
    EXPECT_EQ(r.dac(ZV_TPX_THLFINE, 1), 714);

    // "MinThreshold" is missing too: the chip keeps its noise edge.
    double lo = -1, noise = -1, hi = -1;
    ASSERT_EQ(r.dev->thresholdRange(0, ZV_THLFLG_ENERGY, &lo, &noise, &hi), 0);
    EXPECT_EQ(noise, 3.5);
}

TEST(Mpx2Settings, MxrDefaultsFollowEachChipsPolarity)
{
    struct Case {
        bool positive0, positive1;
        int thh0, thhCoarse0, thh1, thhCoarse1;
    } cases[] = {
        {true, true, 1023, 15, 1023, 15},
        {true, false, 1023, 15, 0, 0},
        {false, true, 0, 0, 1023, 15},
        {false, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.positive0 << c.positive1);
        Rig r(false, 2);
        ASSERT_EQ(r.dev->setPolarityPositive(0, c.positive0), 0);
        ASSERT_EQ(r.dev->setPolarityPositive(1, c.positive1), 0);
        // The values made at initialisation (both chips positive) are the default only while
        // both chips are still positive.
        EXPECT_EQ(r.dev->hasDefaultConfig(), c.positive0 && c.positive1);
        ASSERT_EQ(r.dev->dacs()->setDefault(), 0);
        EXPECT_TRUE(r.dev->hasDefaultConfig());
        EXPECT_EQ(r.dac(8, 0), c.thh0);
        EXPECT_EQ(r.dac(9, 0), c.thhCoarse0);
        EXPECT_EQ(r.dac(8, 1), c.thh1);
        EXPECT_EQ(r.dac(9, 1), c.thhCoarse1);
        const auto& written = r.hw.dacWrites.back().values;
        ASSERT_EQ(written.size(), 30u);
        EXPECT_EQ(written[8], c.thh0);
        EXPECT_EQ(written[15 + 8], c.thh1);
        // Everything else is the same in both tables.
        for (unsigned i : {0u, 6u, 7u, 13u, 14u})
            EXPECT_EQ(r.dac(i, 0), r.dac(i, 1)) << i;
        EXPECT_EQ(r.dac(13, 1), 240);
    }
}

class Mpx2Mcf : public testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/zv_mpx2mcf_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/device.mcf";
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(Mpx2Mcf, TimepixClockComesFromInterfaceSection)
{
    Rig r(true);
    zv::SettingsMcf mcf(path.c_str());
    mcf.setDouble("Settings", "TimepixClock", 20.0);
    mcf.setDouble("Interface", "Timepix clock", 40.0);
    r.dev->loadConfigFromSettings(&mcf);
    EXPECT_DOUBLE_EQ(r.dev->timepixClock(), 40.0);
    EXPECT_DOUBLE_EQ(r.hw.clockSet, 40.0);

    // Without the MCF item the Settings clock applies; any other store ignores "Interface".
    zv::SettingsMcf settingsOnly(path.c_str());
    settingsOnly.setDouble("Settings", "TimepixClock", 20.0);
    r.dev->loadConfigFromSettings(&settingsOnly);
    EXPECT_DOUBLE_EQ(r.dev->timepixClock(), 20.0);
    zv::SettingsMem mem("");
    mem.setDouble("Settings", "TimepixClock", 30.0);
    mem.setDouble("Interface", "Timepix clock", 40.0);
    r.dev->loadConfigFromSettings(&mem);
    EXPECT_DOUBLE_EQ(r.dev->timepixClock(), 30.0);
}

TEST_F(Mpx2Mcf, SavingWritesTheMcfOnlyItems)
{
    struct Case {
        double delay;
        int wait;
    } cases[] = {{0.05, 50}, {0.0, 0}, {0.1239, 123}, {2.0, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        Rig r(true);
        ASSERT_EQ(r.dev->setAfterSetDacDelay(c.delay), 0);
        ASSERT_EQ(r.dev->setTimepixClock(33.0), 0);
        ASSERT_EQ(r.dev->setExtDac(6, 0, 1.25), 0);
        zv::SettingsMcf mcf(path.c_str());
        r.dev->saveConfigToSettings(&mcf);
        EXPECT_EQ(mcf.getInt("Interface", "DacSetWait", -99), c.wait);
        EXPECT_DOUBLE_EQ(mcf.getDouble("Interface", "Timepix clock", 0), 33.0);
        EXPECT_TRUE(mcf.itemExists("Interface", "HV"));
        // The file's external DAC items are fixed, whatever the device routes.
        EXPECT_EQ(mcf.getInt("Medipix", "Ext DAC Index", 5), -1);
        EXPECT_DOUBLE_EQ(mcf.getDouble("Medipix", "Ext DAC Value", 5.0), 0.0);
        EXPECT_EQ(mcf.getInt("Settings", "ExtDacCode", -1), 6);

        zv::SettingsMem mem("");
        r.dev->saveConfigToSettings(&mem);
        EXPECT_FALSE(mem.itemExists("Interface", "DacSetWait"));
        EXPECT_FALSE(mem.itemExists("Interface", "Timepix clock"));
        EXPECT_FALSE(mem.itemExists("Medipix", "Ext DAC Index"));
        EXPECT_DOUBLE_EQ(mem.getDouble("Settings", "AfterSetDacDelay", -1), c.delay);
    }
}

// A model store: thresholds 5 and 8 keV, energies 20 and 60 keV; chip c's measured values
// are the base values plus c.
void fillModelStore(zv::ISettings& store, uint32_t chips, int32_t iters)
{
    store.setInt("Settings", "calibType", ZV_DEVMPX2_CALIB_MODEL);
    store.setDouble("Settings", "calibthlo", 5);
    store.setDouble("Settings", "calibthhi", 8);
    store.setDouble("Settings", "calibelo", 20);
    store.setDouble("Settings", "calibehi", 60);
    store.setDouble("Settings", "calibbend", 0);
    store.setDouble("Settings", "calibrelax", 0.25);
    store.setInt("Settings", "calibiters", iters);
    const double base[4] = {10, 30, 6, 28};
    const char* keys[4] = {"calibltle", "caliblthe", "calibhtle", "calibhthe"};
    for (uint32_t c = 0; c < chips; ++c)
        for (int b = 0; b < 4; ++b) {
            std::vector<double> v(kPixels, base[b] + c);
            store.setBuffer(("C" + std::to_string(c)).c_str(), keys[b], v.data(), v.size() * sizeof(double));
        }
}

TEST(Mpx2ModelCalib, LoadedFromSettingsAndUsedForFrames)
{
    Rig r(true, 2);
    zv::SettingsMem store("");
    fillModelStore(store, 2, 40);
    ASSERT_EQ(r.dev->loadCalibDataFromSettings(&store), 0);
    EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_MODEL);

    std::vector<double> ltle(2 * kPixels), lthe(2 * kPixels), htle(2 * kPixels), hthe(2 * kPixels);
    zv::CalibDataModel m{};
    m.ltle = ltle.data();
    m.lthe = lthe.data();
    m.htle = htle.data();
    m.hthe = hthe.data();
    ASSERT_EQ(r.dev->calibrationDataModel(&m), 0);
    EXPECT_EQ(m.thlo, 5);
    EXPECT_EQ(m.thhi, 8);
    EXPECT_EQ(m.elo, 20);
    EXPECT_EQ(m.ehi, 60);
    EXPECT_EQ(m.relax, 0.25);
    EXPECT_EQ(m.iters, 40);
    EXPECT_EQ(ltle[7], 10);
    EXPECT_EQ(ltle[kPixels + 7], 11);
    EXPECT_EQ(hthe[2 * kPixels - 1], 29);

    // The derived model reproduces every chip's measurement.
    const zv::ModelCalibData& d = r.dev->modelCalibration();
    for (size_t k : {size_t(0), size_t(kPixels + 3)}) {
        const double add = k < size_t(kPixels) ? 0 : 1;
        EXPECT_NEAR(modelTot(d, k, 5, 20), 10 + add, 1e-9);
        EXPECT_NEAR(modelTot(d, k, 5, 60), 30 + add, 1e-9);
        EXPECT_NEAR(modelTot(d, k, 8, 20), 6 + add, 1e-9);
        EXPECT_NEAR(modelTot(d, k, 8, 60), 28 + add, 1e-9);
    }

    // At a threshold of 5 keV on both chips the measured ToT values invert to their energies.
    for (int chip : {0, 1})
        ASSERT_EQ(r.dev->setThresholdCalibCoeffs(chip, 10.0, 20.0, 0, 0, 0), 0);
    ASSERT_EQ(r.dev->setThreshold(-1, 5.0, ZV_THLFLG_ENERGY), 0);
    ASSERT_DOUBLE_EQ(r.dev->threshold(-1, ZV_THLFLG_ENERGY), 5.0);
    dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);
    zv::IMpxFrame* f = r.mgr.createFrame(512, 256, ZV_FRAMETYPE_I16);
    f->fillWithZeros();
    f->dataI16()[1] = 10;
    f->dataI16()[2] = 30;
    ASSERT_EQ(r.dev->calibrateFrame(f), 0);
    ASSERT_EQ(f->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_NEAR(f->dataDouble()[1], 20.0, 1e-6);
    EXPECT_NEAR(f->dataDouble()[2], 60.0, 1e-6);
    EXPECT_EQ(f->dataDouble()[0], 0.0);
    EXPECT_TRUE(f->hasMetaData("Calibrated"));
    f->destroy();
}

// A two-chip model whose four measured values are 99 in every pixel, before a load.
void setEarlierModel(Rig& r)
{
    std::vector<double> before(2 * kPixels, 99);
    zv::CalibDataModel old{1, 2, 3, 4, 0, 0, 1, before.data(), before.data(), before.data(), before.data()};
    ASSERT_EQ(r.dev->setCalibrationDataModel(&old), 0);
}

TEST(Mpx2ModelCalib, MissingItemOfSecondChipEndsTheReading)
{
    Rig r(true, 2);
    setEarlierModel(r);

    zv::SettingsMem partial("");
    fillModelStore(partial, 1, 10);
    // Chip 1 has every item but "calibltle".
    for (const char* key : {"caliblthe", "calibhtle", "calibhthe"}) {
        std::vector<double> v(kPixels, 50);
        partial.setBuffer("C1", key, v.data(), v.size() * sizeof(double));
    }
    EXPECT_EQ(r.dev->loadCalibDataFromSettings(&partial), ZV_ERR_METADATA_NOT_FOUND);
    EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_MODEL);
    const zv::ModelCalibData& d = r.dev->modelCalibration();
    EXPECT_EQ(d.thlo, 5);
    EXPECT_EQ(d.iters, 10);
    EXPECT_EQ(d.ltle[0], 10);
    EXPECT_EQ(d.ltle[kPixels], 99);
    // The other items of the failing chip were still read.
    EXPECT_EQ(d.lthe[kPixels], 50);
    // The coefficients were derived from what is there.
    EXPECT_NEAR(modelTot(d, 0, 8, 60), 28, 1e-9);
    EXPECT_NEAR(modelTot(d, kPixels, 5, 20), 99, 1e-9);
}

TEST(Mpx2ModelCalib, SettingsRoundTrip)
{
    Rig r(true, 2);
    zv::SettingsMem store("");
    fillModelStore(store, 2, 7);
    ASSERT_EQ(r.dev->loadCalibDataFromSettings(&store), 0);
    zv::SettingsMem saved("");
    r.dev->saveConfigToSettings(&saved);
    EXPECT_EQ(saved.getInt("Settings", "calibType", 0), ZV_DEVMPX2_CALIB_MODEL);
    EXPECT_EQ(saved.getInt("Settings", "calibiters", 0), 7);
    EXPECT_FALSE(saved.itemExists("C0", "caliba"));

    Rig other(true, 2);
    ASSERT_EQ(other.dev->loadCalibDataFromSettings(&saved), 0);
    const zv::ModelCalibData& a = r.dev->modelCalibration();
    const zv::ModelCalibData& b = other.dev->modelCalibration();
    EXPECT_EQ(b.relax, 0.25);
    EXPECT_EQ(a.htle, b.htle);
    EXPECT_EQ(a.coefE, b.coefE);
    EXPECT_EQ(a.coefConst, b.coefConst);
}

TEST(Mpx2ModelCalib, EqualEnergiesGiveNoEnergyDependence)
{
    // With elo = ehi the measurement cannot tell energies apart: the energy terms of the model
    // divide by ehi - elo = 0. The data are kept all the same, and a calibrated frame shows
    // non-numbers in the counted pixels instead of made-up energies.
    Rig r(true);
    std::vector<double> ltle(kPixels, 10), lthe(kPixels, 30), htle(kPixels, 6), hthe(kPixels, 28);
    zv::CalibDataModel m{5, 8, 40, 40, 0, 0, 5, ltle.data(), lthe.data(), htle.data(), hthe.data()};
    ASSERT_EQ(r.dev->setCalibrationDataModel(&m), 0);
    EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_MODEL);
    const zv::ModelCalibData& d = r.dev->modelCalibration();
    EXPECT_FALSE(std::isfinite(d.coefLogLog[0]));
    EXPECT_FALSE(std::isfinite(d.coefE[0]));
    EXPECT_EQ(d.ltle[0], 10);
    EXPECT_EQ(d.hthe[kPixels - 1], 28);

    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0, 0, 0), 0);
    ASSERT_EQ(r.dev->setThreshold(0, 5.0, ZV_THLFLG_ENERGY), 0);
    dynamic_cast<zv::IMpx2TpxPixCfg*>(r.dev->pixCfg())->setModeAll(1);
    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
    f->fillWithZeros();
    f->dataI16()[5] = 12;
    ASSERT_EQ(r.dev->calibrateFrame(f), 0);
    EXPECT_FALSE(std::isfinite(f->dataDouble()[5]));
    EXPECT_EQ(f->dataDouble()[6], 0.0);
    f->destroy();
}

TEST(Mpx2AbctCalib, ChipOutsideTheDeviceIsRefusedWithoutEffect)
{
    Rig r(true, 2);
    std::vector<double> a(kPixels, 1), b(kPixels, 2), c(kPixels, 3), t(kPixels, 4);
    for (int chip : {-1, -7, 2, 3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(chip);
        EXPECT_EQ(r.dev->setCalibrationDataAbct(chip, a.data(), b.data(), c.data(), t.data()), -1005);
        EXPECT_EQ(r.lastError(), "Invalid chip index (" + std::to_string(chip) + ", chipCount: 2)");
        EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_NONE);
        EXPECT_FALSE(r.dev->hasCalibration());
    }
    // Nothing was created by the refused calls.
    EXPECT_EQ(r.dev->calibrationDataAbct(0, a.data(), b.data(), c.data(), t.data()), -1005);
    EXPECT_EQ(r.lastError(), "No calibration loaded.");

    ASSERT_EQ(r.dev->setCalibrationDataAbct(1, a.data(), b.data(), c.data(), t.data()), 0);
    std::vector<double> a2(kPixels, -5), b2(kPixels, -5), c2(kPixels, -5), t2(kPixels, -5);
    for (int chip : {-1, 2, INT_MAX}) {
        SCOPED_TRACE(chip);
        EXPECT_EQ(r.dev->calibrationDataAbct(chip, a2.data(), b2.data(), c2.data(), t2.data()), -1005);
        EXPECT_EQ(a2[0], -5);
        EXPECT_EQ(t2[kPixels - 1], -5);
    }
    // The chip that was set holds its matrices, the other one zeros.
    ASSERT_EQ(r.dev->calibrationDataAbct(1, a2.data(), b2.data(), c2.data(), t2.data()), 0);
    EXPECT_EQ(a2[kPixels - 1], 1);
    EXPECT_EQ(t2[0], 4);
    ASSERT_EQ(r.dev->calibrationDataAbct(0, a2.data(), b2.data(), c2.data(), t2.data()), 0);
    EXPECT_EQ(a2[0], 0);
    EXPECT_EQ(c2[kPixels - 1], 0);
}

} // namespace

namespace {

TEST(Mpx2Settings, IkrumCoefficientIsHandedBackWithinSixteenBits)
{
    struct Case {
        double stored;
        uint16_t expected;
    } cases[] = {{123.7, 123}, {65535, 65535}, {70000, 65535}, {1e300, 65535}, {-5, 0}, {NAN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Rig r(true);
        zv::SettingsMem store("");
        store.setDouble("C0", "ThresholdCalibCoeffA", 10.0);
        store.setDouble("C0", "ThresholdCalibCoeffIkrum", c.stored);
        r.dev->loadConfigFromSettings(&store);
        uint16_t ikrum = 7;
        ASSERT_EQ(r.dev->thresholdCalibCoeffs(0, nullptr, nullptr, nullptr, nullptr, &ikrum), 0);
        EXPECT_EQ(ikrum, c.expected);
        // A refused chip leaves the caller's variable alone.
        ikrum = 7;
        EXPECT_EQ(r.dev->thresholdCalibCoeffs(1, nullptr, nullptr, nullptr, nullptr, &ikrum), -1005);
        EXPECT_EQ(ikrum, 7);
    }
}

// Two-chip ABCT items in a memory store, but those named in skipped ("section/key"): matrix
// k of chip c holds 10 * k + c + 1.
void fillAbctStore(zv::SettingsMem& store, const std::vector<std::string>& skipped)
{
    const char* keys[4] = {"caliba", "calibb", "calibc", "calibt"};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k) {
            const std::string name = "C" + std::to_string(c) + "/" + keys[k];
            if (std::find(skipped.begin(), skipped.end(), name) != skipped.end())
                continue;
            std::vector<double> v(kPixels, 10 * k + c + 1);
            store.setBuffer(("C" + std::to_string(c)).c_str(), keys[k], v.data(), v.size() * sizeof(double));
        }
    store.setInt("Settings", "calibType", ZV_DEVMPX2_CALIB_ABCT);
}

TEST(Mpx2AbctCalib, LoadFromSettingsAcceptsOnlyWholeMatrices)
{
    const std::string kept = "an earlier error";
    struct Case {
        const char* name;
        std::vector<std::string> removed; // "section/key"
        std::string shortItem;            // "section/key" stored with 100 values
        int expected;
        std::string message; // empty: nothing logged
    } cases[] = {
        {"complete", {}, "", 0, ""},
        {"one chip lacks caliba", {"C1/caliba"}, "", ZV_ERR_METADATA_NOT_FOUND, ""},
        {"both chips lack caliba", {"C0/caliba", "C1/caliba"}, "", 2 * ZV_ERR_METADATA_NOT_FOUND,
         "Cannot load calibration matrixes: Item C1/caliba not found"},
        {"short calibc", {}, "C1/calibc", ZV_ERR_INVALID_ARG,
         "Cannot load calibration matrixes: calibc of C1 holds 800 bytes instead of 524288"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(true, 2);
        zv::SettingsMem store("");
        fillAbctStore(store, c.removed);
        if (!c.shortItem.empty()) {
            const size_t slash = c.shortItem.find('/');
            std::vector<double> few(100, 5.0);
            store.setBuffer(c.shortItem.substr(0, slash).c_str(), c.shortItem.substr(slash + 1).c_str(), few.data(),
                            few.size() * sizeof(double));
        }
        r.dev->logError(-1, "%s", kept.c_str());
        EXPECT_EQ(r.dev->loadCalibDataFromSettings(&store), c.expected);
        EXPECT_EQ(r.lastError(), c.message.empty() ? kept : c.message);

        std::vector<double> a(kPixels, -1), b(kPixels, -1), cc(kPixels, -1), t(kPixels, -1);
        const int read = r.dev->calibrationDataAbct(1, a.data(), b.data(), cc.data(), t.data());
        if (c.expected == 0) {
            EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_ABCT);
            ASSERT_EQ(read, 0);
            EXPECT_EQ(a[kPixels - 1], 2);
            EXPECT_EQ(cc[0], 22);
            EXPECT_EQ(t[kPixels - 1], 32);
        } else {
            // Matrices that could not be read whole are no calibration.
            EXPECT_EQ(r.dev->calibrationType(), ZV_DEVMPX2_CALIB_NONE);
            EXPECT_EQ(read, ZV_ERR_INVALID_ARG);
            EXPECT_EQ(r.lastError(), "No calibration loaded.");
        }
    }
}

TEST(Mpx2ModelCalib, ShortItemLeavesItsChipBlockAsItWas)
{
    Rig r(true, 2);
    setEarlierModel(r);

    zv::SettingsMem store("");
    fillModelStore(store, 2, 10);
    std::vector<double> few(10, 1.0);
    store.setBuffer("C1", "calibhtle", few.data(), few.size() * sizeof(double));
    EXPECT_EQ(r.dev->loadCalibDataFromSettings(&store), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(r.lastError(), "Invalid calibration item size (calibhtle of C1 holds 80 bytes instead of 524288)");
    const zv::ModelCalibData& d = r.dev->modelCalibration();
    EXPECT_EQ(d.htle[kPixels], 99);
    EXPECT_EQ(d.htle[2 * kPixels - 1], 99);
    // Chip 0 and the other items of chip 1 were read.
    EXPECT_EQ(d.htle[0], 6);
    EXPECT_EQ(d.hthe[kPixels], 29);
}

} // namespace
