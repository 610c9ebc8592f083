/*
 * Reads and writes the named items of an HDF5 file in Qt's types. A file is opened first and a
 * prefix may be set; item names then go through path(), and the call is handed to mFile. The typed
 * setters and getters are plain forwards, and the QVariant calls are built on them: writing picks
 * the setter from the value's type or a list's first element, reading picks the getter from the
 * stored type code and element count. Failures come back as codes, defaults or invalid values,
 * depending on the call.
 */
#include "mhdf.h"

#include <climits>
#include <new>
#include <vector>

namespace PluginAssaykit {

// Callers such as saveToFile return without closing, so the file is closed here on their failure
// paths too.
MHDF::~MHDF()
{
    mFile.close();
}

// A failure of mFile comes back as -1 whatever its code was. The compression level is given once
// here and is not passed with later writes.
int MHDF::open(QString path, bool overwrite, unsigned char compression)
{
    return mFile.open(path.toUtf8().toStdString(), overwrite, compression) == 0 ? 0 : -1;
}

int MHDF::openReading(QString path)
{
    return mFile.openReading(path.toUtf8().toStdString(), hdfjournal::kReaderWaitMs) == 0 ? 0 : -1;
}

// Affects calls made afterwards; nothing is checked or created here. MFrame sets its group this
// way, so several frames can share one file under the same item names.
void MHDF::setPathPrefix(QString prefix)
{
    mPrefix = prefix;
}

bool MHDF::exists(QString name)
{
    return mFile.exists(path(name));
}

// getQVariant relies on these codes: it reads 0 to 9 as numbers and 10 as text, and gives no value
// for others.
int MHDF::type(QString name)
{
    return mFile.type(path(name));
}

// Counts that do not fit an int come back as INT_MAX, not as a wrapped or negative number.
int MHDF::length(QString name)
{
    const uint64_t n = mFile.length(path(name));
    return n > uint64_t(INT_MAX) ? INT_MAX : int(n);
}

QList<QString> MHDF::subItems(QString name)
{
    QList<QString> names;
    for (const std::string& item : mFile.subItems(path(name)))
        names.append(QString::fromUtf8(item.c_str()));
    return names;
}

int MHDF::remove(QString name)
{
    return mFile.remove(path(name));
}

// clang-format off
int MHDF::setFloat(QString n, float v) { return mFile.setFloat(path(n), v); }
// The typed setters return mFile's code, which MFrame takes as success when it is 0. In the Buff
// forms c is a number of elements, not of bytes.
int MHDF::setDouble(QString n, double v) { return mFile.setDouble(path(n), v); }
int MHDF::setChar(QString n, char v) { return mFile.setChar(path(n), v); }
int MHDF::setByte(QString n, unsigned char v) { return mFile.setByte(path(n), v); }
int MHDF::setI16(QString n, short v) { return mFile.setI16(path(n), v); }
int MHDF::setU16(QString n, unsigned short v) { return mFile.setU16(path(n), v); }
int MHDF::setI32(QString n, int v) { return mFile.setI32(path(n), v); }
int MHDF::setU32(QString n, unsigned int v) { return mFile.setU32(path(n), v); }
int MHDF::setI64(QString n, long long v) { return mFile.setI64(path(n), v); }
int MHDF::setU64(QString n, unsigned long long v) { return mFile.setU64(path(n), v); }
int MHDF::setBool(QString n, bool v) { return mFile.setBool(path(n), v); }
int MHDF::setString(QString n, QString text) { return mFile.setString(path(n), text.toUtf8().toStdString()); }
int MHDF::setByteBuff(QString n, const unsigned char* d, uint64_t c) { return mFile.setByteBuff(path(n), d, c); }
int MHDF::setDoubleBuff(QString n, const double* d, uint64_t c) { return mFile.setDoubleBuff(path(n), d, c); }
int MHDF::setI16Buff(QString n, const short* d, uint64_t c) { return mFile.setI16Buff(path(n), d, c); }
int MHDF::setU16Buff(QString n, const unsigned short* d, uint64_t c) { return mFile.setU16Buff(path(n), d, c); }
int MHDF::setI32Buff(QString n, const int* d, uint64_t c) { return mFile.setI32Buff(path(n), d, c); }
int MHDF::setU32Buff(QString n, const unsigned int* d, uint64_t c) { return mFile.setU32Buff(path(n), d, c); }
int MHDF::setI64Buff(QString n, const long long* d, uint64_t c) { return mFile.setI64Buff(path(n), d, c); }
int MHDF::setU64Buff(QString n, const unsigned long long* d, uint64_t c) { return mFile.setU64Buff(path(n), d, c); }

float MHDF::getFloat(QString n, float d) { return mFile.getFloat(path(n), d); }
double MHDF::getDouble(QString n, double d) { return mFile.getDouble(path(n), d); }
char MHDF::getChar(QString n, char d) { return mFile.getChar(path(n), d); }
unsigned char MHDF::getByte(QString n, unsigned char d) { return mFile.getByte(path(n), d); }
short MHDF::getI16(QString n, short d) { return mFile.getI16(path(n), d); }
unsigned short MHDF::getU16(QString n, unsigned short d) { return mFile.getU16(path(n), d); }
int MHDF::getI32(QString n, int d) { return mFile.getI32(path(n), d); }
unsigned int MHDF::getU32(QString n, unsigned int d) { return mFile.getU32(path(n), d); }
long long MHDF::getI64(QString n, long long d) { return mFile.getI64(path(n), d); }
unsigned long long MHDF::getU64(QString n, unsigned long long d) { return mFile.getU64(path(n), d); }
bool MHDF::getBool(QString n, bool d) { return mFile.getBool(path(n), d); }
// Unlike the single-value getters, the Buff getters report a failure: MFrame and readList use the
// array only when the result is 0. The caller provides room for c elements.
int MHDF::getByteBuff(QString n, unsigned char* d, uint64_t c) { return mFile.getByteBuff(path(n), d, c); }
int MHDF::getDoubleBuff(QString n, double* d, uint64_t c) { return mFile.getDoubleBuff(path(n), d, c); }
int MHDF::getI16Buff(QString n, short* d, uint64_t c) { return mFile.getI16Buff(path(n), d, c); }
int MHDF::getU16Buff(QString n, unsigned short* d, uint64_t c) { return mFile.getU16Buff(path(n), d, c); }
int MHDF::getI32Buff(QString n, int* d, uint64_t c) { return mFile.getI32Buff(path(n), d, c); }
int MHDF::getU32Buff(QString n, unsigned int* d, uint64_t c) { return mFile.getU32Buff(path(n), d, c); }
int MHDF::getI64Buff(QString n, long long* d, uint64_t c) { return mFile.getI64Buff(path(n), d, c); }
int MHDF::getU64Buff(QString n, unsigned long long* d, uint64_t c) { return mFile.getU64Buff(path(n), d, c); }
// clang-format on

QString MHDF::getString(QString name, QString def)
{
    // The default makes the trip through UTF-8 as well. c_str ends the text at the first NUL, so
    // bytes after one are dropped.
    const std::string text = mFile.getString(path(name), def.toUtf8().toStdString());
    return QString::fromUtf8(text.c_str());
}

template <typename T>
QVariant MHDF::fromArray(const T* values, int count)
{
    return variantList(values, count);
}

// These instantiations serve other source files. getQVariant also uses unsigned char and long
// long, which need no line here because the body is visible in this file.
template QVariant MHDF::fromArray<signed char>(const signed char*, int);
template QVariant MHDF::fromArray<short>(const short*, int);
template QVariant MHDF::fromArray<unsigned short>(const unsigned short*, int);
template QVariant MHDF::fromArray<int>(const int*, int);
template QVariant MHDF::fromArray<unsigned int>(const unsigned int*, int);
template QVariant MHDF::fromArray<double>(const double*, int);

namespace {

// The list's elements as T (0 for one that does not convert), written by the setter.
template <typename T, typename Setter>
int writeList(const QVariantList& list, Setter setter)
{
    std::vector<T> values;
    values.reserve(size_t(list.size()));
    for (const QVariant& v : list)
        values.push_back(v.value<T>());
    return setter(values.data(), uint64_t(values.size()));
}

// The list type of a non-empty list, by its first element; -1 when it has none.
int listElementType(const QVariantList& list)
{
    // first() must not be called on an empty list, so callers test for that beforehand. Lists
    // headed by a float, char, bool or string have no case and count as not storable.
    switch (list.first().typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar: return list.first().typeId();
    default: return -1;
    }
}

} // namespace

// Has to accept the same types as setQVariant: saveToFile leaves out what this refuses, and counts
// a failure of the rest as a failed save.
bool MHDF::isStorable(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
    case QMetaType::QString: return true;
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return !list.isEmpty() && listElementType(list) >= 0;
    }
    default: return false;
    }
}

// Picks the setter by the value's exact type, so a Short goes to setI16 and is not widened. Types
// without a form return -1 and write nothing.
int MHDF::setQVariant(QString name, QVariant value)
{
    switch (value.typeId()) {
    case QMetaType::Bool: return setBool(name, value.toBool());
    case QMetaType::Char: return setChar(name, value.value<char>());
    case QMetaType::UChar: return setByte(name, value.value<unsigned char>());
    case QMetaType::Short: return setI16(name, value.value<short>());
    case QMetaType::UShort: return setU16(name, value.value<unsigned short>());
    case QMetaType::Int: return setI32(name, value.toInt());
    case QMetaType::UInt: return setU32(name, value.toUInt());
    case QMetaType::LongLong: return setI64(name, value.toLongLong());
    case QMetaType::ULongLong: return setU64(name, value.toULongLong());
    case QMetaType::Float: return setFloat(name, value.toFloat());
    case QMetaType::Double: return setDouble(name, value.toDouble());
    case QMetaType::QString: return setString(name, value.toString());
    case QMetaType::QVariantList: break;
    default: return -1;
    }
    const QVariantList list = value.toList();
    // Nothing is written, and an item already stored under the name stays; this counts as success,
    // although isStorable refuses an empty list.
    if (list.isEmpty())
        return 0;
    // Binds this and the name to a setter given as a member pointer, so that writeList can call it
    // with just data and count. The reference to name holds because the call ends before this
    // method returns.
    auto with = [&](auto setter) { return [this, &name, setter](auto* d, uint64_t n) { return (this->*setter)(name, d, n); }; };
    switch (listElementType(list)) {
    case QMetaType::Int: return writeList<int>(list, with(&MHDF::setI32Buff));
    case QMetaType::UInt: return writeList<unsigned int>(list, with(&MHDF::setU32Buff));
    case QMetaType::LongLong: return writeList<long long>(list, with(&MHDF::setI64Buff));
    case QMetaType::ULongLong: return writeList<unsigned long long>(list, with(&MHDF::setU64Buff));
    case QMetaType::Double: return writeList<double>(list, with(&MHDF::setDoubleBuff));
    case QMetaType::Short: return writeList<short>(list, with(&MHDF::setI16Buff));
    case QMetaType::UShort: return writeList<unsigned short>(list, with(&MHDF::setU16Buff));
    case QMetaType::UChar: return writeList<unsigned char>(list, with(&MHDF::setByteBuff));
    default: return -1;
    }
}

namespace {

// n elements read by the getter into a temporary array and made into a list by make; an
// invalid value when they cannot be read.
template <typename T, typename Getter, typename Make>
QVariant readList(int n, Getter getter, Make make)
{
    // n comes from the file and may be more than memory allows, so a failed allocation gives an
    // invalid value instead of ending the load. The getter and make run inside the try as well,
    // since they can allocate too.
    try {
        std::vector<T> values(static_cast<size_t>(n));
        if (getter(values.data(), uint64_t(n)) != 0)
            return QVariant();
        return make(values.data(), n);
    } catch (const std::bad_alloc&) {
        return QVariant();
    }
}

} // namespace

// def serves a text or a single value that cannot be read; an item of no known type or one without
// elements gives an invalid value instead.
QVariant MHDF::getQVariant(QString name, QVariant def)
{
    const int t = type(name);
    if (t == 10)
        return getString(name, def.toString());
    if (t < 0 || t > 9)
        return QVariant();
    // A dataset without elements holds no value to give.
    if (mFile.elementCount(path(name)) <= 0)
        return QVariant();
    const int n = length(name);
    // The empty dataset is dealt with above, so this is a single element. A list saved with one
    // element therefore comes back as a plain value: a list of just 7 reads as 7.
    if (n < 2) {
        switch (t) {
        // Codes 0 to 3 widen to int, so a value read from them has the type Int, and a later save
        // stores it through setI32.
        case 0: return int(getChar(name, def.value<char>()));
        case 1: return int(getByte(name, def.value<unsigned char>()));
        case 2: return int(getI16(name, def.value<short>()));
        case 3: return int(getU16(name, def.value<unsigned short>()));
        case 4: return getI32(name, def.value<int>());
        case 5: return getU32(name, def.value<unsigned int>());
        case 6: return getI64(name, def.value<long long>());
        case 7: return getU64(name, def.value<unsigned long long>());
        case 8: return getFloat(name, def.value<float>());
        default: return getDouble(name, def.value<double>());
        }
    }
    auto get = [&](auto getter) { return [this, &name, getter](auto* d, uint64_t c) { return (this->*getter)(name, d, c); }; };
    // Bytes and 16-bit values become ints, wider ones keep their type.
    auto list = [this](auto* v, int c) { return fromArray(v, c); };
    switch (t) {
    case 0: {
        // Signed bytes keep their sign (read as unsigned, -5 came back as 0).
        const std::string p = path(name);
        // p already holds the prefix, because this call goes to mFile itself and not through a
        // getter that adds it.
        return readList<signed char>(n, [this, &p](signed char* d, uint64_t c) { return mFile.getCharBuff(p, d, c); },
                                     list);
    }
    case 1: return readList<unsigned char>(n, get(&MHDF::getByteBuff), list);
    case 2: return readList<short>(n, get(&MHDF::getI16Buff), list);
    case 3: return readList<unsigned short>(n, get(&MHDF::getU16Buff), list);
    case 4: return readList<int>(n, get(&MHDF::getI32Buff), list);
    case 5: return readList<unsigned int>(n, get(&MHDF::getU32Buff), list);
    case 6: return readList<long long>(n, get(&MHDF::getI64Buff), list);
    case 7: return readList<unsigned long long>(n, get(&MHDF::getU64Buff), list);
    case 8: {
        // Never written by setQVariant; read as doubles, the list type that keeps every value.
        const std::string p = path(name);
        return readList<double>(n, [this, &p](double* d, uint64_t c) {
            // Read as floats, then widened one by one; the conversion to double is exact. On an
            // error code the loop does not run and readList drops the array.
            std::vector<float> values(c);
            const int rc = mFile.getFloatBuff(p, values.data(), c);
            for (uint64_t i = 0; rc == 0 && i < c; ++i)
                d[i] = values[i];
            return rc;
        }, list);
    }
    // Code 9 is the one left, as the range was tested at the top.
    default: return readList<double>(n, get(&MHDF::getDoubleBuff), list);
    }
}

} // namespace PluginAssaykit
