/*
 * Runs the clustering window of one device: it turns button clicks and plug-in commands into calls
 * on one ClusterMgr and shows that manager's frames, spectra and counters. Start, stop, replay,
 * clear and save commands emit a signal whose slot does the work on the window's thread, while the
 * log-file commands and the running query go straight to the manager. A timer redraws the views
 * while the manager runs, and the stop and finish paths refresh the statistics once more. File
 * names in the status bar belong to one data generation of the manager and are dropped when that
 * generation has changed.
 */
#include "mainwindow.h"
#include "startclickguard.h"

#include <QMessageBox>

#include <chrono>
#include <cmath>

#include "clustermgr.h"
#include "fileutils.h"
#include "qisettings.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_mainwindow.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"

namespace PluginClustering {

namespace {

// Name of the dynamic property that tells whether btStart or btReplay now means "Stop". The slots
// branch on this property and not on the button text, so text and property have to change
// together.
const char* kOn = "on";

// Seconds since the system clock's epoch, with microsecond resolution. getProgressStats subtracts
// the manager's startTime from it, so both have to count from the same epoch.
double nowSeconds()
{
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::microseconds>(t).count()) / 1e6;
}

// The text is copied into the QString, so a caller's buffer need not outlive a command whose slot
// runs later on the GUI thread.
QString fromUtf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

} // namespace

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* dev, QISettings* store)
    : BaseMainWindow(parent, zarvo, dev, store), device(dev)
{
    ui = new Ui_MainWindow();
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btReplay);
    // The cast yields null when dev is null or is not a pixel device, and the manager is then
    // built with that null.
    clusterMgr = new ClusterMgr(zarvo, dynamic_cast<zv::IDevMpx*>(dev));
    // The parameter models are members of the manager; setModel does not take ownership, so the
    // views only borrow them until the destructor deletes the manager.
    const std::pair<QGuiParams*, QPropertyTreeView*> trees[] = {
        {&clusterMgr->paramsGeneral, ui->tvParGeneral}, {&clusterMgr->paramsCalibration, ui->tvParFrames},
        {&clusterMgr->paramsClusters, ui->tvParClusters}, {&clusterMgr->paramsSpectra, ui->tvParSpectra},
        {&clusterMgr->paramsResults, ui->tvParResults}};
    for (const auto& [params, view] : trees) {
        params->treeView = view;
        view->setModel(&params->model);
    }
    // The settings are loaded before sigStatusText is connected: onStatusText writes to
    // statusLabel, which exists only once setupUI has run.
    if (settings && settings->settings)
        clusterMgr->loadFromSettings(settings->settings);
    connect(clusterMgr, &ClusterMgr::sigStatusText, this, &MainWindow::onStatusText);
    connect(clusterMgr, &ClusterMgr::sigFinished, this, &MainWindow::onFinished);
    connect(ui->mpxFrame->mFrame, &QMpxFrame::clicked, this, &MainWindow::onFrameClicked);
    // The default connection type is resolved at each emit: on the window's own thread the slot
    // runs inside the emit, from another thread it is queued with copies of its arguments. The cmd
    // methods rely on this to touch widgets only on the GUI thread.
    connect(this, &MainWindow::sigBtStart, this, &MainWindow::onBtStart);
    connect(this, &MainWindow::sigBtStop, this, &MainWindow::onBtStop);
    connect(this, &MainWindow::sigReplayData, this, &MainWindow::onReplayData);
    connect(this, &MainWindow::sigClearData, this, &MainWindow::onClearData);
    connect(this, &MainWindow::sigSaveFrames, this, &MainWindow::onSaveFrames);
    // Queued even when emitted on the GUI thread, so onDeviceRemoved runs from the event loop and
    // never inside stopForRemoval.
    connect(this, &MainWindow::sigDeviceRemoved, this, &MainWindow::onDeviceRemoved, Qt::QueuedConnection);
    setupUI();
    setWindowTitle(QStringLiteral("Clustering (") + QString::fromStdString(dev ? dev->fullName() : std::string()) + QStringLiteral(")"));
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::onTimer);
    timer->start(500);
}

MainWindow::~MainWindow()
{
    // No refresh may reach the manager once its teardown begins, so the timer stops first.
    timer->stop();
    // The replay works on the manager: it stops and is joined before the parameters go.
    clusterMgr->endReplay(10000);
    // Saving needs the manager alive, so it comes after the replay has been ended and before the
    // delete. Without a settings store the parameters are not kept.
    if (settings && settings->settings)
        clusterMgr->saveToSettings(settings->settings);
    delete clusterMgr;
    clusterMgr = nullptr;
    // This frees only the structure of widget pointers; the widgets are children of the window and
    // go with its base class.
    delete ui;
}

void MainWindow::setupUI()
{
    statusLabel = new QLabel(QStringLiteral("Idle"), this);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addWidget(statusLabel, 0);
    fileLabel = new loadedfile::Label(this);
    fileLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(fileLabel);
    QMpxFrame* frame = ui->mpxFrame->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    for (QPropertyTreeView* view : {ui->tvParGeneral, ui->tvParFrames, ui->tvParClusters, ui->tvParSpectra, ui->tvParResults}) {
        view->expandAll();
        view->setColumnWidth(0, 250);
    }
    ui->btStart->setProperty(kOn, false);
    ui->btReplay->setProperty(kOn, false);
    QWPlot* plot = ui->plot;
    plot->clear();
    // getSpectrum draws into the first data layer, so one is added again after the clear.
    plot->dataArea->addNewLayer();
    plot->setAxisTitles(QStringLiteral("All"), QStringLiteral("Counts"));
    plot->labelTitle->text = QStringLiteral("All");
    plot->labelTitle->changed = true;
    plot->labelTitle->setVisible(true);
    plot->legendRight->setVisible(true);
    plot->legendBottom->setVisible(false);
    plot->axisBottom->setRange(0, 80);
}

// ---- commands ---------------------------------------------------------------------------------

int MainWindow::cmdStart()
{
    emit sigBtStart();
    return 0;
}

int MainWindow::cmdStop()
{
    emit sigBtStop();
    return 0;
}

// Reads the manager's flag on the calling thread. After cmdStart from another thread it can still
// be false, because the queued slot may not have run yet.
bool MainWindow::cmdIsRunning() { return clusterMgr->running; }

// Passes the time bound to releaseDevice and returns its answer. The window is told about the
// removal whatever that answer is.
bool MainWindow::stopForRemoval(int boundMs)
{
    const bool ended = clusterMgr->releaseDevice(boundMs);
    emit sigDeviceRemoved();
    return ended;
}

// Tells whether the window still has something to show without its device. With 0 frames and 12
// clusters a visible window answers true and a hidden one false, unless a replay is going on,
// which is enough by itself.
bool MainWindow::keepsResultsAfterRemoval()
{
    return clusterMgr->isReplaying() || (isVisible() && (clusterMgr->frameCount > 0 || clusterMgr->clusterCount > 0));
}

void MainWindow::onDeviceRemoved()
{
    // Has to be set before onStatusText is called below, which adds the removal note only when
    // this flag is set.
    deviceRemoved = true;
    ui->btStart->setText(QStringLiteral("Start"));
    ui->btStart->setProperty(kOn, false);
    ui->btStart->setEnabled(false);
    // Shows the current text again with its last error state, so that it gains the note: "Idle"
    // becomes "Idle (the device was removed)".
    onStatusText(statusIsError, statusLabel->text());
}

int MainWindow::cmdReplayData(const char* filePath)
{
    emit sigReplayData(fromUtf8(filePath));
    return 0;
}

int MainWindow::cmdClearData()
{
    emit sigClearData();
    return 0;
}

int MainWindow::cmdSaveFrames(int frameType, const char* filePath, int flags)
{
    emit sigSaveFrames(frameType, fromUtf8(filePath), flags);
    return 0;
}

// The three log commands touch no widget, which is why they can act directly on the calling thread
// instead of going through a signal.
int MainWindow::cmdSetLogAllClusterLogFile(const char* filePath)
{
    // Null becomes an empty path, which switches the log off; building a std::string from a null
    // pointer would be undefined.
    clusterMgr->setLogAllFile(filePath ? filePath : "");
    clusterMgr->resetLogTime();
    return 0;
}

int MainWindow::cmdSetLogOKClusterLogFile(const char* filePath)
{
    clusterMgr->setLogOkFile(filePath ? filePath : "");
    clusterMgr->resetLogTime();
    return 0;
}

int MainWindow::cmdSetLogBadClusterLogFile(const char* filePath)
{
    clusterMgr->setLogBadFile(filePath ? filePath : "");
    clusterMgr->resetLogTime();
    return 0;
}

// ---- start, stop, replay, clear -----------------------------------------------------------

void MainWindow::startClustering()
{
    // The button says "Stop" only for a manager that runs.
    if (clusterMgr->start() != 0)
        return;
    // The number of frames per type is read again after the start, so that slider and spin box
    // have their limits before the frame is fetched.
    updateFrameRange(ui->cmbFrame->currentIndex());
    forgetClearedFiles();
    getFrame();
    ui->btStart->setText(QStringLiteral("Stop"));
    ui->btStart->setProperty(kOn, true);
}

void MainWindow::stopClustering()
{
    clusterMgr->stop();
    ui->btStart->setText(QStringLiteral("Start"));
    ui->btStart->setProperty(kOn, false);
    // The argument forces the refresh: with running false, getProgressStats would otherwise return
    // at once and the labels would keep the values of the last timer tick.
    getProgressStats(true);
}

void MainWindow::on_btStart_clicked()
{
    if (ui->btStart->property(kOn).toBool())
        stopClustering();
    else
        startClustering();
}

// Unlike the button, which toggles, this slot and onBtStop work one way only: a start command
// while the button already says "Stop" does nothing, and so does a stop command while it says
// "Start".
void MainWindow::onBtStart()
{
    if (!ui->btStart->property(kOn).toBool())
        startClustering();
}

void MainWindow::onBtStop()
{
    if (ui->btStart->property(kOn).toBool())
        stopClustering();
}

void MainWindow::setReplayButton(bool on)
{
    ui->btReplay->setText(on ? QStringLiteral("Stop") : QStringLiteral("Replay data..."));
    ui->btReplay->setProperty(kOn, on);
}

void MainWindow::on_btReplay_clicked()
{
    // The same button starts and stops a replay; the stop branch returns before the file dialog.
    if (ui->btReplay->property(kOn).toBool()) {
        clusterMgr->stopLoadingData();
        setReplayButton(false);
        return;
    }
    const QStringList files = QMyFileDialog::getOpenFileNames(this, QStringLiteral("Select files"),
                                                              QLastDir(QStringLiteral("clustering/replay")),
                                                              QStringLiteral("Data (*.clog *.t3pa *.t3r *.t3p)"));
    if (files.isEmpty())
        return;
    std::vector<std::string> paths;
    for (const QString& f : files)
        paths.push_back(f.toUtf8().toStdString());
    // The button turns to "Stop" only when loadData has accepted the files with 0; otherwise it
    // stays ready for another choice.
    if (clusterMgr->loadData(paths) == 0)
        setReplayButton(true);
}

// Does not look at the button state: whether a file is accepted is left to loadData, and a nonzero
// result leaves the button as it was.
void MainWindow::onReplayData(QString fileName)
{
    const int rc = clusterMgr->loadData({fileName.toUtf8().toStdString()});
    getFrame();
    getSpectrum();
    if (rc == 0)
        setReplayButton(true);
}

void MainWindow::onFinished()
{
    // A replay may end between two refreshes (or before the first): its statistics are shown
    // once more, as they stood at its end.
    getProgressStats(true);
    if (!ui->btReplay->property(kOn).toBool())
        return;
    setReplayButton(false);
    // The replay's clusters join those accumulated; its files join the names.
    forgetClearedFiles();
    // Starts from the names still valid after forgetClearedFiles and adds only new ones: with
    // a.clog shown and a.clog and b.clog replayed, the label lists a.clog and b.clog once each.
    QStringList names = fileLabel->files();
    for (const std::string& path : clusterMgr->replayReadFiles)
        if (!names.contains(QString::fromStdString(path)))
            names << QString::fromStdString(path);
    fileLabel->setFiles(names);
    // Ties the names to the data they describe; they stay until the manager's generation differs
    // from this value.
    fileGeneration = clusterMgr->dataGeneration;
    getFrame();
    getSpectrum();
}

void MainWindow::forgetClearedFiles()
{
    // With names recorded at generation 3 and the manager now at 4, the label is emptied.
    // fileGeneration itself is not updated here, so further calls just clear an empty label until
    // onFinished records a new value.
    if (fileGeneration != clusterMgr->dataGeneration)
        fileLabel->clearFiles();
}

void MainWindow::on_btClear_clicked()
{
    clusterMgr->clearData();
    forgetClearedFiles();
    getFrame();
    getSpectrum();
    // setChecked does not emit clicked, so unticking the boxes here opens no file dialog and does
    // not run chooseLog.
    ui->chbLogAll->setChecked(false);
    ui->chbLogBad->setChecked(false);
    ui->chbLogOK->setChecked(false);
}

void MainWindow::onClearData() { on_btClear_clicked(); }

// ---- cluster logs ---------------------------------------------------------------------------

void MainWindow::chooseLog(QCheckBox* box, const char* caption, const char* key, int which)
{
    // The path stays empty both when the box was unticked and when the dialog was cancelled, and
    // an empty path switches the log off. So cancelling also ends a log that a command had set
    // earlier.
    std::string path;
    if (box->isChecked()) {
        const QString name = QMyFileDialog::getSaveFileName(this, QString::fromUtf8(caption), QLastDir(QString::fromUtf8(key)),
                                                            QStringLiteral("Cluster Log (*.clog)"), nullptr, {}, QString());
        if (name.isEmpty())
            box->setChecked(false);
        else
            path = name.toUtf8().toStdString();
    }
    // Selects the log: 0 is all clusters, 1 those that passed the filters, any other value those
    // that failed. The on_chbLog slots pass 0, 1 and 2.
    if (which == 0)
        clusterMgr->setLogAllFile(path);
    else if (which == 1)
        clusterMgr->setLogOkFile(path);
    else
        clusterMgr->setLogBadFile(path);
    clusterMgr->resetLogTime();
}

void MainWindow::on_chbLogAll_clicked()
{
    chooseLog(ui->chbLogAll, "Log All Clusters File Name", "clustering/logall", 0);
}

void MainWindow::on_chbLogOK_clicked()
{
    chooseLog(ui->chbLogOK, "Log OK Clusters File Name", "clustering/logok", 1);
}

void MainWindow::on_chbLogBad_clicked()
{
    chooseLog(ui->chbLogBad, "Log Bad Clusters File Name", "clustering/logbad", 2);
}

// ---- frame and spectrum ---------------------------------------------------------------------

void MainWindow::updateFrameRange(int type)
{
    // The slider counts from 0 and the spin box from 1: 10 frames give maxima 9 and 10, no frames
    // give 0 and 1. Counts beyond the int range of the widgets are capped. Lowering the spin box
    // maximum below its value changes that value, which runs on_sbFrame_valueChanged and fetches a
    // frame.
    const uint64_t count = clusterMgr->frameTypeCount(type);
    const int maximum = count > uint64_t(INT32_MAX) ? INT32_MAX : int(count);
    ui->slFrames->setMaximum(std::max(0, maximum - 1));
    ui->sbFrame->setMaximum(std::max(1, maximum));
}

void MainWindow::getFrame()
{
    const int type = ui->cmbFrame->currentIndex();
    const int position = ui->slFrames->value();
    // The frame is copied while the manager's lock is held, so processing cannot change or
    // resize it under the view.
    if (!clusterMgr->sync.lock(500))
        return;
    // Negative sizes count as 0, and the product is formed in 64 bits so that it cannot wrap.
    const unsigned width = unsigned(std::max(clusterMgr->frameWidth, 0));
    const unsigned height = unsigned(std::max(clusterMgr->frameHeight, 0));
    const uint64_t n = uint64_t(width) * height;
    bool ok = false;
    // The types in this range are held as unsigned integers, the others as doubles, and each kind
    // has its own accessor. The constants between the two bounds must therefore remain a
    // contiguous block of unsigned types.
    if (type >= ClusterMgr::FRAME_PP_HEIGHT_COUNT && type <= ClusterMgr::FRAME_PP_VOLUME_SIZE_SUM) {
        Buffer<unsigned int>* frame = nullptr;
        // The size must equal width times height, since setData below is given those dimensions
        // together with the bare pointer. A buffer of another size is not shown.
        if (clusterMgr->unsignedFrame(type, 0, &frame, uint64_t(std::max(position, 0))) && frame && frame->size == n) {
            shownFrame.assign(frame->data, frame->data + n);
            ok = true;
        }
    } else {
        Buffer<double>* frame = nullptr;
        if (clusterMgr->doubleFrame(type, 0, &frame, uint64_t(std::max(position, 0))) && frame && frame->size == n) {
            shownFrame.assign(frame->data, frame->data + n);
            ok = true;
        }
    }
    // Released before drawing, so that processing does not wait for the view.
    clusterMgr->sync.unlock();
    // A failed fetch or an empty frame leaves the previous image in place.
    if (!ok || n == 0)
        return;
    ui->mpxFrame->setData(shownFrame.data(), width, height);
    ui->mpxFrame->keepAspectRatio(true);
}

QString MainWindow::spectrumToAxisXText() const
{
    // The order must match the entries of cmbSpectrum. With no selection the index is -1 and the
    // text is empty.
    static const char* const texts[] = {"Size", "Volume", "Height", "Volume", "Volume", "Cluster Count"};
    const int index = ui->cmbSpectrum->currentIndex();
    return index >= 0 && index < 6 ? QString::fromUtf8(texts[index]) : QString();
}

void MainWindow::getSpectrum()
{
    const int type = ui->cmbSpectrum->currentIndex();
    std::vector<Buffer<double>*> spectra;
    std::vector<std::string> names;
    double binWidth = 1.0;
    // The call fills spectra with buffers that belong to this method from here on; the loop below
    // deletes each one.
    if (!clusterMgr->spectrum(type, 0, spectra, names, binWidth) || spectra.empty())
        return;
    QWPlot* plot = ui->plot;
    const QString axis = spectrumToAxisXText();
    plot->labelBottom->text = axis;
    plot->labelBottom->changed = true;
    plot->labelTitle->text = ui->cmbSpectrum->currentText();
    plot->labelTitle->changed = true;
    QList<QString> legends;
    // This type comes with one line per cluster size from 1 to 5 pixels and needs five legends;
    // the others are labelled with their axis text.
    if (type == ClusterMgr::SPECT_SIZE_VOLUME)
        legends = {"1 pix", "2 pix", "3 pix", "4 pix", "5 pix"};
    else
        legends = {axis};
    if (plot->dataArea->dataLayers.isEmpty())
        plot->dataArea->addNewLayer();
    QWDLayer* layer = plot->dataArea->dataLayers.first();
    plot->legendRight->setDataLayerAndLegends(layer, legends);
    // Without clearing, each refresh would stack its lines on those of the one before.
    layer->clear();
    for (Buffer<double>* b : spectra) {
        QWDLine* line = layer->addLine(nullptr, nullptr);
        // An empty buffer still gets its line, only without data, so the number of lines stays
        // equal to the number of spectra.
        if (b->size)
            line->setData(0.0, binWidth, b->data, b->size);
        delete b;
    }
    plot->update();
}

void MainWindow::on_cmbFrame_currentIndexChanged(int index)
{
    updateFrameRange(index);
    getFrame();
}

void MainWindow::on_slFrames_sliderMoved(int position)
{
    {
        // Without the blocker, setValue would run on_sbFrame_valueChanged, which sets the slider
        // again and fetches the frame a second time. Slider position 4 shows as 5 in the spin box.
        QSignalBlocker block(ui->sbFrame);
        ui->sbFrame->setValue(position + 1);
    }
    getFrame();
}

void MainWindow::on_sbFrame_valueChanged(int value)
{
    // Setting the slider from code emits no sliderMoved, so this does not loop back. A value of 1
    // selects position 0.
    ui->slFrames->setValue(value - 1);
    getFrame();
}

void MainWindow::on_cmbSpectrum_currentIndexChanged(int)
{
    getSpectrum();
    // The vertical axis returns to auto range only on a new spectrum type or pixel; the timer's
    // refreshes make no such call.
    ui->plot->axisLeft->setAutoRange(true, true);
}

void MainWindow::onFrameClicked(unsigned x, unsigned y, unsigned, unsigned, Qt::MouseButton)
{
    // Pixels are numbered row by row: x 3, y 2 in a frame 256 wide gives 3 + 2 * 256 = 515.
    clusterMgr->setSelectedPixel(int(x + y * unsigned(std::max(clusterMgr->frameWidth, 0))));
    getSpectrum();
    ui->plot->axisLeft->setAutoRange(true, true);
}

// ---- timer and statistics -------------------------------------------------------------------

void MainWindow::onTimer()
{
    // Skips a tick that arrives while an earlier one is still being handled, which can happen if
    // the event loop runs during a refresh.
    if (!timerFree)
        return;
    timerFree = false;
    if (clusterMgr->running) {
        getFrame();
        getSpectrum();
    }
    getProgressStats();
    timerFree = true;
}

// Truncates to whole seconds and pads nothing: 3725.8 s gives 1 hour, 2 minutes and 5 seconds,
// shown as "1:2:5". Hours do not roll over into days, so 90000 s is "25:0:0".
QString MainWindow::elapsedText(double t)
{
    const long long h = (long long)(t / 3600);
    const long long m = (long long)((t - 3600.0 * double(h)) / 60);
    const long long s = (long long)(t - 3600.0 * double(h) - 60.0 * double(m));
    return QStringLiteral("%1:%2:%3").arg(h).arg(m).arg(s);
}

QString MainWindow::groupedNumber(unsigned long long value)
{
    return separeGroups(QString::number(value), QLatin1Char(' '));
}

void MainWindow::getProgressStats(bool atEnd)
{
    const bool running = clusterMgr->running;
    if (!running && !atEnd)
        return;
    const double start = clusterMgr->startTime;
    const double end = clusterMgr->endTime;
    // The end time counts only when nothing runs and it is not before the start. With start 100
    // and end 160 the elapsed time stays at 60 s; in the other cases the clock is used.
    const bool ended = !running && end >= start;
    const auto elapsedNow = [&] { return (ended ? end : nowSeconds()) - start; };
    const double t = elapsedNow();
    ui->lPrgTime->setText(elapsedText(t));
    ui->lPrgFrames->setText(groupedNumber(clusterMgr->frameCount));
    ui->lPrgClusters->setText(groupedNumber(clusterMgr->clusterCount));
    ui->lPrgOkClusters->setText(groupedNumber(clusterMgr->okClusterCount));
    ui->lPrgBadFrames->setText(groupedNumber(clusterMgr->badFrameCount));
    ui->lPrgPixels->setText(groupedNumber(clusterMgr->pixelCount));
    // Average over the whole run, not the current speed: 1200 clusters in 60 s give 20. The time
    // is taken anew for each rate, so during a run the divisor moves on slightly. An elapsed time
    // of zero or less gives 0 instead of a division.
    const auto rate = [&](uint64_t count) {
        const double elapsed = elapsedNow();
        const double r = elapsed > 0 ? double(count) / elapsed : 0;
        return groupedNumber(r > 0 && std::isfinite(r) ? (unsigned long long)(r) : 0ull);
    };
    ui->lPrgClusterPerSec->setText(rate(clusterMgr->clusterCount));
    ui->lPrgFramesPerSec->setText(rate(clusterMgr->frameCount));
    ui->lPrgPixelsPerSec->setText(rate(clusterMgr->pixelCount));
    ui->lPrgInvalid->setText(QStringLiteral("0"));
}

// ---- saving ---------------------------------------------------------------------------------

void MainWindow::on_btSaveAll_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save frames"),
                                                        QLastDir(QStringLiteral("clustering/saveall")),
                                                        QStringLiteral("Ascii matrix (*.txt)"));
    if (name.isEmpty())
        return;
    const std::string base = zv::getFileNameWithoutExt(name.toUtf8().constData());
    for (int i = 0; i < ui->cmbFrame->count(); ++i) {
        const std::string file = base + " - " + ui->cmbFrame->itemText(i).toUtf8().toStdString() + ".txt";
        // The list index doubles as the manager's frame type, so the entries of cmbFrame must keep
        // the order of the ClusterMgr constants. Types from FRAME_AVG_VOLUME on are saved as
        // spectra, which puts all their bins into one file.
        clusterMgr->saveFrame(i, file.c_str(), ClusterMgr::SELIDX_ALL, i >= ClusterMgr::FRAME_AVG_VOLUME);
    }
}

void MainWindow::on_btSaveSelected_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save frame"),
                                                        QLastDir(QStringLiteral("clustering/saveselected")),
                                                        QStringLiteral("Ascii matrix (*.txt)"));
    if (name.isEmpty())
        return;
    const std::string file = name.toUtf8().toStdString();
    const int k = ui->cmbFrame->currentIndex();
    bool asSpectra = false;
    // Only these types hold several frames and need the questions; the others go straight to the
    // save at the end with asSpectra false.
    if (k >= ClusterMgr::FRAME_AVG_VOLUME) {
        const auto all = QMessageBox::question(nullptr, QStringLiteral("Save frame"),
                                               QStringLiteral("Do you want to save all frames ?"),
                                               QMessageBox::Yes | QMessageBox::No);
        const int position = ui->slFrames->value();
        // "No" saves just the frame at the slider. A position equal to SELIDX_ALL cannot stand for
        // a single frame, so it goes on as a save of all.
        if (all == QMessageBox::No && position != ClusterMgr::SELIDX_ALL) {
            clusterMgr->saveFrame(k, file.c_str(), position, false);
            return;
        }
        asSpectra = QMessageBox::question(nullptr, QStringLiteral("Save as spectra"),
                                          QStringLiteral("Do you want save frames as spectra ?"),
                                          QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    clusterMgr->saveFrame(k, file.c_str(), ClusterMgr::SELIDX_ALL, asSpectra);
}

void MainWindow::on_btSaveAllSpect_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save all spectra"),
                                                        QLastDir(QStringLiteral("clustering/saveallspect")),
                                                        QStringLiteral("ASCII (*.txt);;ASCII Vertical (*.vtxt)"));
    if (!name.isEmpty())
        clusterMgr->saveAllSpectraToFile(name.toUtf8().constData());
}

void MainWindow::onSaveFrames(int frameIndex, QString fileName, int flags)
{
    // Uses the given name as it is and asks nothing, so a command can run unattended. The UTF-8
    // temporary lives until saveFrame returns.
    clusterMgr->saveFrame(frameIndex, fileName.toUtf8().constData(), ClusterMgr::SELIDX_ALL, flags != 0);
}

void MainWindow::onStatusText(bool error, QString text)
{
    // Remembered so that onDeviceRemoved can show the same text again in the same colour.
    statusIsError = error;
    // The check keeps the note from being added twice when a text already speaks of the removal.
    if (deviceRemoved && !text.contains(QStringLiteral("removed")))
        text += QStringLiteral(" (the device was removed)");
    statusLabel->setText(text);
    // A long line (paths, a row's reason) is cut at the window's edge: all of it on hover.
    statusLabel->setToolTip(text);
    statusLabel->setStyleSheet(error ? QStringLiteral("color: rgb(255, 60, 0);") : QStringLiteral("color: white;"));
}

} // namespace PluginClustering
