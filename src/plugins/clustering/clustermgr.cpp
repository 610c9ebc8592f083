/*
 * Collects pixel hits from device packets, frames and hit lists, has them clustered, filters the
 * clusters and accumulates the frames and spectra that the getters hand out. A packet or frame is
 * calibrated, mapped and masked in analyzeTpx3Pixels and passed on in batches; finished clusters
 * come back whole through analyzeHandedOver or, when no cluster log is set, bit by bit through
 * examineInSteps. Device packets, starts and finishes take turns on the clusterer through
 * enterPipeline and leavePipeline. The sync lock guards results and log paths, while deviceCalls
 * keeps the device in place during a chunk. Device data is ignored until start() has succeeded.
 */
#include "clustermgr.h"
#include "cnumbers.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "fileutils.h"
#include "strutils.h"
#include "zv/IData.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ITpx3Pixels.h"
#include "zv/containers.h"
#include "zverrors.h"

namespace PluginClustering {

namespace {

// So many hits go to the clusterer at once. A full batch is also the moment at which the device is
// asked whether its acquisition is being aborted.
constexpr uint32_t kBatchPixels = 100001;
// A hit whose ToA lies more than this below the one before it counts as a restart of the time
// scale, so what came before is finished first.
constexpr double kToaStepBack = 500000.0;
// Electron rest energy in keV. The Compton filter compares it with cluster volumes, so these have
// to be in keV as well.
constexpr double kElectronRest = 511.0;
// Marks a calibration field whose text is not a number and is therefore taken as the path of a
// matrix file.
constexpr double kNotANumber = 1e300;
// Getters try the lock once a millisecond this many times.
constexpr uint32_t kGetterTries = 500;
// How long a start or a device packet waits for a finish in progress on another thread.
constexpr int kPipelineWaitMs = 10000;
constexpr int kStartWaitMs = 2000;

// Wall-clock seconds with a microsecond part. The value can jump when the system time is set, so
// waits in this code use steady_clock instead.
double now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Bin of a quotient: the quotient plus 0.5, truncated toward zero.
int32_t binOf(double quotient)
{
    // A quotient of 2.4 gives bin 2 and 2.5 gives bin 3. Truncation goes toward zero, so quotients
    // between -1.5 and 0 land in bin 0 as well.
    const double v = quotient + 0.5;
    // Converting a double outside the int32 range is undefined, so such values are clamped. The
    // negated test also catches NaN, which becomes INT32_MIN; callers drop negative bins, and a
    // huge bin fails their size test.
    if (!(v > -2147483648.0 && v < 2147483647.0))
        return v > 0 ? INT32_MAX : INT32_MIN;
    return int32_t(v);
}

// E from ToT x with the four-parameter calibration; x = 0 is the caller's concern.
double energyOf(double x, double a, double b, double c, double t)
{
    // The result is divided by 2a below, so an a of 0, as in a matrix that was zeroed and not
    // filled, yields energy 0.
    if (a == 0)
        return 0;
    // Solves x = a*E + b - c/(E - t) for E, which is the quadratic a*E*E + o*E + q = 0. With a=1,
    // b=0, c=6, t=1 and x=2: o=-3, q=-4, d=25 and E=(5+3)/2=4; put back, 4 - 6/3 = 2.
    const double o = b - a * t - x;
    const double q = x * t - t * b - c;
    const double d = o * o - 4 * a * q;
    // No real energy belongs to this ToT; without the test the square root would give NaN and
    // spoil the sums the pixel goes into.
    if (d < 0)
        return 0;
    return (std::sqrt(d) - o) / (2 * a);
}

// Clears by bytes, so T must be a plain type for which zero bytes mean zero, such as the doubles
// and unsigned counters here.
template <typename T>
void setAndZero(Buffer<T>& buffer, uint64_t count)
{
    buffer.resize(count);
    if (count)
        std::memset(static_cast<void*>(buffer.data), 0, count * sizeof(T));
}

// Reads a frame's values as doubles; false for element types the pipeline does not read.
struct FrameValues {
    uint8_t type = 0;
    const void* data = nullptr;
    uint64_t count = 0;
    bool ok = false;
    // Checks neither the index nor the pointer: callers loop below count, which valuesOf sets to 0
    // when there is no data. Values of the 64-bit type above 2^53 lose their lowest digits as
    // doubles.
    double at(uint64_t i) const
    {
        switch (type) {
        case ZV_FRAMETYPE_I16:
            return static_cast<const int16_t*>(data)[i];
        case ZV_FRAMETYPE_U32:
            return static_cast<const uint32_t*>(data)[i];
        case ZV_FRAMETYPE_U64:
            return double(static_cast<const uint64_t*>(data)[i]);
        default:
            return static_cast<const double*>(data)[i];
        }
    }
};

FrameValues valuesOf(zv::IMpxFrame* frame)
{
    FrameValues v;
    if (!frame)
        return v;
    v.type = frame->frameType();
    v.count = frame->size();
    switch (v.type) {
    case ZV_FRAMETYPE_I16:
        v.data = frame->dataI16();
        break;
    case ZV_FRAMETYPE_U32:
        v.data = frame->dataU32();
        break;
    case ZV_FRAMETYPE_U64:
        v.data = frame->dataU64();
        break;
    case ZV_FRAMETYPE_DOUBLE:
        v.data = frame->dataDouble();
        break;
    default:
        break;
    }
    // A type outside the switch leaves data null. The count then drops to 0, so a loop over the
    // values does nothing instead of reading through a null pointer.
    v.ok = v.data != nullptr;
    if (!v.ok)
        v.count = 0;
    return v;
}

// Uses the frame without a null check; analyzeFrame has already returned for a null one.
std::vector<zv::IMpxFrame*> subFramesOf(zv::IMpxFrame* frame)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    std::vector<zv::IMpxFrame*> out;
    for (uint32_t i = 0; i < list.size(); ++i)
        out.push_back(list.get(i));
    return out;
}

} // namespace

ClusterParamsTpx3::~ClusterParamsTpx3() = default;

ClusterMgr::ClusterMgr(zv::IZarvo* zarvo, zv::IDevMpx* device) : core(zarvo), dev(device)
{
    if (dev) {
        chipCount = int(dev->chipCount());
        frameWidth = int(dev->width());
        frameHeight = int(dev->height());
        // At least one entry, so that the two arrays are never empty when they are handed to the
        // device.
        const unsigned chips = dev->chipCount() ? dev->chipCount() : 1;
        std::vector<unsigned> order(chips, 0), angles(chips, 0);
        unsigned lw = 0, lh = 0;
        // The arrays hold one entry per chip, so a layout is taken only if it needs no more than
        // that: 2x2 fits four chips, 3x2 does not.
        if (dev->chipLayout(&lw, &lh, order.data(), angles.data()) == 0 && lw * lh <= chips)
            chipLayout.setLayout(lw, lh, order.data(), angles.data());
    }
    mapChipsToFrame();
    setupParameters();
    // Comes last because it sizes the frames and spectra from the members set above, the device's
    // width and height among them.
    clearData();
}

void ClusterMgr::mapChipsToFrame()
{
    const uint64_t n = framePixelCount();
    // Places that no table entry names keep index 0.
    chipToFrameIndex.assign(n, 0);
    const uint32_t* table = chipLayout.lookupTable();
    const uint64_t tableSize = chipLayout.lookupSize();
    // Inverts the layout's table: where table[i] is p, the map gives i for p. A table {2, 0, 1}
    // becomes the map {1, 2, 0}. Entries outside the frame are skipped, as they would write past
    // the map.
    for (uint64_t i = 0; i < n && i < tableSize; ++i)
        if (table[i] < n)
            chipToFrameIndex[table[i]] = uint32_t(i);
    // Remembered so that analyzeTpx3Pixels can spare the lookup per hit when it would change
    // nothing.
    chipMapIsIdentity = true;
    for (uint64_t i = 0; i < n && chipMapIsIdentity; ++i)
        chipMapIsIdentity = chipToFrameIndex[i] == i;
}

ClusterMgr::~ClusterMgr()
{
    // A replay thread uses the whole manager: it ends before anything goes.
    endReplay(10000);
    // Both flags are set before the listeners are removed: a batch in progress ends sooner and a
    // packet that arrives now is turned away at once.
    stopRequested = true;
    running = false;
    removeListeners(10000);
    clusterer.clear();
}

// Unregisters both callbacks, then waits until none is inside the manager. The answer is false
// when one still is after timeoutMs; a timeout of 0 just looks once.
bool ClusterMgr::removeListeners(int timeoutMs)
{
    if (eventsRegistered && liveDev()) {
        // A synchronous listener runs under the device's event lock, so removing it waits for
        // a batch in progress to end (which the stop request shortens).
        for (int attempt = 0; attempt < 10; ++attempt) {
            // The address cast to long must be the same value that start() registered, since it
            // names this manager. A busy device is asked up to ten times; another answer, success
            // or error, ends the attempts.
            const int a = dev->unregisterEvent("AcqFinished", &ClusterMgr::onAcqFinishWrapper, long(this));
            if (a != ZV_ERR_DEVICE_BUSY)
                break;
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int b = dev->unregisterEvent("AcqNewData", &ClusterMgr::onNewDataWrapper, long(this));
            if (b != ZV_ERR_DEVICE_BUSY)
                break;
        }
        eventsRegistered = false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The counter covers callbacks that had entered before the listeners were removed and may
    // still be working with the members.
    while (inEvent.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inEvent.load() == 0;
}

bool ClusterMgr::replayNeedsDevice(const std::vector<std::string>& paths) const
{
    // The same conditions under which analyzeTpx3Pixels calls the device's own calibratePixels;
    // the two tests have to be changed together.
    if (!calibrate || !calibrateFromCfg || !liveDev() || liveDev()->deviceType() != ZV_DEVTYPE_TPX3)
        return false;
    // Only pixel files are calibrated through the device; cluster logs use the matrices read
    // at the start.
    const auto endsWith = [](const std::string& text, const char* end) {
        // Compares the end of the name with case and without a dot: "run.t3pa" matches "t3pa",
        // "run.T3PA" does not. Names shorter than the ending fail before compare() could get a
        // wrapped position.
        const size_t n = std::strlen(end);
        return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
    };
    for (const std::string& path : paths)
        if (endsWith(path, "t3pa") || endsWith(path, "t3r") || endsWith(path, "t3p"))
            return true;
    return false;
}

bool ClusterMgr::releaseDevice(int timeoutMs)
{
    // What was counted stays; the live run ends. A replay reads files and goes on, unless
    // it calibrates through the device: then it ends once the chunk it is in is done, so
    // that its frames and cluster logs end on a whole frame. After this nothing here calls
    // the device.
    const bool replay = replaying;
    // These answers are fixed before the flags change below, because later steps depend on what
    // was going on when the call came.
    const bool replayGoesOn = replay && !replayCallsDevice;
    const bool wasRunning = running && !replay;
    if (!replay) {
        stopRequested = true;
        running = false;
    }
    // Callbacks go first: they reach analyzeTpx3Pixels and hold deviceCalls there, so the lock is
    // easier to get once they have left.
    const bool listenersGone = removeListeners(timeoutMs);
    // A chunk holds this lock for as long as it may call the device. Getting it means that no
    // chunk is inside; a timeout makes the function answer false.
    const bool calls = deviceCalls.try_lock_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
    if (replay && !replayGoesOn) {
        // Between two chunks: the one done is whole, the next one finds the stop.
        stopRequested = true;
        running = false;
    }
    // Set while the lock is held, if it was obtained, so the next chunk that takes the lock sees
    // the change.
    deviceGone = true;
    if (calls)
        deviceCalls.unlock();
    bool replayEnded = true;
    if (replay && !replayGoesOn) {
        replayEnded = endReplay(timeoutMs);
        logError(ZV_ERR_NOT_FOUND,
                 "Replay stopped: the device whose calibration it uses was removed; the %llu clusters replayed "
                 "before are kept (the cluster logs end on a whole frame)",
                 (unsigned long long)clusterCount.load());
    }
    // The hits the device gave before it went are clustered and counted.
    if (wasRunning && listenersGone)
        requestFinish();
    if (wasRunning)
        logStatus(0, "Idle (the device was removed)");
    // True only if the lock was obtained, the callbacks have left and a replay that had to end did
    // end. A replay allowed to go on does not count against the result.
    return calls && replayEnded && listenersGone;
}

// Ties each setting to a member by its address, so the code reads plain members and the parameter
// sets handle loading and saving. The keys of the spectrum steps appear again in badStep, which
// puts them into the error text; renaming one means changing both.
void ClusterMgr::setupParameters()
{
    const char* g = "General Settings";
    paramsGeneral.addInt(g, "framewidth", "Frame width", &frameWidth, 0, 25600, true);
    paramsGeneral.addInt(g, "frameheight", "Frame height", &frameHeight, 0, 25600, true);
    paramsGeneral.addInt(g, "subframe", "Sub Frame Index", &subFrame, 0, 1, true);
    paramsGeneral.addString(g, "maskfile", "Mask Matrix File", &maskFile, true);
    paramsGeneral.addBool(g, "usedevmask", "Use device mask", &useDevMask, true);

    const char* m = "Basic Cluster Measures.";
    paramsClusters.addDouble(m, "minheight", "Min. cluster height", &minHeight, 0, 1e50, true);
    paramsClusters.addDouble(m, "maxheight", "Max. cluster height", &maxHeight, 0, 1e50, true);
    paramsClusters.addDouble(m, "minroundness", "Min. cluster roundness", &minRoundness, 0, 1e50, true);
    paramsClusters.addDouble(m, "maxroundness", "Max. cluster roundness", &maxRoundness, 0, 1e50, true);
    paramsClusters.addInt(m, "minsize", "Min. cluster size", &minSize, 0, 100000, true);
    paramsClusters.addInt(m, "maxsizse", "Max. cluster size", &maxSize, 0, 100000, true);
    paramsClusters.addDouble(m, "minvolume", "Min. cluster volume", &minVolume, 0, 1e50, true);
    paramsClusters.addDouble(m, "maxvolume", "Max. cluster volume", &maxVolume, 0, 1e50, true);
    paramsClusters.addInt(m, "minborder", "Min. border pixels", &minBorder, 0, 100000, true);
    paramsClusters.addInt(m, "maxborder", "Max. border pixels", &maxBorder, 0, 100000, true);
    paramsClusters.addInt(m, "mininner", "Min. inner pixels", &minInner, 0, 100000, true);
    paramsClusters.addInt(m, "maxinner", "Max. inner pixels", &maxInner, 0, 100000, true);

    paramsSpectra.addInt("Global Cluster Size", "parglobalclsizespectsize", "Size", &globalSizeSpectSize, 0, 100000, true);
    // The limits given here include 0, yet the steps are divisors in spectraOf and
    // countBatchClusters, so start() refuses a 0 through badStep.
    paramsSpectra.addDouble("Global Cluster Size", "parglobalclsizespectstep", "Step", &globalSizeSpectStep, 0, 100000, true);
    paramsSpectra.addInt("Global Cluster Volume", "parglobalclvolspectsize", "Size", &globalVolSpectSize, 0, 100000, true);
    paramsSpectra.addDouble("Global Cluster Volume", "parglobalclvolspectstep", "Step", &globalVolSpectStep, 0, 100000, true);
    paramsSpectra.addInt("Global Cluster Height", "parglobalclheightspectsize", "Size", &globalHeightSpectSize, 0, 100000, true);
    paramsSpectra.addDouble("Global Cluster Height", "parglobalclheightspectstep", "Step", &globalHeightSpectStep, 0, 100000, true);
    paramsSpectra.addInt("Per Cluster Size Volume", "parperclsizevolspectsize", "Size", &sizeVolSpectSize, 0, 100000, true);
    paramsSpectra.addInt("Per Cluster Size Volume", "parperclsizevolspectsizecount", "Size Count", &sizeVolSpectSizeCount, 0, 100000, true);
    paramsSpectra.addInt("Cluster Count", "parclcountspectsize", "Size", &clCountSpectSize, 0, 100000, true);
    paramsSpectra.addDouble("Cluster Count", "parclcountspectstep", "Step", &clCountSpectStep, 0, 100000, true);
    // From, To and Step decide the size of three buffers with one cell per pixel and bin, which
    // makes these by far the costliest settings in memory.
    paramsSpectra.addInt("Per Pixel Spectra", "parperpixspectfrom", "From", &perPixSpectFrom, 0, 100000, true);
    paramsSpectra.addInt("Per Pixel Spectra", "parperpixspectto", "To", &perPixSpectTo, 0, 100000, true);
    paramsSpectra.addDouble("Per Pixel Spectra", "parperpixspectstep", "Step", &perPixSpectStep, 0, 100000, true);

    paramsResults.addBool("Spectra", "generateperpixspectra", "Generate Per Pixel Spectra", &generatePerPixSpectra, true);
    paramsResults.addInt("Timepix3", "parmaxframetoadiff", "Max TOA Diff for new frame", &maxFrameToaDiff, 0, 1000000000, true);
    const char* x = "Timepix3 XRF";
    paramsResults.addBool(x, "parxrfenabled", "Correction Enabled", &xrfEnabled, true);
    // The Compton filter reads this volume window too, even when the XRF correction is off: it
    // passes over pairs with a volume inside it.
    paramsResults.addDouble(x, "parxrfminvol", "Min volume", &xrfMinVol, 0, 1e9, true);
    paramsResults.addDouble(x, "parxrfmaxvol", "Max volume", &xrfMaxVol, 0, 1e9, true);
    paramsResults.addDouble(x, "parxrftoadiff", "ToA difference", &xrfToaDiff, 0, 1e9, true);
    paramsResults.addDouble(x, "parxrfdist", "Distance", &xrfDist, 0, 1e9, true);
    paramsResults.addBool(x, "parxrfremove", "Remove (no=reconstruct)", &xrfRemove, true);
    paramsResults.addBool("Timepix3 Compton", "parcmenabled", "Correction Enabled", &comptonEnabled, true);
    paramsResults.addDouble("Timepix3 Compton", "parcmtoadiff", "ToA difference", &comptonToaDiff, 0, 1e9, true);

    const char* c = "Calibration";
    paramsCalibration.addBool(c, "calibrate", "Calibrate", &calibrate, true);
    paramsCalibration.addBool(c, "correcttimewalk", "Correct Timewalk", &correctTimewalk, true);
    paramsCalibration.addBool(c, "calibratefromcfg", "Use calibration in config", &calibrateFromCfg, true);
    paramsCalibration.addString(c, "calibfilea", "Calibration File A", &calibFileA, true);
    paramsCalibration.addString(c, "calibfileb", "Calibration File B", &calibFileB, true);
    paramsCalibration.addString(c, "calibfilec", "Calibration File C", &calibFileC, true);
    paramsCalibration.addString(c, "calibfilet", "Calibration File T", &calibFileT, true);
}

// Changes parameters but resizes nothing. Buffers keep their size until clearData(), or until a
// start() that finds another frame size or per-pixel length, which is why the code that fills them
// checks sizes each time.
void ClusterMgr::loadFromSettings(zv::ISettings* settings)
{
    paramsGeneral.loadFromSettings(settings);
    paramsCalibration.loadFromSettings(settings);
    paramsClusters.loadFromSettings(settings);
    paramsSpectra.loadFromSettings(settings);
    paramsResults.loadFromSettings(settings);
}

void ClusterMgr::saveToSettings(zv::ISettings* settings)
{
    paramsGeneral.saveToSettings(settings);
    paramsCalibration.saveToSettings(settings);
    paramsClusters.saveToSettings(settings);
    paramsSpectra.saveToSettings(settings);
    paramsResults.saveToSettings(settings);
}

// Number of cells in each per-pixel buffer, or 0 when these spectra are off or the range is empty.
uint64_t ClusterMgr::wantedPerPixelLength() const
{
    if (!generatePerPixSpectra || perPixSpectStep <= 0 || perPixSpectTo <= perPixSpectFrom)
        return 0;
    // Pixels times bins: a 256x256 frame from 0 to 100 in steps of 0.5 needs 65536 * 200 =
    // 13107200 cells. The product is formed in doubles so that it cannot wrap around.
    const double m = double(framePixelCount()) * double(int64_t(perPixSpectTo) - perPixSpectFrom) / perPixSpectStep;
    // A double beyond the 64-bit range must not be converted; the largest value stands in for it
    // and then fails the memory test in initSpectraBuffers.
    return m >= 1.8e19 ? UINT64_MAX : uint64_t(m);
}

std::string ClusterMgr::badStep() const
{
    const std::pair<const char*, double> steps[] = {
        {"parglobalclsizespectstep", globalSizeSpectStep}, {"parglobalclvolspectstep", globalVolSpectStep},
        {"parglobalclheightspectstep", globalHeightSpectStep}, {"parclcountspectstep", clCountSpectStep},
        {"parperpixspectstep", perPixSpectStep}};
    // Gives the key of the first step that is not above 0, or an empty text when all are usable.
    // The negated comparison makes NaN count as bad.
    for (const auto& [name, step] : steps)
        if (!(step > 0))
            return name;
    return "";
}

// Needs sync held, as clearData() and start() do: resizing may move memory from which a getter is
// reading.
void ClusterMgr::initFrameBuffers()
{
    ++dataGeneration;
    const uint64_t n = framePixelCount();
    for (auto& f : frames)
        setAndZero(f, n);
    setAndZero(centroidSums, n);
    for (auto& f : uframes)
        setAndZero(f, n);
}

bool ClusterMgr::initSpectraBuffers()
{
    // Negative sizes count as 0, which leaves an empty spectrum whose bins all fail the size test
    // in spectraOf.
    setAndZero(spectSize, uint64_t(std::max(globalSizeSpectSize, 0)));
    setAndZero(spectVolume, uint64_t(std::max(globalVolSpectSize, 0)));
    setAndZero(spectHeight, uint64_t(std::max(globalHeightSpectSize, 0)));
    setAndZero(spectClCount, uint64_t(std::max(clCountSpectSize, 0)));
    // One row of volume bins per cluster size, multiplied in 64 bits because two large int sizes
    // could overflow.
    setAndZero(spectSizeVolume, uint64_t(std::max(sizeVolSpectSize, 0)) * uint64_t(std::max(sizeVolSpectSizeCount, 0)));
    const uint64_t m = wantedPerPixelLength();
    try {
        // More than the machine's memory cannot succeed; asking for it anyway would only
        // push the process out of memory.
        const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        // Three buffers of m unsigned values must fit into physical memory. Memory is divided
        // rather than m multiplied, since m may be the largest 64-bit value. With 8 GiB and 4-byte
        // values the limit is 8589934592 / 12 = 715827882 cells each.
        if (pages > 0 && pageSize > 0 && m > uint64_t(pages) * uint64_t(pageSize) / (3 * sizeof(unsigned)))
            throw std::bad_alloc();
        setAndZero(ppHeightCount, m);
        setAndZero(ppVolumeCount, m);
        setAndZero(ppVolumeSizeSum, m);
    } catch (const std::bad_alloc&) {
        // All three are given up together, because spectrumTargets counts per pixel only when
        // their lengths agree. The length 0 also differs from the wanted one, so the next start()
        // clears the data and tries the allocation again.
        ppHeightCount.release();
        ppVolumeCount.release();
        ppVolumeSizeSum.release();
        logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for per-pixel spectra (%llu bins x 3) - they are off",
                 static_cast<unsigned long long>(m));
        return false;
    }
    return true;
}

double ClusterMgr::clockNow() { return now(); }

void ClusterMgr::clearData()
{
    SyncHold hold(sync);
    // Frames and spectra are emptied under one hold, so a getter cannot meet new frames beside old
    // spectra.
    initFrameBuffers();
    initSpectraBuffers();
    startTime = now();
    clusterCount = okClusterCount = frameCount = 0;
    logAllFrameCount = logOkFrameCount = logBadFrameCount = 0;
    badFrameCount = pixelCount = 0;
    unclusteredCount = 0;
    // The log paths are dropped along with the data; whoever wants cluster logs has to set them
    // after clearing.
    logAllFile.clear();
    logOkFile.clear();
    logBadFile.clear();
    toaOffset = lastLoggedToa = 0;
}

int ClusterMgr::start()
{
    // Live data and a replay would share the clusterer and the working array.
    if (replaying)
        return logError(ZV_ERR_DEVICE_BUSY, "Cannot start: a replay is running");
    // Checked before anything changes, since a step of 0 would turn each bin calculation into a
    // division by zero.
    const std::string step = badStep();
    if (!step.empty())
        return logError(ZV_ERR_INVALID_ARG, "Invalid spectrum step (%s must be above 0)", step.c_str());
    if (frameWidth <= 0 || frameHeight <= 0 || frameWidth > 65536 || frameHeight > 65536)
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame size (%dx%d)", frameWidth, frameHeight);
    const uint64_t n = framePixelCount();
    {
        SyncHold hold(sync);
        // Frames and spectra of earlier runs stay and go on growing when neither the frame size
        // nor the per-pixel length has changed; the counters further down are reset either way.
        if (n != frames[0].size || wantedPerPixelLength() != ppHeightCount.size) {
            initFrameBuffers();
            initSpectraBuffers();
        }
    }
    if (deviceGone)
        return logError(ZV_ERR_NOT_FOUND, "Cannot start: the device was removed");
    stopRequested = false;
    framesWithoutToa = false;
    // The listeners stay registered after stop(), and events that come in between are ignored
    // because running is false. The flag keeps a second start from registering them twice.
    if (!eventsRegistered && liveDev()) {
        liveDev()->registerEvent("AcqFinished", &ClusterMgr::onAcqFinishWrapper, long(this));
        liveDev()->registerEvent("AcqNewData", &ClusterMgr::onNewDataWrapper, long(this));
        eventsRegistered = true;
    }
    logStatus(0, "Running...");
    startTime = now();
    clusterCount = okClusterCount = frameCount = 0;
    logAllFrameCount = logOkFrameCount = logBadFrameCount = 0;
    badFrameCount = pixelCount = 0;
    unclusteredCount = 0;
    // The result is not used: a mask that cannot be loaded is left empty, and the run goes on with
    // all pixels taking part.
    loadMaskMatrix();
    if (calibrate) {
        // The file branch returns a sum that may be positive; such a value is reported as an
        // invalid argument, while negative codes are passed on as they are.
        const int rc = loadCalibMatrixes();
        if (rc != 0)
            return logError(rc < 0 ? rc : ZV_ERR_INVALID_ARG, "Cannot load calibration!");
    }
    // The chip-by-chip map follows the frame size the parameters name.
    if (chipToFrameIndex.size() != n)
        mapChipsToFrame();
    // The finish of the last run may still be in progress on the device's thread (the GUI
    // thread waits a moment for it, not for a device that hangs).
    if (!enterPipeline(kStartWaitMs))
        return logError(ZV_ERR_DEVICE_BUSY, "Cannot start: the last run's hits are still being clustered");
    // Open clusters and waiting hits of an earlier run must not join this one.
    clusterer.clear();
    // Follows the frame size in force now, which may differ from that of the last run.
    clusterer.reinit(size_t(frameWidth), size_t(frameHeight));
    // Set inside the pipeline and after the clusterer is ready: a packet returns early until then,
    // and one that sees the flag still has to wait for leavePipeline.
    running = true;
    leavePipeline();
    return 0;
}

void ClusterMgr::stop()
{
    logStatus(0, "Idle");
    // The order matters: the stop request shortens the batch in progress, running = false turns
    // away new packets, and the finish comes last so that it covers what was handed over before.
    stopRequested = true;
    // A second stop() keeps the end time of the first.
    if (running)
        endTime = now();
    running = false;
    // What the clusterer holds back was handed over and counted: it is clustered now, or by
    // the thread that is inside the pipeline as soon as it leaves.
    requestFinish();
}

// Claims the clusterer for the calling thread, or answers false after timeoutMs. Each success must
// be paired with leavePipeline, or later packets and starts will time out.
bool ClusterMgr::enterPipeline(int timeoutMs)
{
    // The mutex protects just the two flags and is not held while clustering, so requestFinish can
    // leave its note during a long batch without waiting.
    std::unique_lock<std::mutex> lock(pipelineMutex);
    if (!pipelineFree.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                               [this] { return !pipelineBusy; }))
        return false;
    pipelineBusy = true;
    return true;
}

// Carries out a finish that was asked for while the pipeline was busy, then gives it free. The
// caller must own the pipeline.
void ClusterMgr::leavePipeline()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(pipelineMutex);
            // The request is looked for and the busy flag cleared under one lock. A request
            // therefore either comes before and is served by this loop, or comes after, finds the
            // pipeline free and is served by its own thread.
            if (!finishPending) {
                pipelineBusy = false;
                break;
            }
            finishPending = false;
        }
        // Runs without the mutex, so further requests can be noted meanwhile; the loop then goes
        // round once more.
        finishClusterer();
    }
    pipelineFree.notify_all();
}

// Does not wait for a busy pipeline. When it returns early, the finish is still to come, on the
// thread that is inside.
void ClusterMgr::requestFinish()
{
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        finishPending = true;
        if (pipelineBusy)
            return;
        pipelineBusy = true;
    }
    // With the note set and the pipeline claimed above, leaving it is what runs the finish.
    leavePipeline();
}

void ClusterMgr::finishClusterer()
{
    if (stepsApply()) {
        // A batch of no new hits, examined only when it finished clusters.
        clusterInSteps(
            [&] {
                clusterer.processNewDataInSteps(true, stepHits, [this] { examineInSteps(false); });
                // Nothing waits any more: this begins the next time base.
                clusterer.finishTimeBase();
            },
            false);
        return;
    }
    clusterer.finishTimeBase();
    // Without finished clusters nothing is analyzed, so the frames of the last batch stay visible.
    // The hit count passed is 0 because these hits were counted when they were handed over.
    if (clusterer.finishedClusters.first)
        analyzeHandedOver(0, 0, 0);
}

void ClusterMgr::reportUnclustered(uint64_t hits)
{
    if (hits == 0)
        return;
    unclusteredCount += hits;
    logError(ZV_ERR_ABORTED, "Stopped during a data packet: %llu of its hits were not clustered",
             (unsigned long long)hits);
}

// The second argument is the manager's address, given as a long at registration and cast back
// here.
void ClusterMgr::onAcqFinishWrapper(long, long user)
{
    if (user)
        reinterpret_cast<ClusterMgr*>(user)->onAcqFinish(0);
}

void ClusterMgr::onNewDataWrapper(long, long user)
{
    if (user)
        reinterpret_cast<ClusterMgr*>(user)->onNewData(0);
}

// Both events fetch data in the same way; this one also ends the waiting of hits that the
// clusterer holds back for later neighbours.
void ClusterMgr::onAcqFinish(long) { processDeviceData(true); }

void ClusterMgr::onNewData(long) { processDeviceData(false); }

void ClusterMgr::processDeviceData(bool runEnded)
{
    // Counts the callback in before the first test and out at each return, so removeListeners also
    // waits for one that is just about to leave.
    struct Active {
        std::atomic<int>& n;
        explicit Active(std::atomic<int>& c) : n(c) { ++n; }
        ~Active() { --n; }
    } active(inEvent);
    // A replay owns the pipeline while it runs.
    if (!running || replaying)
        return;
    if (!enterPipeline(kPipelineWaitMs)) {
        logError(ZV_ERR_DEVICE_BUSY, "A data packet was not clustered: the clusterer stayed busy");
        return;
    }
    // Frees the pipeline on each path out of the function and runs a pending finish there, after
    // the data of this packet.
    struct Leave {
        ClusterMgr& m;
        ~Leave() { m.leavePipeline(); }
    } leave{*this};
    // The end of the run, after its last data: nothing may wait for hits that will not come.
    if (runEnded) {
        // Only a note: the pipeline is busy with this thread, so the finish happens when Leave is
        // destroyed. It is set before the data is fetched, so that an end of run without data
        // finishes too.
        std::lock_guard<std::mutex> lock(pipelineMutex);
        finishPending = true;
    }
    // Comes with a reference that is given back by decRefCount at the end, as the frame's is in
    // its branch.
    zv::IData* data = liveDev() ? liveDev()->lastAcqDataRefInc() : nullptr;
    if (!data)
        return;
    if (data->dataFormat() == ZV_DATAFORMAT_TPX3_PIXELS) {
        auto* events = dynamic_cast<zv::ITpx3Pixels*>(data);
        const uint64_t count = events ? events->pixelCount() : 0;
        if (events && count) {
            pixels.resize(count + 100);
            // Calibration writes energies over the ToT values, so the hits are worked on in the
            // manager's own array. They are passed on with finishAll false, because a cluster may
            // continue in the next packet.
            events->pixels(pixels.data, count);
            if (!stopRequested)
                analyzeTpx3Pixels(pixels.data, count, 0, 0, false, useChipLayoutIndex);
        }
    } else if (zv::IMpxFrame* frame = liveDev()->lastAcqFrameRefInc()) {
        // Hits are addressed by their position in the frame; with another width the same number
        // would mean another pixel.
        if (int(frame->width()) == frameWidth && int(frame->height()) == frameHeight)
            analyzeFrame(frame, frame->acqTime(), frame->startTime());
        else
            logError(ZV_ERR_INVALID_ARG, "Meas. frame dimension mismatch (%dx%d != %ux%u)", frameWidth, frameHeight,
                     frame->width(), frame->height());
        frame->decRefCount();
    }
    data->decRefCount();
}

// Turns a frame into hits, one per pixel with a value other than 0. Two or more sub-frames supply
// time and energy; otherwise one set of values supplies the energy alone.
void ClusterMgr::analyzeFrame(zv::IMpxFrame* frame, double acqTime, double startTime)
{
    if (!frame)
        return;
    uint64_t count = 0;
    const std::vector<zv::IMpxFrame*> subs = subFramesOf(frame);
    if (subs.size() < 2) {
        framesWithoutToa = true;
        zv::IMpxFrame* source = frame;
        // The sub-frame chosen in the settings is used if it exists, otherwise the frame itself.
        if (subFrame >= 0 && size_t(subFrame) < subs.size())
            source = subs[size_t(subFrame)];
        const FrameValues v = valuesOf(source);
        pixels.resize(std::max<uint64_t>(v.count, 1));
        for (uint64_t i = 0; i < v.count; ++i) {
            const double value = v.at(i);
            // All hits get the same ToA, so their time differences are 0 and just their places
            // tell clusters apart.
            if (value != 0)
                pixels.data[count++] = {1.0, float(value), uint32_t(i)};
        }
    } else {
        framesWithoutToa = false;
        zv::IMpxFrame* timeFrame = subs[0];
        zv::IMpxFrame* energyFrame = subs[1];
        // After both swaps the energies come from ToT or iToT, whichever sub-frame is first.
        // {iToT, Event} is swapped here, and the test below then sees "Event" and leaves it; {ToT,
        // ToA} is swapped below; {ToA, ToT} stays as it is.
        if (timeFrame->frameName() == "iToT" && energyFrame->frameName() == "Event")
            std::swap(timeFrame, energyFrame);
        const std::string timeName = timeFrame->frameName();
        if (timeName == "ToT" || timeName == "iToT")
            std::swap(timeFrame, energyFrame);
        const FrameValues t = valuesOf(timeFrame);
        const FrameValues e = valuesOf(energyFrame);
        // Only the pixels that both frames hold.
        const uint64_t n = (t.ok && e.ok) ? std::min(t.count, e.count) : 0;
        pixels.resize(std::max<uint64_t>(n, 1));
        for (uint64_t i = 0; i < n; ++i) {
            const double energy = e.at(i);
            if (energy != 0)
                pixels.data[count++] = {t.at(i), float(energy), uint32_t(i)};
        }
    }
    // A frame is complete in itself, so its clusters are all finished here. The chip map is off
    // because the index is already a place in the frame.
    analyzeTpx3Pixels(pixels.data, count, acqTime, startTime, true, false);
}

void ClusterMgr::processBatch(DoubleLinkedList<t3cl::Tpx3Pixel>& batch, bool finish, double acqTime,
                              double startTime)
{
    // Read before the clusterer gets the list, since the number is needed afterwards for the pixel
    // count.
    const uint64_t held = batch.count;
    if (held)
        clusterer.addPixelsAndProcess(batch, finish);
    else
        clusterer.processRemainingPixels();
    analyzeHandedOver(held, acqTime, startTime);
}

void ClusterMgr::processHits(bool finish, double acqTime, double startTime)
{
    const uint64_t held = batchHits.size();
    // An empty batch takes the other path, where the clusterer is just asked to go on with hits it
    // still holds.
    if (held && stepsApply()) {
        // The two times are not passed on: they are written to cluster logs only, and steps apply
        // only when no log is set.
        processHitsInSteps(finish);
        return;
    }
    if (held)
        clusterer.addZarvoPixelsArrayAndProcess(batchHits.data(), held, finish);
    else
        clusterer.processRemainingPixels();
    batchHits.clear();
    analyzeHandedOver(held, acqTime, startTime);
}

void ClusterMgr::analyzeHandedOver(uint64_t held, double acqTime, double startTime)
{
    // Hits handed to the clusterer are counted and their finished clusters examined, also
    // when a stop came meanwhile: the rest of them is finished at the stop.
    const bool was = handingOver;
    handingOver = true;
    analyzeClusters(clusterer.finishedClusters, acqTime, startTime);
    handingOver = was;
    pixelCount += held;
}

// Calibrates, maps and masks the hits, gathers them in batchHits and passes them on when the batch
// is full, when time steps back, on a stop and at the end. The energies are written into the
// caller's array, so the same hits must not be passed twice while calibration is on.
void ClusterMgr::analyzeTpx3Pixels(zv::_Tpx3Pixel* events, uint64_t count, double acqTime, double startTime,
                                   bool finishAll, bool useChipLayout)
{
    if (!events && count)
        return;
    // The device is called below (on a replay's thread too): it cannot go while a chunk is
    // in here, and a chunk that comes after finds it gone.
    std::lock_guard<std::timed_mutex> calls(deviceCalls);
    // Looked at after the lock is obtained: releaseDevice may have asked for the stop while this
    // chunk was waiting.
    if (stopRequested)
        return;
    if (calibrate) {
        // The device's own calibration can also correct the time walk; the manager's version below
        // changes just the ToT.
        auto* tpx3 = liveDev() && liveDev()->deviceType() == ZV_DEVTYPE_TPX3 ? dynamic_cast<zv::IDevTpx3*>(liveDev()) : nullptr;
        if (calibrateFromCfg && tpx3)
            tpx3->calibratePixels(events, size_t(count), correctTimewalk);
        else
            calibratePixels(events, count);
    }
    const uint64_t n = framePixelCount();
    const unsigned char* maskBytes = mask.size ? mask.data : nullptr;
    const uint64_t maskSize = mask.size;
    // The batch is kept as compact records, which the clusterer takes as they are: no pixel
    // object per hit until a hit joins a cluster.
    batchHits.clear();
    batchHits.reserve(std::min<uint64_t>(count, kBatchPixels));
    uint32_t k = 0;
    uint64_t previous = 0;
    // A map of one chip in its place changes nothing.
    const bool remap = useChipLayout && !(chipMapIsIdentity && chipToFrameIndex.size() == n);
    const uint32_t* const map = chipToFrameIndex.data();
    const uint64_t mapSize = chipToFrameIndex.size();
    // The map is read in the order of the hits, which jumps about in memory. Fetching the entry
    // some hits ahead hides part of that delay and has no effect on the result.
    constexpr uint64_t kMapAhead = 16;
    for (uint64_t i = 0; i < count; ++i) {
        const zv::_Tpx3Pixel& event = events[i];
        uint64_t position = event.index;
        if (remap) {
            if (i + kMapAhead < count && events[i + kMapAhead].index < mapSize)
                __builtin_prefetch(map + events[i + kMapAhead].index);
            // A hit that the map does not cover has no place in the frame and is left out.
            if (position >= mapSize)
                continue;
            position = map[position];
        }
        if (position >= n)
            continue;
        // A 0 in the mask switches the pixel off, and a place beyond the mask is treated the same
        // way. Without a mask all pixels pass.
        if (maskBytes && (position >= maskSize || maskBytes[position] == 0))
            continue;
        const double toa = event.toa;
        // With a previous ToA of 2000000, a hit at 1400000 is a restart, since 1900000 is still
        // less. A hit at 1600000 is ordinary disorder and stays in the batch. The batch is
        // finished so that hits of both time scales cannot join.
        if (previous != 0 && double(previous) > toa + kToaStepBack)
            processHits(true, acqTime, startTime);
        batchHits.push_back({toa, event.tot, uint32_t(position)});
        ++k;
        if (k < kBatchPixels && stopRequested) {
            // What came before the stop is clustered; the rest of the packet is reported.
            processHits(false, acqTime, startTime);
            // The current hit is already in the batch, so the rest starts at i + 1: a stop seen at
            // i = 399 of 1000 reports 600 hits.
            reportUnclustered(count - i - 1);
            return;
        }
        if (k >= kBatchPixels) {
            processHits(false, acqTime, startTime);
            if (liveDev() && liveDev()->isAcquisitionAborting()) {
                stopRequested = true;
                reportUnclustered(count - i - 1);
                // During a device packet the pipeline is busy with this very thread, so the call
                // leaves a note and the finish runs once the packet is done.
                requestFinish();
                return;
            }
            k = 0;
        }
        // Kept as a whole number, with 0 meaning that there is nothing to compare with. A ToA of
        // 0, a negative one or NaN ends up as 0 and switches the step-back test off for the next
        // hit; values too large for the type are clamped.
        previous = toa > 0 ? (toa < 1.8e19 ? uint64_t(toa) : UINT64_MAX) : 0;
    }
    // Also called with an empty batch, which lets the clusterer go on with hits it still holds.
    if (!stopRequested)
        processHits(finishAll, acqTime, startTime);
    batchHits.clear();
}

// For hits that already exist as pixel objects. No calibration, mask or chip map is applied to
// them, and the list is empty afterwards.
void ClusterMgr::analyzePixels(DoubleLinkedList<t3cl::Tpx3Pixel>& list, double acqTime, double startTime,
                               bool finishAll)
{
    processBatch(list, finishAll, acqTime, startTime);
    list.clear(true);
}

void ClusterMgr::report(bool error, const char* format, va_list args)
{
    const cnum::Scope numbers;
    // Measuring the text uses up a va_list, so it works on a copy and args stays fresh for the
    // real output. The measured length leaves out the closing zero, hence the + 1 below; a
    // negative length, a format error, gives an empty text.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    emit sigStatusText(error, QString::fromUtf8(text.c_str()));
}

// Returns the code it was given, as logError does, so that a caller can report and return in one
// statement.
int ClusterMgr::logStatus(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(false, format, args);
    va_end(args);
    return code;
}

int ClusterMgr::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report(true, format, args);
    va_end(args);
    return code;
}

// ---- filters, frames and spectra ------------------------------------------------------------

void ClusterMgr::analyzeClusters(DoubleLinkedList<t3cl::Cluster>& clusters, double acqTime, double startTime)
{
    // Filled by the filters with clusters taken out of the main list. They still go into the
    // frames, and are deleted at the end.
    DoubleLinkedList<t3cl::Cluster> rejected;
    filterClusters(acqTime, startTime, clusters, rejected);
    {
        // Filtering and log writing are done by now, so getters are kept waiting just for the
        // accumulation. One hold covers both steps, which keeps frames and spectra at the same
        // batch.
        SyncHold hold(sync);
        generateFrames(clusters, rejected);
        generateSpectra(clusters);
    }
    // The clusterer's own list is given back by its quick path.
    if (&clusters == &clusterer.finishedClusters)
        clusterer.clearFinishedClusters();
    else
        clusters.clear(true);
    rejected.clear(true);
}

void ClusterMgr::filterClusters(double acqTime, double startTime, DoubleLinkedList<t3cl::Cluster>& clusters,
                                DoubleLinkedList<t3cl::Cluster>& rejected)
{
    // A batch without clusters writes nothing to the logs and does not raise the frame count.
    if (!clusters.first)
        return;
    frameCount += 1;
    // The paths may be changed from other threads: this batch uses those in force now.
    std::string allPath, okPath, badPath;
    {
        SyncHold hold(sync);
        allPath = logAllFile;
        okPath = logOkFile;
        badPath = logBadFile;
    }
    if (!allPath.empty())
        saveClustersToFile(allPath, clusters, logAllFrameCount, acqTime, startTime);
    t3cl::Cluster* c = clusters.first;
    while (c) {
        // Taken before the examination, which may move c to the other list. Its address is passed
        // on because a pair filter may remove the successor as well, and then moves this pointer
        // past it.
        t3cl::Cluster* next = c->next;
        examineCluster(c, clusters, rejected, &next);
        // While handed-over hits are being analyzed a stop does not cut the batch short, since
        // those hits are counted as clustered.
        if (stopRequested && !handingOver) {
            // The clusters not examined yet are neither accepted nor accumulated.
            while (next) {
                t3cl::Cluster* after = next->next;
                clusters.removeItem(next, true);
                next = after;
            }
            break;
        }
        c = next;
    }
    // By now the main list holds just the accepted clusters, which is what the log of accepted
    // ones is written from.
    publishCounts();
    if (!okPath.empty())
        saveClustersToFile(okPath, clusters, logOkFrameCount, acqTime, startTime);
    if (!badPath.empty())
        saveClustersToFile(badPath, rejected, logBadFrameCount, acqTime, startTime);
}

void ClusterMgr::publishCounts()
{
    // The totals are read by other threads, so they are raised once per batch or step from plain
    // counters, which start again at 0.
    clusterCount += std::exchange(examined, 0);
    okClusterCount += std::exchange(examinedOk, 0);
}

// Measures c, tries it in the pair filters and checks the limits. True means that c is still in
// its list and accepted; false means that it has been moved to rejected and must not be unlinked
// again.
bool ClusterMgr::examineCluster(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                                DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next, bool fromPass)
{
    // With the XRF filter on, a cluster may have been measured already as the partner of an
    // earlier one, perhaps with raised values; those measures are kept. A size of 0 marks one not
    // measured yet.
    if (!(xrfEnabled && c->size != 0))
        c->analyze();
    // A false from a pair filter means that c is already in the rejected list and in the examined
    // count. The last cluster has no successor to pair with.
    if (xrfEnabled && c->next && !filterXRF(c, clusters, rejected, next))
        return false;
    if (comptonEnabled && c->next && !filterCompton(c, clusters, rejected, next))
        return false;
    // A cluster of the clustering pass with two or more pixels has them at distinct places,
    // and the farther of two of its border pixels (the extremes in x, or in y) lies at least
    // half a pixel from any point: with a finite centroid its roundness lies in
    // (0, 2 sqrt(size / pi)]. Limits around all of that keep it without the walk.
    const bool roundEnough = fromPass && c->count >= 2 && minRoundness <= 0 &&
                             maxRoundness >= 2 * std::sqrt(double(c->count) / M_PI) + 1 &&
                             std::isfinite(c->volCentroidX) && std::isfinite(c->volCentroidY);
    // The value 0 is a filler that the test below does not look at. For four pixels the bound is 2
    // * sqrt(4 / pi) = 2.26, so a maximum of at least 3.26 together with a minimum of at most 0
    // spares the calculation.
    const double roundness = roundEnough ? 0 : c->roundness();
    const int32_t size = int32_t(c->size);
    const int32_t inner = int32_t(c->innerPixCount);
    const int32_t border = int32_t(c->borderPixCount);
    // Both ends of each range are included. A measure that is NaN fails its comparisons, so such a
    // cluster is rejected.
    const bool ok = minHeight <= c->maxHeight && c->maxHeight <= maxHeight && minVolume <= c->volume &&
                    c->volume <= maxVolume && (roundEnough || (minRoundness <= roundness && roundness <= maxRoundness)) &&
                    minSize <= size && size <= maxSize && minInner <= inner && inner <= maxInner &&
                    minBorder <= border && border <= maxBorder;
    if (ok) {
        ++examinedOk;
    } else {
        // Unlinked but not deleted: the object moves on to the rejected list.
        clusters.removeItem(c, false);
        rejected.insertAsLast(c);
    }
    ++examined;
    return ok;
}

// Looks for a later cluster close to c in time and place, with one of the two volumes inside the
// window, and removes both or adds the smaller to the larger. False means that c has left the
// list.
bool ClusterMgr::filterXRF(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                           DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next)
{
    // Stops at the first successor that is too late, so it relies on the list being in order of
    // the earliest ToA.
    for (t3cl::Cluster* d = c->next; d && std::fabs(c->minToa - d->minToa) <= xrfToaDiff; d = d->next) {
        if (d->size == 0)
            d->analyze();
        const bool inWindow = (xrfMinVol <= c->volume && c->volume <= xrfMaxVol) ||
                              (xrfMinVol <= d->volume && d->volume <= xrfMaxVol);
        const double dx = c->centroidX - d->centroidX, dy = c->centroidY - d->centroidY;
        if (!inWindow || std::sqrt(dx * dx + dy * dy) > xrfDist)
            continue;
        // Has to be asked before c is unlinked. When the partner follows c directly, going on with
        // c's successor would lead into the rejected list.
        const auto nextAfterC = [&] { return c->next == d ? d->next : c->next; };
        if (xrfRemove) {
            *next = nextAfterC();
            clusters.removeItem(c, false);
            rejected.insertAsLast(c);
            clusters.removeItem(d, false);
            rejected.insertAsLast(d);
            // Neither cluster gets to the counting at the end of examineCluster, so both are
            // counted here.
            examined += 2;
            return false;
        }
        // With equal volumes the later cluster absorbs the earlier one.
        t3cl::Cluster* absorber = c->volume > d->volume ? c : d;
        t3cl::Cluster* absorbed = absorber == c ? d : c;
        const double v = absorber->volume, w = absorbed->volume;
        // Spreads the absorbed volume over the pixels in proportion to their values. With pixels
        // 20 and 10 (volume 30) and an absorbed volume of 6 they become 24 and 12, 36 in all; the
        // shape of the cluster stays.
        for (t3cl::Tpx3Pixel* p = absorber->first; p; p = p->next)
            p->value = float(double(p->value) + double(p->value) / v * w);
        // The old measures still describe the former values, so they are cleared and taken again
        // before the limits are checked.
        absorber->clearParameters();
        absorber->analyze();
        // Counts the absorbed cluster; the absorber is counted when its own examination ends.
        ++examined;
        if (absorber == c) {
            *next = nextAfterC();
            clusters.removeItem(d, false);
            rejected.insertAsLast(d);
            return true;
        }
        // The absorber is a later cluster and stays in the list, where its own turn comes with the
        // raised values.
        clusters.removeItem(c, false);
        rejected.insertAsLast(c);
        return false;
    }
    return true;
}

// Looks for pairs that can be a Compton scattering in just one order and gives the energy of one
// cluster to the other. As in filterXRF, false means that c has left the list.
bool ClusterMgr::filterCompton(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                               DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next)
{
    for (t3cl::Cluster* d = c->next; d && std::fabs(c->minToa - d->minToa) <= comptonToaDiff; d = d->next) {
        if (d->size == 0)
            d->analyze();
        const double a = c->volume, b = d->volume;
        // Scattering angle if a went to the electron and b is the scattered photon; theta2 swaps
        // the roles. With a=100 and b=50 the cosine for theta1 is 1 - 6.81, which is impossible
        // and gives NaN, while theta2 has 1 - 1.70 = -0.70, a real angle.
        const double theta1 = std::acos(1 - kElectronRest * a / (b * (a + b)));
        const double theta2 = std::acos(1 - kElectronRest * b / ((a + b) * a));
        const bool aInWindow = xrfMinVol <= a && a <= xrfMaxVol;
        const bool bInWindow = xrfMinVol <= b && b <= xrfMaxVol;
        // If both orders are possible, or neither is, the pair says nothing about which came first
        // and is left alone.
        if (aInWindow || bInWindow || std::isnan(theta1) == std::isnan(theta2))
            continue;
        ++examined;
        // In the example above this is the case: c has 100, d has 50, and the pixels of c are
        // raised by half to hold 150 together. In the other case the pixels of d are raised and c
        // is the one taken out.
        if (std::isnan(theta1)) {
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
                p->value = float(double(p->value) + double(p->value) / a * b);
            *next = c->next == d ? d->next : c->next;
            clusters.removeItem(d, false);
            rejected.insertAsLast(d);
            return true;
        }
        for (t3cl::Tpx3Pixel* p = d->first; p; p = p->next)
            p->value = float(double(p->value) + double(p->value) / b * a);
        clusters.removeItem(c, false);
        rejected.insertAsLast(c);
        return false;
    }
    return true;
}

ClusterMgr::FrameTargets ClusterMgr::frameTargets(Buffer<double>& ok, Buffer<double>& bad)
{
    // The pointers hold as long as sync is held; a clearing in between may move the buffers.
    FrameTargets t;
    t.n = framePixelCount();
    // The frame size is a parameter and can change before the buffers follow. Then valid stays
    // false and callers leave the frames alone instead of writing outside them.
    if (frames[0].size != t.n || centroidSums.size != t.n || ok.size != t.n || bad.size != t.n)
        return t;
    t.w = uint64_t(uint32_t(frameWidth));
    t.ok = ok.data;
    t.bad = bad.data;
    t.raw = frames[FRAME_RAW_SUM].data;
    t.okSum = frames[FRAME_OK_SUM].data;
    t.badSum = frames[FRAME_BAD_SUM].data;
    t.count = frames[FRAME_CLUSTER_COUNT].data;
    t.valid = true;
    return t;
}

void ClusterMgr::frameOfAccepted(const FrameTargets& t, const t3cl::Cluster* c)
{
    // Adding 0.5 and cutting off the fraction picks the nearest pixel: 10.4 gives 10, 10.6 gives
    // 11.
    const double cx = c->centroidX + 0.5, cy = c->centroidY + 0.5;
    // Tested before the conversion to an unsigned type, which is undefined for negative values
    // below -1 and for NaN; NaN fails this comparison too.
    if (cx >= 0 && cy >= 0) {
        const uint64_t p = uint64_t(cx) + t.w * uint64_t(cy);
        if (p < t.n) {
            t.count[p] += 1;
            // Holds sums, not averages: updateAverages divides them by the cluster count when an
            // average frame is asked for.
            CentroidSums& sums = centroidSums.data[p];
            sums.height += c->maxHeight;
            sums.size += double(c->size);
            sums.volume += c->volume;
        }
    }
    pixelsToFrames(t, c, t.ok, t.okSum);
}

void ClusterMgr::frameOfRejected(const FrameTargets& t, const t3cl::Cluster* c)
{
    pixelsToFrames(t, c, t.bad, t.badSum);
}

void ClusterMgr::pixelsToFrames(const FrameTargets& t, const t3cl::Cluster* c, double* last, double* sum)
{
    for (const t3cl::Tpx3Pixel* px = c->first; px; px = px->next) {
        const uint64_t q = uint64_t(px->y) * t.w + px->x;
        if (q >= t.n)
            continue;
        // The frame of the last batch takes the value as it is, so the later of two hits on one
        // pixel wins. The sums add up, and the raw sum is fed by accepted and rejected clusters
        // alike.
        last[q] = px->value;
        sum[q] += px->value;
        t.raw[q] += px->value;
    }
}

void ClusterMgr::generateFrames(DoubleLinkedList<t3cl::Cluster>& accepted, DoubleLinkedList<t3cl::Cluster>& rejected)
{
    const FrameTargets t = frameTargets(frames[FRAME_OK], frames[FRAME_BAD]);
    if (!t.valid)
        return;
    // These two frames show a single batch, so they start empty each time; the sum frames are not
    // cleared here.
    std::memset(t.ok, 0, t.n * sizeof(double));
    std::memset(t.bad, 0, t.n * sizeof(double));
    for (t3cl::Cluster* c = accepted.first; c; c = c->next)
        frameOfAccepted(t, c);
    for (t3cl::Cluster* c = rejected.first; c; c = c->next)
        frameOfRejected(t, c);
}

ClusterMgr::SpectrumTargets ClusterMgr::spectrumTargets() const
{
    SpectrumTargets t;
    t.n = framePixelCount();
    t.w = uint64_t(uint32_t(frameWidth));
    t.m = ppHeightCount.size;
    // Off when the buffers could not be allocated or do not have equal lengths.
    t.perPixel = t.m && ppVolumeCount.size == t.m && ppVolumeSizeSum.size == t.m && perPixSpectStep > 0;
    return t;
}

void ClusterMgr::spectraOf(const SpectrumTargets& t, const t3cl::Cluster* c)
{
    const double s = double(c->size), h = c->maxHeight, v = c->volume;
    // Bins are centred on multiples of the step: with a volume step of 10, a volume of 26 gives
    // 2.6 + 0.5 and goes to bin 3, which takes 25 up to 35. What lies beyond the last bin is not
    // counted.
    const int32_t sb = binOf(s / globalSizeSpectStep);
    if (sb >= 0 && uint64_t(sb) < spectSize.size)
        spectSize.data[sb] += 1;
    const int32_t hb = binOf(h / globalHeightSpectStep);
    if (hb >= 0 && uint64_t(hb) < spectHeight.size)
        spectHeight.data[hb] += 1;
    const int32_t vb = binOf(v / globalVolSpectStep);
    if (vb >= 0) {
        if (uint64_t(vb) < spectVolume.size)
            spectVolume.data[vb] += 1;
        // Both limits matter, since a volume bin past the row's end would count for the next
        // larger size. With rows of 1000 bins, size 4 and volume bin 26 meet in cell 4026.
        if (c->size < uint64_t(std::max(sizeVolSpectSizeCount, 0)) && vb < sizeVolSpectSize) {
            const uint64_t at = c->size * uint64_t(sizeVolSpectSize) + uint64_t(vb);
            if (at < spectSizeVolume.size)
                spectSizeVolume.data[at] += 1;
        }
    }
    if (!t.perPixel)
        return;
    const double cx = c->centroidX + 0.5, cy = c->centroidY + 0.5;
    if (cx < 0 || cy < 0)
        return;
    const uint64_t p = uint64_t(cx) + uint64_t(cy) * t.w;
    if (p >= t.n)
        return;
    // The per-pixel buffers hold one whole frame per bin, with the pixel as the place inside it.
    // From 10 in steps of 2, a volume of 50 gives bin 20; in a frame of 65536 pixels that is cell
    // 1310720 + p.
    const int64_t vbin = binOf((v - perPixSpectFrom) / perPixSpectStep);
    const int64_t hbin = binOf((h - perPixSpectFrom) / perPixSpectStep);
    if (vbin >= 0) {
        const uint64_t iv = uint64_t(vbin) * t.n + p;
        if (iv < t.m) {
            ppVolumeCount.data[iv] += 1;
            // Together with the count above, this gives the mean cluster size per pixel and volume
            // bin in doubleFrame.
            ppVolumeSizeSum.data[iv] += unsigned(c->size);
        }
    }
    if (hbin >= 0) {
        const uint64_t ih = uint64_t(hbin) * t.n + p;
        if (ih < t.m)
            ppHeightCount.data[ih] += 1;
    }
}

// Spectrum of the number of accepted clusters per batch. A batch that had none counts in bin 0.
void ClusterMgr::countBatchClusters(uint64_t accepted)
{
    const int32_t cb = binOf(double(accepted) / clCountSpectStep);
    if (cb >= 0 && uint64_t(cb) < spectClCount.size)
        spectClCount.data[cb] += 1;
}

void ClusterMgr::generateSpectra(DoubleLinkedList<t3cl::Cluster>& accepted)
{
    const SpectrumTargets t = spectrumTargets();
    uint64_t batchClusters = 0;
    for (t3cl::Cluster* c = accepted.first; c; c = c->next) {
        ++batchClusters;
        spectraOf(t, c);
    }
    countBatchClusters(batchClusters);
}

// ---- batches examined in steps ----------------------------------------------------------------

bool ClusterMgr::stepsApply()
{
    // A step size of 0 switches the stepped path off altogether.
    if (stepHits == 0)
        return false;
    // The cluster logs write each batch as one frame, of every cluster before the filters and
    // of those they kept: such batches are examined whole.
    SyncHold hold(sync);
    // The answer holds for the batch about to start; a path set right after it takes effect with
    // the next one.
    return logAllFile.empty() && logOkFile.empty() && logBadFile.empty();
}

void ClusterMgr::processHitsInSteps(bool finish)
{
    // Remembered because the batch is emptied before the clustering starts, and the count is due
    // at the end.
    const uint64_t held = batchHits.size();
    clusterInSteps(
        [&] {
            clusterer.addZarvoPixelsArrayToInputList(batchHits.data(), held);
            batchHits.clear();
            // The clusterer calls back between steps, so finished clusters are examined and
            // released while the rest of the batch is still being clustered.
            clusterer.processNewDataInSteps(finish, stepHits, [this] { examineInSteps(false); });
        },
        true);
    pixelCount += held;
}

// Frames one batch around the given clustering call: empty working frames before it, the remaining
// clusters and the rejected ones after it. With always false, a batch that finished no cluster
// leaves the visible frames alone.
void ClusterMgr::clusterInSteps(const std::function<void()>& cluster, bool always)
{
    {
        SyncHold hold(sync);
        const uint64_t n = framePixelCount();
        // The batch is drawn into frames of its own, so getters go on seeing the last complete
        // batch until the swap below.
        setAndZero(batchOk, n);
        setAndZero(batchBad, n);
    }
    batchExamined = false;
    batchAccepted = 0;
    // Hits handed to the clusterer are counted and their clusters examined, also when a stop
    // comes meanwhile: the rest of them is finished at the stop.
    const bool was = handingOver;
    handingOver = true;
    cluster();
    // The clustering is over, so nothing can come before or pair with the clusters still waiting,
    // and the time limit is lifted.
    examineInSteps(true);
    if (always || batchExamined) {
        SyncHold hold(sync);
        // The rejected clusters go into the frames after the accepted ones, as in a batch
        // examined whole.
        const FrameTargets t = frameTargets(batchOk, batchBad);
        if (t.valid)
            for (t3cl::Cluster* c = batchRejected.first; c; c = c->next)
                frameOfRejected(t, c);
        countBatchClusters(batchAccepted);
        // The frames of the last batch show the whole batch at once.
        const uint64_t n = framePixelCount();
        if (frames[FRAME_OK].size == n && frames[FRAME_BAD].size == n && batchOk.size == n && batchBad.size == n) {
            // Exchanging the memory costs the same for each frame size, unlike a copy. The sizes
            // are equal by the test above, so just pointer and capacity change places; the old
            // frames are cleared at the start of the next batch.
            std::swap(frames[FRAME_OK].data, batchOk.data);
            std::swap(frames[FRAME_OK].capacity, batchOk.capacity);
            std::swap(frames[FRAME_BAD].data, batchBad.data);
            std::swap(frames[FRAME_BAD].capacity, batchBad.capacity);
        }
    }
    // Not earlier: their pixels were needed for the frames above.
    clusterer.releaseClusters(batchRejected);
    handingOver = was;
}

// Examines the finished clusters from the front of the list as far as they are settled, then
// accumulates the accepted ones. With all set it takes the whole list.
void ClusterMgr::examineInSteps(bool all)
{
    DoubleLinkedList<t3cl::Cluster>& pending = clusterer.finishedClusters;
    if (!pending.first)
        return;
    // A cluster is examined once nothing that finishes later can go before it in the batch's
    // list or pair with it: the pair filters look this far past its earliest ToA.
    double reach = 0;
    if (xrfEnabled)
        reach = std::max(reach, xrfToaDiff);
    if (comptonEnabled)
        reach = std::max(reach, comptonToaDiff);
    // Finished clusters with an earliest ToA plus reach below this are settled. With the earliest
    // pending hit at 1000 and a reach of 100, a cluster at 850 is examined now and one at 950 has
    // to wait.
    const double bound = all ? 0 : clusterer.earliestPending();
    const uint32_t base = clusterer.currentTimeBase();
    {
        SyncHold hold(sync);
        const FrameTargets frame = frameTargets(batchOk, batchBad);
        const SpectrumTargets spectra = spectrumTargets();
        // Counts the batch once, at its first finished cluster, just as filterClusters does for a
        // batch examined whole.
        if (!batchExamined) {
            frameCount += 1;
            batchExamined = true;
        }
        // Takes the front anew each time, because an examination can remove the following cluster
        // too. The first one that has to wait ends the loop, which keeps the order of the batch.
        while (t3cl::Cluster* c = pending.first) {
            // Clusters of an earlier time base (a run that started again) go before every
            // later one whatever their times: they wait for the batch's end.
            if (!all && !(c->timeBase == base && c->minToa + reach < bound))
                break;
            t3cl::Cluster* next = c->next;
            // On false the cluster is already in batchRejected, and its pixels go into the frames
            // at the end of the batch.
            if (!examineCluster(c, pending, batchRejected, &next, true))
                continue;
            pending.removeItem(c, false);
            stepAccepted.insertAsLast(c);
            // The frame cells of the step's clusters are spread over the frames: they are
            // fetched while the next clusters are examined.
            prefetchFrameCells(frame, c);
        }
        publishCounts();
        // A second pass, so that the cells requested above have had time to arrive in the cache.
        for (t3cl::Cluster* c = stepAccepted.first; c; c = c->next) {
            ++batchAccepted;
            if (frame.valid)
                frameOfAccepted(frame, c);
            spectraOf(spectra, c);
        }
    }
    clusterer.releaseClusters(stepAccepted);
}

// Changes no data; it just asks the processor for cells that frameOfAccepted and spectraOf will
// write. The index calculations repeat theirs and should follow any change made there.
void ClusterMgr::prefetchFrameCells(const FrameTargets& t, const t3cl::Cluster* c)
{
    if (!t.valid)
        return;
    const double cx = c->centroidX + 0.5, cy = c->centroidY + 0.5;
    if (cx >= 0 && cy >= 0) {
        const uint64_t p = uint64_t(cx) + t.w * uint64_t(cy);
        if (p < t.n) {
            __builtin_prefetch(t.count + p, 1);
            __builtin_prefetch(centroidSums.data + p, 1);
        }
    }
    // The spectrum bins of the volume (the size-volume spectrum's rows are long).
    const int32_t vb = binOf(c->volume / globalVolSpectStep);
    if (vb >= 0) {
        if (uint64_t(vb) < spectVolume.size)
            __builtin_prefetch(spectVolume.data + vb, 1);
        const uint64_t at = c->size * uint64_t(std::max(sizeVolSpectSize, 0)) + uint64_t(vb);
        if (at < spectSizeVolume.size)
            __builtin_prefetch(spectSizeVolume.data + at, 1);
    }
    for (const t3cl::Tpx3Pixel* px = c->first; px; px = px->next) {
        const uint64_t q = uint64_t(px->y) * t.w + px->x;
        if (q >= t.n)
            continue;
        __builtin_prefetch(t.ok + q, 1);
        __builtin_prefetch(t.okSum + q, 1);
        __builtin_prefetch(t.raw + q, 1);
    }
}

void ClusterMgr::updateAverages(int type)
{
    // Other frame types need no calculation, so doubleFrame can call this for each type it has.
    if (type < FRAME_AVG_HEIGHT || type > FRAME_AVG_VOLUME)
        return;
    const uint64_t n = framePixelCount();
    if (frames[type].size != n || frames[FRAME_CLUSTER_COUNT].size != n || centroidSums.size != n)
        return;
    const double* count = frames[FRAME_CLUSTER_COUNT].data;
    const CentroidSums* sums = centroidSums.data;
    double* out = frames[type].data;
    const auto fill = [&](auto of) {
        // Four clusters with a volume sum of 100 give 25 at their centroid pixel. Pixels without a
        // cluster get 0 instead of a division by zero.
        for (uint64_t p = 0; p < n; ++p)
            out[p] = count[p] != 0 ? of(sums[p]) / count[p] : 0.0;
    };
    if (type == FRAME_AVG_HEIGHT)
        fill([](const CentroidSums& s) { return s.height; });
    else if (type == FRAME_AVG_SIZE)
        fill([](const CentroidSums& s) { return s.size; });
    else
        fill([](const CentroidSums& s) { return s.volume; });
}

uint64_t ClusterMgr::frameTypeCount(int type)
{
    if (type >= FRAME_PP_HEIGHT_COUNT && type <= FRAME_PP_VOLUME_AVG_SIZE) {
        const uint64_t n = framePixelCount();
        // Number of bins, each a frame of its own: 13107200 cells in a 65536-pixel frame are 200.
        // The other types have one frame.
        return n ? ppHeightCount.size / n : 0;
    }
    return 1;
}

// Hands out the manager's own buffer, not a copy, so the caller must not delete it. When the lock
// cannot be had in time the answer is false and the pointer null.
bool ClusterMgr::doubleFrame(int type, int, Buffer<double>** frame, uint64_t frameIndex)
{
    if (frame)
        *frame = nullptr;
    if (!frame || !sync.lock(kGetterTries))
        return false;
    bool result = true;
    const uint64_t n = framePixelCount();
    if ((type >= 0 && type <= FRAME_AVG_VOLUME)) {
        updateAverages(type);
        *frame = &frames[type];
    } else if (type == FRAME_PP_VOLUME_AVG_SIZE) {
        const uint64_t bins = n ? ppVolumeCount.size / n : 0;
        if (!bins || frames[type].size != n) {
            result = false;
        } else {
            // An index past the end shows the last bin.
            const uint64_t b = std::min(frameIndex, bins - 1);
            const unsigned* counts = ppVolumeCount.data + b * n;
            const unsigned* sums = ppVolumeSizeSum.data + b * n;
            // Both operands are unsigned, so the mean is a whole number: a size sum of 7 over 2
            // clusters gives 3.
            for (uint64_t j = 0; j < n; ++j)
                frames[type].data[j] = counts[j] ? double(sums[j] / counts[j]) : 0.0;
            *frame = &frames[type];
        }
    } else {
        result = false;
    }
    sync.unlock();
    return result;
}

// Copies the chosen bin into a buffer kept for its type and hands that out; the next call for the
// same type overwrites it.
bool ClusterMgr::unsignedFrame(int type, int, Buffer<unsigned int>** frame, uint64_t frameIndex)
{
    if (frame)
        *frame = nullptr;
    if (!frame || type < FRAME_PP_HEIGHT_COUNT || type > FRAME_PP_VOLUME_SIZE_SUM || !sync.lock(kGetterTries))
        return false;
    const uint64_t n = framePixelCount();
    const Buffer<unsigned>& source =
        type == FRAME_PP_HEIGHT_COUNT ? ppHeightCount : type == FRAME_PP_VOLUME_COUNT ? ppVolumeCount : ppVolumeSizeSum;
    Buffer<unsigned>& target = uframes[type - FRAME_PP_HEIGHT_COUNT];
    const uint64_t bins = n ? source.size / n : 0;
    bool result = false;
    if (bins && target.size == n) {
        const uint64_t b = std::min(frameIndex, bins - 1);
        std::memcpy(target.data, source.data + b * n, n * sizeof(unsigned));
        *frame = &target;
        result = true;
    }
    sync.unlock();
    return result;
}

bool ClusterMgr::spectrum(int type, int, std::vector<Buffer<double>*>& spectra, std::vector<std::string>& names,
                          double& binWidth)
{
    if (!sync.lock(kGetterTries))
        return false;
    // The copies stay valid after the lock is released. No pointer to them is kept here, so
    // deleting them is up to the caller.
    const auto copyOf = [](const Buffer<double>& b) {
        auto* out = new Buffer<double>();
        *out = b;
        return out;
    };
    bool result = true;
    switch (type) {
    case SPECT_SIZE:
        spectra.push_back(copyOf(spectSize));
        names.push_back("Size");
        binWidth = globalSizeSpectStep;
        break;
    case SPECT_VOLUME:
        spectra.push_back(copyOf(spectVolume));
        names.push_back("Volume");
        binWidth = globalVolSpectStep;
        break;
    case SPECT_HEIGHT:
        spectra.push_back(copyOf(spectHeight));
        names.push_back("Height");
        binWidth = globalHeightSpectStep;
        break;
    case SPECT_SIZE_VOLUME: {
        const uint64_t rowLength = uint64_t(std::max(sizeVolSpectSize, 0));
        // Starts at 1 because no cluster has zero pixels; row 0 exists just to keep the row number
        // equal to the size.
        for (int s = 1; s < sizeVolSpectSizeCount; ++s) {
            auto* row = new Buffer<double>();
            row->resize(rowLength);
            const uint64_t at = uint64_t(s) * rowLength;
            // The sizes may have been changed since the buffer was allocated; cells beyond its end
            // read as 0.
            for (uint64_t j = 0; j < rowLength; ++j)
                row->data[j] = at + j < spectSizeVolume.size ? spectSizeVolume.data[at + j] : 0.0;
            spectra.push_back(row);
            names.push_back(str::format("Vol %d", s));
        }
        binWidth = 1.0;
        break;
    }
    case SPECT_PIXEL_VOLUME: {
        const uint64_t n = framePixelCount();
        // A negative index means that no pixel is selected, and one outside the frame has no
        // spectrum either.
        if (selectedPixel < 0 || uint64_t(selectedPixel) >= n) {
            result = false;
            break;
        }
        auto* out = new Buffer<double>();
        const double bins = perPixSpectStep > 0 ? (double(perPixSpectTo) - perPixSpectFrom) / perPixSpectStep : 0;
        const uint64_t count = ppVolumeCount.size && bins > 0 ? uint64_t(bins) : 0;
        out->resize(count);
        for (uint64_t j = 0; j < count; ++j) {
            // Steps through the buffer by whole frames, taking the same pixel in each bin.
            const uint64_t at = j * n + uint64_t(selectedPixel);
            out->data[j] = at < ppVolumeCount.size ? ppVolumeCount.data[at] : 0.0;
        }
        spectra.push_back(out);
        names.push_back("Pix. Cl. Volume");
        binWidth = perPixSpectStep;
        break;
    }
    case SPECT_CLUSTER_COUNT:
        spectra.push_back(copyOf(spectClCount));
        names.push_back("Cl. count");
        binWidth = clCountSpectStep;
        break;
    default:
        break;
    }
    sync.unlock();
    return result;
}

// ---- calibration and mask -------------------------------------------------------------------

int ClusterMgr::loadMaskMatrix()
{
    // Dropped before anything can fail: each early return then leaves no mask at all rather than
    // that of an earlier run.
    mask.release();
    const uint64_t n = framePixelCount();
    if (!useDevMask) {
        if (maskFile.empty())
            return 0;
        mask.resize(n);
        // The file must supply a value for each pixel of the frame; otherwise the mask is released
        // again and no pixel is hidden.
        if (!n || readAsciiMatrix(maskFile.c_str(), _DataType(1), n, mask.data) != 0)
            mask.release();
        return 0;
    }
    if (!liveDev() || liveDev()->deviceType() == ZV_DEVTYPE_DATADEV)
        return 0;
    // Compared side by side and not by pixel count: 512x256 and 256x512 have the same number of
    // pixels but put them elsewhere.
    if (int(liveDev()->width()) != frameWidth || int(liveDev()->height()) != frameHeight)
        return logError(-1, "Cannot load mask from device - dimensions do not match!");
    zv::IMpxPixCfg* cfg = liveDev()->pixCfg();
    if (!cfg)
        return 0;
    zv::DataBuff<unsigned char> bytes;
    if (cfg->maskMatrix(&bytes, false) != 0 || bytes.size() != n)
        return logError(-1, "Cannot load mask from device - dimensions do not match!");
    mask.resize(n);
    std::memcpy(mask.data, bytes.data(), n);
    return 0;
}

// Fills the four matrices either from the device, chip by chip, or from the four fields of the
// settings. The result is 0 on success; start() takes anything else as a failure.
int ClusterMgr::loadCalibMatrixes()
{
    const uint64_t n = framePixelCount();
    Buffer<double>* matrices[] = {&calibA, &calibB, &calibC, &calibT};
    for (Buffer<double>* m : matrices)
        m->resize(n);
    if (calibrateFromCfg) {
        // Values of an earlier run must not survive a failure below; with a at 0, energyOf gives
        // 0.
        for (Buffer<double>* m : matrices)
            if (m->size)
                std::memset(m->data, 0, m->size * sizeof(double));
        if (!liveDev())
            return ZV_ERR_NOT_SUPPORTED;
        if (uint64_t(liveDev()->width()) * liveDev()->height() != n)
            return ZV_ERR_INVALID_ARG;
        const int type = liveDev()->deviceType();
        const unsigned chips = std::max(1u, liveDev()->chipCount());
        std::vector<unsigned> order(chips, 0), angles(chips, 0);
        unsigned lw = 0, lh = 0;
        // Without a layout the chips are taken in their natural order.
        if (liveDev()->chipLayout(&lw, &lh, order.data(), angles.data()) != 0)
            for (unsigned k = 0; k < chips; ++k)
                order[k] = k;
        if (type != ZV_DEVTYPE_TPX3 && type != ZV_DEVTYPE_TPX2 && type != ZV_DEVTYPE_MPX2)
            return ZV_ERR_NOT_SUPPORTED;
        for (int k = 0; k < chipCount; ++k) {
            // Each chip fills a block of 256 * 256 = 65536 values, so chip 2 starts at 131072.
            // calibratePixels relies on this arrangement.
            const uint64_t offset = uint64_t(k) * 65536;
            if (offset + 65536 > n)
                return ZV_ERR_INVALID_ARG;
            double* a = calibA.data + offset;
            double* b = calibB.data + offset;
            double* c = calibC.data + offset;
            double* t = calibT.data + offset;
            // Stays in force when the device does not offer the interface that its type suggests.
            int rc = ZV_ERR_NOT_SUPPORTED;
            if (type == ZV_DEVTYPE_TPX3) {
                if (auto* d = dynamic_cast<zv::IDevTpx3*>(liveDev()))
                    rc = d->calibrationDataAbct(k, a, b, c, t);
            } else if (type == ZV_DEVTYPE_TPX2) {
                if (auto* d = dynamic_cast<zv::IDevTpx2*>(liveDev()))
                    rc = d->calibrationDataAbct(k, a, b, c, t);
            } else if (auto* d = dynamic_cast<zv::IDevMpx2*>(liveDev())) {
                // Here the chip number goes through the layout's order; the other two types are
                // asked for chip k directly.
                rc = d->calibrationDataAbct(int(order[size_t(k) < order.size() ? k : 0]), a, b, c, t);
            }
            if (rc != 0)
                return rc < 0 ? rc : ZV_ERR_OPERATION_FAILED;
        }
        return 0;
    }
    int sum = 0;
    const std::string* files[] = {&calibFileA, &calibFileB, &calibFileC, &calibFileT};
    for (int i = 0; i < 4; ++i) {
        // A field may hold a plain number, which then applies to all pixels, or the path of a
        // matrix file. The marker comes back unchanged for text that is no number, so it can be
        // compared exactly.
        const double number = str::toNumDef<double>(*files[i], kNotANumber, false);
        Buffer<double>& m = *matrices[i];
        if (number != kNotANumber) {
            for (uint64_t j = 0; j < m.size; ++j)
                m.data[j] = number;
        } else {
            const int rc = n ? readAsciiMatrix(files[i]->c_str(), _DataType(9), n, m.data) : -1;
            sum += rc;
        }
    }
    return sum;
}

void ClusterMgr::calibratePixels(zv::_Tpx3Pixel* events, uint64_t count)
{
    const uint64_t size = calibA.size;
    // The four matrices are read with one index, so they must have the same length; before a
    // calibration is loaded the hits stay as they are.
    if (!events || !size || calibB.size != size || calibC.size != size || calibT.size != size || frameWidth <= 0)
        return;
    const uint32_t w = uint32_t(frameWidth);
    const int64_t chipsPerRow = frameWidth / 256;
    for (uint64_t i = 0; i < count; ++i) {
        zv::_Tpx3Pixel& e = events[i];
        // A ToT of 0 means no signal, for which the formula could still give an energy.
        if (e.tot == 0)
            continue;
        // Spares the division for hits in the first row.
        const uint32_t x = e.index < w ? e.index : e.index % w;
        const uint32_t y = e.index < w ? 0 : e.index / w;
        const int64_t cx = x / 256, cy = y / 256;
        // From a place in the frame to one in the chip-by-chip matrices. In a 512 wide frame,
        // index 153860 is x=260, y=300: chip 1 + 1 * 2 = 3, row 44, column 4, hence (3 * 256 + 44)
        // * 256 + 4 = 207876.
        const int64_t element = ((cx + cy * chipsPerRow) * 256 + y % 256) * 256 + x % 256;
        if (element < 0 || uint64_t(element) >= size)
            continue;
        e.tot = float(energyOf(e.tot, calibA.data[element], calibB.data[element], calibC.data[element],
                               calibT.data[element]));
    }
}

// Takes the values in the order of the matrices, without the conversion between frame and chips.
// Values of 0 stay 0, and those beyond the matrices are left alone.
void ClusterMgr::calibrateData(double* values, uint64_t width, uint64_t height)
{
    const uint64_t size = calibA.size;
    if (!values || !size || calibB.size != size || calibC.size != size || calibT.size != size)
        return;
    const uint64_t count = std::min(width * height, size);
    for (uint64_t i = 0; i < count; ++i)
        if (values[i] != 0)
            values[i] = energyOf(values[i], calibA.data[i], calibB.data[i], calibC.data[i], calibT.data[i]);
}

// Changes the pixel values in place, using each pixel's index directly in the matrices. Measures
// taken from the clusters before still describe the old values.
void ClusterMgr::calibrateClusters(DoubleLinkedList<t3cl::Cluster>& clusters)
{
    const uint64_t size = calibA.size;
    if (!size || calibB.size != size || calibC.size != size || calibT.size != size)
        return;
    for (t3cl::Cluster* c = clusters.first; c; c = c->next)
        for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
            if (p->index < size)
                p->value = float(energyOf(p->value, calibA.data[p->index], calibB.data[p->index],
                                          calibC.data[p->index], calibT.data[p->index]));
}

// ---- paths and selected pixel -----------------------------------------------------------------

void ClusterMgr::setLogAllFile(const std::string& path)
{
    SyncHold hold(sync);
    logAllFile = path;
    // The count belongs to the path, so it starts again with a new file, under the same hold.
    logAllFrameCount = 0;
}

void ClusterMgr::setLogOkFile(const std::string& path)
{
    SyncHold hold(sync);
    logOkFile = path;
    logOkFrameCount = 0;
}

void ClusterMgr::setLogBadFile(const std::string& path)
{
    SyncHold hold(sync);
    logBadFile = path;
    logBadFrameCount = 0;
}

// Picks the pixel whose volume spectrum is handed out; a negative number selects none.
void ClusterMgr::setSelectedPixel(int pixel)
{
    SyncHold hold(sync);
    selectedPixel = pixel;
}

std::string ClusterMgr::logAllPath()
{
    // The text is copied under the lock, because another thread may be setting a new path at the
    // same time.
    SyncHold hold(sync);
    return logAllFile;
}

std::string ClusterMgr::logOkPath()
{
    SyncHold hold(sync);
    return logOkFile;
}

std::string ClusterMgr::logBadPath()
{
    SyncHold hold(sync);
    return logBadFile;
}

int ClusterMgr::selectedPixelIndex()
{
    SyncHold hold(sync);
    return selectedPixel;
}

} // namespace PluginClustering
