// Stand-ins for the Timepix3 data objects that scripts receive: pixel events with the raw and
// the converted records set by the test, and clusters (the core has no clusters class of its
// own; this one follows the interface's contract: every cluster entry points into the events
// copied with it). Reference counting as the core's data objects: destroy() or the last
// decRefCount() deletes the object.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "zv/IMpxFrame.h"
#include "zv/ITpx3Clusters.h"
#include "zv/ITpx3Pixels.h"
#include "zv/ITpxPixels.h"
#include "zverrors.h"

namespace fake {

// Supplies in-memory data objects whose contents a test fixes at construction and whose lifetime
// is counted. Data holds the count, lock flag and id, and answers most file, metadata and frame
// calls with fixed results; Tpx3Data adds the settings shared by Pixels and Clusters. Objects must
// come from new, since the final decRefCount() or destroy() runs delete on them. Readers ask
// pixelCount() or clusterCount() first, then pass buffers of that size to be filled.
template <typename I, uint32_t Format>
class Data : public I {
public:
    uint32_t dataFormat() override { return Format; }
    uint32_t dataFormatUID() override { return Format; }
    bool canCastToDataFormat(uint32_t format) override { return format == Format; }
    // The lock is a flag, not a count: locking twice succeeds both times, and one unlock()
    // releases it. The argument is ignored, so the call never waits.
    int lock(uint32_t) override
    {
        locked = true;
        return 0;
    }
    int unlock() override
    {
        // The old state decides the result: unlocking an object that is not locked reports
        // failure.
        const bool was = locked;
        locked = false;
        return was ? 0 : ZV_ERR_OPERATION_FAILED;
    }
    bool isLocked() override { return locked; }
    void incRefCount() override { ++refs; }
    void decRefCount() override
    {
        if (--refs == 0)
            delete this;
    }
    uint32_t refCount() override { return refs; }
    uint32_t dataID() override { return id; }
    int setDataID(uint32_t value) override
    {
        id = value;
        return 0;
    }
    int load(const char*, uint32_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int save(const char*, uint32_t, uint32_t) override { return ZV_ERR_NOT_SUPPORTED; }
    uint32_t metaDataCount() override { return 0; }
    int metaDataNamesList(zv::IStrList*) override { return 0; }
    bool hasMetaData(const char*) override { return false; }
    zv::IMetaData* metaData(const char*) override { return nullptr; }
    int addMetaData(const char*, const char*, uint8_t, const void*, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int removeMetaData(const char*) override { return ZV_ERR_NOT_SUPPORTED; }
    int removeAllMetaData() override { return 0; }
    int metaDataRaw(const char*, void*, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int setMetaDataRaw(const char*, const void*, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    uint64_t frameCount() override { return frames; }
    zv::IMpxFrame* asIMpxFrame(uint32_t) override { return nullptr; }
    zv::IDev* device() override { return nullptr; }
    void setDevice(zv::IDev*) override {}
    void onEvent(int32_t) override {}
    int destroy() override
    {
        // Gives up the caller's reference in either case. With two references the count drops to
        // 1, the object lives on and -1 is returned; with one it is deleted and 0 is returned.
        if (refs > 1) {
            --refs;
            return -1;
        }
        delete this;
        return 0;
    }

    uint64_t frames = 0;

protected:
    // Virtual so that the delete in this base also frees the vectors of the derived objects;
    // protected so that outside code cannot delete through Data.
    virtual ~Data() = default;

private:
    bool locked = false;
    // Starts at 1: the creator holds the first reference and must give it back.
    uint32_t refs = 1;
    uint32_t id = 0;
};

// What both Timepix3 objects offer beyond IData.
template <typename I, uint32_t Format>
class Tpx3Data : public Data<I, Format> {
public:
    uint64_t totalPixelCount() override { return total; }
    zv::IMpxFrame* previewMpxFrame() override { return nullptr; }
    void setFadeWindowSize(double seconds) override { fade = seconds; }
    double fadeWindowSize() override { return fade; }
    void setFrameType(int type) override { frameKind = type; }
    int frameType() override { return frameKind; }

    // Clusters leaves this at zero unless a test sets it, whatever its pixelCount() says.
    uint64_t total = 0;

private:
    double fade = 1.0;
    int frameKind = 0;
};

class Pixels final : public Tpx3Data<zv::ITpx3Pixels, ZV_DATAFORMAT_TPX3_PIXELS> {
public:
    Pixels(std::vector<zv::_RawTpx3Pixel> rawEvents, std::vector<zv::_Tpx3Pixel> convertedEvents)
        : raw(std::move(rawEvents)), converted(std::move(convertedEvents))
    {
        // Uses the member, because rawEvents has already been moved from. Converted records do not
        // count here.
        total = raw.size();
    }

    int rawPixels(zv::_RawTpx3Pixel* buffer, uint64_t count) override
    {
        if (!buffer)
            return ZV_ERR_BUFFER_SMALL;
        // Asking for more than is held is refused outright, unlike pixels(), which copies what
        // there is.
        if (count > raw.size())
            return ZV_ERR_BUFFER_SMALL;
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (count)
            std::memcpy(static_cast<void*>(buffer), raw.data(), count * sizeof(zv::_RawTpx3Pixel));
        return 0;
    }
    int pixels(zv::_Tpx3Pixel* buffer, uint64_t count) override
    {
        if (!buffer)
            return ZV_ERR_BUFFER_SMALL;
        // With 3 records and a count of 5, three are copied, the last two places stay untouched
        // and the result is still 0.
        const uint64_t n = count < converted.size() ? count : converted.size();
        if (n)
            std::memcpy(static_cast<void*>(buffer), converted.data(), n * sizeof(zv::_Tpx3Pixel));
        return 0;
    }
    // The larger of the two lists, so a buffer of this size fits either; with 4 raw and 3
    // converted it is 4, which pixels() fills only in part.
    uint64_t pixelCount() override { return raw.size() > converted.size() ? raw.size() : converted.size(); }

private:
    std::vector<zv::_RawTpx3Pixel> raw;
    std::vector<zv::_Tpx3Pixel> converted;
};

class Clusters final : public Tpx3Data<zv::ITpx3Clusters, ZV_DATAFORMAT_TPX3_CLUSTERS> {
public:
    explicit Clusters(std::vector<std::vector<zv::_Tpx3Pixel>> groups) : groups(std::move(groups)) {}

    int clusters(zv::_Tpx3Pixel* events, zv::_Tpx3Cluster* entries, uint64_t eventCount, uint64_t clusterCount) override
    {
        // Both rooms are checked before anything is written, so a refusal leaves the buffers as
        // they were.
        if (!events || !entries || eventCount < pixelCount() || clusterCount < groups.size())
            return ZV_ERR_BUFFER_SMALL;
        zv::_Tpx3Pixel* at = events;
        for (size_t j = 0; j < groups.size(); ++j) {
            // Must be taken before the copy loop moves the cursor on. Groups of 2 and 3 events
            // start at events and events + 2. The pointers lead into the caller's buffer, so
            // entries are valid only as long as it is; an empty group gets a count of 0.
            entries[j].pixels = at;
            entries[j].count = static_cast<uint32_t>(groups[j].size());
            for (const zv::_Tpx3Pixel& e : groups[j])
                *at++ = e;
        }
        return 0;
    }
    uint64_t pixelCount() override
    {
        uint64_t n = 0;
        for (const auto& g : groups)
            n += g.size();
        return n;
    }
    uint64_t clusterCount() override { return groups.size(); }

private:
    std::vector<std::vector<zv::_Tpx3Pixel>> groups;
};

// A Timepix pixel list of frameCount frames that makes no frames (frame() answers null, so
// the binding's own checks are what a test sees) and answers getCountInFile with a set value.
class TpxPixels final : public Data<zv::ITpxPixels, ZV_DATAFORMAT_TPX_PIXELS> {
public:
    // The frame count is a base class member, so it is assigned in the body rather than in the
    // initialiser list.
    TpxPixels(uint64_t frameCount, int countInFile) : countInFile(countInFile) { frames = frameCount; }

    zv::IMpxFrame* frame(size_t) override { return nullptr; }
    // Drops the frame count only; getCountInFile() goes on giving its set value, whatever path is
    // passed.
    void clear() override { frames = 0; }
    int getCountInFile(const char*) override { return countInFile; }

private:
    int countInFile;
};

} // namespace fake
