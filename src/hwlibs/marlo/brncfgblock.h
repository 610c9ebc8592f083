// The device configuration the network readout keeps in its serial flash: "BSTG", a 32-bit
// big-endian payload length, then the settings buffer. Building and parsing the block live
// apart from the device so that they can be driven by any flash contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv {
class ISettingsBin;
}

namespace HwMarlo {

constexpr uint32_t kCfgFlashAddress = 0x300000;
constexpr uint64_t kCfgMaxPayload = 0x400000;
constexpr size_t kCfgHeaderRead = 50;
constexpr size_t kCfgProbeRead = 51;
constexpr uint32_t kCfgSectorSize = 0x10000;
constexpr int kCfgFlashError = -1030;

// Reads length bytes of the flash at address; 0 or a negative code.
using CfgFlashRead = std::function<int(uint32_t address, unsigned char* buffer, size_t length)>;

// Whether the bytes begin with the block's magic (at least four of them).
bool isCfgBlockMagic(const unsigned char* bytes, size_t length);

// Reads the block through read and hands its payload to settings. 0, or -1030 with *error
// set ("Invalid data in flash." for a wrong magic or a length above the limit, which is not
// read). readError supplies the reader's last error text for the first read's failure.
int loadCfgBlock(const CfgFlashRead& read, const std::function<std::string()>& readError,
                 zv::ISettingsBin* settings, std::string* error);

// The block of the settings' buffer: 0; -1030 with *error when it is too big; the buffer's
// own serialisation code (with *error) when it fails, and *block stays empty.
int buildCfgBlock(zv::ISettingsBin* settings, std::vector<unsigned char>* block, std::string* error);

} // namespace HwMarlo
