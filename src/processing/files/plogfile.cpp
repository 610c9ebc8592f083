/*
 * Gives access by number to the frames of a text log that holds lists of hit pixels. Opening
 * counts the frames, from the size of the index when there is one and otherwise from the last
 * frame line, and gathers the header entries. Loading a frame takes a starting offset from the
 * index, or from a binary search over the log, then parses lines until the next bracketed one. The
 * methods share one data stream and its position, so each relies on where the stream was left or
 * moves it first. Loading needs a successful open before it.
 */
#include "plogfile.h"
#include "cnumbers.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proctext.h"

thread_local std::string PlogFile::mLastError;

namespace {

// The scan widths in loadMetaData (131071) are this value less one, leaving room for the
// terminator; change them together.
constexpr size_t kLine = 131072;

// One line (at most kLine - 1 characters) with the offset where it starts. False at the end.
bool readLine(FILE* file, std::vector<char>& line, long long* start)
{
    // Taken before the read, so at the end of the file start still moves, to the end offset.
    if (start)
        *start = ftello(file);
    return std::fgets(line.data(), int(line.size()), file) != nullptr;
}

// The frame number of a header line of at least 7 characters, or false.
bool frameNumberOf(const char* line, int* number)
{
    // The bracket test comes first, so pixel lines are dropped without a scan.
    return line[0] == '[' && std::strlen(line) >= 7 && std::sscanf(line, "[Frame %d", number) == 1;
}

} // namespace

PlogFile::~PlogFile()
{
    close();
}

int PlogFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = formatTextV(format, args);
    va_end(args);
    return code;
}

void PlogFile::close()
{
    if (indexFile)
        std::fclose(indexFile);
    if (dataFile)
        std::fclose(dataFile);
    // Nulling both lets close run again, as it does from open, its failure path and the
    // destructor.
    indexFile = nullptr;
    dataFile = nullptr;
}

int PlogFile::open(const char* path)
{
    close();
    frameCount = 0;
    dataSize = 0;
    struct stat info;
    if (!path || stat(path, &info) != 0)
        return logError(-1, "File does not exists: %s", path ? path : "");
    const std::string indexPath = std::string(path) + ".idx";
    struct stat indexInfo;
    const bool hasIndex = stat(indexPath.c_str(), &indexInfo) == 0;
    if (hasIndex) {
        FILE* probe = std::fopen(indexPath.c_str(), "rb");
        if (!probe)
            return -1;
        const bool measured = std::fseek(probe, 0, SEEK_END) == 0;
        const long long size = measured ? ftello(probe) : -1;
        std::fclose(probe);
        if (size < 0)
            return -1;
        // A record takes 8 bytes and a partial one at the end is not counted: 8004 bytes give 1000
        // frames.
        frameCount = uint64_t(size) / 8;
    }
    dataSize = int64_t(info.st_size);
    dataFile = std::fopen(path, "r");
    if (!dataFile)
        return logError(-1, "Cannot open file: %s", path);
    if (!hasIndex) {
        const int counted = frameCountInFile();
        frameCount = counted > 0 ? uint64_t(counted) : 0;
    }
    indexFile = std::fopen(indexPath.c_str(), "rb");
    if (!indexFile) {
        close();
        return logError(-1, "Cannot open index file: %s", indexPath.c_str());
    }
    // Reads from the current position, so the stream must still be at the start of the log here.
    loadMetaData(metaData);
    return 0;
}

int PlogFile::loadMetaData(std::map<std::string, std::string>& map)
{
    if (!dataFile)
        return 0;
    std::vector<char> line(kLine), name(kLine), value(kLine);
    while (readLine(dataFile, line, nullptr)) {
        size_t n = std::strlen(line.data());
        if (n >= kLine - 2) {
            // Drains the rest of an overlong line; otherwise its tail would be parsed as a line of
            // its own.
            while (n >= kLine - 2 && line[n - 1] != '\n' && readLine(dataFile, line, nullptr))
                n = std::strlen(line.data());
            continue;
        }
        if (n < 3)
            continue;
        // Matches the start of "[Frame", which ends the header. That line is consumed, so the
        // stream is left after it.
        if (line[0] == '[' && line[2] == 'r')
            break;
        // The second part runs to the next colon or the end of the text, so "Width:256" is stored
        // with its line end.
        if (std::sscanf(line.data(), "%131071[^:]:%131071[^:]", name.data(), value.data()) == 2)
            map[name.data()] = value.data();
    }
    // Without this entry the field keeps its earlier value, 256 on a new object.
    auto it = map.find("Width");
    if (it != map.end())
        width = uint64_t(toNumDef(it->second, 256));
    it = map.find("Height");
    if (it != map.end())
        height = uint64_t(toNumDef(it->second, 256));
    return 0;
}

int PlogFile::loadFrame(unsigned long index, double* pixels, unsigned long size, double* startTime, double* acqTime,
                        std::map<std::string, std::string>& map)
{
    const cnum::Scope numbers;
    if (!dataFile)
        return logError(-1, "File not opened.");
    long long offset = 0;
    if (indexFile) {
        int64_t stored = 0;
        // Index 4 reads bytes 32 to 39, the offset for the frame numbered 5.
        if (std::fseek(indexFile, long(index * 8), SEEK_SET) != 0 || std::fread(&stored, 8, 1, indexFile) != 1)
            return logError(-2, "Cannot read index");
        offset = stored;
    } else {
        offset = findFrame(dataFile, int(index + 1), dataSize);
        if (offset < 0)
            return logError(-1, "Cannot find frame in file");
    }
    if (offset > 0 && fseeko(dataFile, offset, SEEK_SET) != 0)
        return logError(-1, "Cannot read data file");
    if (offset < 0)
        return logError(-1, "Cannot read data file");
    if (offset == 0)
        std::rewind(dataFile);
    std::vector<char> line(kLine);
    int number = 0;
    double start = 0, acq = 0;
    bool found = false;
    // Frame lines with other numbers are passed over, so the offset may lie before the wanted
    // frame; from offset 0 the header is skipped the same way.
    while (readLine(dataFile, line, nullptr)) {
        if (std::strlen(line.data()) >= kLine - 2 || line[0] != '[')
            continue;
        if (std::sscanf(line.data(), "[Frame %d, %lg, %lg s]", &number, &start, &acq) == 3) {
            if (startTime)
                *startTime = start;
            if (acqTime)
                *acqTime = acq;
            if (number == int(index + 1)) {
                found = true;
                break;
            }
        }
    }
    if (!found)
        return logError(-2, "Frame %d not found in the file", int(index));
    while (readLine(dataFile, line, nullptr)) {
        const size_t n = std::strlen(line.data());
        if (n >= kLine - 2) {
            // Part of an overlong line: never a pixel.
            size_t m = n;
            while (m >= kLine - 2 && line[m - 1] != '\n' && readLine(dataFile, line, nullptr))
                m = std::strlen(line.data());
            continue;
        }
        // The next bracketed line ends the pixel list; the last frame ends with the file.
        if (line[0] == '[')
            break;
        int pixel = 0, value = 0;
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        if (std::sscanf(line.data(), "%d %d", &pixel, &value) == 2 && pixel >= 0 && (unsigned long)pixel < size)
            pixels[pixel] = double(value);
    }
    // Reached only after the frame line was found, so a failed call adds nothing to the map.
    for (const auto& [key, value] : metaData)
        map[key] = value;
    return 0;
}

// Takes the number of the last frame line as the count, which holds when frames are numbered from
// 1 without gaps. Gives -1 when no frame line is met.
int PlogFile::frameCountInFile()
{
    if (!dataFile)
        return -1;
    // Only the last 900000 bytes are scanned: a log of 1000000 bytes is read from offset 100000.
    // The first piece may be the rest of a cut line.
    if (dataSize > 900000 && fseeko(dataFile, dataSize - 900000, SEEK_SET) != 0)
        return -2;
    std::vector<char> line(kLine);
    int last = -1, number = 0;
    while (readLine(dataFile, line, nullptr))
        if (frameNumberOf(line.data(), &number))
            last = number;
    // open reads the header next and needs the stream back at the start.
    std::rewind(dataFile);
    return last;
}

// Scans from the current position, which may be inside a line; the remainder of that line normally
// fails the bracket test. With no frame line left, the number is set to -1 and the offset returned
// is no frame's.
long long PlogFile::findNextFramePosition(FILE* file, int* frameNumber)
{
    std::vector<char> line(kLine);
    long long start = ftello(file);
    int number = 0;
    while (readLine(file, line, &start))
        if (frameNumberOf(line.data(), &number) && number >= 0) {
            *frameNumber = number;
            return start;
        }
    *frameNumber = -1;
    return start;
}

// Scans forward only, so the caller must first seek to a point at or before the frame line.
long long PlogFile::findFramePosition(FILE* file, int frameNumber)
{
    std::vector<char> line(kLine);
    long long start = 0;
    int number = 0;
    while (readLine(file, line, &start))
        if (frameNumberOf(line.data(), &number) && number == frameNumber)
            return start;
    return -1;
}

// Relies on frame numbers rising through the file. Looking for 5, a middle followed by frame 8
// lowers the upper bound; if the next middle is followed by frame 4, the lower bound moves to that
// line and a forward read finds 5.
long long PlogFile::findFrame(FILE* file, int frameNumber, long long fileSize)
{
    if (!file || fileSize < 1 || frameNumber == -1)
        return frameNumber == -1 ? 0 : -1;
    long long low = 0, high = fileSize;
    int found = -1;
    for (;;) {
        // The subtraction is widened to 64 bits, so extreme frame numbers cannot overflow it.
        if (std::abs((long long)frameNumber - found) < 2) {
            // Close enough: read forward from the lower bound.
            if (fseeko(file, low, SEEK_SET) != 0)
                return -1;
            return findFramePosition(file, frameNumber);
        }
        const long long mid = low + (high - low) / 2;
        if (fseeko(file, mid, SEEK_SET) != 0)
            return -1;
        int number = -1;
        const long long position = findNextFramePosition(file, &number);
        if (number < 0) {
            // No frame line after the middle (inside the last frame's pixels): the frame, if
            // it is there, starts below.
            if (mid <= low)
                return -1;
            high = mid;
            continue;
        }
        found = number;
        if (found == frameNumber)
            return position;
        long long newLow = low, newHigh = high;
        // The upper bound drops to the middle, not to the line found, because no frame line starts
        // between them. The lower bound moves to the line found, which lies before the wanted one.
        if (found > frameNumber)
            newHigh = mid;
        else
            newLow = position;
        // Every round narrows the range; one that would not ends the search.
        if (newHigh <= newLow || (newLow == low && newHigh == high))
            return -1;
        low = newLow;
        high = newHigh;
    }
}
