// TDI image and beam-hardening files of any shape a valid HDF5 file can take: the input chooses
// for "/Frame_0" and for each of up to four "/BH_TDI/BH_n" groups the Width and Height values,
// and for every array item (Data, row times) its form (none, doubles, unsigned integers or a
// text) and element count, and whether "/BH" or "/Version" exist. The loaders must refuse what
// does not fit: a loaded image or mask holds exactly width x height values and one time per
// row, and the correction of a loaded image with the loaded masks stays within the buffers.
#include <H5Epublic.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "hdf.h"
#include "tdimgr.h"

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

// A small size, now and then one far beyond any buffer.
uint32_t size(Input& in)
{
    const uint8_t b = in.byte();
    return b == 255 ? 0xffffffffu : b == 254 ? 0x10000u : uint32_t(b % 12);
}

void putArray(HDF& hdf, Input& in, const std::string& path, uint64_t expected)
{
    const uint8_t form = in.byte() % 4;
    const uint8_t delta = in.byte() % 3; // the expected count, one less or one more
    uint64_t count = expected + (delta == 2 ? 1 : 0);
    if (delta == 1 && count > 0)
        --count;
    if (count > 4096)
        count = 4096;
    if (form == 1) {
        std::vector<double> values(count);
        for (double& v : values)
            v = double(in.byte()) - 8.0;
        hdf.setDoubleBuff(path, values.data(), values.size());
    } else if (form == 2) {
        std::vector<unsigned> values(count, in.byte());
        hdf.setU32Buff(path, values.data(), values.size());
    } else if (form == 3) {
        hdf.setString(path, "text");
    }
}

void putImage(HDF& hdf, Input& in, const std::string& base, const char* timesA, const char* timesB)
{
    const uint32_t w = size(in), h = size(in);
    if (in.byte() & 1)
        hdf.setU32(base + "Width", w);
    else
        hdf.setDouble(base + "Width", w);
    hdf.setU32(base + "Height", h);
    putArray(hdf, in, base + "Data", uint64_t(w) * h);
    putArray(hdf, in, base + timesA, h);
    putArray(hdf, in, base + timesB, h);
}

void checkImage(const PluginAssaykit::TDIImage& image)
{
    check(image.data.size == uint64_t(image.width) * image.height);
    check(image.startTimes.size >= image.height && image.acqTimes.size >= image.height);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Input in(data, length);
    const std::string path = fuzzscratch::dir("tdi_image_load") + "/in.h5";
    {
        HDF hdf;
        if (hdf.open(path, HDF::OVERWRITE, 0) != 0)
            return 0;
        const uint8_t flags = in.byte();
        if (flags & 1)
            hdf.setDouble("/Version", 1.0);
        if (flags & 2)
            hdf.setDouble("/BH/Other", 1.0);
        if (flags & 4)
            putImage(hdf, in, "/Frame_0/", "RowAcqTimes", "RowStartTimes");
        const int masks = (flags >> 3) % 5;
        for (int i = 0; i < masks && in.more(); ++i) {
            const std::string base = "/BH_TDI/BH_" + std::to_string(i) + "/";
            putImage(hdf, in, base, "AcqTimes", "StartTimes");
            hdf.setDouble(base + "Thickness", double(i));
            if (in.byte() & 1)
                hdf.setByte(base + "Processed", in.byte() & 1);
        }
        // An overwrite replaces the old file only when committed.
        check(hdf.commit() == 0);
    }
    PluginAssaykit::TdiMgr mgr(nullptr, nullptr, nullptr);
    if (mgr.loadMeasImage(path.c_str()))
        checkImage(mgr.measImage);
    mgr.loadBH(path.c_str());
    for (const PluginAssaykit::TDIImage* mask : mgr.masks)
        checkImage(*mask);
    mgr.applyBH(0);
    if (!mgr.masks.isEmpty())
        check(mgr.bhImage.data.size == mgr.measImage.data.size);
    return 0;
}
