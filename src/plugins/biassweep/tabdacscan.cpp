/*
 * Turns the widgets of a tab into a DAC sweep run by a DacScan engine and draws the results as
 * they arrive. The engine reports from its worker through static wrappers, which only emit
 * signals; the slots then touch the widgets on the GUI thread and read the values back from the
 * engine by index. Start, Abort and the end of a scan meet in the button's "on" property and in
 * onScanFinish, which restores the controls. initialize must run before a scan can start, and two
 * atomic flags, for the closing tab and the removed device, hold back late callbacks and new
 * starts.
 */
#include "tabdacscan.h"
#include "startclickguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <cmath>

#include "devicejobs.h"
#include "qisettings.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "tabscanend.h"
#include "ui_tabdacscan.h"
#include "zv/IDevMpx.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginBiassweep {

namespace {
// Saving, loading and the preset range in initialize share this section; a key spelled differently
// in one of them would silently load its default.
const char* const kSection = "DacScan";
} // namespace

// The slots are connected before initialize creates the engine, so a widget can call them while
// mEngine is still null; that is why they test it first.
TabDacScan::TabDacScan(QWidget* parent) : QWidget(parent), ui(new Ui_TabDacScan)
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->dbtnStartAbort);
    ui->dpltPlot->setAxisTitles("DAC value", "Counts");
    // This property, not the button's text, tells onStartAbort whether a click means start or
    // abort; it must change together with the text.
    ui->dbtnStartAbort->setProperty("on", false);
    // These signals go from the tab to itself to change threads: emitted on the engine's worker,
    // they are queued and their slots run on the GUI thread.
    connect(this, &TabDacScan::sigNewDac, this, &TabDacScan::onNewDac);
    connect(this, &TabDacScan::sigProgress, this, &TabDacScan::onProgress);
    connect(this, &TabDacScan::sigScanFinish, this, &TabDacScan::onScanFinish);
    connect(this, &TabDacScan::sigSubFramesChanged, this, &TabDacScan::onSubFramesChanged);
    connect(ui->dwidgetChipBar, &QChipToolBar::chipChanged, this, &TabDacScan::onChipButtonChange);
    connect(ui->dbtnStartAbort, &QPushButton::clicked, this, &TabDacScan::onStartAbort);
    connect(ui->dbtnClear, &QPushButton::clicked, this, &TabDacScan::onClear);
    connect(ui->btClearLastLine, &QPushButton::clicked, this, &TabDacScan::onClearLastLine);
    connect(ui->dbtnBrowse, &QPushButton::clicked, this, &TabDacScan::onBrowse);
    connect(ui->dbtnTestPulses, &QPushButton::clicked, this, &TabDacScan::onTestPulses);
    connect(ui->btSaveData, &QPushButton::clicked, this, &TabDacScan::onSaveData);
    connect(ui->dcmbPlotType, &QComboBox::currentIndexChanged, this, &TabDacScan::updatePlot);
    connect(ui->cmbSubFrame, &QComboBox::currentIndexChanged, this, &TabDacScan::updatePlot);
    connect(ui->dchbDifferential, &QCheckBox::toggled, this, &TabDacScan::updatePlot);
    connect(ui->dchbIngoreMasked, &QCheckBox::toggled, this, &TabDacScan::updatePlot);
    connect(ui->dchbInvert, &QCheckBox::toggled, this, &TabDacScan::updatePlot);
}

TabDacScan::~TabDacScan()
{
    // Set first, so that the wrappers emit nothing more while the tab is taken apart. It also
    // keeps updatePlot from redrawing.
    mClosing = true;
    if (mSettings && mSettings->settings)
        saveToSettings(mSettings->settings);
    // The engine goes with the tab unless its worker is stuck: that one is left to run on
    // (abandoned) without reaching the tab, under its hold on the device, and deletes the
    // engine when it ends.
    if (mEngine && !endScanForOwner(*mEngine, this) && !mEngine->leaveToWorker())
        (void)mEngine.release();
    // After release() above the pointer is null and this does nothing; otherwise the tab still
    // owns the engine and destroys it here, before the form it reported to.
    mEngine.reset();
    // Last, because saveToSettings above still reads the widgets through it.
    delete ui;
}

bool TabDacScan::stopForRemoval(int boundMs)
{
    // Set before the scan is stopped, so a Start clicked in the meantime is refused by
    // onStartAbort instead of beginning a new sweep on a leaving device.
    mDeviceGone = true;
    return !mEngine || stopScanForRemoval(*mEngine, boundMs);
}

// Like the three wrappers below, this gets the tab back from the user pointer given to setUserData
// and runs on the engine's thread, so it must not touch a widget; it emits and returns.
void TabDacScan::progressWrapper(uint64_t dacValue, uint64_t acqIndex, double progress, void* user)
{
    auto* tab = static_cast<TabDacScan*>(user);
    if (tab && !tab->mClosing)
        emit tab->sigProgress(dacValue, acqIndex, progress);
}

void TabDacScan::newPointWrapper(int index, int dacValue, void* user)
{
    auto* tab = static_cast<TabDacScan*>(user);
    if (tab && !tab->mClosing)
        emit tab->sigNewDac(index, dacValue);
}

// Queued signals from one thread reach the tab in the order they were emitted, so the points a
// worker reported before its finish are drawn before onScanFinish runs.
void TabDacScan::finishWrapper(void* user)
{
    auto* tab = static_cast<TabDacScan*>(user);
    if (tab && !tab->mClosing)
        emit tab->sigScanFinish();
}

void TabDacScan::subFramesWrapper(int count, void* user)
{
    auto* tab = static_cast<TabDacScan*>(user);
    if (tab && !tab->mClosing)
        emit tab->sigSubFramesChanged(count);
}

// Order matters here: the engine comes first, since the DAC list, the chip count and the plot
// layers are taken from it, and the settings are loaded last into the filled widgets.
void TabDacScan::initialize(zv::IZarvo* core, zv::IDev* device, QISettings* settings)
{
    mCore = core;
    mDevice = device;
    mJob.setDevice(device);
    mSettings = settings;
    // The cast yields null when the device is null or does not offer the IDevMpx interface; the
    // engine is created all the same.
    mEngine = std::make_unique<DacScan>(core, dynamic_cast<zv::IDevMpx*>(device));
    mEngine->setProgressCallback(&TabDacScan::progressWrapper);
    mEngine->setNewPointCallback(&TabDacScan::newPointWrapper);
    mEngine->setFinishCallback(&TabDacScan::finishWrapper);
    mEngine->setSubFramesCallback(&TabDacScan::subFramesWrapper);
    mEngine->setUserData(this);
    mTp = std::make_unique<GenTpParams>();
    mTp->type = device ? uint32_t(device->deviceType()) : 0;
    // Must be filled before loadFromSettings, because paramsToGui checks the stored DAC index
    // against the length of this list.
    ui->dcmbDac->clear();
    for (const std::string& name : mEngine->dacNames())
        ui->dcmbDac->addItem(QString::fromStdString(name));
    const int chips = int(mEngine->chipCount());
    // The bar gets at least one chip even if the engine reports none, and is shown only from two
    // chips on, when there is something to choose.
    ui->dwidgetChipBar->setChipCount(std::max(chips, 1));
    ui->dwidgetChipBar->layout();
    ui->dwidgetChipBar->relayoutBar();
    ui->dwidgetChipBar->setVisible(chips >= 2);
    initPlot();
    zv::ISettings* store = settings ? settings->settings : nullptr;
    // Written to the store before it is loaded, so for this device type each initialize begins
    // with the range 235 to 3378, whatever was stored before.
    if (store && device && device->deviceType() == ZV_DEVTYPE_TPX2) {
        store->setInt(kSection, "From", 235);
        store->setInt(kSection, "To", 3378);
    }
    if (store)
        loadFromSettings(store);
    else if (device && device->deviceType() == ZV_DEVTYPE_TPX2) {
        ui->dsbFrom->setValue(235);
        ui->dsbTo->setValue(3378);
    }
}

DacScanParams TabDacScan::paramsFromGui() const
{
    DacScanParams p;
    // An empty list has the current index -1, which becomes 0 here.
    p.dacIndex = std::max(ui->dcmbDac->currentIndex(), 0);
    p.from = ui->dsbFrom->value();
    p.to = ui->dsbTo->value();
    p.step = ui->dsbStep->value();
    p.count = ui->dsbCount->value();
    p.spacing = uint32_t(ui->dsbSpacing->value());
    bool ok = false;
    const double time = decimalValue(ui->dedTime->text(), &ok);
    // Text that is no finite number gives 0.1. onStartAbort refuses such text beforehand, so this
    // fallback matters for saveToSettings, which also reads the form through this method.
    p.time = ok && std::isfinite(time) ? time : 0.1;
    p.testPulses = ui->dchbTestPulses->isChecked();
    p.saveFrames = ui->dchbOutput->isChecked();
    p.ignoreMasked = ui->dchbIngoreMasked->isChecked();
    p.holdLines = ui->dchbHoldLines->isChecked();
    p.differential = ui->dchbDifferential->isChecked();
    p.integral = ui->dchbIntegral->isChecked();
    p.outputFile = ui->dedOutput->text().toUtf8().toStdString();
    return p;
}

void TabDacScan::paramsToGui(const DacScanParams& p)
{
    // A stored index beyond the list (another device's DACs) falls back to the first DAC.
    ui->dcmbDac->setCurrentIndex(p.dacIndex >= 0 && p.dacIndex < ui->dcmbDac->count() ? p.dacIndex : 0);
    ui->dsbFrom->setValue(p.from);
    ui->dsbTo->setValue(p.to);
    ui->dsbStep->setValue(p.step);
    ui->dsbCount->setValue(p.count);
    // Limited before the conversion: 0x80000000 and above would turn negative as an int.
    ui->dsbSpacing->setValue(int(std::min<uint32_t>(p.spacing, 0x7fffffff)));
    // Six significant digits are kept, so 0.1234567 is shown as 0.123457, and that shorter value
    // is what the next read of the form returns.
    ui->dedTime->setText(QString::asprintf("%.6g", p.time));
    ui->dchbTestPulses->setChecked(p.testPulses);
    ui->dchbOutput->setChecked(p.saveFrames);
    ui->dchbIngoreMasked->setChecked(p.ignoreMasked);
    ui->dchbHoldLines->setChecked(p.holdLines);
    ui->dchbDifferential->setChecked(p.differential);
    ui->dchbIntegral->setChecked(p.integral);
    ui->dedOutput->setText(QString::fromUtf8(p.outputFile.c_str()));
}

void TabDacScan::saveToSettings(zv::ISettings* s)
{
    if (!s)
        return;
    const DacScanParams p = paramsFromGui();
    s->setInt(kSection, "DacIndex", p.dacIndex);
    s->setInt(kSection, "From", p.from);
    s->setInt(kSection, "To", p.to);
    s->setInt(kSection, "Step", p.step);
    s->setInt(kSection, "Count", p.count);
    s->setInt(kSection, "Spacing", int32_t(p.spacing));
    s->setDouble(kSection, "Time", p.time);
    s->setBool(kSection, "TestPulses", p.testPulses);
    s->setBool(kSection, "IgnoreMasked", p.ignoreMasked);
    s->setBool(kSection, "HoldLines", p.holdLines);
    s->setBool(kSection, "Differential", p.differential);
    s->setString(kSection, "OutputFile", p.outputFile.c_str());
    s->setInt(kSection, "PlotType", ui->dcmbPlotType->currentIndex());
    s->setBool(kSection, "Integral", p.integral);
}

void TabDacScan::loadFromSettings(zv::ISettings* s)
{
    if (!s)
        return;
    DacScanParams p;
    p.dacIndex = s->getInt(kSection, "DacIndex", 0);
    p.from = s->getInt(kSection, "From", 0);
    p.to = s->getInt(kSection, "To", 255);
    p.step = s->getInt(kSection, "Step", 1);
    p.count = s->getInt(kSection, "Count", 1);
    // The store holds a signed number: a negative one, say -5, becomes 0 rather than a huge
    // unsigned spacing.
    p.spacing = uint32_t(std::max(s->getInt(kSection, "Spacing", 1), 0));
    p.time = s->getDouble(kSection, "Time", 0.1);
    if (!std::isfinite(p.time))
        p.time = 0.1;
    p.testPulses = s->getBool(kSection, "TestPulses", false);
    p.ignoreMasked = s->getBool(kSection, "IgnoreMasked", true);
    p.holdLines = s->getBool(kSection, "HoldLines", false);
    p.differential = s->getBool(kSection, "Differential", false);
    p.outputFile = s->getString(kSection, "OutputFile", "");
    p.integral = s->getBool(kSection, "Integral", false);
    // Saving the frames is never switched on from the store.
    p.saveFrames = false;
    paramsToGui(p);
    const int type = s->getInt(kSection, "PlotType", 0);
    // A stored type outside the list falls back to the first entry, as the DAC index does.
    ui->dcmbPlotType->setCurrentIndex(type >= 0 && type < ui->dcmbPlotType->count() ? type : 0);
}

int TabDacScan::dataType() const
{
    // The cases follow the order of the entries in the plot type box; the first entry, and no
    // selection (-1), both give the total.
    switch (ui->dcmbPlotType->currentIndex()) {
    case 1:
        return DacScan::Median;
    case 2:
        return DacScan::Mean;
    default:
        return DacScan::Total;
    }
}

void TabDacScan::enableGUI(bool enabled)
{
    // The Start button is left out because it serves as Abort during a sweep. The plot type,
    // sub-frame, invert and masked controls stay usable too: they redraw from the engine's data
    // through updatePlot.
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->dcmbDac, ui->dsbFrom, ui->dsbTo, ui->dsbStep, ui->dsbCount, ui->dsbSpacing, ui->dedTime,
             ui->dedOutput, ui->dchbOutput, ui->dchbTestPulses, ui->dbtnBrowse, ui->dbtnTestPulses,
             ui->dchbDifferential, ui->dchbIntegral, ui->dbtnClear, ui->btSaveData, ui->btClearLastLine})
        w->setEnabled(enabled);
}

void TabDacScan::initPlot()
{
    ui->dpltPlot->clear();
    const int chips = std::max(int(mEngine ? mEngine->chipCount() : 1), 1);
    // Layer c belongs to chip c throughout this class; only the first is visible until the chip
    // bar selects another.
    for (int c = 0; c < chips; ++c)
        ui->dpltPlot->addEmptyLayer();
    for (int c = 0; c < ui->dpltPlot->layers.size(); ++c)
        ui->dpltPlot->layers[c]->visible = c == 0;
    ui->dpltPlot->setAutoRange(true, true);
    // With no point yet the automatic range is empty and the plot would draw no axes at all:
    // until the first point it shows the unit range of a new plot, as the analog tab does.
    QPlot* plot = ui->dpltPlot;
    // Written as negated comparisons so that a NaN bound also counts as empty. Equal y bounds are
    // accepted, as for a flat curve with 5 in every point; equal x bounds are not.
    if (!(plot->xMin < plot->xMax) || !(plot->yMin <= plot->yMax)) {
        plot->xMin = plot->yMin = 0;
        plot->xMax = plot->yMax = 1;
        plot->update();
    }
}

void TabDacScan::preparePlot()
{
    for (QPlotLayer* layer : ui->dpltPlot->layers) {
        if (!ui->dchbHoldLines->isChecked())
            layer->clearLines();
        // The new curve is always the last of its layer, and onNewDac relies on that; with Hold
        // lines ticked the earlier curves stay in front of it.
        layer->addLine(new QPlotLine());
    }
}

void TabDacScan::onStartAbort()
{
    if (!mEngine)
        return;
    if (ui->dbtnStartAbort->property("on").toBool()) {
        ui->dbtnStartAbort->setText(QStringLiteral("Start"));
        ui->dbtnStartAbort->setProperty("on", false);
        // Only asks the worker to stop and does not wait. The button comes back in onScanFinish,
        // when the worker has reported its end.
        mEngine->abortScan();
        enableGUI(true);
        // Until the worker has ended: no second worker, and no change of the data under it.
        ui->dbtnStartAbort->setEnabled(false);
        ui->dbtnClear->setEnabled(false);
        ui->btClearLastLine->setEnabled(false);
        return;
    }
    // May hold the GUI thread for up to two seconds while a finished worker leaves; if one is
    // still there afterwards, the click has no effect.
    if (mDeviceGone || !workerLeft(*mEngine))
        return;
    // A time that is no number (nan among them) would run at some other time while the field
    // still shows it: refused as the device refuses a time out of its range.
    QString timeError;
    if (!finiteNumberInRange(ui->dedTime->text(), QStringLiteral("Time"), -INFINITY, INFINITY, nullptr, &timeError)) {
        showFailure(timeError.toStdString());
        return;
    }
    if (ui->dchbOutput->isChecked() && ui->dedOutput->text() == mLastOutput) {
        const auto answer = QMessageBox::question(this, QStringLiteral("Same file name"),
                                                  QStringLiteral("Are you sure you want to use the same file name ?"),
                                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    // The controls and the new curves must be ready before startScan: a start refused on this
    // thread would run onScanFinish directly inside that call, and setting "Abort" afterwards
    // would leave the button stuck.
    ui->dbtnStartAbort->setText(QStringLiteral("Abort"));
    ui->dbtnStartAbort->setProperty("on", true);
    enableGUI(false);
    preparePlot();
    void* tp = nullptr;
    // The engine gets an untyped pointer, so the member chosen must match the device type recorded
    // in initialize; other types get null.
    switch (mTp->type) {
    case ZV_DEVTYPE_MPX2:
        tp = &mTp->mpx2;
        break;
    case ZV_DEVTYPE_MPX3:
        tp = &mTp->mpx3;
        break;
    case ZV_DEVTYPE_TPX3:
        tp = &mTp->tpx3;
        break;
    default:
        break;
    }
    mEngine->setTestPulseParams(tp);
    mLastOutput = ui->dedOutput->text();
    // A refused start comes back through the finish callback.
    mEngine->startScan(paramsFromGui());
}

void TabDacScan::onNewDac(int index, int /*dacValue*/)
{
    if (!mEngine)
        return;
    const bool differential = ui->dchbDifferential->isChecked();
    // A difference needs a preceding value, so the first position has none: indexes 0 to 4 give
    // four points.
    if (differential && index == 0)
        return;
    const uint32_t lines = mEngine->lineCount();
    // Without this, lines - 1 below would wrap to 4294967295.
    if (lines == 0)
        return;
    const uint32_t sub = uint32_t(std::max(ui->cmbSubFrame->currentIndex(), 0));
    for (int c = 0; c < ui->dpltPlot->layers.size(); ++c) {
        QPlotLayer* layer = ui->dpltPlot->layers[c];
        // last() must not be called on an empty list.
        if (layer->lines.isEmpty())
            continue;
        const ScanValue v = mEngine->scanPointForChip(uint32_t(c), lines - 1, sub, dataType(), uint32_t(index),
                                                      differential, ui->dchbIngoreMasked->isChecked());
        layer->lines.last()->addPoint(v.x, ui->dchbInvert->isChecked() ? -v.y : v.y);
    }
    ui->dpltPlot->update();
}

void TabDacScan::updatePlot()
{
    if (!mEngine || mClosing)
        return;
    const uint32_t sub = uint32_t(std::max(ui->cmbSubFrame->currentIndex(), 0));
    const bool invert = ui->dchbInvert->isChecked();
    for (int c = 0; c < ui->dpltPlot->layers.size(); ++c) {
        QPlotLayer* layer = ui->dpltPlot->layers[c];
        for (int j = 0; j < layer->lines.size(); ++j) {
            QPlotLine* line = layer->lines[j];
            line->points.clear();
            // A minimum above the maximum marks the curve as empty again, so the extent of the old
            // points does not linger when the new ones are added.
            line->minX = line->minY = 1e300;
            line->maxX = line->maxY = -1e300;
            for (const ScanValue& v :
                 mEngine->scanDataForChip(uint32_t(c), uint32_t(j), sub, dataType(), ui->dchbDifferential->isChecked(),
                                          ui->dchbIngoreMasked->isChecked()))
                line->addPoint(v.x, invert ? -v.y : v.y);
        }
    }
    ui->dpltPlot->setAutoRange(false, true);
    ui->dpltPlot->update();
}

void TabDacScan::onProgress(quint64 dacValue, quint64 /*acqIndex*/, double progress)
{
    emit sigStatusBarProgress(ui->dcmbDac->currentText(), QString::number(dacValue), progress);
    // The progress arrives as a fraction and is reported in percent: 0.25 becomes 25.
    mJob.report(QStringLiteral("DAC scan"), progress * 100);
}

void TabDacScan::onScanFinish()
{
    mJob.end();
    enableGUI(true);
    ui->dbtnStartAbort->setEnabled(true);
    ui->dbtnStartAbort->setText(QStringLiteral("Start"));
    ui->dbtnStartAbort->setProperty("on", false);
    // Read after the controls are restored, since the message box below can block here until it is
    // closed. An empty text means there is nothing to report.
    const std::string error = mEngine ? mEngine->lastError() : std::string();
    if (error.empty())
        return;
    showFailure(error);
}

void TabDacScan::showFailure(const std::string& error)
{
    const std::string text = "Dac Scan failed: " + error;
    // The text is captured by value, so it does not depend on this function's local copy. Without
    // a core or its GUI, the tab shows a box of its own.
    zvwin::reportJobEnd(mCore, "biassweep", QString::fromStdString(text), [this, text] {
        zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
        if (gui) {
            gui->showMessageBox("Dac Scan Failed", text.c_str(), ZV_MSGBOX_ICON_INFORMATION);
        } else {
            QMessageBox box(QMessageBox::Information, QStringLiteral("Dac Scan Failed"), QString::fromStdString(text),
                            QMessageBox::Ok, this);
            box.exec();
        }
    });
}

void TabDacScan::onSubFramesChanged(int /*count*/)
{
    if (!mEngine)
        return;
    // The choice is remembered by name, not by index, because the rebuilt list may be ordered
    // differently. A name that is gone selects the first entry.
    const QString current = ui->cmbSubFrame->currentText();
    {
        // Without the blocker, clearing and refilling would each change the current index and
        // redraw all curves from a half-built list.
        const QSignalBlocker quiet(ui->cmbSubFrame);
        ui->cmbSubFrame->clear();
        for (const std::string& name : mEngine->subFrameNames())
            ui->cmbSubFrame->addItem(QString::fromStdString(name));
        int pick = 0;
        for (int i = 0; i < ui->cmbSubFrame->count(); ++i)
            if (ui->cmbSubFrame->itemText(i) == current)
                pick = i;
        ui->cmbSubFrame->setCurrentIndex(pick);
    }
}

void TabDacScan::onChipButtonChange(int chipIndex)
{
    // Hidden layers keep receiving points in onNewDac, so switching chips needs no reload from the
    // engine.
    for (int c = 0; c < ui->dpltPlot->layers.size(); ++c)
        ui->dpltPlot->layers[c]->visible = c == chipIndex;
    ui->dpltPlot->update();
}

void TabDacScan::onClear()
{
    // Asks for live workers rather than a running scan: after an abort the worker may still be
    // using the data that clear() drops.
    if (!mEngine || mEngine->activeWorkers() > 0)
        return;
    for (QPlotLayer* layer : ui->dpltPlot->layers)
        layer->clearLines();
    ui->dpltPlot->update();
    mEngine->clear();
}

void TabDacScan::onClearLastLine()
{
    if (!mEngine || mEngine->activeWorkers() > 0)
        return;
    mEngine->removeLastScanLine();
    updatePlot();
}

void TabDacScan::onBrowse()
{
    const QString name =
        QMyFileDialog::getSaveFileName(this, QStringLiteral("Save frames"), QLastDir(QStringLiteral("dacscan/dbrowse")),
                                       QStringLiteral("Frames (*.zmf);;ASCII Matrix (*.txt)"));
    if (!name.isEmpty())
        ui->dedOutput->setText(name);
}

void TabDacScan::onTestPulses()
{
    if (mDeviceGone)
        return;
    // The spacing is edited both here and in the dialog: it is handed over before the dialog opens
    // and taken back only when the dialog is accepted, limited to 1024, so 2000 comes back as
    // 1024.
    mTp->spacing = uint32_t(ui->dsbSpacing->value());
    TpStgDlg dialog(this);
    if (dialog.showDialog(mTp.get(), mDevice))
        ui->dsbSpacing->setValue(int(std::min<uint32_t>(mTp->spacing, 1024)));
}

void TabDacScan::onSaveData()
{
    if (!mEngine)
        return;
    const QString name = QMyFileDialog::getSaveFileName(
        this, QStringLiteral("Save data"), QLastDir(QStringLiteral("dacscan/savedata")), QStringLiteral("Plot data (*.txt)"));
    if (name.isEmpty())
        return;
    const std::string path = QDir::toNativeSeparators(name).toUtf8().toStdString();
    // The file follows the plot type, sub-frame, differential and masked choices shown at this
    // moment; the Invert box is not passed on. A result other than 0 means failure, with the
    // reason in lastError.
    if (mEngine->saveScanData(path, dataType(), uint32_t(std::max(ui->cmbSubFrame->currentIndex(), 0)),
                              ui->dchbDifferential->isChecked(), ui->dchbIngoreMasked->isChecked(), false) != 0)
        QMessageBox::warning(this, QStringLiteral("Save data"), QString::fromStdString(mEngine->lastError()));
}

} // namespace PluginBiassweep
