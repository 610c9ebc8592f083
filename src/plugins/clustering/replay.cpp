// Replay of recorded files through the cluster manager's pipeline: cluster logs (the
// manager's own and the core's), Timepix3 pixel lists in text (".t3pa") and binary (".t3p")
// form and raw packet files (".t3r", 8-byte packets and the packed 6-byte form). Events are
// decoded into the reused working array and handed over 10000 at a time.
#include <sys/stat.h>

#include <QDebug>

#include <chrono>
#include <cstring>
#include <system_error>

#include "clustermgr.h"
#include "cnumbers.h"
#include "replacefile.h"
#include "replayfailures.h"
#include "t3parows.h"
#include "tpx3packet.h"
#include "tpx3pixelfile.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace PluginClustering {

namespace {

constexpr uint64_t kReplayBatch = 10000;
constexpr int kLineBuffer = 131072;
constexpr size_t kLongLine = 131070;
constexpr double kTick = 25.0;
constexpr double kFineTick = 1.5625;

bool endsWith(const std::string& text, const char* end)
{
    const size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Reads a file through a buffer of its own, so the raw readers take a few bytes at a time
// cheaply. A read that cannot be completed ends the data.
class ByteSource
{
public:
    explicit ByteSource(FILE* f) : file(f) {}
    bool read(uint8_t* out, size_t n)
    {
        if (end - pos < n) {
            std::memmove(buf, buf + pos, end - pos);
            end -= pos;
            pos = 0;
            if (!eof) {
                const size_t got = std::fread(buf + end, 1, sizeof(buf) - end, file);
                if (got == 0)
                    eof = true;
                end += got;
            }
            if (end - pos < n)
                return false;
        }
        std::memcpy(out, buf + pos, n);
        pos += n;
        return true;
    }

private:
    FILE* file;
    uint8_t buf[1 << 16];
    size_t pos = 0;
    size_t end = 0;
    bool eof = false;
};

int64_t fileSizeOf(const char* path)
{
    struct stat st {};
    if (!path || ::stat(path, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

} // namespace

int ClusterMgr::loadData(const std::vector<std::string>& paths)
{
    if (running || replaying)
        return logError(ZV_ERR_DEVICE_BUSY, "Cannot replay data while the clustering runs");
    // An ended replay thread is still to be joined.
    endReplay(1000);
    // The device listeners stay registered after a stop: an acquisition still being handled
    // ends first, and later ones keep out while the replay runs (both would use the clusterer
    // and the working array).
    replaying = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inEvent.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (inEvent.load() > 0) {
        replaying = false;
        return logError(ZV_ERR_DEVICE_BUSY, "Cannot replay data while the clustering runs");
    }
    const uint64_t n = framePixelCount();
    {
        SyncHold hold(sync);
        if (n != frames[0].size || wantedPerPixelLength() != ppHeightCount.size) {
            initFrameBuffers();
            initSpectraBuffers();
        }
    }
    stopRequested = false;
    framesWithoutToa = false;
    logStatus(0, "Running...");
    replayFiles = paths;
    replayCallsDevice = replayNeedsDevice(paths);
    startTime = clockNow();
    endTime = 0.0;
    replayFailedFiles = 0;
    replayFirstFailedFile.clear();
    replayReadFiles.clear();
    clusterCount = okClusterCount = frameCount = 0;
    logAllFrameCount = logOkFrameCount = logBadFrameCount = 0;
    badFrameCount = pixelCount = 0;
    unclusteredCount = 0;
    loadMaskMatrix();
    if (calibrate && loadCalibMatrixes() != 0) {
        replaying = false;
        return logError(ZV_ERR_INVALID_ARG, "Cannot load calibration!");
    }
    if (frameWidth <= 0 || frameHeight <= 0 || frameWidth > 65536 || frameHeight > 65536) {
        replaying = false;
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame size (%dx%d)", frameWidth, frameHeight);
    }
    clusterer.clear();
    clusterer.reinit(size_t(frameWidth), size_t(frameHeight));
    running = true;
    try {
        replayThread = std::thread(&ClusterMgr::loadDataThreadWrapper, this);
    } catch (const std::system_error&) {
        replaying = false;
        running = false;
        logStatus(0, "Idle");
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot start the replay thread");
    }
    return 0;
}

void ClusterMgr::stopLoadingData()
{
    stopRequested = true;
    logStatus(0, "Idle");
    if (running)
        endTime = clockNow();
    running = false;
}

bool ClusterMgr::endReplay(int timeoutMs)
{
    if (!replayThread.joinable())
        return true;
    if (replaying)
        stopRequested = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (replaying && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (replaying)
        return false;
    replayThread.join();
    return true;
}

void ClusterMgr::loadDataThreadWrapper(void* manager)
{
    if (manager)
        static_cast<ClusterMgr*>(manager)->loadDataThread();
}

void ClusterMgr::loadDataThread()
{
    const uint64_t width = uint64_t(uint32_t(frameWidth)), height = uint64_t(uint32_t(frameHeight));
    ReplayFailures failures;
    // A stop of the window meanwhile finishes the clusterer once the files are done with.
    const bool entered = enterPipeline(10000);
    if (!entered)
        stopRequested = true;
    for (const std::string& path : entered ? replayFiles : std::vector<std::string>{}) {
        readFailure.clear();
        readUnreadRecords = 0;
        int rc = 0;
        if (endsWith(path, "t3pa"))
            rc = loadAndProcessFramesFromTimepix3Pixels(path.c_str(), width, height);
        else if (endsWith(path, "t3r"))
            rc = loadAndProcessFramesFromTimepix3RawData(path.c_str(), width, height);
        else if (endsWith(path, "t3p"))
            rc = loadAndProcessFramesFromTimepix3PixelsBinary(path.c_str(), width, height);
        else
            rc = loadAndProcessFramesFromClusterLog(path.c_str(), width, height);
        if (rc != 0)
            failures.add(QString::fromStdString(path), QString::fromStdString(readFailure), readUnreadRecords);
        else
            replayReadFiles.push_back(path);
        if (stopRequested)
            break;
    }
    if (entered)
        leavePipeline();
    replayFailedFiles = failures.count;
    replayFirstFailedFile = failures.firstPath.toStdString();
    replayFirstFailure = failures.firstReason.toStdString();
    replayFailedRecords = failures.records;
    // The end replaces "Running...": a replay shorter than the window's refresh would otherwise
    // look as if it never ended. A stop has already said "Idle".
    if (!stopRequested) {
        endTime = clockNow();
        if (failures.count == 0)
            logStatus(0, "Replay finished");
        else
            logError(ZV_ERR_READ_FILE, "%s", failures.text(int(replayFiles.size())).toUtf8().constData());
    }
    running = false;
    emit sigFinished();
    replaying = false;
}

bool ClusterMgr::isTpx3ClusterLog(const char* path)
{
    const cnum::Scope numbers;
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return false;
    std::vector<char> line(kLineBuffer);
    bool result = false;
    while (std::fgets(line.data(), kLineBuffer - 1, f)) {
        if (line[0] != '[')
            continue;
        int x = 0, y = 0;
        double e = 0, t = 0;
        result = std::sscanf(line.data(), "[%d, %d, %lg, %lg]", &x, &y, &e, &t) == 4;
        break;
    }
    std::fclose(f);
    return result;
}

int ClusterMgr::loadAndProcessFramesFromClusterLog(const char* name, uint64_t width, uint64_t height)
{
    const cnum::Scope numbers;
    // A log a stopped save left marked is completed where this user may, else read from what
    // that save left.
    std::string from;
    if (name && !zv::markedReadPaths(name, &from))
        return readFailed(tpx3::clogTornText(name));
    const char* path = name ? from.c_str() : nullptr;
    const bool isTpx = isTpx3ClusterLog(path);
    framesWithoutToa = !isTpx;
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return logError(ZV_ERR_READ_FILE, "Cannot open file %s", path ? path : "");
    DoubleLinkedList<t3cl::Cluster> clusters;
    double start = 0, acq = 0;
    bool frameSeen = false;
    const bool calibrated = calibrate && calibA.size && calibB.size && calibC.size && calibT.size;
    const auto finish = [&]() {
        if (calibrated)
            calibrateClusters(clusters);
        analyzeClusters(clusters, acq, start);
    };
    std::vector<char> line(kLineBuffer);
    bool skipping = false;
    // Lines that are neither a frame line nor a cluster with pixels: not a cluster log's.
    uint64_t unread = 0, pixelsRead = 0;
    while (!stopRequested && std::fgets(line.data(), kLineBuffer - 1, f)) {
        const size_t length = std::strlen(line.data());
        if (skipping || length >= kLongLine) {
            // An over-long line is left out with all its continuation chunks.
            skipping = length >= kLongLine;
            continue;
        }
        if (length <= 6)
            continue;
        int number = 0;
        double s = 0, a = 0;
        const int fields = std::sscanf(line.data(), "Frame %d (%lg%*[s, ]%lg s)", &number, &s, &a);
        if (fields >= 1) {
            if (frameSeen)
                finish();
            frameSeen = true;
            if (fields == 1) {
                start = 0;
                acq = 0;
            } else {
                start = s;
                if (fields >= 3)
                    acq = a;
            }
            continue;
        }
        {
            // Text that holds no pixel group (of either form) is no cluster.
            const char* first = std::strchr(line.data(), '[');
            int x = 0, y = 0;
            double energy = 0;
            if (!first || std::sscanf(first, "[%d, %d, %lg", &x, &y, &energy) < 3) {
                ++unread;
                continue;
            }
        }
        t3cl::Cluster* cluster = clusterer.createCluster();
        for (const char* p = std::strchr(line.data(), '['); p; p = std::strchr(p + 1, '[')) {
            int x = 0, y = 0;
            double energy = 0, toa = 0;
            const int got = isTpx ? std::sscanf(p, "[%d, %d, %lg, %lg", &x, &y, &energy, &toa)
                                  : std::sscanf(p, "[%d, %d, %lg", &x, &y, &energy);
            if (got < (isTpx ? 4 : 3))
                break;
            ++pixelsRead;
            if (x < 0 || y < 0 || uint64_t(x) >= width || uint64_t(y) >= height)
                continue;
            const uint64_t index = uint64_t(x) + uint64_t(y) * width;
            cluster->insertAsLast(clusterer.createPixel(uint32_t(index), float(energy), isTpx ? start + toa : 0.0));
        }
        clusters.insertAsLast(cluster);
        if (afterClusterLogCluster)
            afterClusterLogCluster();
    }
    std::fclose(f);
    // Without a frame line or a single pixel it is not a cluster log: nothing of it counts.
    if (!stopRequested && (!frameSeen || pixelsRead == 0)) {
        clusters.clear(true);
        return readFailed(tpx3::clogRefusedText(path, frameSeen), unread);
    }
    // A stop ends the reading, but the clusters read since the last frame line are still
    // handed over whole, like every frame before them.
    handingOver = true;
    finish();
    handingOver = false;
    if (unread)
        return readFailed(tpx3::clogUnreadLinesText(path, unread), unread);
    return 0;
}

void ClusterMgr::flushEvents(uint64_t count, bool finishAll)
{
    analyzeTpx3Pixels(pixels.data, count, 0, 0, finishAll, useChipLayoutIndex);
}

int ClusterMgr::loadAndProcessFramesFromTimepix3Pixels(const char* path, uint64_t, uint64_t)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return logError(ZV_ERR_READ_FILE, "Cannot open file %s", path ? path : "");
    pixels.resize(kReplayBatch);
    // The column header (seven words), then rows parsed from large blocks.
    tpx3::T3paRows rows;
    rows.reset(f);
    rows.skipHeader();
    uint64_t k = 0, total = 0;
    uint64_t v[6];
    tpx3::T3paRows::Result last = tpx3::T3paRows::kEnd;
    while (!stopRequested && (last = rows.next(v)) == tpx3::T3paRows::kRow) {
        pixels.data[k++] = {kTick * double(v[2]) - kFineTick * double(uint32_t(v[4])), float(uint32_t(v[3])),
                            uint32_t(v[1])};
        ++total;
        if (k == kReplayBatch) {
            flushEvents(k, false);
            k = 0;
        }
    }
    std::fclose(f);
    if (stopRequested)
        return 0;
    // What was read before a damaged row is clustered all the same.
    flushEvents(k, true);
    qDebug() << "PixelCount: " << total;
    if (last == tpx3::T3paRows::kBad)
        return readFailed(tpx3::t3paBadRowText(rows.rows() + 1, path));
    if (total == 0)
        return readFailed(tpx3::t3paNoRowsText(path));
    return 0;
}

int ClusterMgr::readFailed(const std::string& reason, uint64_t unreadRecords)
{
    readFailure = reason;
    readUnreadRecords = unreadRecords;
    if (core)
        core->logMsg("clustering", 0, "%s", reason.c_str());
    return logError(ZV_ERR_FILE_FORMAT, "%s", reason.c_str());
}

int ClusterMgr::loadAndProcessFramesFromTimepix3RawData(const char* path, uint64_t, uint64_t)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open input file %s", path ? path : "");
    uint8_t header[tpx3::kT3rHeaderSize] = {};
    const size_t got = std::fread(header, 1, sizeof(header), f);
    const int64_t size = fileSizeOf(path);
    // A short header, a wrong magic or kind, an unknown version or a column-shift index that
    // names no table is not a raw file of ours.
    if (got != sizeof(header) || header[0] != tpx3::kT3rMagic || header[2] != tpx3::kT3rHeaderKind ||
        (header[1] != 1 && header[1] != 2) || header[7] >= tpx3::kColShiftTableCount) {
        std::fclose(f);
        return logError(ZV_ERR_FILE_FORMAT, "Invalid file");
    }
    if (header[1] == 2) {
        loadFromKavloTpx3RawFile(f, header, size);
        std::fclose(f);
        return 0;
    }
    const uint32_t shiftTable = header[7];
    pixels.resize(kReplayBatch);
    ByteSource source(f);
    uint8_t w[8];
    uint64_t k = 0, hits = 0;
    bool more = source.read(w, 8);
    while (more && !stopRequested) {
        // Other packet types are passed over four bytes at a time.
        while (more && !tpx3::isPixelHeader(w[0])) {
            std::memcpy(w, w + 4, 4);
            more = source.read(w + 4, 4);
        }
        if (!more)
            break;
        const tpx3::PixelPacket p = tpx3::decodePixelPacket(w, shiftTable);
        const uint64_t coarse = tpx3::usb3Toa(w[6], w[7], p.toa);
        pixels.data[k++] = {kTick * double(coarse) - kFineTick * double(p.ftoa & 0xFF), float(p.tot),
                            p.row * 256 + p.column};
        ++hits;
        if (k == kReplayBatch) {
            flushEvents(k, false);
            k = 0;
        }
        more = source.read(w, 8);
    }
    std::fclose(f);
    if (!stopRequested)
        flushEvents(k, true);
    qDebug() << "PixelCount: " << hits;
    return 0;
}

int ClusterMgr::loadFromKavloTpx3RawFile(FILE* file, const uint8_t* header, int64_t)
{
    if (!file || !header || header[7] >= tpx3::kColShiftTableCount)
        return ZV_ERR_FILE_FORMAT;
    const uint32_t shiftTable = header[7];
    pixels.resize(kReplayBatch);
    ByteSource source(file);
    tpx3::KavlTimeExt time;
    uint8_t r[6];
    uint64_t k = 0, hits = 0;
    while (!stopRequested && source.read(r, 6)) {
        if (tpx3::isKavlExtension(r)) {
            time.extend(uint32_t(r[4]) << 8 | r[5]);
            continue;
        }
        if (tpx3::isKavlControl(r))
            continue;
        const tpx3::PixelPacket p = tpx3::decodePixelPacket(r, shiftTable);
        const uint64_t coarse = time.toa(p.toa);
        pixels.data[k++] = {kTick * double(coarse) - kFineTick * double(p.ftoa & 0xFF), float(p.tot),
                            p.row * 256 + p.column};
        ++hits;
        if (k == kReplayBatch) {
            flushEvents(k, false);
            k = 0;
        }
    }
    if (!stopRequested)
        flushEvents(k, true);
    qDebug() << "PixelCount: " << hits;
    return 0;
}

int ClusterMgr::loadAndProcessFramesFromTimepix3PixelsBinary(const char* path, uint64_t, uint64_t)
{
    const int64_t size = fileSizeOf(path);
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open input file %s", path ? path : "");
    pixels.resize(kReplayBatch);
    ByteSource source(f);
    uint8_t r[tpx3::kT3pRecordSize];
    uint64_t k = 0, records = 0, bad = 0;
    // A record is a pixel of this matrix with its fields in their ranges (the core's reader
    // of these files judges them the same way); others are not clustered and counted.
    const uint64_t cells = useChipLayoutIndex ? chipToFrameIndex.size() : framePixelCount();
    while (!stopRequested && int64_t(records * tpx3::kT3pRecordSize) < size && source.read(r, sizeof r)) {
        ++records;
        zv::_RawTpx3Pixel raw{};
        if (!tpx3::unpackT3pRecord(r, raw) || raw.index >= cells) {
            ++bad;
            continue;
        }
        pixels.data[k++] = {kTick * double(uint64_t(raw.toa)) - kFineTick * double(unsigned(raw.ftoa)),
                            float(unsigned(raw.tot)), uint32_t(raw.index)};
        if (k == kReplayBatch) {
            flushEvents(k, false);
            k = 0;
        }
    }
    std::fclose(f);
    if (stopRequested)
        return 0;
    flushEvents(k, true);
    qDebug() << "PixelCount: " << records - bad;
    const uint64_t tail = size > 0 ? uint64_t(size) % tpx3::kT3pRecordSize : 0;
    if (bad || tail)
        return readFailed(tpx3::t3pNotWholeText(path, bad, records, tail), bad + (tail ? 1 : 0));
    return 0;
}

} // namespace PluginClustering
