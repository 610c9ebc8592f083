// Builds bitstream files: a leading header, tagged text fields and the bitstream field.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bitgen {

class Builder
{
public:
    // The fixed preamble that precedes the first field; none of its bytes is a tag.
    Builder& header()
    {
        const uint8_t h[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
        bytes.insert(bytes.end(), h, h + sizeof(h));
        return *this;
    }
    // A text field with a 16-bit length that counts the terminating zero.
    Builder& text(char tag, const std::string& s)
    {
        std::vector<uint8_t> body(s.begin(), s.end());
        body.push_back(0);
        return field16(tag, static_cast<uint16_t>(body.size()), body);
    }
    // A field with the given 16-bit length and body, whatever they say.
    Builder& field16(char tag, uint16_t length, const std::vector<uint8_t>& body)
    {
        bytes.push_back(static_cast<uint8_t>(tag));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.insert(bytes.end(), body.begin(), body.end());
        return *this;
    }
    // The bitstream field with a 32-bit length (the data's size unless given).
    Builder& data(const std::vector<uint8_t>& d, int64_t length = -1)
    {
        const uint32_t n = static_cast<uint32_t>(length < 0 ? d.size() : length);
        bytes.push_back('e');
        bytes.push_back(static_cast<uint8_t>(n >> 24));
        bytes.push_back(static_cast<uint8_t>(n >> 16));
        bytes.push_back(static_cast<uint8_t>(n >> 8));
        bytes.push_back(static_cast<uint8_t>(n));
        bytes.insert(bytes.end(), d.begin(), d.end());
        return *this;
    }
    Builder& raw(const std::vector<uint8_t>& d)
    {
        bytes.insert(bytes.end(), d.begin(), d.end());
        return *this;
    }

    std::vector<uint8_t> bytes;
};

// A complete file around the payload, as the FPGA tools write them.
inline std::vector<uint8_t> standardFile(const std::vector<uint8_t>& payload)
{
    return Builder()
        .header()
        .text('a', "board_top;UserID=0XFFFFFFFF")
        .text('b', "part0042")
        .text('c', "2024/05/17")
        .text('d', "13:37:00")
        .data(payload)
        .bytes;
}

// Payload bytes 0, 1, 2, ... (mod 251, so that page and block boundaries show).
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i + seed) % 251);
    return v;
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace bitgen
