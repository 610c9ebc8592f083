/*
 * Turns the device's frames into a picture of particle clusters, a colour range and sounds.
 * initialize attaches the device, reads the settings, sizes mBuffer, starts the acquisition and
 * then sets up the view and the sound queue. From then on processFrame classifies the clusters of
 * a frame, paints them into mBuffer, updates mFrameMin and mFrameMax and emits signals, whose
 * slots hand the results to the frame view and the queue. mSync guards the buffer, the range, the
 * clearing time and the finder; mSettings is filled before the acquisition starts.
 */
#include "mainwindow.h"
#include "cnumbers.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSpacerItem>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "autorange.h"
#include "colormap.h"
#include "darklook.h"
#include "particlecluster.h"
#include "qmpxframe.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

#include "databuff.h"

namespace PluginClickmeter {

double nowSeconds()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

void ClickmeterSettings::read(const QString& path)
{
    const cnum::Scope numbers;
    // SI_GenericCase compares names case-sensitively, so a key written acqtime does not set
    // AcqTime.
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path.toLocal8Bit().constData()) < 0)
        return;
    const char* s = "Settings";
    acqTime = ini.GetDoubleValue(s, "AcqTime", acqTime);
    acqCount = int(ini.GetLongValue(s, "AcqCount", acqCount));
    colorMap = int(ini.GetLongValue(s, "ColorMap", colorMap));
    frameMin = ini.GetDoubleValue(s, "FrameMin", frameMin);
    frameMax = ini.GetDoubleValue(s, "FrameMax", frameMax);
    refreshOccupancy = ini.GetDoubleValue(s, "RefreshOccupancy", refreshOccupancy);
    refreshTime = ini.GetDoubleValue(s, "RefreshTime", refreshTime);
    keepAspectRatio = ini.GetBoolValue(s, "KeepAspectRatio", keepAspectRatio);
    autoRangeType = int(ini.GetLongValue(s, "AutoRangeType", autoRangeType));
    showParticleType = ini.GetBoolValue(s, "ShowParticleType", showParticleType);
    showParticleNames = ini.GetBoolValue(s, "ShowParticleNames", showParticleNames);
    // GetValue may hand back the default pointer itself, and the toUtf8 temporary behind it lives
    // only to the end of this expression, so the conversion has to stay in the same statement.
    particleNames = QString::fromUtf8(ini.GetValue(s, "ParticleNames", particleNames.toUtf8().constData()));
    legendFontSize = int(ini.GetLongValue(s, "LegendFontSize", legendFontSize));
    for (int i = 0; i < soundFiles.size(); ++i) {
        const QByteArray key = QStringLiteral("SoundFile%1").arg(i).toLatin1();
        soundFiles[i] = QString::fromUtf8(ini.GetValue(s, key.constData(), soundFiles[i].toUtf8().constData()));
    }
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core) : TakeoverWindow(parent, core)
{
    applyDarkLook();
    buildForm();
    // The default connection type is decided at each emit: from the device's thread the slot is
    // queued to the GUI thread, from the GUI thread it runs at once.
    connect(this, &MainWindow::sigNewFrame, this, &MainWindow::onNewFrame);
    connect(this, &MainWindow::sigPlaySound, this, &MainWindow::onPlaySound);
}

MainWindow::~MainWindow()
{
    // Detaching comes first, while the members that processFrame uses still exist. Taking mSync
    // afterwards waits for a processFrame that still holds it before the finder is emptied.
    detachDevice();
    std::lock_guard<std::recursive_mutex> hold(mSync);
    mFinder.clear();
}

void MainWindow::buildForm()
{
    resize(530, 577);
    setWindowTitle(QStringLiteral("Zarvo"));
    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);
    grid->setSpacing(0);
    grid->setContentsMargins(2, 0, 2, 2);

    auto* top = new QWidget(central);
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(2, 2, 2, 2);
    pnlLegend = new QWidget(top);
    pnlLegend->setObjectName(QStringLiteral("pnlLegend"));
    pnlLegend->setMinimumWidth(300);
    row->addWidget(pnlLegend);
    row->addItem(new QSpacerItem(333, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    lblLogo = new QLabel(top);
    lblLogo->setMaximumSize(170, 20);
    lblLogo->setScaledContents(true);
    lblLogo->setPixmap(QPixmap(QStringLiteral(":/clickmeter/resources/korvane_white.png")));
    row->addWidget(lblLogo);
    grid->addWidget(top, 0, 0);

    mpxFrame = new QMpxFrame(central);
    mpxFrame->setObjectName(QStringLiteral("mpxFrame"));
    mpxFrame->colorBar.hide();
    if (mpxFrame->barSpacer)
        mpxFrame->barSpacer->hide();
    mpxFrame->xAxis.hide();
    mpxFrame->yAxis.hide();
    grid->addWidget(mpxFrame, 1, 0);
    grid->setRowStretch(1, 1);
    setCentralWidget(central);
}

void MainWindow::initialize()
{
    zv::IDevMpx* device = attachFirstDevice();
    if (!device)
        return;
    mSettings.read(settingsPath("clickmeter.ini"));
    {
        // processFrame returns early while mBuffer has fewer than 65536 cells, so a frame that
        // arrives before this block is ignored. The buffer, range and clearing time are in place
        // before the acquisition starts.
        std::lock_guard<std::recursive_mutex> hold(mSync);
        mFrameMin = mSettings.frameMin;
        mFrameMax = mSettings.frameMax;
        mLastClearing = nowSeconds();
        // Clusters are painted into a 256 x 256 picture whatever the device's size.
        mBuffer.assign(std::max<uint64_t>(device->pixelCount(), kImagePixels), 0.0);
    }
    // Clamping comes before the cast: -1 cast straight to uint32_t would ask for 4294967295
    // instead of 1.
    device->doContinuousAcquisition(uint32_t(std::max(mSettings.acqCount, 1)), mSettings.acqTime, 0);

    mpxFrame->setRange(mSettings.frameMin, mSettings.frameMax);
    mpxFrame->setColorMap(ColorMap::DefaultColorMap(mSettings.colorMap));
    mpxFrame->keepAspectRatio(mSettings.keepAspectRatio);
    if (mSettings.showParticleNames) {
        buildLegend();
    } else if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device)) {
        mpx2->useCalibration(true);
    }
    if (!mPendingOutput)
        mPendingOutput = std::make_unique<EffectSoundOutput>(mSettings.soundFiles);
    mSounds = std::make_unique<SoundQueue>(std::move(mPendingOutput), kSoundCount);
}

void MainWindow::buildLegend()
{
    // An empty text names nothing; otherwise empty parts are entries of their own.
    const QStringList names = mSettings.particleNames.isEmpty()
                                  ? QStringList()
                                  : mSettings.particleNames.split(QLatin1Char(','), Qt::KeepEmptyParts);
    ColorMap map(mpxFrame->image && mpxFrame->image->colorMap ? mpxFrame->image->colorMap->getDefaultColorMap()
                                                              : ColorMap::DefaultColorMap(mSettings.colorMap));
    const unsigned count = map.getCount();
    const unsigned* colors = map.getColors();
    auto* layout = new QHBoxLayout;
    for (int i = 0; i < names.size(); ++i) {
        QColor color(Qt::black);
        if (count && colors) {
            // A range end of 0 or less (or a broken one) puts every name on the last colour.
            const double step = mSettings.frameMax > 0 ? double(count) / mSettings.frameMax : double(count);
            // Name i belongs to particle type i + 1 and takes the colour at that value on a scale
            // from 0 to frameMax. With 256 colours and frameMax 6 the step is 42.67: the first
            // name gets index 43, while the sixth reaches 256, one past the end, and falls back to
            // 255.
            const double at = std::floor((i + 1) * step + 0.5);
            const unsigned index = std::isfinite(at) && at >= 0 && at < double(count) ? unsigned(at) : count - 1;
            color = QColor::fromRgb(colors[index]);
        }
        auto* swatch = new QLabel(QStringLiteral("   "), pnlLegend);
        swatch->setStyleSheet(QStringLiteral("background-color: %1;").arg(color.name()));
        auto* label = new QLabel(names[i], pnlLegend);
        label->setStyleSheet(QStringLiteral("color: white;"));
        for (QLabel* l : {swatch, label}) {
            QFont font = l->font();
            if (mSettings.legendFontSize > 0)
                font.setPointSize(mSettings.legendFontSize);
            l->setFont(font);
            // The names keep their full width; the spacer beside the legend gives way.
            l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            l->setMinimumWidth(QFontMetrics(font).horizontalAdvance(l->text()) + 2 * l->margin() + 4);
            layout->addWidget(l);
            legendLabels.push_back(l);
        }
    }
    // setLayout does not replace a layout that is already there, so the old one is deleted first;
    // on a first call the pointer is null and the delete does nothing.
    delete pnlLegend->layout();
    pnlLegend->setLayout(layout);
    // The spacer beside the legend gives way first: the names are never cut.
    pnlLegend->setMinimumWidth(std::max(300, layout->minimumSize().width()));
}

void MainWindow::showView(bool show)
{
    setVisible(show);
    if (!show)
        return;
    // The frame view gets 512 x 512 screen pixels before the window is maximised.
    const QSize extra = size() - mpxFrame->size();
    resize(512 + std::max(0, extra.width()), 512 + std::max(0, extra.height()));
    showMaximized();
}

void MainWindow::processFrame(zv::IMpxFrame* frame)
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    // The clusters are searched in a 256 x 256 picture: a smaller frame cannot fill it.
    if (!frame || frame->size() < kImagePixels || mBuffer.size() < kImagePixels)
        return;
    // A copy as doubles, so that the device's frame keeps its own type for everyone else.
    zv::DataBuff<double> values;
    if (frame->dataCopy(&values, ZV_FRAMETYPE_DOUBLE) != 0 || values.size() < kImagePixels)
        return;

    const double now = nowSeconds();
    const size_t hit = size_t(std::count_if(mBuffer.begin(), mBuffer.end(), [](double v) { return v > 0; }));
    // Only cells above zero count as hit. With the default 0.08 the picture is cleared once 5243
    // of its 65536 cells are hit, or after more than 180 seconds. The test runs before this frame
    // is painted, so the frame that passes the limit stays until the next one.
    if (double(hit) / double(kImagePixels) > mSettings.refreshOccupancy || now - mLastClearing > mSettings.refreshTime) {
        std::fill(mBuffer.begin(), mBuffer.end(), 0.0);
        mLastClearing = now;
    }

    mFinder.clear();
    mFinder.searchFrame(values.data(), kImageSize, kImageSize);
    std::vector<std::pair<int32_t, double>> found;
    found.reserve(mFinder.clusters.size());
    for (const ::Cluster* core : mFinder.clusters) {
        // This is the namespace's own Cluster, not the core's: its constructor measures the copied
        // pixels, and classify needs those measures.
        Cluster cluster(*core);
        cluster.classify();
        found.emplace_back(cluster.particleType, cluster.volume);
        for (const Pixel& p : cluster.pixels) {
            // Row-major index: x 3, y 2 gives 515. A pixel hit again is overwritten, not summed.
            const size_t at = size_t(kImageSize) * p.y + p.x;
            mBuffer[at] = mSettings.showParticleType ? double(cluster.particleType) : p.value;
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    frameAutoRange(frame, mSettings.autoRangeType, mFrameMin, mFrameMax);
    // mSync is still held here. Queued slots run later on their own thread; a slot called directly
    // on this thread can lock again because the mutex is recursive.
    emit sigNewFrame();
    // After the ascending sort the highest types are at the end, so the last five play: of 8
    // clusters, entries 3 to 7. Types start at 1 and sounds at 0, hence the minus one.
    const size_t first = found.size() > 5 ? found.size() - 5 : 0;
    for (size_t i = first; i < found.size(); ++i)
        emit sigPlaySound(found[i].first - 1, 1.0);
}

void MainWindow::onNewFrame()
{
    // The signal carries no data, so a late call draws the newest buffer and range; the lock keeps
    // a new frame from changing them halfway.
    std::lock_guard<std::recursive_mutex> hold(mSync);
    if (mBuffer.size() < kImagePixels)
        return;
    mpxFrame->setData(mBuffer.data(), kImageSize, kImageSize);
    if (mSettings.keepAspectRatio)
        mpxFrame->ensureAspectRatio();
    mpxFrame->setRange(mFrameMin, mFrameMax);
}

void MainWindow::onPlaySound(int index, double volume)
{
    if (mSounds)
        mSounds->enqueue(index, volume);
}

std::vector<double> MainWindow::buffer() const
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    // The returned copy is built before hold is destroyed, so it is finished while the lock is
    // still taken.
    return mBuffer;
}

void MainWindow::range(double& minimum, double& maximum) const
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    minimum = mFrameMin;
    maximum = mFrameMax;
}

double MainWindow::lastClearing() const
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    return mLastClearing;
}

} // namespace PluginClickmeter
