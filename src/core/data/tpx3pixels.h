// Timepix3 pixel events: the data object of data-driven acquisitions and of ".t3p" and
// ".t3pa" files.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "data/lockedrelease.h"
#include "data/metadata.h"
#include "databuff.h"
#include "threads.h"
#include "zv/IDevTpx3.h"
#include "zv/IZarvo.h"
#include "zv/ITpx3Pixels.h"

namespace zv {
class IDataMgr;
}

// One cell of the per-pixel accumulators behind the preview frames: in the sum accumulator
// sums over every hit of the pixel and the hit count, in the fade accumulator the last hit's
// values and the hits since the cell was last cleared (a toa of 0 marks an empty cell).
struct Tpx3PreviewCell {
    uint64_t toa;
    uint64_t tot;
    uint32_t ftoa;
    uint32_t count;
};
static_assert(sizeof(Tpx3PreviewCell) == 24, "preview cells are 24 bytes");

// The hardware library of a Timepix3 device derives its decoder from this class and decodes
// the readout straight into the protected members below, so their set is part of the
// contract with every hardware library. One object serves a whole acquisition: the producer
// sizes it (setPixDataSize) and resets its counters, then fills it chunk by chunk on its
// acquisition thread, which also saves each chunk and runs the device's listeners. The GUI
// thread builds previews under the data lock; a producer that adds hits while previews may be
// built holds the data lock for each addition. Errors are written to the core log; the
// object keeps no last-error text.
class Tpx3Pixels : public zv::ITpx3Pixels {
public:
    // An empty object without device: no events, 1 reference, fade preview of 1 s.
    explicit Tpx3Pixels(zv::IZarvo* core);
    // Public so that owners that never shared the object may delete it directly.
    virtual ~Tpx3Pixels();

    Tpx3Pixels(const Tpx3Pixels&) = delete;
    Tpx3Pixels& operator=(const Tpx3Pixels&) = delete;

    // ---- IData ----
    // ZV_DATAFORMAT_TPX3_PIXELS (3), also as the unique identifier.
    uint32_t dataFormat() override;
    uint32_t dataFormatUID() override;
    bool canCastToDataFormat(uint32_t format) override;
    // The data lock. 0; -1019 when it cannot be had within timeoutMs.
    int lock(uint32_t timeoutMs) override;
    // 0; -1018 when not locked or the caller is not the owner.
    int unlock() override;
    bool isLocked() override;
    void incRefCount() override;
    // The last reference deletes the object.
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override;
    int setDataID(uint32_t id) override;
    // Replaces the events by those of a ".t3pa" or ".t3p" file (the index is not used: a
    // pixel file holds one run), with the preview accumulators fed from them. 0; -1026 for
    // other names (a ".t3r" is only decoded by its hardware library); the reader's codes
    // (-1010, -1011, -1013, -1015) with the object unchanged. Every failure is logged with
    // the path and its reason.
    int load(const char* path, uint32_t index) override;
    // Appends the events not yet saved to the file whose name ends in "t3r", "t3pa" or "t3p"
    // (case-sensitive), creating it with its header and ".info" side file when it is new.
    // 0; -1010 when the file cannot be opened; -1012 when it cannot be written completely or
    // the name has none of the three endings. fileType is not used.
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    uint32_t metaDataCount() override;
    int metaDataNamesList(zv::IStrList* names) override;
    bool hasMetaData(const char* name) override;
    zv::IMetaData* metaData(const char* name) override;
    int addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* destination, uint64_t size) override;
    int setMetaDataRaw(const char* name, const void* bytes, uint64_t count) override;
    // 1 once the producer counted any event, else 0.
    uint64_t frameCount() override;
    // A new preview frame (the index is ignored) that the caller destroys.
    zv::IMpxFrame* asIMpxFrame(uint32_t index) override;
    zv::IDev* device() override;
    // Keeps the device and, when it is a Timepix3 device, its Timepix3 view.
    void setDevice(zv::IDev* device) override;
    // BEFORE_SAVE starts a chunk's bookkeeping; AFTER_ACQEVENT empties the buffer when the
    // chunk was saved or read.
    void onEvent(int32_t eventCode) override;
    int destroy() override;

    // ---- ITpx3Pixels ----
    int rawPixels(zv::_RawTpx3Pixel* buffer, uint64_t count) override;
    int pixels(zv::_Tpx3Pixel* buffer, uint64_t count) override;
    uint64_t pixelCount() override;
    uint64_t totalPixelCount() override;
    zv::IMpxFrame* previewMpxFrame() override;
    void setFadeWindowSize(double seconds) override;
    double fadeWindowSize() override;
    void setFrameType(int frameType) override;
    int frameType() override;

    // ---- for producers ----
    // Makes room for capacity events (reusing the memory when it suffices), sizes both
    // accumulators to the device's pixels (65536 without a device) and zeroes them, and
    // empties the buffer. 0; -1015 when the memory cannot be had.
    virtual int setPixDataSize(uint64_t capacity);
    // A preview frame of the accumulator the frame type selects (0 sum, else fade), with
    // sub-frames by the device's operation mode; the caller owns it. Null when the data
    // manager cannot make it. Callers hold the data lock.
    virtual zv::IMpxFrame* createMpxFrame(int frameType);
    // Writes the ".info" side file of a data file path. 0; -1010; -1012.
    virtual int createInfoFile(const char* path);
    // Appends the events from the saved count on as ".t3pa" rows (text) or ".t3p" records
    // and moves the saved count on. 0; -1012 when the stream takes fewer bytes.
    virtual int saveRawDataToPixelFile(FILE* file, bool text);
    // Raw-file hooks for the hardware library's readout: the body bytes of the chunk (flag:
    // leave out filler words) and the 16-byte header. The core's own write nothing. 0 or a
    // negative code.
    virtual int saveRawDataToFile(FILE* file, bool flag);
    virtual int saveRawDataHeader(FILE* file);
    // Writes the whole buffer in the same forms; the saved count stays.
    virtual int savePixelDataToPixelFile(FILE* file, bool text);
    // Formats the message, writes it to the core log and returns code.
    virtual int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Appends events to the buffer. 0; -1035 when it fills up (the events appended before
    // stay); -1004 for null events. Accumulators and total count are the producer's job.
    int addPixels(const zv::_RawTpx3Pixel* events, uint64_t count);
    // Feeds the whole buffer into the accumulators.
    void generatePreviewFramesFromPixData();

protected:
    // Pixels of the device the accumulators cover (65536 without a Timepix3 device).
    uint64_t devicePixelCount();
    // Zeroed accumulators of the device's size.
    void resetAccumulators();

    zv::IZarvo* core;
    zv::IDataMgr* dataMgr;
    zv::IDevTpx3* tpx3Dev = nullptr;
    zv::IDev* dev = nullptr;
    uint32_t dataId = 0;
    // Capacity in events = pixBuff.size.
    Buffer<zv::_RawTpx3Pixel> pixBuff;
    Buffer<Tpx3PreviewCell> sumCells;
    Buffer<Tpx3PreviewCell> fadeCells;
    // 0 nothing saved since the last BEFORE_SAVE, 1 saved as raw data, 2 as pixel file.
    uint32_t savedKind = 0;
    // Events in the buffer.
    uint64_t pixCount = 0;
    // Events since the producer's last reset; the producer counts them (on its acquisition
    // thread, under the data lock) while the display reads the count without it.
    std::atomic<uint64_t> totalPixCount{0};
    // "Index" column of the next ".t3pa" row.
    uint64_t nextRowIndex = 0;
    // toa of the newest hit the fade has seen.
    uint64_t lastToa = 0;
    double fadeWindow = 1.0;
    int previewType = ZV_TPX3_FRAMETYPE_FADE;
    // Column-shift table the decoding subclass applies; written into raw-file headers.
    uint32_t colShiftIndex = 4;
    // Overflow bit that decoding subclasses put into the records they decode.
    uint8_t recordOverflow = 0;
    // Whether a decoding subclass refreshes its preview before the new-data event.
    bool previewOnEvent = true;
    // Set by rawPixels and pixels, cleared by BEFORE_SAVE.
    bool pixelsRead = false;
    // A chunk that was saved or read at its announcement is taken: it stays readable until
    // the producer's next events replace it (so the last chunk of a run stays readable after
    // the run), and an announcement that brings nothing new shows no events meanwhile.
    bool chunkTaken = false;
    bool announcingTaken = false;
    // The events readers see now.
    uint64_t visiblePixelCount() const { return announcingTaken ? 0 : pixCount; }
    ThreadSyncObject dataSync;
    // The end of a list destroyed while another thread keeps it locked.
    zv::LockedRelease release;
    ThreadSyncObject metaSync;
    std::map<std::string, MetaData*> metaDataMap;
    // Buffer events already written by the incremental pixel-file writer.
    uint64_t savedCount = 0;

private:
    using Guard = SyncHold;
    int logErrorV(int code, const char* format, va_list args);
    // The copies' refusals: a null buffer, or more events than readers see now. 0 or -1004.
    int checkCopyRequest(const void* buffer, uint64_t count);
    int metaDataMissing(const char* name);
};
