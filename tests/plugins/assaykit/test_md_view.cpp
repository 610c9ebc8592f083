// The material-decomposition window on the simulated Timepix of the test core (threshold
// calibration set): measurement runs, aborts, loading and dropping frames, the region
// statistics and tool tips, the beam-hardening masks with their file, and the grid side file.
// Message boxes are answered by a poller (No to questions, OK otherwise); every wait is bounded.
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "h5filetype.h"
#include "huescanhost.h"
#include "mdmaterial.h"
#include "qmdcalibgrid.h"
#include "runbook.h"
#include "typedvalues.h"
#include "ui_viewmaterialdecom.h"
#include "viewmaterialdecom.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IMetaData.h"
#include "zv/IMpxDacs.h"

using namespace hstest;
using namespace PluginAssaykit;
using ThlScan::FrameRef;

namespace {

// The entries of a folder but for its lock file (kept for every folder saved into).
long savedEntries(const std::string& dir)
{
    // Looks at the folder itself and does not descend, so a subfolder counts as one entry. The
    // folder must exist, since the iterator throws otherwise.
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        count += entry.path().filename() != ".zvlocks";
    return count;
}

// Answers every modal message box while it lives, noting the texts in order.
class BoxAnswerer
{
public:
    // The chosen button answers each box that has it; a box without that button is accepted
    // instead. With the default, a yes/no question gets No and a plain warning is simply closed.
    explicit BoxAnswerer(QMessageBox::StandardButton question = QMessageBox::No)
    {
        // The timer is a member, so the connection and the captured this end together with the
        // object. The answers need a running event loop; the nested loop of a modal box is enough,
        // which is how a box opened inside a click() gets closed.
        QObject::connect(&mTimer, &QTimer::timeout, [this, question] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Noted before the button is pressed, because the box may be gone once its own loop
            // has ended.
            texts.append(box->text());
            if (QAbstractButton* b = box->button(question))
                b->click();
            else
                box->accept();
        });
        mTimer.start(10);
    }
    QStringList texts;

private:
    QTimer mTimer;
};

// Returns null both when the core has no such device and when the device refuses the coefficients,
// so SetUp has a single check to make. Thresholds are given as energies throughout these tests,
// hence the calibration first.
zv::IDevMpx2* calibratedMpx2()
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    if (!mpx2 || mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0) != 0)
        return nullptr;
    return mpx2;
}

// A frame with the same value in each pixel. It is of type double, so that tests can read and
// change it through dataDouble().
FrameRef flat(uint32_t w, uint32_t h, double value)
{
    FrameRef f(core()->dataMgr()->createFrame(w, h, ZV_FRAMETYPE_DOUBLE));
    f->fillWithValue(value);
    return f;
}

// Fixture that builds a new window on the simulated device for each test and gives it short runs.
// The pointer v is only an alias of view: after view.reset() it dangles, so a test that destroys
// the window has to go on through view or leave the window alone.
struct MdView : public ::testing::Test {
    void SetUp() override
    {
        // Has to come before a test saves or loads, since the tests keep their frames in .h5
        // files.
        registerH5FileType(core());
        dev = calibratedMpx2();
        ASSERT_NE(dev, nullptr);
        view.reset(new ViewMaterialDecom(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_MPX2)));
        v = view.get();
        // Ten frames of 2 ms per threshold keep a run short. Expected values further down rest on
        // these numbers: the sum 55 and the mask time 0.04 s change if the count or the time does.
        v->ui->sbAcqCount1->setValue(10);
        v->ui->sbAcqCount2->setValue(10);
        v->ui->edAcqTime1->setText("0.002");
        v->ui->edAcqTime2->setText("0.002");
        v->ui->edThl1->setText("7");
        v->ui->edThl2->setText("9");
    }
    // Destroys the window while the runbook it points to is still alive. After a test that has
    // already reset the view this does nothing.
    void TearDown() override { view.reset(); }
    // Waits for both signs of the end, the measurement being over and the button being back to
    // "Start", for at most 20 s. A false result means the run hung, so callers assert on it.
    bool idle()
    {
        return waitUntil([&] { return !v->isMeasuring() && v->ui->btStart->text() == "Start"; }, 20000);
    }
    // Signed on purpose: the tests subtract from these and build QRect values, which take int.
    int w() const { return int(dev->width()); }
    int h() const { return int(dev->height()); }
    // A calibration pair of a 2 x 2 grid over the device frame (fields 10 x 10 at the corners of
    // a 40 x 20 block), and that grid.
    void setCalibration()
    {
        // What each field adds to the backgrounds 10 and 20. The numbers are linear in the
        // position: column 1 adds (2, 1), row 1 adds (1, 3), and the last field adds their sum (3,
        // 4). This makes the decomposition exact and easy to check by hand.
        const double rel[4][2] = {{0, 0}, {2, 1}, {1, 3}, {3, 4}};
        v->calibPair[0] = flat(dev->width(), dev->height(), 10);
        v->calibPair[1] = flat(dev->width(), dev->height(), 20);
        v->grid = Grid();
        v->grid.columns = v->grid.rows = 2;
        for (int i = 0; i < 4; ++i) {
            GridPoint p;
            // Index i runs row by row: i = 3 gives column 1, row 1, so the area starts at (20, 10)
            // and the point has the values 1 and 2.
            p.area = QRect((i % 2) * 20, (i / 2) * 10, 10, 10);
            p.value1 = i % 2;
            p.value2 = 2 * (i / 2);
            v->grid.points.append(p);
            // QRect's bottom() and right() are the last row and column inside the area, hence <=.
            // Ten rows from 10 are 10 to 19.
            for (int y = p.area.top(); y <= p.area.bottom(); ++y)
                for (int x = p.area.left(); x <= p.area.right(); ++x) {
                    v->calibPair[0]->dataDouble()[size_t(y) * dev->width() + x] = 10 + rel[i][0];
                    v->calibPair[1]->dataDouble()[size_t(y) * dev->width() + x] = 20 + rel[i][1];
                }
        }
        // Comes last, because it works from the frames and the grid points set above; a test that
        // changes either has to call it again.
        v->calculateCalibItems();
    }

    zv::IDevMpx2* dev = nullptr;
    // Declared before view, so that it is destroyed after the window that holds its address.
    Runbook runbook;
    std::unique_ptr<ViewMaterialDecom> view;
    ViewMaterialDecom* v = nullptr;
};

} // namespace

TEST_F(MdView, FormDefaultsAndTitle)
{
    EXPECT_EQ(v->windowTitle(),
              "Material Decomposition (" + QString::fromStdString(deviceOfType(ZV_DEVTYPE_MPX2)->fullName()) + ")");
    EXPECT_EQ(v->objectName(), "PluginAssaykit__ViewMaterialDecom");
    // A second, untouched form shows the defaults as designed. The fields of the view under test
    // were already changed by SetUp.
    Ui_ViewMaterialDecom fresh;
    QMainWindow window;
    fresh.setupUi(&window);
    EXPECT_EQ(fresh.edOutput->text(), "*.h5");
    EXPECT_EQ(fresh.edBhCoeff->text(), "4");
    EXPECT_EQ(fresh.sbSmooth->value(), 2);
    EXPECT_TRUE(fresh.rbCalib->isChecked());
    EXPECT_TRUE(fresh.rbSelCalib->isChecked());
    EXPECT_TRUE(fresh.rbThl1->isChecked());
    EXPECT_FALSE(fresh.rbSample->isChecked());
    EXPECT_TRUE(v->ui->btAdd->isEnabled());
    EXPECT_FALSE(v->ui->btRemove->isEnabled()) << "no rows";
    EXPECT_FALSE(v->ui->btSave->isEnabled());
    EXPECT_EQ(v->statusLabel->text(), "-");
}

TEST_F(MdView, CalibrationRunMeasuresBothThresholdsAndRestoresTheFormerOne)
{
    ASSERT_EQ(dev->setThreshold(-1, 5.0, ZV_THLFLG_ENERGY), 0);
    // Read back instead of assuming 5.0: the check after the run compares with what the device
    // itself reports, so rounding in the device does not matter.
    const double before = dev->threshold(-1, ZV_THLFLG_ENERGY);
    BoxAnswerer boxes; // the grid is still empty: its warning is answered
    v->ui->btStart->click();
    EXPECT_EQ(v->ui->btStart->text(), "Abort");
    EXPECT_FALSE(v->ui->btAdd->isEnabled());
    ASSERT_TRUE(idle());
    // Lets events still queued at the end of the run be handled before the results are looked at.
    spin(50);
    EXPECT_NEAR(dev->threshold(-1, ZV_THLFLG_ENERGY), before, 1e-9);
    ASSERT_TRUE(v->calibPair[0] && v->calibPair[1]);
    EXPECT_EQ(v->calibPair[0]->frameType(), ZV_FRAMETYPE_DOUBLE);
    // Ten frames of the values 1 to 10, summed.
    EXPECT_EQ(v->calibPair[1]->dataDouble()[0], 55.0);
    // The finished frames have left the measuring slots for the calibration pair; nothing stays
    // behind for the next run to pick up.
    EXPECT_FALSE(v->measuredPair[0]);
    EXPECT_EQ(v->ui->mpxPanel->mFrame->image->data[0], 55.0) << "the calibration frame is shown";
    EXPECT_TRUE(boxes.texts.join("|").contains("2 x 2")) << boxes.texts.join("|").toStdString();
    // The pattern of the form is no file name: nothing was written beside the test.
    EXPECT_FALSE(QFile::exists("*.h5"));
}

TEST_F(MdView, AbortDuringTheFirstFrameFailsItAndMeasuresNoSecond)
{
    // One frame of 5 s, so that the abort 300 ms later is sure to fall into the first frame.
    v->ui->edAcqTime1->setText("5");
    v->ui->sbAcqCount1->setValue(1);
    // click() and not setChecked(): it also emits clicked(), as a user's choice would.
    v->ui->rbSample->click();
    BoxAnswerer boxes;
    v->ui->btStart->click();
    spin(300);
    v->ui->btStart->click(); // Abort
    ASSERT_TRUE(idle());
    spin(100);
    // Comparing the whole list also proves that the abort raised one message and not one per
    // threshold.
    EXPECT_EQ(boxes.texts, QStringList{"Measurement failed."});
    EXPECT_FALSE(v->samplePair[0]);
    EXPECT_FALSE(v->measuredPair[1]) << "no second frame after the abort";
    EXPECT_EQ(v->ui->btStart->text(), "Start");
}

TEST_F(MdView, DroppedFilesLoadOnlyTheFirstAndAWrongSizeIsRefused)
{
    const std::string dir = freshDir();
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir + "/f" + std::to_string(i) + ".h5");
        // The values 100, 101 and 102 tell later which file was loaded.
        ASSERT_EQ(flat(dev->width(), dev->height(), 100 + i)->save(files.back().c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    }
    {
        BoxAnswerer boxes; // No to applying beam hardening
        v->onDroppedFiles({QString::fromStdString(files[0]), QString::fromStdString(files[1]),
                           QString::fromStdString(files[2])});
        // The load may finish after the drop handler has returned, so the frame is waited for.
        ASSERT_TRUE(waitUntil([&] { return bool(v->calibPair[0]); }));
        // Time in which a second or third file would have been loaded, too; without it the checks
        // below could pass merely by being early.
        spin(200);
        EXPECT_EQ(boxes.texts, QStringList{"Do you want to apply BH to the data ?"});
    }
    EXPECT_EQ(v->calibPair[0]->dataDouble()[0], 100.0);
    EXPECT_FALSE(v->calibPair[1]);
    EXPECT_EQ(v->ui->lCurFile->text(), "f0.h5");
    // Sample corrected chosen: a loaded frame is a raw sample frame.
    v->ui->rbThl2->click();
    v->ui->rbSelSampleCorr->click();
    {
        BoxAnswerer boxes;
        v->loadFrameFromFile(QString::fromStdString(files[2]));
    }
    ASSERT_TRUE(v->samplePair[1]);
    EXPECT_EQ(v->samplePair[1]->dataDouble()[0], 102.0);
    const std::string small = dir + "/small.h5";
    ASSERT_EQ(flat(16, 16, 1)->save(small.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    BoxAnswerer boxes;
    v->loadFrameFromFile(QString::fromStdString(small));
    spin(100);
    EXPECT_EQ(boxes.texts, QStringList{"Cannot load frame - dimensions do no match."});
    EXPECT_EQ(v->samplePair[1]->dataDouble()[0], 102.0) << "nothing changed";
    // The corrected sample has no frame yet: the picture is empty and names no file (not the
    // calibration file shown before); the raw sample names its file.
    EXPECT_EQ(v->ui->lCurFile->text(), "");
    EXPECT_EQ(v->ui->lCurFile->toolTip(), "");
    v->ui->rbSelSampleRaw->click();
    EXPECT_EQ(v->ui->lCurFile->text(), "f2.h5");
    // The first threshold has had no raw sample, so the name must vanish again: file names are
    // kept per threshold as well as per kind of frame.
    v->ui->rbThl1->click();
    EXPECT_EQ(v->ui->lCurFile->text(), "");
}

TEST_F(MdView, ClickStatisticsAndTheToolTipOfOverlappingRectangles)
{
    setCalibration();
    ASSERT_EQ(v->calibItems.size(), 4);
    // A click on a pixel of the last field, (13, 24): projected as measured, 3 a + 7 b; no
    // spread.
    v->onFrameClicked(25, 15, 0, 0, Qt::LeftButton);
    EXPECT_EQ(v->ui->lInfoThl1->text(), "3");
    EXPECT_EQ(v->ui->lInfoThl2->text(), "7");
    EXPECT_EQ(v->ui->lInfoStdDev1->text(), "0");
    EXPECT_EQ(v->ui->lInfoStdDev2->text(), "0");
    EXPECT_EQ(v->ui->frGrid->samplePoints.size(), 1);
    // Two overlapping rectangles: the later one's statistics.
    v->showFrame();
    const QList<QRect> rects = {QRect(0, 0, 30, 20), QRect(20, 10, 10, 10)};
    // The handler is called directly here, so the picture's own list has to be set to the same
    // rectangles by hand.
    v->ui->mpxPanel->mFrame->image->selectionRects = rects;
    v->onSelectionRectsChanged(rects);
    ASSERT_EQ(v->rectStats.size(), 2);
    // The point is in both rectangles. The second holds nothing but 13; the first, with its gaps
    // of 10, would average 11, so the text shows which one was used.
    EXPECT_EQ(v->onFrameTooltip(25, 15, 13), "[25,15]=13\nMedian: 13\nAverage: 13");
    EXPECT_TRUE(v->onFrameTooltip(35, 35, 1).isEmpty());
    // A rectangle reaching out of the frame is cut to it.
    const QList<QRect> out = {QRect(w() - 2, h() - 2, 10, 10)};
    v->ui->mpxPanel->mFrame->image->selectionRects = out;
    v->onSelectionRectsChanged(out);
    // One point from the click, two from the overlapping rectangles and one from the cut
    // rectangle.
    EXPECT_EQ(v->ui->frGrid->samplePoints.size(), 4);
}

TEST_F(MdView, DecompositionOfASampleAndTheStatisticsFile)
{
    setCalibration();
    v->samplePair[0] = flat(dev->width(), dev->height(), 1.5);
    v->samplePair[1] = flat(dev->width(), dev->height(), 2.0);
    // The sample (1.5, 2.0) is half a column step plus half a row step: 0.5 * (2, 1) + 0.5 * (1,
    // 3). A column step is worth 1 in the first value and a row step 2 in the second, which gives
    // 0.5 and 1.0.
    v->createMaterialFrames();
    ASSERT_TRUE(v->materialPair[0] && v->smoothedPair[0]);
    EXPECT_NEAR(v->materialPair[0]->dataDouble()[1000], 0.5, 1e-12);
    EXPECT_NEAR(v->materialPair[1]->dataDouble()[1000], 1.0, 1e-12);
    // Size 2 away from the edges: 9 values summed, divided by 4.
    const size_t mid = size_t(100) * dev->width() + 100;
    EXPECT_NEAR(v->smoothedPair[0]->dataDouble()[mid], 0.5 * 9 / 4, 1e-12);
    // Changing the size smooths again at once, without another decomposition. Now 9 values are
    // divided by 9, so a flat picture keeps its 0.5; with size 2 it was 1.125.
    v->ui->sbSmooth->setValue(3);
    EXPECT_NEAR(v->smoothedPair[0]->dataDouble()[mid], 0.5, 1e-12);

    const std::string file = freshDir() + "/stats.txt";
    QList<QRect> areas;
    for (const GridPoint& p : v->grid.points)
        areas.append(p.area);
    ASSERT_TRUE(v->saveRectStatsToFile(areas, QString::fromStdString(file)));
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    // The corners are inclusive, so a 10 x 10 field at the origin ends at 9. The first two pairs
    // are average and spread of each material; the last one holds the field's calibration values
    // 10 and 20, not the sample's 1.5 and 2.0.
    EXPECT_EQ(first, "[0,0,9,9] = {[0.500000, 0.000000], [1.000000, 0.000000], [10.000000, 20.000000]}");
    BoxAnswerer boxes;
    const std::string missing = freshDir() + "/no/such/dir/s.txt";
    EXPECT_FALSE(v->saveRectStatsToFile(areas, QString::fromStdString(missing)));
    EXPECT_EQ(boxes.texts.size(), 1);
    // value(0) gives an empty string when there was no message, so a missing box fails the
    // comparison instead of stopping the program.
    EXPECT_EQ(boxes.texts.value(0).toStdString(),
              "Cannot save the statistics file " + missing + ": " + std::strerror(ENOENT));
}

TEST_F(MdView, MasksAreMeasuredSavedAndReadBack)
{
    v->ui->btAdd->click();
    ASSERT_EQ(v->ui->twBH->rowCount(), 1);
    EXPECT_EQ(v->ui->twBH->item(0, 0)->text(), "0");
    EXPECT_EQ(v->ui->twBH->item(0, 1)->text(), "NO");
    // The thickness is entered before the measurement, because the cell is no longer editable once
    // the row has its masks.
    v->ui->twBH->item(0, 0)->setText("2");
    v->ui->twBH->selectRow(0);
    v->ui->edBhCoeff->setText("2");
    v->ui->btMeasureBH->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(waitUntil([&] { return v->ui->twBH->item(0, 1)->text() == "YES"; }));
    EXPECT_FALSE(v->ui->twBH->item(0, 0)->flags() & Qt::ItemIsEditable);
    ASSERT_EQ(v->bhThl1->masks.size(), 1u);
    ASSERT_NE(v->bhThl2->masks[0], nullptr);
    EXPECT_EQ(v->bhThl1->masks[0]->thickness, 2.0);
    EXPECT_EQ(v->bhThl1->masks[0]->threshold, 7.0);
    EXPECT_EQ(v->bhThl2->masks[0]->threshold, 9.0);
    // The sum is still that of ten frames, 1 to 10. The coefficient therefore lengthens the
    // exposure and does not add frames; twenty would have summed to 210.
    EXPECT_EQ(v->bhThl1->masks[0]->data[0], 55.0);
    // Ten frames of 0.002 s times the coefficient 2.
    EXPECT_NEAR(v->bhThl1->masks[0]->acqTime, 0.04, 1e-9);
    // A corrected sample prepares the masks; the file still gets the measured values.
    v->measuredPair[0] = flat(dev->width(), dev->height(), 30);
    v->measuredPair[1] = flat(dev->width(), dev->height(), 30);
    v->onSampleMeasured();
    const std::string dir = freshDir();
    // Given without an extension here and as masks.h5 further down; both names lead to
    // masks.bh.h5.
    ASSERT_TRUE(v->saveBHFile(QString::fromStdString(dir + "/masks")));
    const std::string file = dir + "/masks.bh.h5";
    ASSERT_TRUE(std::filesystem::exists(file));
    zv::IDataMgr* m = core()->dataMgr();
    EXPECT_EQ(m->frameCountInFile((file + ":BH_1").c_str()), 1u);
    EXPECT_EQ(m->frameCountInFile((file + ":BH_2").c_str()), 1u);
    FrameRef saved(m->loadFrame((file + ":BH_2").c_str(), 0));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dataDouble()[0], 55.0);
    const zv::IMetaData* t = saved->metaData("Thickness");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*static_cast<const double*>(t->data()), 2.0);
    // Saving again replaces the file instead of appending to its groups.
    ASSERT_TRUE(v->saveBHFile(QString::fromStdString(dir + "/masks.h5")));
    EXPECT_EQ(m->frameCountInFile((file + ":BH_1").c_str()), 1u);
    // Nothing of the save is left beside the file.
    EXPECT_EQ(savedEntries(dir), 1);
    // A save that fails part-way (the second group's mask no longer fits the frame) keeps the
    // masks saved before, and leaves nothing beside them.
    const auto bytesOf = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = bytesOf(file);
    const std::vector<double> kept = v->bhThl2->masks[0]->measured;
    // Only the second threshold's mask is spoilt, so the first group can be written before the
    // save fails. That is the case in which a half-written file could replace the good one.
    v->bhThl2->masks[0]->measured = {1.0};
    {
        BoxAnswerer boxes; // the failure's warning
        EXPECT_FALSE(v->saveBHFile(QString::fromStdString(dir + "/masks.h5")));
    }
    v->bhThl2->masks[0]->measured = kept;
    // The whole content is compared, since a frame count alone would miss a file rewritten with
    // other values.
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_EQ(savedEntries(dir), 1);
}

TEST_F(MdView, OpenRestoresRowsRemoveShiftsSlotsAndBadFilesChangeNothing)
{
    const std::string dir = freshDir();
    const std::string file = dir + "/three.bh.h5";
    for (int i = 0; i < 3; ++i)
        for (const char* group : {":BH_1", ":BH_2"}) {
            // Slot i holds the value 40 + i and the thickness 1 + i, so that a mask in the wrong
            // slot shows. Each save to the same group appends a frame, and frame i of both groups
            // together makes row i.
            FrameRef f = flat(dev->width(), dev->height(), 40 + i);
            const double thickness = 1 + i, thl = 6, acq = 0.25;
            f->addMetaData("Thickness", "Thickness", DT_DOUBLE, &thickness, 8);
            f->addMetaData("Threshold", "Threshold [keV]", DT_DOUBLE, &thl, 8);
            f->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8);
            ASSERT_EQ(f->save((file + group).c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        }
    ASSERT_TRUE(v->openBHFile(QString::fromStdString(file)));
    ASSERT_EQ(v->ui->twBH->rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v->ui->twBH->item(i, 0)->text(), QString::number(1 + i));
        EXPECT_EQ(v->ui->twBH->item(i, 1)->text(), "YES");
    }
    ASSERT_EQ(v->bhThl2->masks.size(), 3u);
    EXPECT_EQ(v->bhThl2->masks[1]->threshold, 6.0);
    EXPECT_EQ(v->bhThl2->masks[1]->acqTime, 0.25);
    EXPECT_TRUE(v->ui->btRemove->isEnabled());
    v->ui->twBH->selectRow(1);
    // Removing the middle row turns the thicknesses 1, 2, 3 into 1, 3, and both thresholds' lists
    // have to shift together: slot 1 then holds the frame of 42.
    v->ui->btRemove->click();
    ASSERT_EQ(v->ui->twBH->rowCount(), 2);
    ASSERT_EQ(v->bhThl1->masks.size(), 2u);
    EXPECT_EQ(v->bhThl1->masks[1]->thickness, 3.0) << "the former slot 2";
    EXPECT_EQ(v->bhThl2->masks[1]->data[0], 42.0);

    // Missing second group, wrong sizes, a foreign file: a warning, the masks as they were.
    const std::string half = dir + "/half.bh.h5";
    ASSERT_EQ(flat(dev->width(), dev->height(), 1)->save((half + ":BH_1").c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    const std::string small = dir + "/small.bh.h5";
    for (const char* group : {":BH_1", ":BH_2"})
        ASSERT_EQ(flat(8, 8, 1)->save((small + group).c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    const std::string text = dir + "/text.bh.h5";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened.
    std::ofstream(text) << "x";
    for (const std::string& bad : {half, small, text}) {
        // A new answerer for each file, so the expected single warning is counted per file.
        BoxAnswerer boxes;
        EXPECT_FALSE(v->openBHFile(QString::fromStdString(bad))) << bad;
        EXPECT_EQ(boxes.texts.size(), 1) << bad;
        EXPECT_EQ(v->ui->twBH->rowCount(), 2) << bad;
        EXPECT_EQ(v->bhThl1->masks.size(), 2u) << bad;
    }
}

TEST_F(MdView, GridSideFileRoundTripsByteForByte)
{
    const QString path = v->gridFilePath();
    ASSERT_TRUE(path.endsWith("_grid.txt")) << path.toStdString();
    EXPECT_TRUE(path.contains("assaykit_md"));
    // The window writes its grid file when it is destroyed. It has to go before the text is
    // written, or it would overwrite it; the path was fetched while it still existed.
    view.reset();
    // The last point has 2.5 where a regular grid would have 2.0, so values worked out from the
    // grid's shape instead of read from the file would not give the same bytes.
    const std::string text = "2 2\n[0,0,9,9]=[0.000000,0.000000]\n[20,0,29,9]=[1.000000,0.000000]\n"
                             "[0,10,9,19]=[0.000000,2.000000]\n[20,10,29,19]=[1.000000,2.500000]\n";
    {
        // Binary here and when reading back, so that no line-end translation hides or causes a
        // difference.
        std::ofstream out(path.toStdString(), std::ios::binary);
        out << text;
    }
    view.reset(new ViewMaterialDecom(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_MPX2)));
    EXPECT_EQ(view->grid.columns, 2);
    EXPECT_EQ(view->grid.points.size(), 4);
    // With the file gone, whatever is read below must have been written by the destructor.
    std::filesystem::remove(path.toStdString());
    view.reset();
    std::ifstream in(path.toStdString(), std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, text);
    // Removed so that a window built by a later test does not start with this grid.
    std::filesystem::remove(path.toStdString());
}

TEST_F(MdView, AThresholdTheDeviceRefusesEndsTheJobWithAWarning)
{
    ASSERT_EQ(dev->setThreshold(-1, 5.0, ZV_THLFLG_ENERGY), 0);
    const double before = dev->threshold(-1, ZV_THLFLG_ENERGY);
    // Only the second threshold is out of range; the first keeps the 7 that the other runs use.
    // One refusal has to discard the whole pair, not just its own frame.
    v->ui->edThl2->setText("-100000");
    BoxAnswerer boxes;
    v->ui->btStart->click();
    ASSERT_TRUE(idle());
    spin(100);
    EXPECT_TRUE(boxes.texts.contains("Cannot set threshold")) << boxes.texts.join("|").toStdString();
    EXPECT_FALSE(v->calibPair[0]) << "no result after the refused threshold";
    // The former threshold comes back after a failed job, too.
    EXPECT_NEAR(dev->threshold(-1, ZV_THLFLG_ENERGY), before, 1e-9);
}

TEST_F(MdView, DestroyedDuringAMeasurementAbortsAndWaits)
{
    v->ui->edAcqTime1->setText("5");
    v->ui->sbAcqCount1->setValue(1);
    BoxAnswerer boxes;
    v->ui->btStart->click();
    spin(200);
    // If the run had already ended, the time limit below would prove nothing.
    ASSERT_TRUE(v->isMeasuring());
    const auto t0 = std::chrono::steady_clock::now();
    view.reset();
    // About 4.8 s of the 5 s frame are left at this point, so staying under 4 s is possible only
    // if the frame is aborted and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // The device is free again for the next user.
    EXPECT_EQ(dynamic_cast<zv::IDevMpx*>(dev)->doSimpleIntegralAcquisition(1, 0.001, ZV_FTYPE_NONE, ""), 0);
}

TEST_F(MdView, UnmeasuredRowsAreNotSavedAndOnlyDoubleMetadataIsRead)
{
    // Row 0 empty, row 1 with masks: the file holds one pair.
    v->on_btAdd_clicked();
    v->on_btAdd_clicked();
    std::vector<double> values(size_t(w()) * h(), 12.0);
    // Both thresholds get a mask in slot 1, while slot 0 stays empty in each.
    for (auto* bh : {v->bhThl1, v->bhThl2})
        ASSERT_EQ(bh->replaceMask(1, values, 4.0, 0.5), 0);
    const std::string dir = freshDir();
    ASSERT_TRUE(v->saveBHFile(QString::fromStdString(dir + "/two")));
    const std::string file = dir + "/two.bh.h5";
    EXPECT_EQ(core()->dataMgr()->frameCountInFile((file + ":BH_1").c_str()), 1u);
    EXPECT_EQ(core()->dataMgr()->frameCountInFile((file + ":BH_2").c_str()), 1u);

    // Thickness stored as a 32-bit integer and as a float is no thickness; Threshold as a double is.
    const std::string odd = dir + "/odd.bh.h5";
    for (const char* group : {":BH_1", ":BH_2"}) {
        FrameRef f = flat(dev->width(), dev->height(), 3);
        const int32_t asInt = 7;
        const float asFloat = 7.5f;
        const double thl = 8;
        // Character 4 of ":BH_1" is its digit, so the first group gets the integer and the second
        // the float. Both are 4 bytes long; reading them as a double would run past the value.
        f->addMetaData("Thickness", "Thickness", group[4] == '1' ? DT_I32 : DT_FLOAT,
                       group[4] == '1' ? static_cast<const void*>(&asInt) : static_cast<const void*>(&asFloat), 4);
        f->addMetaData("Threshold", "Threshold [keV]", DT_DOUBLE, &thl, 8);
        ASSERT_EQ(f->save((odd + group).c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    }
    ASSERT_TRUE(v->openBHFile(QString::fromStdString(odd)));
    // The odd thickness does not make the file invalid: the row appears with thickness 0, and the
    // threshold 8 is still read. The acquisition time is not stored here at all, and that is
    // accepted as well.
    ASSERT_EQ(v->ui->twBH->rowCount(), 1);
    EXPECT_EQ(v->ui->twBH->item(0, 0)->text(), "0");
    EXPECT_EQ(v->bhThl1->masks[0]->thickness, 0.0);
    EXPECT_EQ(v->bhThl1->masks[0]->threshold, 8.0);
}

TEST_F(MdView, AnOutputNameReceivesBothFramesOfTheRun)
{
    const std::string file = freshDir() + "/run.h5";
    // A real file name, in contrast to the form's pattern "*.h5", makes the run write its frames.
    v->ui->edOutput->setText(QString::fromStdString(file));
    v->ui->rbSample->click();
    BoxAnswerer boxes;
    v->ui->btStart->click();
    ASSERT_TRUE(idle());
    spin(50);
    ASSERT_TRUE(v->samplePair[0] && v->samplePair[1]);
    // Both thresholds go into the same file, the second appended to the first.
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(file.c_str()), 2u);
    // The empty grid brings a warning after a calibration run, but a sample run has to stay
    // silent.
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
}
