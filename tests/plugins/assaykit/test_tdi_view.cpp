// The TDI panel's scan window and the TDI window on the simulated row board: blocks and the
// scroll bar, the range, the mask table, the corrected image, the region tooltips and a scan
// from the Start button.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "devicejobs.h"
#include "huescanhost.h"
#include "qmpximage.h"
#include "qtdimpxframepanel.h"
#include "runbook.h"
#include "tdimgr.h"
#include "ui_viewtdi.h"
#include "viewtdi.h"

using PluginAssaykit::TDIImage;
using PluginAssaykit::ViewTdi;

namespace {

// Gives every pixel the same value, so that a single element read back from the panel tells which
// block it came from.
std::vector<double> block(unsigned width, unsigned height, double value)
{
    return std::vector<double>(size_t(width) * height, value);
}

} // namespace

// Block b holds b + 1 throughout, so the value 3 marks block 2. With 12 blocks and 10 visible the
// first visible index is 12 - 10 = 2, which is also the slider's maximum.
TEST(TdiPanel, WindowFollowsTheScanAndTheSliderClamps)
{
    QTDIMpxFramePanel panel;
    panel.mVisibleCount = 10;
    for (int b = 0; b < 12; ++b) {
        std::vector<double> values = block(4, 3, b + 1);
        // The vector dies at the end of each pass, yet the pixels are checked after the loop: the
        // panel has to keep its own copy.
        panel.addData(values.data(), 4, 3, true);
    }
    EXPECT_EQ(panel.mFirstVisible, 2);
    EXPECT_EQ(panel.mSlider->maximum(), 2);
    EXPECT_EQ(panel.mSlider->value(), 2);
    EXPECT_FALSE(panel.mSlider->isHidden());
    // The pointer is taken once and read again after the window has moved, so the test also relies
    // on the frame refilling this same image object.
    const QMpxImage* image = panel.mFrame->image;
    ASSERT_EQ(image->dataWidth, 4u);
    ASSERT_EQ(image->dataHeight, 30u);
    EXPECT_EQ(image->data[0], 3.0);           // block 2 first
    EXPECT_EQ(image->data[4 * 30 - 1], 12.0); // block 11 last
    // The extremes cover the displayed window only: blocks 0 and 1, with the values 1 and 2, are
    // out of view and do not lower the minimum.
    EXPECT_EQ(panel.mDataMin, 3.0);
    EXPECT_EQ(panel.mDataMax, 12.0);

    panel.setVisibleFrameIndex(100);
    EXPECT_EQ(panel.mFirstVisible, 2);
    panel.setVisibleFrameIndex(-3);
    EXPECT_EQ(panel.mFirstVisible, 0);
    EXPECT_EQ(image->data[0], 1.0);
    panel.mSlider->setValue(1);
    EXPECT_EQ(panel.mFirstVisible, 1);

    // A block of another size never reads past its own values.
    std::vector<double> small = block(2, 2, 99);
    panel.addData(small.data(), 2, 2, true);
    std::vector<double> again = block(4, 3, 7);
    panel.addData(again.data(), 4, 3, true);
    // There are 14 blocks by now, so the window follows to 14 - 10 = 4, although the slider had
    // been put on 1 before.
    EXPECT_EQ(panel.mFirstVisible, 4);
}

// Three blocks of 2 rows fill 6 of the window's 20 rows. The other rows stay 0 and count for the
// minimum, which is why the nonzero minimum is checked separately.
TEST(TdiPanel, FewBlocksLeaveZerosAndClearKeepsThePlace)
{
    QTDIMpxFramePanel panel;
    panel.mVisibleCount = 10;
    for (int b = 0; b < 3; ++b) {
        std::vector<double> values = block(2, 2, 5);
        panel.addData(values.data(), 2, 2, true);
    }
    EXPECT_TRUE(panel.mSlider->isHidden());
    EXPECT_LE(panel.mDataMin, 0.0);
    EXPECT_EQ(panel.mDataMinNonZero, 5.0);
    panel.clear();
    EXPECT_TRUE(panel.mBlocks.isEmpty());
}

TEST(TdiPanel, RangeWithoutSignalStillReachesTheFrameThroughTheEdits)
{
    QTDIMpxFramePanel panel;
    QSignalSpy spy(&panel, &QMpxFramePanel::rangeChanged);
    // The spy is connected first, so it counts what this call emits. Passing false as the last
    // argument does not keep rangeChanged quiet: it arrives exactly once with both limits.
    panel.setMinMax(0, 256, false);
    EXPECT_EQ(panel.mMinEdit->text(), "0");
    EXPECT_EQ(panel.mMaxEdit->text(), "256");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toDouble(), 0.0);
    EXPECT_EQ(spy.at(0).at(1).toDouble(), 256.0);
    EXPECT_EQ(panel.mAutoRangeActions.size(), 7);
    EXPECT_EQ(panel.mAutoRangeActions[3]->text(), "0.001 - 0.999 Fractile");

    std::vector<double> values{1, 2, 3, 4};
    // The automatic range is chosen before there is data, so the limits have to be worked out when
    // the block arrives. They come to 0 and 4, not 1 and 4, as the empty rows belong to the
    // window.
    panel.setAutoRange(1);
    panel.addData(values.data(), 2, 2, true);
    EXPECT_EQ(panel.mMin, 0.0); // the window's zeros
    EXPECT_EQ(panel.mMax, 4.0);
}

// Members are destroyed in reverse order, so the runbook, whose address the view gets, outlives
// the view even without TearDown.
class TdiWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so the tests use view without a
        // null check; TearDown still runs and resets an empty pointer without effect.
        zv::IDev* device = hstest::deviceNamed("SimTdi");
        ASSERT_NE(device, nullptr);
        view = std::make_unique<ViewTdi>(nullptr, hstest::core(), &runbook, device);
        dir = hstest::freshDir();
    }
    void TearDown() override { view.reset(); }
    // Makes a one-row mask with the same value in each pixel. The caller owns the result; the
    // tests pass it straight to mgr->masks, a list of raw pointers.
    TDIImage* mask(uint32_t width, double value, double thickness)
    {
        auto* m = new TDIImage;
        m->width = width;
        m->height = 1;
        m->data.resize(width);
        std::fill(m->data.data, m->data.data + width, value);
        m->startTimes.resize(1);
        m->startTimes.data[0] = 0;
        m->acqTimes.resize(1);
        m->acqTimes.data[0] = 1;
        m->thickness = thickness;
        m->frameTime = 0.5;
        m->totalTime = 3;
        m->processed = true;
        return m;
    }

    PluginAssaykit::Runbook runbook;
    std::unique_ptr<ViewTdi> view;
    std::string dir;
};

TEST_F(TdiWindow, OpensWithTheBoardsEncoderCountAndItsTitle)
{
    EXPECT_TRUE(view->windowTitle().startsWith("TDI Measurement (SimTdi")) << view->windowTitle().toStdString();
    EXPECT_EQ(view->ui->edFrameTime->text(), "1");
    EXPECT_EQ(view->ui->edTotalTime->text(), "6");
    EXPECT_EQ(view->ui->edEncoderCount->text(), QString::number(view->mgr->encoderCountPerRow(), 'g', 6));
    EXPECT_EQ(view->ui->mpxFramePanel->mVisibleCount, 10);
    EXPECT_EQ(view->timeLabel->text(), "Time: 0:00:00.0");
    EXPECT_EQ(view->acqLabel->text(), "Acq: 0/0");
    EXPECT_EQ(view->ui->btMeasure->text(), "Start");
}

TEST_F(TdiWindow, TooltipsGiveSnrInTheReferenceAndCnrInLaterRectangles)
{
    // Tooltips read the panel's displayed window: 2 columns x 10 blocks of 2 rows.
    std::vector<double> values{1, 3, 1, 3};
    view->ui->mpxFramePanel->addData(values.data(), 2, 2, true);
    EXPECT_EQ(view->onFrameTooltip(0, 0, 1), QString());
    // The first rectangle is the reference: 1, 3, 1, 3 give mean 2 and deviation 1, so SNR 2. The
    // second covers column 1, rows 0 to 3, that is 3, 3 and two zeros from below the block.
    view->onSelectionRectsChanged({QRect(0, 0, 2, 2), QRect(1, 0, 1, 4)});
    const QString snr = view->onFrameTooltip(0, 0, 1);
    EXPECT_TRUE(snr.endsWith("SNR: 2")) << snr.toStdString();
    EXPECT_TRUE(snr.startsWith("[0,0]=1\nMin, Max: 1, 3\nCount, Total: 4, 8\nMean: 2 ± 1")) << snr.toStdString();
    // Point 1,1 lies in both rectangles, and the later one decides: the text has a CNR.
    const QString cnr = view->onFrameTooltip(1, 1, 3);
    EXPECT_TRUE(cnr.contains("CNR: ")) << cnr.toStdString();
    EXPECT_EQ(view->onFrameTooltip(1, 7, 0), QString());

    // A rectangle reaching past the matrix counts its whole area; zeros give zeros.
    const double m[] = {2, 2, 2, 2};
    // The sum 8 is divided by 4 x 2 = 8, giving 1; dividing by the four pixels that exist would
    // give 2.
    ViewTdi::Stats s = ViewTdi::calcStats(m, 2, 2, QRect(0, 0, 4, 2));
    EXPECT_EQ(s.sum, 8.0);
    EXPECT_EQ(s.mean, 1.0);
    const double z[] = {0, 0, 0, 0};
    s = ViewTdi::calcStats(z, 2, 2, QRect(0, 0, 2, 2));
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 0.0);
    EXPECT_EQ(s.count, 0u);
}

TEST_F(TdiWindow, MaskTableRowsFollowTheMaskList)
{
    view->on_btBHAdd_clicked();
    ASSERT_EQ(view->ui->twBHs->rowCount(), 1);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(view->ui->twBHs->item(0, c)->text(), "1");
    // The user data of column 0 is the row's index in mgr->masks; -1 stands for a row that has no
    // mask yet.
    EXPECT_EQ(view->ui->twBHs->item(0, 0)->data(Qt::UserRole).toInt(), -1);

    view->mgr->masks.append(mask(2, 5, 0));
    view->mgr->masks.append(mask(2, 4, 1));
    view->mgr->masks.append(mask(2, 3, 2));
    const std::string file = dir + "/bh.h5";
    ASSERT_TRUE(view->saveBHTo(QString::fromStdString(file)));
    // The list holds raw pointers, so the masks are deleted first and the list is then cleared;
    // otherwise it would keep dangling pointers when the file is read.
    qDeleteAll(view->mgr->masks);
    view->mgr->masks.clear();
    view->openBHFrom(QString::fromStdString(file));
    ASSERT_EQ(view->ui->twBHs->rowCount(), 3);
    EXPECT_EQ(view->ui->twBHs->item(2, 2)->text(), "2");
    EXPECT_EQ(view->ui->twBHs->item(1, 0)->text(), "0.5");
    EXPECT_EQ(view->ui->twBHs->item(1, 3)->text(), "1");

    // Removing the row of mask 0 moves the other rows' indexes down.
    view->ui->twBHs->selectRow(0);
    view->on_btBHRemove_clicked();
    ASSERT_EQ(view->ui->twBHs->rowCount(), 2);
    EXPECT_EQ(view->ui->twBHs->item(0, 0)->data(Qt::UserRole).toInt(), 0);
    EXPECT_EQ(view->ui->twBHs->item(1, 0)->data(Qt::UserRole).toInt(), 1);
    EXPECT_EQ(view->mgr->masks.size(), 2);

    // A row that has its mask is not measured again.
    view->ui->twBHs->selectRow(0);
    view->on_btBHMeas_clicked();
    EXPECT_FALSE(view->bhMode);
    EXPECT_EQ(view->mgr->masks.size(), 2);
}

TEST_F(TdiWindow, ApplyBhShowsTheCorrectedImageOrTheMissingCalibration)
{
    TDIImage& image = view->mgr->measImage;
    image.width = 2;
    image.height = 300; // one full block and a partial one
    image.data.resize(600);
    std::fill(image.data.data, image.data.data + 600, std::exp(4.0));
    image.startTimes.resize(300);
    image.acqTimes.resize(300);
    std::fill(image.startTimes.data, image.startTimes.data + 300, 0.0);
    std::fill(image.acqTimes.data, image.acqTimes.data + 300, 1.0);
    view->mgr->dirty = true;

    view->ui->chbApplyBH->setChecked(true);
    // setChecked does not emit clicked, so the handler is called by hand after each change of the
    // box.
    view->on_chbApplyBH_clicked();
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->statusText().isEmpty(); }, 2000));
    EXPECT_EQ(view->statusText(), "No BH calibration loaded.");

    view->mgr->masks.append(mask(2, 5, 0));
    view->mgr->masks.append(mask(2, 3, 1));
    view->on_chbApplyBH_clicked();
    QTDIMpxFramePanel* panel = view->ui->mpxFramePanel;
    ASSERT_EQ(panel->mBlocks.size(), 2);
    // Mask values compare with the logarithm of the image: ln(exp(4)) = 4 lies halfway between 5
    // at thickness 0 and 3 at thickness 1, so the corrected pixel is 0.5.
    EXPECT_NEAR(panel->mBlocks[0][0], 0.5, 1e-6);
    // Blocks have 256 rows, so image row 299 is row 299 - 256 = 43 of block 1, and row 44 is the
    // first one past the image.
    EXPECT_NEAR(panel->mBlocks[1][2 * 43 + 1], 0.5, 1e-6); // row 299
    EXPECT_EQ(panel->mBlocks[1][2 * 44], 0.0f);            // padding

    // Saving while checked writes the corrected image.
    const QString out = QString::fromStdString(dir + "/bh_image.txt");
    ASSERT_TRUE(view->saveImageTo(out));
    view->ui->chbApplyBH->setChecked(false);
    view->on_chbApplyBH_clicked();
    // The measured counts are back, so the correction must not overwrite measImage.
    EXPECT_NEAR(panel->mBlocks[0][0], std::exp(4.0), 1e-3);

    EXPECT_FALSE(view->saveImageTo(QString::fromStdString(dir + "/missing/x.h5")));
    EXPECT_TRUE(view->statusText().startsWith("Could not save the image"));
    EXPECT_FALSE(view->loadImageFrom(QString::fromStdString(dir + "/absent.h5")));
    EXPECT_EQ(view->statusText(), QString::fromStdString("Cannot load " + dir + "/absent.h5: no such file"));
}

TEST_F(TdiWindow, StartRunsAScanIntoThePanelAndAbortEndsIt)
{
    view->ui->edFrameTime->setText("0.0625");
    // 0.1875 / 0.0625 is exactly 3, as both numbers are exact in binary; the three blocks and
    // "Acq: 3/3" below follow from it.
    view->ui->edTotalTime->setText("0.1875");
    view->on_btMeasure_clicked();
    EXPECT_TRUE(view->measuring);
    EXPECT_EQ(view->ui->btMeasure->text(), "Abort");
    EXPECT_FALSE(view->ui->chbApplyBH->isEnabled());
    // The device window names the scan while it runs.
    const QString key = devicejobs::keyOf(hstest::deviceNamed("SimTdi"));
    EXPECT_EQ(devicejobs::current(key).name, "TDI scan");
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->measuring; }, 20000))
        << view->mgr->isMeasuring() << " " << view->mgr->framesReceived << " " << view->mgr->frameCount << " "
        << view->statusText().toStdString();
    EXPECT_EQ(view->ui->btMeasure->text(), "Start");
    EXPECT_TRUE(view->ui->chbApplyBH->isEnabled());
    EXPECT_EQ(view->ui->mpxFramePanel->mBlocks.size(), 3);
    EXPECT_EQ(view->acqLabel->text(), "Acq: 3/3");
    EXPECT_EQ(view->progressBar->value, 100);
    EXPECT_FALSE(devicejobs::current(key).running());

    // Unparsable times count as 0: nothing starts and the reason is shown.
    view->ui->edFrameTime->setText("abc");
    view->on_btMeasure_clicked();
    EXPECT_FALSE(view->measuring);
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->statusText().isEmpty(); }, 2000));
    EXPECT_EQ(view->statusText(), "Invalid frame or total time");

    // A long scan aborted from the button, and a window destroyed mid-scan, both end.
    view->ui->edFrameTime->setText("0.5");
    view->ui->edTotalTime->setText("60");
    view->on_btMeasure_clicked();
    ASSERT_TRUE(view->measuring);
    // Waiting for a frame makes sure that the abort hits a running scan; 60 / 0.5 = 120 frames
    // would be the full count.
    ASSERT_TRUE(hstest::waitUntil([this] { return view->mgr->framesReceived >= 1; }, 20000));
    view->on_btMeasure_clicked();
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->measuring; }, 20000));
    EXPECT_LT(view->mgr->framesReceived, 120);
    // The abort is asked aside: a start while it is still inside the device is refused.
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->mgr->stopInsideDevice(); }, 20000));
    // Destroyed at once after the start: the abort must still reach the acquisition.
    view->on_btMeasure_clicked();
    ASSERT_TRUE(view->mgr->isMeasuring());
    QElapsedTimer destroying;
    destroying.start();
    view.reset();
    // The edits still ask for a 60 s scan, so staying below 10 s shows that the destructor did not
    // wait for its regular end.
    EXPECT_LT(destroying.elapsed(), 10000);
}

TEST_F(TdiWindow, MaskMeasurementLocksTheMaskButtonsAndAScanWithoutMasksShowsNothing)
{
    view->on_btBHAdd_clicked();
    view->ui->twBHs->item(0, 0)->setText("0.0625");
    view->ui->twBHs->item(0, 1)->setText("0.125");
    view->ui->twBHs->item(0, 3)->setText("x"); // unparsable repeat: 0, so nothing is acquired
    view->ui->twBHs->selectRow(0);
    view->on_btBHMeas_clicked();
    EXPECT_TRUE(view->bhMode);
    EXPECT_FALSE(view->ui->btBHAdd->isEnabled());
    EXPECT_FALSE(view->ui->btBHOpen->isEnabled());
    EXPECT_TRUE(view->ui->btBHMeas->isEnabled());
    // The whole-image correction would process the mask while its frames are accumulated.
    EXPECT_FALSE(view->ui->chbApplyBH->isEnabled());
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->measuring; }, 20000));
    EXPECT_TRUE(view->ui->btBHAdd->isEnabled());
    EXPECT_TRUE(view->ui->chbApplyBH->isEnabled());
    // The row is tied to mask 0 although nothing was acquired, and a row with a mask can no longer
    // be edited.
    EXPECT_EQ(view->ui->twBHs->item(0, 0)->data(Qt::UserRole).toInt(), 0);
    EXPECT_FALSE(view->ui->twBHs->item(0, 0)->flags() & Qt::ItemIsEditable);
    ASSERT_EQ(view->mgr->masks.size(), 1);
    EXPECT_EQ(view->mgr->masks[0]->height, 512u);
    view->mgr->removeMask(0);

    // "Apply BH" without masks: every frame reports the missing calibration, the panel stays empty.
    view->ui->chbApplyBH->setChecked(true);
    view->ui->edFrameTime->setText("0.0625");
    view->ui->edTotalTime->setText("0.125");
    view->on_btMeasure_clicked();
    ASSERT_TRUE(hstest::waitUntil([this] { return !view->measuring; }, 20000));
    EXPECT_EQ(view->statusText(), "No BH calibration loaded.");
    EXPECT_TRUE(view->ui->mpxFramePanel->mBlocks.isEmpty());
}
