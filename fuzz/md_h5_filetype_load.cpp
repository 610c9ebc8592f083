// The loader of the data manager's h5 file type: with the input's first byte odd the rest is
// the file itself (foreign or truncated bytes); otherwise the input builds a valid HDF5 file
// whose frame group /g/Frame_0 holds Width and Height of chosen types and values and a Data
// of a chosen element type and length, beside metadata items of any type. The loader must
// refuse or give width x height pixels of a frame type, the frame count must not exceed
// what it can load past, and no HDF5 object may be left open.
#include <H5Epublic.h>
#include <H5Fpublic.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "h5filetype.h"
#include "hdf.h"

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

private:
    const uint8_t* p;
    const uint8_t* end;
};

hid_t memType(int code)
{
    const hid_t types[] = {H5T_NATIVE_SCHAR, H5T_NATIVE_UCHAR,  H5T_NATIVE_SHORT, H5T_NATIVE_USHORT,
                           H5T_NATIVE_INT,   H5T_NATIVE_UINT,   H5T_NATIVE_LLONG, H5T_NATIVE_ULLONG,
                           H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE};
    return types[code % 10];
}

const size_t kSize[10] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
const uint32_t kSides[] = {0, 1, 2, 3, 7, 65536, 0xFFFFFFFFu};

void writeSize(HDF& hdf, Input& in, const std::string& path)
{
    const uint8_t how = in.byte();
    const uint32_t value = kSides[how % 7];
    switch ((how >> 3) % 4) {
    case 0: hdf.setU32(path, value); break;
    case 1: hdf.setDouble(path, double(value)); break;
    case 2: hdf.setString(path, "3"); break;
    default: break; // missing
    }
}

size_t elementSize(uint8_t frameType)
{
    switch (frameType) {
    case 2: return 2;
    case 5: return 4;
    case 7: return 8;
    case 9: return 8;
    default: return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string path = fuzzscratch::dir("md_h5_filetype") + "/in.h5";
    Input in(data, size);
    if (size && (data[0] & 1)) {
        fuzzscratch::writeFile(path, data + 1, size - 1);
    } else {
        in.byte();
        HDF hdf;
        check(hdf.open(path, HDF::OVERWRITE, 0) == 0);
        writeSize(hdf, in, "/g/Frame_0/Width");
        writeSize(hdf, in, "/g/Frame_0/Height");
        const uint8_t code = in.byte();
        const uint64_t count = in.byte() % 24;
        std::vector<uint8_t> bytes(count * kSize[code % 10] + 8);
        for (size_t i = 0; i < bytes.size() && i < 96; ++i)
            bytes[i] = in.byte();
        if (!(code & 0x80))
            hdf.setCompressDataSet("/g/Frame_0/Data", bytes.data(), count, memType(code));
        for (uint8_t n = in.byte() % 4; n > 0; --n) {
            const std::string item = "/g/Frame_0/MetaData/m" + std::to_string(n);
            const uint8_t kind = in.byte();
            if (kind % 3 == 0)
                hdf.setDouble(item, double(in.byte()));
            else if (kind % 3 == 1)
                hdf.setString(item, "text");
            else // no more elements than the bytes hold
                hdf.setCompressDataSet(item, bytes.data(), std::min<uint64_t>(kind % 5, bytes.size() / kSize[(kind >> 4) % 10]),
                                       memType(kind >> 4));
        }
        if (in.byte() & 1)
            hdf.setU32("/g/Frame_1", 5); // a member named like a frame that is none
        // An overwrite replaces the old file only when committed.
        check(hdf.commit() == 0);
    }
    PluginAssaykit::H5FrameFileType type(nullptr);
    const uint32_t frames = type.frameCountInFile((path + ":g").c_str());
    for (uint32_t index = 0; index < 3; ++index) {
        PluginAssaykit::H5FrameFileType::Loaded loaded;
        if (!PluginAssaykit::H5FrameFileType::readFrame(path + ":g", index, &loaded))
            continue;
        check(index < frames);
        const size_t element = elementSize(loaded.frameType);
        check(element != 0);
        check(loaded.width > 0 && loaded.height > 0);
        check(loaded.pixels.size() == uint64_t(loaded.width) * loaded.height * element);
    }
    // Without a data manager nothing is made, whatever the file.
    check(type.loadData((path + ":g").c_str(), 0) == nullptr);
    // Whatever the file held, nothing of it is left open: no file, group, dataset, type or
    // attribute.
    check(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) == 0);
    return 0;
}
