// A measurement frame as one group of an HDF5 file: _Type "MFRAME", _Version 1, Width,
// Height, AcqTime, StartTime, Name, Data (deflate level 3) and one MetaData item per entry
// that has a dataset form. The file is opened without truncation, so a file holds frames in
// several groups beside other data.
#include <QFileInfo>

#include <algorithm>
#include <climits>

#include "mframe.h"
#include "mhdf.h"

namespace PluginAssaykit {

namespace {

constexpr unsigned char COMPRESSION_LEVEL = 3;

// The one value of a numeric item: a getter that cannot read gives its default, so two
// different defaults coming back tell an unreadable item.
bool readSize(MHDF& file, const QString& name, int& value)
{
    if (file.type(name) > 9)
        return false;
    value = file.getI32(name, -1);
    return file.getI32(name, 0) == value;
}

} // namespace

bool MFrame::saveToFile(QString path, QString group)
{
    QuietHdf5 quiet;
    MHDF file;
    if (file.open(path, HDF::READWRITE, COMPRESSION_LEVEL) != 0)
        return false;
    file.setPathPrefix(group);
    SyncHold hold(mSync);
    bool ok = file.setString("_Type", "MFRAME") == 0;
    ok = file.setI32("_Version", 1) == 0 && ok;
    ok = file.setI32("Width", mWidth) == 0 && ok;
    ok = file.setI32("Height", mHeight) == 0 && ok;
    ok = file.setDouble("AcqTime", acqTime()) == 0 && ok;
    ok = file.setDouble("StartTime", startTime()) == 0 && ok;
    ok = file.setString("Name", mName) == 0 && ok;
    const uint64_t n = usable();
    if (n > 0)
        ok = file.setDoubleBuff("Data", mValues.data, n) == 0 && ok;
    else if (file.exists("Data"))
        // No values: an earlier frame's Data must not come back with this frame.
        ok = file.remove("Data") >= 0 && ok;
    for (auto it = mMetaData.constBegin(); it != mMetaData.constEnd(); ++it) {
        // Values without a dataset form are left out on purpose, not failed writes.
        if (MHDF::isStorable(it->value))
            ok = file.setQVariant("MetaData/" + it.key(), it->value) == 0 && ok;
    }
    return ok;
}

bool MFrame::loadFromFile(QString path, int index, QString group)
{
    Q_UNUSED(index);
    QuietHdf5 quiet;
    // A load writes nothing, and makes no missing file.
    if (!QFileInfo(path).isFile())
        return false;
    MHDF file;
    if (file.openReading(path) != 0)
        return false;
    file.setPathPrefix(group);
    SyncHold hold(mSync);
    // A group without a readable size holds no frame: nothing to take, even where the frame
    // has a size of its own to fall back on (a damaged Height beside a large Width would
    // otherwise make a frame of the file's width times the frame's height).
    int w = 0, h = 0;
    if (!readSize(file, "Width", w) || !readSize(file, "Height", h))
        return false;
    if ((w < 1 && h < 1) || w < 0 || h < 0 || int64_t(w) * h > INT_MAX)
        return false;
    const double acq = file.getDouble("AcqTime", acqTime());
    const double start = file.getDouble("StartTime", startTime());
    const QString name = file.getString("Name", mName);
    if (!resize(w, h))
        return false;
    mAcqTime = acq;
    mStartTime = start;
    mName = name;
    if (mValues.size && file.getDoubleBuff("Data", mValues.data, mValues.size) != 0)
        // A Data of another length, or one that cannot be read, leaves the values 0.
        std::fill(mValues.data, mValues.data + mValues.size, 0.0);
    for (const QString& item : file.subItems("MetaData/"))
        mMetaData.insert(item, QVariantDesc(file.getQVariant("MetaData/" + item, QVariant(QString()))));
    clearStats();
    return true;
}

} // namespace PluginAssaykit
