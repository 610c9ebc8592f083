// The actions of the pixel-device window, clicks and drops on the frame display, the chip
// overlay and the remote operations.
#include <QActionGroup>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QSpinBox>
#include <QTabBar>

#include <vector>

#include "devctrlmpx.h"
#include "devview.h"
#include "dlgpixcfg.h"
#include "dlgsavedata.h"
#include "helpfile.h"
#include "qmpxframe.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx.h"
#include "zv/IMenuItem.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"

#if __has_include("pnlimageprops.h")
#include "pnlimageprops.h"
// Set only when the side panel's header is found at build time. Without it PnlImageProps stays an
// incomplete type, so onSetRange and onSetWindowAll compile to slots that do nothing.
#define DEVHELM_IMAGE_PROPS 1
#endif

namespace PluginDevhelm {

// ---------------------------------------------------------------------------------------
// Frames, data and configuration files

void DevViewMpx::on_acOpenFrame_triggered()
{
    // The file dialog serves events while it is open, and one of them may remove the device. The
    // guard keeps the view, and with it ctrl, from being deleted until this slot has ended.
    NestedLoop busy(this);
    const QStringList files = QMyFileDialog::getOpenFileNames(this, "Load Frames", QLastDir("devctrl/loadframes"),
                                                              "Frames (*.dsc)", nullptr, {});
    // A cancelled dialog gives an empty list. The removed flag has to be read after the dialog,
    // since it may have been set while the dialog was open.
    if (!files.isEmpty() && ctrl && !isDeviceRemoved())
        ctrl->loadFiles(files);
}

void DevViewMpx::onDropFiles(QList<QString> files)
{
    // The paths arrive ready-made, so no dialog runs here; from this point a drop takes the same
    // way as "Load Frames".
    if (!files.isEmpty() && ctrl)
        ctrl->loadFiles(files);
}

void DevViewMpx::on_acSaveData_triggered()
{
    NestedLoop busy(this);
    DlgSaveData dialog(this);
    // The dialog opens with the choice last accepted in this view (0 at first). saveChoice is
    // written only after an accepted dialog, so cancelling keeps the earlier one.
    dialog.setChoise(saveChoice);
    if (dialog.exec() != QDialog::Accepted || !ctrl || isDeviceRemoved())
        return;
    saveChoice = dialog.choise;
    // 0 saves the acquired data, 1 the frame now shown, 2 all frames; any other value saves
    // nothing.
    if (saveChoice == 0)
        ctrl->saveAcqData();
    else if (saveChoice == 1)
        ctrl->saveCurrentFrame();
    else if (saveChoice == 2)
        ctrl->saveAllFrames();
}

void DevViewMpx::on_acSaveCurrentFrame_triggered()
{
    if (ctrl)
        ctrl->saveCurrentFrame();
}

void DevViewMpx::on_acSaveAllFrames_triggered()
{
    if (ctrl)
        ctrl->saveAllFrames();
}

void DevViewMpx::on_acLoadConfig_triggered()
{
    NestedLoop busy(this);
    // An empty path stays empty through toNativeSeparators, so the isEmpty test below still
    // recognises a cancelled dialog.
    const QString path = QDir::toNativeSeparators(QMyFileDialog::getOpenFileName(
        this, "Load Config", QLastDir("devctrl/loadcfg"), "Config files (*.mcf *.xml)"));
    // Leaves before raise and activateWindow too: the window of a removed device is not brought to
    // the front again.
    if (isDeviceRemoved())
        return;
    if (!path.isEmpty() && ctrl)
        ctrl->loadConfig(path.toUtf8().constData());
    // Reached after a cancelled dialog as well, so the window comes forward whether or not a file
    // was loaded.
    raise();
    activateWindow();
}

void DevViewMpx::on_acSaveConfig_triggered()
{
    const QString full = dev ? QString::fromStdString(dev->defaultConfigFileName()) : QString();
    // For "configs/dev.xml" slash is 7, which gives the name "dev.xml" and the folder "configs".
    // Without a slash it is -1: mid(0) then takes the whole text as the name, and the folder stays
    // empty.
    const int slash = full.lastIndexOf('/');
    const QString defaultName = full.mid(slash + 1);
    // The device reads its configuration at start from this one folder only: a file saved
    // anywhere else would never be read, so the dialog starts there rather than in the folder
    // of the last save.
    const QString configFolder = slash > 0 ? full.left(slash) : QString();
    NestedLoop busy(this);
    QString selectedFilter;
    // An empty folder falls back to the folder of the last save. The explicit QString gives both
    // branches of the conditional the same type.
    const QString path = QDir::toNativeSeparators(QMyFileDialog::getSaveFileName(
        this, "Save Config", configFolder.isEmpty() ? QString(QLastDir("devctrl/savecfg")) : configFolder,
        "Zarvo Config (*.xml);;", &selectedFilter, {}, defaultName));
    if (!path.isEmpty() && ctrl && !isDeviceRemoved())
        ctrl->saveConfig(path.toUtf8().constData());
}

void DevViewMpx::on_acLoadFactory_triggered()
{
    NestedLoop busy(this);
    // Loading replaces the configuration in use, so it needs a plain Yes; No or closing the box
    // changes nothing.
    const auto answer = QMessageBox::question(this, "Factory config",
                                              "Do you want to load the factory config for the detector ?",
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes && ctrl && !isDeviceRemoved())
        ctrl->loadFactoryCfg();
}

void DevViewMpx::on_acReconnect_triggered()
{
    if (dev)
        dev->reconnect();
}

// The view only announces the request; the saving is done by whatever is connected to the signal.
void DevViewMpx::on_acSaveZarvoConfig_triggered() { emit sigSaveOnExit(); }

void DevViewMpx::on_acHelp_triggered()
{
    // The problem text is passed as an argument of "%s" and not as the format itself, so a percent
    // sign in a file name is logged as it is.
    openHelpFile(this, helpUrl(), [this](const QString& problem) {
        if (zarvo)
            zarvo->logMsg("devhelm", 0, "%s", problem.toUtf8().constData());
    });
}

QUrl DevViewMpx::helpUrl() const { return helpFileUrl(zarvo ? zarvo->appDir() : nullptr); }

// ---------------------------------------------------------------------------------------
// Display options

void DevViewMpx::on_acMirror_triggered(bool checked) { ui->mpxFrame->setMirrored(checked); }

// Keeps the checked action and the picture in step. setChecked does not emit triggered, so the
// on_acRotate slots do not run and the frame has to be turned here. angle must be a multiple of 90
// and not negative, as it selects the array entry: 270 / 90 gives index 3, acRotate270.
void DevViewMpx::setRotation(int angle)
{
    QAction* actions[] = {ui->acRotate0, ui->acRotate90, ui->acRotate180, ui->acRotate270};
    actions[(angle / 90) % 4]->setChecked(true);
    ui->mpxFrame->setRotation(angle);
}

// The checked action is the only record of the current angle: 0, 90, 180, 270 and back to 0. With
// none checked the picture counts as unrotated, so the next step is 90.
int DevViewMpx::nextRotation() const
{
    if (ui->acRotate0->isChecked())
        return 90;
    if (ui->acRotate90->isChecked())
        return 180;
    if (ui->acRotate180->isChecked())
        return 270;
    if (ui->acRotate270->isChecked())
        return 0;
    return 90;
}

// A click has already checked its own action when triggered arrives, so these four slots only turn
// the picture; the step action below has to move the check mark too and goes through setRotation.
void DevViewMpx::on_acRotate0_triggered() { ui->mpxFrame->setRotation(0); }
void DevViewMpx::on_acRotate90_triggered() { ui->mpxFrame->setRotation(90); }
void DevViewMpx::on_acRotate180_triggered() { ui->mpxFrame->setRotation(180); }
void DevViewMpx::on_acRotate270_triggered() { ui->mpxFrame->setRotation(270); }
void DevViewMpx::on_acRotate_triggered() { setRotation(nextRotation()); }

void DevViewMpx::on_acShowGrid_triggered(bool checked)
{
    // showGrid is a plain field of the image, as are the two range flags below: setting it draws
    // nothing, and the change shows only after redraw.
    ui->mpxFrame->image->showGrid = checked;
    ui->mpxFrame->image->redraw();
}

void DevViewMpx::on_acUnderWarning_triggered(bool checked)
{
    ui->mpxFrame->image->showUnderRange = checked;
    ui->mpxFrame->image->redraw();
}

void DevViewMpx::on_acOverWarning_triggered(bool checked)
{
    ui->mpxFrame->image->showOverRange = checked;
    ui->mpxFrame->image->redraw();
}

void DevViewMpx::on_acShowMaskedPixels_triggered(bool checked)
{
    // Unlike the flags above, this one goes through the controller and not straight to the image.
    if (ctrl)
        ctrl->showMaskedPixels(checked);
}

void DevViewMpx::on_acResizeAspectRatio_triggered(bool checked)
{
    ui->mpxFrame->zoomOut();
    ui->mpxFrame->keepAspectRatio(checked);
}

void DevViewMpx::on_acShowChips_triggered(bool checked)
{
    QList<QRect> rects;
    QList<QString> texts;
    if (checked)
        getChipRectsTexts(rects, texts);
    // Unchecking passes two empty lists, which clears the overlay. The same happens when the chip
    // layout cannot be read, because getChipRectsTexts then adds nothing.
    ui->mpxFrame->setOverlayTexts(rects, texts);
    ui->mpxFrame->image->redraw();
}

// Appends to rects and texts in step, so entry n of one belongs to entry n of the other. With
// width 2, height 1, side 256 and order {1, 0}, the left rectangle spans columns 0 to 255 and
// reads "2" above the ID of chip 1; the right one spans 256 to 511 and reads "1" above the ID of
// chip 0.
void chipOverlay(unsigned width, unsigned height, const std::vector<unsigned>& order,
                 const std::vector<std::string>& ids, QList<QRect>& rects, QList<QString>& texts, unsigned side)
{
    // A layout with more positions than chip entries shows only the positions that have an
    // entry; a chip without an ID shows its number alone.
    for (unsigned row = 0; row < height; ++row) {
        for (unsigned column = 0; column < width; ++column) {
            // Widened before multiplying, so that the product is not cut to unsigned.
            const size_t k = size_t(row) * width + column;
            // k only grows, so the first position without an entry ends both loops.
            if (k >= order.size())
                return;
            const int left = int(column * side);
            const int top = int(row * side);
            // A QRect made from two points includes both corners, hence the -1: side 256 from left
            // 0 ends at 255, and the next chip starts at 256 without overlap.
            rects.append(QRect(QPoint(left, top), QPoint(left + int(side) - 1, top + int(side) - 1)));
            const unsigned chip = order[k];
            const QString id = chip < ids.size() ? QString::fromStdString(ids[chip]) : QString();
            // Chips are counted from 0 in the layout and from 1 on the screen. The widening comes
            // before the + 1, so the largest unsigned value does not wrap to 0.
            texts.append(QString::number(qulonglong(chip) + 1) + "\n" + id);
        }
    }
}

void DevViewMpx::getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts) { chipRectsTexts(rects, texts, 256); }

// Leaves both lists untouched when there is no pixel device, no chip or no readable layout;
// callers see that as an empty overlay.
void DevViewMpx::chipRectsTexts(QList<QRect>& rects, QList<QString>& texts, unsigned side)
{
    if (!devMpx)
        return;
    const unsigned chips = devMpx->chipCount();
    if (chips == 0)
        return;
    unsigned width = 0, height = 0;
    // chipLayout receives bare pointers without a length, so both vectors must have one entry per
    // chip before the call. angles is filled because the call takes it; the overlay does not use
    // it.
    std::vector<unsigned> order(chips, 0), angles(chips, 0);
    if (devMpx->chipLayout(&width, &height, order.data(), angles.data()) != 0)
        return;
    chipOverlay(width, height, order, devMpx->chipIDs(), rects, texts, side);
}

// ---------------------------------------------------------------------------------------
// Frame navigation

void DevViewMpx::on_acNextFrame_triggered()
{
    // The spin box holds the number of the frame on show. Stepping changes only its value, and its
    // change signal does the rest; at the last frame the action does nothing.
    if (sbFrame->value() < sbFrame->maximum())
        sbFrame->setValue(sbFrame->value() + 1);
}

void DevViewMpx::on_acPrevFrame_triggered()
{
    if (sbFrame->value() > 0)
        sbFrame->setValue(sbFrame->value() - 1);
}

void DevViewMpx::on_acAutoUpdate_triggered(bool checked)
{
    if (!ctrl)
        return;
    ctrl->setAutoUpdateEnabled(checked);
    // Shows the frame selected in the spin box at once, after the new setting is in place. The
    // lower bound of 0 matters because a negative value would turn into a huge unsigned frame
    // number.
    ctrl->showAcqFrame(static_cast<unsigned long>(std::max(0, sbFrame->value())));
}

// ---------------------------------------------------------------------------------------
// Pixel-configuration editing

void DevViewMpx::on_acPixCfgEdit_triggered(bool checked)
{
    emit sigPixConfTriggered(checked);
    ui->secondToolbar->setVisible(checked);
    if (ctrl)
        ctrl->showPixCfgFrames(checked);
    QMpxImage* image = ui->mpxFrame->image;
    // Leaving the editing mode returns to "none" by hand, because setChecked does not emit
    // triggered and applyPixCfgMode is not called. The check mark matters beyond the toolbar:
    // onFrameClicked reads these actions, so a toggle mode left checked would go on changing
    // pixels while the toolbar is hidden.
    if (!checked) {
        image->mouseEnabled = true;
        ui->acPixCfgNone->setChecked(true);
        image->lineCursorMode = 0;
        image->redraw();
    } else {
        // Drag selection is available at the start only if no toggle mode is checked.
        image->mouseEnabled = ui->acPixCfgNone->isChecked();
    }
}

// Turns the checked action into the image's mouse behaviour: line highlight 1 for a column, 2 for
// a row, 3 for a single pixel, each with drag selection off; with no toggle mode the highlight is
// 0 and dragging selects again.
void DevViewMpx::applyPixCfgMode()
{
    QMpxImage* image = ui->mpxFrame->image;
    if (ui->acPixCfgToggleColumn->isChecked()) {
        image->mouseEnabled = false;
        image->lineCursorMode = 1;
    } else if (ui->acPixCfgToggleRow->isChecked()) {
        image->mouseEnabled = false;
        image->lineCursorMode = 2;
    } else if (ui->acPixCfgTogglePixel->isChecked()) {
        image->mouseEnabled = false;
        image->lineCursorMode = 3;
    } else {
        image->mouseEnabled = true;
        image->lineCursorMode = 0;
    }
    image->redraw();
}

// One function serves all four actions, since the toolkit updates the check marks before it emits
// triggered.
void DevViewMpx::on_acPixCfgNone_triggered() { applyPixCfgMode(); }
void DevViewMpx::on_acPixCfgTogglePixel_triggered() { applyPixCfgMode(); }
void DevViewMpx::on_acPixCfgToggleColumn_triggered() { applyPixCfgMode(); }
void DevViewMpx::on_acPixCfgToggleRow_triggered() { applyPixCfgMode(); }

// The checked mode decides what a click toggles; with none checked the click is ignored. The
// screen position and the button play no part, and the empty list means that no selection
// rectangles take part in the toggle.
void DevViewMpx::onFrameClicked(unsigned x, unsigned y, unsigned, unsigned, Qt::MouseButton)
{
    if (!ctrl)
        return;
    if (ui->acPixCfgToggleRow->isChecked())
        ctrl->togglePixCfg(x, y, DevCtrlMpx::AreaRow, QList<QRect>());
    else if (ui->acPixCfgToggleColumn->isChecked())
        ctrl->togglePixCfg(x, y, DevCtrlMpx::AreaColumn, QList<QRect>());
    else if (ui->acPixCfgTogglePixel->isChecked())
        ctrl->togglePixCfg(x, y, DevCtrlMpx::AreaPixel, QList<QRect>());
}

void DevViewMpx::on_acPixCfgMaskAll_triggered()
{
    // Goes straight to the device's pixel configuration instead of through the controller, so both
    // the device and its configuration are tested for null.
    if (devMpx && devMpx->pixCfg())
        devMpx->pixCfg()->maskAll(true);
}

void DevViewMpx::on_acPixCfgUnmaskAll_triggered()
{
    if (devMpx && devMpx->pixCfg())
        devMpx->pixCfg()->maskAll(false);
}

void DevViewMpx::on_acPixCfgMaskSelect_triggered()
{
    // Uses the rectangles selected on the image; the unmask action below works on the same ones.
    if (ctrl)
        ctrl->maskRect(ui->mpxFrame->image->selectionRects, true);
}

void DevViewMpx::on_acPixCfgUnmaskSelect_triggered()
{
    if (ctrl)
        ctrl->maskRect(ui->mpxFrame->image->selectionRects, false);
}

void DevViewMpx::on_acPixCfgStg_triggered()
{
    // The dialog receives the selection as it stands when the action is triggered.
    DlgPixCfg dialog(this, devMpx, ui->mpxFrame->image->selectionRects);
    dialog.exec();
}

void DevViewMpx::on_acPixCfgSave_triggered()
{
    if (ctrl)
        ctrl->savePixCfg();
}

void DevViewMpx::on_acPixCfgOpen_triggered()
{
    if (ctrl)
        ctrl->openPixCfg();
}

void DevViewMpx::on_acMaskUnder_triggered()
{
    if (ctrl)
        ctrl->maskUnder(sbMaskValue->value());
}

void DevViewMpx::on_acMaskOver_triggered()
{
    if (ctrl)
        ctrl->maskOver(sbMaskValue->value());
}

void DevViewMpx::on_acThlUnder_triggered()
{
    // The selector is optional: where a view has no cmbThlSelect, index 0 is passed.
    if (ctrl)
        ctrl->shiftThlUnder(sbThlShift->value(), cmbThlSelect ? cmbThlSelect->currentIndex() : 0);
}

void DevViewMpx::on_acThlOver_triggered()
{
    if (ctrl)
        ctrl->shiftThlOver(sbThlShift->value(), cmbThlSelect ? cmbThlSelect->currentIndex() : 0);
}

// ---------------------------------------------------------------------------------------
// Docking and the other plug-ins

void DevViewMpx::on_acUndock_triggered()
{
    // The two actions swap places before the signal goes out, so a slot that moves the view
    // already finds the matching one visible.
    ui->acUndock->setVisible(false);
    ui->acDock->setVisible(true);
    emit sigUndock();
}

void DevViewMpx::on_acDock_triggered()
{
    ui->acUndock->setVisible(true);
    ui->acDock->setVisible(false);
    emit sigDock();
}

void DevViewMpx::on_acMeasurement_triggered()
{
    // Null when initialize found no such menu item.
    if (measurementItem)
        measurementItem->callFunc();
}

void DevViewMpx::on_acPythonScripting_triggered()
{
    if (scriptingItem)
        scriptingItem->callFunc();
}

// ---------------------------------------------------------------------------------------
// Colour maps: the slot of map n sets map n.

void DevViewMpx::on_acCmGray_triggered() { ui->mpxFrame->setColorMap(ColorMap::Gray); }
void DevViewMpx::on_acCmJet_triggered() { ui->mpxFrame->setColorMap(ColorMap::Jet); }
void DevViewMpx::on_acCmJetWhite_triggered() { ui->mpxFrame->setColorMap(ColorMap::JetWhite); }
void DevViewMpx::on_acCmHot_triggered() { ui->mpxFrame->setColorMap(ColorMap::Hot); }
void DevViewMpx::on_acCmCool_triggered() { ui->mpxFrame->setColorMap(ColorMap::Cool); }
void DevViewMpx::on_acCmHSL_triggered() { ui->mpxFrame->setColorMap(ColorMap::HSL); }
void DevViewMpx::on_acCmCoolWarm_triggered() { ui->mpxFrame->setColorMap(ColorMap::CoolWarm); }
void DevViewMpx::on_acCmInvertGray_triggered() { ui->mpxFrame->setColorMap(ColorMap::InvertedGray); }

// ---------------------------------------------------------------------------------------
// Remote operations (any thread)

void DevViewMpx::setAcqParams(int, double) {}
void DevViewMpx::setAcqType(int) {}
void DevViewMpx::setOutputParams(const char*, bool) {}
void DevViewMpx::setRepeatParams(int, bool) {}
void DevViewMpx::start() {}
// Calls the virtual start(), so a family's override takes effect here; refusal is left untouched,
// as this base version refuses nothing.
int DevViewMpx::startUnattended(QString*)
{
    start();
    return 0;
}
void DevViewMpx::stop() {}

// A client that starts a run and then polls for its end (the remote control, the trigger
// measurement) asks at once: a run whose worker has not begun yet is running, not over.
bool DevViewMpx::isRunning() { return ctrl && (ctrl->isAcqRunning() || ctrl->isRunUnderWay()); }
// 0 also stands for a view that has no controller yet.
int DevViewMpx::lastAcqResult() { return ctrl ? ctrl->lastAcqResult() : 0; }

// The four display setters send their values unchecked; range checks happen in the onSet slots, on
// the GUI thread, where the widgets may be read.
void DevViewMpx::setColorMap(int index) { emit sigSetColorMap(index); }
void DevViewMpx::setRange(double minimum, double maximum) { emit sigSetRange(minimum, maximum); }
void DevViewMpx::setWindowAll(bool checked) { emit sigSetWindowAll(checked); }
void DevViewMpx::setCurrentSubFrame(int index) { emit sigSetCurrentSubFrame(index); }

// The controller's record is read by the GUI thread and by every start: foreign threads
// hand their values over through the queue instead of writing it under the readers.
void DevViewMpx::setRepeatFileParams(unsigned repeatFlags, int digits) { emit sigSetRepeatFileParams(repeatFlags, digits); }
void DevViewMpx::setOutputFlags(unsigned outputFlags) { emit sigSetOutputFlags(outputFlags); }
void DevViewMpx::setRefreshParams(bool refreshDacs, bool refreshPixCfg)
{
    emit sigSetRefreshParams(refreshDacs, refreshPixCfg);
}
void DevViewMpx::setAcqMode(int mode) { emit sigSetAcqMode(mode); }

void DevViewMpx::onSetColorMap(int index)
{
    // Only the predefined maps have numbers; anything else leaves the display alone.
    if (index < 0 || index > int(ColorMap::InvertedGray))
        return;
    ui->mpxFrame->setColorMap(ColorMap::DefaultColorMap(index));
    // The menu's check mark follows a remote change. This relies on colorMapGroup holding its
    // actions in the order of the map numbers; a group with fewer actions leaves its marks as they
    // are. setChecked emits no triggered, so the map is not set a second time.
    const QList<QAction*> maps = colorMapGroup ? colorMapGroup->actions() : QList<QAction*>();
    if (index < maps.size())
        maps[index]->setChecked(true);
}

void DevViewMpx::onSetRange(double minimum, double maximum)
{
#ifdef DEVHELM_IMAGE_PROPS
    // Null in a family view without this panel; the range is then dropped.
    if (imageProps)
        imageProps->setRange(minimum, maximum);
#else
    (void)minimum;
    (void)maximum;
#endif
}

void DevViewMpx::onSetWindowAll(bool checked)
{
#ifdef DEVHELM_IMAGE_PROPS
    if (imageProps)
        imageProps->setWindowAll(checked);
#else
    (void)checked;
#endif
}

void DevViewMpx::onSetCurrentSubFrame(int index)
{
    // An index without a tab, or a view without a tab bar, leaves the current sub-frame as it is.
    if (tabBar && index >= 0 && index < tabBar->count())
        tabBar->setCurrentIndex(index);
}

void DevViewMpx::onSetRepeatFileParams(unsigned repeatFlags, int digits)
{
    if (!ctrl)
        return;
    // acqParams() gives access to the controller's own record, so the assignment changes what the
    // next start reads. Without a controller the values are dropped, not kept for later.
    ctrl->acqParams().repeatFlags = repeatFlags;
    ctrl->acqParams().repeatDigits = static_cast<uint32_t>(digits);
}

void DevViewMpx::onSetOutputFlags(unsigned outputFlags)
{
    if (ctrl)
        ctrl->acqParams().outputFlags = outputFlags;
}

void DevViewMpx::onSetRefreshParams(bool refreshDacs, bool refreshPixCfg)
{
    if (!ctrl)
        return;
    // Both flags are written in one slot, so a start on the GUI thread sees either the old pair or
    // the new one, not a mix.
    ctrl->acqParams().refreshDacs = refreshDacs;
    ctrl->acqParams().refreshPixCfg = refreshPixCfg;
}

void DevViewMpx::onSetAcqMode(int mode)
{
    if (ctrl)
        ctrl->acqParams().mode = static_cast<uint32_t>(mode);
}

} // namespace PluginDevhelm
