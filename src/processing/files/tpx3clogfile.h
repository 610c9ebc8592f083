// Cluster logs (".clog") of Timepix3 clusters: a reader that appends the clusters of a log to
// a list in batches, and two writers, one for frame-based data and one for the data-driven
// stream, each frame's byte offset going to a side file named like the log with ".idx"
// appended (unsigned 64-bit little-endian offsets, one per frame).
//
// Line forms: a frame line "Frame %u (%f, %f s)" (start time, acquisition time); then one line
// per cluster of pixel groups "[%u, %u, %lg] " (x, y, value) or, with pixel times,
// "[%u, %u, %lg, %.10g] " (the time relative to the frame start, ns).
//
// Tpx3ClogFile is a template over the cluster type (a DoubleLinkedList of the pixel type with
// a next link) and the pixel type (x, y, index, value, toa). Its own createCluster and
// createPixel allocate on the heap and the receiving list owns what they made
// (releaseHeapClusters frees such a list); Tpx3ClstClogFile takes both from the pools of a
// clusterer instead. One object is used by one thread at a time; only abort may be set from
// another thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doublelinkedlist.h"
#include "cnumbers.h"
#include "fileutils.h"
#include "clogtail.h"
#include "namelock.h"
#include "replacefile.h"
#include "t3parows.h"
#include "tpx3clusterer.h"

namespace clogfmt {

constexpr size_t kLineBuffer = 131072;
// Period of the 30-bit ToA counter as the data-driven writer counts it, (2^30 - 1) x 25 ns.
constexpr double kToaPeriod = 26843545575.0;
// A time this far below the previous one means the counter wrapped.
constexpr double kWrapTolerance = 500000.0;

// Skips white space as a scanf directive does.
inline const char* skipSpace(const char* s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    return s;
}

// One pixel group "[x, y, value" or "[x, y, value, time" at s (which points at '['), read as
// sscanf with "[%d, %d, %lg" (and ", %lg") would. True when all its values were read.
inline bool scanGroup(const char* s, bool withTime, int& x, int& y, double& value, double& time)
{
    char* end = nullptr;
    if (*s++ != '[')
        return false;
    errno = 0;
    long lx = std::strtol(s, &end, 10);
    if (end == s)
        return false;
    s = end;
    if (*s++ != ',')
        return false;
    s = skipSpace(s);
    long ly = std::strtol(s, &end, 10);
    if (end == s)
        return false;
    s = end;
    if (*s++ != ',')
        return false;
    s = skipSpace(s);
    value = cnum::toDouble(s, &end);
    if (end == s)
        return false;
    s = end;
    if (withTime) {
        if (*s++ != ',')
            return false;
        s = skipSpace(s);
        time = cnum::toDouble(s, &end);
        if (end == s)
            return false;
    }
    // Values beyond int are out of any matrix anyway.
    x = (lx < -1 || lx > 0x7FFFFFFF) ? -1 : int(lx);
    y = (ly < -1 || ly > 0x7FFFFFFF) ? -1 : int(ly);
    return true;
}

// Makes each directory on the way to path (every prefix up to a '/') with mode 0700.
inline void makeDirsFor(const char* path)
{
    if (!path)
        return;
    const std::string dir = getFileDir(path);
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) == 0)
        return;
    const std::string p(path);
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
        mkdir(p.substr(0, at + 1).c_str(), 0700);
}

// The log and its index opened for one write. The first frame replaces what was at the names
// through temporaries renamed over them at the close, so a failure leaves an earlier log
// whole (its old index withdrawn first, so that a log never stands beside an index of
// another); later frames append, and a failure cuts both files back to what they held. The
// index entries wait until the log's blocks are in, so that an append killed part-way leaves
// blocks without entries, which the next append cuts off (zv::settleClogForAppend), never an
// entry of a block that is not whole.
struct LogFiles {
    FILE* log = nullptr;
    bool failed = false;

    bool open(const char* path, bool first)
    {
        if (!path)
            return false;
        const std::string logPath = path, idxPath = logPath + ".idx";
        // Another writer of this log waits until this write is in (its offsets are this one's
        // alone); held until close().
        lock = std::make_unique<zv::NameLock>(logPath);
        if (!lock->held())
            return false;
        if (first) {
            logReplace = std::make_unique<zv::ReplaceFile>(logPath);
            idxReplace = std::make_unique<zv::ReplaceFile>(idxPath);
            if (!logReplace->open())
                return false;
            log = logReplace->file();
            idx = idxReplace->open() ? idxReplace->file() : nullptr;
            return true;
        }
        // A log a stopped save left marked is completed first; one that cannot be is not
        // appended to (the frame would follow the mark).
        if (!zv::settleMarked(logPath))
            return false;
        // What a stopped append left after the last block the index knows goes first: the new
        // block follows the last whole one.
        struct stat st;
        const int64_t logSize = ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
        uint64_t entries = 0;
        int64_t settledSize = 0;
        std::string why;
        if (zv::settleClogForAppend(logPath, idxPath, -1, logSize, &entries, &settledSize, &why) != 0)
            return false;
        rollback.add(logPath);
        rollback.add(idxPath);
        log = std::fopen(path, "a");
        if (!log)
            return false;
        if (!lock->lockMadeFile()) {
            // Another writer's now: left as it is.
            std::fclose(log);
            log = nullptr;
            return false;
        }
        // A block without its entry would be cut by the next append: no index, no append.
        idx = std::fopen(idxPath.c_str(), "ab");
        if (!idx) {
            std::fclose(log);
            log = nullptr;
            rollback.restore();
            return false;
        }
        return true;
    }
    uint64_t offset()
    {
        if (std::fseek(log, 0, SEEK_END) != 0)
            return 0;
        const long at = std::ftell(log);
        return at < 0 ? 0 : uint64_t(at);
    }
    // Notes the offset of a frame block; written to the index at close().
    void index(uint64_t at) { entries.push_back(at); }
    // 0, or -1 when a write or a close failed (and nothing of this write is left).
    int close()
    {
        if (logReplace) {
            // The old index goes before the new log comes, so that its offsets never meet it.
            const bool logDone = !failed && logReplace->finish();
            const bool idxDone = idx ? writeEntries() && idxReplace->finish() : true;
            failed = !(logDone && idxDone && zv::commitLogWithIndex(*logReplace, *idxReplace));
            logReplace->abandon();
            idxReplace->abandon();
            log = idx = nullptr;
            lock.reset();
            return failed ? -1 : 0;
        }
        if (std::ferror(log))
            failed = true;
        if (std::fclose(log) != 0)
            failed = true;
        // The entries only once the blocks are in the log.
        if (!failed && !writeEntries())
            failed = true;
        if (std::fclose(idx) != 0)
            failed = true;
        log = idx = nullptr;
        if (failed)
            rollback.restore();
        lock.reset();
        return failed ? -1 : 0;
    }

private:
    // Unsigned 64-bit little-endian offsets, one per frame.
    bool writeEntries()
    {
        std::vector<unsigned char> bytes;
        bytes.reserve(entries.size() * 8);
        for (uint64_t at : entries)
            for (int i = 0; i < 8; ++i)
                bytes.push_back(static_cast<unsigned char>(at >> (8 * i)));
        return bytes.empty() || (std::fwrite(bytes.data(), 1, bytes.size(), idx) == bytes.size() && std::fflush(idx) == 0);
    }

    FILE* idx = nullptr;
    std::vector<uint64_t> entries;
    std::unique_ptr<zv::NameLock> lock;
    std::unique_ptr<zv::ReplaceFile> logReplace, idxReplace;
    zv::AppendRollback rollback;
};

} // namespace clogfmt

template <typename ClusterT, typename PixelT>
class Tpx3ClogFile {
public:
    Tpx3ClogFile() = default;
    Tpx3ClogFile(const Tpx3ClogFile&) = delete;
    Tpx3ClogFile& operator=(const Tpx3ClogFile&) = delete;

    virtual ClusterT* createCluster() { return new ClusterT(); }
    virtual PixelT* createPixel(uint32_t matrixIndex, float value, double time)
    {
        PixelT* p = new PixelT();
        p->x = uint16_t(matrixIndex % width);
        p->y = uint16_t(matrixIndex / width);
        p->index = matrixIndex;
        p->value = value;
        p->toa = time;
        return p;
    }
    virtual ~Tpx3ClogFile()
    {
        if (file)
            std::fclose(file);
    }

    // Opens the log for reading with the matrix size that turns x and y into matrix indices
    // (width must not be 0). 0; -2 when the file cannot be opened; -3 when it holds no frame
    // line or no pixel, so is no cluster log, or is a log a save stopped while it was written
    // over and that cannot be had whole (openProblem says which; nothing is read). A log
    // opened earlier by this object is closed first.
    int openFile(const char* name, size_t matrixWidth, size_t matrixHeight)
    {
        frameStart = 0;
        abort = false;
        endOfFile = false;
        unreadLines = 0;
        openProblem.clear();
        width = matrixWidth ? matrixWidth : 1;
        height = matrixHeight;
        fileSize = -1;
        position = 0;
        if (file) {
            std::fclose(file);
            file = nullptr;
        }
        if (!name)
            return -2;
        // A log a stopped save left marked is completed where this user may, else read from
        // what that save left.
        std::string from;
        if (!zv::markedReadPaths(name, &from)) {
            openProblem = tpx3::clogTornText(name);
            endOfFile = true;
            return -3;
        }
        const char* path = from.c_str();
        pixelTimes = hasPixelTimes(path);
        if (FILE* probe = std::fopen(path, "rb")) {
            if (std::fseek(probe, 0, SEEK_END) == 0)
                fileSize = std::ftell(probe);
            std::fclose(probe);
        }
        file = std::fopen(path, "r");
        if (!file)
            return -2;
        openProblem = refusal(path);
        if (!openProblem.empty()) {
            std::fclose(file);
            file = nullptr;
            endOfFile = true;
            return -3;
        }
        return 0;
    }

    // Why the log at path is no cluster log (no frame line, or no line with a pixel group of
    // either form), or empty.
    static std::string refusal(const char* path)
    {
        FILE* f = path ? std::fopen(path, "r") : nullptr;
        if (!f)
            return {};
        std::vector<char> buffer(clogfmt::kLineBuffer);
        bool frame = false, pixel = false;
        while (!(frame && pixel) && std::fgets(buffer.data(), int(buffer.size()), f)) {
            int number = 0;
            if (std::strncmp(buffer.data(), "Frame", 5) == 0 && std::sscanf(buffer.data(), "Frame %d", &number) == 1) {
                frame = true;
                continue;
            }
            const char* at = std::strchr(buffer.data(), '[');
            int x, y;
            double value, time;
            pixel = pixel || (at && clogfmt::scanGroup(at, false, x, y, value, time));
        }
        std::fclose(f);
        return frame && pixel ? std::string() : tpx3::clogRefusedText(path, frame);
    }
    // Lines read so far that held neither a frame nor a cluster's pixels (no cluster comes of
    // them), and the text for the end of a replay when there were any.
    uint64_t unreadLines = 0;
    std::string endProblem(const char* path) const
    {
        return unreadLines ? tpx3::clogUnreadLinesText(path, unreadLines) : std::string();
    }
    std::string openProblem;

    // Appends up to maxClusters clusters of the next lines to list and returns how many were
    // appended. Lines that do not fit the line buffer are dropped whole; a line without a
    // pixel group gives no cluster (it is counted in unreadLines); pixels outside the matrix
    // are dropped (their cluster is still appended). endOfFile is set when the log is
    // exhausted.
    int loadMoreClusters(t3cl::DoubleLinkedList<ClusterT>& list, size_t maxClusters)
    {
        const cnum::Scope numbers;
        if (!file) {
            endOfFile = true;
            return 0;
        }
        if (line.size() < clogfmt::kLineBuffer)
            line.assign(clogfmt::kLineBuffer, '\0');
        char* text = line.data();
        size_t appended = 0;
        bool ended = false;
        while (appended < maxClusters) {
            if (!std::fgets(text, int(line.size()), file)) {
                ended = true;
                break;
            }
            size_t length = std::strlen(text);
            if (length == line.size() - 1 && text[length - 1] != '\n') {
                // Too long for the buffer: drop the whole line.
                int c;
                while ((c = std::fgetc(file)) != EOF && c != '\n') {
                }
                if (abort.load(std::memory_order_relaxed))
                    break;
                continue;
            }
            if (abort.load(std::memory_order_relaxed))
                break;
            if (length < 7)
                continue;
            int number = 0;
            double start = 0, acq = 0;
            if (std::strncmp(text, "Frame", 5) == 0) {
                const int got = std::sscanf(text, "Frame %d (%lg s, %lg s)", &number, &start, &acq);
                if (got >= 2) {
                    frameStart = start;
                    continue;
                }
                if (got == 1) {
                    frameStart = 0;
                    continue;
                }
            }
            {
                // Text that holds no pixel group (of either form) is no cluster.
                const char* first = std::strchr(text, '[');
                int x, y;
                double value, time;
                if (!first || !clogfmt::scanGroup(first, false, x, y, value, time)) {
                    ++unreadLines;
                    continue;
                }
            }
            ClusterT* cluster = createCluster();
            for (const char* at = std::strchr(text, '['); at; at = std::strchr(at + 1, '[')) {
                int x = 0, y = 0;
                double value = 0, time = 0;
                if (!clogfmt::scanGroup(at, pixelTimes, x, y, value, time))
                    break;
                if (pixelTimes)
                    time += frameStart;
                if (x >= 0 && size_t(x) < width && y >= 0 && size_t(y) < height)
                    cluster->append(createPixel(uint32_t(size_t(y) * width + size_t(x)), float(value), time));
            }
            list.append(cluster);
            ++appended;
        }
        const long at = std::ftell(file);
        if (at >= 0)
            position = at;
        endOfFile = ended;
        return int(appended);
    }

    // Whether the first pixel line of the log has groups of four values (pixel times).
    static bool isTpx3ClusterLog(const char* name)
    {
        std::string path;
        return name && zv::markedReadPaths(name, &path) && hasPixelTimes(path.c_str());
    }

    // The same of the file read (a marked log resolved).
    static bool hasPixelTimes(const char* path)
    {
        FILE* f = std::fopen(path, "r");
        if (!f)
            return false;
        std::vector<char> buffer(clogfmt::kLineBuffer);
        bool result = false;
        while (std::fgets(buffer.data(), int(buffer.size()), f)) {
            if (buffer[0] != '[')
                continue;
            int x, y;
            double value, time;
            result = clogfmt::scanGroup(buffer.data(), true, x, y, value, time);
            break;
        }
        std::fclose(f);
        return result;
    }

    // Writes the clusters of a data-driven stream, starting a new frame wherever the time
    // between clusters exceeds frameGap (ns). frameCounter and lastTime carry the state from
    // one call to the next (frameCounter 0: a new log and index). An empty list, or one
    // without a pixel, writes nothing. 0; -1 for a null path, a log that cannot be opened,
    // or a failed write or close.
    static int saveClustersToFile(const char* path, t3cl::DoubleLinkedList<ClusterT>& clusters, size_t& frameCounter,
                                  double& lastTime, double frameSeconds, double frameGap, bool withoutTimes)
    {
        const cnum::Scope numbers;
        ClusterT* firstFull = clusters.first;
        while (firstFull && !firstFull->first)
            firstFull = firstFull->next;
        if (!path)
            return -1;
        if (!firstFull)
            return 0;
        const bool first = frameCounter == 0;
        if (first)
            clogfmt::makeDirsFor(path);
        clogfmt::LogFiles out;
        if (!out.open(path, first))
            return -1;
        uint64_t offset = out.offset();

        double base = double(int64_t(lastTime / clogfmt::kToaPeriod)) * clogfmt::kToaPeriod;
        const double t0 = firstFull->first->toa;
        if (t0 + clogfmt::kWrapTolerance < lastTime - base)
            base += clogfmt::kToaPeriod;
        if (frameCounter != 0) {
            std::fputc('\n', out.log);
            ++frameCounter;
        } else {
            frameCounter = 1;
        }
        std::fprintf(out.log, "Frame %u (%f, %f s)\n", unsigned(frameCounter), t0 + base, frameSeconds);
        out.index(offset);
        double frameStart = t0, previous = t0;
        for (ClusterT* c = firstFull; c; c = c->next) {
            if (!c->first)
                continue;
            const double t = c->first->toa;
            if (t + clogfmt::kWrapTolerance < previous)
                base += clogfmt::kToaPeriod;
            if (t - previous > frameGap) {
                frameStart = t;
                const long at = std::ftell(out.log);
                offset = at < 0 ? 0 : uint64_t(at);
                ++frameCounter;
                std::fprintf(out.log, "\nFrame %u (%f, %f s)\n", unsigned(frameCounter), t + base, frameSeconds);
                out.index(offset);
            }
            for (PixelT* p = c->first; p; p = p->next) {
                if (withoutTimes)
                    std::fprintf(out.log, "[%u, %u, %lg] ", unsigned(p->x), unsigned(p->y), double(p->value));
                else
                    std::fprintf(out.log, "[%u, %u, %lg, %.10g] ", unsigned(p->x), unsigned(p->y), double(p->value),
                                 p->toa - frameStart);
            }
            std::fputc('\n', out.log);
            previous = c->last->toa;
            lastTime = base + previous;
        }
        return out.close();
    }

    // Writes one frame of clusters as frame number frameIndex (0: a new log and index).
    // Clusters without pixels write nothing. 0; -1 for a null path, a log that cannot be
    // opened, or a failed write or close.
    static int saveClustersToTpxFile(const char* path, t3cl::DoubleLinkedList<ClusterT>& clusters, size_t frameIndex,
                                     double acqTime, double startTime)
    {
        const cnum::Scope numbers;
        if (!path)
            return -1;
        const bool first = frameIndex == 0;
        if (first)
            clogfmt::makeDirsFor(path);
        clogfmt::LogFiles out;
        if (!out.open(path, first))
            return -1;
        out.index(out.offset());
        std::fprintf(out.log, "Frame %u (%f, %f s)\n", unsigned(frameIndex), startTime, acqTime);
        for (ClusterT* c = clusters.first; c; c = c->next) {
            if (!c->first)
                continue;
            for (PixelT* p = c->first; p; p = p->next)
                std::fprintf(out.log, "[%u, %u, %lg] ", unsigned(p->x), unsigned(p->y), double(p->value));
            std::fputc('\n', out.log);
        }
        return out.close();
    }

    FILE* file = nullptr;
    int64_t fileSize = -1;
    int64_t position = 0;
    size_t width = 256;
    size_t height = 256;
    bool endOfFile = false;
    bool pixelTimes = false;
    std::atomic<bool> abort{false};   // set by the owner to stop a running loadMoreClusters
    double frameStart = 0;

private:
    std::vector<char> line;
};

// Frees a list of clusters and pixels that Tpx3ClogFile's own createCluster and createPixel
// made on the heap, and leaves the list empty.
template <typename ClusterT, typename PixelT = t3cl::Tpx3Pixel>
void releaseHeapClusters(t3cl::DoubleLinkedList<ClusterT>& list)
{
    for (ClusterT* c = list.first; c;) {
        ClusterT* nextCluster = c->next;
        for (PixelT* p = c->first; p;) {
            PixelT* nextPixel = p->next;
            delete p;
            p = nextPixel;
        }
        c->clearPointers();
        delete c;
        c = nextCluster;
    }
    list.clearPointers();
}

// The cluster-log reader whose clusters and pixels come from the pools of a clusterer (not
// owned), so loaded clusters go back to those pools like the clusterer's own.
class Tpx3ClstClogFile : public Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel> {
public:
    explicit Tpx3ClstClogFile(t3cl::Tpx3Clusterer* clusterer) : clusterer(clusterer) {}
    t3cl::Cluster* createCluster() override { return clusterer->createCluster(); }
    t3cl::Tpx3Pixel* createPixel(uint32_t matrixIndex, float value, double time) override
    {
        return clusterer->createPixel(matrixIndex, value, time);
    }

    t3cl::Tpx3Clusterer* clusterer;
};
