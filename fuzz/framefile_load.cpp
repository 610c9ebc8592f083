// Frame files come from disk in sets of three (data, ".dsc" descriptor, ".idx" index),
// written by other runs or other programs. The input is split into the three files:
//
//   bytes 0-1  descriptor length (little-endian; 0 = no descriptor file)
//   bytes 2-3  index length (0 = no index file)
//   then the descriptor, the index, and the rest is the data file.
//
// Every frame the set offers is loaded: a load either fails with one of the reader's codes
// or hands back a buffer of exactly width x height elements of a readable type, and the
// frame count and validity queries agree with it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/mpxframefile.h"
#include "fuzzscratch.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace {

void put(const std::string& path, const uint8_t* data, size_t size, bool present)
{
    if (!present) {
        unlink(path.c_str());
        return;
    }
    fuzzscratch::writeFile(path, data, size);
}

// Frames the descriptor claims above this many pixels, or items above this many elements,
// are skipped: the reader would honestly allocate them (they stay below 4 GiB), and the
// fuzzer is here for the parsing, not for page faults. The refusals at 4 GiB are unit tests.
constexpr uint64_t kLargest = uint64_t(1) << 20;

// A number after any of the markers that the descriptor reader takes as a size or count.
bool claimsTooMuch(const std::string& text)
{
    for (const char* marker : {"width=", "height=", "["}) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            size_t i = at + std::strlen(marker);
            while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-'))
                ++i;
            uint64_t value = 0;
            for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
                value = value * 10 + uint64_t(text[i] - '0');
                if (value > kLargest)
                    return true;
            }
        }
    }
    return false;
}

uint32_t readSize(uint32_t type)
{
    switch (type) {
    case DT_I16: return 2;
    case DT_U32: case DT_FLOAT: return 4;
    case DT_U64: case DT_DOUBLE: return 8;
    default: return 0;
    }
}

bool knownCode(int rc)
{
    switch (rc) {
    case -1:
    case ZV_ERR_INVALID_ARG:
    case ZV_ERR_OPEN_FILE:
    case ZV_ERR_READ_FILE:
    case ZV_ERR_FILE_FORMAT:
    case ZV_ERR_SEEK_FILE:
    case ZV_ERR_NO_MEMORY:
    case ZV_ERR_BAD_BIN_SETTINGS:
    case ZV_ERR_OPERATION_FAILED:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t descLength = size >= 2 ? size_t(data[0]) | size_t(data[1]) << 8 : 0;
    size_t indexLength = size >= 4 ? size_t(data[2]) | size_t(data[3]) << 8 : 0;
    const size_t head = size < 4 ? size : 4;
    descLength = std::min(descLength, size - head);
    indexLength = std::min(indexLength, size - head - descLength);
    const uint8_t* desc = data + head;
    const uint8_t* index = desc + descLength;
    const uint8_t* frame = index + indexLength;
    const size_t frameLength = size - head - descLength - indexLength;

    const std::string path = fuzzscratch::dir("framefile") + "/f.zmf";
    put(path, frame, frameLength, true);
    put(path + ".dsc", desc, descLength, descLength > 0);
    put(path + ".idx", index, indexLength, indexLength > 0);

    uint32_t count = 0;
    const int countRc = zv::MpxFrameFile::getFrameCount(path.c_str(), &count);
    const bool valid = zv::MpxFrameFile::isValidFrameFile(path.c_str());
    if (countRc != 0 && valid)
        std::abort();

    bool tooMuch = claimsTooMuch(std::string(reinterpret_cast<const char*>(desc), descLength));
    if (descLength == 0 && indexLength == 0) {
        uint32_t format = 0, type = 0, width = 0, height = 0;
        if (zv::MpxFrameFile::guessFileType(path.c_str(), &format, &type, &width, &height, true) == 0)
            tooMuch = uint64_t(width) * height > kLargest;
    }
    if (tooMuch)
        return 0;

    const uint32_t frames = countRc == 0 ? std::min<uint32_t>(count, 3) + 1 : 1;
    for (uint32_t i = 0; i < frames; ++i) {
        Buffer<uint8_t> buffer;
        uint32_t type = 0, width = 0, height = 0;
        zv::MpxFrameFile::MetaDataMap items;
        const int rc = zv::MpxFrameFile::load(path.c_str(), i, buffer, &type, &width, &height, items);
        for (auto& entry : items) {
            if (!entry.second || entry.first != entry.second->name())
                std::abort();
            delete entry.second;
        }
        if (rc != 0) {
            if (!knownCode(rc))
                std::abort();
            continue;
        }
        if (readSize(type) == 0 || buffer.size != uint64_t(width) * height * readSize(type))
            std::abort();
        if (countRc == 0 && i >= count)
            std::abort();
    }
    return 0;
}
