// Timepix3 pixel events of a data-driven acquisition: the event records that cross library
// boundaries and the data object that holds them.
//
// A hardware library fills the object chunk by chunk on its acquisition thread; the device
// saves each chunk and announces it; listeners copy the events or ask for a preview frame.
#pragma once

#include <cstdint>

#include "zv/IData.h"

#ifndef ZV_DATAFORMAT_TPX3_PIXELS
#define ZV_DATAFORMAT_TPX3_PIXELS 3
#endif

// Preview kinds of setFrameType.
#ifndef ZV_TPX3_FRAMETYPE_SUM
#define ZV_TPX3_FRAMETYPE_SUM 0   // every hit since the object was last sized
#endif
#ifndef ZV_TPX3_FRAMETYPE_FADE
#define ZV_TPX3_FRAMETYPE_FADE 1  // the hits of a sliding time window
#endif

// Steps of an acquisition that a device reports to its data objects (IData::onEvent).
#ifndef ZV_DATAEVENT_BEFORE_SAVE
#define ZV_DATAEVENT_BEFORE_SAVE 1
#endif
#ifndef ZV_DATAEVENT_AFTER_SAVE
#define ZV_DATAEVENT_AFTER_SAVE 2
#endif
#ifndef ZV_DATAEVENT_BEFORE_ACQEVENT
#define ZV_DATAEVENT_BEFORE_ACQEVENT 3
#endif
#ifndef ZV_DATAEVENT_AFTER_ACQEVENT
#define ZV_DATAEVENT_AFTER_ACQEVENT 4
#endif

namespace zv {

class IMpxFrame;

// One event as the readout delivered it: 13 bytes, a 104-bit little-endian bit field (bit 0
// is the lowest bit of the first byte). Producers decode straight into arrays of these, so
// the layout is part of the interface between the core and every hardware library.
#pragma pack(push, 1)
struct _RawTpx3Pixel {
    // Pixel position in chip-by-chip order: chip x 65536 + row x 256 + column.
    uint64_t index : 24;
    // Time of arrival in 25 ns ticks, already extended beyond the chip's 14-bit counter.
    uint64_t toa : 64;
    // Set by the producer; the core copies it and never interprets it.
    uint64_t overflow : 1;
    // Fine time of arrival in 1.5625 ns steps: the chip's 4-bit value plus the column shift.
    uint64_t ftoa : 5;
    // Time over threshold, the decoded counter value 0-1023.
    uint64_t tot : 10;
};
#pragma pack(pop)
static_assert(sizeof(_RawTpx3Pixel) == 13, "raw Timepix3 events are 13 bytes");

// One event with its time converted.
struct _Tpx3Pixel {
    // Time of arrival in nanoseconds.
    double toa;
    // Time over threshold; the deposited energy after IDevTpx3::calibratePixels.
    float tot;
    // Pixel position as in _RawTpx3Pixel.
    uint32_t index;
};
static_assert(sizeof(_Tpx3Pixel) == 16, "converted Timepix3 events are 16 bytes");

// The pixel events of one data-driven acquisition. The producer's acquisition thread fills
// and saves the object and runs the device's listeners; other threads (the GUI) may only ask
// for preview frames, which the object builds under its data lock. Results of type int are
// 0 or a negative code; failures are written to the core log.
class ITpx3Pixels : public IData {
public:
    // Copies the first count events unchanged into buffer (room for count records). 0;
    // -1004 for a null buffer or a count above pixelCount() (nothing copied then).
    virtual int rawPixels(_RawTpx3Pixel* buffer, uint64_t count) = 0;
    // Converts the first count events into buffer: ToA = 25 x toa - 1.5625 x ftoa ns (0 when
    // negative), ToT as float, index. 0; -1004 for a null buffer or a count above
    // pixelCount() (nothing converted then).
    virtual int pixels(_Tpx3Pixel* buffer, uint64_t count) = 0;
    // Events held in the buffer now (the current chunk). A chunk that was saved or read at
    // its announcement stays until the producer's next events replace it, so the last chunk
    // of a run stays readable after the run; an announcement that brings no new events shows
    // none while it lasts.
    virtual uint64_t pixelCount() = 0;
    // Events the producer counted since it last reset the object.
    virtual uint64_t totalPixelCount() = 0;
    // A new frame of the device's size (256 x 256 without one) made through the data
    // manager, showing the accumulated hits with sub-frames by operation mode; null when the
    // frame cannot be made. The caller releases it with destroy(). Any thread.
    virtual IMpxFrame* previewMpxFrame() = 0;
    // Length of the fade window in seconds.
    virtual void setFadeWindowSize(double seconds) = 0;
    virtual double fadeWindowSize() = 0;
    // ZV_TPX3_FRAMETYPE_SUM (0) or ZV_TPX3_FRAMETYPE_FADE; any non-zero value means fade.
    virtual void setFrameType(int frameType) = 0;
    virtual int frameType() = 0;

protected:
    ~ITpx3Pixels() = default;
};

} // namespace zv
