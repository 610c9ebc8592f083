/*
 * Ties a window of controls, a frame view and a spectrum plot to a ModHuescan::Huescan engine that
 * measures, replays and stores the data. Button slots copy the controls into the engine and start
 * a run; the engine's callbacks pass through a locked relay and return as signals, and both views
 * are redrawn from the reports and a one-second timer. The flags measuring, replaying and
 * savingFrames keep a new run from starting over an unfinished job. Starts and stops take a
 * DeviceUse, which stopForRemoval() waits for. A closing window deletes its engine, or retires it
 * while a run is still inside.
 */
#include "mainwindow.h"
#include "startclickguard.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "huescan.h"
#include "jobfromgui.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qisettings.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "retiredobjects.h"
#include "windowend.h"
#include "qzvfiletypedialogs.h"
#include "threads.h"
#include "ui_mainwindow.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginHuescan {

namespace {

const char* kSection = "Settings";

// Six significant digits: a step of 1/3 becomes "0.333333", so a value that goes through a text
// field and back is rounded to that.
QString number6(double value) { return QString::number(value, 'g', 6); }

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Waits up to timeoutMs for pred, without running the GUI thread's events.
template <class Pred>
bool waitFor(Pred pred, int timeoutMs)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // bound of 0. The steady clock keeps the bound independent of changes to the system time. On
    // the GUI thread the condition must not depend on a queued signal, as none is delivered during
    // the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const char* kDeviceGone = "The device has been removed.";

zvwin::RetiredObjects& retiredEngines()
{
    static zvwin::RetiredObjects engines;
    return engines;
}

} // namespace

// Builds the function's static list at a moment the caller picks, not when the first engine has to
// be retired. Statics are destroyed in the reverse order of their construction, so this moment
// also settles when the list goes.
void buildRetiredEngines() { retiredEngines(); }

// True when no retired engine is left within the bound. Otherwise the address of this function
// tells which library has to stay loaded, because the threads of the remaining engines may still
// be running its code.
bool endRetiredEngines(int boundMs)
{
    const size_t left = retiredEngines().endAll(boundMs);
    if (left)
        zvwin::keepLibraryLoaded(reinterpret_cast<const void*>(&endRetiredEngines));
    return left == 0;
}

// A stretch of GUI-thread work that calls the device. The removal waits until it is over,
// and it does not begin once the device is going (false).
class DeviceUse
{
public:
    explicit DeviceUse(MainWindow* window) : w(window)
    {
        // The count goes up before the flag is read, while stopForRemoval() sets the flag before
        // it reads the count. So either this object sees the flag or the removal sees the count.
        // In the other order the removal could find a count of 0 just before the device call
        // begins.
        w->deviceUsers.fetch_add(1);
        ok = w->device && !w->deviceGone.load();
    }
    // The count goes down for a refused use as well, since the constructor raised it in both
    // cases.
    ~DeviceUse() { w->deviceUsers.fetch_sub(1); }
    // A copy would lower the count twice for one increase.
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    explicit operator bool() const { return ok; }

private:
    MainWindow* w;
    bool ok = false;
};

// The work of the frame-saving thread; done is its last access.
struct FrameSaveJob {
    // Borrowed from the window, whose destructor waits for done, up to 120 seconds, before it
    // disposes of the engine.
    ModHuescan::Huescan* engine;
    std::string path;
    bool oneFile;
    uint32_t flags = 0;
    int result = 0;
    std::atomic<bool> done{false};

    static void run(void* arg)
    {
        // Takes over the heap-allocated share that on_btSaveDataFrames_clicked() made for this
        // thread. It is given up on return, after done is set, and the job is freed by whichever
        // side lets go last.
        std::unique_ptr<std::shared_ptr<FrameSaveJob>> held(static_cast<std::shared_ptr<FrameSaveJob>*>(arg));
        FrameSaveJob& job = **held;
        // The result is written before done is stored, so a thread that has seen done may read it
        // without a lock.
        job.result = job.engine->saveDataAsFramesToFile(job.path, job.oneFile, job.flags);
        job.done.store(true);
    }
};

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* dev, QISettings* store)
    : QMainWindow(parent), core(zarvo), device(dev), settings(store)
{
    ui = new Ui_MainWindow();
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStartStop);
    zv::ISettings* s = settings ? settings->settings : nullptr;
    if (s)
        s->load();

    // No device, or one without this interface, gives null here, and the engine is then built
    // without a device.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    std::string logPath;
    // The path stays empty unless the DebugLog setting is on and the core names a folder for logs.
    // The settings are loaded before this for that reason: the engine takes the path in its
    // constructor.
    if (s && s->getBool(kSection, "DebugLog", false) && core && core->logsDir()) {
        zv::String summary;
        if (mpx)
            mpx->chipIDSummaryStr(&summary);
        logPath = std::string(core->logsDir()) + "/huescan_" + summary.str() + ".log";
    }
    engine = new ModHuescan::Huescan(core, mpx, logPath);
    // Kept as a member so that the type can still be tested after the device has gone, without a
    // call into it.
    deviceType = device ? device->deviceType() : -1;
    fileDevice = deviceType == ZV_DEVTYPE_DATADEV;
    // The callbacks share the relay and do not capture the window, because an engine can outlive
    // it. They emit under the lock, so the destructor cannot pass its own lock while an emit is
    // under way. The lock is recursive because a callback on the GUI thread runs its slot at once,
    // inside the lock, and that slot may lead to another callback.
    relay = std::make_shared<Relay>();
    relay->window = this;
    // It has no parent, so it does not go with the window; the destructor's end step deletes it
    // after the engine.
    relay->context = new QObject();
    engine->messageCallback = [relay = relay](bool error, const char* text) {
        std::lock_guard<std::recursive_mutex> hold(relay->lock);
        if (relay->window)
            emit relay->window->sigMessage(error, QString::fromUtf8(text ? text : ""));
    };
    engine->progressCallback = [relay = relay](bool finished, double percent) {
        std::lock_guard<std::recursive_mutex> hold(relay->lock);
        if (relay->window)
            emit relay->window->sigProgress(finished, percent);
    };

    // The engine has to exist here, as its current values serve as defaults for missing keys.
    readSettings();
    setWindowTitle(QStringLiteral("Spectra Imaging (%1)").arg(QString::fromStdString(device ? device->fullName() : std::string())));

    messageLabel = new QLabel(this);
    messageLabel->setObjectName("messageLabel");
    messageLabel->setStyleSheet(QStringLiteral("color: white"));
    ui->statusBar->addWidget(messageLabel, 1);
    fileLabel = new loadedfile::Label(this);
    fileLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(fileLabel);
    rateLabel = new QLabel(this);
    rateLabel->setObjectName("rateLabel");
    rateLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(rateLabel);
    ui->statusBar->addPermanentWidget(new QVLine(this));
    progressBar = new QFancyProgressBar(this);
    progressBar->setObjectName("progressBar");
    progressBar->setRange(0, 100);
    ui->statusBar->addPermanentWidget(progressBar);

    setEnergyRanges();

    QWPlot* plot = ui->pltPlot;
    plot->setAxisTitles(QStringLiteral("Energy [keV]"), QStringLiteral("Counts [-]"));
    plot->labelTitle->text = QStringLiteral("Energy Spectrum");
    plot->labelTitle->changed = true;
    plot->labelTitle->setVisible(true);
    // A plot may come without a layer, and first() below needs one.
    if (plot->dataArea->dataLayers.isEmpty())
        plot->dataArea->addNewLayer();
    QWDLayer* layer = plot->dataArea->dataLayers.first();
    spectrumLine = layer->addLine(nullptr, nullptr);
    energyMarker = layer->addBarLine(nullptr, nullptr);
    energyMarker->enableMinMax(false);
    highlight = layer->addHighlight();
    highlight->brush = QBrush(QColor(33, 127, 181, 100), Qt::SolidPattern);
    highlight->setAutoRange(false, true);
    plot->dataArea->selection = highlight;
    plot->dataArea->repaint();

    QMpxFrame* frame = ui->mpxFrame->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    ui->mpxFrame->keepAspectRatio(true);

    ui->sbZoom->setEnabled(ui->chbSum->isChecked());
    // The hidden boxes keep their values: writeSettings() stores them, and the Online state is
    // still passed to a start.
    if (deviceType == ZV_DEVTYPE_TPX3) {
        ui->edAcqTime->setEnabled(false);
    } else {
        ui->chbMaskNoisy->hide();
        ui->chbOnline->hide();
    }
    // A window without a device, or with a file device, cannot measure; replaying stays possible.
    if (!device || fileDevice)
        ui->btStartStop->setEnabled(false);

    // These signals may be emitted on the engine's or the removal's thread. Qt then queues them,
    // so the slots run on the GUI thread and may touch the widgets; an emit on the GUI thread
    // itself runs the slot directly.
    connect(this, &MainWindow::sigProgress, this, &MainWindow::onProgress);
    connect(this, &MainWindow::sigMessage, this, &MainWindow::onMessage);
    connect(this, &MainWindow::sigDeviceGone, this, &MainWindow::onDeviceGone);
    connect(frame, &QMpxFrame::selectionRectsChanged, this, &MainWindow::onFrameSelectionRectsChanged);
    connect(plot, &QWPlot::onSelection, this, &MainWindow::onPlotSelection);
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::onTimer);
    timer->start(1000);
}

// The order matters: stop the engine, cut the relay, let a frame save end, store the settings, and
// only then give the engine away. The waits run no events, so no slot can start new work in
// between.
MainWindow::~MainWindow()
{
    timer->stop();
    // The engine ends at once after its abort, but for a run inside a start that does not
    // answer: that one is not waited for on the GUI thread any longer than a window waits for
    // its job.
    engine->abort();
    const bool ended = waitFor([this] { return !engine->isRunning(); }, zvwin::deleteWaitMs());
    {
        // Taken after the wait and only for a moment. Held during the wait, it would block an
        // engine thread inside a callback and so keep the run from ending.
        std::lock_guard<std::recursive_mutex> hold(relay->lock);
        relay->window = nullptr;
    }
    // A frame save still writing (the window went while its click handler ran the events)
    // ends before the engine goes.
    if (frameJob)
        waitFor([this] { return frameJob->done.load(); }, 120000);
    // Reads both the controls and the engine's fields, so it has to come before either goes.
    writeSettings();
    delete timer;
    timer = nullptr;
    ModHuescan::Huescan* left = engine;
    engine = nullptr;
    QObject* context = relay->context;
    // A run left inside the device keeps it in memory until the engine goes (the window's own
    // hold ends with the window); nothing is held for a device whose removal has begun.
    auto hold = std::make_shared<zvwin::JobDeviceHold>();
    if (!ended && device)
        hold->take(core, device);
    // Captures no window pointer, since for a retired engine it runs after the window is gone. The
    // engine goes first because its threads may post to the context and its run may be inside the
    // device; the context and the hold on the device follow.
    const auto end = [left, context, hold] {
        delete left;
        delete context;
        hold->release();
    };
    if (ended)
        end();
    else
        retiredEngines().retire([left] { return !left->isRunning(); }, end);
    delete ui;
    ui = nullptr;
}

// ---- settings ---------------------------------------------------------------------------------

void MainWindow::readSettings()
{
    // Without a store the window starts with the engine's values and those set in the form.
    zv::ISettings* s = settings ? settings->settings : nullptr;
    if (!s)
        return;
    const int from = s->getInt(kSection, "From", engine->spectFrom);
    const int to = s->getInt(kSection, "To", engine->spectTo);
    const double step = s->getDouble(kSection, "Step", engine->spectStep);
    // An unusable stored axis keeps the engine's.
    if (engine->setMeasParams(from, to, step, engine->maskNoisyPixels, engine->subPixCorr, engine->correctXrf) != 0)
        onMessage(true, QStringLiteral("Invalid spectrum parameters in the settings."));
    engine->maskNoisyPixels = s->getBool(kSection, "MaskNoisy", engine->maskNoisyPixels);
    engine->correctXrf = s->getBool(kSection, "XrfEnabled", engine->correctXrf);
    engine->frameToaDiff = s->getDouble(kSection, "FrameToaDiff", engine->frameToaDiff);
    engine->xrfMinVol = s->getDouble(kSection, "XrfMinVol", engine->xrfMinVol);
    engine->xrfMaxVol = s->getDouble(kSection, "XrfMaxVol", engine->xrfMaxVol);
    engine->xrfDistance = s->getDouble(kSection, "XrfDist", engine->xrfDistance);
    engine->xrfToaDiff = s->getDouble(kSection, "XrfToaDiff", engine->xrfToaDiff);
    engine->xrfRemove = s->getBool(kSection, "XrfRemove", engine->xrfRemove);
    ui->edFrom->setText(QString::number(engine->spectFrom));
    ui->edTo->setText(QString::number(engine->spectTo));
    ui->edStep->setText(number6(engine->spectStep));
    ui->chbMaskNoisy->setChecked(engine->maskNoisyPixels);
    ui->chbXRF->setChecked(engine->correctXrf);
    // The times, the zoom and the two boxes live in the controls alone, so their defaults are
    // given here and not by the engine.
    ui->edAcqTime->setText(number6(s->getDouble(kSection, "AcqTime", 0.1)));
    ui->edMeasTime->setText(number6(s->getDouble(kSection, "MeasTime", 10)));
    ui->sbZoom->setValue(s->getInt(kSection, "Zoom", 1));
    ui->chbOnline->setChecked(s->getBool(kSection, "Online", true));
    ui->chbSaveToFile->setChecked(s->getBool(kSection, "SaveToFile", false));
}

void MainWindow::writeSettings()
{
    zv::ISettings* s = settings ? settings->settings : nullptr;
    if (!s)
        return;
    // The axis comes from the controls, so an edit that was never followed by a start is kept too.
    // The TOA and XRF limits below have no control and come from the engine.
    s->setInt(kSection, "From", int(ui->edFrom->value()));
    s->setInt(kSection, "To", int(ui->edTo->value()));
    s->setDouble(kSection, "Step", ui->edStep->value());
    s->setBool(kSection, "MaskNoisy", ui->chbMaskNoisy->isChecked());
    s->setBool(kSection, "XrfEnabled", ui->chbXRF->isChecked());
    s->setDouble(kSection, "FrameToaDiff", engine->frameToaDiff);
    s->setDouble(kSection, "XrfMinVol", engine->xrfMinVol);
    s->setDouble(kSection, "XrfMaxVol", engine->xrfMaxVol);
    s->setDouble(kSection, "XrfDist", engine->xrfDistance);
    s->setDouble(kSection, "XrfToaDiff", engine->xrfToaDiff);
    s->setBool(kSection, "XrfRemove", engine->xrfRemove);
    s->setDouble(kSection, "AcqTime", ui->edAcqTime->value());
    s->setDouble(kSection, "MeasTime", ui->edMeasTime->value());
    s->setInt(kSection, "Zoom", ui->sbZoom->value());
    s->setBool(kSection, "Online", ui->chbOnline->isChecked());
    s->setBool(kSection, "SaveToFile", ui->chbSaveToFile->isChecked());
    s->save();
}

// Copies the controls into the engine without the checks of setMeasParams(). Fractions of From and
// To are cut: 4.9 becomes 4. Both click handlers call it only after testing that no run is going
// on, as it changes the axis the engine works with.
void MainWindow::setGuiToParams()
{
    engine->spectFrom = int(ui->edFrom->value());
    engine->spectTo = int(ui->edTo->value());
    engine->spectStep = ui->edStep->value();
    engine->maskNoisyPixels = ui->chbMaskNoisy->isChecked();
    engine->correctXrf = ui->chbXRF->isChecked();
}

// The way back, for values that a script call or a loaded file has changed in the engine.
void MainWindow::setParamsToGui()
{
    ui->edFrom->setText(number6(engine->spectFrom));
    ui->edTo->setText(number6(engine->spectTo));
    ui->edStep->setText(number6(engine->spectStep));
    ui->chbMaskNoisy->setChecked(engine->maskNoisyPixels);
    ui->chbXRF->setChecked(engine->correctXrf);
}

// The spin box works in energy and the slider in bin numbers: with 200 bins it runs from 0 to 199.
// An empty axis leaves it at 0 instead of -1.
void MainWindow::setEnergyRanges()
{
    ui->sbEnergy->setRange(engine->spectFrom, engine->spectTo);
    ui->slEnergy->setMaximum(std::max(0, int(engine->spectSize()) - 1));
}

// ---- measurement ------------------------------------------------------------------------------

bool MainWindow::isRunningOrReplaying() const { return engine && engine->isRunning(); }

// Runs beside the GUI thread and returns true when that thread has left the device and the
// measurement has ended in time. The two waits add up: with a bound of 8000 ms the first takes at
// most 5000 and the second at most 8000.
bool MainWindow::stopForRemoval(int boundMs)
{
    // The exchange lets only the first call do the work; a later one just reports whether the
    // engine still runs. Setting the flag before anything else is what makes each new DeviceUse
    // fail.
    if (deviceGone.exchange(true))
        return !engine->isRunning();
    // Work on the GUI thread that began before the flag ends first (it calls nothing that
    // waits for this thread); bounded, the removal must not hang.
    const bool idle = waitFor([this] { return deviceUsers.load() == 0; }, std::min(boundMs, 5000));
    // The engine ends a measurement and lets go of the device; its finished report reaches
    // the window as usual. A replay reads files only: it goes on to its end.
    const bool replay = engine->isReplaying();
    // Stored before the signal below, because onDeviceGone() picks its text by it.
    // onReplayFinished() clears it again.
    replayOutlivesDevice = replay;
    if (!replay)
        engine->abort();
    // Comes after the abort, which may still have to ask the device to stop.
    engine->deviceRemoved();
    const bool ended = replay || waitFor([this] { return !engine->isRunning(); }, std::max(boundMs, 0));
    emit sigDeviceGone();
    return idle && ended;
}

// Tells whether the window still has something to offer without its device. A running replay
// counts even in a hidden window, while finished data count only in a visible one.
bool MainWindow::keepsResultsAfterRemoval()
{
    return engine->isReplaying() || (isVisible() && dataBinCount() > 0);
}

void MainWindow::onDeviceGone()
{
    // The button stays disabled from here on, since each place that enables it tests deviceGone
    // too.
    ui->btStartStop->setText(QStringLiteral("Start"));
    ui->btStartStop->setEnabled(false);
    // A run cut short by the removal ended with the batches it had: those stay. A replay goes
    // on to its end.
    const QString kept = replayOutlivesDevice
                             ? QStringLiteral(" The replay goes on to its end; its data are kept.")
                         : dataBinCount() > 0 ? QStringLiteral(" The data measured or replayed until then are kept.")
                                              : QString();
    onMessage(true, QString::fromUtf8(kDeviceGone) + kept);
}

// Returns the engine's code, or -1 when the window is busy or has no usable device. The controls
// are switched before the engine is asked, and switched back if it refuses.
int MainWindow::startMeasurement(double acqTime, double measTime, QString outputFile, bool online, bool interactive)
{
    // The flags are needed besides isRunning(): the finished report is queued, so the engine may
    // be idle while its report has yet to arrive. A start in that gap would take the old report
    // for its own end.
    if (isRunningOrReplaying() || measuring || replaying || savingFrames)
        return -1;
    {
        DeviceUse use(this);
        if (!use) {
            if (deviceGone)
                onMessage(true, QString::fromUtf8(kDeviceGone));
            return -1;
        }
    }
    // A Timepix3 run measures the hit rate on its own thread first (a start that takes long
    // holds the run, never this thread); above the maximum the run asks here, queued, and
    // waits for the answer or its stop.
    ModHuescan::IntensityQuestion tooIntense = [relay = relay, interactive](const std::function<bool()>& aborted) {
        // A start by script is not put to the user; false refuses the run.
        if (!interactive)
            return false;
        // Posted to the relay's context, which outlives the window while the engine's threads
        // run; a window gone meanwhile asks nothing.
        return zvwin::askFromJob(
            relay->context,
            [relay = relay] { return relay->window && zvwin::askToMeasureAtHighIntensity(relay->window); }, aborted);
    };
    // Remembered so that a refused start gives both buttons back exactly as they were.
    const bool framesOn = ui->btSaveDataFrames->isEnabled();
    const bool spectrumOn = ui->btSaveDataSpectrum->isEnabled();
    ui->btStartStop->setText(QStringLiteral("Stop"));
    ui->btReplay->setEnabled(false);
    ui->btSaveDataFrames->setEnabled(false);
    ui->btSaveDataSpectrum->setEnabled(false);
    setEnergyRanges();
    // Set before the call because onProgress() tells the end of a measurement from that of a
    // replay by this flag alone.
    measuring = true;
    int rc = -1;
    {
        // The device may have gone while the question was open.
        DeviceUse use(this);
        if (use)
            rc = engine->startMeasurement(acqTime, measTime, utf8(outputFile), online, std::move(tooIntense));
        else
            onMessage(true, QString::fromUtf8(kDeviceGone));
    }
    // The run's data replace those of a file.
    if (rc == 0)
        fileLabel->clearFiles();
    if (rc != 0) {
        // A refused start sends no finished report: the window is idle again at once, with
        // the data it had.
        measuring = false;
        ui->btStartStop->setText(QStringLiteral("Start"));
        ui->btStartStop->setEnabled(device && !fileDevice && !deviceGone);
        ui->btReplay->setEnabled(true);
        ui->btSaveDataFrames->setEnabled(framesOn);
        ui->btSaveDataSpectrum->setEnabled(spectrumOn);
    }
    return rc;
}

int MainWindow::stopMeasurement()
{
    // The button is disabled before the events are served, so a second click already waiting in
    // the queue has no effect. onMeasFinished() enables it again once the engine has reported its
    // end.
    ui->btStartStop->setEnabled(false);
    {
        // An exit asked from these events waits until they are served.
        zvwin::TurnedLoop loop;
        QCoreApplication::processEvents();
    }
    // The engine asks the device to stop: not while the device is going (the removal stops
    // the run itself).
    DeviceUse use(this);
    // A use fails for two reasons. With no device at all the abort still goes through, as a replay
    // may be running; with a device that is going it is left out.
    if (use || !device)
        engine->abort();
    return 0;
}

void MainWindow::on_btStartStop_clicked()
{
    // One button starts and stops; the engine's state decides, not the text on the button.
    if (isRunningOrReplaying()) {
        stopMeasurement();
        return;
    }
    setGuiToParams();
    bool busy = false;
    {
        // The block gives up the use before any dialog opens. A dialog stays open as long as the
        // user likes, and a use held during that time would keep the removal waiting.
        DeviceUse use(this);
        if (!use) {
            if (deviceGone)
                onMessage(true, QString::fromUtf8(kDeviceGone));
            return;
        }
        auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
        busy = mpx && mpx->isAcquisitionRunning();
    }
    if (busy) {
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Cannot start measurement. It is already running from main window."));
        return;
    }
    QString path;
    if (ui->chbSaveToFile->isChecked()) {
        // Pixel lists are offered for a Timepix3 device only. With on-line processing off, the raw
        // file takes the place of the cluster log.
        QString filter = QStringLiteral("Cluster Log (*.clog)");
        if (deviceType == ZV_DEVTYPE_TPX3)
            filter = ui->chbOnline->isChecked()
                         ? QStringLiteral("Cluster Log (*.clog);;Timepix3 Pixel Ascii (*.t3pa);;Timepix3 Pixel Binary (*.t3p)")
                         : QStringLiteral("Timepix3 Raw File (*.t3r);;Timepix3 Pixel Ascii (*.t3pa);;Timepix3 Pixel Binary (*.t3p)");
        path = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("huescan_savefile")), filter,
                                              nullptr, {}, QString());
    }
    // The device may have gone while the file dialog was open; startMeasurement() tests that
    // again.
    startMeasurement(ui->edAcqTime->value(), ui->edMeasTime->value(), path, ui->chbOnline->isChecked(), true);
}

void MainWindow::on_btReplay_clicked()
{
    // During a replay this button reads "Abort". It is disabled after the click until
    // onReplayFinished() enables it, so that one replay is aborted once.
    if (isRunningOrReplaying()) {
        ui->btReplay->setEnabled(false);
        engine->abort();
        return;
    }
    ui->btSaveDataFrames->setEnabled(false);
    ui->btSaveDataSpectrum->setEnabled(false);
    setGuiToParams();
    const QStringList files = QMyFileDialog::getOpenFileNames(
        this, QStringLiteral("Load data"), QLastDir(QStringLiteral("huescan_loaddata")),
        QStringLiteral("Data Files (*.clog *.zmf *.h5 *.bmf *.txt *.t3pa *.t3p *.t3r *.plog)"));
    if (files.isEmpty())
        return;
    // A window whose device went while the dialog was open goes itself once this returns: it
    // asks nothing more.
    if (deviceGone) {
        onMessage(true, QString::fromUtf8(kDeviceGone));
        return;
    }
    QString output;
    // An output is asked for only with both boxes ticked.
    if (ui->chbSaveToFile->isChecked() && ui->chbOnline->isChecked())
        output = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save data"), QLastDir(QStringLiteral("huescan_savefile")),
                                                QStringLiteral("Cluster Log (*.clog)"), nullptr, {}, QString());
    if (deviceGone) {
        onMessage(true, QString::fromUtf8(kDeviceGone));
        return;
    }
    const int type = deviceType;
    const bool pixelDevice = type == ZV_DEVTYPE_MPX2 || type == ZV_DEVTYPE_TPX3 || type == ZV_DEVTYPE_TPX2;
    bool fromDevice = false;
    if (pixelDevice) {
        // A device gone meanwhile has no calibration to give: the files are asked for.
        DeviceUse use(this);
        if (use && hasDevCalibration()) {
            engine->loadCalibrationFromDevice();
            fromDevice = true;
        }
    }
    // The answer No, or a cancelled file dialog, goes on with whatever calibration the engine
    // holds, which may be none. Files that fail to load end the whole replay.
    if (!fromDevice) {
        const QString question = engine->isCalibrationLoaded()
                                     ? QStringLiteral("Do you want to load new calibration (xml or abct files)?")
                                     : QStringLiteral("No energy calibration loaded. Do you want to load calibration (xml or abct files)?");
        if (QMessageBox::question(this, QStringLiteral("Calibration"), question, QMessageBox::Yes | QMessageBox::No) ==
            QMessageBox::Yes) {
            const QStringList calib = QMyFileDialog::getOpenFileNames(
                this, QStringLiteral("Load calibration data"), QLastDir(QStringLiteral("huescan_loadcalib")),
                QStringLiteral("Config file or calibration matrixes (*.xml *.txt)"));
            if (!calib.isEmpty()) {
                std::vector<std::string> paths;
                for (const QString& c : calib)
                    paths.push_back(utf8(c));
                if (engine->loadCalibrationFromFiles(paths) < 0) {
                    QMessageBox::warning(this, QStringLiteral("Calibration"), QStringLiteral("Could not load the calibration."));
                    return;
                }
            }
        }
    }
    // The dialogs above ran the event loop, so another run may have begun meanwhile; replayData()
    // tests for that itself.
    replayData(files, output);
}

int MainWindow::replayData(QList<QString> files, QString outputFile)
{
    if (files.isEmpty() || isRunningOrReplaying() || measuring || replaying || savingFrames)
        return -1;
    ui->btReplay->setText(QStringLiteral("Abort"));
    ui->btStartStop->setEnabled(false);
    setEnergyRanges();
    // Set before the engine is called, since a refusal may report its end during the call.
    // onReplayFinished() then clears the flag, and the test after the call does not run it a
    // second time.
    replaying = true;
    std::vector<std::string> paths;
    for (const QString& f : files)
        paths.push_back(utf8(f));
    const int rc = engine->replayData(paths, utf8(outputFile));
    // The replay's data replace what was shown; its end names the files it read.
    if (rc == 0) {
        // A report sent from another thread is queued to this one, so it is handled after
        // namingReplay has been set.
        fileLabel->clearFiles();
        namingReplay = true;
    }
    // A refusal that sent no finished report leaves the window idle as well.
    if (rc != 0 && replaying)
        onReplayFinished();
    return rc;
}

void MainWindow::onMessage(bool error, QString text)
{
    messageLabel->setText(text);
    // A long line (paths, a row's reason) is cut at the window's edge: all of it on hover.
    messageLabel->setToolTip(text);
    messageLabel->setStyleSheet(error ? QStringLiteral("color: red;") : QString());
    // onReplayFinished() reads this to leave an error on show and to clear a mere notice.
    lastMessageError = error;
}

void MainWindow::onProgress(bool finished, double percent)
{
    if (finished) {
        if (measuring)
            onMeasFinished();
        else
            onReplayFinished();
    }
    progressBar->setValue(int(percent));
    if (deviceType == ZV_DEVTYPE_TPX3) {
        // Negative, NaN and infinite rates become 0, because converting them to an unsigned
        // integer is undefined. Fractions are cut: 12.9 gives 12.
        const auto whole = [](double v) {
            return separeGroups(QString::number(v > 0 && std::isfinite(v) ? (unsigned long long)(v) : 0ull), QLatin1Char(' '));
        };
        rateLabel->setText(QStringLiteral("Pixels/s: ") + whole(engine->measuredPixelsPerSecond()) + QStringLiteral(" (") +
                           whole(engine->processedPixelsPerSecond()) + QStringLiteral(")"));
    }
    // onReplayFinished() has cleared the flag and drawn the views itself, so the last report does
    // not draw them twice.
    if (replaying) {
        updateFrame();
        updateSpectrum();
    }
}

void MainWindow::onMeasFinished()
{
    measuring = false;
    progressBar->setValue(100);
    // Without a device to measure with, the button stays as the constructor left it.
    if (device && !fileDevice) {
        ui->btStartStop->setText(QStringLiteral("Start"));
        ui->btStartStop->setEnabled(!deviceGone);
    }
    ui->btReplay->setEnabled(!savingFrames);
    ui->btSaveDataFrames->setEnabled(true);
    ui->btSaveDataSpectrum->setEnabled(true);
    updateFrame();
    updateSpectrum();
}

void MainWindow::onReplayFinished()
{
    ui->btReplay->setText(QStringLiteral("Replay data"));
    ui->btReplay->setEnabled(!savingFrames);
    ui->btSaveDataFrames->setEnabled(true);
    ui->btSaveDataSpectrum->setEnabled(true);
    ui->btStartStop->setEnabled(device && !fileDevice && !savingFrames && !deviceGone);
    // The notices of the replay go; an error it ended with (a refused file, a calibration of
    // another size) stays readable.
    if (!lastMessageError)
        messageLabel->clear();
    // Files that could not be read, an earlier one too, stay said; so does a device that went
    // while the replay went on.
    const QString failures = QString::fromStdString(engine->replayFailures());
    // Read and cleared in one step, as the removal sets it from its own thread; the notice is thus
    // given once.
    const bool outlived = replayOutlivesDevice.exchange(false);
    const QString gone = QString::fromUtf8(kDeviceGone);
    // Each message replaces the one before, so failures and a removed device share a single line.
    // The plain notice gives way to an error already on show.
    if (!failures.isEmpty())
        onMessage(true, outlived ? gone + QStringLiteral(" ") + failures : failures);
    else if (outlived && !lastMessageError)
        onMessage(true, gone + QStringLiteral(" The replay went on to its end; its data are kept."));
    // Set only for a replay the engine accepted: after a refused one the file names shown before
    // stay.
    if (namingReplay) {
        namingReplay = false;
        QStringList read;
        for (const std::string& path : engine->replayedFiles())
            read << QString::fromUtf8(path.c_str());
        fileLabel->setFiles(read);
    }
    replaying = false;
    updateFrame();
    updateSpectrum();
}

void MainWindow::onTimer()
{
    // This is what redraws a measurement while it runs; onProgress() draws in between only for a
    // replay.
    if (isRunningOrReplaying()) {
        updateFrame();
        updateSpectrum();
    }
}

// ---- display ----------------------------------------------------------------------------------

int MainWindow::binOf(double value) const
{
    // The negated comparison also catches a NaN step, which would pass a test for "step <= 0".
    const double step = engine->spectStep;
    if (!(step > 0))
        return 0;
    // Rounds to the nearest bin. With spectFrom 10 and a step of 0.5, the value 12.3 gives 4.6 +
    // 0.5 = 5.1, so bin 5, which energyFromIndex() turns into 12.5.
    const double v = (value - engine->spectFrom) / step + 0.5;
    if (!(v > 0))
        return 0;
    // Converting a larger double to int is undefined, hence the cap. The result is not limited to
    // the bins that exist; the callers that use it as an index clamp it.
    return v >= double(INT32_MAX) ? INT32_MAX : int(v);
}

int MainWindow::curEnergyIndex() const { return binOf(ui->sbEnergy->value()); }

double MainWindow::energyFromIndex(int index) const { return engine->spectFrom + index * engine->spectStep; }

int MainWindow::dataBinCount() const
{
    // Asked with a count of 0, the engine answers -106 and the count of the data it holds.
    size_t count = 0;
    const int rc = engine->getGlobalSpectrum(nullptr, nullptr, &count);
    // Any other code counts as no data.
    if (rc != -106 && rc != 0)
        return 0;
    return count > size_t(INT32_MAX) ? INT32_MAX : int(count);
}

void MainWindow::updateFrame()
{
    // The count of the data held, not the size of the axis: the axis may have been changed since
    // the data were taken.
    const int bins = dataBinCount();
    if (bins <= 0)
        return;
    double* frame = nullptr;
    size_t width = 0, height = 0;
    int rc;
    // Both ends at 0 stand for no band; the frame then follows the energy spin box.
    if (bandFirst != 0 || bandLast != 0) {
        // The band may come from earlier data with more bins. A band of 150 to 180 over data with
        // 100 bins becomes 99 to 99, which keeps the engine's indices in range.
        const int first = std::clamp(std::min(bandFirst, bandLast), 0, bins - 1);
        const int last = std::clamp(std::max(bandFirst, bandLast), 0, bins - 1);
        rc = engine->getFrameForEnergyRange(unsigned(first), unsigned(last), ui->chbNormalize->isChecked(), &frame,
                                            &width, &height);
    } else {
        const int bin = std::clamp(curEnergyIndex(), 0, bins - 1);
        rc = engine->getFrameForEnergy(unsigned(bin), ui->chbSum->isChecked(), ui->chbNormalize->isChecked(),
                                       ui->sbZoom->value(), &frame, &width, &height, true);
    }
    // On a failure the frame shown last stays.
    if (rc != 0 || !frame || !width || !height)
        return;
    ui->mpxFrame->setData(frame, unsigned(width), unsigned(height));
}

void MainWindow::updateSpectrum()
{
    const uint32_t size = engine->spectSize();
    if (size == 0)
        return;
    // Filled with zeros, so bins that the engine leaves unwritten are drawn as empty.
    std::vector<uint32_t> counts(size);
    double binWidth = 0;
    size_t n = size;
    int rc;
    // A default QRect is not valid and means the whole sensor. The tests for negative edges are
    // needed because the casts below would turn -1 into a huge column or row.
    if (selectedRect.isValid() && selectedRect.left() >= 0 && selectedRect.top() >= 0) {
        ModHuescan::Rect r;
        r.firstCol = uint32_t(selectedRect.left());
        // right() and bottom() are the last column and row inside the rectangle: one that starts
        // at column 10 and is 5 wide ends at 14.
        r.lastCol = uint32_t(selectedRect.right());
        r.firstRow = uint32_t(selectedRect.top());
        r.lastRow = uint32_t(selectedRect.bottom());
        rc = engine->getGlobalSpectrumInRect(r, counts.data(), &binWidth, &n);
    } else {
        rc = engine->getGlobalSpectrum(counts.data(), &binWidth, &n);
    }
    if (rc < 0)
        return;
    QWPlot* plot = ui->pltPlot;
    spectrumLine->clear();
    spectrumLine->setData(double(engine->spectFrom), binWidth, counts.data(), size);
    energyMarker->clear();
    energyMarker->setBarWidth(-1);
    // The bar stands at the energy of the current bin and reaches the top of the left axis as it
    // is scaled at this moment.
    energyMarker->addPoint(curEnergyIndex() * binWidth + engine->spectFrom, plot->axisLeft->rangeMax, true);
    // Without a calibration the bins are not energies. The title is chosen on every redraw, so it
    // follows a calibration loaded later.
    const QString title = engine->isCalibrationLoaded() ? QStringLiteral("Energy [keV]") : QStringLiteral("ToT [-]");
    if (plot->labelBottom->text != title) {
        plot->labelBottom->text = title;
        plot->labelBottom->changed = true;
    }
    plot->update();
}

void MainWindow::on_slEnergy_valueChanged(int position)
{
    // Every change of the slider's value: dragging, clicks, the arrow, Page and Home/End keys
    // and the wheel (the spin box moves it with its signals blocked).
    {
        // Unblocked, the spin box would answer with on_sbEnergy_valueChanged() and everything
        // would be drawn twice.
        QSignalBlocker block(ui->sbEnergy);
        ui->sbEnergy->setValue(energyFromIndex(position));
    }
    updateFrame();
    updateSpectrum();
}

void MainWindow::on_sbEnergy_valueChanged(double value)
{
    // Snaps the entered energy to the grid of bins. With spectFrom 0 and a step of 0.5, 7.3 gives
    // bin 15 and the box then shows 7.5. The slider's maximum stops values beyond the last bin.
    const int bin = std::min(binOf(value), ui->slEnergy->maximum());
    {
        QSignalBlocker block(ui->slEnergy);
        ui->slEnergy->setValue(bin);
    }
    {
        // The box is changed inside its own signal; without the block this slot would call itself.
        QSignalBlocker block(ui->sbEnergy);
        ui->sbEnergy->setValue(energyFromIndex(bin));
    }
    updateFrame();
    updateSpectrum();
}

void MainWindow::on_sbZoom_valueChanged(int) { updateFrame(); }

void MainWindow::on_chbSum_clicked()
{
    // The zoom can be set only while the sum frame is shown.
    ui->sbZoom->setEnabled(ui->chbSum->isChecked());
    updateFrame();
}

void MainWindow::on_chbNormalize_clicked() { updateFrame(); }

void MainWindow::onFrameSelectionRectsChanged(QList<QRect> rects)
{
    // Only the first rectangle counts, and it drops a band chosen in the plot. An empty list
    // brings back the spectrum of all pixels.
    if (!rects.isEmpty()) {
        selectedRect = rects.first();
        bandFirst = bandLast = 0;
    } else {
        selectedRect = QRect();
    }
    updateSpectrum();
}

void MainWindow::onPlotSelection(double x1, double x2, double, double)
{
    const double lo = std::min(x1, x2), hi = std::max(x1, x2);
    // A selection this narrow is taken as a click and clears both the band and the pixel
    // rectangle.
    if (hi - lo < 0.001) {
        bandFirst = bandLast = 0;
        selectedRect = QRect();
    } else {
        // Before there are any data the size of the axis sets the limit, so a band can be chosen
        // in advance.
        int bins = dataBinCount();
        if (bins <= 0)
            bins = int(engine->spectSize());
        const int last = std::max(0, bins - 1);
        // A drag works in both directions. From 12.1 back to 3.2, with spectFrom 0 and a step of
        // 0.5, it gives the bins 6 to 24, provided that many exist.
        bandFirst = std::clamp(binOf(lo), 0, last);
        bandLast = std::clamp(binOf(hi), 0, last);
    }
    updateFrame();
}

// ---- script operations ------------------------------------------------------------------------

void MainWindow::setParameters(double spectraFrom, double spectraTo, int binCount, int subPixFactor, bool correction)
{
    // The negated comparison rejects NaN limits as well as reversed or equal ones; an infinite
    // limit could pass it and is tested on its own.
    if (binCount < 1 || !(spectraTo > spectraFrom) || !std::isfinite(spectraFrom) || !std::isfinite(spectraTo)) {
        onMessage(true, QStringLiteral("Invalid spectrum parameters: %1 bins from %2 to %3.")
                            .arg(binCount)
                            .arg(spectraFrom)
                            .arg(spectraTo));
        return;
    }
    // The step follows from the count: 0 to 100 in 200 bins gives 0.5. The noise mask and the XRF
    // correction are handed back unchanged. A refusal leaves the controls as they were.
    if (engine->setMeasParams(int(spectraFrom), int(spectraTo), (spectraTo - spectraFrom) / binCount,
                              engine->maskNoisyPixels, correction, engine->correctXrf) != 0)
        return;
    setParamsToGui();
    // The spin box limits the factor to its own range, and a changed value redraws the frame
    // through on_sbZoom_valueChanged().
    ui->sbZoom->setValue(subPixFactor);
}

void MainWindow::setMaskNoisyPixels(bool mask)
{
    engine->maskNoisyPixels = mask;
    // The check box has to follow, or the next click on Start would copy its old state over the
    // script's through setGuiToParams().
    setParamsToGui();
}

// Saves on the calling thread and returns when the file is done, unlike the button's handler. A
// null path becomes an empty one here and in the two methods below, because a std::string must not
// be built from null.
int MainWindow::saveDataAsFramesToFile(const char* path, bool oneFile)
{
    return engine->saveDataAsFramesToFile(path ? path : "", oneFile);
}

int MainWindow::saveDataAsSpectrumToFile(const char* path) { return engine->saveDataAsSpectrumToFile(path ? path : ""); }

int MainWindow::saveSumFrame(const char* path, int zoom, bool correction)
{
    return engine->saveSumFrame(path ? path : "", zoom, correction);
}

// ---- files ------------------------------------------------------------------------------------

bool MainWindow::hasDevCalibration() const
{
    // Calls into the device, so the caller holds a DeviceUse, as the replay handler does. Each
    // device type offers the question through its own interface; a failed cast means no
    // calibration.
    if (!device || deviceGone)
        return false;
    switch (deviceType) {
    case ZV_DEVTYPE_MPX2:
        if (auto* d = dynamic_cast<zv::IDevMpx2*>(device))
            return d->hasCalibration();
        return false;
    case ZV_DEVTYPE_TPX3:
        if (auto* d = dynamic_cast<zv::IDevTpx3*>(device))
            return d->hasCalibration();
        return false;
    case ZV_DEVTYPE_TPX2:
        if (auto* d = dynamic_cast<zv::IDevTpx2*>(device))
            return d->hasCalibration();
        return false;
    default:
        return false;
    }
}

void MainWindow::on_btSaveDataSpectrum_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/huescan_savespectrum")),
                                                        QString(), nullptr, {}, QString());
    if (name.isEmpty())
        return;
    if (engine->saveDataAsSpectrumToFile(utf8(name)) < 0)
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Cannot save file."));
}

void MainWindow::on_btSaveDataFrames_clicked()
{
    zv::IFileType* type = nullptr;
    unsigned flags = 0;
    const QString name = QZvFileTypeDialogs::getFrameSaveFileName(core, &type, &flags, QStringLiteral("assaykit/huescan_saveframedata"),
                                                                  this, QStringLiteral("Save data"));
    if (name.isEmpty())
        return;
    // The save runs on a thread of its own while this handler keeps serving events. The job is
    // shared by the handler, the window and the thread, so none of them can be left with a
    // dangling one.
    auto job = std::make_shared<FrameSaveJob>();
    job->engine = engine;
    job->path = utf8(name);
    job->oneFile = type && type->isMultiDataInSingleFileSupported();
    // The form asked for a multi-frame file (sparse or matrix, text or binary).
    job->flags = flags;
    const bool startOn = ui->btStartStop->isEnabled(), replayOn = ui->btReplay->isEnabled();
    ui->btStartStop->setEnabled(false);
    ui->btReplay->setEnabled(false);
    // Events go on during the save, so a script could ask for a run in spite of the disabled
    // buttons; startMeasurement() and replayData() refuse while this is set.
    savingFrames = true;
    // Lets the destructor find the job and wait for it.
    frameJob = job;
    int rc = -1;
    // The thread holds the job too, so that it outlives whichever of the two ends last.
    auto* held = new std::shared_ptr<FrameSaveJob>(job);
    // A thread that did not start has not taken over its share, so it is freed here. The code
    // stays -1 and leads to the error message below.
    if (ThreadWrapper::start(&FrameSaveJob::run, held) != 0) {
        delete held;
    } else {
        // The events served below may delete the window. After that no member may be touched, and
        // the handler leaves at once; the job itself is still valid through the local share.
        QPointer<MainWindow> alive(this);
        // The save on its thread is not stopped part-way: an exit asked meanwhile waits for
        // it, so that the file is whole.
        zvwin::TurnedLoop loop;
        while (!job->done.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!alive)
            return;
        rc = job->result;
    }
    frameJob.reset();
    savingFrames = false;
    // The device may have gone during the save, so the remembered state alone is not enough.
    ui->btStartStop->setEnabled(startOn && !deviceGone);
    ui->btReplay->setEnabled(replayOn);
    if (rc < 0)
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Cannot save frame files."));
}

void MainWindow::on_acOpen_triggered()
{
    const QString name = QMyFileDialog::getOpenFileName(this, QStringLiteral("Open Measurement"), QLastDir(QStringLiteral("huescan_openmeas")),
                                                        QStringLiteral("Measurement File (*.bstg)"));
    if (name.isEmpty())
        return;
    const std::string before = engine->lastErrorText();
    const int rc = engine->loadFromFile(utf8(name));
    if (rc != 0) {
        // The code, and the engine's reason when this load gave one (a file whose parameters
        // do not match its data, say); some codes come without a text.
        const std::string after = engine->lastErrorText();
        const QString why = after != before ? QStringLiteral(" ") + QString::fromUtf8(after) : QString();
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Opening measuremenet failed.") + QStringLiteral("\n(%1)%2").arg(rc).arg(why));
        return;
    }
    fileLabel->setFiles({name});
    // The file brings its own axis. Fields and ranges have to follow it before the views are
    // drawn, because updateFrame() takes its bin from the energy spin box.
    setParamsToGui();
    setEnergyRanges();
    updateFrame();
    updateSpectrum();
}

void MainWindow::on_acSave_triggered()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save Measurement"), QLastDir(QStringLiteral("huescan_savemeas")),
                                                        QStringLiteral("Measurement File (*.bstg)"), nullptr, {}, QString());
    if (name.isEmpty())
        return;
    // Any code but 0 is a failure here, whereas the spectrum and frame saves fail on negative
    // codes only.
    if (engine->saveToFile(utf8(name)) != 0)
        QMessageBox::warning(this, QStringLiteral("Error"), QStringLiteral("Saving measurement failed."));
}

} // namespace PluginHuescan
