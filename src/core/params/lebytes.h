// Little-endian fields of the parameter records, read and written byte by byte so that
// records have the same bytes on every host and unaligned fields are never dereferenced.
#pragma once

#include <cstdint>

namespace zv::le {

inline uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }

inline uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void writeU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void writeU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace zv::le
