/*
 * Runs TDI scans and beam-hardening mask measurements from one window and shows their rows or
 * frames as they arrive. A click handler sets bhMode and hands the typed values to the manager,
 * whose signals then drive onMeasStart, onNewFrame and onMeasStop, while a timer polls the
 * counters. The manager owns the images and masks and may change them during a measurement, so
 * image data is copied under lockImages and drawn after the lock is released. bhMode must be set
 * before the manager is started, because onMeasStart picks the controls to switch by it. Each row
 * of the mask table carries the index of its mask in the manager's list, and adding, measuring,
 * removing and loading masks keep the two in step.
 */
#include "viewtdi.h"
#include "startclickguard.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <vector>

#include "qfancystatusbar.h"
#include "windowend.h"
#include "qfancytoolwindow.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "tdimgr.h"
#include "ui_viewtdi.h"
#include "zv/IDev.h"
#include "zv/IMpxFrame.h"
#include "windowend.h"

namespace PluginAssaykit {

namespace {

const char* const ICON_MEASURE = ":/assaykit/toolbar/resources/control.png";
const char* const ICON_STOP = ":/assaykit/toolbar/resources/control-stop-square.png";
// Stored on the item in column 0 of a mask row: the mask's index in mgr->masks, or -1 while the
// row has not been measured.
constexpr int MASK_INDEX_ROLE = Qt::UserRole;
constexpr int END_WAIT_MS = zvwin::kDeleteWaitMs;

// Text that does not parse gives 0, so the callers cannot tell an empty or mistyped field from a
// typed zero.
double number(const QString& text)
{
    bool ok = false;
    const double value = decimalValue(text, &ok);
    return ok ? value : 0.0;
}

// Uses the fewest digits that still read back as the same double, so 0.1 shows as 0.1 and not as a
// long expansion.
QString shortest(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

double nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

} // namespace

// The manager is created before the connections and before its encoder count is read into the edit
// field. The timer starts here and runs for the whole life of the window; onTimer does nothing
// while no measurement runs.
ViewTdi::ViewTdi(QWidget* parent, zv::IZarvo* core, Runbook* runbook, zv::IDev* device)
    : QMainWindow(parent), ui(new Ui_ViewTdi)
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btMeasure);
    StartButtonHold::install(ui->btBHMeas);
    setWindowTitle(tr("TDI Measurement (%1)").arg(device ? QString::fromStdString(device->fullName()) : QString()));
    mgr = new TdiMgr(core, runbook, device);
    job.setDevice(device);

    QTDIMpxFramePanel* panel = ui->mpxFramePanel;
    panel->mFrame->keepAspectRatio(false);
    panel->mFrame->colorBar.hide();
    if (panel->mFrame->barSpacer)
        panel->mFrame->barSpacer->setMinimumHeight(0);
    panel->mVisibleCount = 10;
    panel->updateVisibleFrames();
    panel->setMinMax(0, 256, false);
    // A scan is shown turned by 90 degrees. A mask measurement sets the rotation to 0, so
    // on_btMeasure_clicked sets 90 again.
    panel->mFrame->setRotation(90);

    timeLabel = new QLabel(tr("Time: 0:00:00.0"), this);
    acqLabel = new QLabel(tr("Acq: 0/0"), this);
    timeLabel->setStyleSheet("color: white;");
    acqLabel->setStyleSheet("color: white;");
    progressBar = new QFancyProgressBar(this);
    progressBar->setRange(0, 100);
    fileLabel = new loadedfile::Label(this);
    fileLabel->setStyleSheet("color: white;");
    ui->statusBar->addPermanentWidget(fileLabel);
    ui->statusBar->addPermanentWidget(timeLabel);
    ui->statusBar->addPermanentWidget(new QVLine(this));
    ui->statusBar->addPermanentWidget(acqLabel);
    ui->statusBar->addPermanentWidget(new QVLine(this));
    ui->statusBar->addPermanentWidget(progressBar);

    // The queued connections run their slots later, from the GUI event loop. sigMeasStarted keeps
    // the default connection: emitted on the GUI thread, it runs onMeasStart before measureAcq
    // returns, which the test of measuring in on_btMeasure_clicked depends on.
    connect(mgr, &TdiMgr::sigNewFrame, this, &ViewTdi::onNewFrame, Qt::QueuedConnection);
    connect(mgr, &TdiMgr::sigMeasStarted, this, &ViewTdi::onMeasStart);
    connect(mgr, &TdiMgr::sigMeasFinished, this, &ViewTdi::onMeasStop, Qt::QueuedConnection);
    connect(mgr, &TdiMgr::sigError, this, &ViewTdi::onError, Qt::QueuedConnection);
    connect(&timer, &QTimer::timeout, this, &ViewTdi::onTimer);
    connect(panel->mFrame, &QMpxFrame::selectionRectsChanged, this, &ViewTdi::onSelectionRectsChanged);
    // The callback is a plain function pointer, so the window travels beside it as an integer and
    // is cast back in the wrapper.
    panel->mFrame->image->tooltipCallback = &ViewTdi::onFrameTooltipWrapper;
    panel->mFrame->image->tooltipUserData = reinterpret_cast<intptr_t>(this);
    timer.start(300);

    ui->edEncoderCount->setText(QString::number(mgr->encoderCountPerRow(), 'g', 6));

    // Without the plug-in's pictures the mask buttons would be blank: they show a short text.
    const std::pair<QToolButton*, const char*> texts[] = {
        {ui->btBHAdd, "+"}, {ui->btBHRemove, "-"}, {ui->btBHOpen, "Open"}, {ui->btBHSave, "Save"}, {ui->btBHMeas, "Measure"}};
    for (const auto& [button, text] : texts)
        if (button->icon().pixmap(16, 16).isNull()) {
            button->setIcon(QIcon());
            button->setText(tr(text));
        }
}

// The manager is told at once, on the calling thread, while the widgets are touched only in the
// queued part on the GUI thread. With this as the context object, Qt drops the queued call if the
// window is destroyed first.
void ViewTdi::deviceRemoved()
{
    mgr->deviceRemoved();
    QMetaObject::invokeMethod(
        this,
        [this] {
            ui->statusBar->showMessage(tr("The device was removed"));
            zvwin::disableDeviceActions({ui->btMeasure, ui->btBHMeas});
        },
        Qt::QueuedConnection);
}

// True once the measured image has a row or a mask is held. The lock covers the reading of the
// image height, which a running scan may be changing.
bool ViewTdi::keepsResultsAfterRemoval() const
{
    if (!mgr)
        return false;
    const auto hold = mgr->lockImages();
    return mgr->measImage.height > 0 || !mgr->masks.isEmpty();
}

// Asks the manager and not the measuring flag, which stays true until the queued onMeasStop has
// been handled.
bool ViewTdi::jobsRunning() const { return mgr && mgr->isMeasuring(); }

ViewTdi::~ViewTdi()
{
    // onTimer reads the manager, so the timer is stopped before the manager is deleted.
    timer.stop();
    // The manager's destructor aborts a running measurement and waits for its worker.
    delete mgr;
    delete ui;
}

// Aborts a running measurement and keeps the event loop turning until it ends or END_WAIT_MS has
// passed. After the limit it returns even if the measurement still runs; the wait in the manager's
// destructor then remains.
void ViewTdi::stopAndWait()
{
    if (!mgr->isMeasuring())
        return;
    QElapsedTimer waited, sinceAbort;
    waited.start();
    // Bounded; an exit asked meanwhile waits for its end.
    zvwin::TurnedLoop loop;
    // Repeated: an abort before the device has started finds nothing to stop.
    mgr->abort();
    sinceAbort.start();
    while (mgr->isMeasuring() && waited.elapsed() < END_WAIT_MS) {
        // Handles events for up to about 10 ms per turn, so the window stays responsive and
        // isMeasuring is asked again soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The abort is repeated about every 200 ms, not on every turn of the loop.
        if (sinceAbort.elapsed() > 200) {
            mgr->abort();
            sinceAbort.restart();
        }
    }
    // Deliver the queued end so that the controls return to idle.
    QCoreApplication::processEvents();
}

void ViewTdi::closeEvent(QCloseEvent* event)
{
    stopAndWait();
    QMainWindow::closeEvent(event);
}

QString ViewTdi::statusText() const { return ui->statusBar->currentMessage(); }

// ---- Progress

void ViewTdi::updateProgress()
{
    // The product is formed in 64 bits so that many repeats of many frames do not overflow. It is
    // zero before any measurement is set up, and the return below then avoids a division by zero.
    const uint64_t total = uint64_t(mgr->repeatCount) * mgr->frameCount;
    if (!total)
        return;
    // Integer division rounds down: 25 frames of 200 give 2500 / 200 = 12 percent. A negative
    // counter is shown as 0.
    progressBar->setValue(int(uint64_t(std::max(0, int(mgr->framesReceived))) * 100 / total));
    if (measuring)
        job.report(bhMode ? tr("Mask measurement") : tr("TDI scan"), progressBar->value);
}

// Besides the timer, onMeasStart and onMeasStop call this directly, so that the labels are right
// at the first and the last moment and not up to 300 ms late.
void ViewTdi::onTimer()
{
    if (!measuring)
        return;
    const uint64_t total = uint64_t(mgr->repeatCount) * mgr->frameCount;
    acqLabel->setText(tr("Acq: %1/%2").arg(int(mgr->framesReceived)).arg(total));
    timeLabel->setText(tr("Time: ") + timeToStr(nowSeconds() - startTime));
    updateProgress();
}

// A scan appends the newest rows of the accumulated image, corrected or not as the check box says.
// A mask measurement instead shows the manager's last single frame in place of the previous one.
void ViewTdi::onNewFrame()
{
    QTDIMpxFramePanel* panel = ui->mpxFramePanel;
    if (!bhMode) {
        const uint64_t rows = TdiMgr::ROWS_PER_FRAME;
        // A copy, taken under the manager's lock: the next frame may be added meanwhile.
        std::vector<double> newest;
        uint32_t width = 0;
        {
            const auto hold = mgr->lockImages();
            const TDIImage& image = ui->chbApplyBH->isChecked() ? mgr->bhImage : mgr->measImage;
            // Nothing is drawn until the image holds a full block of rows, nor when its buffer is
            // smaller than its dimensions claim; either would make the copy below read outside the
            // data.
            if (image.height >= rows && uint64_t(image.height) * image.width <= image.data.size) {
                width = image.width;
                // Points at the start of the last block. With a width of 10, a height of 12 and
                // blocks of 4 rows, it starts at value (12 - 4) * 10 = 80 and 40 values are
                // copied.
                const double* from = image.data.data + (uint64_t(image.height) - rows) * width;
                newest.assign(from, from + rows * width);
            }
        }
        if (!newest.empty())
            panel->addData(newest.data(), width, unsigned(rows), true);
        updateProgress();
        return;
    }
    // The frame comes with a reference that destroy() gives back at the end. A new return between
    // the two would leak it.
    zv::IMpxFrame* frame = mgr->lastFrameRefInc();
    if (!frame)
        return;
    // Only 16-bit integer frames are drawn; one of another type is skipped but still released.
    if (frame->frameType() == ZV_FRAMETYPE_I16 && frame->dataI16()) {
        // Compared before setData, which replaces the data the old dimensions belong to. The
        // aspect ratio is adjusted only on a change of size, not on every frame.
        const bool resized = frame->width() != panel->mFrame->image->dataWidth ||
                             frame->height() != panel->mFrame->image->dataHeight;
        panel->mFrame->setData(frame->dataI16(), frame->width(), frame->height());
        if (resized && panel->mFrame->keepAspect)
            panel->mFrame->ensureAspectRatio();
    }
    frame->destroy();
}

// Redraws the whole image, measured or corrected, after the choice or the data has changed. With
// no image held, the panel is not cleared, only updated.
void ViewTdi::refreshImage()
{
    QTDIMpxFramePanel* panel = ui->mpxFramePanel;
    const bool corrected = ui->chbApplyBH->isChecked();
    // Returns a reference into the manager's data, so it may be called and its result used only
    // while lockImages is held.
    const auto imageOf = [this, corrected]() -> const TDIImage& { return corrected ? mgr->bhImage : mgr->measImage; };
    uint64_t rows = 0;
    uint32_t width = 0;
    {
        const auto hold = mgr->lockImages();
        const TDIImage& image = imageOf();
        if (image.data.size != 0 && image.width != 0) {
            width = image.width;
            // Limits the rows to those the buffer really holds: a height of 10 with 32 values at
            // width 4 gives 8 rows.
            rows = std::min<uint64_t>(image.height, image.data.size / image.width);
        }
    }
    if (width == 0) {
        panel->updateVisibleFrames();
        return;
    }
    panel->clear();
    const uint64_t block = TdiMgr::ROWS_PER_FRAME;
    // Block by block, each copied under the manager's lock (frames may be added meanwhile),
    // the last, partial one padded with zeros; the rows counted above stay as they are.
    std::vector<double> copy(size_t(block * width));
    // With 10 rows and blocks of 4, the blocks start at 0, 4 and 8; the last one copies 2 rows and
    // leaves 2 rows of zeros.
    for (uint64_t r = 0; r < rows; r += block) {
        std::fill(copy.begin(), copy.end(), 0.0);
        {
            const auto hold = mgr->lockImages();
            const TDIImage& image = imageOf();
            // The image may have been replaced since the last block. A different width or too
            // little data ends the redraw, and the blocks already added stay.
            if (image.width != width || (r + std::min(block, rows - r)) * width > image.data.size)
                break;
            const double* from = image.data.data + r * width;
            std::copy(from, from + std::min(block, rows - r) * width, copy.begin());
        }
        panel->addData(copy.data(), width, unsigned(block), false);
    }
    panel->updateVisibleFrames();
}

// ---- Start and stop

void ViewTdi::onMeasStart()
{
    // The button that started the measurement becomes its stop button; bhMode was set by the click
    // handler before the manager was called.
    if (bhMode) {
        setMeasIcon(true);
        setMaskButtonsEnabled(false);
    } else {
        ui->btMeasure->setText(tr("Abort"));
    }
    ui->mpxFramePanel->clear();
    // The scan's rows, or a mask's, replace a loaded image.
    fileLabel->clearFiles();
    startTime = nowSeconds();
    // Must be set before onTimer, which returns at once while it is false.
    measuring = true;
    onTimer();
}

// The order matters: bhMode is read to restore the right button before it is cleared, and onTimer
// runs while measuring is still true, so that the final counts are shown.
void ViewTdi::onMeasStop()
{
    if (bhMode)
        setMeasIcon(false);
    else
        ui->btMeasure->setText(tr("Start"));
    onTimer();
    measuring = false;
    job.end();
    bhMode = false;
    ui->chbApplyBH->setEnabled(true);
    setMaskButtonsEnabled(true);
}

void ViewTdi::setMeasIcon(bool stop)
{
    const QIcon icon(stop ? ICON_STOP : ICON_MEASURE);
    // Without a usable picture the state is shown as text, so the button still tells Stop from
    // Measure.
    if (!icon.pixmap(16, 16).isNull())
        ui->btBHMeas->setIcon(icon);
    else
        ui->btBHMeas->setText(stop ? tr("Stop") : tr("Measure"));
}

// The Measure button is left out, because during a mask measurement it is the one that stops it.
void ViewTdi::setMaskButtonsEnabled(bool enabled)
{
    ui->btBHAdd->setEnabled(enabled);
    ui->btBHRemove->setEnabled(enabled);
    ui->btBHOpen->setEnabled(enabled);
    ui->btBHSave->setEnabled(enabled);
}

void ViewTdi::onError(QString text) { ui->statusBar->showMessage(text); }

// The order is kept: the first rectangle is the reference that the tool tip compares the others
// with.
void ViewTdi::onSelectionRectsChanged(QList<QRect> rects) { selectionRects = rects; }

void ViewTdi::on_btMeasure_clicked()
{
    // The same button starts and aborts. The controls return to idle only when the manager reports
    // the end, in onMeasStop.
    if (measuring) {
        mgr->abort();
        return;
    }
    bhMode = false;
    ui->chbApplyBH->setEnabled(false);
    ui->mpxFramePanel->mFrame->setRotation(90);
    mgr->setEncoderCountPerRow(number(ui->edEncoderCount->text()));
    // Kept in a variable so that the pointer from constData stays valid throughout the call to
    // measureAcq.
    const QByteArray file = ui->edFileName->text().toUtf8();
    mgr->measureAcq(number(ui->edFrameTime->text()), number(ui->edTotalTime->text()), file.constData(),
                    ui->chbEncoder->isChecked(), ui->chbApplyBH->isChecked());
    // A start the manager refused leaves the window idle.
    if (!measuring)
        ui->chbApplyBH->setEnabled(true);
}

void ViewTdi::on_chbApplyBH_clicked()
{
    // The correction is applied before the redraw, which then copies the corrected image. Clearing
    // the box only switches back to the measured image.
    if (ui->chbApplyBH->isChecked())
        mgr->applyBH(0);
    refreshImage();
}

// ---- Mask table

void ViewTdi::on_btBHAdd_clicked()
{
    const int row = ui->twBHs->rowCount();
    ui->twBHs->insertRow(row);
    // The columns are frame time, total time, thickness and repeat count, as on_btBHMeas_clicked
    // reads them.
    for (int c = 0; c < 4; ++c)
        ui->twBHs->setItem(row, c, new QTableWidgetItem("1"));
    ui->twBHs->item(row, 0)->setData(MASK_INDEX_ROLE, -1);
}

// Measures the mask of the first selected row, or aborts the mask measurement that is running. It
// does nothing during a scan, without a selection, or for a row that already has its mask.
void ViewTdi::on_btBHMeas_clicked()
{
    if (bhMode) {
        mgr->abort();
        return;
    }
    if (measuring)
        return;
    const QList<QTableWidgetItem*> selected = ui->twBHs->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    QTableWidgetItem* first = ui->twBHs->item(row, 0);
    if (!first || first->data(MASK_INDEX_ROLE).toInt() >= 0)
        return;
    auto cell = [&](int c) { return ui->twBHs->item(row, c) ? ui->twBHs->item(row, c)->text() : QString(); };
    ui->mpxFramePanel->clear();
    ui->mpxFramePanel->mFrame->setRotation(0);
    const double frameTime = number(cell(0));
    const double totalTime = number(cell(1));
    const double thickness = number(cell(2));
    bool ok = false;
    // Only a whole number is accepted; text such as 1.5 fails to parse and passes 0 as the repeat
    // count.
    int repeat = cell(3).trimmed().toInt(&ok);
    if (!ok)
        repeat = 0;
    // Serves as the test for a refused start and as the new mask's index. With 3 masks before the
    // call, a count still at 3 means refused; otherwise the new mask has index 3.
    const int maskCount = int(mgr->masks.size());
    bhMode = true;
    // As during a scan: the whole-image correction would process the mask being accumulated.
    ui->chbApplyBH->setEnabled(false);
    mgr->measureBHMask(frameTime, totalTime, frameTime, 0.0, frameTime, thickness, repeat);
    if (mgr->masks.size() == maskCount) {
        // Refused (times that do not make a mask): the row stays free.
        bhMode = false;
        ui->chbApplyBH->setEnabled(true);
        return;
    }
    first->setData(MASK_INDEX_ROLE, maskCount);
    // The cells become read-only so that they go on showing the values the mask was measured with.
    for (int c = 0; c < 4; ++c)
        if (QTableWidgetItem* item = ui->twBHs->item(row, c))
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
}

void ViewTdi::on_btBHRemove_clicked()
{
    const QList<QTableWidgetItem*> selected = ui->twBHs->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    QTableWidgetItem* first = ui->twBHs->item(row, 0);
    const int index = first ? first->data(MASK_INDEX_ROLE).toInt() : -1;
    // A row never measured has no mask in the manager, so only the table row goes.
    if (index >= 0) {
        mgr->removeMask(index);
        // Masks behind the removed one move down by one, and their rows must follow. When mask 1
        // of 0, 1 and 2 goes, the row holding 2 now holds 1; rows with -1 are never greater than
        // the index and stay as they are.
        for (int r = 0; r < ui->twBHs->rowCount(); ++r)
            if (QTableWidgetItem* item = ui->twBHs->item(r, 0))
                if (item->data(MASK_INDEX_ROLE).toInt() > index)
                    item->setData(MASK_INDEX_ROLE, item->data(MASK_INDEX_ROLE).toInt() - 1);
    }
    ui->twBHs->removeRow(row);
}

// Makes row i stand for mask i again. Rows not yet measured are dropped, and the repeat column
// shows 1 whatever count was used.
void ViewTdi::rebuildMaskTable()
{
    ui->twBHs->setRowCount(0);
    for (int i = 0; i < mgr->masks.size(); ++i) {
        const TDIImage* mask = mgr->masks[i];
        ui->twBHs->insertRow(i);
        ui->twBHs->setItem(i, 0, new QTableWidgetItem(QString::number(mask->frameTime, 'g', 6)));
        ui->twBHs->setItem(i, 1, new QTableWidgetItem(QString::number(mask->totalTime, 'g', 6)));
        ui->twBHs->setItem(i, 2, new QTableWidgetItem(QString::number(mask->thickness, 'g', 6)));
        ui->twBHs->setItem(i, 3, new QTableWidgetItem("1"));
        ui->twBHs->item(i, 0)->setData(MASK_INDEX_ROLE, i);
    }
}

void ViewTdi::openBHFrom(const QString& path)
{
    mgr->loadBH(path.toUtf8().constData());
    // Runs whatever the outcome of the load, so the table shows the masks the manager holds
    // afterwards.
    rebuildMaskTable();
}

bool ViewTdi::saveBHTo(const QString& path) { return mgr->saveBH(path.toUtf8().constData()); }

void ViewTdi::on_btBHOpen_clicked()
{
    const QString path = QMyFileDialog::getOpenFileName(this, QString(), QString(), "HDF5 (*.h5)");
    // A cancelled dialog returns an empty path, and nothing is loaded.
    if (!path.isEmpty())
        openBHFrom(path);
}

void ViewTdi::on_btBHSave_clicked()
{
    const QString path = QMyFileDialog::getSaveFileName(this, QString(), QString(), "HDF5 (*.h5)");
    if (!path.isEmpty())
        saveBHTo(path);
}

// ---- Images

bool ViewTdi::saveImageTo(const QString& path)
{
    const QByteArray name = path.toUtf8();
    // The check box decides which image is written, so the file matches the choice shown on
    // screen.
    const bool saved = ui->chbApplyBH->isChecked() ? mgr->saveBHImage(name.constData()) : mgr->saveMeasImage(name.constData());
    if (!saved)
        ui->statusBar->showMessage(tr("Could not save the image to %1").arg(path));
    return saved;
}

bool ViewTdi::loadImageFrom(const QString& path)
{
    const bool loaded = mgr->loadMeasImage(path.toUtf8().constData());
    // A file refused leaves the image shown, and its name.
    if (loaded)
        fileLabel->setFiles({path});
    else
        ui->statusBar->showMessage(loadedfile::failure(
            path, loadedfile::reasonFor(path, mgr->isMeasuring() ? tr("a scan is running") : tr("it holds no TDI image"))));
    // Also runs after a refused file, redrawing the image still held.
    refreshImage();
    return loaded;
}

bool ViewTdi::loadFramesFrom(const QString& path)
{
    // A refusal is explained by the running scan if there is one, otherwise by the file's content.
    const bool loaded = mgr->loadMeasImageFromFramesFile(path.toUtf8().constData());
    if (loaded)
        fileLabel->setFiles({path});
    else
        ui->statusBar->showMessage(loadedfile::failure(
            path, loadedfile::reasonFor(path, mgr->isMeasuring() ? tr("a scan is running") : tr("it holds no frame"))));
    return loaded;
}

void ViewTdi::on_btSave_clicked()
{
    const QString path = QMyFileDialog::getSaveFileName(this, QString(), QString(), "HDF5 (*.h5);; ASCII Matrix (*.txt)");
    if (!path.isEmpty())
        saveImageTo(path);
}

void ViewTdi::on_btLoad_clicked()
{
    const QString path = QMyFileDialog::getOpenFileName(this, QString(), QString(), "HDF5 (*.h5)");
    if (!path.isEmpty())
        loadImageFrom(path);
}

void ViewTdi::on_acLoadFromFrames_triggered()
{
    const QString path = QMyFileDialog::getOpenFileName(this, QString(), QString(), QString());
    if (!path.isEmpty())
        loadFramesFrom(path);
}

// ---- Region statistics

ViewTdi::Stats ViewTdi::calcStats(const double* values, unsigned width, unsigned height, const QRect& rect)
{
    Stats stats;
    // The right and bottom of a QRect are its last column and row, so the bounds are inclusive and
    // the area below adds 1 to each difference.
    const long x1 = rect.left(), y1 = rect.top(), x2 = rect.right(), y2 = rect.bottom();
    double sumSq = 0.0, min = 1e300, max = -1e300;
    if (values && width && height && x2 >= x1 && y2 >= y1) {
        // Only the rows and columns inside both the matrix and the rectangle contribute.
        const long c0 = std::max(0L, x1), c1 = std::min(long(width) - 1, x2);
        const long r0 = std::max(0L, y1), r1 = std::min(long(height) - 1, y2);
        for (long r = r0; r <= r1; ++r)
            for (long c = c0; c <= c1; ++c) {
                const double v = values[uint64_t(r) * width + uint64_t(c)];
                stats.sum += v;
                sumSq += v * v;
                min = std::min(min, v);
                max = std::max(max, v);
                // Counts the values that are not zero, not the pixels of the rectangle.
                if (v != 0)
                    ++stats.count;
            }
    }
    // An untouched starting value means that no pixel contributed, and 0 is reported in its place.
    stats.min = min == 1e300 ? 0.0 : min;
    stats.max = max == -1e300 ? 0.0 : max;
    // The area is that of the whole rectangle, so pixels outside the matrix weigh as zeros. For a
    // 2 by 1 rectangle with one pixel inside, of value 4, the mean is 4 / 2 = 2 and the deviation
    // sqrt(16 / 2 - 4) = 2.
    const double area = double(x2 - x1 + 1) * double(y2 - y1 + 1);
    if (area > 0) {
        stats.mean = stats.sum / area;
        // Rounding can make the variance of nearly equal values slightly negative; the clamp keeps
        // the square root from giving NaN.
        stats.stdDev = std::sqrt(std::max(0.0, sumSq / area - stats.mean * stats.mean));
    }
    return stats;
}

QString ViewTdi::onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value)
{
    return user ? reinterpret_cast<ViewTdi*>(user)->onFrameTooltip(x, y, value) : QString();
}

// Gives the statistics of the selected rectangle under the cursor, computed afresh from the
// displayed data on each call. The text is empty without a selection or outside the rectangles.
QString ViewTdi::onFrameTooltip(unsigned x, unsigned y, double value)
{
    if (selectionRects.isEmpty())
        return QString();
    const QMpxImage* image = ui->mpxFramePanel->mFrame->image;
    const double* values = image->data.get();
    const unsigned width = image->dataWidth, height = image->dataHeight;
    const Stats reference = calcStats(values, width, height, selectionRects.first());
    int hit = -1;
    // Searched from the last to the first, so where rectangles overlap the one later in the list
    // wins.
    for (int i = int(selectionRects.size()) - 1; i >= 0; --i)
        if (selectionRects[i].contains(int(x), int(y))) {
            hit = i;
            break;
        }
    if (hit < 0)
        return QString();
    const Stats s = hit == 0 ? reference : calcStats(values, width, height, selectionRects[hit]);
    // The first rectangle shows its mean over its deviation, the others their contrast to it.
    // Means of 10 and 4 with deviations of 4 and 3 give 6 / sqrt(16 + 9) = 1.2.
    const double ratio = hit == 0 ? std::fabs(reference.mean) / reference.stdDev
                                  : std::fabs(reference.mean - s.mean) /
                                        std::sqrt(reference.stdDev * reference.stdDev + s.stdDev * s.stdDev);
    return QString("[%1,%2]=%3\nMin, Max: %4, %5\nCount, Total: %6, %7\nMean: %8 ± %9\n%10: %11")
        .arg(x)
        .arg(y)
        .arg(shortest(value), shortest(s.min), shortest(s.max))
        .arg(s.count)
        .arg(shortest(s.sum), shortest(s.mean), shortest(s.stdDev), hit == 0 ? QString("SNR") : QString("CNR"),
             shortest(ratio));
}

} // namespace PluginAssaykit
