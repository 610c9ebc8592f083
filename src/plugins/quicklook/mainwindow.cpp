/*
 * Carries frames to the screen in two halves joined by sigNewFrame: processFrame fills mBuffer and
 * the display limits, and onNewFrame draws from them, both under mSync. The constructor only
 * builds the widgets and connections; initialize then attaches the device, reads the settings and
 * starts the acquisition. Saving goes through the frame view, not through mBuffer.
 */
#include "mainwindow.h"
#include "cnumbers.h"
#include "savefile.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QIcon>
#include <QMenuBar>
#include <QToolBar>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>


#include "autorange.h"
#include "databuff.h"
#include "qmpxframe.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginQuicklook {

void QuicklookSettings::read(const QString& path)
{
    const cnum::Scope numbers;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path.toLocal8Bit().constData()) < 0)
        return;
    const char* s = "Settings";
    // Each member is passed as its own fallback, so a file with only AcqCount=10 changes acqCount
    // to 10 and leaves acqTime at 0.2.
    acqTime = ini.GetDoubleValue(s, "AcqTime", acqTime);
    acqCount = int(ini.GetLongValue(s, "AcqCount", acqCount));
    frameMin = ini.GetDoubleValue(s, "FrameMin", frameMin);
    frameMax = ini.GetDoubleValue(s, "FrameMax", frameMax);
    autorange = int(ini.GetLongValue(s, "Autorange", autorange));
    gamma = int(ini.GetLongValue(s, "Gamma", gamma));
    logScale = ini.GetBoolValue(s, "LogScale", logScale);
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core) : TakeoverWindow(parent, core)
{
    resize(530, 577);
    setWindowTitle(QStringLiteral("Zarvo"));
    mpxFrame = new QMpxFrame(this);
    mpxFrame->setObjectName(QStringLiteral("mpxFrame"));
    mpxFrame->colorBar.hide();
    if (mpxFrame->barSpacer)
        mpxFrame->barSpacer->hide();
    mpxFrame->xAxis.hide();
    mpxFrame->yAxis.hide();
    setCentralWidget(mpxFrame);
    setMenuBar(new QMenuBar(this));
    toolBar = new QToolBar(QStringLiteral("toolBar"), this);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setMovable(false);
    toolBar->setFloatable(false);
    toolBar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, toolBar);
    acSaveFrame = new QAction(QIcon(QStringLiteral(":/quicklook/disk_black.png")), QStringLiteral("Save Current Image"), this);
    acSaveFrame->setObjectName(QStringLiteral("acSaveFrame"));
    acSaveFrame->setToolTip(QStringLiteral("Save Current Image"));
    toolBar->addAction(acSaveFrame);
    connect(acSaveFrame, &QAction::triggered, this, &MainWindow::on_acSaveFrame_triggered);
    // The default connection type is decided at each emit: from the device's thread the slot is
    // queued to the thread this window lives in, which keeps painting off the device's thread.
    connect(this, &MainWindow::sigNewFrame, this, &MainWindow::onNewFrame);
}

// Detaching belongs here and not only in the base destructor, which runs when mBuffer and this
// class's processFrame are already gone.
MainWindow::~MainWindow() { detachDevice(); }

void MainWindow::initialize()
{
    zv::IDevMpx* device = attachFirstDevice();
    if (!device)
        return;
    mSettings.read(settingsPath("quicklook.ini"));
    {
        // processFrame uses these limits on the device's thread. They are set before the
        // acquisition starts, so its first frame finds the configured range.
        std::lock_guard<std::recursive_mutex> hold(mSync);
        mFrameMin = mSettings.frameMin;
        mFrameMax = mSettings.frameMax;
    }
    // The lower bound of 1 also protects the cast: an AcqCount of -1 would otherwise become
    // 4294967295.
    device->doContinuousAcquisition(uint32_t(std::max(mSettings.acqCount, 1)), mSettings.acqTime, 0);
    mpxFrame->setRange(mSettings.frameMin, mSettings.frameMax);
    mpxFrame->image->gamma = mSettings.gamma;
    mpxFrame->setLogScale(mSettings.logScale);
    mpxFrame->image->redraw();
}

void MainWindow::showView(bool show)
{
    setVisible(show);
    if (!show)
        return;
    // Whatever the window needs around the frame view is added to 512, giving the view two screen
    // pixels per matrix value on each side.
    const QSize extra = size() - mpxFrame->size();
    resize(512 + std::max(0, extra.width()), 512 + std::max(0, extra.height()));
}

void MainWindow::processFrame(zv::IMpxFrame* frame)
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    // The view shows 256 x 256 values: a smaller frame cannot fill it.
    if (!frame || frame->size() < kImagePixels)
        return;
    if (frame->frameType() == ZV_FRAMETYPE_I16) {
        const int16_t* values = frame->dataI16();
        if (!values)
            return;
        mBuffer.assign(values, values + frame->size());
    } else {
        // Other types are shown through a copy whose values are limited to 16 bits.
        zv::DataBuff<int16_t> copy;
        // The size is checked again on the copy because onNewFrame reads kImagePixels values from
        // what is stored here.
        if (frame->dataCopy(&copy, ZV_FRAMETYPE_I16) != 0 || copy.size() < kImagePixels)
            return;
        mBuffer.assign(copy.data(), copy.data() + copy.size());
    }
    // The range is worked out from the original frame, not from the copy limited to 16 bits.
    PluginClickmeter::frameAutoRange(frame, mSettings.autorange, mFrameMin, mFrameMax);
    emit sigNewFrame();
}

void MainWindow::onNewFrame()
{
    // Held until the view has been given data and range, so processFrame cannot reallocate mBuffer
    // under the pointer. If several frames arrive before this runs, the newest is drawn each time.
    std::lock_guard<std::recursive_mutex> hold(mSync);
    if (mBuffer.size() < kImagePixels)
        return;
    // Compared before setData, which brings in the new dimensions.
    const bool sizeChanged = mpxFrame->image->dataWidth != kImageSize || mpxFrame->image->dataHeight != kImageSize;
    // Through the frame view, so that a first matrix also fits the picture to the view.
    mpxFrame->setData(mBuffer.data(), kImageSize, kImageSize);
    if (sizeChanged && mpxFrame->keepAspect)
        mpxFrame->ensureAspectRatio();
    mpxFrame->setRange(mFrameMin, mFrameMax);
}

void MainWindow::on_acSaveFrame_triggered()
{
    // The dialog runs its own event loop. With signals blocked, frames arriving meanwhile still
    // reach mBuffer but emit no sigNewFrame to replace the picture being saved.
    const bool blocked = blockSignals(true);
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save image to file"), QString(),
                                                      QStringLiteral("PNG Image (*.png)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    // The whole picture file is 256 x 256: the picture-area size would add the 2-pixel
    // outline margin that the frame view keeps for decorations, which are all off here.
    const bool failed = !path.isEmpty() && !mpxFrame->saveToFile(path.toUtf8().constData(), kImageSize, kImageSize,
                                                                 QMpxFrame::WholeSize, false, false, false);
    // Restored before the warning, so the preview runs on while the message is open. A cancelled
    // dialog gives an empty path and no warning.
    blockSignals(blocked);
    if (failed)
        QMessageBox::warning(this, QStringLiteral("Save image to file"), zv::saveFailedText(path, zv::lastSaveError()));
}

void MainWindow::range(double& minimum, double& maximum) const
{
    // One lock covers both values, so the pair belongs to the same frame.
    std::lock_guard<std::recursive_mutex> hold(mSync);
    minimum = mFrameMin;
    maximum = mFrameMax;
}

std::vector<int16_t> MainWindow::buffer() const
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    return mBuffer;
}

} // namespace PluginQuicklook
