// A frame: a matrix of pixel values of one element type, stored row by row, with an
// optional mask, metadata, a name and sub-frames.
//
// Frames are data objects (IData): created through the data manager, reference counted and
// locked by their owner thread. Every operation takes the frame's recursive lock for its
// whole run (plain getters excepted), so a thread that holds the user lock (IData::lock) may
// call anything while other threads wait. Pointers handed out (data views, typed accessors,
// the mask, metadata items, sub-frames) are used outside the lock: a caller that shares the
// frame with other threads holds the user lock while it uses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/IData.h"
#include "zv/IDataBuff.h"
#include "zv/containers.h"

// Element types a frame can hold (the _DataType codes of the same types).
#ifndef ZV_FRAMETYPE_I16
#define ZV_FRAMETYPE_I16 2
#endif
#ifndef ZV_FRAMETYPE_U32
#define ZV_FRAMETYPE_U32 5
#endif
#ifndef ZV_FRAMETYPE_U64
#define ZV_FRAMETYPE_U64 7
#endif
#ifndef ZV_FRAMETYPE_DOUBLE
#define ZV_FRAMETYPE_DOUBLE 9
#endif

namespace zv {

// A rectangle of a frame: columns x <= c < x + w, rows y <= r < y + h.
struct Region {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
};

class IMpxFrame : public IData {
public:
    // Gives the frame width x height zero pixels of type (ZV_FRAMETYPE_*). Metadata and
    // sub-frames stay; the mask goes. 0; -1005 for another type; -1015 when the pixels
    // cannot be allocated or would take 4 GiB or more. After a failure the frame is empty
    // with type 12. A zero dimension gives an empty frame of that type.
    virtual int init(uint32_t width, uint32_t height, uint8_t type) = 0;
    // The same as load().
    virtual int initFromFile(const char* path, uint32_t index) = 0;
    // Copies count bytes into the pixels. 0; -1006 for an empty frame; -1004 when count is
    // not the frame's byte size; -1005 for null bytes.
    virtual int setData(const void* bytes, uint64_t count) = 0;
    // Fills buffer (the caller's, resized here) with the pixels converted to type; values
    // above the type's range become its largest value. 0; -1005 for a null buffer or a type
    // that is not a frame type; -1006 for an empty frame; -1015 out of memory.
    virtual int dataCopy(IByteBuff* buffer, uint8_t type) = 0;
    // Points the caller's view at the frame's own pixels (no copy). The view is valid until
    // the pixels are replaced (init, resize, setFrameType, chip-by-chip conversion, load,
    // the frame's end). 0; -1005 for a null view; -1006 for an empty frame. timeout has no
    // effect.
    virtual int data(IRefByteBuff* view, double timeout = 0) = 0;
    // The pixels when the frame holds that type, else null (logged). timeout has no effect.
    virtual int16_t* dataI16(double timeout = 0) = 0;
    virtual uint32_t* dataU32(double timeout = 0) = 0;
    virtual uint64_t* dataU64(double timeout = 0) = 0;
    virtual double* dataDouble(double timeout = 0) = 0;
    // The pixels whatever their type, or null for an empty frame.
    virtual uint8_t* rawData(double timeout = 0) = 0;
    // Changes the shape. With the same pixel count the values stay and are read in the new
    // shape; otherwise they are undefined. The mask goes. 0; -1005 for a frame without a
    // type; -1015 when the pixels cannot be allocated or would take 4 GiB or more.
    virtual int resize(uint32_t width, uint32_t height) = 0;
    // Bytes of pixel data.
    virtual uint64_t byteSize() = 0;
    // Pixel count, width x height.
    virtual uint64_t size() = 0;
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    // ZV_FRAMETYPE_*, or 12 for a cleared frame.
    virtual uint8_t frameType() = 0;
    // Converts every pixel to type (integers narrowed by their low bits, doubles truncated
    // toward zero). 0; -1005 for another type; -1015 out of memory or at 4 GiB and more.
    virtual int setFrameType(uint8_t type) = 0;
    // Whether the frame belongs to one of the core's pixel devices.
    virtual bool isDeviceFrame() = 0;

    // Sets text to the frame's name.
    virtual void frameNameStr(IString* text) = 0;
    // Sets the name and the "Frame name" item.
    virtual void setFrameName(const char* name) = 0;

    virtual void fillWithZeros() = 0;
    // Every pixel the value converted to the frame type (integers truncated toward zero).
    virtual void fillWithValue(double value) = 0;
    // A new registered copy (pixels, mask, metadata; no sub-frames) that the caller releases
    // with destroy(), or null when it cannot be made.
    virtual IMpxFrame* duplicateFrame() = 0;
    // Element by element with another frame of the same pixel count, any pairing of frame
    // types; the result keeps this frame's type: integers wrap around, a zero divisor gives
    // 0. The other frame is only read (locked inside its own data()). 0; -1005 for null, a
    // different pixel count or a type that is not a frame type; -1006 when the other frame
    // is empty. A failure changes nothing.
    virtual int addToFrame(const IMpxFrame* other) = 0;
    virtual int substractFromFrame(const IMpxFrame* other) = 0;
    // Becomes a copy of other: shape, type, pixels, its mask when it has one, the
    // ignore-masked flag and all metadata (not name, sub-frames or identifier). Codes as
    // addToFrame, or init's.
    virtual int copyFromFrame(const IMpxFrame* other) = 0;
    // Takes over other's pixel values converted to this frame's type; shape, type, mask and
    // metadata stay. Codes as addToFrame.
    virtual int copyDataFromFrame(const IMpxFrame* other) = 0;
    // Multiplies every pixel (computed in double, then converted). 0.
    virtual int multiplyWithValue(double value) = 0;
    virtual int multiplyWithFrame(const IMpxFrame* other) = 0;
    virtual int divideWithFrame(const IMpxFrame* other) = 0;

    // Sets the mask: count bytes, one a pixel, 0 = masked. It only affects statistics while
    // ignoreMasked is on. 0; -1005 when count is not width x height.
    virtual int setMask(const uint8_t* mask, uint64_t count) = 0;
    // Makes statistics skip masked pixels. Without a mask, a device frame takes its device's
    // mask. 0; -1026 when there is no usable mask.
    virtual int ignoreMasked(bool ignore) = 0;

    // Statistics of the pixels in region (null: the whole frame), skipping masked pixels
    // while ignoreMasked is on; cached until the pixels change. They cannot fail: an empty
    // selection gives 0 (mean and standard deviation NaN). The deviation is the population
    // one; the median is the lower of the two middle values.
    virtual double max(const Region* region = nullptr) = 0;
    virtual double min(const Region* region = nullptr) = 0;
    virtual double minNonZero(const Region* region = nullptr) = 0;
    virtual double mean(const Region* region = nullptr) = 0;
    virtual double sum(const Region* region = nullptr) = 0;
    virtual double stdDev(const Region* region = nullptr) = 0;
    virtual double median(const Region* region = nullptr) = 0;
    virtual uint32_t nonZeroCount(const Region* region = nullptr) = 0;
    // Pixels the statistics count; -1026 (as unsigned) when no mask is set.
    virtual uint32_t nonMaskedCount(const Region* region = nullptr) = 0;
    // Pixels above value, mask not applied, not cached.
    virtual uint32_t aboveValueCount(double value, const Region* region = nullptr) = 0;

    // Acquisition time in seconds ("Acq time" item), 0 when there is none.
    virtual double acqTime() = 0;
    // Sets the "Acq time" item. 0.
    virtual int setAcqTime(double seconds) = 0;
    // Acquisition start time ("Start time" item), 0 when there is none.
    virtual double startTime() = 0;
    virtual int setStartTime(double time) = 0;
    virtual bool isIgnoringMasked() = 0;
    // The 256 x 256 region of chip number chip in the assembled image of a device frame.
    // 0; -1026 for a frame without pixel device; -1005 for a chip index out of range.
    virtual int chipRegion(uint32_t chip, Region* region) = 0;
    // Fills counts[0 .. bins-1]: bin k counts minimum + k w <= v < minimum + (k + 1) w with
    // w = (maximum - minimum) / (bins - 1), so the maximum falls into the last bin. All zero
    // when nothing can be computed (region not inside the frame, empty frame, fewer than 2
    // bins); nothing is written for bins < 1.
    virtual void histogram(double minimum, double maximum, int32_t bins, double* counts,
                           const Region* region = nullptr) = 0;
    // The value below which fraction of the region's pixels lie, from a histogram of bins
    // bins over the whole frame's range; max() for fraction >= 1, min() for <= 0, and min()
    // when no histogram can be made.
    virtual double fractile(double fraction, uint32_t bins, const Region* region = nullptr) = 0;
    // Rearranges a device frame's pixels from the assembled image into one row of the chips'
    // 256 x 256 matrices, and back. The mask goes. 0; -1026 for a frame without pixel
    // device; -1005 when the pixel count is not the layout's chip count x 65536.
    virtual int convertToChipByChip() = 0;
    virtual int convertFromChipByChip() = 0;
    // The mask bytes, or null without a mask.
    virtual uint8_t* maskData() = 0;

    virtual uint32_t subFrameCount() = 0;
    // Appends the sub-frames in order. They belong to this frame: no reference is added.
    virtual void subFrameList(IPtrList<IMpxFrame*>* list) = 0;
    // A new empty sub-frame with copies of this frame's metadata and the given name (null:
    // none). It belongs to this frame; callers use it without taking a reference.
    virtual IMpxFrame* addSubFrame(const char* name) = 0;
    // Destroys sub-frame number index. 0; -1005 for an index out of range.
    virtual int removeSubFrame(uint32_t index) = 0;
    virtual void removeAllSubFrames() = 0;
    virtual bool isSubFrame() = 0;

    // Compiled into the caller, so the string is allocated in the caller's library.
    std::string frameName()
    {
        String text;
        frameNameStr(&text);
        return text.str();
    }
    // The sub-frames in order, still owned by this frame (no reference is added).
    std::vector<IMpxFrame*> subFrames()
    {
        PtrList<IMpxFrame*> list;
        subFrameList(&list);
        return list.vect();
    }

protected:
    ~IMpxFrame() = default;
};

} // namespace zv
