#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QToolBar>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <chrono>
#include <thread>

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
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path.toLocal8Bit().constData()) < 0)
        return;
    const char* s = "Settings";
    acqTime = ini.GetDoubleValue(s, "AcqTime", acqTime);
    acqCount = int(ini.GetLongValue(s, "AcqCount", acqCount));
    frameMin = ini.GetDoubleValue(s, "FrameMin", frameMin);
    frameMax = ini.GetDoubleValue(s, "FrameMax", frameMax);
    autorange = int(ini.GetLongValue(s, "Autorange", autorange));
    gamma = int(ini.GetLongValue(s, "Gamma", gamma));
    logScale = ini.GetBoolValue(s, "LogScale", logScale);
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core) : QMainWindow(parent), mCore(core)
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
    connect(this, &MainWindow::sigNewFrame, this, &MainWindow::onNewFrame);
}

MainWindow::~MainWindow()
{
    stopUsingDevice();
    if (mCore && mRemovalRegistered)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemovedWrapper, long(this));
    mRemovalRegistered = false;
    std::lock_guard<std::recursive_mutex> hold(mSync);
}

void MainWindow::initialize()
{
    zv::PtrList<zv::IDev*> devices;
    if (mCore)
        mCore->deviceListByType(&devices, ZV_DEVTYPE_MPX2);
    zv::IDevMpx* device = nullptr;
    for (uint32_t i = 0; i < devices.size() && !device; ++i)
        device = dynamic_cast<zv::IDevMpx*>(devices.get(i));
    if (!device) {
        QMessageBox::information(this, QStringLiteral("No Device"),
                                 QStringLiteral("No device is connected. Please connect the device and reopen the software."));
        return;
    }
    mDevice = device;
    mRemovalRegistered =
        mCore->registerEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemovedWrapper, long(this)) > 0;
    mAcqRegistered = device->registerEvent("AcqFinished", &MainWindow::onAcqFinishedWrapper, long(this)) > 0;
    zv::String name;
    device->fullNameStr(&name);
    setWindowTitle(QStringLiteral("Zarvo Pro - ") + QString::fromStdString(name.str()));
    if (mSettingsFile.isEmpty())
        mSettingsFile = QDir(QString::fromLocal8Bit(mCore->appDir())).filePath(QStringLiteral("quicklook.ini"));
    mSettings.read(mSettingsFile);
    {
        std::lock_guard<std::recursive_mutex> hold(mSync);
        mFrameMin = mSettings.frameMin;
        mFrameMax = mSettings.frameMax;
    }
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
    const QSize extra = size() - mpxFrame->size();
    resize(512 + std::max(0, extra.width()), 512 + std::max(0, extra.height()));
}

void MainWindow::onAcqFinishedWrapper(long, long user)
{
    if (user)
        reinterpret_cast<MainWindow*>(user)->onAcqFinished();
}

void MainWindow::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<MainWindow*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void MainWindow::onAcqFinished()
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    zv::IDevMpx* device = mDevice.load();
    zv::IMpxFrame* frame = device ? device->lastAcqFrameRefInc() : nullptr;
    if (!frame)
        return;
    processFrame(frame);
    frame->decRefCount();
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
        if (frame->dataCopy(&copy, ZV_FRAMETYPE_I16) != 0 || copy.size() < kImagePixels)
            return;
        mBuffer.assign(copy.data(), copy.data() + copy.size());
    }
    PluginClickmeter::frameAutoRange(frame, mSettings.autorange, mFrameMin, mFrameMax);
    emit sigNewFrame();
}

void MainWindow::onNewFrame()
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    if (mBuffer.size() < kImagePixels)
        return;
    const bool sizeChanged = mpxFrame->image->dataWidth != kImageSize || mpxFrame->image->dataHeight != kImageSize;
    // Through the frame view, so that a first matrix also fits the picture to the view.
    mpxFrame->setData(mBuffer.data(), kImageSize, kImageSize);
    if (sizeChanged && mpxFrame->keepAspect)
        mpxFrame->ensureAspectRatio();
    mpxFrame->setRange(mFrameMin, mFrameMax);
}

void MainWindow::on_acSaveFrame_triggered()
{
    const bool blocked = blockSignals(true);
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save image to file"), QString(),
                                                      QStringLiteral("PNG Image (*.png)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    // The whole picture file is 256 x 256: the picture-area size would add the 2-pixel
    // outline margin that the frame view keeps for decorations, which are all off here.
    if (!path.isEmpty())
        mpxFrame->saveToFile(path.toLocal8Bit().constData(), kImageSize, kImageSize, QMpxFrame::WholeSize, false, false,
                             false);
    blockSignals(blocked);
}

void MainWindow::onDeviceRemoved(zv::IDev* device)
{
    zv::IDevMpx* mine = mDevice.load();
    if (!mine || static_cast<zv::IDev*>(mine) != device)
        return;
    std::unique_lock<std::timed_mutex> use(mDeviceUse, std::chrono::seconds(10));
    {
        std::lock_guard<std::recursive_mutex> hold(mSync);
        if (!mDevice.compare_exchange_strong(mine, nullptr))
            return;
    }
    if (mAcqRegistered.exchange(false))
        mine->unregisterEvent("AcqFinished", &MainWindow::onAcqFinishedWrapper, long(this));
}

void MainWindow::stopUsingDevice()
{
    std::lock_guard<std::timed_mutex> use(mDeviceUse);
    zv::IDevMpx* device = mDevice.exchange(nullptr);
    if (!device)
        return;
    if (mAcqRegistered.exchange(false))
        device->unregisterEvent("AcqFinished", &MainWindow::onAcqFinishedWrapper, long(this));
    device->abortOperation();
    for (int waited = 0; device->isAcquisitionRunning() && waited < 3000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    stopUsingDevice();
    event->accept();
    zv::IZarvo* core = mCore;
    if (core)
        QMetaObject::invokeMethod(qApp, [core] { core->exitZarvo(); }, Qt::QueuedConnection);
}

void MainWindow::range(double& minimum, double& maximum) const
{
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
