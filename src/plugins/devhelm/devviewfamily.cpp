/*
 * Builds the panel column in one pass and then routes calls to it. setupPanels creates the panels
 * from top to bottom, hands three of them to the controller, wires the measurement signals and
 * ends with the Panels menu. After that, enableGui and onExit reach the measurement panel directly
 * and the settings panel through the two callables that bindSettingsPanel stored. The reset
 * actions bypass the panels and write to the device's pixel configuration.
 */
#include "devviewfamily.h"

#include <QBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>

#include "devctrlmpx.h"
#include "pnldigtest.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

namespace {
// The number of panels whose share of the column's height grows with it.
constexpr int kStretchedPanels = 6;

// The tool button of the pixel-configuration toolbar that opens the reset menu of actions
// (a menu parented to view; the button has no parent).
QToolButton* resetBitsButton(QWidget* view, const QList<QAction*>& actions)
{
    auto* menu = new QMenu(view);
    menu->addActions(actions);
    auto* button = new QToolButton();
    button->setIcon(QIcon(":/devhelm/toolbar2/icons/reset.png"));
    // setMenu does not take ownership, so it is the menu's parent that frees it.
    button->setMenu(menu);
    // The button has no action of its own, so a plain click has to open the menu at once.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolTip("Reset Pixel Cfg. Bits");
    return button;
}

// The first six panels of the column share its height; the column is wide enough for the
// widest panel (and, with roomForScrollBar, a vertical scroll bar).
void stretchPanels(Ui_DevViewMpx* ui, int settingsWidth, bool roomForScrollBar)
{
    // Stretch is set by position in the layout, so the order in which setupPanels adds the panels
    // decides which ones grow. The bound on count() covers a shorter column: with four items, only
    // positions 0 to 3 are set.
    if (auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout()))
        for (int i = 0; i < kStretchedPanels && i < box->count(); ++i)
            box->setStretch(i, 1);
    if (!roomForScrollBar) {
        ui->saSettings->setMinimumWidth(settingsWidth);
        return;
    }
    // The column of these tabs is often taller than the window: room for the vertical scroll
    // bar, so that it does not cut off the panels' right edge.
    const int bar = ui->saSettings->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ui->saSettings);
    // The frame takes its width on both sides. For example, a column of 300 with a bar of 17 and a
    // frame of 1 gives 300 + 17 + 2 = 319.
    ui->saSettings->setMinimumWidth(settingsWidth + bar + 2 * ui->saSettings->frameWidth());
}

} // namespace

// Only stores the layout. The panels cannot be made here, because the functions that make them are
// pure virtual and the derived part of the object does not exist yet.
DevViewFamily::DevViewFamily(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device, Layout layout)
    : DevViewMpx(parent, zarvo, device), layout(layout)
{
}

DevViewFamily::~DevViewFamily()
{
    muteListeners();
    delete digTest;
    // The pointer is inherited and the base destructor runs after this body, so it must not be
    // left pointing at the deleted panel.
    digTest = nullptr;
}

// Needs ctrl to be set already: the panels take it in their constructors and it is dereferenced
// below.
void DevViewFamily::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    measurement = makeMeasurementPanel();
    addStgPanel(measurement);
    // The returned widget only goes into the column. The settingsPanel member, which the Panels
    // menu uses, is set inside this call by bindSettingsPanel.
    addStgPanel(makeSettingsPanel());
    // Exactly one of the two conditions below holds, so the digital test is made once, either just
    // above or just below the filters.
    auto addDigTest = [this] {
        digTest = new PnlDigTest(this, ctrl);
        addStgPanel(digTest);
    };
    if (!layout.filtersAboveDigTest)
        addDigTest();
    filters = new PnlFilters(this, ctrl);
    addStgPanel(filters);
    if (layout.filtersAboveDigTest)
        addDigTest();
    imageInfo = new PnlImageInfo(this);
    addStgPanel(imageInfo);
    histogram = new PnlHistogram(this);
    addStgPanel(histogram);
    // Runs after the last panel is added, since stretch factors can only be given to items already
    // in the layout.
    stretchPanels(ui, settingsColumnWidth(), layout.roomForScrollBar);
    ctrl->setImagePropsPanel(imageProps);
    ctrl->setHistogramPanel(histogram);
    ctrl->setImageInfoPanel(imageInfo);
    connect(measurement, &PnlMeasurementBase::sigAcqStart, this, &DevViewMpx::onStartAcq);
    connect(measurement, &PnlMeasurementBase::sigAcqStop, this, &DevViewMpx::onStopAcq);
    // Comes last because the menu entries take the panel pointers assigned above. The call is
    // virtual, so a family tab can supply its own menu.
    setupPanelsMenu();
}

// The last argument says whether the panel is shown at first; only the filters entry takes it from
// the layout. The menu order is fixed and does not follow filtersAboveDigTest.
void DevViewFamily::setupPanelsMenu()
{
    addPanelAction("Image Properties", imageProps, true);
    addPanelAction("Advanced Image Properties", imagePropsAdv, false);
    addPanelAction("Measurement", measurement, true);
    addPanelAction("Detector Settings", settingsPanel, true);
    addPanelAction("Filters", filters, layout.filtersShown);
    addPanelAction("Digital Test", digTest, false);
    addPanelAction("Image Info", imageInfo, true);
    addPanelAction("Histogram", histogram, true);
}

void DevViewFamily::enableGui(bool enable, bool running)
{
    DevViewMpx::enableGui(enable, running);
    // Empty until bindSettingsPanel has run, and calling an empty std::function throws. With this
    // test and the one on measurement, a call made before the column exists reaches just the base
    // class.
    if (enableSettings)
        enableSettings(enable, running);
    if (measurement)
        measurement->enableGui(enable, running);
}

// The order is the reverse of enableGui: the panels get their exit call first and the base class
// follows.
void DevViewFamily::onExit()
{
    if (measurement)
        measurement->onExit();
    if (exitSettings)
        exitSettings();
    DevViewMpx::onExit();
}

void DevViewFamily::setAcqParams(int acqCount, double acqTime)
{
    // Without a panel the values are dropped, not kept for a panel made later.
    if (measurement)
        measurement->setAcqParams(acqCount, acqTime);
}

void DevViewFamily::setAcqType(int acqType)
{
    if (measurement)
        measurement->setAcqType(acqType);
}

void DevViewFamily::setOutputParams(const char* fileName, bool outputEnabled)
{
    if (measurement)
        measurement->setOutputParams(fileName, outputEnabled);
}

void DevViewFamily::setRepeatParams(int repeatCount, bool repeatEnabled)
{
    if (measurement)
        measurement->setRepeatParams(repeatCount, repeatEnabled);
}

void DevViewFamily::start()
{
    if (measurement)
        measurement->start();
}

int DevViewFamily::startUnattended(QString* refusal)
{
    // Without a measurement panel the result is 0 and refusal is left untouched.
    return measurement ? measurement->startUnattended(refusal) : 0;
}

void DevViewFamily::stop()
{
    if (measurement)
        measurement->stop();
}

void DevViewFamily::onAcqFinished() {}

bool DevViewFamily::hasThhBits() const { return false; }

QWidget* DevViewFamily::initResetBitsMenu()
{
    QList<QAction*> actions = {ui->acResetAllBits, ui->acResetMaskBits, ui->acResetTestBits, ui->acResetThlBits};
    if (hasThhBits())
        actions.append(ui->acResetThhBits);
    return resetBitsButton(this, actions);
}

void DevViewFamily::on_acResetAllBits_triggered()
{
    // Either the device or its pixel configuration can be null; in both cases the action does
    // nothing. The other reset slots use the same test.
    if (zv::IMpxPixCfg* cfg = devMpx ? devMpx->pixCfg() : nullptr)
        cfg->setDefault();
}

void DevViewFamily::on_acResetMaskBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = devMpx ? devMpx->pixCfg() : nullptr)
        cfg->maskAll(false);
}

void DevViewFamily::on_acResetTestBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = devMpx ? devMpx->pixCfg() : nullptr)
        cfg->setTestBitAll(false);
}

void DevViewFamily::on_acResetThlBits_triggered()
{
    // The highest value is asked of the configuration itself. If maxThl() returns 15, each pixel
    // gets 15, or 0 where the layout says thlResetToZero.
    if (zv::IMpxPixCfg* cfg = devMpx ? devMpx->pixCfg() : nullptr)
        cfg->setThlAll(layout.thlResetToZero ? 0 : cfg->maxThl());
}

} // namespace PluginDevhelm
