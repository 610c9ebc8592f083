// Measurement frames from and to the core's typed frames: values as doubles, typed metadata
// items as QVariant entries and back.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "mframe.h"
#include "mhdf.h"
#include "typedvalues.h"
#include "zv/IDataMgr.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginAssaykit {

namespace {

// The i-th element of an item's bytes, read without assuming their alignment.
template <typename T>
T elementAt(const void* bytes, uint64_t i)
{
    T v;
    std::memcpy(&v, static_cast<const char*>(bytes) + i * sizeof(T), sizeof(T));
    return v;
}

template <typename T>
QVariantDesc listOf(const void* bytes, uint64_t count)
{
    std::vector<T> values(count);
    if (count)
        std::memcpy(values.data(), bytes, count * sizeof(T));
    return QVariantDesc::fromArray(values.data(), int(count));
}

// The entry of one core metadata item; an item that has no QVariant form gives an invalid
// value rather than being dropped.
QVariant entryOf(const zv::IMetaData* item)
{
    const uint8_t t = item->type();
    const void* bytes = item->data();
    // Null data counts as size 0, so the element count below becomes 0 and nothing is read through
    // the pointer.
    const uint64_t size = bytes ? item->size() : 0;
    // Must come before sizeofType is indexed: with larger codes refused here and DT_STRING handled
    // next, the index stays below DT_STRING.
    if (t > DT_STRING)
        return QVariant();
    if (t == DT_STRING) {
        const char* text = static_cast<const char*>(bytes);
        return QString::fromUtf8(text, text ? qsizetype(strnlen(text, size)) : 0);
    }
    // The division drops an incomplete last element: 10 bytes of 4-byte elements give n = 2.
    const uint64_t n = size / sizeofType[t];
    if (n == 1) {
        switch (t) {
        // The 8-bit and 16-bit types widen to int, so such a value has the type Int afterwards and
        // addEntry writes it back as DT_I32, not under its first code.
        case DT_CHAR: return int(elementAt<signed char>(bytes, 0));
        case DT_BYTE: return int(elementAt<unsigned char>(bytes, 0));
        case DT_I16: return int(elementAt<short>(bytes, 0));
        case DT_U16: return int(elementAt<unsigned short>(bytes, 0));
        case DT_I32: return elementAt<int>(bytes, 0);
        case DT_U32: return elementAt<unsigned int>(bytes, 0);
        case DT_I64: return elementAt<long long>(bytes, 0);
        case DT_U64: return elementAt<unsigned long long>(bytes, 0);
        case DT_FLOAT: return elementAt<float>(bytes, 0);
        case DT_DOUBLE: return elementAt<double>(bytes, 0);
        case DT_BOOL: return elementAt<int>(bytes, 0);
        }
    }
    // listOf passes the count on as an int, so a longer array gives an invalid value instead of a
    // wrapped count.
    if (n > uint64_t(INT_MAX))
        return QVariant();
    switch (t) {
    case DT_CHAR: return listOf<char>(bytes, n).value;
    case DT_BYTE: return listOf<unsigned char>(bytes, n).value;
    case DT_I16: return listOf<short>(bytes, n).value;
    case DT_U16: return listOf<unsigned short>(bytes, n).value;
    case DT_I32: return listOf<int>(bytes, n).value;
    case DT_U32: return listOf<unsigned int>(bytes, n).value;
    case DT_I64: return listOf<long long>(bytes, n).value;
    case DT_U64: return listOf<unsigned long long>(bytes, n).value;
    case DT_DOUBLE: return listOf<double>(bytes, n).value;
    default: return QVariant(); // float and BOOL arrays have no list form
    }
}

// A QVariant as T by QVariant's own conversion (0 when it does not convert).
template <typename T>
T asType(const QVariant& v)
{
    return v.value<T>();
}

QByteArray descOf(const QString& name, const QVariantDesc& item)
{
    return (item.desc.isEmpty() ? name : item.desc).toUtf8();
}

// asctime's form of a start time with the microseconds after the clock, or an empty text for
// a time the calendar cannot give.
void startTimeText(double seconds, char (&text)[64])
{
    // asMpxFrame stores all 64 bytes as a metadata item, so the bytes after the text must be
    // defined too; the early returns leave an empty text.
    std::memset(text, 0, sizeof(text));
    // Checked before the cast, because converting NaN, an infinity or a value beyond time_t to an
    // integer is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
        return;
    const time_t t = time_t(std::trunc(seconds));
    struct tm local;
    if (!localtime_r(&t, &local))
        return;
    // English names as ctime writes them, whatever locale the program set.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
        return;
    char s[64];
    // Builds asctime's layout, in which the clock ends at character 19, as in "Thu Jan  1 00:00:00
    // 1970" and a newline. The last step of the function relies on that position to cut the text
    // in two.
    std::snprintf(s, sizeof(s), "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days[local.tm_wday], months[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
    const double fraction = (seconds - double(t)) * 1000000.0;
    // A time of 1.25 gives t = 1 and micro = 250000. The clamp keeps the number to six digits and
    // turns a negative difference, from a time before the epoch, into 0.
    const unsigned micro = unsigned(std::clamp(std::trunc(fraction), 0.0, 999999.0));
    // The five characters after the clock are the space and a four-digit year; the newline stays
    // behind.
    std::snprintf(text, sizeof(text), "%.19s.%06u%.5s", s, micro, std::strlen(s) > 19 ? s + 19 : "");
}

} // namespace

template <typename T>
QVariantDesc QVariantDesc::fromArray(const T* values, int count)
{
    return QVariantDesc(variantList(values, count));
}

// The template's body is in this file, so other source files can link just the types instantiated
// here.
template QVariantDesc QVariantDesc::fromArray<char>(const char*, int);
template QVariantDesc QVariantDesc::fromArray<unsigned char>(const unsigned char*, int);
template QVariantDesc QVariantDesc::fromArray<short>(const short*, int);
template QVariantDesc QVariantDesc::fromArray<unsigned short>(const unsigned short*, int);
template QVariantDesc QVariantDesc::fromArray<int>(const int*, int);
template QVariantDesc QVariantDesc::fromArray<unsigned int>(const unsigned int*, int);
template QVariantDesc QVariantDesc::fromArray<long long>(const long long*, int);
template QVariantDesc QVariantDesc::fromArray<unsigned long long>(const unsigned long long*, int);
template QVariantDesc QVariantDesc::fromArray<double>(const double*, int);

template <typename T>
void addMeta(zv::IMpxFrame* frame, QString name, QVariantDesc item, unsigned char type)
{
    const T value = asType<T>(item.value);
    // The temporary byte arrays live until the end of the whole call, so their constData pointers
    // stay valid while addMetaData runs.
    frame->addMetaData(name.toUtf8().constData(), descOf(name, item).constData(), type, &value, sizeof(T));
}

// Each element is converted to T by itself, so an entry that does not convert becomes 0 and the
// array keeps its length: a list of 1, "x", 3 written as int gives 1, 0, 3.
template <typename T>
void addMetaArray(zv::IMpxFrame* frame, QString name, QVariantDesc item, unsigned char type)
{
    const QVariantList list = item.value.toList();
    std::vector<T> values;
    values.reserve(size_t(list.size()));
    for (const QVariant& v : list)
        values.push_back(asType<T>(v));
    frame->addMetaData(name.toUtf8().constData(), descOf(name, item).constData(), type, values.data(),
                       uint64_t(values.size()) * sizeof(T));
}

#define ZV_MFRAME_META(T)                                                                                             \
    template void addMeta<T>(zv::IMpxFrame*, QString, QVariantDesc, unsigned char);                                  \
    template void addMetaArray<T>(zv::IMpxFrame*, QString, QVariantDesc, unsigned char);
ZV_MFRAME_META(char)
ZV_MFRAME_META(unsigned char)
ZV_MFRAME_META(short)
ZV_MFRAME_META(unsigned short)
ZV_MFRAME_META(int)
ZV_MFRAME_META(unsigned int)
ZV_MFRAME_META(long long)
ZV_MFRAME_META(unsigned long long)
ZV_MFRAME_META(double)
ZV_MFRAME_META(float)
#undef ZV_MFRAME_META

namespace {

// Adds one entry by the type its value (or a list's first element) holds; other types have
// no core item.
void addEntry(zv::IMpxFrame* frame, const QString& name, const QVariant& value)
{
    const QVariantDesc item(value);
    bool list = false;
    int type = value.typeId();
    if (type == QMetaType::QVariantList) {
        const QVariantList entries = value.toList();
        if (entries.isEmpty())
            return;
        list = true;
        type = entries.first().typeId();
    }
    // The tag's value is unused; it carries the type T into the lambda, so one switch serves
    // single values and lists.
    auto add = [&](auto tag, unsigned char code) {
        using T = decltype(tag);
        if (list)
            addMetaArray<T>(frame, name, item, code);
        else
            addMeta<T>(frame, name, item, code);
    };
    // Each code must name the core type that matches the tag, since sizeof(T) sets the byte count.
    // A QString has no case, so a text entry made by entryOf is not written back.
    switch (type) {
    case QMetaType::Char: add(char(), DT_CHAR); break;
    case QMetaType::UChar: add((unsigned char)0, DT_BYTE); break;
    case QMetaType::Short: add(short(), DT_I16); break;
    case QMetaType::UShort: add((unsigned short)0, DT_U16); break;
    case QMetaType::Int: add(int(), DT_I32); break;
    case QMetaType::UInt: add((unsigned int)0, DT_U32); break;
    case QMetaType::LongLong: add((long long)0, DT_I64); break;
    case QMetaType::ULongLong: add((unsigned long long)0, DT_U64); break;
    case QMetaType::Double: add(double(), DT_DOUBLE); break;
    case QMetaType::Float: add(float(), DT_FLOAT); break;
    default: break;
    }
}

} // namespace

bool MFrame::loadFromMpxFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return false;
    SyncHold hold(mSync);
    const uint64_t w = frame->width(), h = frame->height();
    // The order of the tests matters: with both sides at most INT_MAX the 64-bit product cannot
    // overflow. A frame of 50000 x 50000 has 2500000000 pixels, above INT_MAX, and is refused
    // before resize is reached.
    if (w > uint64_t(INT_MAX) || h > uint64_t(INT_MAX) || w * h > uint64_t(INT_MAX) || !resize(int(w), int(h)))
        return false;
    // The smaller of the two counts, so that neither buffer is overrun when the frame's size
    // differs from the array's.
    const uint64_t n = std::min<uint64_t>(frame->size(), mValues.size);
    double* out = mValues.data;
    auto widen = [&](const auto* in) {
        if (in)
            for (uint64_t i = 0; i < n; ++i)
                out[i] = double(in[i]);
    };
    // A frame type without a case copies no values, yet its metadata is still taken and the load
    // succeeds.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_DOUBLE:
        if (const double* in = frame->dataDouble(0))
            std::memcpy(out, in, n * sizeof(double));
        break;
    case ZV_FRAMETYPE_U64: widen(frame->dataU64(0)); break;
    case ZV_FRAMETYPE_U32: widen(frame->dataU32(0)); break;
    case ZV_FRAMETYPE_I16: widen(frame->dataI16(0)); break;
    default: break;
    }
    removeAllMetaData();
    zv::StrList names;
    frame->metaDataNamesList(&names);
    for (uint32_t k = 0; k < names.size(); ++k) {
        const zv::IMetaData* item = frame->metaData(names.get(k));
        if (item)
            mMetaData.insert(QString::fromUtf8(item->name()), QVariantDesc(entryOf(item)));
    }
    // Comes after the new values are in, so that no later query is answered from results of the
    // earlier ones.
    clearStats();
    return true;
}

// Gives null without a manager or when the frame cannot be created. The pixels are doubles
// whatever type the values were loaded from.
zv::IMpxFrame* MFrame::asMpxFrame(zv::IZarvo* zarvo)
{
    zv::IDataMgr* manager = zarvo ? zarvo->dataMgr() : nullptr;
    if (!manager)
        return nullptr;
    SyncHold hold(mSync);
    // A negative size would turn into a huge unsigned one without the max.
    zv::IMpxFrame* frame = manager->createFrame(uint32_t(std::max(mWidth, 0)), uint32_t(std::max(mHeight, 0)),
                                                ZV_FRAMETYPE_DOUBLE);
    if (!frame)
        return nullptr;
    const uint64_t n = usable();
    if (n == frame->size() && n > 0)
        frame->setData(mValues.data, n * sizeof(double));
    else if (n > 0)
        // Fewer values than pixels: the rest stay 0.
        if (double* pixels = frame->dataDouble(0))
            std::memcpy(pixels, mValues.data, std::min<uint64_t>(n, frame->size()) * sizeof(double));
    char text[64];
    startTimeText(mStartTime, text);
    frame->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &mAcqTime, sizeof(double));
    frame->addMetaData("Start time", "Acquisition start time", DT_DOUBLE, &mStartTime, sizeof(double));
    // The fixed 64 bytes go in as a DT_CHAR array, so loadFromMpxFrame reads this item as a list
    // of characters, not as a text.
    frame->addMetaData("Start time (string)", "Acquisition start time (string)", DT_CHAR, text, sizeof(text));
    for (auto it = mMetaData.constBegin(); it != mMetaData.constEnd(); ++it)
        addEntry(frame, it.key(), it->value);
    return frame;
}

} // namespace PluginAssaykit
