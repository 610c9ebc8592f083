/*
 * Reads frames by position from a binary file whose records all have one size. open() resets the
 * object, measures the file, takes the record layout from the header and then lets the side file
 * replace the size and set the times. loadFrame() computes a record's place from the header's
 * layout and copies its pixel bytes. Failures return a negative code and leave their text for
 * lastError().
 */
#include "bmffile.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

const uint64_t kElementSize[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

// Built byte by byte, so the host's byte order and the alignment of the address do not matter: 00
// 01 00 00 gives 256.
uint32_t u32At(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

BMFFile::~BMFFile()
{
    close();
}

int BMFFile::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    lastErrorText = formatTextV(format, args);
    va_end(args);
    return code;
}

void BMFFile::close()
{
    // Only the stream and the flag go; sizes, times and metadata stay readable until the next
    // open().
    if (file)
        std::fclose(file);
    file = nullptr;
    opened = false;
}

int BMFFile::open(const char* path)
{
    // Nothing of an earlier file may describe this one.
    close();
    meta.clear();
    width = height = prefixSize = 0;
    type = 0;
    frameCount = 0;
    frameBytes = 0;
    fileSize = 0;
    acqTimeValue = startTime = 0;
    if (!path)
        return logError(-1, "Filename cannot be NULL");
    file = std::fopen(path, "rb");
    if (!file)
        return logError(-2, "Cannot open file.");
    // The size must be known before loadHeader(), which derives the frame count from it. A failed
    // ftell() counts as 0, which is refused there as too short.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        fileSize = end > 0 ? size_t(end) : 0;
    }
    if (loadHeader(file) != 0) {
        close();
        return logError(-2, "Invalid file header.");
    }
    // "a.bmf" looks for "a.bmf.info". The side file is optional, and it is read after the header
    // so that its Width and Height win.
    const std::string info = std::string(path) + ".info";
    struct stat st;
    if (stat(info.c_str(), &st) == 0)
        loadMetaData(info.c_str());
    opened = true;
    return 0;
}

int BMFFile::loadHeader(FILE* stream)
{
    uint8_t header[13];
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0 || fileSize < 13 || std::fread(header, 1, 13, stream) != 13)
        return -2;
    width = u32At(header);
    height = u32At(header + 4);
    prefixSize = u32At(header + 8);
    type = header[12];
    if (type >= 12)
        return -2;
    const uint64_t record = uint64_t(prefixSize) + uint64_t(width) * height * kElementSize[type];
    if (record == 0)
        return -2;
    // The division drops an incomplete last record: 256 x 256 elements of 2 bytes without a prefix
    // make 131072 bytes, so a file of 262157 bytes holds 2 frames.
    frameCount = size_t((fileSize - 13) / record);
    frameBytes = record - prefixSize;
    return 0;
}

int BMFFile::loadMetaData(const char* path)
{
    FILE* in = path ? std::fopen(path, "r") : nullptr;
    if (!in)
        return logError(-2, "Cannot open info file.");
    std::vector<char> line(131072);
    std::vector<char> name(131072), value(131072);
    while (std::fgets(line.data(), int(line.size()), in)) {
        size_t n = std::strlen(line.data());
        if (n >= 131070) {
            // A line this long is no item: drop it with the rest of it.
            while (n >= 131070 && line[n - 1] != '\n' && std::fgets(line.data(), int(line.size()), in))
                n = std::strlen(line.data());
            continue;
        }
        if (n < 3)
            continue;
        // A line with '[' first and 'r' third ends the items; nothing after it is read.
        if (line[0] == '[' && line[2] == 'r')
            break;
        if (std::sscanf(line.data(), "%131071[^:]:%131071[^:]", name.data(), value.data()) == 2)
            meta[name.data()] = value.data();
    }
    std::fclose(in);
    // Only the public size changes here. frameBytes and frameCount keep the header's layout, which
    // loadFrame() needs to find the records.
    auto it = meta.find("Width");
    if (it != meta.end())
        width = uint32_t(toNumDef(trim(it->second, " "), 256));
    it = meta.find("Height");
    if (it != meta.end())
        height = uint32_t(toNumDef(trim(it->second, " "), 256));
    it = meta.find("Acq time");
    if (it != meta.end())
        acqTimeValue = toNumDef(trim(it->second, " "), 0.0);
    it = meta.find("Start time");
    if (it != meta.end())
        startTime = toNumDef(trim(it->second, " "), 0.0);
    return 0;
}

int BMFFile::loadFrame(size_t index, short* buffer, size_t size, double* startTimeOut, double* acqTimeOut)
{
    if (!file)
        return logError(-2, "File not open.");
    const uint64_t n = uint64_t(width) * height * kElementSize[type];
    // A side-file size beyond the header's frames would read across into the next frame.
    if (2 * uint64_t(size) < n || !buffer || n > frameBytes)
        return logError(-1, "Invalid frame dimensions.");
    if (index >= frameCount)
        return logError(-1, "Frame %zu is not in the file (%zu frames).", index, frameCount);
    // Frames lie where the header's size puts them.
    const uint64_t offset = 13 + uint64_t(prefixSize) + (frameBytes + prefixSize) * index;
    if (std::fseek(file, long(offset), SEEK_SET) != 0)
        return logError(-2, "Cannot read frame %zu.", index);
    char* to = reinterpret_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        const size_t piece = size_t(std::min<uint64_t>(4096, n - done));
        // A short read can leave earlier pieces in the buffer, but the output times are still
        // untouched.
        if (std::fread(to + done, 1, piece, file) != piece)
            return logError(-2, "Cannot read frame %zu.", index);
        done += piece;
    }
    if (startTimeOut)
        *startTimeOut = double(index) * acqTimeValue + startTime;
    if (acqTimeOut)
        *acqTimeOut = acqTimeValue;
    return 0;
}

int BMFFile::loadFrame(size_t index, short* buffer, size_t size, double* startTimeOut, double* acqTimeOut,
                       std::map<std::string, std::string>& metaData)
{
    const int rc = loadFrame(index, buffer, size, startTimeOut, acqTimeOut);
    if (rc != 0)
        return rc;
    // Reached only after a good load; entries of other names already in the caller's map stay.
    for (const auto& [key, value] : meta)
        metaData[key] = value;
    return 0;
}
