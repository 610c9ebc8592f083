// A frame of doubles for the measurements to compute with: values row after row, a name, an
// acquisition and a start time, named metadata, and caches of its statistics (one record for
// the whole frame, one for the last rectangle asked for, the last histogram and a sorted
// sample for fractiles). It converts to and from the core's typed frames and is stored as one
// group of an HDF5 file ("_Type" "MFRAME") beside other data.
//
// The value count is normally width x height (init, resize and the loaders keep them equal);
// setData and clear may leave them apart, and then every operation works on the smaller of
// the two and never reads or writes past the value array.
//
// Threads: the operations that change values or metadata, the times and the cached
// statistics hold the frame's recursive lock for their whole run; data() hands out the array
// itself without a lock, and a caller that writes through it calls clearStats() afterwards.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <utility>

#include "databuff.h"
#include "threads.h"

namespace zv {
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

// One metadata value with its description.
struct QVariantDesc {
    QVariantDesc() = default;
    QVariantDesc(const QVariant& v) : value(v) {} // NOLINT: a value alone is a valid item
    QVariantDesc(const QVariant& v, const QString& d) : value(v), desc(d) {}

    // A list value of count elements (small integers widened to int), empty description.
    // Instantiated for char, unsigned char, short, unsigned short, int, unsigned int,
    // long long, unsigned long long and double.
    template <typename T>
    static QVariantDesc fromArray(const T* values, int count);

    QVariant value;
    QString desc;
};

// The one-pass statistics of a region, and its median when asked for.
struct FrameStats {
    QRect rect; // the null rectangle for the whole frame
    double min = 0;
    double minNonZero = 0;
    double max = 0;
    double mean = 0;
    double sum = 0;
    double nonZeroCount = 0;
    double stdDev = 0;
    double median = 0;
    double count = 0;
    bool valid = false;
    bool medianValid = false;
};

struct HistogramData {
    Buffer<double> bins; // binCount + 1 counts
    QRect rect;
    double minimum = 0;
    double maximum = 0;
    int binCount = 0;
};

struct FractileData {
    QList<double> samples; // descending
    QRect rect;
};

class MFrame : public QObject
{
    Q_OBJECT
public:
    MFrame();
    ~MFrame() override;

    // Resizes (every value 0); false only when the values cannot be allocated or a side is
    // negative, the frame then unchanged.
    virtual bool init(int width, int height);
    // The core frame's size, values (i16, u32, u64 and double frames; others give zeros) and
    // metadata; the name and the time fields stay. False for a null frame or one too large.
    virtual bool loadFromMpxFrame(zv::IMpxFrame* frame);
    // A new double frame of the core's data manager with the values, the time items and the
    // metadata; the caller holds its reference (destroy). Null without a frame.
    virtual zv::IMpxFrame* asMpxFrame(zv::IZarvo* zarvo);
    // Writes the frame into the group (a path ending in '/') of the HDF5 file, creating the
    // file when it is missing. False when the file cannot be opened or a write fails.
    virtual bool saveToFile(QString path, QString group);
    // Reads the frame of the group; index is not used. False, the frame unchanged, when the
    // file cannot be opened (it is never created), the group holds no size or a size that
    // is negative, empty or beyond the int range.
    virtual bool loadFromFile(QString path, int index, QString group);
    virtual bool resize(int width, int height);
    // Takes count values; width and height stay. False (unchanged) for a negative count or
    // when the values cannot be allocated.
    virtual bool setData(const double* values, int count);
    virtual double* data();
    virtual void clear();
    virtual int byteSize();
    virtual int size();
    virtual int width();
    virtual int height();
    virtual QString name();
    virtual void setFrameName(QString name);
    virtual void fillWithZeros();
    virtual void fillWithValue(double value);
    // Element-wise with another frame of the same width x height (shapes are not compared):
    // false and nothing changed when the sizes differ.
    virtual bool addFromFrame(const MFrame* other);
    virtual bool substractFromFrame(const MFrame* other);
    virtual bool copyFromFrame(const MFrame* other);
    virtual bool copyDataFromFrame(const MFrame* other);
    virtual void multiplyWithValue(double value);
    virtual bool multiplyWithFrame(const MFrame* other);
    // A divisor of exactly 0 gives 0.
    virtual bool divideWithFrame(const MFrame* other);
    // The field, or while it is unset (below 0) the metadata item "Start time" (then kept in
    // the field), or 0.
    virtual double startTime();
    // The same with "Acq time".
    virtual double acqTime();
    virtual void setAcqTime(double seconds);
    virtual void setStartTime(double seconds);

    // Statistics of the whole frame, or of a rectangle (an invalid one means the whole
    // frame; pixels outside the frame are ignored), from the caches.
    virtual double max();
    virtual double max(const QRect& rect);
    virtual double min();
    virtual double min(const QRect& rect);
    virtual double minNonZero();
    virtual double minNonZero(const QRect& rect);
    virtual double mean();
    virtual double mean(const QRect& rect);
    virtual double sum();
    virtual double sum(const QRect& rect);
    virtual double stdDev();
    virtual double stdDev(const QRect& rect);
    virtual double median();
    virtual double median(const QRect& rect);
    virtual int nonZeroCount();
    virtual int nonZeroCount(const QRect& rect);
    virtual int aboveValueCount(double threshold);
    // Among the pixels the rectangle contains (none for an invalid one).
    virtual int aboveValueCount(double threshold, const QRect& rect);
    // binCount counts of equal bins from min to max (both inclusive) into out; nothing for a
    // bin count below 1.
    virtual void histogram(double min, double max, int binCount, double* out, const QRect& rect);
    // The sampled value below which the fraction of the samples lies, counted from the top
    // (0 the largest, 1 the smallest).
    virtual double fractile(double fraction, const QRect& rect);
    // A display range (never empty: b > a or b = a + 1) from two fractions within 0 and 1.
    virtual std::pair<double, double> fractileRange(double first, double second, const QRect& rect);

    virtual int metaDataCount();
    virtual QList<QString> metaDataNames();
    virtual QVariantDesc metaData(const char* name);
    // False, the item left as it was, when one of that name exists.
    virtual bool addMetaData(const char* name, QVariantDesc item);
    virtual bool removeMetaData(const char* name);
    virtual void removeAllMetaData();

    void clearStats();
    FrameStats checkAndGetStats(const QRect& rect, bool needMedian);
    void calculateStats(FrameStats* stats, bool withMedian);
    double getMedianTorben(const double* values, uint64_t count, uint64_t regionCount, double min, double max,
                           QRect& region);
    void calcHistogram(double min, double max, int binCount, const QRect& rect);
    void calculateFractileData(int sampleCount, const QRect& rect);

private:
    // The elements that both the value array and width x height cover.
    uint64_t usable() const;
    // Sets the value count by the reallocation rule; false (unchanged) when out of memory.
    bool setValueCount(uint64_t count);
    // Applies op(this value, other value) to the shared elements after the size check.
    template <typename Op>
    bool combine(const MFrame* other, Op op);
    // The time field, or the metadata item's value kept in it.
    double timeOf(double& field, const char* item);
    void setTimeOf(double& field, const char* item, double seconds);

    ThreadSyncObject mSync;
    Buffer<double> mValues; // size = the value count, capacity = allocated
    QMap<QString, QVariantDesc> mMetaData;
    double mStartTime = -1;
    double mAcqTime = -1;
    int mWidth = 0;
    int mHeight = 0;
    QString mName;
    FrameStats* mStats;
    FrameStats* mRectStats;
    HistogramData* mHistogram;
    FractileData* mFractiles;
};

// A metadata item of the core frame from the value converted to T (0 when it does not
// convert); described by the item's description, or its name when that is empty.
template <typename T>
void addMeta(zv::IMpxFrame* frame, QString name, QVariantDesc item, unsigned char type);
// The same for a list value, one T per entry.
template <typename T>
void addMetaArray(zv::IMpxFrame* frame, QString name, QVariantDesc item, unsigned char type);

} // namespace PluginAssaykit
