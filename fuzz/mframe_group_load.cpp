// Measurement-frame groups of any shape a valid HDF5 file can give them: the input chooses,
// per group, which of Width, Height, Name, the times and Data are there, their element types
// and lengths (sizes negative, 0, small or huge), and metadata items of any type, length or
// kind (a subgroup); or, with its first byte odd, the raw bytes are the file. Loading must
// either refuse and leave the frame as it was or give width x height values, statistics that
// can be asked for, and a frame that saves and loads back the same.
#include <H5Epublic.h>

#include <QString>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "hdf.h"
#include "mframe.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    uint8_t byte() { return p < end ? *p++ : 0; }
    bool more() const { return p < end; }

private:
    const uint8_t* p;
    const uint8_t* end;
};

hid_t memType(int code)
{
    const hid_t types[] = {H5T_NATIVE_SCHAR, H5T_NATIVE_UCHAR,  H5T_NATIVE_SHORT, H5T_NATIVE_USHORT,
                           H5T_NATIVE_INT,   H5T_NATIVE_UINT,   H5T_NATIVE_LLONG, H5T_NATIVE_ULLONG,
                           H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE};
    return types[code];
}

const size_t kSize[10] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// Sizes whose products stay small, and ones whose every product passes the int range.
const int kSmall[] = {-7, -1, 0, 1, 2, 3, 5, 16};
const int kHuge[] = {46341, 65536, 1 << 30, INT_MAX, INT_MIN};

// A number array of a chosen type and length (suggested when asked), a text, a matrix or a
// group at path. With small, only the lowest byte of each element is taken from the input,
// so that a size stays below 256: a size in the int range is allocated as it says.
void writeItem(HDF& hdf, Input& in, const std::string& path, uint64_t suggested, bool small = false)
{
    const uint8_t kind = in.byte();
    const int code = kind % 13;
    if (code == 10) {
        std::string text;
        for (uint8_t n = in.byte() % 6; n > 0; --n)
            text.push_back(char('0' + in.byte() % 40));
        hdf.setString(path, text);
        return;
    }
    if (code == 11) {
        hdf.setI32(path + "/inner", 1);
        return;
    }
    if (code == 12) {
        const int values[6] = {in.byte(), in.byte(), in.byte(), in.byte(), in.byte(), in.byte()};
        hdf.setCompressMatrixAppend(path, values, 2, 3, H5T_NATIVE_INT, true);
        return;
    }
    const uint8_t shape = in.byte();
    const uint64_t count = (shape & 0x80) ? suggested : shape % 5;
    std::vector<uint8_t> bytes(count * kSize[code] + 8);
    for (size_t i = 0; i < bytes.size() && i < 64; ++i)
        bytes[i] = small && i % kSize[code] != 0 ? 0 : in.byte();
    hdf.setCompressionLevel(shape & 0x40 ? 3 : 0);
    if (count == 1 && (shape & 0x20)) {
        int32_t v;
        std::memcpy(&v, bytes.data(), 4);
        hdf.setI32(path, small ? int32_t(bytes[0]) : v);
    } else {
        hdf.setCompressDataSet(path, bytes.data(), count, memType(code));
    }
}

std::vector<double> valuesOf(PluginAssaykit::MFrame& f)
{
    const double* d = f.data();
    return d ? std::vector<double>(d, d + f.size()) : std::vector<double>();
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string path = fuzzscratch::dir("mframe_group") + "/in.h5";
    const std::string copy = fuzzscratch::dir("mframe_group") + "/copy.h5";
    std::remove(path.c_str());
    std::remove(copy.c_str());
    Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string group = (mode & 2) ? "/f/" : "/";
    if (mode & 1) {
        fuzzscratch::writeFile(path, data + 1, size ? size - 1 : 0);
    } else {
        HDF hdf;
        check(hdf.open(path, HDF::OVERWRITE, 0) == 0);
        const uint8_t present = in.byte();
        const uint8_t sizes = in.byte();
        const bool huge = sizes & 0x80;
        const int w = huge ? kHuge[sizes % 5] : kSmall[sizes % 8];
        const int h = huge ? kHuge[(sizes >> 3) % 5] : kSmall[(sizes >> 3) % 8];
        const uint64_t values = w > 0 && h > 0 && !huge ? uint64_t(w) * uint64_t(h) : 1;
        const char* const items[] = {"Width", "Height", "AcqTime", "StartTime", "Name", "Data", "_Type"};
        for (int k = 0; k < 7; ++k) {
            if (!(present & (1 << k)))
                continue;
            const std::string item = group + items[k];
            // Huge sizes stay whole numbers: beside a small size of another type they would
            // ask for a frame of gigabytes that the load rightly allocates.
            if ((in.byte() & 1) && !(huge && k < 2))
                writeItem(hdf, in, item, k == 5 ? values : 1, k < 2);
            else if (k == 0)
                hdf.setI32(item, w);
            else if (k == 1)
                hdf.setI32(item, h);
            else if (k == 4)
                hdf.setString(item, "frame");
            else if (k == 5) {
                std::vector<double> v(values);
                for (double& x : v)
                    x = double(int8_t(in.byte())) / 4;
                if (in.byte() & 1 && !v.empty())
                    v[0] = std::nan("");
                hdf.setCompressionLevel(3);
                hdf.setDoubleBuff(item, v.data(), v.size());
            } else
                hdf.setDouble(item, in.byte());
        }
        for (uint8_t n = present & 0x80 ? in.byte() % 6 : 0; n > 0; --n) {
            std::string name = "MetaData/m" + std::to_string(in.byte() % 8);
            writeItem(hdf, in, group + name, in.byte() % 4);
        }
        // An overwrite replaces the old file only when committed.
        check(hdf.commit() == 0);
    }

    PluginAssaykit::MFrame frame;
    check(frame.init(2, 1));
    frame.data()[0] = 1.5;
    frame.setFrameName("before");
    const std::vector<double> before = valuesOf(frame);
    const bool loaded = frame.loadFromFile(QString::fromStdString(path), 0, QString::fromStdString(group));
    if (!loaded) {
        check(frame.width() == 2 && frame.height() == 1 && frame.name() == "before");
        check(sameBits(valuesOf(frame), before));
        return 0;
    }
    check(frame.width() >= 0 && frame.height() >= 0 && (frame.width() > 0 || frame.height() > 0));
    check(int64_t(frame.width()) * frame.height() <= INT_MAX);
    check(frame.size() == 0 || frame.data() != nullptr);
    const std::vector<double> got = valuesOf(frame);
    // Every statistic can be asked for, of the whole frame and of a rectangle.
    const double lo = frame.min(), hi = frame.max();
    check(std::isnan(lo) || std::isnan(hi) || lo <= hi);
    frame.median();
    frame.median(QRect(1, 0, 3, 2));
    frame.fractileRange(0.01, 0.01, QRect());
    double bins[4];
    frame.histogram(-1, 1, 4, bins, QRect());
    check(frame.nonZeroCount() <= frame.size());
    for (const QString& name : frame.metaDataNames())
        frame.metaData(name.toUtf8().constData());

    // What loaded saves and loads back the same.
    check(frame.saveToFile(QString::fromStdString(copy), "/g/"));
    PluginAssaykit::MFrame again;
    check(again.loadFromFile(QString::fromStdString(copy), 0, "/g/"));
    check(again.width() == frame.width() && again.height() == frame.height());
    check(again.name() == frame.name());
    check(sameBits(valuesOf(again), got));
    return 0;
}
