// Small helpers shared by the Timepix3 tests: a private scratch folder, file contents, and a
// packet encoder written from the bit layout (not from the decoder under test).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zv/ITpx3Pixels.h"

namespace tpx3test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_tpx3_XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        dir = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    const std::string text = readText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline zv::_RawTpx3Pixel rawEvent(uint32_t index, uint64_t toa, uint32_t ftoa, uint32_t tot, uint32_t overflow = 0)
{
    zv::_RawTpx3Pixel r{};
    r.index = index;
    r.toa = toa;
    r.overflow = overflow;
    r.ftoa = ftoa;
    r.tot = tot;
    return r;
}

// The 6 bytes of a pixel packet, most significant first: header 0xB, double column (7 bits),
// super pixel (6), pixel (3), ToA code (14), ToT code (10), FToA (4). Column = 2 x double
// column + pixel bit 2; row = 4 x super pixel + pixel bits 0-1.
inline std::vector<uint8_t> pixelPacket(uint32_t column, uint32_t row, uint32_t toaCode, uint32_t totCode,
                                        uint32_t ftoa, uint32_t header = 0xB)
{
    const uint64_t dcol = column / 2;
    const uint64_t spix = row / 4;
    const uint64_t pix = (column & 1) << 2 | (row & 3);
    const uint64_t w = uint64_t(header) << 44 | dcol << 37 | spix << 31 | pix << 28 | uint64_t(toaCode & 0x3FFF) << 14 |
                       uint64_t(totCode & 0x3FF) << 4 | (ftoa & 0xF);
    std::vector<uint8_t> b(6);
    for (int i = 0; i < 6; ++i)
        b[i] = uint8_t(w >> (8 * (5 - i)));
    return b;
}

inline uint32_t grayCode(uint32_t value)
{
    return value ^ (value >> 1);
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

} // namespace tpx3test
