// The processing library's HDF5 wrapper with Qt types: item names are QStrings put behind a
// path prefix (a plain concatenation: the prefix /f1/ and the name Width address /f1/Width),
// and whole QVariants are written with a dataset type chosen from the value and read back
// with a QVariant type chosen from the dataset.
//
// Results are those of HDF: 0 or a negative status for setters, the default for scalar
// getters that cannot read, -3 (size) or -1 (read) for the array getters. One object opens
// one file and is used by one thread at a time; the destructor closes the file.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>

#include "hdf.h"

#include <H5Epublic.h>

namespace PluginAssaykit {

// HDF5 prints its error stack for every refused call (a missing item asked for, a file that
// is not HDF5); the results say all a caller needs, so the printing is off while a file is
// read or written and back as it was afterwards.
class QuietHdf5
{
public:
    QuietHdf5()
    {
        if (H5Eget_auto2(H5E_DEFAULT, &mFunc, &mData) < 0)
            mFunc = nullptr, mData = nullptr;
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, mFunc, mData); }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

private:
    H5E_auto2_t mFunc = nullptr;
    void* mData = nullptr;
};

// A list of count values, one QVariant each: types narrower than int as int, the others as
// they are.
template <typename T>
QVariant variantList(const T* values, int count)
{
    QVariantList list;
    list.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) {
        if constexpr (sizeof(T) < sizeof(int))
            list.append(QVariant(int(values[i])));
        else
            list.append(QVariant::fromValue(values[i]));
    }
    return QVariant(list);
}

class MHDF
{
public:
    MHDF() = default;
    MHDF(const MHDF&) = delete;
    MHDF& operator=(const MHDF&) = delete;
    virtual ~MHDF();

    // overwrite: HDF::OVERWRITE writes a new file that replaces the old one at commit() (the
    // old one stays without it), HDF::READWRITE opens an existing one (a missing one is
    // created). 0 or -1.
    int open(QString path, bool overwrite, unsigned char compression);
    // Opens an existing file for reading only (a load): nothing of it is written. 0 or -1.
    int openReading(QString path);
    // 0, or -1 with the reason in lastError(): see HDF::commit().
    int commit() { return mFile.commit() == 0 ? 0 : -1; }
    QString lastError() const { return QString::fromStdString(mFile.lastError()); }

    virtual void setPathPrefix(QString prefix);
    virtual bool exists(QString name);
    // 0-9 the element types (signed 8-bit ... 64-bit float), 10 string, 11 anything else.
    virtual int type(QString name);
    virtual int length(QString name);
    virtual QList<QString> subItems(QString name);
    virtual int remove(QString name);

    virtual int setFloat(QString name, float value);
    virtual int setDouble(QString name, double value);
    virtual int setChar(QString name, char value);
    virtual int setByte(QString name, unsigned char value);
    virtual int setI16(QString name, short value);
    virtual int setU16(QString name, unsigned short value);
    virtual int setI32(QString name, int value);
    virtual int setU32(QString name, unsigned int value);
    virtual int setI64(QString name, long long value);
    virtual int setU64(QString name, unsigned long long value);
    virtual int setBool(QString name, bool value);
    virtual int setString(QString name, QString text);
    virtual int setByteBuff(QString name, const unsigned char* data, uint64_t count);
    virtual int setDoubleBuff(QString name, const double* data, uint64_t count);
    virtual int setI16Buff(QString name, const short* data, uint64_t count);
    virtual int setU16Buff(QString name, const unsigned short* data, uint64_t count);
    virtual int setI32Buff(QString name, const int* data, uint64_t count);
    virtual int setU32Buff(QString name, const unsigned int* data, uint64_t count);
    virtual int setI64Buff(QString name, const long long* data, uint64_t count);
    virtual int setU64Buff(QString name, const unsigned long long* data, uint64_t count);

    virtual float getFloat(QString name, float def);
    virtual double getDouble(QString name, double def);
    virtual char getChar(QString name, char def);
    virtual unsigned char getByte(QString name, unsigned char def);
    virtual short getI16(QString name, short def);
    virtual unsigned short getU16(QString name, unsigned short def);
    virtual int getI32(QString name, int def);
    virtual unsigned int getU32(QString name, unsigned int def);
    virtual long long getI64(QString name, long long def);
    virtual unsigned long long getU64(QString name, unsigned long long def);
    virtual bool getBool(QString name, bool def);
    virtual QString getString(QString name, QString def);
    virtual int getByteBuff(QString name, unsigned char* data, uint64_t count);
    virtual int getDoubleBuff(QString name, double* data, uint64_t count);
    virtual int getI16Buff(QString name, short* data, uint64_t count);
    virtual int getU16Buff(QString name, unsigned short* data, uint64_t count);
    virtual int getI32Buff(QString name, int* data, uint64_t count);
    virtual int getU32Buff(QString name, unsigned int* data, uint64_t count);
    virtual int getI64Buff(QString name, long long* data, uint64_t count);
    virtual int getU64Buff(QString name, unsigned long long* data, uint64_t count);

    // Scalars, texts and non-empty lists (by their first element's type: int, unsigned int,
    // long long, unsigned long long, double, short, unsigned short, unsigned char); an empty
    // list writes nothing and gives 0, any other value nothing and -1.
    virtual int setQVariant(QString name, QVariant value);
    // One value for a dataset of fewer than 2 elements (small integers as int), a list for
    // more (32-bit floats as doubles); an invalid QVariant for a missing item, a dataset
    // without elements or one whose elements cannot be read.
    virtual QVariant getQVariant(QString name, QVariant def);

    // Whether setQVariant writes a dataset for the value.
    static bool isStorable(const QVariant& value);

    // A list of count values (short, unsigned short and int as int). Instantiated for short,
    // unsigned short, int, unsigned int and double.
    template <typename T>
    QVariant fromArray(const T* values, int count);

private:
    std::string path(const QString& name) const { return (mPrefix + name).toUtf8().toStdString(); }

    HDF mFile;
    QString mPrefix = QStringLiteral("/");
};

} // namespace PluginAssaykit
