// HDF5 frame files of any shape that a valid HDF5 file can take: the input chooses, per frame
// group, the Width and Height items (their types and element counts), the Data item (type,
// rank, dimensions, or none) and metadata items (names, types, counts, or a subgroup). Random
// bytes as a file would only exercise libhdf5's own checks; here every file is valid HDF5 and
// the frame reader must cope with what it holds: a frame loads with exactly width x height
// elements of its type or is refused with -3/-4, metadata items never claim more bytes than
// they hold, and a frame that loads saves and loads back the same.
#include <H5Epublic.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "h5file.h"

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
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    bool more() const { return p < end; }

private:
    const uint8_t* p;
    const uint8_t* end;
};

const hid_t* memTypes()
{
    static hid_t types[10];
    types[0] = H5T_NATIVE_SCHAR;
    types[1] = H5T_NATIVE_UCHAR;
    types[2] = H5T_NATIVE_SHORT;
    types[3] = H5T_NATIVE_USHORT;
    types[4] = H5T_NATIVE_INT;
    types[5] = H5T_NATIVE_UINT;
    types[6] = H5T_NATIVE_LLONG;
    types[7] = H5T_NATIVE_ULLONG;
    types[8] = H5T_NATIVE_FLOAT;
    types[9] = H5T_NATIVE_DOUBLE;
    return types;
}

const size_t kSize[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

// Writes one item at path: a number array of a chosen type and shape, a text, or a group.
void writeItem(HDF& hdf, Input& in, const std::string& path, uint32_t suggested)
{
    const uint8_t kind = in.byte();
    const uint8_t typeCode = kind % 12;
    if (typeCode == 10) {
        std::string text;
        for (uint8_t n = in.byte() % 8; n > 0; --n)
            text.push_back(char('a' + in.byte() % 26));
        hdf.setString(path, text);
        return;
    }
    if (typeCode == 11) {
        hdf.createPathDir(path + "/x");
        hdf.setI32(path + "/x", 1);
        return;
    }
    const uint8_t shape = in.byte();
    uint64_t rows = (shape & 0x80) ? suggested : shape % 5;
    uint64_t cols = (shape & 0x40) ? (in.byte() % 4) : 0;
    if (rows > 4096)
        rows = 4096;
    const uint64_t count = cols ? rows * cols : rows;
    std::vector<uint8_t> bytes(count * kSize[typeCode] + 8);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = in.byte();
    if (cols && rows)
        hdf.setCompressMatrixAppend(path, bytes.data(), cols, rows, memTypes()[typeCode], true);
    else if (count == 1 && (shape & 0x20))
        switch (typeCode) { // one-element datasets through the scalar setters
        case 5: { uint32_t v; std::memcpy(&v, bytes.data(), 4); hdf.setU32(path, v); break; }
        case 9: { double v; std::memcpy(&v, bytes.data(), 8); hdf.setDouble(path, v); break; }
        default: hdf.setCompressDataSet(path, bytes.data(), count, memTypes()[typeCode]); break;
        }
    else
        hdf.setCompressDataSet(path, bytes.data(), count, memTypes()[typeCode]);
}

std::string itemName(Input& in)
{
    static const char* const names[] = {"Acq time", "Start time", "Width", "Data", "x", "Frame", "Frame_9", "a b"};
    std::string name = names[in.byte() % 8];
    if (in.byte() & 1)
        name.push_back(char('0' + in.byte() % 10));
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string path = fuzzscratch::dir("proc_h5file") + "/in.h5";
    const std::string copy = fuzzscratch::dir("proc_h5file") + "/copy.h5";
    Input in(data, size);
    const unsigned frames = in.byte() % 4;
    {
        HDF hdf;
        check(hdf.open(path, HDF::OVERWRITE, in.byte() % 3) == 0);
        for (unsigned f = 0; f < frames; ++f) {
            const std::string group = "/Frame_" + std::to_string(f);
            const uint32_t width = in.byte() % 9, height = in.byte() % 9;
            const uint8_t present = in.byte();
            if (present & 1)
                hdf.setU32(group + "/Width", width);
            else
                writeItem(hdf, in, group + "/Width", width);
            if (present & 2)
                hdf.setU32(group + "/Height", height);
            else
                writeItem(hdf, in, group + "/Height", height);
            if (present & 4)
                writeItem(hdf, in, group + "/Data", width * height);
            for (uint8_t n = (present >> 3) % 5; n > 0; --n)
                writeItem(hdf, in, group + "/MetaData/" + itemName(in), 1);
        }
        // An overwrite replaces the old file only when committed.
        check(hdf.commit() == 0);
    }

    H5File file;
    check(file.open(path.c_str()) == 0);
    check(file.frameCount("") == frames);
    H5File out;
    check(out.open(copy.c_str()) == 0);
    for (unsigned f = 0; f <= frames; ++f) {
        Buffer<unsigned char> pixels;
        _DataType type = DT_UNKNOWN;
        unsigned width = 0, height = 0;
        FrameMetaDataMap meta;
        const int rc = file.loadFrame("", f, pixels, type, width, height, meta);
        check(rc == 0 || rc == -3 || rc == -4);
        check(f < frames || rc == -4);
        for (const auto& [name, item] : meta) {
            check(name == item->name());
            check(item->type() <= DT_DOUBLE);
            check(item->size() % kSize[item->type()] == 0);
            check(item->size() == 0 || item->data() != nullptr);
        }
        const bool readable = type == DT_I16 || type == DT_I32 || type == DT_U32 || type == DT_U64 || type == DT_DOUBLE;
        if (rc == 0 && readable) {
            check(pixels.size == uint64_t(width) * height * kSize[type]);
            const std::vector<uint8_t> before(pixels.data, pixels.data + pixels.size);
            const size_t n = out.frameCount("");
            check(out.saveFrame("", pixels.data, type, width, height, meta) == 0);
            Buffer<unsigned char> again;
            _DataType type2 = DT_UNKNOWN;
            unsigned w2 = 0, h2 = 0;
            FrameMetaDataMap meta2;
            check(out.loadFrame("", unsigned(n), again, type2, w2, h2, meta2) == 0);
            check(type2 == type && w2 == width && h2 == height);
            check(again.size == before.size() && std::memcmp(again.data, before.data(), before.size()) == 0);
            for (const auto& [name, item] : meta) {
                if (item->type() == DT_CHAR && item->size() != 1)
                    continue; // texts end at their first zero byte
                auto it = meta2.find(name);
                check(it != meta2.end());
                check(it->second->size() == item->size());
                check(item->size() == 0 || std::memcmp(it->second->data(), item->data(), item->size()) == 0);
            }
            clearMetaData(meta2);
        }
        clearMetaData(meta);
    }
    return 0;
}
