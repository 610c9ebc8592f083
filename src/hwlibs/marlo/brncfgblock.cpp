/*
 * Turns a settings buffer into a flash block and back. Loading reads a short piece first, checks
 * the magic and the length in it, and only then trusts that length for a full read. Building fills
 * a local buffer and hands it over once serialisation has worked. Neither keeps state, and writing
 * the flash is left to the caller.
 */
#include "brncfgblock.h"

#include <cstring>

#include "strutils.h"
#include "zv/ISettings.h"

namespace HwMarlo {

namespace {

constexpr char kMagic[4] = {'B', 'S', 'T', 'G'};

} // namespace

bool isCfgBlockMagic(const unsigned char* bytes, size_t length)
{
    return bytes && length >= 4 && std::memcmp(bytes, kMagic, 4) == 0;
}

int loadCfgBlock(const CfgFlashRead& read, const std::function<std::string()>& readError,
                 zv::ISettingsBin* settings, std::string* error)
{
    // A null error is allowed here, whereas buildCfgBlock needs a valid pointer.
    auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return kCfgFlashError;
    };
    if (!settings)
        return fail("No settings to load the flash data into.");
    std::vector<unsigned char> block(kCfgHeaderRead, 0);
    int rc = read(kCfgFlashAddress, block.data(), block.size());
    if (rc != 0)
        return fail(str::format("Loading flash data failed (rc=%d, %s)", rc, readError ? readError().c_str() : ""));
    if (!isCfgBlockMagic(block.data(), block.size()))
        return fail("Invalid data in flash.");
    // Bytes 00 01 02 03 give 66051. Widening first keeps a top byte of 0x80 or more from shifting
    // into an int's sign bit.
    const uint64_t n = uint64_t(block[4]) << 24 | uint64_t(block[5]) << 16 | uint64_t(block[6]) << 8 | block[7];
    // The save never writes more; a larger length is erased or foreign flash, not a block.
    if (n > kCfgMaxPayload)
        return fail("Invalid data in flash.");
    const size_t size = size_t(n) + 8;
    // Only a payload of exactly 42 bytes fills the first read; any other size, even a smaller one,
    // is read again from the start.
    if (size != kCfgHeaderRead) {
        block.assign(size, 0);
        rc = read(kCfgFlashAddress, block.data(), size);
        if (rc != 0)
            return fail(str::format("Loading flash data failed (rc=%d)", rc));
    }
    if (settings->loadFromBinBuffer(block.data() + 8, n, false) != 0)
        return fail("Loading flash data failed");
    return 0;
}

int buildCfgBlock(zv::ISettingsBin* settings, std::vector<unsigned char>* block, std::string* error)
{
    block->clear();
    if (!settings) {
        *error = "No settings to save in flash.";
        return kCfgFlashError;
    }
    const uint64_t n = settings->byteSize(false);
    if (n > kCfgMaxPayload) {
        *error = "Cannot save configuration to flash - it is too big.";
        return kCfgFlashError;
    }
    std::vector<unsigned char> bytes(size_t(n) + 8, 0);
    std::memcpy(bytes.data(), kMagic, 4);
    // Byte 4 stays 0, because the payload limit of 0x400000 fits into the three bytes set here.
    bytes[5] = uint8_t(n >> 16);
    bytes[6] = uint8_t(n >> 8);
    bytes[7] = uint8_t(n);
    const int rc = settings->saveToBinBuffer(bytes.data() + 8, n, false);
    if (rc != 0) {
        *error = str::format("Cannot serialise the configuration (rc=%d)", rc);
        return rc;
    }
    *block = std::move(bytes);
    return 0;
}

} // namespace HwMarlo
