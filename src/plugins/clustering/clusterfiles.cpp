// The cluster manager's files: cluster logs with their frame-offset index, spectrum files,
// frame files as ASCII matrices and per-pixel spectra.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "clustermgr.h"
#include "cnumbers.h"
#include "fileutils.h"
#include "outputnames.h"
#include "filesave.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace PluginClustering {

namespace {

// The ToA counter of a pixel runs over after (2^30 - 1) ticks of 25 ns.
constexpr double kToaWrap = 26843545575.0;

int64_t sizeOfFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return int64_t(st.st_size);
}

bool directoryExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every directory along path: for each "/" the prefix up to and including it.
void createDirectories(const std::string& path)
{
    // The part after the last "/" is not created, so a file's full path can be passed:
    // "/data/run/a.log" makes "/data/" and "/data/run/". The result of mkdir is not looked at,
    // since it also fails for a directory that exists.
    for (size_t i = 0; i < path.size() && i < 1023; ++i)
        if (path[i] == '/' && i > 0)
            ::mkdir(path.substr(0, i + 1).c_str(), 0700);
}

// Writes one cluster as one line, a bracketed group per pixel. With ToA, times are relative to
// origin, the first pixel of the current frame, so a pixel at 1410 in a frame starting at 1400 is
// logged as 10.
void writeCluster(FILE* log, const t3cl::Cluster* c, bool withToa, double origin)
{
    const cnum::Scope numbers;
    for (const t3cl::Tpx3Pixel* p = c->first; p; p = p->next) {
        if (withToa)
            std::fprintf(log, "[%u, %u, %lg, %.10g] ", unsigned(p->x), unsigned(p->y), double(p->value), p->toa - origin);
        else
            std::fprintf(log, "[%u, %u, %lg] ", unsigned(p->x), unsigned(p->y), double(p->value));
    }
    std::fputc('\n', log);
}

// The caller of spectrum() owns the buffers it gets, so saveSpectrumToFile calls this on each way
// out.
void freeSpectra(std::vector<Buffer<double>*>& spectra)
{
    for (Buffer<double>* b : spectra)
        delete b;
    spectra.clear();
}

} // namespace

// Logs one batch of clusters as one or more numbered frames. The text and the frame offsets are
// built first, then handed to writeLogRecord in one go. The counter is read once and stored at the
// end, so calls that share a log must not overlap.
int ClusterMgr::saveClustersToFile(const std::string& path, DoubleLinkedList<t3cl::Cluster>& clusters,
                                   std::atomic<uint64_t>& frameCounter, double acqTime, double startTime)
{
    const cnum::Scope numbers;
    // The batch's time origin is the first pixel of its first cluster that has pixels; a
    // batch without any pixel has nothing to log.
    const t3cl::Cluster* firstFilled = nullptr;
    for (const t3cl::Cluster* c = clusters.first; c && !firstFilled; c = c->next)
        if (c->first)
            firstFilled = c;
    if (!firstFilled)
        return 0;
    uint64_t counter = frameCounter;
    // A counter of 0 means a new log: its directory is made if needed and the ToA offset starts
    // again from 0.
    if (counter == 0) {
        const std::string dir = getFileDir(path);
        if (!dir.empty() && !directoryExists(dir))
            createDirectories(path);
        toaOffset = 0;
    }
    // The frame's text is made in memory and written whole: a failed write leaves the log and
    // its index as they were, and the index gets its records only after the text.
    zv::MemoryText text;
    FILE* log = text.file();
    if (!log)
        return logError(ZV_ERR_WRITE_FILE, "Cannot save %s: %s", path.c_str(), std::strerror(ENOMEM));
    std::vector<uint64_t> starts;
    const bool fresh = counter == 0;
    // A log that already has text gets an empty line before the new frame. It belongs to this
    // batch's text, so the first frame's offset stays 0.
    if (!fresh && sizeOfFile(path) > 0)
        std::fputc('\n', log);
    const double t0 = firstFilled->first->toa;
    double toaShift = toaOffset;
    // A batch that starts earlier than the last logged ToA is taken as a counter that ran over.
    // After 26843545000, a first pixel at 500 adds 26843545575 to the shift, and the frame's time
    // becomes 26843546075 if the shift was 0.
    if (lastLoggedToa > t0)
        toaShift += kToaWrap;
    uint64_t frames = counter + 1;
    double lastToa = lastLoggedToa;
    // Without ToA there is nothing to split on: the batch is one frame, and the last logged ToA
    // stays as it was.
    if (framesWithoutToa) {
        std::fprintf(log, "Frame %u (%f, %f s)\n", unsigned(frames), startTime, acqTime);
        starts.push_back(0);
        for (const t3cl::Cluster* c = clusters.first; c; c = c->next)
            if (c->first)
                writeCluster(log, c, false, 0);
    } else {
        std::fprintf(log, "Frame %u (%f, %f s)\n", unsigned(frames), startTime != 0 ? startTime : toaShift + t0, acqTime);
        starts.push_back(0);
        double origin = t0;
        double previous = t0;
        for (const t3cl::Cluster* c = clusters.first; c; c = c->next) {
            if (!c->first)
                continue;
            const double first = c->first->toa;
            // The gap runs from the previous cluster's last pixel to this one's first. With
            // maxFrameToaDiff 100, a cluster ending at 1250 and the next starting at 1400 give
            // 150, so a new frame begins with origin 1400. Clusters that overlap give a negative
            // gap and stay together.
            if (first - previous > double(maxFrameToaDiff)) {
                // Taken before the empty line is written, so the offset points at the newline
                // ahead of the header, as the first offset does in a continued log.
                const uint64_t at = text.size();
                ++frames;
                std::fprintf(log, "\nFrame %u (%f, %f s)\n", unsigned(frames),
                             startTime != 0 ? startTime : toaShift + first, acqTime);
                starts.push_back(at);
                origin = first;
            }
            writeCluster(log, c, true, origin);
            previous = c->last->toa;
            lastToa = previous;
        }
    }
    const std::string reason = zv::writeLogRecord(path, fresh, text.text(), starts, path + ".idx");
    if (!reason.empty())
        return logError(ZV_ERR_WRITE_FILE, "Cannot save %s: %s", path.c_str(), reason.c_str());
    // Set only after the write succeeded, so the batch after a failed one takes the same frame
    // numbers and leaves no hole in the log.
    frameCounter = frames;
    toaOffset = toaShift;
    lastLoggedToa = lastToa;
    return 0;
}

int ClusterMgr::saveSpectrumToFile(int type, int, const char* path)
{
    const cnum::Scope numbers;
    std::vector<Buffer<double>*> spectra;
    std::vector<std::string> names;
    double binWidth = 1.0;
    spectrum(type, 0, spectra, names, binWidth);
    if (!path) {
        freeSpectra(spectra);
        return -1;
    }
    zv::SaveFile out(path);
    FILE* f = out.open() ? out.file() : nullptr;
    if (!f) {
        freeSpectra(spectra);
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    }
    const size_t length = std::strlen(path);
    // The last four characters choose the layout, case included. "vtxt" gives columns, a position
    // and a value for each spectrum; other names give two lines per spectrum, positions above
    // values.
    if (length >= 4 && std::strcmp(path + length - 4, "vtxt") == 0) {
        uint64_t longest = 0;
        for (const Buffer<double>* b : spectra)
            longest = std::max<uint64_t>(longest, b->size);
        for (uint64_t k = 0; k < longest; ++k) {
            for (const Buffer<double>* b : spectra) {
                // A spectrum that has run out leaves two empty cells, so the columns of longer
                // ones stay in place. With sizes 3 and 5, rows 3 and 4 begin with two tabs.
                if (k < b->size)
                    std::fprintf(f, "%g\t%g\t", double(k) * binWidth, b->data[k]);
                else
                    std::fputs("\t\t", f);
            }
            std::fputc('\n', f);
        }
    } else {
        for (const Buffer<double>* b : spectra) {
            for (uint64_t j = 0; j < b->size; ++j)
                std::fprintf(f, "%g\t", double(j) * binWidth);
            std::fputc('\n', f);
            for (uint64_t j = 0; j < b->size; ++j)
                std::fprintf(f, "%g\t", b->data[j]);
            std::fputc('\n', f);
        }
    }
    freeSpectra(spectra);
    if (!out.commit())
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    return 0;
}

int ClusterMgr::saveAllSpectraToFile(const char* path)
{
    // The position in this table is the spectrum type, so the order must follow the type numbers.
    static const char* const suffixes[] = {"_glb_clsize", "_glb_clvol", "_glb_clhgt",
                                           "_percl_sizevol", "_pixcl_vol", "_fr_clcount"};
    if (!path)
        return -6;
    int sum = 0;
    for (int type = 0; type < 6; ++type) {
        const std::string name = zv::getFileNameWithSuffix(path, suffixes[type]);
        // A failed file does not stop the others; the codes are added up, giving 0 when each save
        // returned 0.
        sum += saveSpectrumToFile(type, 0, name.c_str());
    }
    return sum;
}

int ClusterMgr::saveConstSpectToFiles(const char* path, const unsigned int* data, uint64_t count, uint64_t n)
{
    if (!path)
        return -1;
    zv::SaveFile out(path);
    FILE* f = out.open() ? out.file() : nullptr;
    if (!f)
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < count; ++j)
            std::fprintf(f, "%u\t", data[i + j * n]);
        std::fputc('\n', f);
    }
    if (!out.commit())
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    return 0;
}

int ClusterMgr::saveFrame(int type, const char* path, int64_t index, bool allInOneFile)
{
    const cnum::Scope numbers;
    SyncHold hold(sync);
    const uint64_t n = framePixelCount();
    const uint64_t w = uint64_t(uint32_t(frameWidth));
    if (type >= 0 && type <= FRAME_AVG_VOLUME) {
        updateAverages(type);
        if (frames[type].size != n)
            return ZV_ERR_INVALID_ARG;
        return writeAsciiMatrix(path, DT_DOUBLE, frames[type].data, n, w, false);
    }
    // A type outside both groups writes nothing and still returns 0.
    if (type < FRAME_PP_HEIGHT_COUNT || type > FRAME_PP_VOLUME_AVG_SIZE)
        return 0;
    // The bins the parameters name, limited to those the per-pixel buffers hold, so that an
    // index or a bin count never reads beyond them.
    const double wanted = perPixSpectStep > 0 ? (double(perPixSpectTo) - perPixSpectFrom) / perPixSpectStep : 0;
    // From 0 to 10 in steps of 0.5 gives 20 bins. The upper test is needed because converting a
    // double too large for uint64_t is undefined.
    uint64_t bins = wanted >= 1 ? (wanted < 1.8e19 ? uint64_t(wanted) : UINT64_MAX) : 0;
    // The smallest of the three buffers decides. If it holds 10 frames of n pixels, 20 wanted bins
    // become 10 and index 10 is refused; n = 0 gives no bins.
    const uint64_t held = n ? std::min({ppHeightCount.size, ppVolumeCount.size, ppVolumeSizeSum.size}) / n : 0;
    bins = std::min(bins, held);
    if (bins == 0 || (index >= 0 && uint64_t(index) >= bins))
        return ZV_ERR_INVALID_ARG;
    const Buffer<unsigned>& source = type == FRAME_PP_HEIGHT_COUNT   ? ppHeightCount
                                     : type == FRAME_PP_VOLUME_COUNT ? ppVolumeCount
                                                                     : ppVolumeSizeSum;
    // Saves one bin as a matrix, which starts bin * n values into the buffers. The average type is
    // computed into its own entry of frames, which afterwards holds the bin saved last.
    const auto saveBin = [&](uint64_t bin, const char* name) -> int {
        if (type != FRAME_PP_VOLUME_AVG_SIZE)
            return writeAsciiMatrix(name, DT_U32, source.data + bin * n, n, w, false);
        Buffer<double>& out = frames[FRAME_PP_VOLUME_AVG_SIZE];
        if (out.size != n)
            return ZV_ERR_INVALID_ARG;
        const unsigned* counts = ppVolumeCount.data + bin * n;
        const unsigned* sums = ppVolumeSizeSum.data + bin * n;
        // Whole-number division, as in the one-file layout below: a sum of 7 over a count of 2
        // gives 3. A pixel without counts gets 0 rather than a division by zero.
        for (uint64_t j = 0; j < n; ++j)
            out.data[j] = counts[j] ? double(sums[j] / counts[j]) : 0.0;
        return writeAsciiMatrix(name, DT_DOUBLE, out.data, n, w, false);
    };
    if (index >= 0)
        return saveBin(uint64_t(index), path);
    // A negative index asks for each bin in turn. The number given for the file name is the bin's
    // offset, 1.5 for bin 3 at step 0.5. The first failure ends the loop, and files already
    // written stay.
    if (!allInOneFile) {
        if (!path)
            return -1;
        for (uint64_t k = 0; k < bins; ++k) {
            const std::string name = str::getFileNameIdxDecimal(path, double(k) * perPixSpectStep, 3, nullptr, nullptr);
            const int rc = saveBin(k, name.c_str());
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    if (!path)
        return -1;
    zv::SaveFile out(path);
    FILE* f = out.open() ? out.file() : nullptr;
    if (!f)
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    // One line per pixel and one column per bin, so neighbouring columns lie n values apart in the
    // buffers.
    for (uint64_t j = 0; j < n; ++j) {
        for (uint64_t k = 0; k < bins; ++k) {
            const uint64_t at = k * n + j;
            if (type == FRAME_PP_VOLUME_AVG_SIZE) {
                const unsigned count = ppVolumeCount.data[at];
                std::fprintf(f, "%f\t", count ? double(ppVolumeSizeSum.data[at] / count) : 0.0);
            } else {
                std::fprintf(f, "%u\t", source.data[at]);
            }
        }
        std::fputc('\n', f);
    }
    if (!out.commit())
        return logError(-1, "Cannot save %s: %s", path, out.error().c_str());
    return 0;
}

} // namespace PluginClustering
