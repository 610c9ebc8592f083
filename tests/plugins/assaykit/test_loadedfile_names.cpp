// Every window of the plug-in that shows what it loaded from a file names the file in its
// status bar: a good file's name appears, a file that gives nothing leaves the name of what is
// still shown (or, for a replay, which replaces the data as a measurement does, names nothing)
// and the status says why, and a new measurement takes the name away. One table of windows;
// the measurements run on the simulated devices.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include "dlgloadfiles.h"
#include "huescanhost.h"
#include "modalanswers.h"
#include "runbook.h"
#include "tdimgr.h"
#include "ui_dlgloadfiles.h"
#include "ui_viewhuescan.h"
#include "ui_viewthlscan.h"
#include "ui_viewtdi.h"
#include "viewhuescan.h"
#include "viewthlscan.h"
#include "viewtdi.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"

using namespace hstest;
using PluginAssaykit::TDIImage;
using PluginAssaykit::ViewHuescan;
using PluginAssaykit::ViewTdi;
using PluginAssaykit::ThlScan::DlgLoadFiles;
using PluginAssaykit::ThlScan::ThlScanMgr;
using PluginAssaykit::ThlScan::ViewThlScan;

namespace {

PluginAssaykit::Runbook gRunbook;

// The text of the label that names the window's file; empty while it is hidden.
QString shown(const loadedfile::Label* label) { return label->isHidden() ? QString() : label->text(); }

std::string frameFile(const std::string& dir, const char* name, int frames)
{
    const std::string path = dir + "/" + name;
    for (int k = 0; k < frames; ++k) {
        zv::IMpxFrame* frame = core()->dataMgr()->createFrame(8, 6, ZV_FRAMETYPE_U32);
        frame->fillWithValue(k + 1);
        EXPECT_EQ(frame->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        frame->destroy();
    }
    return path;
}

std::string textFile(const std::string& dir, const char* name, const char* text)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

struct WindowCase {
    const char* name;
    std::function<QMainWindow*()> open;
    // Writes a file the window shows (good) and one it cannot (bad) into dir.
    std::function<std::string(const std::string& dir)> good, bad;
    const char* goodName; // what the status bar then says
    std::function<void(QMainWindow*, const std::string&)> load;
    std::function<QString(QMainWindow*)> named, status;
    // A replay replaces the data before it reads its files: one that reads nothing names
    // nothing.
    bool badLoadKeepsTheName;
    const char* badReason;
    // Runs a measurement to its end; false when it did not end.
    std::function<bool(QMainWindow*)> measure;
};

ViewThlScan* thl(QMainWindow* w) { return static_cast<ViewThlScan*>(w); }
ViewTdi* tdi(QMainWindow* w) { return static_cast<ViewTdi*>(w); }
ViewHuescan* hue(QMainWindow* w) { return static_cast<ViewHuescan*>(w); }

const WindowCase kWindows[] = {
    {"Threshold Scan, Load Data Files...",
     [] {
         auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
         EXPECT_EQ(mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
         return new ViewThlScan(nullptr, core(), &gRunbook, mpx2);
     },
     [](const std::string& dir) { return frameFile(dir, "s_0001.zmf", 3); },
     [](const std::string& dir) { return textFile(dir, "broken_0001.zmf", "no frames here"); }, "Sample: s_0001.zmf",
     [](QMainWindow* w, const std::string& path) {
         bool answered = false;
         assaykittest::answerNextModal([&](QWidget* modal) {
             auto* dialog = qobject_cast<DlgLoadFiles*>(modal);
             if (!dialog)
                 return false;
             dialog->ui->edOpen->clear();
             dialog->ui->edSample->setText(QString::fromStdString(path));
             dialog->ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
             answered = true;
             return true;
         });
         thl(w)->ui->acLoadDataFiles->trigger();
         EXPECT_TRUE(answered);
     },
     [](QMainWindow* w) { return shown(thl(w)->mSampleFile); }, [](QMainWindow* w) { return thl(w)->statusText(); },
     true, "it holds no frame this program reads",
     [](QMainWindow* w) {
         ViewThlScan* v = thl(w);
         v->ui->sbFrom->setValue(5);
         v->ui->sbTo->setValue(6);
         v->ui->sbStep->setValue(1);
         v->ui->sbCount->setValue(1);
         v->ui->edTime->setText("0.005");
         v->ui->rbSample->click();
         v->ui->btStart->click();
         return waitUntil([v] { return !v->ui->btStart->property("on").toBool() && !v->mEngine->isScanning(); });
     }},
    {"TDI, Load",
     [] { return new ViewTdi(nullptr, core(), &gRunbook, deviceNamed("SimTdi")); },
     [](const std::string& dir) {
         // Written by a window of its own, as a user's earlier scan would be.
         ViewTdi writer(nullptr, core(), &gRunbook, deviceNamed("SimTdi"));
         TDIImage& image = writer.mgr->measImage;
         image.width = 2;
         image.height = 3;
         image.data.resize(6);
         std::fill(image.data.data, image.data.data + 6, 5.0);
         image.startTimes.resize(3);
         image.acqTimes.resize(3);
         std::fill(image.startTimes.data, image.startTimes.data + 3, 0.0);
         std::fill(image.acqTimes.data, image.acqTimes.data + 3, 1.0);
         writer.mgr->dirty = true;
         const std::string path = dir + "/scan.h5";
         EXPECT_TRUE(writer.saveImageTo(QString::fromStdString(path)));
         return path;
     },
     [](const std::string& dir) { return textFile(dir, "broken.h5", "not hdf5"); }, "File: scan.h5",
     [](QMainWindow* w, const std::string& path) { tdi(w)->loadImageFrom(QString::fromStdString(path)); },
     [](QMainWindow* w) { return shown(tdi(w)->fileLabel); }, [](QMainWindow* w) { return tdi(w)->statusText(); },
     true, "it holds no TDI image",
     [](QMainWindow* w) {
         ViewTdi* v = tdi(w);
         v->ui->edFrameTime->setText("0.0625");
         v->ui->edTotalTime->setText("0.1875");
         v->on_btMeasure_clicked();
         return v->measuring && waitUntil([v] { return !v->measuring; }, 20000);
     }},
    {"Spectra Imaging, Replay data",
     [] { return new ViewHuescan(nullptr, core(), &gRunbook, deviceOfType(ZV_DEVTYPE_MPX2)); },
     [](const std::string& dir) { return textFile(dir, "hits.clog", "Frame 1 (0.000000, 1.000000 s)\n[10, 10, 20] \n"); },
     [](const std::string& dir) { return dir + "/missing.clog"; }, "File: hits.clog",
     [](QMainWindow* w, const std::string& path) {
         ViewHuescan* v = hue(w);
         EXPECT_EQ(v->replayData({QString::fromStdString(path)}, QString()), 0);
         EXPECT_TRUE(waitUntil([v] { return !v->mReplaying; }, 20000));
     },
     [](QMainWindow* w) { return shown(hue(w)->mLblFile); }, [](QMainWindow* w) { return hue(w)->statusText(); },
     false, "missing.clog",
     [](QMainWindow* w) {
         ViewHuescan* v = hue(w);
         return v->startMeasurement(0.05, 0.3, QString(), true, false) == 0 &&
                waitUntil([v] { return !v->mRunning; }, 20000) &&
                waitUntil([v] { return !dynamic_cast<zv::IDevMpx*>(v->mDev)->isAcquisitionRunning(); }, 10000);
     }},
};

} // namespace

TEST(LoadedFileNames, EachWindowNamesItsFileUntilItShowsSomethingElse)
{
    for (const WindowCase& c : kWindows) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QMainWindow> window(c.open());
        ASSERT_NE(window, nullptr);
        QMainWindow* w = window.get();
        const std::string dir = freshDir();
        const std::string good = c.good(dir), bad = c.bad(dir);
        EXPECT_TRUE(c.named(w).isEmpty());

        c.load(w, good);
        spin(20);
        EXPECT_EQ(c.named(w), c.goodName);

        c.load(w, bad);
        spin(20);
        EXPECT_EQ(c.named(w), c.badLoadKeepsTheName ? QString(c.goodName) : QString());
        EXPECT_TRUE(c.status(w).contains(c.badReason)) << c.status(w).toStdString();
        EXPECT_TRUE(c.status(w).contains(QString::fromStdString(bad).section('/', -1))) << c.status(w).toStdString();

        // A good load again, then a measurement: the window shows no file any more.
        c.load(w, good);
        spin(20);
        ASSERT_EQ(c.named(w), c.goodName);
        ASSERT_TRUE(c.measure(w));
        spin(50);
        EXPECT_TRUE(c.named(w).isEmpty()) << c.named(w).toStdString();
    }
}

// The threshold-scan window names each of its two lists by itself: a scan into the open beam
// takes only the open beam's name, a flat open beam from a region too, and a load of one list
// leaves the other's name.
TEST(LoadedFileNames, TheThresholdScanNamesEachListOnItsOwn)
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx2, nullptr);
    ASSERT_EQ(mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
    std::unique_ptr<ViewThlScan> v(new ViewThlScan(nullptr, core(), &gRunbook, mpx2));
    const std::string dir = freshDir();
    for (const char* name : {"ob_1.zmf", "ob_2.zmf", "s_1.zmf"})
        frameFile(dir, name, 1);
    bool answered = false;
    assaykittest::answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<DlgLoadFiles*>(modal);
        if (!dialog)
            return false;
        dialog->ui->chbReverse->setChecked(false);
        dialog->ui->edOpen->setText(QString::fromStdString(dir + "/ob_1.zmf"));
        dialog->ui->edSample->setText(QString::fromStdString(dir + "/s_1.zmf"));
        dialog->ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
        answered = true;
        return true;
    });
    v->ui->acLoadDataFiles->trigger();
    ASSERT_TRUE(answered);
    EXPECT_EQ(shown(v->mOpenBeamFile), "Open beam: ob_1.zmf and 1 more");
    EXPECT_EQ(v->mOpenBeamFile->toolTip().count('\n'), 1);
    EXPECT_EQ(shown(v->mSampleFile), "Sample: s_1.zmf");
    EXPECT_EQ(v->mEngine->openBeamCount(), 2);

    // A flat open beam from a region replaces the open beam only.
    v->onFrameSelectionRectsChanged({QRect(0, 0, 2, 2)});
    v->on_btRegionOpenBeam_clicked();
    EXPECT_TRUE(shown(v->mOpenBeamFile).isEmpty());
    EXPECT_EQ(shown(v->mSampleFile), "Sample: s_1.zmf");
}
