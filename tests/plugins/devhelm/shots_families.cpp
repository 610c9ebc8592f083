// Screenshots of the Medipix2/Timepix and Timepix3 tabs (with a frame), their settings
// panels, the digital-test panel after a test, and both device-settings dialogs on each tab.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <cmath>
#include <string>

#include "devctrlmpx2.h"
#include "devhelmhost.h"
#include "devviewmpx2.h"
#include "dlgdevstgmpx2.h"
#include "dlgdevstgtpx3.h"
#include "pnldevstgtpx.h"
#include "pnldevstgtpx3.h"
#include "pnldigtest.h"
#include "qmpxframe.h"
#include "ui_devviewmpx.h"
#include "ui_dlgdevstgmpx2.h"
#include "ui_dlgdevstgtpx3.h"
#include "ui_pnldigtest.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"

using namespace PluginDevhelm;

namespace {

// Runs the event loop for ms of wall-clock time, not for a fixed number of passes, so timers and
// queued signals that come due in that time are handled before a grab. The 10 ms limit per pass
// keeps the overrun small.
void settle(int ms = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void save(QWidget* w, const std::string& out, const std::string& name)
{
    w->grab().save(QString::fromStdString(out + "/devhelm_" + name + ".png"));
}

// A frame with a round spot, so that the orientation shows (spot upper left, values growing
// upwards).
void showSpot(DevViewMpx* view, unsigned chips)
{
    // The pixels lie row by row over the whole width, so three chips give rows of 768 values and
    // pixel (x, y) is at x + 768 * y.
    const unsigned width = 256 * chips;
    zv::IMpxFrame* f = devhelmtest::makeFrame(width, 256, ZV_FRAMETYPE_DOUBLE, 0);
    double* v = f->dataDouble();
    // At the spot's centre (70, 190) the value is 500 + 190 = 690, just under the upper range
    // limit of 700 set below. With three chips the spot lies on the first one only.
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < width; ++x)
            v[x + width * y] = 500 * std::exp(-(std::pow(x - 70.0, 2) + std::pow(y - 190.0, 2)) / 900.0) + y;
    view->form()->mpxFrame->setRange(0, 700);
    view->showFrame(f);
    f->decRefCount();
}

// Works for a dialog that is built from (parent, device) and holds a QTabWidget with the object
// name "tbTab". It is opened with show(), which returns at once, so the loop can switch tabs; the
// index ends the file name, from _0 up.
template <class Dialog, class Dev>
void dialogShots(Dev* dev, const std::string& out, const std::string& name)
{
    Dialog dialog(nullptr, dev);
    dialog.show();
    auto* tabs = dialog.template findChild<QTabWidget*>("tbTab");
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        settle(150);
        save(&dialog, out, name + "_" + std::to_string(i));
    }
}

} // namespace

void familyShots(const std::string& out)
{
    // The views take the general device, the settings dialogs the family interface, hence the
    // casts.
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(devhelmtest::timepixDevice());
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(devhelmtest::timepix3Device3Chips());
    {
        DevViewMpx2 view(nullptr, devhelmtest::core(), devhelmtest::timepixDevice());
        view.resize(1100, 900);
        view.show();
        view.digTestPanel()->show();
        view.digTestPanel()->form()->btDoTest->click();
        // The button being enabled again is taken as the end of the test, so the pictures below
        // show its outcome.
        devhelmtest::waitUntil([&] { return view.digTestPanel()->form()->btDoTest->isEnabled(); });
        settle();
        showSpot(&view, 1);
        view.form()->acCmJet->trigger();
        settle();
        save(&view, out, "view_mpx2");
        save(view.devStgPanel(), out, "pnl_devstgtpx");
        save(view.digTestPanel(), out, "pnl_digtest");
    }
    {
        DevViewTpx3 view(nullptr, devhelmtest::core(), devhelmtest::timepix3Device3Chips());
        view.resize(1100, 900);
        view.show();
        showSpot(&view, 3);
        view.form()->acShowChips->trigger();
        settle();
        save(&view, out, "view_tpx3");
        save(view.devStgPanel(), out, "pnl_devstgtpx3");
    }
    dialogShots<DlgDevStgMpx2>(mpx2, out, "dlgdevstgmpx2");
    // Set before the dialog is built and set to true again after its last tab is saved.
    tpx3->setPolarityPositive(2, false);
    dialogShots<DlgDevStgTpx3>(tpx3, out, "dlgdevstgtpx3");
    tpx3->setPolarityPositive(2, true);
}
