/*
 * Sets up the replay tab from its constructor: initialize finds the file interface of the device
 * and gives buildView a factory for the controller, and setupPanels fills the column and connects
 * the measurement panel's start and stop signals to the tab. The controller is kept under its own
 * type as well, because the measurement panel needs it in that form.
 */
#include "devviewfile.h"

#include <QBoxLayout>
#include <QScrollArea>

#include "devctrlfile.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurementfile.h"
#include "ui_devviewmpx.h"
#include "zv/IDevFile.h"

namespace PluginDevhelm {

DevViewFile::DevViewFile(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device) : DevViewMpx(parent, zarvo, device)
{
    digTest = nullptr;
    // Called from a constructor, so this class's version runs even if a further class overrides
    // it.
    initialize();
}

void DevViewFile::initialize()
{
    // Null if the device does not offer the file interface. It has to be set before buildView,
    // whose factory passes it to the controller.
    mDevFile = dynamic_cast<zv::IDevFile*>(dev);
    buildView(mDevFile,
              [this] { return mCtrlFile = new DevCtrlFile(zarvo, mDevFile, ui->mpxFrame, subFrameTabBar()); });
    ui->acPixCfgEdit->setVisible(false);
}

void DevViewFile::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    mMeasurement = new PnlMeasurementFile(this, mCtrlFile);
    addStgPanel(mMeasurement);
    mFilters = new PnlFilters(this, ctrl);
    addStgPanel(mFilters);
    imageInfo = new PnlImageInfo(this);
    addStgPanel(imageInfo);
    histogram = new PnlHistogram(this);
    addStgPanel(histogram);
    // The first four positions share the spare height; image information and histogram, added
    // last, get no stretch.
    if (auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout()))
        for (int i = 0; i < 4 && i < box->count(); ++i)
            box->setStretch(i, 1);
    ui->saSettings->setMinimumWidth(settingsColumnWidth());
    ctrl->setImagePropsPanel(imageProps);
    ctrl->setHistogramPanel(histogram);
    ctrl->setImageInfoPanel(imageInfo);
    // Signal and slot are matched by name at run time, so renaming either still compiles but
    // leaves the button without effect.
    connect(mMeasurement, SIGNAL(sigAcqStart()), this, SLOT(onStartAcq()));
    connect(mMeasurement, SIGNAL(sigAcqStop()), this, SLOT(onStopAcq()));
    setupPanelsMenu();
}

// The measurement panel has no entry here, so this menu offers no way to hide it.
void DevViewFile::setupPanelsMenu()
{
    addPanelAction("Image Properties", imageProps, true);
    addPanelAction("Advanced Image Properties", imagePropsAdv, false);
    addPanelAction("Filters", mFilters, true);
    addPanelAction("Image Info", imageInfo, true);
    addPanelAction("Histogram", histogram, true);
}

void DevViewFile::onExit() { DevViewMpx::onExit(); }
void DevViewFile::enableGui(bool enable, bool flag) { DevViewMpx::enableGui(enable, flag); }
void DevViewFile::loadSettings() { DevViewMpx::loadSettings(); }
void DevViewFile::saveSettings() { DevViewMpx::saveSettings(); }
void DevViewFile::onAcqFinished() {}

} // namespace PluginDevhelm
