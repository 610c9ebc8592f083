// The clustering family of the processing C API: engines named by handles, their C callbacks
// and the conversion of finished clusters into plain records.
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clustering.h"
#include "databuff.h"
#include "procapi.h"
#include "strutils.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"
#include "zvproc.h"

// These records cross the C interface as plain memory, so callers depend on the exact offsets.
// Changing a field's type or order stops the build here instead of shifting the values a client
// reads.
static_assert(sizeof(ZVPCluster) == 48 && offsetof(ZVPCluster, time) == 16 && offsetof(ZVPCluster, size) == 24 &&
              offsetof(ZVPCluster, height) == 28 && offsetof(ZVPCluster, borderPixelCount) == 40);
// The plain record comes first and unchanged: its 48 bytes, then an 8-byte pointer, make 56. This
// also ties the build to 64-bit pointers.
static_assert(sizeof(ZVPClusterWithPixels) == 56 && offsetof(ZVPClusterWithPixels, pixels) == 48);
static_assert(sizeof(ZVPPixel) == 24 && offsetof(ZVPPixel, time) == 8 && offsetof(ZVPPixel, value) == 16);

namespace {

// An engine with the record buffers its cluster callbacks fill; the callbacks capture this
// object, so a conversion never has to look the buffers up.
class ClEngine : public zvproc::Engine {
public:
    ClEngine(zv::IZarvo* core, zv::IDevMpx* device) : engine(core, device, "logs/clapi.log") {}
    std::string lastErrorText() const override { return engine.lastErrorText(); }

    // Before the engine, so that they outlive the threads its destructor waits for.
    Buffer<ZVPClusterWithPixels> withPixels;
    Buffer<ZVPPixel> pixels;
    ModClustering::Clustering engine;
};

zvproc::Family clustering;

using zvproc::textOf;

} // namespace

// Declares cl in the calling function and returns from that function if the handle names no
// engine. It therefore fits only functions that return an int error code, once in each, before cl
// is used.
#define ZVP_ENGINE(handle)                         \
    auto cl = clustering.engine<ClEngine>(handle); \
    if (!cl)                                       \
        return ZVP_ERR_INVALID_HANDLE;

extern "C" {

int zvpClLoadZarvoCore(const char* path) { return clustering.loadCore(path); }
int zvpClUnloadZarvoCore(void) { return zvpUnloadZarvoCore(); }
void zvpClSetIZarvo(void* zarvo) { zvpSetIZarvo(zarvo); }
void* zvpClGetIZarvo(void) { return zvpGetIZarvo(); }
int zvpClGetLastError(ZvpHandle handle, char* buffer, unsigned size)
{
    return clustering.getLastError(handle, buffer, size);
}

ZvpHandle zvpClCreate(int deviceIndex)
{
    return clustering.create(deviceIndex, [](zv::IZarvo* core, zv::IDevMpx* device) {
        return std::make_shared<ClEngine>(core, device);
    });
}

int zvpClFree(ZvpHandle handle) { return clustering.release(handle); }

int zvpClReplayData(ZvpHandle handle, const char* filePath, const char* outputPath, bool blocking)
{
    ZVP_ENGINE(handle);
    // The path always becomes a list of one entry, so the engine's early return for an empty list
    // doesn't apply here.
    return cl->engine.replayData({textOf(filePath)}, textOf(outputPath), blocking);
}

int zvpClStartMeasurement(ZvpHandle handle, double acqTime, double measTime, const char* outputPath)
{
    ZVP_ENGINE(handle);
    return cl->engine.startMeasurement(acqTime, measTime, textOf(outputPath));
}

int zvpClAbort(ZvpHandle handle)
{
    ZVP_ENGINE(handle);
    // This only requests the end: 0 comes back at once, whether or not anything was running.
    // Callers that need the engine idle have to poll zvpClIsRunning.
    cl->engine.abort();
    return 0;
}

int zvpClIsRunning(ZvpHandle handle)
{
    ZVP_ENGINE(handle);
    return cl->engine.isRunning() ? 1 : 0;
}

int zvpClLoadCalibrationFromDevice(ZvpHandle handle)
{
    ZVP_ENGINE(handle);
    return cl->engine.loadCalibrationFromDevice();
}

int zvpClLoadCalibrationFromFiles(ZvpHandle handle, const char* paths)
{
    ZVP_ENGINE(handle);
    // Several files go into one string separated by bars: "a.txt|b.txt" loads two files.
    return cl->engine.loadCalibrationFromFiles(str::split(textOf(paths), "|"));
}

int zvpClEnableFilteringOfNoisyPixels(ZvpHandle handle, bool enable)
{
    ZVP_ENGINE(handle);
    // The engine reads the flag at the start of each batch, so a change during a run takes effect
    // with the next batch.
    cl->engine.filterNoisyPixels = enable;
    return 0;
}

int zvpClMaskNoisyPixels(ZvpHandle handle)
{
    ZVP_ENGINE(handle);
    // Any failure of the engine or the device becomes one code; where the engine logged a reason,
    // zvpClGetLastError has the text.
    return cl->engine.maskNoisyPixels() != 0 ? ZVP_ERR_MASK_FAILED : 0;
}

int zvpClMaskPixel(ZvpHandle handle, unsigned pixelIndex, bool masked)
{
    ZVP_ENGINE(handle);
    return cl->engine.maskPixel(pixelIndex, masked) != 0 ? ZVP_ERR_MASK_FAILED : 0;
}

int zvpClSetMessageCallback(ZvpHandle handle, ZvpClMessageFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    zvproc::bindCallback(cl->engine.messageCallback, callback, user);
    return 0;
}

int zvpClSetProgressCallback(ZvpHandle handle, ZvpClProgressFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    zvproc::bindCallback(cl->engine.progressCallback, callback, user);
    return 0;
}

int zvpClSetAcqStartedCallback(ZvpHandle handle, ZvpClAcqFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    zvproc::bindCallback(cl->engine.acqStartedCallback, callback, user);
    return 0;
}

int zvpClSetAcqFinishedCallback(ZvpHandle handle, ZvpClAcqFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    zvproc::bindCallback(cl->engine.acqFinishedCallback, callback, user);
    return 0;
}

int zvpClSetNewClustersCallback(ZvpHandle handle, ZvpClClustersFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    // Both kinds of callback share one slot.
    cl->engine.newClustersCallback = nullptr;
    // Both slots are emptied first, so setting this kind replaces the other one, and a null
    // callback switches cluster delivery off altogether.
    cl->engine.recordsCallback = nullptr;
    if (callback)
        cl->engine.recordsCallback = [callback, user](const ZVPCluster* records, size_t count, uint64_t acqIndex) {
            // The records lie in a buffer of the engine that the next delivery overwrites, so the
            // client must copy what it wants to keep.
            callback(records, count, size_t(acqIndex), user);
        };
    return 0;
}

int zvpClSetNewClustersWithPixelsCallback(ZvpHandle handle, ZvpClClustersWithPixelsFunc callback, void* user)
{
    ZVP_ENGINE(handle);
    // The engine prefers recordsCallback when both are set, so a leftover one would keep this
    // callback from ever being called.
    cl->engine.recordsCallback = nullptr;
    if (!callback) {
        cl->engine.newClustersCallback = nullptr;
        return 0;
    }
    // A plain pointer on purpose: the function is stored inside the engine itself, and a shared
    // pointer captured there would keep the engine alive for ever.
    ClEngine* owner = cl.get();
    cl->engine.newClustersCallback = [owner, callback, user](t3cl::DoubleLinkedList<t3cl::Cluster>& list,
                                                             uint64_t acqIndex) {
        // The pixels are counted before anything is filled, because the records point into the
        // pixel buffer and a resize halfway would leave the earlier pointers dangling.
        uint64_t pixelTotal = 0;
        for (t3cl::Cluster* c = list.first; c; c = c->next)
            pixelTotal += c->count;
        owner->withPixels.resize(list.count);
        owner->pixels.resize(pixelTotal);
        ZVPPixel* next = owner->pixels.data;
        size_t i = 0;
        for (t3cl::Cluster* c = list.first; c && i < list.count; c = c->next) {
            ZVPClusterWithPixels& r = owner->withPixels.data[i++];
            ModClustering::Clustering::fillRecord(r.cluster, *c);
            // Clusters lie one after another in the shared pixel array. With clusters of 3 and 2
            // pixels the buffer holds 5, and the two records point to elements 0 and 3.
            r.pixels = next;
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next) {
                *next = ZVPPixel{};
                next->x = p->x;
                next->y = p->y;
                next->time = p->toa;
                next->value = p->value;
                ++next;
            }
        }
        // Both arrays are reused by the next delivery, so the records and their pixel pointers are
        // valid only during the call.
        callback(owner->withPixels.data, i, size_t(acqIndex), user);
    };
    return 0;
}

} // extern "C"
