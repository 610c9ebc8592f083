// The values, arithmetic, metadata and times of a measurement frame.
#include "mframe.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace PluginAssaykit {

MFrame::MFrame()
    : mStats(new FrameStats), mRectStats(new FrameStats), mHistogram(new HistogramData),
      mFractiles(new FractileData)
{
}

MFrame::~MFrame()
{
    delete mStats;
    delete mRectStats;
    delete mHistogram;
    delete mFractiles;
}

// The bound for the element loops. A 4 x 3 frame given 5 values by setData yields min(5, 12) = 5;
// a frame with a zero side yields 0 whatever the array holds.
uint64_t MFrame::usable() const
{
    const uint64_t shape = mWidth > 0 && mHeight > 0 ? uint64_t(mWidth) * uint64_t(mHeight) : 0;
    return std::min<uint64_t>(mValues.size, shape);
}

// Turns a failed allocation into false. Callers test it before they touch width, height, values or
// statistics, so a failure leaves the frame as it was.
bool MFrame::setValueCount(uint64_t count)
{
    try {
        mValues.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool MFrame::init(int width, int height)
{
    // resize takes the same lock again, which works only because the lock is recursive.
    SyncHold hold(mSync);
    return resize(width, height);
}

bool MFrame::resize(int width, int height)
{
    SyncHold hold(mSync);
    // A negative side has no frame; a product past the int range no size().
    if (width < 0 || height < 0 || int64_t(width) * height > INT_MAX)
        return false;
    if (!setValueCount(uint64_t(width) * uint64_t(height)))
        return false;
    mWidth = width;
    mHeight = height;
    if (mValues.size)
        std::fill(mValues.data, mValues.data + mValues.size, 0.0);
    clearStats();
    return true;
}

bool MFrame::setData(const double* values, int count)
{
    SyncHold hold(mSync);
    if (count < 0 || (count > 0 && !values) || !setValueCount(uint64_t(count)))
        return false;
    if (count)
        std::memmove(mValues.data, values, sizeof(double) * size_t(count));
    clearStats();
    return true;
}

double* MFrame::data()
{
    return mValues.data;
}

// Width and height stay, so size() still reports the old shape while usable() drops to 0 and the
// arithmetic finds no elements until values are set again.
void MFrame::clear()
{
    SyncHold hold(mSync);
    mValues.release();
    clearStats();
}

int MFrame::byteSize()
{
    // Computed in 64 bits and capped, since a shape that resize accepts can still exceed int in
    // bytes: 20000 x 20000 doubles take 3.2e9 bytes, reported as INT_MAX.
    const int64_t bytes = int64_t(mWidth) * mHeight * int64_t(sizeof(double));
    return bytes > INT_MAX ? INT_MAX : int(bytes);
}

int MFrame::size()
{
    return mWidth * mHeight;
}

int MFrame::width()
{
    return mWidth;
}

int MFrame::height()
{
    return mHeight;
}

QString MFrame::name()
{
    return mName;
}

void MFrame::setFrameName(QString name)
{
    mName = name;
}

void MFrame::fillWithZeros()
{
    fillWithValue(0.0);
}

void MFrame::fillWithValue(double value)
{
    SyncHold hold(mSync);
    // Covers the whole value array, including values beyond width x height, unlike the arithmetic,
    // which stops at usable().
    if (mValues.size)
        std::fill(mValues.data, mValues.data + mValues.size, value);
    clearStats();
}

// Pairs elements by index, so a 2 x 6 frame combines with a 3 x 4 one. Where either array is
// shorter than its shape, the elements past the shorter one keep their values and the result is
// still true.
template <typename Op>
bool MFrame::combine(const MFrame* other, Op op)
{
    SyncHold hold(mSync);
    if (!other || size() != const_cast<MFrame*>(other)->size())
        return false;
    const uint64_t n = std::min(usable(), other->usable());
    double* a = mValues.data;
    const double* b = other->mValues.data;
    for (uint64_t i = 0; i < n; ++i)
        a[i] = op(a[i], b[i]);
    clearStats();
    return true;
}

bool MFrame::addFromFrame(const MFrame* other)
{
    return combine(other, [](double a, double b) { return a + b; });
}

bool MFrame::substractFromFrame(const MFrame* other)
{
    return combine(other, [](double a, double b) { return a - b; });
}

bool MFrame::multiplyWithFrame(const MFrame* other)
{
    return combine(other, [](double a, double b) { return a * b; });
}

bool MFrame::divideWithFrame(const MFrame* other)
{
    // The test also catches negative zero, so no division by zero puts an infinity or NaN into the
    // frame.
    return combine(other, [](double a, double b) { return b == 0.0 ? 0.0 : a / b; });
}

bool MFrame::copyFromFrame(const MFrame* other)
{
    SyncHold hold(mSync);
    return copyDataFromFrame(other);
}

bool MFrame::copyDataFromFrame(const MFrame* other)
{
    SyncHold hold(mSync);
    // Copying a frame onto itself counts as success with nothing to do; null or a different size
    // is a failure.
    if (!other || other == this || size() != const_cast<MFrame*>(other)->size())
        return other == this;
    const uint64_t n = uint64_t(std::max(size(), 0));
    if (!setValueCount(n))
        return false;
    // The other frame may hold fewer values than its size: the rest become 0.
    const uint64_t copied = std::min(n, other->usable());
    // With n = 12 and 5 values in the other frame, 5 are copied here and the remaining 7 are
    // zeroed below.
    if (copied)
        std::memcpy(mValues.data, other->mValues.data, sizeof(double) * copied);
    if (n > copied)
        std::fill(mValues.data + copied, mValues.data + n, 0.0);
    clearStats();
    return true;
}

void MFrame::multiplyWithValue(double value)
{
    SyncHold hold(mSync);
    const uint64_t n = usable();
    for (uint64_t i = 0; i < n; ++i)
        mValues.data[i] *= value;
    clearStats();
}

// A field of 0 or more wins over the metadata, so once an item has been read, later changes to
// that item no longer show here. A missing item returns 0 without storing it, so one added
// afterwards is still found.
double MFrame::timeOf(double& field, const char* item)
{
    SyncHold hold(mSync);
    if (field >= 0)
        return field;
    auto it = mMetaData.constFind(QString::fromUtf8(item));
    if (it == mMetaData.constEnd())
        return 0.0;
    field = it->value.toDouble();
    return field;
}

void MFrame::setTimeOf(double& field, const char* item, double seconds)
{
    // Locked although only a field and an existing item change: another thread may be
    // reading the metadata table at the same time.
    SyncHold hold(mSync);
    field = seconds;
    // Keeps an existing item in step with the field, changing its value but not its description;
    // no item is created when there is none.
    auto it = mMetaData.find(QString::fromUtf8(item));
    if (it != mMetaData.end())
        it->value = QVariant(seconds);
}

double MFrame::startTime()
{
    return timeOf(mStartTime, "Start time");
}

double MFrame::acqTime()
{
    return timeOf(mAcqTime, "Acq time");
}

void MFrame::setAcqTime(double seconds)
{
    setTimeOf(mAcqTime, "Acq time", seconds);
}

void MFrame::setStartTime(double seconds)
{
    setTimeOf(mStartTime, "Start time", seconds);
}

int MFrame::metaDataCount()
{
    return int(mMetaData.size());
}

QList<QString> MFrame::metaDataNames()
{
    SyncHold hold(mSync);
    // The keys come back as a separate list in ascending order, so the caller can walk it after
    // the lock is released.
    return mMetaData.keys();
}

QVariantDesc MFrame::metaData(const char* name)
{
    SyncHold hold(mSync);
    // An unknown name gives a default item with an invalid value and an empty description; a null
    // name is looked up as the empty one.
    return mMetaData.value(QString::fromUtf8(name ? name : ""));
}

bool MFrame::addMetaData(const char* name, QVariantDesc item)
{
    SyncHold hold(mSync);
    const QString key = QString::fromUtf8(name ? name : "");
    // Checked first because insert would replace the item already stored under that name.
    if (mMetaData.contains(key))
        return false;
    mMetaData.insert(key, item);
    return true;
}

bool MFrame::removeMetaData(const char* name)
{
    SyncHold hold(mSync);
    return mMetaData.remove(QString::fromUtf8(name ? name : "")) > 0;
}

void MFrame::removeAllMetaData()
{
    SyncHold hold(mSync);
    mMetaData.clear();
}

} // namespace PluginAssaykit
