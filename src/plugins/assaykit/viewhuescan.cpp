// The spectral-imaging window: construction, settings, the preparation of the buffers and
// the status texts.
#include "viewhuescan.h"
#include "startclickguard.h"
#include "cnumbers.h"

#include <QDebug>
#include <QFile>
#include <QSizePolicy>

#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <new>

#include "chiplayout.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "runbook.h"
#include "settingsfile.h"
#include "ui_viewhuescan.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginAssaykit {

namespace {

// Sets up and tears down the spectral-imaging window, carries its settings between the store and
// the widgets, and prepares the buffers for the spectra. The constructor loads the settings before
// it copies widget states into members, and the destructor stops timer and workers before it saves
// and frees. prepareData checks the energy range, step and memory need, allocates and zeroes new
// buffers, and only then replaces the old ones together with the energy members. After a refusal
// the previous data and range therefore still belong together.
constexpr const char* kSection = "Settings";

// Six significant digits without trailing zeros: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
// Digits beyond the sixth are lost when a value passes through an edit.
QString numberG6(double value) { return QString::number(value, 'g', 6); }

} // namespace

ViewHuescan::ViewHuescan(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device)
    : QMainWindow(parent)
    , mZarvo(zarvo)
    , mRunbook(runbook)
{
    ui = new Ui_ViewHuescan;
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStartStop);

    // Null without a device and also for one of type ZV_DEVTYPE_DATADEV. In both cases Start is
    // disabled below and no index map is built.
    mDev = device && device->deviceType() != ZV_DEVTYPE_DATADEV ? device : nullptr;
    // Settings are requested for the device as passed in, not for mDev, so a window on a data
    // device has settings too.
    if (mZarvo)
        mSettings = mZarvo->createPluginSettings("assaykit_si", device, 0);
    mIsTpx3 = device && device->deviceType() == ZV_DEVTYPE_TPX3;
    // Must come before the widget states are read below, such as chbXRF into mXrfChecked, or those
    // copies would show the form's defaults.
    loadFromSettings();

    setWindowTitle(QStringLiteral("Spectra Imaging (%1)")
                       .arg(device ? QString::fromStdString(device->fullName()) : QString()));

    mLblStatus = new QLabel(QString(), this);
    mLblStatus->setStyleSheet(QStringLiteral("color: white"));
    ui->statusBar->addWidget(mLblStatus);
    mLblFile = new loadedfile::Label(this);
    mLblFile->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(mLblFile);
    mLblRate = new QLabel(QString(), this);
    mLblRate->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(mLblRate);
    auto* separator = new QVLine(this);
    separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    ui->statusBar->addPermanentWidget(separator);
    mProgressBar = new QFancyProgressBar(this);
    ui->statusBar->addPermanentWidget(mProgressBar);

    // Points at a member of this window, so it is never deleted; the finders are cleared in the
    // destructor.
    mClusterFinder = &mFinderI16;
    // A first range from the members' initial values; prepareData sets it again for each accepted
    // energy range.
    ui->sbEnergy->setRange(mEnergyFrom, mEnergyTo);

    QWPlot* plot = ui->pltPlot;
    plot->setAxisTitles(QStringLiteral("Energy [keV]"), QStringLiteral("Counts [-]"));
    plot->labelTitle->text = QStringLiteral("Energy Spectrum");
    plot->labelTitle->changed = true;
    plot->labelTitle->setVisible(true);

    QMpxFrame* frame = ui->mpxFrame->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    ui->mpxFrame->keepAspectRatio(true);
    ui->chbCorrection->hide();
    ui->sbZoom->setEnabled(ui->chbSum->isChecked());
    // Workers read the box at every accumulation; they must not touch the widget.
    mXrfChecked = ui->chbXRF->isChecked();
    // toggled fires only on a change, so the state loaded from the settings had to be copied once
    // by hand above.
    connect(ui->chbXRF, &QCheckBox::toggled, this, [this](bool on) { mXrfChecked = on; });

    // Created without a parent, so the destructor has to delete it, unlike the labels and the
    // progress bar, which belong to the window.
    mTimer = new QTimer;
    connect(mTimer, &QTimer::timeout, this, &ViewHuescan::onTimer);
    // These connections use Qt's default type: a signal emitted from a worker thread is queued and
    // its handler runs in the window's thread, where touching widgets is allowed.
    connect(this, &ViewHuescan::sigLoadFinished, this, &ViewHuescan::onLoadFinished);
    connect(this, &ViewHuescan::sigMeasFinished, this, &ViewHuescan::onMeasFinished);
    connect(this, &ViewHuescan::sigProgress, this, &ViewHuescan::onProgress);
    connect(this, &ViewHuescan::sigStatusText, this, &ViewHuescan::onStatusText);
    connect(this, &ViewHuescan::sigStopContinuousAcq, this, &ViewHuescan::onStopContinuousAcq);
    mTimer->start(1000);

    if (mIsTpx3) {
        ui->edAcqTime->setEnabled(false);
    } else {
        ui->chbMaskNoisy->hide();
        ui->chbOnline->hide();
    }
    if (!mDev)
        ui->btStartStop->setEnabled(false);

    // Timepix3 pixel events carry chip-by-chip indexes; the map turns them into indexes of
    // the assembled image.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    // The cast also yields null for a null mDev, so this one test covers both no device and a
    // device without the pixel interface.
    if (mpx) {
        const unsigned chips = mpx->chipCount();
        const uint64_t width = mpx->width(), height = mpx->height();
        // At least one element, so that data() points at real storage even when the device reports
        // no chips.
        std::vector<unsigned> order(chips ? chips : 1), angles(chips ? chips : 1);
        unsigned layoutWidth = 0, layoutHeight = 0;
        mpx->chipLayout(&layoutWidth, &layoutHeight, order.data(), angles.data());
        ChipLayout layout;
        if (layout.setLayout(layoutWidth, layoutHeight, order.data(), angles.data()) != 0)
            layout.fillDefaultTable(chips ? chips : 1);
        // Positions that no lookup entry points to keep index 0.
        mLayoutIndexMap.assign(width * height, 0);
        const uint32_t* lookup = layout.lookupTable();
        // The table and the image may differ in size; the smaller one bounds the loop. The loop
        // stores the inverse of the table: lookup[5] = 260 gives mLayoutIndexMap[260] = 5. Targets
        // outside the image are skipped, and if two entries name the same target, the later one
        // wins.
        const uint64_t n = std::min<uint64_t>(mLayoutIndexMap.size(), layout.lookupSize());
        for (uint64_t i = 0; i < n; ++i)
            if (lookup[i] < mLayoutIndexMap.size())
                mLayoutIndexMap[lookup[i]] = unsigned(i);
    }
}

// The order matters. The timer and the workers stop first, so nothing uses the members while they
// go away; the settings are saved while the form still exists, because they are read from its
// widgets.
ViewHuescan::~ViewHuescan()
{
    mTimer->stop();
    shutdownWorkers();
    saveToSettings();
    if (mSettings)
        mSettings->destroy();
    mSettings = nullptr;
    delete mTimer;
    delete ui;
    mFinderI16.clear();
    mFinderU32.clear();
    mFinderF64.clear();
}

// Passes the current value as the default of each read, so a missing key leaves the widget or
// member as it was. Does nothing without a settings object.
void ViewHuescan::loadFromSettings()
{
    if (!mSettings)
        return;
    zv::ISettings* s = mSettings;
    s->load();
    // From and To are kept as whole keV: an edit showing 5.7 is read and saved as 5.
    ui->edFrom->setText(QString::number(s->getInt(kSection, "From", int(ui->edFrom->value()))));
    ui->edTo->setText(QString::number(s->getInt(kSection, "To", int(ui->edTo->value()))));
    ui->edStep->setText(numberG6(s->getDouble(kSection, "Step", ui->edStep->value())));
    ui->edAcqTime->setText(numberG6(s->getDouble(kSection, "AcqTime", ui->edAcqTime->value())));
    ui->edMeasTime->setText(numberG6(s->getDouble(kSection, "MeasTime", ui->edMeasTime->value())));
    ui->sbZoom->setValue(s->getInt(kSection, "Zoom", ui->sbZoom->value()));
    ui->chbOnline->setChecked(s->getBool(kSection, "Online", ui->chbOnline->isChecked()));
    ui->chbSaveToFile->setChecked(s->getBool(kSection, "SaveToFile", ui->chbSaveToFile->isChecked()));
    ui->chbMaskNoisy->setChecked(s->getBool(kSection, "MaskNoisy", ui->chbMaskNoisy->isChecked()));
    ui->chbXRF->setChecked(s->getBool(kSection, "XrfEnabled", ui->chbXRF->isChecked()));
    mFrameToaDiff = s->getDouble(kSection, "FrameToaDiff", mFrameToaDiff);
    mMaskNoisyFactor = s->getInt(kSection, "MaskNoisyFactor", int32_t(mMaskNoisyFactor));
    mMaxHitRate = s->getDouble(kSection, "MaxHitRate", mMaxHitRate);
    mXrfMinVol = s->getDouble(kSection, "XrfMinVol", mXrfMinVol);
    mXrfMaxVol = s->getDouble(kSection, "XrfMaxVol", mXrfMaxVol);
    mXrfDist = s->getDouble(kSection, "XrfDist", mXrfDist);
    mXrfToaDiff = s->getDouble(kSection, "XrfToaDiff", mXrfToaDiff);
    mXrfRemove = s->getBool(kSection, "XrfRemove", mXrfRemove);
    // Sizes are stored as doubles; a negative or undefined one means no limit.
    auto toSize = [](double v) -> uint64_t {
        // Written as a negation so that NaN, for which each comparison is false, also ends up as
        // 0. For example -1 gives 0 and 2.9 gives 2.
        if (!(v > 0))
            return 0;
        // Converting a double of 2^64 (about 1.845e19) or more to uint64_t is undefined, so values
        // from 1.8e19 up are set to the maximum instead.
        return v >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
    };
    mMaxClusterSize = toSize(s->getDouble(kSection, "MaxClusterSize", double(mMaxClusterSize)));
    mMinClusterSize = toSize(s->getDouble(kSection, "MinClusterSize", double(mMinClusterSize)));
}

// Counterpart of loadFromSettings: keys and types must stay the same in both, or a value will not
// be found again. The setters come first and saveSettingsFile follows once they are complete.
void ViewHuescan::saveToSettings()
{
    if (!mSettings)
        return;
    zv::ISettings* s = mSettings;
    s->setInt(kSection, "From", int(ui->edFrom->value()));
    s->setInt(kSection, "To", int(ui->edTo->value()));
    s->setDouble(kSection, "Step", ui->edStep->value());
    s->setDouble(kSection, "AcqTime", ui->edAcqTime->value());
    s->setDouble(kSection, "MeasTime", ui->edMeasTime->value());
    s->setInt(kSection, "Zoom", ui->sbZoom->value());
    s->setBool(kSection, "Online", ui->chbOnline->isChecked());
    s->setBool(kSection, "SaveToFile", ui->chbSaveToFile->isChecked());
    s->setBool(kSection, "MaskNoisy", ui->chbMaskNoisy->isChecked());
    s->setBool(kSection, "XrfEnabled", ui->chbXRF->isChecked());
    s->setDouble(kSection, "FrameToaDiff", mFrameToaDiff);
    s->setInt(kSection, "MaskNoisyFactor", int32_t(mMaskNoisyFactor));
    s->setDouble(kSection, "MaxHitRate", mMaxHitRate);
    s->setDouble(kSection, "XrfMinVol", mXrfMinVol);
    s->setDouble(kSection, "XrfMaxVol", mXrfMaxVol);
    s->setDouble(kSection, "XrfDist", mXrfDist);
    s->setDouble(kSection, "XrfToaDiff", mXrfToaDiff);
    s->setBool(kSection, "XrfRemove", mXrfRemove);
    // A double holds whole numbers exactly only up to 2^53, so larger sizes may be rounded. The
    // uint64_t maximum becomes 2^64 and is turned back into the maximum on loading.
    s->setDouble(kSection, "MaxClusterSize", double(mMaxClusterSize));
    s->setDouble(kSection, "MinClusterSize", double(mMinClusterSize));
    saveSettingsFile(s);
}

// Returns false with a status text when the settings cannot be used or the memory does not
// suffice, and leaves the members untouched in that case. On success the buffers are zeroed and
// match the new range, so counts gathered before are gone.
bool ViewHuescan::prepareData()
{
    const double from = ui->edFrom->value(), to = ui->edTo->value(), step = ui->edStep->value();
    // Ranges beyond the 32-bit bounds cannot be kept in the integer members.
    const double lim = double(std::numeric_limits<int32_t>::max());
    // The negated form also rejects NaN, which would pass a plain test for being above the limit.
    if (!(std::fabs(from) <= lim && std::fabs(to) <= lim)) {
        onStatusText(QStringLiteral("Energy range out of bounds (%1 to %2 keV)").arg(from).arg(to));
        return false;
    }
    // The fraction is cut off, and the checks below use the whole numbers: 5.2 to 5.9 becomes 5 to
    // 5 and is refused as an empty range.
    const int32_t energyFrom = int32_t(from), energyTo = int32_t(to);
    // Comes before the division by step. The first test catches 0, negative values and NaN, the
    // second an infinite step.
    if (!(step > 0) || !std::isfinite(step)) {
        onStatusText(QStringLiteral("Invalid energy step %1 keV: it must be above 0").arg(step));
        return false;
    }
    if (energyTo <= energyFrom) {
        onStatusText(QStringLiteral("Invalid energy range: To (%1 keV) must lie above From (%2 keV)")
                         .arg(energyTo)
                         .arg(energyFrom));
        return false;
    }
    // Adding 0.5 before the later cut to an integer rounds to the nearest count: 5 to 60 keV in
    // steps of 0.5 gives 110.5 and so 110 bins. A range of 1 with a step of 3 gives 0.83 and is
    // refused below.
    const double bins = (double(energyTo) - double(energyFrom)) / step + 0.5;
    if (!(bins >= 1)) {
        onStatusText(QStringLiteral("Invalid energy binning: the step %1 keV gives no bin").arg(step));
        return false;
    }
    // Widened to 64 bits before multiplying, so the product does not overflow in 32 bits.
    const uint64_t n = uint64_t(mWidth) * mHeight;
    const uint64_t sub = uint64_t(mSubPixelFactor) * uint64_t(mSubPixelFactor);
    // The cube's element count must fit the memory of the machine, which the allocation
    // below tells; an int bin count and a size_t element count must hold it first.
    if (bins >= double(std::numeric_limits<int32_t>::max()) || (n && bins * double(n) > 1.8e19)) {
        onStatusText(QStringLiteral("Too many energy bins (%1)").arg(bins, 0, 'f', 0));
        return false;
    }
    const int32_t binCount = int32_t(bins);
    // Pages are handed out on first use, so an allocation beyond the machine's memory may
    // seem to succeed and fail only while it is zeroed: ask the machine first.
    const double bytes = (double(binCount) * double(n) + double(binCount) + double(n) * (double(sub) + 1)) *
                             sizeof(unsigned int) +
                         double(n) * double(sub) * sizeof(double);
    // The estimate adds up the five buffers allocated below. For 256 x 256 pixels, 110 bins and a
    // sub-pixel factor of 1 it is about 28.5 MB. It is compared with the installed memory, not the
    // free part, and skipped if sysconf cannot tell.
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0 && bytes > double(pages) * double(pageSize)) {
        onStatusText(QStringLiteral("Not enough memory for %1 energy bins of %2 x %3 pixels (%4 MB)")
                         .arg(binCount)
                         .arg(mWidth)
                         .arg(mHeight)
                         .arg(bytes / 1048576.0, 0, 'f', 0));
        return false;
    }
    // Allocate everything before the old data are touched, so a refusal leaves them whole.
    Buffer<unsigned int> spectra, global, sum, total;
    Buffer<double> display;
    try {
        spectra.resize(uint64_t(binCount) * n);
        global.resize(uint64_t(binCount));
        sum.resize(n * sub);
        total.resize(n);
        display.resize(n * sub);
    } catch (const std::bad_alloc&) {
        onStatusText(QStringLiteral("Not enough memory for %1 energy bins of %2 x %3 pixels")
                         .arg(binCount)
                         .arg(mWidth)
                         .arg(mHeight));
        return false;
    }
    auto zero = [](auto& buffer) {
        // An empty buffer may have a null pointer, which memset must not be given even for zero
        // bytes.
        if (buffer.size)
            std::memset(static_cast<void*>(buffer.data), 0, buffer.size * sizeof(*buffer.data));
    };
    zero(spectra);
    zero(global);
    zero(sum);
    zero(total);
    zero(display);
    // Moves the memory without copying it: the old block is released, the new one adopted, and the
    // local buffer emptied so that the block has one owner.
    auto take = [](auto& mine, auto& fresh) {
        mine.release();
        mine.adopt(fresh.data, fresh.size);
        fresh.data = nullptr;
        fresh.size = fresh.capacity = 0;
    };
    // From here on there is no refusal, so range, step, bin count and buffers change together.
    mEnergyFrom = energyFrom;
    mEnergyTo = energyTo;
    mEnergyStep = step;
    mBinCount = binCount;
    take(mSpectra, spectra);
    take(mGlobalSpectrum, global);
    take(mSumFrame, sum);
    take(mTotalPerPixel, total);
    take(mDisplayBuf, display);
    // Belongs to the totals that have just been zeroed and must be reset with them.
    mMeanPixelTotal = 0;

    ui->sbEnergy->setRange(mEnergyFrom, mEnergyTo);
    // The slider works in bin indexes, so 110 bins end at 109, while the box above works in
    // energies.
    ui->slEnergy->setMaximum(mBinCount - 1);
    return true;
}

// Only fills in the widgets; the buffers follow at the next prepareData. binCount must be above 0,
// since the step is the range divided by it. Rounding the step to six digits does little harm: 0
// to 10 in 3 bins writes 3.33333, which prepareData rounds back to 3 bins.
void ViewHuescan::setParameters(double from, double to, int binCount, int zoom, bool correction)
{
    ui->edFrom->setText(numberG6(from));
    ui->edTo->setText(numberG6(to));
    ui->edStep->setText(numberG6((to - from) / binCount));
    ui->sbZoom->setValue(zoom);
    ui->chbCorrection->setChecked(correction);
}

void ViewHuescan::setMaskNoisyPixels(bool mask) { ui->chbMaskNoisy->setChecked(mask); }

// Rounds the chosen energy to the nearest bin index: with From 5 and a step of 0.5, an energy of 7
// gives 4.5 and so index 4. It uses the members of the last accepted range, not the current text
// of the edits.
int ViewHuescan::curEnergyIndex() const
{
    return int((ui->sbEnergy->value() - mEnergyFrom) / mEnergyStep + 0.5);
}

bool ViewHuescan::correctionChecked() const { return ui->chbCorrection->isChecked(); }

QString ViewHuescan::statusText() const { return mLblStatus ? mLblStatus->text() : QString(); }

// Logs a printf-style message and returns value unchanged, so a caller can report and return in
// one statement. The arguments must match the format, as with printf.
template <typename T>
T ViewHuescan::logError(T value, const char* format, ...)
{
    const cnum::Scope numbers;
    std::vector<char> buffer(512);
    for (;;) {
        va_list args;
        // vsnprintf uses up the argument list, so each pass has to start it afresh.
        va_start(args, format);
        const int written = vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        // A negative result gives no length to go by, so the buffer is doubled; once it is larger
        // than 1 MiB the loop gives up, so a format that keeps failing cannot loop forever.
        if (written < 0) {
            if (buffer.size() > (1u << 20))
                break;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (size_t(written) < buffer.size())
            break;
        // The result is the full length without the final zero: a text of 700 characters does not
        // fit into 512, so the buffer grows to 701 and the second pass succeeds.
        buffer.resize(size_t(written) + 1);
    }
    qDebug().noquote() << buffer.data();
    return value;
}

// The template body is in this source file, so other files can link only to the types instantiated
// here; a further return type needs its own line.
template bool ViewHuescan::logError<bool>(bool, const char*, ...);
template int ViewHuescan::logError<int>(int, const char*, ...);

} // namespace PluginAssaykit
