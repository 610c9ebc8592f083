// The threshold-scan window on the simulated devices of the test core and its file-loading
// dialog over series of frame files. Modal boxes are answered by timers; every wait is
// bounded.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <atomic>
#include <chrono>

#include "dlgloadfiles.h"
#include "huescanhost.h"
#include "modalanswers.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "runbook.h"
#include "thlscanmgr.h"
#include "ui_dlgloadfiles.h"
#include "ui_viewthlscan.h"
#include "viewthlscan.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"

using namespace hstest;
using assaykittest::answerNextBox;
using namespace PluginAssaykit::ThlScan;

namespace {

FrameRef flatFrame(uint32_t width, uint32_t height, double value, uint8_t type = ZV_FRAMETYPE_U32)
{
    FrameRef frame(core()->dataMgr()->createFrame(width, height, type));
    frame->fillWithValue(value);
    return frame;
}

struct ViewFixture : public ::testing::Test {
    ViewThlScan* open(int type)
    {
        view.reset(new ViewThlScan(nullptr, core(), &runbook, deviceOfType(type)));
        return view.get();
    }
    PluginAssaykit::Runbook runbook;
    std::unique_ptr<ViewThlScan> view;
};

using ThlScanView = ViewFixture;

} // namespace

TEST_F(ThlScanView, DefaultsTitleAndParametersBothWays)
{
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    EXPECT_EQ(v->windowTitle(),
              "Threshold Scan (" + QString::fromStdString(deviceOfType(ZV_DEVTYPE_MPX2)->fullName()) + ")");
    EXPECT_EQ(v->ui->sbFrom->value(), 0);
    EXPECT_EQ(v->ui->sbTo->value(), 60);
    EXPECT_EQ(v->ui->sbStep->value(), 1);
    EXPECT_EQ(v->ui->edTime->text(), "0.1");
    EXPECT_EQ(v->ui->sbCount->value(), 10);
    EXPECT_TRUE(v->ui->rbSample->isChecked());
    EXPECT_TRUE(v->ui->cmbThreshold->isHidden());
    EXPECT_FALSE(v->ui->edFileOpenBeam->isEnabled());
    EXPECT_EQ(v->ui->btStart->text(), "Start");
    ThlScanParams p;
    p.from = 3;
    p.to = 9;
    p.step = 0.5;
    p.count = 4;
    p.time = 0.25;
    p.openBeam = true;
    p.openBeamFile = "/x/ob.zmf";
    p.multiSample = true;
    v->setParamsToGui(p);
    const ThlScanParams back = v->getParamsFromGui();
    EXPECT_EQ(back.from, 3);
    EXPECT_EQ(back.to, 9);
    EXPECT_EQ(back.step, 0.5);
    EXPECT_EQ(back.count, 4);
    EXPECT_EQ(back.time, 0.25);
    EXPECT_TRUE(back.openBeam);
    EXPECT_EQ(back.openBeamFile, "/x/ob.zmf");
    EXPECT_TRUE(back.multiSample);
    // An empty or foreign time reads as 0.
    v->ui->edTime->setText("");
    EXPECT_EQ(v->getParamsFromGui().time, 0);
    v->ui->edTime->setText("abc");
    EXPECT_EQ(v->getParamsFromGui().time, 0);
}

TEST_F(ThlScanView, Timepix3OutsideEventModeOnlyWarns)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT);
    ViewThlScan* v = open(ZV_DEVTYPE_TPX3);
    QString text;
    answerNextBox(&text);
    v->ui->btStart->click();
    EXPECT_EQ(text, "Timepix3 detector has to be setup in Event+IToT mode.");
    EXPECT_EQ(v->ui->btStart->text(), "Start");
    EXPECT_FALSE(v->mEngine->isScanning());
    tpx3->setOperationMode(mode);
}

TEST_F(ThlScanView, AScanFillsTheListAndTheFrameRangeFollowsIt)
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx2, nullptr);
    ASSERT_EQ(mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    v->ui->sbFrom->setValue(5);
    v->ui->sbTo->setValue(8);
    v->ui->sbStep->setValue(1);
    v->ui->sbCount->setValue(2);
    v->ui->edTime->setText("0.005");
    v->ui->rbOpenBeam->click();
    EXPECT_TRUE(v->ui->edFileOpenBeam->isEnabled());
    v->ui->btStart->click();
    EXPECT_EQ(v->ui->btStart->text(), "Abort");
    EXPECT_FALSE(v->ui->rbSample->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !v->ui->btStart->property("on").toBool() && !v->mEngine->isScanning(); }));
    spin(30);
    EXPECT_EQ(v->ui->btStart->text(), "Start");
    EXPECT_EQ(v->mEngine->openBeamCount(), 4);
    EXPECT_EQ(v->ui->sbFrame->maximum(), 4);
    EXPECT_EQ(v->ui->sbFrame->value(), 4);
    EXPECT_EQ(v->mLblOpenBeam->text(), "OpenBeam Frames: 4");
    EXPECT_EQ(v->mLblSample->text(), "Sample Frames: 0");
    EXPECT_EQ(v->mLblValue->text(), "Value: 0");
    EXPECT_TRUE(v->ui->rbSample->isEnabled());
    EXPECT_TRUE(v->ui->rbOpenBeamFrame->isEnabled());
    EXPECT_FALSE(v->ui->rbSampleFrame->isEnabled());
    // The open beam shown: two frames of the values 1 and 2, summed.
    v->ui->rbOpenBeamFrame->click();
    ASSERT_TRUE(v->ui->mpxFrame->mHasData);
    EXPECT_EQ(v->ui->mpxFrame->mFrame->image->data[0], 3.0);
    // Differential starts the range at 2.
    v->ui->chbDifferential->click();
    EXPECT_EQ(v->ui->sbFrame->minimum(), 2);
    // A new scan after one that ended by itself starts again.
    v->ui->btStart->click();
    EXPECT_EQ(v->ui->btStart->text(), "Abort");
    ASSERT_TRUE(waitUntil([&] { return !v->ui->btStart->property("on").toBool() && !v->mEngine->isScanning(); }));
}

// A time the device cannot take is refused before anything starts; a scan that fails (its
// sample file's folder cannot be written) says why and keeps the series measured before.
TEST_F(ThlScanView, BadTimeOrUnwritableFileKeepsTheEarlierSeriesAndSaysWhy)
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx2, nullptr);
    ASSERT_EQ(mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    v->ui->sbFrom->setValue(5);
    v->ui->sbTo->setValue(7);
    v->ui->sbStep->setValue(1);
    v->ui->sbCount->setValue(1);
    v->ui->edTime->setText("0.005");
    v->ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return !v->ui->btStart->property("on").toBool() && !v->mEngine->isScanning(); }));
    spin(30);
    ASSERT_EQ(v->mEngine->sampleCount(), 3);
    ASSERT_EQ(v->mLblSample->text(), "Sample Frames: 3");
    ASSERT_EQ(v->mEngine->failure(), "");

    // The device takes 1 us to 3600 s.
    for (const char* time : {"nan", "-1", "abc", "", "0", "inf", "1e9", "0.0000001"}) {
        SCOPED_TRACE(time);
        v->ui->edTime->setText(time);
        QString text;
        answerNextBox(&text);
        v->ui->btStart->click();
        ASSERT_TRUE(waitUntil([&] { return !text.isEmpty(); }));
        EXPECT_TRUE(text.startsWith(QString("Invalid time \"%1\": the acquisition time has to be a number of seconds").arg(time)))
            << text.toStdString();
        EXPECT_EQ(v->ui->btStart->text(), "Start");
        EXPECT_FALSE(v->ui->btStart->property("on").toBool());
        EXPECT_FALSE(v->mEngine->isScanning());
        EXPECT_EQ(v->mEngine->sampleCount(), 3);
    }

    // A sample file below a plain file: nothing can be written there.
    const std::string dir = freshDir();
    const std::string plain = dir + "/plain";
    std::ofstream(plain) << "x";
    v->ui->edTime->setText("0.005");
    v->ui->edFileSample->setText(QString::fromStdString(plain + "/sample.txt"));
    QString text;
    answerNextBox(&text);
    v->ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return !text.isEmpty() && !v->mEngine->isScanning(); }));
    EXPECT_TRUE(text.startsWith("The threshold scan stopped: Cannot do acqsuition")) << text.toStdString();
    EXPECT_EQ(QString::fromStdString(v->mEngine->failure()), text.mid(int(strlen("The threshold scan stopped: "))));
    EXPECT_EQ(v->ui->btStart->text(), "Start");
    // Its first step failed: the bar, set back at the start, shows no progress.
    EXPECT_EQ(v->mProgressBar->value, 0);
    // The series of the first scan is still there, frames and all.
    EXPECT_EQ(v->mEngine->sampleCount(), 3);
    EXPECT_EQ(v->mLblSample->text(), "Sample Frames: 3");
    FrameRef first = v->mEngine->frame(0, ThlScanMgr::Sample, false);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(first->dataU32()[0], 1u);

    // The engine itself refuses such a time too, before it locks the device.
    ThlScanParams p = v->getParamsFromGui();
    p.time = std::nan("");
    p.sampleFile.clear();
    QString engineText;
    answerNextBox(&engineText);
    v->mEngine->startScan(p);
    ASSERT_TRUE(waitUntil([&] { return !engineText.isEmpty() && !v->mEngine->isScanning(); }));
    EXPECT_EQ(engineText, "The threshold scan stopped: Invalid acquisition time nan s");
    EXPECT_EQ(v->mEngine->failure(), "Invalid acquisition time nan s");
    EXPECT_EQ(v->mEngine->sampleCount(), 3);
    EXPECT_FALSE(dynamic_cast<zv::IDev*>(mpx2)->isDeviceLocked());
}

TEST_F(ThlScanView, DestroyedDuringAScanWaitsForIt)
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_EQ(mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    v->ui->sbFrom->setValue(5);
    v->ui->sbTo->setValue(60);
    v->ui->sbCount->setValue(5);
    v->ui->edTime->setText("0.01");
    v->ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return v->mEngine->sampleCount() > 0; }));
    view.reset();
    EXPECT_FALSE(dynamic_cast<zv::IDev*>(mpx2)->isDeviceLocked());
}

TEST_F(ThlScanView, PlotMarkerDifferentialPointsSelectionAndSaving)
{
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    for (int k = 0; k < 6; ++k)
        v->mEngine->sampleFrames.push_back(flatFrame(4, 3, 60 - 10 * k));
    v->ui->sbFrom->setValue(10);
    v->ui->sbStep->setValue(2);
    v->ui->sbFrame->setMaximum(6);
    v->ui->sbFrame->setValue(5);
    v->updatePlot(false);
    QPlot* plot = v->ui->plot;
    ASSERT_EQ(plot->layers.size(), 2);
    ASSERT_EQ(plot->layers[1]->objects.size(), 1);
    EXPECT_EQ(static_cast<QPlotVerticalLine*>(plot->layers[1]->objects[0])->x, 20.0);
    ASSERT_EQ(plot->layers[0]->lines.size(), 1);
    EXPECT_EQ(plot->layers[0]->lines[0]->points.size(), 6u);
    EXPECT_EQ(plot->layers[0]->lines[0]->points[0].x, 10.0);
    v->ui->chbDifferential->click();
    ASSERT_EQ(plot->layers[0]->lines.size(), 1);
    const auto& diff = plot->layers[0]->lines[0]->points;
    ASSERT_EQ(diff.size(), 5u);
    EXPECT_EQ(diff[0].x, 12.0);
    EXPECT_EQ(diff[0].y, 10.0);
    v->ui->chbDifferential->click();

    // A selection becomes the plot's source; clearing it returns to the whole frame.
    v->onFrameSelectionRectsChanged({QRect(QPoint(1, 0), QPoint(2, 1))});
    EXPECT_EQ(v->ui->lRegion->text(), "Region: 1, 0, 2, 1");
    ASSERT_NE(v->selectionRegion(), nullptr);
    EXPECT_EQ(v->selectionRegion()->w, 2);
    v->onFrameSelectionRectsChanged({});
    EXPECT_EQ(v->ui->lRegion->text(), "None");
    EXPECT_EQ(v->selectionRegion(), nullptr);
    // "Create Open Beam" without a region does nothing.
    v->ui->btRegionOpenBeam->click();
    EXPECT_EQ(v->mEngine->openBeamCount(), 0);

    const std::string dir = freshDir();
    v->saveFramesTo(QString::fromStdString(dir + "/all.zmf"));
    EXPECT_EQ(core()->dataMgr()->frameCountInFile((dir + "/all.zmf").c_str()), 6u);
    v->saveFramesTo(QString::fromStdString(dir + "/frames.txt"));
    for (const char* name : {"frames000.txt", "frames001.txt", "frames005.txt"})
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/frames006.txt"));
    // A place that cannot be written (below a file) is named in a warning.
    QString text;
    answerNextBox(&text);
    v->saveFramesTo(QString::fromStdString(dir + "/frames000.txt/f.zmf"));
    EXPECT_TRUE(text.contains("frames000.txt/f.zmf")) << text.toStdString();
}

TEST(ThlScanLoadDialog, SeriesOrderAndNumbers)
{
    const std::string dir = freshDir();
    for (const char* name : {"ob_0003.txt", "ob_0010.txt", "ob_0007.txt", "ob_.txt", "other_0001.txt"})
        std::ofstream(dir + "/" + name) << "1 2\n3 4\n";
    const QList<QString> series = DlgLoadFiles::getFiles(QString::fromStdString(dir + "/ob_0003.txt"));
    QList<QString> names;
    for (const QString& p : series)
        names.append(p.mid(p.lastIndexOf('/') + 1));
    EXPECT_EQ(names, (QList<QString>{"ob_.txt", "ob_0003.txt", "ob_0007.txt", "ob_0010.txt"}));
    QList<QString> reversed = series;
    std::stable_sort(reversed.begin(), reversed.end(), FilesThlToKevComparator());
    EXPECT_TRUE(reversed.front().endsWith("ob_0010.txt"));
    EXPECT_TRUE(reversed[1].endsWith("ob_0007.txt"));
    EXPECT_TRUE(reversed[2].endsWith("ob_0003.txt"));
    EXPECT_TRUE(reversed.back().endsWith("ob_.txt"));
    EXPECT_EQ(FilesThlToKevComparator::number("/d/ob_thl_12.5.txt"), 12.5);
    EXPECT_EQ(FilesThlToKevComparator::number("/d/ob_thl_05.0.txt"), 5.0);
    EXPECT_EQ(FilesThlToKevComparator::number("C:\\d\\ob_0042.zmf"), 42);
    EXPECT_EQ(FilesThlToKevComparator::number("/d/ob_.txt"), -1);
    EXPECT_TRUE(DlgLoadFiles::getFiles("").isEmpty());
    EXPECT_TRUE(DlgLoadFiles::getFiles("nofolder.txt").isEmpty());
    EXPECT_TRUE(DlgLoadFiles::getFiles(QString::fromStdString(dir + "/none_0001.txt")).isEmpty());
}

TEST(ThlScanLoadDialog, OkLoadsCancelAndEscapeDoNot)
{
    const std::string dir = freshDir();
    for (int k = 1; k <= 3; ++k) {
        FrameRef f = flatFrame(4, 3, k);
        const std::string path = dir + "/s_000" + std::to_string(k) + ".zmf";
        ASSERT_EQ(f->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    }
    ThlScanMgr engine(core(), nullptr);
    engine.openBeamFrames.push_back(flatFrame(4, 3, 9));
    DlgLoadFiles dialog(nullptr);
    dialog.ui->edSample->setText(QString::fromStdString(dir + "/s_0001.zmf"));
    auto press = [&](std::function<void()> action) { QTimer::singleShot(50, action); };
    press([&] { dialog.ui->bbOKCancel->button(QDialogButtonBox::Ok)->click(); });
    EXPECT_TRUE(dialog.showDialog(&engine));
    // Reverse is on: the largest number first; the open beam stays.
    ASSERT_EQ(engine.sampleCount(), 3);
    EXPECT_EQ(engine.sampleFrames[0]->dataU32()[0], 3u);
    EXPECT_EQ(engine.sampleFrames[2]->dataU32()[0], 1u);
    EXPECT_EQ(engine.openBeamCount(), 1);

    engine.sampleFrames.clear();
    press([&] {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &escape);
    });
    EXPECT_FALSE(dialog.showDialog(&engine));
    EXPECT_EQ(engine.sampleCount(), 0);
    press([&] { dialog.close(); });
    EXPECT_FALSE(dialog.showDialog(&engine));
    EXPECT_EQ(engine.sampleCount(), 0);
    dialog.ui->chbReverse->setChecked(false);
    press([&] { dialog.ui->bbOKCancel->button(QDialogButtonBox::Ok)->click(); });
    EXPECT_TRUE(dialog.showDialog(&engine));
    ASSERT_EQ(engine.sampleCount(), 3);
    EXPECT_EQ(engine.sampleFrames[0]->dataU32()[0], 1u);
    press([&] { dialog.ui->bbOKCancel->button(QDialogButtonBox::Cancel)->click(); });
    EXPECT_FALSE(dialog.showDialog(&engine));
}

// Loading data files shows them at once, without touching the Frame box: the counts in the
// status bar, the last frame in the panel and the spectrum of the lists. A view that shows
// "Open Beam" while only sample frames come turns to them.
TEST_F(ThlScanView, LoadedFilesShowAtOnce)
{
    const std::string dir = freshDir();
    for (int k = 1; k <= 3; ++k) {
        FrameRef f = flatFrame(8, 6, 0);
        for (uint32_t i = 0; i < f->size(); ++i)
            f->dataU32()[i] = 10 * k + i % 8;
        const std::string path = dir + "/s_000" + std::to_string(k) + ".zmf";
        ASSERT_EQ(f->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    }
    struct Case {
        const char* name;
        bool openBeamShown;
    };
    for (const Case& c : {Case{"sample kind shown", false}, Case{"open-beam kind shown", true}}) {
        SCOPED_TRACE(c.name);
        ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
        if (c.openBeamShown)
            v->ui->rbOpenBeamFrame->setChecked(true);
        bool answered = false;
        assaykittest::answerNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<DlgLoadFiles*>(modal);
            if (!dialog)
                return false;
            dialog->ui->edSample->setText(QString::fromStdString(dir + "/s_0001.zmf"));
            dialog->ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
            answered = true;
            return true;
        });
        v->ui->acLoadDataFiles->trigger();
        ASSERT_TRUE(answered);
        ASSERT_EQ(v->mEngine->sampleCount(), 3);
        // The counts.
        QStringList texts;
        for (QLabel* label : v->ui->statusBar->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains("Sample Frames: 3")) << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains("OpenBeam Frames: 0")) << texts.join(" | ").toStdString();
        // The frame: the last one (Reverse puts the largest number first, so the first file).
        EXPECT_EQ(v->ui->sbFrame->value(), 3);
        EXPECT_TRUE(v->ui->rbSampleFrame->isChecked());
        const auto* image = v->ui->mpxFrame->mFrame->image;
        ASSERT_NE(image->data, nullptr);
        EXPECT_EQ(image->dataWidth, 8u);
        EXPECT_EQ(image->data[0], 10.0);
        EXPECT_EQ(image->data[7], 17.0);
        // The spectrum: one point per frame, with the marker.
        QPlot* plot = v->ui->plot;
        ASSERT_EQ(plot->layers.size(), 2);
        ASSERT_EQ(plot->layers[0]->lines.size(), 1);
        EXPECT_EQ(plot->layers[0]->lines[0]->points.size(), 3u);
        EXPECT_EQ(plot->layers[1]->objects.size(), 1);
        view.reset();
    }
}

// A view kept after its device went: Start is off and says why, also after the view's own
// code has run again (a scan's end, a redraw); what works on the frames stays usable.
TEST_F(ThlScanView, DeviceLessViewKeepsStartOff)
{
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    v->mEngine->sampleFrames.push_back(flatFrame(4, 3, 5));
    v->deviceRemoved();
    ASSERT_TRUE(waitUntil([&] { return !v->ui->btStart->isEnabled(); }, 2000));
    EXPECT_EQ(v->ui->btStart->toolTip(), "The device was removed");
    EXPECT_EQ(v->statusText(), "The device was removed");
    v->onProgress(0, 100, true);
    v->ui->btStart->setEnabled(true);
    EXPECT_FALSE(v->ui->btStart->isEnabled());
    EXPECT_EQ(v->ui->btStart->text(), "Start");
    EXPECT_TRUE(v->ui->acSaveCurrentFrames->isEnabled());
    EXPECT_TRUE(v->ui->acLoadDataFiles->isEnabled());
    EXPECT_TRUE(v->keepsResultsAfterRemoval());
}

namespace {

// Switches the threshold calibration of every chip of a Medipix2/Timepix, Timepix3 or Medipix3
// device on or off (Medipix3: threshold 0 at the device's gain and counter depth, threshold 1
// never), and puts the device's own coefficients back when it goes.
class ThresholdCalibration
{
public:
    explicit ThresholdCalibration(zv::IDev* device)
        : mpx2(dynamic_cast<zv::IDevMpx2*>(device)), mpx3(dynamic_cast<zv::IDevMpx3*>(device)),
          tpx3(dynamic_cast<zv::IDevTpx3*>(device)), chips(device ? dynamic_cast<zv::IDevMpx*>(device)->chipCount() : 0)
    {
        saved.resize(size_t(chips) * 8);
        for (int chip = 0; chip < int(chips); ++chip) {
            double* c = &saved[size_t(chip) * 8];
            if (mpx2) {
                uint16_t ikrum = 0;
                mpx2->thresholdCalibCoeffs(chip, &c[0], &c[1], &c[2], &c[3], &ikrum);
                c[4] = ikrum;
            } else if (tpx3) {
                tpx3->thresholdCalibCoeffs(chip, &c[0], &c[1]);
            } else if (mpx3) {
                gain = mpx3->gain();
                depth = mpx3->counterDepth();
                mpx3->thresholdCalibCoeffs(chip, 0, gain, depth, &c[0], 4);
                mpx3->thresholdCalibCoeffs(chip, 1, gain, depth, &c[4], 4);
            }
        }
    }
    ~ThresholdCalibration()
    {
        for (int chip = 0; chip < int(chips); ++chip) {
            double* c = &saved[size_t(chip) * 8];
            if (mpx2)
                mpx2->setThresholdCalibCoeffs(chip, c[0], c[1], c[2], c[3], uint16_t(c[4]));
            else if (tpx3)
                tpx3->setThresholdCalibCoeffs(chip, c[0], c[1]);
            else if (mpx3) {
                mpx3->setThresholdCalibCoeffs(chip, 0, gain, depth, &c[0], 4);
                mpx3->setThresholdCalibCoeffs(chip, 1, gain, depth, &c[4], 4);
            }
        }
    }
    // 0, or the first chip's failure.
    int set(bool on)
    {
        for (int chip = 0; chip < int(chips); ++chip) {
            int rc = -1;
            if (mpx2) {
                rc = on ? mpx2->setThresholdCalibCoeffs(chip, 10, 100, 0, 0, 0)
                        : mpx2->setThresholdCalibCoeffs(chip, 0, 0, 0, 0, 0);
            } else if (tpx3) {
                rc = on ? tpx3->setThresholdCalibCoeffs(chip, 10, 100) : tpx3->setThresholdCalibCoeffs(chip, 0, 0);
            } else if (mpx3) {
                double coeffs[4] = {on ? 5.0 : 0.0, on ? 20.0 : 0.0, 0, 0};
                double none[4] = {0, 0, 0, 0};
                rc = mpx3->setThresholdCalibCoeffs(chip, 0, gain, depth, coeffs, 4);
                if (rc == 0)
                    rc = mpx3->setThresholdCalibCoeffs(chip, 1, gain, depth, none, 4);
            }
            if (rc != 0)
                return rc;
        }
        return 0;
    }

private:
    zv::IDevMpx2* mpx2;
    zv::IDevMpx3* mpx3;
    zv::IDevTpx3* tpx3;
    uint32_t chips;
    int gain = 0, depth = 0;
    std::vector<double> saved;
};

// Every place of the window that names the unit of the scan's thresholds names unit.
void expectThresholdUnit(ViewThlScan* v, const QString& unit, const char* when)
{
    SCOPED_TRACE(when);
    EXPECT_EQ(v->thresholdsInKev(), unit == "keV");
    EXPECT_EQ(v->ui->lFrom->text(), "From [" + unit + "]");
    EXPECT_EQ(v->ui->lTo->text(), "To [" + unit + "]");
    EXPECT_EQ(v->ui->lStep->text(), "Step [" + unit + "]");
    EXPECT_EQ(v->ui->plot->titleX, "Threshold (" + unit + ")");
    EXPECT_EQ(v->ui->sbC->suffix(), " /" + unit);
    EXPECT_EQ(v->ui->sbG->suffix(), " /" + unit);
    EXPECT_EQ(v->ui->sbH->suffix(), " " + unit);
    const QString words = unit == "keV" ? "in keV" : "in DAC steps";
    for (QWidget* w : {static_cast<QWidget*>(v->ui->sbFrom), static_cast<QWidget*>(v->ui->sbTo),
                       static_cast<QWidget*>(v->ui->sbStep), static_cast<QWidget*>(v->ui->lFrom)})
        EXPECT_TRUE(w->toolTip().contains(words)) << w->objectName().toStdString() << ": "
                                                  << w->toolTip().toStdString();
}

} // namespace

// A threshold asked for in keV reaches a chip without a threshold calibration as a DAC value:
// the window says DAC wherever the device is not calibrated, and follows its calibration,
// its gain (Medipix3) and the threshold chosen, also when the change comes from another thread.
TEST_F(ThlScanView, ThresholdUnitFollowsTheDevicesCalibration)
{
    for (int type : {ZV_DEVTYPE_MPX3, ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3}) {
        SCOPED_TRACE(type);
        zv::IDev* device = deviceOfType(type);
        ASSERT_NE(device, nullptr);
        ThresholdCalibration calibration(device);
        ASSERT_EQ(calibration.set(false), 0);
        ViewThlScan* v = open(type);
        expectThresholdUnit(v, "DAC", "uncalibrated");

        int rc = -1;
        std::thread([&] { rc = calibration.set(true); }).join();
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(waitUntil([&] { return v->thresholdsInKev(); }, 5000));
        expectThresholdUnit(v, "keV", "calibrated");

        if (type == ZV_DEVTYPE_MPX3) {
            // Threshold 1 has no calibration of its own.
            v->ui->cmbThreshold->setCurrentIndex(1);
            expectThresholdUnit(v, "DAC", "threshold 1");
            v->ui->cmbThreshold->setCurrentIndex(0);
            expectThresholdUnit(v, "keV", "threshold 0");
            // The calibration holds for one gain mode: another gain has none.
            auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device);
            const uint8_t gain = mpx3->gain();
            ASSERT_EQ(mpx3->setGain(gain == 0 ? 1 : 0), 0);
            ASSERT_TRUE(waitUntil([&] { return !v->thresholdsInKev(); }, 5000));
            expectThresholdUnit(v, "DAC", "other gain");
            ASSERT_EQ(mpx3->setGain(gain), 0);
            ASSERT_TRUE(waitUntil([&] { return v->thresholdsInKev(); }, 5000));
            expectThresholdUnit(v, "keV", "gain back");
        }

        ASSERT_EQ(calibration.set(false), 0);
        ASSERT_TRUE(waitUntil([&] { return !v->thresholdsInKev(); }, 5000));
        expectThresholdUnit(v, "DAC", "calibration removed");

        // After its device went the window asks it nothing and keeps the unit it showed.
        v->deviceRemoved();
        ASSERT_EQ(calibration.set(true), 0);
        spin(100);
        v->ui->cmbThreshold->setCurrentIndex(1);
        v->ui->cmbThreshold->setCurrentIndex(0);
        expectThresholdUnit(v, "DAC", "device removed");
        view.reset();
    }
}

// Windows made and deleted while another thread keeps writing the device's threshold, so that
// its "DacsChanged" listeners run there: a listener in flight has returned before its window
// goes, no queued change reaches a deleted window, and a window goes at once.
TEST_F(ThlScanView, WindowsComeAndGoWhileAnotherThreadChangesTheDevice)
{
    for (int type : {ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3}) {
        SCOPED_TRACE(type);
        zv::IDev* device = deviceOfType(type);
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(device);
        auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device);
        ASSERT_TRUE(tpx3 || mpx3);
        // Chip 0's threshold in DAC steps, set from the other thread and put back at the end.
        auto threshold = [&] { return tpx3 ? tpx3->threshold(0, ZV_THLFLG_NONE) : mpx3->threshold(0, 0, ZV_THLFLG_NONE); };
        auto setThreshold = [&](double value) {
            return tpx3 ? tpx3->setThreshold(0, value, ZV_THLFLG_NONE) : mpx3->setThreshold(0, 0, value, ZV_THLFLG_NONE);
        };
        const double saved = threshold();
        // Writes the threshold until stopped; stopped and joined on every path.
        struct Changer {
            std::function<int(double)> set;
            std::atomic<bool> stopping{false};
            std::atomic<int> changes{0};
            std::thread thread{[this] {
                for (bool up = true; !stopping; up = !up)
                    if (set(up ? 120 : 100) == 0)
                        ++changes;
            }};
            void stop()
            {
                stopping = true;
                if (thread.joinable())
                    thread.join();
            }
            ~Changer() { stop(); }
        } changer{setThreshold};
        for (int i = 0; i < 20; ++i) {
            open(type);
            spin(2);
            // A listener that read the device waited out the device mutex, held by the
            // window's own removal of that listener, 4 s at every read.
            const auto start = std::chrono::steady_clock::now();
            view.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "window " << i;
        }
        const int before = changer.changes.load();
        EXPECT_TRUE(waitUntil([&] { return changer.changes.load() > before + 4; }, 5000));
        changer.stop();
        EXPECT_EQ(setThreshold(saved), 0);
    }
}

// Every number a user types into the scan window says what it is and in which unit.
TEST_F(ThlScanView, NumberFieldsHaveUnitsAndToolTips)
{
    ThresholdCalibration calibration(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_EQ(calibration.set(false), 0);
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    auto labelText = [v](const char* name) {
        auto* label = v->findChild<QLabel*>(name);
        return label ? label->text() : QString("no label %1").arg(name);
    };
    const struct {
        QWidget* field;
        QString unit;   // the suffix, or the label's text where the label holds the unit
    } fields[] = {
        {v->ui->sbFrom, v->ui->lFrom->text()},
        {v->ui->sbTo, v->ui->lTo->text()},
        {v->ui->sbStep, v->ui->lStep->text()},
        {v->ui->edTime, labelText("lTime")},
        {v->ui->sbCount, v->ui->sbCount->suffix()},
        {v->ui->sbFrame, QString()},
        {v->ui->sbPixelX, v->ui->sbPixelX->suffix()},
        {v->ui->sbPixelY, v->ui->sbPixelY->suffix()},
        {v->ui->sbC, v->ui->sbC->suffix()},
        {v->ui->sbG, v->ui->sbG->suffix()},
        {v->ui->sbH, v->ui->sbH->suffix()},
    };
    const QString expected[] = {"From [DAC]", "To [DAC]", "Step [DAC]", "Time: [s]", " frames", QString(),
                                " px",        " px",      " /DAC",      " /DAC",     " DAC"};
    static_assert(std::size(expected) == std::size(fields));
    for (size_t i = 0; i < std::size(fields); ++i) {
        const std::string name = fields[i].field->objectName().toStdString();
        EXPECT_FALSE(fields[i].field->toolTip().isEmpty()) << name;
        EXPECT_EQ(fields[i].unit, expected[i]) << name;
    }
    // No number field of the window is left out of the table.
    for (auto* box : v->findChildren<QAbstractSpinBox*>()) {
        if (box->parentWidget() == v->ui->mpxFrame || v->ui->mpxFrame->isAncestorOf(box))
            continue;
        EXPECT_FALSE(box->toolTip().isEmpty()) << box->objectName().toStdString();
    }
}

namespace {

// Answers the next message box with button, recording its text.
void clickInNextBox(QMessageBox::StandardButton button, QString* text)
{
    assaykittest::answerNextModal([button, text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || !box->button(button))
            return false;
        *text = box->text();
        box->button(button)->click();
        return true;
    });
}

std::string bytesIn(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(ThlScanView, SavingOverOldFilesReplacesThemWholeOrKeepsThem)
{
    ViewThlScan* v = open(ZV_DEVTYPE_MPX2);
    for (int k = 0; k < 4; ++k)
        v->mEngine->sampleFrames.push_back(flatFrame(4, 3, 10 + k));
    v->ui->sbFrame->setMaximum(4);
    const std::string dir = freshDir();
    const std::string multi = dir + "/scan.zmf";

    // The dialog asked about the .zmf and was answered Yes: the four frames replace the old
    // four, never follow them.
    v->saveFramesTo(QString::fromStdString(multi));
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(multi.c_str()), 4u);
    v->saveFramesTo(QString::fromStdString(multi));
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(multi.c_str()), 4u);
    zv::IMpxFrame* last = core()->dataMgr()->loadFrame(multi.c_str(), 3);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->dataU32()[0], 13u);
    last->decRefCount();

    // Numbered files that are there are asked about; No keeps them, Yes replaces each with
    // its one frame.
    v->saveFramesTo(QString::fromStdString(dir + "/f.txt"));
    const std::string first = dir + "/f000.txt";
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(first.c_str()), 1u);
    const std::string firstBytes = bytesIn(first);
    v->mEngine->sampleFrames[0] = flatFrame(4, 3, 77);
    QString asked;
    clickInNextBox(QMessageBox::No, &asked);
    v->saveFramesTo(QString::fromStdString(dir + "/f.txt"));
    EXPECT_TRUE(asked.contains("f000.txt") && asked.contains("Do you want to replace it?")) << asked.toStdString();
    EXPECT_EQ(bytesIn(first), firstBytes);
    clickInNextBox(QMessageBox::Yes, &asked);
    v->saveFramesTo(QString::fromStdString(dir + "/f.txt"));
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(first.c_str()), 1u);
    zv::IMpxFrame* replaced = core()->dataMgr()->loadFrame(first.c_str(), 0);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->dataU32()[0], 77u);
    replaced->decRefCount();

    // On a nearly full disk (no file of this process may grow past a few bytes meanwhile) the
    // save fails with the reason and the old .zmf stays byte for byte, with nothing beside it.
    const std::vector<std::string> before = namesIn(dir);
    const std::string oldData = bytesIn(multi), oldDesc = bytesIn(multi + ".dsc"), oldIndex = bytesIn(multi + ".idx");
    QString shown;
    answerNextBox(&shown);
    {
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lowered = old;
        lowered.rlim_cur = 40;
        setrlimit(RLIMIT_FSIZE, &lowered);
        v->saveFramesTo(QString::fromStdString(multi));
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    const std::string text = shown.toStdString();
    EXPECT_NE(text.find("scan.zmf"), std::string::npos) << text;
    EXPECT_EQ(bytesIn(multi), oldData);
    EXPECT_EQ(bytesIn(multi + ".dsc"), oldDesc);
    EXPECT_EQ(bytesIn(multi + ".idx"), oldIndex);
    EXPECT_EQ(namesIn(dir), before);
}
