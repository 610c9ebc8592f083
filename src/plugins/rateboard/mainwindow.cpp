/*
 * Counts clusters and total signal in each frame of one device and draws both as rates over time.
 * A frame event enters through onAcqFinishWrapper, passes onAcqFinish and evaluateFrame on the
 * device's thread, and leaves as sigUpdatePlots, which onUpdatePlots turns into points on the GUI
 * thread. The filter bounds travel the other way, from the spin boxes through takeFilters into
 * atomics. mSync guards the finders and the change of the device pointer, while mActive decides
 * whether an arriving frame is looked at.
 */
#include "mainwindow.h"
#include "startclickguard.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "livewindows.h"
#include "qisettings.h"
#include "qwplot.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/containers.h"

namespace PluginRateboard {

namespace {

// Section of the settings store that loadSettings and saveSettings share.
constexpr const char* kSection = "Settings";

// Wall-clock time in seconds since 1970 with a fraction, so 1500000 microseconds give 1.5. Points
// and axis ranges both use it and have to stay on this one scale.
double nowSeconds()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

} // namespace

// The order matters: the form must exist before settings are written into it, and setupPlots reads
// the loaded check box and minutes. The spin boxes are connected last, so loading does not trigger
// takeFilters; the explicit call copies the values instead.
MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : QMainWindow(parent), mCore(core), mSettings(settings)
{
    LiveWindows<MainWindow>::add(this);
    // Null for a missing device or one of another interface; Start and evaluateFrame then do
    // nothing.
    mDevice = dynamic_cast<zv::IDevMpx*>(device);
    buildForm();
    loadSettings();
    takeFilters();
    zv::String name;
    if (device)
        device->fullNameStr(&name);
    setWindowTitle(QStringLiteral("Cluster Count Rate (%1)").arg(QString::fromStdString(name.str())));
    setupPlots();
    // The automatic connection type is resolved at each emit: from the device's thread the call is
    // queued to the window's thread.
    connect(this, &MainWindow::sigUpdatePlots, this, &MainWindow::onUpdatePlots);
    connect(btStart, &QPushButton::clicked, this, &MainWindow::on_btStart_clicked);
    connect(btStop, &QPushButton::clicked, this, &MainWindow::on_btStop_clicked);
    connect(btClear, &QPushButton::clicked, this, &MainWindow::on_btClear_clicked);
    for (QDoubleSpinBox* box : {sbVolMin, sbVolMax})
        connect(box, &QDoubleSpinBox::valueChanged, this, &MainWindow::takeFilters);
    for (QSpinBox* box : {sbSizeMin, sbSizeMax})
        connect(box, &QSpinBox::valueChanged, this, &MainWindow::takeFilters);
}

MainWindow::~MainWindow()
{
    // Cleared first, so a frame that arrives during the teardown returns at the top of
    // onAcqFinish.
    mActive = false;
    // After deviceRemoved the pointer is null and the device is not touched again.
    if (zv::IDevMpx* dev = mDevice.load(); dev && mRegistered)
        dev->unregisterEvent("AcqFinished", &MainWindow::onAcqFinishWrapper, long(this));
    mRegistered = false;
    // A frame being evaluated on the device thread finishes before the finders go, and no
    // later one reaches this window.
    LiveWindows<MainWindow>::remove(this);
    // A local lock: it is released at the end of this body, before the mutex itself is destroyed.
    // The spin boxes that saveSettings reads are child widgets and still exist here, since the
    // base class deletes them later.
    std::lock_guard<std::recursive_mutex> hold(mSync);
    saveSettings();
}

// Only creates widgets and default values; the constructor makes the connections. The lambdas
// place their widget in a given row of the control grid, captions in column 0 and boxes in columns
// 1 and 2.
void MainWindow::buildForm()
{
    resize(1164, 625);
    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);

    auto* groupBox = new QGroupBox(QStringLiteral("Count Rate"), central);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto* g1 = new QGridLayout(groupBox);
    pltCount = new QWPlot(groupBox);
    pltCount->setObjectName(QStringLiteral("pltCount"));
    g1->addWidget(pltCount, 0, 0);
    grid->addWidget(groupBox, 0, 0);

    auto* groupBox2 = new QGroupBox(QStringLiteral("Cluster Rate"), central);
    groupBox2->setObjectName(QStringLiteral("groupBox_2"));
    auto* g2 = new QGridLayout(groupBox2);
    pltCluster = new QWPlot(groupBox2);
    pltCluster->setObjectName(QStringLiteral("pltCluster"));
    g2->addWidget(pltCluster, 0, 0);
    grid->addWidget(groupBox2, 1, 0);

    auto* control = new QGroupBox(QStringLiteral("Control"), central);
    control->setObjectName(QStringLiteral("groupBox_3"));
    auto* c = new QGridLayout(control);
    btStart = new QPushButton(QStringLiteral("Start"), control);
    btStart->setObjectName(QStringLiteral("btStart"));
    btStop = new QPushButton(QStringLiteral("Stop"), control);
    btStop->setObjectName(QStringLiteral("btStop"));
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(btStart);
    StartButtonHold::install(btStop);
    btStop->setEnabled(false);
    btClear = new QPushButton(QStringLiteral("Clear"), control);
    btClear->setObjectName(QStringLiteral("btClear"));
    c->addWidget(btStart, 0, 0, 1, 2);
    c->addWidget(btStop, 0, 2);
    c->addWidget(btClear, 1, 2);
    auto spacer = [&](int row) {
        c->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), row, 0);
    };
    auto label = [&](const char* name, const char* text, int row) {
        auto* l = new QLabel(QString::fromUtf8(text), control);
        l->setObjectName(QString::fromUtf8(name));
        c->addWidget(l, row, 0);
    };
    auto doubleBox = [&](const char* name, double value, int row) {
        auto* b = new QDoubleSpinBox(control);
        b->setObjectName(QString::fromUtf8(name));
        b->setDecimals(1);
        // The range has to come before the value: a new box ends at 99.99 and would cut 100000
        // down to that.
        b->setRange(0, 100000);
        b->setValue(value);
        c->addWidget(b, row, 1, 1, 2);
        return b;
    };
    auto intBox = [&](const char* name, int value, int row) {
        auto* b = new QSpinBox(control);
        b->setObjectName(QString::fromUtf8(name));
        // As above, range before value. The lower end of 1 also keeps the minutes of the time axis
        // above zero.
        b->setRange(1, 100000);
        b->setValue(value);
        c->addWidget(b, row, 1, 1, 2);
        return b;
    };
    spacer(2);
    label("label", "Cluster Volume:", 3);
    label("label_2", "Min:", 4);
    sbVolMin = doubleBox("sbVolMin", 0, 4);
    label("label_3", "Max:", 5);
    sbVolMax = doubleBox("sbVolMax", 100000, 5);
    spacer(6);
    label("label_5", "Cluster Size:", 7);
    label("label_6", "Min:", 8);
    sbSizeMin = intBox("sbSizeMin", 1, 8);
    label("label_4", "Max:", 9);
    sbSizeMax = intBox("sbSizeMax", 100000, 9);
    spacer(10);
    chbAutoRange = new QCheckBox(QStringLiteral("Auto range"), control);
    chbAutoRange->setObjectName(QStringLiteral("chbAutoRange"));
    chbAutoRange->setChecked(true);
    c->addWidget(chbAutoRange, 11, 0, 1, 3);
    label("label_7", "Last X min:", 12);
    sbLastMin = intBox("sbLastMin", 5, 12);
    spacer(13);
    grid->addWidget(control, 0, 1, 2, 1);
    grid->setColumnStretch(0, 1);
    setCentralWidget(central);
}

// Each current form value serves as the default, so a key missing from the store changes nothing.
// The spin boxes limit stored numbers to their own ranges.
void MainWindow::loadSettings()
{
    zv::ISettings* s = mSettings ? mSettings->settings : nullptr;
    if (!s)
        return;
    sbVolMin->setValue(s->getDouble(kSection, "VolMin", sbVolMin->value()));
    sbVolMax->setValue(s->getDouble(kSection, "VolMax", sbVolMax->value()));
    // Sizes are stored as doubles and cut back to whole numbers here; saveSettings has to write
    // them the same way.
    sbSizeMin->setValue(int(s->getDouble(kSection, "SizeMin", sbSizeMin->value())));
    sbSizeMax->setValue(int(s->getDouble(kSection, "SizeMax", sbSizeMax->value())));
    // Has no widget in the form; the value goes from the store to the member and back.
    rangeUpdateTime = s->getDouble(kSection, "RangeUpdateTime", rangeUpdateTime);
    sbLastMin->setValue(s->getInt(kSection, "LastMin", sbLastMin->value()));
    chbAutoRange->setChecked(s->getBool(kSection, "AutoRange", chbAutoRange->isChecked()));
}

void MainWindow::saveSettings()
{
    zv::ISettings* s = mSettings ? mSettings->settings : nullptr;
    if (!s)
        return;
    s->setDouble(kSection, "VolMin", sbVolMin->value());
    s->setDouble(kSection, "VolMax", sbVolMax->value());
    s->setDouble(kSection, "SizeMin", sbSizeMin->value());
    s->setDouble(kSection, "SizeMax", sbSizeMax->value());
    s->setDouble(kSection, "RangeUpdateTime", rangeUpdateTime);
    s->setInt(kSection, "LastMin", sbLastMin->value());
    s->setBool(kSection, "AutoRange", chbAutoRange->isChecked());
    // The plug-in saves the store to its file once every window has written.
}

// Runs on the GUI thread and copies the bounds into atomics, so evaluateFrame never reads a widget
// from the device's thread. The size boxes start at 1, so the unsigned casts cannot wrap.
void MainWindow::takeFilters()
{
    mVolMin = sbVolMin->value();
    mVolMax = sbVolMax->value();
    mSizeMin = uint64_t(sbSizeMin->value());
    mSizeMax = uint64_t(sbSizeMax->value());
}

// Used at construction and by Clear. Each run adds a new layer and line to both plots and stores
// the line through p.line, so countLine and clusterLine point at the ones onUpdatePlots must fill.
void MainWindow::setupPlots()
{
    const bool autoRange = chbAutoRange->isChecked();
    struct {
        QWPlot* plot;
        const char* title;
        QWDLine** line;
    } plots[] = {{pltCount, "Counts/s", &countLine}, {pltCluster, "Cluster/s", &clusterLine}};
    for (auto& p : plots) {
        QWPlot* plot = p.plot;
        plot->clear();
        plot->margins[0] = 5;
        plot->margins[1] = 15;
        plot->margins[2] = 15;
        plot->margins[3] = 5;
        plot->setAxisTitles(QStringLiteral("Time"), QString::fromUtf8(p.title));
        plot->axisBottom->labelMode = 1;
        plot->axisBottom->hintsChanged = true;
        // Either the window moves the time axis or the axis follows its data, not both: with the
        // check box set, the axis's own automatic range is off and onUpdatePlots shifts it.
        plot->axisBottom->setAutoRange(!autoRange, !autoRange);
        plot->axisLeft->setAutoRange(true, true);
        QWDLayer* layer = plot->dataArea->addNewLayer();
        *p.line = layer->addLine(nullptr, nullptr);
        // An empty plot shows the minutes the next points will fall in, not the first second of
        // 1970; an automatic axis still follows the data once they come.
        const double now = nowSeconds();
        plot->axisBottom->setRange(now - sbLastMin->value() * 60.0, now + rangeUpdateTime, false, false);
    }
}

void MainWindow::on_btStart_clicked()
{
    zv::IDevMpx* dev = mDevice.load();
    if (!dev || mActive)
        return;
    btStart->setEnabled(false);
    btStop->setEnabled(true);
    // Set before registering, so a frame event that comes right after registration is not dropped.
    mActive = true;
    // The listener may still be in place if the last Stop could not remove it. Registering again
    // would then deliver each frame twice.
    if (!mRegistered)
        mRegistered = dev->registerEvent("AcqFinished", &MainWindow::onAcqFinishWrapper, long(this)) > 0;
}

void MainWindow::on_btStop_clicked()
{
    btStart->setEnabled(true);
    btStop->setEnabled(false);
    // Stops the evaluation at once, whatever becomes of the removal below.
    mActive = false;
    zv::IDevMpx* dev = mDevice.load();
    // A result of 0 means removed. Otherwise mRegistered stays true, so the next Start adds no
    // second listener and the destructor tries again.
    if (dev && mRegistered && dev->unregisterEvent("AcqFinished", &MainWindow::onAcqFinishWrapper, long(this)) == 0)
        mRegistered = false;
}

void MainWindow::on_btClear_clicked()
{
    setupPlots();
    pltCount->repaint();
    pltCluster->repaint();
}

// The user value is the window's address, given at registration. It is looked up among the live
// windows instead of being used directly, because an event can arrive when the window is gone. The
// cast needs a long as wide as a pointer, as on 64-bit macOS and Linux.
void MainWindow::onAcqFinishWrapper(long, long user)
{
    LiveWindows<MainWindow>::with(reinterpret_cast<void*>(user), [](MainWindow* w) { w->onAcqFinish(); });
}

void MainWindow::onAcqFinish()
{
    if (!mActive)
        return;
    // evaluateFrame locks mSync again on the same thread, which is why the mutex is recursive.
    std::lock_guard<std::recursive_mutex> hold(mSync);
    zv::IDevMpx* dev = mDevice.load();
    zv::IMpxFrame* frame = dev ? dev->lastAcqFrameRefInc() : nullptr;
    if (!frame)
        return;
    evaluateFrame(frame);
    // Gives back the reference taken by lastAcqFrameRefInc. It is done here and not in
    // evaluateFrame, which has several early returns and also serves callers that hold their own
    // frame.
    frame->decRefCount();
}

// Turns one frame into two rates: with 0.5 s of acquisition time, a sum of 1200 and 3 accepted
// clusters it emits 2400 counts/s and 6 clusters/s. A frame of the wrong size or without a usable
// time emits nothing.
void MainWindow::evaluateFrame(zv::IMpxFrame* frame)
{
    std::lock_guard<std::recursive_mutex> hold(mSync);
    zv::IDevMpx* dev = mDevice.load();
    if (!frame || !dev)
        return;
    const uint32_t w = frame->width(), h = frame->height();
    if (w != dev->width() || h != dev->height()) {
        char text[128];
        // The device's size comes first, then the frame's, as in "256x256 != 512x256".
        std::snprintf(text, sizeof text, "Meas. frame dimension mismatch (%dx%d != %ux%u)", int(dev->width()),
                      int(dev->height()), w, h);
        lastSkipText = text;
        return;
    }
    // The finder of the previous frame is emptied before mCurrent may move to another one. A frame
    // type without a case below keeps this finder, so its clusters count as none.
    mCurrent->clear();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        mCurrent = &mFinderI16;
        mFinderI16.searchFrame(frame->dataI16(), w, h);
        break;
    case ZV_FRAMETYPE_U32:
        mCurrent = &mFinderU32;
        mFinderU32.searchFrame(frame->dataU32(), w, h);
        break;
    case ZV_FRAMETYPE_DOUBLE:
        mCurrent = &mFinderDouble;
        mFinderDouble.searchFrame(frame->dataDouble(), w, h);
        break;
    default:
        break;
    }
    // Read once, so all clusters of this frame are measured against the same bounds even if a box
    // changes meanwhile.
    const double volMin = mVolMin, volMax = mVolMax;
    const uint64_t sizeMin = mSizeMin, sizeMax = mSizeMax;
    uint64_t count = 0;
    // Both ends are included: with sizes 1 to 4, a cluster of 4 pixels counts and one of 5 does
    // not.
    for (const Cluster* c : mCurrent->clusterList())
        if (c->size >= sizeMin && c->size <= sizeMax && c->energy >= volMin && c->energy <= volMax)
            ++count;
    const double seconds = frame->acqTime();
    // No rate without an exposure (and none from a broken one).
    if (!(seconds > 0) || !std::isfinite(seconds))
        return;
    // The sum of a frame of many hot pixels passes 2^32: it is kept whole.
    const double sum = frame->sum();
    // Drops the fraction, so 1234.9 becomes 1234. The limit lies just below 2^64, beyond which the
    // cast would be undefined; a negative, NaN or larger sum gives 0.
    const double total = sum > 0 && sum < 1.8e19 ? double(uint64_t(sum)) : 0.0;
    emit sigUpdatePlots(nowSeconds(), total / seconds, double(count) / seconds);
}

void MainWindow::onUpdatePlots(double time, double countRate, double clusterRate)
{
    if (countLine)
        countLine->addPoint(time, countRate, true);
    if (clusterLine)
        clusterLine->addPoint(time, clusterRate, true);
    const double now = nowSeconds();
    // Shifts the axis at most once per rangeUpdateTime. With 5 minutes and 1 s the range becomes
    // now - 300 to now + 1, and that last second leaves room for points until the next shift.
    // lastRangeUpdate starts at 0, so the first point shifts it at once.
    if (chbAutoRange->isChecked() && now - lastRangeUpdate > rangeUpdateTime) {
        for (QWPlot* plot : {pltCount, pltCluster})
            plot->axisBottom->setRange(now - sbLastMin->value() * 60.0, now + rangeUpdateTime);
        lastRangeUpdate = now;
    }
}

void MainWindow::deviceRemoved()
{
    zv::IDevMpx* dev = mDevice.load();
    {
        // Waits for a frame in evaluation, which uses the device under the same lock.
        std::lock_guard<std::recursive_mutex> hold(mSync);
        // Of two callers only the one that swaps the pointer to null goes on to unregister. The
        // lock is released before that call, because the device's locks must not be taken while
        // mSync is held.
        if (!mDevice.compare_exchange_strong(dev, nullptr) || !dev)
            return;
    }
    // The device still exists while its removal is announced (and takes its listeners along
    // when it goes, should it refuse this).
    dev->unregisterEvent("AcqFinished", &MainWindow::onAcqFinishWrapper, long(this));
}

} // namespace PluginRateboard
