// Frame files with their descriptor and index come from disk: the input is split into a
// descriptor, an index and the data (two 16-bit lengths first; a length of 0xFFFF leaves
// that companion out). Every frame the reader gives must be whole (width x height elements of
// a readable type) with metadata items no larger than they claim, and must save and load
// back with the same pixels; every refusal must be one of the reader's codes.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzzscratch.h"
#include "mpxframefile.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool knownCode(int rc)
{
    return rc == 0 || rc == -1 || rc == -1005 || rc == -1010 || rc == -1011 || rc == -1013 || rc == -1014 ||
           rc == -1015 || rc == -1018;
}

uint64_t pixelSize(_DataType type)
{
    switch (type) {
    case DT_I16: return 2;
    case DT_U32: return 4;
    case DT_U64:
    case DT_DOUBLE: return 8;
    default: return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const std::string& dir = fuzzscratch::dir("proc_framefile");
    const std::string path = dir + "/in.zmf", copy = dir + "/copy.zmf";
    const size_t descLength = data[0] | data[1] << 8, indexLength = data[2] | data[3] << 8;
    size_t at = 4;
    auto part = [&](size_t length, const std::string& name) {
        unlink(name.c_str());
        if (length == 0xFFFF)
            return;
        length = std::min(length, size - at);
        fuzzscratch::writeFile(name, data + at, length);
        at += length;
    };
    part(descLength, path + ".dsc");
    part(indexLength, path + ".idx");
    fuzzscratch::writeFile(path, data + at, size - at);

    ZmfFile file;
    check(file.open(path.c_str()) == 0);
    const unsigned frames = unsigned(std::min<uint64_t>(file.frameCount(), 6));
    for (unsigned k = 0; k <= frames; ++k) {
        Buffer<unsigned char> pixels;
        _DataType type = DT_UNKNOWN;
        unsigned width = 0, height = 0;
        FrameMetaDataMap meta;
        const int rc = file.loadFrame(k, pixels, type, width, height, meta);
        check(knownCode(rc));
        for (const auto& [name, item] : meta) {
            check(name == item->name());
            check(item->type() < DT_UNKNOWN);
            check(item->size() == 0 || item->data() != nullptr);
        }
        if (rc == 0) {
            check(pixelSize(type) != 0);
            check(pixels.size == uint64_t(width) * height * pixelSize(type));
            unlink(copy.c_str());
            unlink((copy + ".dsc").c_str());
            unlink((copy + ".idx").c_str());
            check(MpxFrameFile::save(copy.c_str(), pixels.data, type, 0, width, height, meta) == 0);
            Buffer<unsigned char> back;
            _DataType type2 = DT_UNKNOWN;
            unsigned w2 = 0, h2 = 0;
            FrameMetaDataMap meta2;
            const int again = MpxFrameFile::load(copy.c_str(), 0, back, type2, w2, h2, meta2);
            check(again == 0);
            check(type2 == type && w2 == width && h2 == height && back.size == pixels.size);
            check(back.size == 0 || std::memcmp(back.data, pixels.data, back.size) == 0);
            clearMetaData(meta2);
        }
        clearMetaData(meta);
        Buffer<double> doubles;
        unsigned w = 0, h = 0;
        FrameMetaDataMap meta3;
        check(knownCode(file.loadFrameDouble(k, doubles, w, h, meta3)));
        clearMetaData(meta3);
    }
    return 0;
}
