/*
 * Offers a Timepix3 pixel file as a list of slices that start at a percentage of its bytes, and
 * builds a 256 x 256 frame from the slice chosen. The slice list, the selector widget and the
 * loader pass a slice around as a T3Params in a QVariant: start in percent, duration in seconds
 * and mode. T3Loader turns the percentage into a byte position and reads events from there until
 * the duration has passed, counted from the first event read. A separate loader builds frames of
 * cluster logs, where the id is a plain frame index.
 */
#include "t3slices.h"

#include "data/clusterlogfile.h"
#include "data/metadata.h"

#include <QBoxLayout>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSlider>
#include <QTabBar>
#include <QTimer>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "zv/IDataMgr.h"

namespace Slideview {

namespace {

// Registers the type under its full name while the program's static objects are initialised. The
// casts to void elsewhere only count as a use of the constant.
const int kRegistered = [] {
    qRegisterMetaType<T3Params>("Slideview::T3Params");
    return 0;
}();

// 256 x 256, the size of the value buffer; pixel indices from a file are checked against it before
// they are used.
constexpr uint32_t kMatrixPixels = 65536;
// Seconds; T3Loader::create multiplies by 1e9, so this becomes 100,000,000 ns.
constexpr double kDefaultDuration = 0.1;

} // namespace

// Leaves params untouched whenever it returns false, so callers may test the result and the values
// in one condition.
bool t3ParamsOf(const QVariant& id, T3Params& params)
{
    (void)kRegistered;
    if (!id.isValid())
        return false;
    if (id.metaType() == QMetaType::fromType<T3Params>()) {
        params = id.value<T3Params>();
        return true;
    }
    if (!id.canConvert<T3Params>())
        return false;
    // canConvert only tells that a conversion between the two types exists; this particular value
    // can still fail it, so the conversion runs on a copy and its result is checked.
    QVariant copy = id;
    if (!copy.convert(QMetaType::fromType<T3Params>()))
        return false;
    params = copy.value<T3Params>();
    return true;
}

// ---- slice list

T3FramesModel::T3FramesModel(zv::IZarvo* zarvo, QObject* parent)
    : FramesModel(zarvo, parent)
{
}

// The bounds are inclusive: 100,000 bytes give one slice, 100,001 give four, 1,000,001 give ten.
// Each count divides 100 evenly, so the start percentages are whole numbers and index() can turn a
// percentage back into its row exactly.
int T3FramesModel::sliceCount(int64_t fileSize)
{
    // A file that cannot be measured (gone since it was listed) has nothing to offer.
    if (fileSize <= 0)
        return 0;
    if (fileSize <= 100000)
        return 1;
    if (fileSize <= 1000000)
        return 4;
    return 10;
}

void T3FramesModel::refreshFrames()
{
    // The count changes only between the begin and end of the reset, as views must drop their old
    // indexes along with the old rows.
    beginResetModel();
    mCount = mFileName.isEmpty() ? 0 : sliceCount(measureFileSize(mFileName.toUtf8()));
    endResetModel();
}

QVariant T3FramesModel::firstFrame() const
{
    if (mCount < 1)
        return QVariant();
    return QVariant::fromValue(T3Params{0, kDefaultDuration, T3ModeCount});
}

// Finds the row whose span holds the start percentage: with four slices, 75 gives 75 * 4 / 100 =
// row 3, and so does 80. A start of 100 gives row 4, which is past the last one, and yields an
// invalid index. Duration and mode play no part.
QModelIndex T3FramesModel::index(const QVariant& id) const
{
    T3Params params;
    if (mCount < 1 || !t3ParamsOf(id, params))
        return QModelIndex();
    const int64_t row = int64_t(params.start) * mCount / 100;
    if (row < 0 || row >= mCount)
        return QModelIndex();
    return index(int(row), 0);
}

QModelIndex T3FramesModel::index(int row, int column, const QModelIndex&) const
{
    // Also keeps the division below from running with a count of zero.
    if (mCount < 1)
        return QModelIndex();
    // The internal id carries the start percentage, not the row: row 3 of ten stores 30. data()
    // relies on this for both the text and the frame id.
    return createIndex(row, column, quintptr(unsigned(row * 100 / mCount)));
}

QModelIndex T3FramesModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int T3FramesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : mCount;
}

QVariant T3FramesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const int start = int(index.internalId());
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() != 0)
            return QVariant();
        return start == 0 ? QStringLiteral("Start of file") : QStringLiteral("%1 %").arg(start);
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(mIconProvider.icon(QFileIconProvider::File)) : QVariant();
    case IsFrameRole:
        return 1;
    case FrameIdRole:
        // The same form as firstFrame() returns; t3ParamsOf reads it back when the slice is loaded
        // or looked up.
        return QVariant::fromValue(T3Params{start, kDefaultDuration, T3ModeCount});
    default:
        return QVariant();
    }
}

// ---- slice loader

T3Loader::T3Loader(T3Reader* reader, zv::IDataMgr* dataMgr, uint64_t position, double duration, T3Mode mode,
                   QObject* parent)
    : FrameLoader(parent)
    , mDataMgr(dataMgr)
    , mPosition(position)
    , mDuration(duration)
    , mMode(mode)
    , mReader(reader)
{
    mController.setTimeOut(kTimeOut);
}

// The loader owns the reader, which create() makes without a parent.
T3Loader::~T3Loader()
{
    delete mReader;
}

// Checks the file and the id before anything is allocated, so the null returns have nothing to
// free. The file is only measured here; the reader opens it in buildSlice.
template <typename Reader>
FrameLoader* T3Loader::create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    const QByteArray name = fileName.toUtf8();
    const int64_t size = measureFileSize(name);
    if (size <= 0)
        return nullptr;
    T3Params params;
    if (!t3ParamsOf(id, params) || params.start < 0)
        return nullptr;
    // Rounds down to a byte, which may lie inside a record: 25 percent of 1,000,003 bytes is
    // 250,000. The multiplication comes first, as dividing first would lose up to 99 bytes per
    // percent.
    const int64_t position = size * params.start / 100;
    return new T3Loader(new Reader(name), dataMgr, uint64_t(position), params.duration * 1e9, params.mode,
                        nullptr);
}

FrameLoader* T3Loader::createT3PA(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    return create<T3PAReader>(dataMgr, fileName, id);
}

FrameLoader* T3Loader::createT3P(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    return create<T3PReader>(dataMgr, fileName, id);
}

FrameLoader* T3Loader::createT3R(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    return create<T3RReader>(dataMgr, fileName, id);
}

// Returns nanoseconds: toa counts steps of 25 ns and ftoa takes off sixteenths of that, 1.5625 ns
// each. The caller keeps extension and previousToa between calls and must pass events in file
// order. A fall of up to 65,536 steps is taken as an event stored slightly out of order and adds
// nothing. A fall from 1,073,741,800 to 10 is a wrap: extension grows by 2^30, and with ftoa 0 the
// time is (10 + 1,073,741,824) * 25 ns.
double T3Loader::realTime(uint64_t toa, uint32_t ftoa, uint64_t& extension, uint64_t& previousToa)
{
    // The raw counter is 30 bits wide: a large fall means it wrapped.
    if (toa < previousToa && previousToa - toa > 0x10000)
        extension += 1073741824ull;
    previousToa = toa;
    return double(toa + extension) * 25.0 - double(ftoa) * 25.0 * 0.0625;
}

// Count and summed ToT accumulate, plain ToT keeps the last event of a pixel, and ToA keeps the
// first one in file order. In ToA mode NaN means not hit yet, so the buffer must be filled with
// NaN beforehand; minTime follows the smallest time stored.
void T3Loader::paintPixel(double* buffer, uint32_t matrixIndex, uint16_t tot, double time, double& minTime)
{
    if (matrixIndex >= kMatrixPixels)
        return;
    double& pixel = buffer[matrixIndex];
    switch (mMode) {
    case T3ModeCount: pixel += 1; break;
    case T3ModeToT: pixel = tot; break;
    case T3ModeSumToT: pixel += tot; break;
    case T3ModeToA:
        if (std::isnan(pixel)) {
            pixel = time;
            if (std::isnan(minTime) || time < minTime)
                minTime = time;
        }
        break;
    default: break;
    }
}

// Fills values with one number per pixel and returns false when the file cannot be opened,
// positioned, or yields no first event. Once there is a first event the result is true, however
// the reading ends: end of the duration, end of data, a damaged row, an abort or the time-out.
bool T3Loader::buildSlice(std::vector<double>& values)
{
    // The time-out counts from here, so opening and seeking are included in it.
    mController.start();
    if (!mReader || !mReader->open())
        return false;
    if (!mReader->seekTo(mPosition)) {
        mReader->close();
        return false;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    values.assign(kMatrixPixels, mMode == T3ModeToA ? nan : 0.0);
    double* buffer = values.data();

    uint32_t index = 0;
    uint64_t toa = 0;
    uint8_t overflow = 0, ftoa = 0;
    uint16_t tot = 0;
    if (!mReader->getPixel(index, toa, overflow, ftoa, tot, &mController)) {
        mReader->close();
        return false;
    }
    // The first event sets the zero of the slice, without any wrap extension; previous and
    // extension therefore start from its raw toa and 0, which keeps later times on the same scale.
    const double t0 = double(toa) * 25.0 - double(ftoa) * 1.5625;
    const double end = t0 + mDuration;
    uint64_t previous = toa;
    uint64_t extension = 0;
    double minTime = nan;
    if (index < kMatrixPixels) {
        // The first event lies at time 0 by definition, so its pixel and the minimum are set
        // directly.
        if (mMode == T3ModeToA) {
            if (std::isnan(buffer[index]))
                buffer[index] = 0;
            minTime = 0;
        } else {
            paintPixel(buffer, index, tot, 0, minTime);
        }
    }
    while (mReader->getPixel(index, toa, overflow, ftoa, tot, &mController)) {
        // Such events are passed over before realTime, so they neither move the wrap tracking nor
        // end the slice.
        if (tot == 0 && index == 0)
            continue;
        const double t = realTime(toa, ftoa, extension, previous);
        // The first event at or past the end stops the reading, even if an earlier one follows it
        // in the file.
        if (t >= end)
            break;
        // ToA times are relative to the first event and turn negative for an event stored later
        // but measured earlier.
        paintPixel(buffer, index, tot, mMode == T3ModeToA ? t - t0 : t, minTime);
    }
    mReader->close();
    // Moves the earliest stored time to 0: with pixels at 0 and -50 ns the minimum is -50, and
    // they become 50 and 0. Pixels without an event also end as 0, so NaN never reaches the frame.
    if (mMode == T3ModeToA) {
        const bool shift = !std::isnan(minTime);
        for (double& v : values) {
            if (std::isnan(v))
                v = 0;
            else if (shift)
                v -= minTime;
        }
    }
    return true;
}

zv::IMpxFrame* T3Loader::loadFrame()
{
    // The end reason is taken before the result is checked, so a slice that yields no frame can
    // still tell why.
    std::vector<double> values;
    const bool built = buildSlice(values);
    // A damaged row ends the slice: the frame holds the events before it.
    mFailure = mReader ? mReader->endReason() : QString();
    if (!built || !mDataMgr)
        return nullptr;
    zv::IMpxFrame* frame = mDataMgr->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
    if (!frame)
        return nullptr;
    // The size is in bytes: 65,536 doubles, matching the 256 x 256 frame of doubles.
    frame->setData(values.data(), values.size() * sizeof(double));
    return frame;
}

// ---- selector

QTpx3Selector::QTpx3Selector(QWidget* parent)
    : QWidget(parent)
{
    (void)kRegistered;
    setupUi();
}

// The timer has no parent and must be deleted here. The widgets are children of this one; deleting
// a child takes it off its parent's list, so the base destructor does not meet them again.
QTpx3Selector::~QTpx3Selector()
{
    mTimer->stop();
    delete mTimer;
    delete mModeSelector;
    delete mPositionSlider;
    delete mPositionIndicator;
    delete mDurationLabel;
    delete mDurationSelector;
    delete mMainLayout; // with the rows it holds
}

// The signals are connected last, so the starting values set here emit no frameChanged.
void QTpx3Selector::setupUi()
{
    mMainLayout = new QVBoxLayout(this);
    mTopLayout = new QHBoxLayout();
    mBottomLayout = new QHBoxLayout();
    mModeSelector = new QTabBar(this);
    mModeSelector->setObjectName("mModeSelector");
    mModeSelector->setShape(QTabBar::RoundedSouth);
    // The indexes returned by addTab are kept, and mode() and setMode() translate through them
    // rather than relying on the tab order.
    mTabCount = mModeSelector->addTab(tr("Event count"));
    mTabToT = mModeSelector->addTab(tr("ToT"));
    mTabSumToT = mModeSelector->addTab(tr("Sum of ToT"));
    mTabToA = mModeSelector->addTab(tr("ToA"));
    mModeSelector->setCurrentIndex(mTabCount);

    mPositionSlider = new QSlider(Qt::Horizontal, this);
    mPositionSlider->setObjectName("mPositionSlider");
    mPositionSlider->setRange(0, 100);
    mPositionSlider->setSingleStep(1);
    mPositionSlider->setPageStep(10);
    mPositionSlider->setTickPosition(QSlider::TicksAbove);
    mPositionSlider->setTickInterval(10);

    mPositionIndicator = new QLabel(this);
    mPositionIndicator->setObjectName("mPositionIndicator");
    mPositionIndicator->setMinimumWidth(40);
    mPositionIndicator->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    mDurationLabel = new QLabel(tr("Duration (in seconds)"), this);
    mDurationLabel->setObjectName("mDurationLabel");
    mDurationSelector = new QDoubleSpinBox(this);
    mDurationSelector->setObjectName("mDurationSelector");
    // Must precede the range: the spin box rounds its limits to the decimals set, and with the
    // default of two the minimum would become 0.
    mDurationSelector->setDecimals(7);
    mDurationSelector->setRange(0.0000001, 100);
    mDurationSelector->setSingleStep(0.001);
    mDurationSelector->setSuffix(" s");
    mDurationSelector->setValue(mDurationSelector->minimum());
    mDurationLabel->setBuddy(mDurationSelector);

    mTimer = new QTimer();
    mTimer->setSingleShot(true);

    mTopLayout->addStretch();
    mTopLayout->addWidget(mModeSelector);
    mTopLayout->addStretch();
    mBottomLayout->addWidget(mPositionSlider, 1, Qt::AlignVCenter);
    mBottomLayout->addWidget(mPositionIndicator, 0, Qt::AlignVCenter);
    mBottomLayout->addWidget(mDurationLabel, 0, Qt::AlignVCenter);
    mBottomLayout->addWidget(mDurationSelector, 0, Qt::AlignVCenter);
    mMainLayout->addLayout(mTopLayout);
    mMainLayout->addLayout(mBottomLayout);
    updatePositionIndicator(mPositionSlider->value());

    connect(mModeSelector, &QTabBar::currentChanged, this, &QTpx3Selector::when_mModeSelector_currentChanged);
    connect(mPositionSlider, &QSlider::valueChanged, this, &QTpx3Selector::when_mPositionSlider_valueChanged);
    connect(mDurationSelector, &QDoubleSpinBox::valueChanged, this,
            &QTpx3Selector::when_mDurationSelector_valueChanged);
    connect(mTimer, &QTimer::timeout, this, &QTpx3Selector::when_mTimer_timeout);
}

int QTpx3Selector::start() const
{
    return mPositionSlider->value();
}

// The slider emits valueChanged during setValue, so the flag is still set when the slot runs: the
// percentage label follows, but no frame change is scheduled. setDuration and setMode use the flag
// the same way.
void QTpx3Selector::setStart(int start)
{
    mUpdating = true;
    mPositionSlider->setValue(start);
    mUpdating = false;
}

double QTpx3Selector::duration() const
{
    return mDurationSelector->value();
}

void QTpx3Selector::setDuration(double duration)
{
    mUpdating = true;
    mDurationSelector->setValue(duration);
    mUpdating = false;
}

T3Mode QTpx3Selector::mode() const
{
    const int current = mModeSelector->currentIndex();
    if (current == mTabCount)
        return T3ModeCount;
    if (current == mTabToT)
        return T3ModeToT;
    if (current == mTabSumToT)
        return T3ModeSumToT;
    if (current == mTabToA)
        return T3ModeToA;
    // Reached when no tab is current.
    return T3ModeNone;
}

void QTpx3Selector::setMode(T3Mode mode)
{
    int tab = -1;
    switch (mode) {
    case T3ModeCount: tab = mTabCount; break;
    case T3ModeToT: tab = mTabToT; break;
    case T3ModeSumToT: tab = mTabSumToT; break;
    case T3ModeToA: tab = mTabToA; break;
    // A mode without a tab leaves the selection as it is.
    default: return;
    }
    mUpdating = true;
    mModeSelector->setCurrentIndex(tab);
    mUpdating = false;
}

void QTpx3Selector::updatePositionIndicator(int value)
{
    mPositionIndicator->setText(QStringLiteral("%1 %").arg(value));
}

// Stopping the timer merges a pending slider or duration change into this signal, which carries
// the current values of all three controls; otherwise the same slice would be announced twice.
void QTpx3Selector::fireFrameChanged()
{
    mTimer->stop();
    emit frameChanged(QVariant::fromValue(T3Params{start(), duration(), mode()}));
}

// A tab click is a single step, so it takes effect at once, unlike the slider and the duration.
void QTpx3Selector::when_mModeSelector_currentChanged(int)
{
    if (!mUpdating)
        fireFrameChanged();
}

void QTpx3Selector::when_mPositionSlider_valueChanged(int value)
{
    updatePositionIndicator(value);
    // Restarts the wait on each change: a drag with steps less than 500 ms apart announces one
    // slice, half a second after the last step.
    if (!mUpdating)
        mTimer->start(500);
}

void QTpx3Selector::when_mDurationSelector_valueChanged(double)
{
    if (!mUpdating)
        mTimer->start(500);
}

void QTpx3Selector::when_mTimer_timeout()
{
    fireFrameChanged();
}

// ---- cluster-log frames

ClusterLogLoader::ClusterLogLoader(zv::IDataMgr* dataMgr, const QByteArray& path, unsigned int frameIndex,
                                   QObject* parent)
    : FrameLoader(parent)
    , mDataMgr(dataMgr)
    , mPath(path)
    , mFrameIndex(frameIndex)
{
}

FrameLoader* ClusterLogLoader::create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    const QByteArray name = fileName.toUtf8();
    if (!dataMgr || dataMgr->fileTypeIDFromFileName(name.constData()) != ZV_FTYPE_CLUSTER_LOG)
        return nullptr;
    if (!id.isValid() || !id.canConvert<unsigned int>())
        return nullptr;
    // A type that converts to a number may still hold a value that does not, such as text without
    // digits; only ok tells.
    bool ok = false;
    const unsigned int index = id.toUInt(&ok);
    if (!ok)
        return nullptr;
    return new ClusterLogLoader(dataMgr, name, index, nullptr);
}

// Marks pixels as not hit before the load; updateToA must run after it to remove the marks.
void ClusterLogLoader::initToA(double* buffer, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = std::numeric_limits<double>::quiet_NaN();
}

// Shifts the times by one so that 0 is left to mean no hit: NaN becomes 0, a hit at time 0 becomes
// 1, and one at 41.5 becomes 42.5.
void ClusterLogLoader::updateToA(double* buffer, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = std::isnan(buffer[i]) ? 0.0 : buffer[i] + 1.0;
}

zv::IMpxFrame* ClusterLogLoader::loadFrame()
{
    if (!mDataMgr)
        return nullptr;
    const char* path = mPath.constData();
    uint32_t width = 256, height = 256;
    // When the log does not give the dimensions, the frame falls back to 256 x 256, whatever the
    // call left in the two variables.
    if (ClusterLogFile::getFrameDimensions(path, mFrameIndex, &width, &height) != 0)
        width = height = 256;
    zv::IMpxFrame* frame = mDataMgr->createFrame(width, height, ZV_FRAMETYPE_DOUBLE);
    if (!frame)
        return nullptr;
    std::map<std::string, MetaData*> items;
    int result = 0;
    // A Timepix3 log fills two subframes, ToT and ToA; other logs load their values straight into
    // the frame and pass no ToA buffer.
    if (ClusterLogFile::isTpx3ClusterLog(path)) {
        zv::IMpxFrame* tot = frame->addSubFrame("ToT");
        zv::IMpxFrame* toa = frame->addSubFrame("ToA");
        if (!tot || !toa || tot->init(frame->width(), frame->height(), ZV_FRAMETYPE_DOUBLE) != 0 ||
            toa->init(frame->width(), frame->height(), ZV_FRAMETYPE_DOUBLE) != 0 || !tot->dataDouble() ||
            !toa->dataDouble()) {
            result = -1;
        } else {
            tot->fillWithZeros();
            toa->fillWithZeros();
            frame->copyDataFromFrame(tot);
            initToA(toa->dataDouble(), toa->size());
            result = ClusterLogFile::load(path, mFrameIndex, tot->dataDouble(), toa->dataDouble(), frame->width(),
                                          frame->height(), items);
            updateToA(toa->dataDouble(), toa->size());
        }
    } else {
        double* values = frame->dataDouble();
        result = values ? ClusterLogFile::load(path, mFrameIndex, values, nullptr, frame->width(), frame->height(),
                                               items)
                        : -1;
    }
    // The loaded metadata objects belong to this function. They are handed to the frame and
    // deleted before the result is checked, so a failed load releases them too.
    for (auto& item : items) {
        MetaData* meta = item.second;
        if (meta)
            frame->addMetaData(item.first.c_str(), meta->desc(), meta->type(), meta->data(), meta->size());
        delete meta;
    }
    if (result != 0) {
        // The frame came from the data manager's interface and is given up through destroy(), not
        // delete.
        frame->destroy();
        return nullptr;
    }
    return frame;
}

} // namespace Slideview
