/*
 * Runs the analog DAC scan from its settings page and draws the readings as they arrive, with one
 * plot layer per chip and one line per DAC. The Start button hands the selection to the engine,
 * whose worker calls the static wrappers; these emit signals that bring the data to the GUI
 * thread. The finish signal returns the controls to idle, after a scan as well as after a refused
 * start. Chip, DAC, layer, line and list row share the same zero-based indexes, and the drawing
 * relies on that.
 */
#include "tabanalogscan.h"
#include "startclickguard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include "qmyfiledialog.h"
#include "qtutils.h"
#include "tabscanend.h"
#include "ui_tabanalogscan.h"
#include "zv/IDevMpx.h"

namespace PluginBiassweep {

namespace {
// How long a closing tab waits for its scan to end after the abort.
constexpr int kCloseWaitMs = 30000;
} // namespace

TabAnalogScan::TabAnalogScan(QWidget* parent) : QWidget(parent), ui(new Ui_TabAnalogScan)
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->abtStartAbort);
    connect(ui->abtCheckAll, &QPushButton::clicked, this, &TabAnalogScan::on_abtCheckAll_clicked);
    connect(ui->abtClearAll, &QPushButton::clicked, this, &TabAnalogScan::on_abtClearAll_clicked);
    connect(ui->achbOutput, &QCheckBox::clicked, this, &TabAnalogScan::on_achbOutput_clicked);
    connect(ui->abtBrowse, &QPushButton::clicked, this, &TabAnalogScan::on_abtBrowse_clicked);
    connect(ui->abtStartAbort, &QPushButton::clicked, this, &TabAnalogScan::on_abtStartAbort_clicked);
    // Blocking: every reading is drawn before the worker sets the next value.
    connect(this, &TabAnalogScan::sigProgress, this, &TabAnalogScan::onProgress, Qt::BlockingQueuedConnection);
    // The default connection queues the signal when the worker emits it, but calls the slot at
    // once when it is emitted on the GUI thread.
    connect(this, &TabAnalogScan::sigFinish, this, &TabAnalogScan::onScanFinish);
    connect(ui->awidgetChipBar, &QChipToolBar::chipChanged, this, &TabAnalogScan::onAChipChanged);
    // The "on" property is the button's state: true while it reads Abort. The click handler
    // decides by it, not by the text.
    ui->abtStartAbort->setProperty("on", false);
}

TabAnalogScan::~TabAnalogScan()
{
    // Set before the wait for the worker, so that the wrappers stop emitting. A blocking progress
    // signal would otherwise hold the worker until the GUI thread answers, while that thread waits
    // for the worker.
    mClosing = true;
    // The engine goes with the tab unless its worker is stuck: that one is left to run on
    // (abandoned) without reaching the tab, under its hold on the device, and deletes the
    // engine when it ends.
    if (mEngine && !endScanForOwner(*mEngine, this) && !mEngine->leaveToWorker())
        (void)mEngine.release();
    // Deletes the engine when the scan has ended or the worker left in the meantime. After
    // release() the pointer is empty and this does nothing.
    mEngine.reset();
    delete ui;
}

bool TabAnalogScan::stopForRemoval(int boundMs)
{
    // Set before the stop, so that a click on Start from here on is turned away. Without an engine
    // there is nothing to stop, and the result is true.
    mDeviceGone = true;
    return !mEngine || stopScanForRemoval(*mEngine, boundMs);
}

void TabAnalogScan::progressWrapper(uint32_t chip, uint32_t dac, uint32_t value, double analog, double progress,
                                    void* user)
{
    auto* tab = static_cast<TabAnalogScan*>(user);
    // The emit returns after onProgress has run, so the caller is held for as long as the drawing
    // takes.
    if (tab && !tab->mClosing)
        emit tab->sigProgress(chip, dac, value, analog, progress);
}

void TabAnalogScan::finishWrapper(void* user)
{
    auto* tab = static_cast<TabAnalogScan*>(user);
    if (tab && !tab->mClosing)
        emit tab->sigFinish();
}

void TabAnalogScan::initialize(zv::IZarvo* core, zv::IDev* device, QISettings* /*settings*/)
{
    mCore = core;
    mJob.setDevice(device);
    // The cast gives null for a device that is not an IDevMpx, and the engine is then built with
    // that null.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    mEngine = std::make_unique<AnalogScan>(mpx, core);
    // Callbacks and user datum are in place before any scan can start; the wrappers get the tab
    // back from that datum.
    mEngine->setProgressCallback(&TabAnalogScan::progressWrapper);
    mEngine->setFinishCallback(&TabAnalogScan::finishWrapper);
    mEngine->setUserData(this);
    fillDacNames();
    const int chips = int(mEngine->chipCount());
    ui->apltPlot->setAxisTitles("DAC value", "Sensed voltage (V)");
    // Layer c belongs to chip c: the plot's own first layer goes.
    ui->apltPlot->clear();
    for (int c = 0; c < chips; ++c)
        ui->apltPlot->addEmptyLayer();
    for (int c = 0; c < ui->apltPlot->layers.size(); ++c)
        ui->apltPlot->layers[c]->visible = c == 0;
    // The bar gets at least one button even with no chips, and shows itself from two chips up.
    ui->awidgetChipBar->setChipCount(std::max(chips, 1));
    ui->awidgetChipBar->layout();
    ui->awidgetChipBar->relayoutBar();
    ui->awidgetChipBar->setVisible(chips >= 2);
    on_abtCheckAll_clicked();
}

void TabAnalogScan::fillDacNames()
{
    ui->alstDacs->clear();
    const std::vector<std::string>& names = mEngine->dacNames();
    for (size_t i = 0; i < names.size(); ++i) {
        auto* item = new QListWidgetItem(QString::fromStdString(names[i]), ui->alstDacs);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // The colours repeat after 21 names: index 21 takes colour 0 again.
        item->setBackground(QBrush(QColor::fromRgb(QPlot::COLORS[i % 21])));
    }
}

void TabAnalogScan::on_abtCheckAll_clicked()
{
    for (int i = 0; i < ui->alstDacs->count(); ++i)
        ui->alstDacs->item(i)->setCheckState(Qt::Checked);
}

void TabAnalogScan::on_abtClearAll_clicked()
{
    for (int i = 0; i < ui->alstDacs->count(); ++i)
        ui->alstDacs->item(i)->setCheckState(Qt::Unchecked);
}

void TabAnalogScan::on_achbOutput_clicked()
{
    const bool on = ui->achbOutput->isChecked();
    ui->aedOutput->setEnabled(on);
    ui->abtBrowse->setEnabled(on);
}

void TabAnalogScan::on_abtBrowse_clicked()
{
    ui->aedOutput->setText(
        QMyFileDialog::getSaveFileName(this, QStringLiteral("Log File"), QLastDir(QStringLiteral("dacscan/abrowse"))));
}

void TabAnalogScan::setControlsEnabled(bool enabled)
{
    ui->asbFrom->setEnabled(enabled);
    ui->asbTo->setEnabled(enabled);
    ui->asbStep->setEnabled(enabled);
    ui->achbOutput->setEnabled(enabled);
    ui->alstDacs->setEnabled(enabled);
    // Browse needs both an idle tab and a ticked output box, so the end of a scan does not enable
    // it for an output that is switched off.
    ui->abtBrowse->setEnabled(enabled && ui->achbOutput->isChecked());
}

void TabAnalogScan::on_abtStartAbort_clicked()
{
    if (!mEngine)
        return;
    // One button serves both actions. This branch just asks for the abort and returns;
    // onScanFinish completes the change to idle.
    if (ui->abtStartAbort->property("on").toBool()) {
        ui->abtStartAbort->setText(QStringLiteral("Start"));
        ui->abtStartAbort->setProperty("on", false);
        setControlsEnabled(true);
        // No second worker on a running engine: Start comes back with the finish signal.
        ui->abtStartAbort->setEnabled(false);
        mEngine->abortScan();
        return;
    }
    // Checked before anything on the page changes, so a refused click leaves the controls and the
    // old curves as they were.
    if (mDeviceGone || !workerLeft(*mEngine))
        return;
    setControlsEnabled(false);
    ui->abtBrowse->setEnabled(false);
    for (QPlotLayer* layer : ui->apltPlot->layers)
        layer->clear();
    std::vector<bool> selection(size_t(ui->alstDacs->count()), false);
    for (int i = 0; i < ui->alstDacs->count(); ++i) {
        selection[size_t(i)] = ui->alstDacs->item(i)->checkState() == Qt::Checked;
        for (QPlotLayer* layer : ui->apltPlot->layers)
            layer->addLine(new QPlotLine());
    }
    const QString out = ui->aedOutput->text();
    // An unticked box and an empty path both pass an empty file name.
    mEngine->setOutputFile(ui->achbOutput->isChecked() && !out.isEmpty() ? out.toUtf8().toStdString() : std::string());
    // Text and state change before startScan, because a refusal can run onScanFinish inside that
    // call. Set afterwards, they would leave the button on Abort with no scan running.
    ui->abtStartAbort->setText(QStringLiteral("Abort"));
    ui->abtStartAbort->setProperty("on", true);
    // A refusal calls the finish callback too, which brings the tab back to idle.
    mEngine->startScan(uint32_t(ui->asbFrom->value()), ui->asbTo->value(), uint32_t(ui->asbStep->value()), selection,
                       ui->chbDefaultDacs->isChecked());
}

void TabAnalogScan::onProgress(unsigned chipIndex, unsigned dacIndex, unsigned dacValue, double analogValue,
                               double progress)
{
    // A chip or DAC index outside the plot draws nothing, but the status bar and the job report
    // still get the reading.
    if (int(chipIndex) < ui->apltPlot->layers.size()) {
        QPlotLayer* layer = ui->apltPlot->layers[int(chipIndex)];
        if (int(dacIndex) < layer->lines.size())
            layer->lines[int(dacIndex)]->addPoint(double(dacValue), analogValue);
    }
    // item() returns null for a row that does not exist, and the name is then sent empty.
    QListWidgetItem* row = ui->alstDacs->item(int(dacIndex));
    emit sigStatusBarProgress(row ? row->text() : QString(), QString::number(dacValue), progress);
    // The status bar signal carries the fraction, the job report a percentage: 0.25 becomes 25.
    mJob.report(QStringLiteral("Analog scan"), progress * 100);
    ui->apltPlot->update();
}

void TabAnalogScan::onScanFinish()
{
    mJob.end();
    ui->abtStartAbort->setText(QStringLiteral("Start"));
    ui->abtStartAbort->setProperty("on", false);
    // Undoes the disabling done by an abort; after a scan that ran to its end the button was
    // enabled already.
    ui->abtStartAbort->setEnabled(true);
    setControlsEnabled(true);
    const std::string error = mEngine ? mEngine->lastError() : std::string();
    if (error.empty())
        return;
    const QString text = QStringLiteral("Analog Scan failed: ") + QString::fromStdString(error);
    // The lambda keeps its own copy of the text, so it does not depend on this function's local
    // variable.
    zvwin::reportJobEnd(mCore, "biassweep", text, [this, text] {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Analog Scan"), text, QMessageBox::Ok, this);
        box.exec();
    });
}

void TabAnalogScan::onAChipChanged(int chipIndex)
{
    // Switches visibility and keeps the data: onProgress also adds points to hidden layers, so a
    // chip chosen in mid-scan shows its whole curve so far.
    for (int c = 0; c < ui->apltPlot->layers.size(); ++c)
        ui->apltPlot->layers[c]->visible = c == chipIndex;
    ui->apltPlot->update();
}

} // namespace PluginBiassweep
