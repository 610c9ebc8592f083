// Writes flat-field heap files and image records for the tests, independently of the reader:
// little-endian int32 sensor element size, int32 mask flag [+ mask record], three
// uint64-counted float32 lists v, t, e, then the image records (int32 width, int32 height,
// float32 values).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace heapfile {

struct Record {
    int32_t width = 0, height = 0;
    std::vector<float> values;
};

inline void put(std::string& out, const void* p, size_t n)
{
    // The test machines are little-endian, like the files.
    out.append(static_cast<const char*>(p), n);
}

inline void putI32(std::string& out, int32_t v) { put(out, &v, 4); }
inline void putU64(std::string& out, uint64_t v) { put(out, &v, 8); }
inline void putF32(std::string& out, float v) { put(out, &v, 4); }

inline void putRecord(std::string& out, const Record& r)
{
    putI32(out, r.width);
    putI32(out, r.height);
    for (float v : r.values)
        putF32(out, v);
}

inline void putList(std::string& out, const std::vector<float>& values)
{
    putU64(out, values.size());
    for (float v : values)
        putF32(out, v);
}

struct Heap {
    int32_t elementSize = 256;
    int32_t maskFlag = 0;
    Record mask;
    std::vector<float> v, t, e;
    std::vector<Record> images;

    std::string bytes() const
    {
        std::string out;
        putI32(out, elementSize);
        putI32(out, maskFlag);
        if (maskFlag)
            putRecord(out, mask);
        putList(out, v);
        putList(out, t);
        putList(out, e);
        for (const Record& r : images)
            putRecord(out, r);
        return out;
    }
};

// A record of the given size whose every value is value.
inline Record filled(int32_t width, int32_t height, float value)
{
    return Record{width, height, std::vector<float>(size_t(width) * height, value)};
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace heapfile
