// Screenshots of the file-replay tab replaying a sample (auto range "Smart", image info and
// histogram filled) and of its panels and filter dialogs one by one.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <filesystem>
#include <string>

#include "devctrlfile.h"
#include "devhelmhost.h"
#include "devviewfile.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurementfile.h"
#include "ui_dlgfiltergroup.h"
#include "ui_pnlimageprops.h"
#include "ui_pnlmeasurementfile.h"
#include "zv/IDataFilter.h"

using namespace PluginDevhelm;

namespace {

void settle(int ms = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Writes three files, shadow_0.txt to shadow_2.txt, from one and the same frame. An existing
// directory is no error, and nothing is random, so each run computes the same pixels.
void writeSample(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
    uint32_t* v = f->dataU32();
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // The attenuation t is 1.2 in a ring between radius 30 and 90; a slanted bar adds 1.5
            // within radius 110, so where the two cross t is 2.7.
            const double r = std::hypot(x - 128.0, y - 128.0);
            double t = (r < 90 && r > 30) ? 1.2 : 0;
            if (std::abs((y - 128.0) - 0.4 * (x - 128.0)) < 8 && r < 110)
                t += 1.5;
            // A beam that weakens away from the centre, dimmed by exp(-t), plus a fixed pattern of
            // 0 to 16 in place of noise. At (128, 128) only the bar counts: 1000 * exp(-1.5) is
            // about 223, the pattern adds 2560 % 17 = 10, and 233 is stored.
            v[y * 256 + x] = uint32_t(1000 * std::exp(-r * r / (2 * 220.0 * 220.0)) * std::exp(-t) + (x * 7 + y * 13) % 17);
        }
    for (int i = 0; i < 3; ++i)
        devhelmtest::core()->dataMgr()->saveData(f, (dir + "/shadow_" + std::to_string(i) + ".txt").c_str(), 0x20);
    f->decRefCount();
}

} // namespace

void fileTabShots(const std::string& out)
{
    // The sample has to be on disk before a view starts its replay.
    writeSample(std::string(devhelmtest::core()->appDir()) + "/samples");
    zv::IDataFilterGroup* group = devhelmtest::core()->filterMgr()->createFilterGroup("Smoothing");
    {
        // A first start: the panels as a new user finds them (range 0 to 1, auto range off),
        // Start with Count 100 on a sample of three frames, which ends with "No more data".
        DevViewFile first(nullptr, devhelmtest::core(), devhelmtest::fileDevice());
        first.resize(1100, 900);
        first.show();
        first.measurementPanel()->form()->edTime->setText("0.1");
        first.measurementPanel()->form()->btStartStop->click();
        // Waits for the run to end by itself, but no longer than 5000 ms. The block then destroys
        // this view before the second one opens on the file device.
        devhelmtest::waitUntil([&] { return !first.controller()->isAcqRunning(); }, 5000);
        settle();
        first.grab().save(QString::fromStdString(out + "/devhelm_filetab_firststart.png"));
    }
    DevViewFile view(nullptr, devhelmtest::core(), devhelmtest::fileDevice());
    view.resize(1100, 900);
    view.show();
    auto* m = view.measurementPanel()->form();
    auto* props = view.imagePropsPanel()->form();
    props->chbAutoRange->setChecked(true);
    props->cmAutorange->setCurrentIndex(7);
    // One count for each sample file. The first picture is taken 700 ms after the start, ahead of
    // the wait for the end of the run; the second follows that wait.
    m->sbCount->setValue(3);
    m->edTime->setText("0.5");
    m->btStartStop->click();
    settle(700);
    view.grab().save(QString::fromStdString(out + "/devhelm_filetab_running.png"));
    devhelmtest::waitUntil([&] { return !view.controller()->isAcqRunning(); }, 5000);
    settle();
    view.grab().save(QString::fromStdString(out + "/devhelm_filetab_done.png"));

    // The panels one by one, advanced image properties shown, a Timepix3-like time row.
    view.imagePropsAdvPanel()->show();
    view.imagePropsPanel()->showTimeWindowPanel(true, false);
    settle();
    const std::pair<QWidget*, const char*> panels[] = {
        {view.imagePropsPanel(), "imageprops"}, {view.imagePropsAdvPanel(), "imagepropsadv"},
        {view.measurementPanel(), "measfile"},  {view.filtersPanel(), "filters"},
        {view.imageInfoPanel(), "imageinfo"},   {view.histogramPanel(), "histogram"}};
    for (const auto& [panel, name] : panels)
        panel->grab().save(QString::fromStdString(out + "/devhelm_pnl_" + name + ".png"));
    // A click, unlike setChecked, also emits clicked(), as a user's choice would. The path is only
    // text for the picture; no run is started with it.
    m->rbFiles->click();
    m->edFile->setText("/data/run1/frame_001.txt");
    settle();
    view.measurementPanel()->grab().save(QString::fromStdString(out + "/devhelm_pnl_measfile_files.png"));

    // The dialogs, grabbed while they run.
    QTimer::singleShot(300, [&] {
        // This runs inside editFilterGroup below, which keeps the function waiting while its
        // dialog is open; that is why the timer is started first. The dialog is found among the
        // visible top-level windows.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) {
                // The entry is put straight into the list widget to give the picture some content.
                if (auto* g = qobject_cast<DlgFilterGroup*>(d))
                    g->form()->lsFilterInGroup->addItem("Smoothing step");
                d->grab().save(QString::fromStdString(out + "/devhelm_dlgfiltergroup.png"));
                // Closes the dialog, so that editFilterGroup returns and the function can go on;
                // without it the program would wait for a user.
                d->reject();
            }
    });
    DlgFilterGroup dialog(nullptr);
    dialog.resize(460, 300);
    dialog.editFilterGroup(devhelmtest::core(), devhelmtest::fileDevice(), group);
    // Only now is the dialog done with the group; removing it keeps it out of the pictures that
    // are taken later with the same core.
    devhelmtest::core()->filterMgr()->removeFilter(group);
}
