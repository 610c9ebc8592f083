// The spectral-imaging view's form per device family, its settings and the preparation of the
// accumulated data.
#include <QFile>

#include <filesystem>

#include "huescanfixture.h"
#include "zv/IDevMpx.h"

using namespace hstest;
using PluginAssaykit::ViewHuescan;

// Opens the spectral-imaging view for one device type after another and checks its widgets and
// members directly. The form is the input: prepareData() reads the range and step from it, works
// out the bin count and sizes the buffers, or refuses and writes the reason to the status text.
// Destroying the view writes the form to the device's settings store and the next open() reads it
// back, so the tests on settings depend on that order.
TEST_F(HuescanView, NewTimepix3ViewShowsDefaultsAndItsFamilyControls)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    auto* ui = v->ui;
    EXPECT_EQ(ui->edFrom->text(), "0");
    EXPECT_EQ(ui->edTo->text(), "5000");
    EXPECT_EQ(ui->edStep->text(), "10");
    EXPECT_EQ(ui->edAcqTime->text(), "0.1");
    EXPECT_EQ(ui->edMeasTime->text(), "10");
    EXPECT_EQ(ui->sbZoom->value(), 1);
    EXPECT_TRUE(ui->chbOnline->isChecked());
    EXPECT_FALSE(ui->chbSaveToFile->isChecked());
    EXPECT_FALSE(ui->chbMaskNoisy->isChecked());
    EXPECT_FALSE(ui->chbXRF->isChecked());
    EXPECT_TRUE(ui->chbCorrection->isChecked());
    // The correction box is ticked though hidden, so its state must be read apart from its
    // visibility. isHidden() reports an explicit hide and works even when the window itself is not
    // on screen.
    EXPECT_TRUE(ui->chbCorrection->isHidden());
    EXPECT_FALSE(ui->sbZoom->isEnabled());
    EXPECT_FALSE(ui->edAcqTime->isEnabled());
    EXPECT_FALSE(ui->chbOnline->isHidden());
    EXPECT_FALSE(ui->chbMaskNoisy->isHidden());
    EXPECT_TRUE(ui->btStartStop->isEnabled());
    EXPECT_FALSE(ui->btSaveDataFrames->isEnabled());
    EXPECT_FALSE(ui->btSaveDataSpectrum->isEnabled());
    EXPECT_TRUE(v->mIsTpx3);
    EXPECT_EQ(v->mDev, deviceOfType(ZV_DEVTYPE_TPX3));
    EXPECT_EQ(v->windowTitle(), QString::fromStdString("Spectra Imaging (" + v->mDev->fullName() + ")"));
    EXPECT_EQ(v->objectName(), "PluginAssaykit__ViewHuescan");
    EXPECT_EQ(ui->sbEnergy->minimum(), 0);
    EXPECT_EQ(ui->sbEnergy->maximum(), 5000);
    EXPECT_EQ(v->mClusterFinder, &v->mFinderI16);
    // Opening a view allocates no spectra; the buffer gets its size in prepareData().
    EXPECT_EQ(v->mSpectra.size, 0u);
    // The members' processing defaults.
    EXPECT_EQ(v->mBinCount, 500);
    EXPECT_EQ(v->mXrfMinVol, 18);
    EXPECT_EQ(v->mXrfMaxVol, 32);
    EXPECT_EQ(v->mXrfDist, 50);
    EXPECT_EQ(v->mXrfToaDiff, 80);
    EXPECT_EQ(v->mFrameToaDiff, 500);
    EXPECT_EQ(v->mMaskNoisyFactor, 10);
    EXPECT_EQ(v->mMaxHitRate, 1e7);
    EXPECT_EQ(v->mMaxClusterSize, 0u);
    EXPECT_EQ(v->mMinClusterSize, 0u);
    EXPECT_EQ(ui->pltPlot->labelTitle->text, "Energy Spectrum");
    EXPECT_TRUE(ui->pltPlot->labelTitle->visible);
    EXPECT_EQ(ui->pltPlot->labelBottom->text, "Energy [keV]");
    EXPECT_EQ(ui->pltPlot->labelLeft->text, "Counts [-]");
    // A one-chip device: the map is the identity.
    ASSERT_EQ(v->mLayoutIndexMap.size(), 65536u);
    // 65536 is 256 x 256 pixels; the first and last entries stand for the whole identity map.
    EXPECT_EQ(v->mLayoutIndexMap[0], 0u);
    EXPECT_EQ(v->mLayoutIndexMap[65535], 65535u);
}

TEST_F(HuescanView, FrameDeviceHidesTimepix3BoxesAndDataDeviceHasNoDevice)
{
    for (int type : {ZV_DEVTYPE_TPX2, ZV_DEVTYPE_MPX2}) {
        SCOPED_TRACE(type);
        ViewHuescan* v = open(type);
        EXPECT_TRUE(v->ui->chbOnline->isHidden());
        EXPECT_TRUE(v->ui->chbMaskNoisy->isHidden());
        EXPECT_TRUE(v->ui->edAcqTime->isEnabled());
        EXPECT_FALSE(v->mIsTpx3);
        EXPECT_TRUE(v->ui->btStartStop->isEnabled());
        EXPECT_EQ(v->mLayoutIndexMap.size(), 65536u);
    }
    ViewHuescan* v = nullptr;

    // Without a device there is nothing to start and no chip layout to map, so the view must cope
    // with a null mDev.
    v = open(ZV_DEVTYPE_DATADEV);
    EXPECT_EQ(v->mDev, nullptr);
    EXPECT_FALSE(v->ui->btStartStop->isEnabled());
    EXPECT_TRUE(v->mLayoutIndexMap.empty());
}

TEST_F(HuescanView, SettingsKeepFromAndToAsIntegersAcrossViews)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // The fractions tell truncation from rounding: 300.9 comes back as 300, not 301. The step
    // keeps its fraction, 2.5.
    v->ui->edFrom->setText("12.7");
    v->ui->edTo->setText("300.9");
    v->ui->edStep->setText("2.5");
    v->ui->sbZoom->setValue(3);
    v->ui->chbXRF->setChecked(true);
    // These two are set on the members, not through widgets, and must survive the reopening as
    // well.
    v->mXrfRemove = true;
    v->mMaxClusterSize = 7;
    view.reset();   // saves
    v = open(ZV_DEVTYPE_TPX3);
    EXPECT_EQ(v->ui->edFrom->text(), "12");
    EXPECT_EQ(v->ui->edTo->text(), "300");
    EXPECT_EQ(v->ui->edStep->text(), "2.5");
    EXPECT_EQ(v->ui->sbZoom->value(), 3);
    EXPECT_TRUE(v->ui->chbXRF->isChecked());
    EXPECT_TRUE(v->mXrfRemove);
    EXPECT_EQ(v->mMaxClusterSize, 7u);
    // The store is the device's "assaykit_si" file in the configurations folder.
    bool found = false;
    // rfind() with position 0 can match only at the start of the name, so this is a prefix test;
    // one matching file is enough.
    for (const auto& entry : std::filesystem::directory_iterator(configsDir()))
        found |= entry.path().filename().string().rfind("assaykit_si_", 0) == 0;
    EXPECT_TRUE(found);
}

TEST_F(HuescanView, WithoutSettingsStoreTheDefaultsHoldAndNothingIsSaved)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    v->mSettings->destroy();
    // The pointer is cleared along with the store, because loading, saving and the view's
    // destruction below must find null, not a destroyed object.
    v->mSettings = nullptr;
    v->ui->edFrom->setText("40");
    v->loadFromSettings();
    v->saveToSettings();
    EXPECT_EQ(v->ui->edFrom->text(), "40");
    // Closing the view has no store to write to, so the 40 is lost and the next view starts from
    // the default 0.
    view.reset();
    v = open(ZV_DEVTYPE_TPX3);
    EXPECT_EQ(v->ui->edFrom->text(), "0");
}

TEST_F(HuescanView, PrepareDataCountsBinsAndZeroesTheBuffers)
{
    // A partial last bin counts as a whole one: 5000 / 3 = 1666.67 gives 1667 bins and 10 / 6 =
    // 1.67 gives 2. From 12.7 to 100 in steps of 1 gives 88.
    struct Case {
        const char* from;
        const char* to;
        const char* step;
        int bins;
    } cases[] = {{"0", "5000", "10", 500}, {"0", "5000", "3", 1667}, {"12.7", "100", "1", 88}, {"0", "10", "6", 2}};
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to + " step " + c.step);
        v->ui->edFrom->setText(c.from);
        v->ui->edTo->setText(c.to);
        v->ui->edStep->setText(c.step);
        ASSERT_TRUE(v->prepareData());
        EXPECT_EQ(v->mBinCount, c.bins);
        // One counter per bin and pixel, so the size grows with both; the sum frame and display
        // buffer hold 16 values per pixel whatever the binning.
        EXPECT_EQ(v->mSpectra.size, uint64_t(c.bins) * 65536u);
        EXPECT_EQ(v->mGlobalSpectrum.size, uint64_t(c.bins));
        EXPECT_EQ(v->mSumFrame.size, 65536u * 16u);
        EXPECT_EQ(v->mTotalPerPixel.size, 65536u);
        EXPECT_EQ(v->mDisplayBuf.size, 65536u * 16u);
        // The slider counts bins from 0, hence the maximum of bins - 1, while the spin box holds
        // energies.
        EXPECT_EQ(v->ui->slEnergy->maximum(), c.bins - 1);
        EXPECT_EQ(v->ui->sbEnergy->maximum(), v->mEnergyTo);
        EXPECT_EQ(v->ui->sbEnergy->minimum(), v->mEnergyFrom);
        // Leaves marks in the buffers. Those of the last case, 2 bins, must be gone after the
        // repeated preparation below, which uses the same form and so the same sizes.
        v->mSpectra.data[v->mSpectra.size - 1] = 5;
        v->mSumFrame.data[3] = 2;
    }
    // A second preparation starts from zero.
    ASSERT_TRUE(v->prepareData());
    EXPECT_EQ(v->mSpectra.data[v->mSpectra.size - 1], 0u);
    EXPECT_EQ(v->mSumFrame.data[3], 0u);
    EXPECT_EQ(v->mEnergyFrom, 0);
    EXPECT_EQ(v->mEnergyTo, 10);
}

TEST_F(HuescanView, PrepareDataRefusesMeaninglessRangesAndKeepsTheData)
{
    // The last field is a word the status must contain. 5000 / 0.000001 is 5e9 bins, more than a
    // 32-bit int holds; 5000 / 0.0005 is 1e7 bins, which fits, but times 65536 pixels it is
    // refused for memory.
    struct Case {
        const char* from;
        const char* to;
        const char* step;
        const char* says;
    } cases[] = {
        {"0", "5000", "0", "step"},          {"0", "5000", "-5", "step"},  {"100", "100", "10", "range"},
        {"200", "100", "10", "range"},       {"0", "10", "50", "binning"}, {"0", "5000", "0.000001", "bins"},
        {"0", "5000", "0.00000000001", "bins"}, {"0", "1e12", "1", "bounds"},
        {"0", "5000", "0.0005", "memory"},
    };
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    ASSERT_TRUE(v->prepareData());
    // A mark in the valid data: a refusal has to come before any buffer is cleared or resized, or
    // this 9 would be lost.
    v->mSpectra.data[7] = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to + " step " + c.step);
        v->ui->edFrom->setText(c.from);
        v->ui->edTo->setText(c.to);
        v->ui->edStep->setText(c.step);
        // Empties the status so that a message left by the previous case cannot satisfy the check.
        v->onStatusText(QString());
        EXPECT_FALSE(v->prepareData());
        EXPECT_TRUE(v->statusText().contains(c.says, Qt::CaseInsensitive)) << v->statusText().toStdString();
        EXPECT_EQ(v->mBinCount, 500);
        EXPECT_EQ(v->mSpectra.size, 500u * 65536u);
        EXPECT_EQ(v->mSpectra.data[7], 9u);
        EXPECT_EQ(v->mEnergyStep, 10);
    }
}

TEST_F(HuescanView, SetParametersFillsTheFormForTheNextRun)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // The third argument is a number of bins, not a step: (100 - 0) / 50 puts 2 into the step
    // field. The fourth is the zoom.
    v->setParameters(0, 100, 50, 2, false);
    EXPECT_EQ(v->ui->edFrom->text(), "0");
    EXPECT_EQ(v->ui->edTo->text(), "100");
    EXPECT_EQ(v->ui->edStep->text(), "2");
    EXPECT_EQ(v->ui->sbZoom->value(), 2);
    EXPECT_FALSE(v->ui->chbCorrection->isChecked());
    EXPECT_EQ(v->mBinCount, 500);   // not before the next preparation
    // Only now is the form read, and 100 / 2 gives the 50 bins asked for.
    ASSERT_TRUE(v->prepareData());
    EXPECT_EQ(v->mBinCount, 50);
    // Like setParameters(), this setter acts through the form, by ticking the box.
    v->setMaskNoisyPixels(true);
    EXPECT_TRUE(v->ui->chbMaskNoisy->isChecked());
}
