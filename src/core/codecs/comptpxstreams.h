// Compressed Timepix pixel streams: the readout stream of a fast Medipix2/Timepix acquisition
// held in one large buffer and split into frames, and its files (extension "zcts" with an
// ".idx" index of frame offsets).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "databuff.h"
#include "threads.h"
#include "zv/ICompressedTpxStreams.h"
#include "zv/IDataMgr.h"

// Bytes of the serial chip stream that one frame decodes into: 114,721 per chip and ten more.
constexpr uint64_t COMPTPX_CHIP_SERIAL_SIZE = 114721;
constexpr uint64_t COMPTPX_SERIAL_EXTRA = 10;
// A repeat above this ends the decoding of a payload.
constexpr uint64_t COMPTPX_MAX_REPEAT = 400000;
// Version byte at offset 0 of a "zcts" file.
constexpr uint8_t COMPTPX_FILE_VERSION = 1;

// One object per parallel-readout device (chip count 1), owned by its hardware library, or a
// temporary of the data manager that loads and counts "zcts" files. The producer's reader
// thread writes into the buffer in place and announces the bytes with processNewData; a report
// thread waits in waitForNewFrame; the core reads complete frames, whose bytes the producer no
// longer touches, on the producer's event thread. The lock guards the positions and the frame
// index. Failures keep their text for lastErrorString and never reach the core log, since
// hardware libraries run this code on their own threads without a core at hand.
class CompTpxStreams : public zv::ICompressedTpxStreams {
public:
    // An empty object for chips chips that creates its frames through manager (which may be
    // null: then nothing can be decoded).
    CompTpxStreams(zv::IDataMgr* manager, uint32_t chips);
    // Releases the buffers, never a frame handed out.
    virtual ~CompTpxStreams();

    CompTpxStreams(const CompTpxStreams&) = delete;
    CompTpxStreams& operator=(const CompTpxStreams&) = delete;

    // ---- IData ----
    // ZV_DATAFORMAT_COMP_STREAM (2), also as the unique identifier.
    uint32_t dataFormat() override;
    uint32_t dataFormatUID() override;
    bool canCastToDataFormat(uint32_t format) override;
    // Not locked, not counted, no identifier: these do nothing and answer 0.
    int lock(uint32_t timeoutMs) override;
    int unlock() override;
    bool isLocked() override;
    void incRefCount() override;
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override;
    int setDataID(uint32_t id) override;
    // Decodes frame index of a "zcts" file into the loaded frame. 0; -1010 missing data file
    // or index, or an index whose size cannot be had; -1013 an index entry out of range or
    // pointing outside the file ("Corrupted index file."), an unknown version, or a frame
    // that cannot be read or decoded.
    int load(const char* path, uint32_t index) override;
    // Appends the frames completed since the last save to the file and its index; the version
    // byte goes only into a new (empty) file. Nothing is written when no frame is new, and
    // nothing at all when either file cannot be opened. 0; -1010 a file cannot be opened;
    // -1012 a write fails (the data file is cut back to its previous length).
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    // No metadata: nothing is held, every operation answers 0 (metaData null, hasMetaData
    // false).
    uint32_t metaDataCount() override;
    int metaDataNamesList(zv::IStrList* names) override;
    bool hasMetaData(const char* name) override;
    zv::IMetaData* metaData(const char* name) override;
    int addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* destination, uint64_t size) override;
    int setMetaDataRaw(const char* name, const void* bytes, uint64_t count) override;
    // count().
    uint64_t frameCount() override;
    // streamAsMpxFrame(index).
    zv::IMpxFrame* asIMpxFrame(uint32_t index) override;
    zv::IDev* device() override;
    void setDevice(zv::IDev* device) override;
    void onEvent(int32_t eventCode) override;
    // The creator deletes the object: 0, and it stays alive.
    int destroy() override;

    // ---- ICompressedTpxStreams ----
    int stream(uint32_t index, zv::IRefByteBuff* view) override;
    zv::IMpxFrame* streamAsMpxFrame(uint32_t index) override;
    zv::IMpxFrame* loadedMpxFrame() override;
    uint32_t count() override;
    int getCountInFile(const char* path) override;
    int lastErrorString(zv::IString* text) override;

    // Formats the message, keeps it as the last error and returns code.
    virtual int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ---- for the producer ----
    // Makes the buffer size bytes long, every byte 0x01. Positions and index stay. 0; 1 when
    // there is no buffer afterwards (size 0, or no memory).
    int reinit(uint64_t size);
    // Where the next received bytes go; free gets the bytes left behind that address.
    unsigned char* dataToWrite(uint64_t* free);
    // Announces bytes new bytes written at dataToWrite (at most the free space is taken; a
    // larger count is cut to it and noted as the last error), finds the frames they complete
    // and wakes a waiter when there is any. 1 when a frame was completed, else 0.
    int processNewData(uint64_t bytes);
    // The frame search of processNewData over what was written, without lock and wake-up.
    // The number of frames completed.
    uint32_t findFrames();
    // Waits at most seconds for new frames. Non-zero when they came, 0 on time-out. One
    // wake-up may stand for several frames: compare count() with what was handled.
    int waitForNewFrame(double seconds);
    // Empties the index and rewinds every position; the buffer's bytes stay.
    void clear();

    // Decodes a payload of length bytes into a new frame (see streamAsMpxFrame); null when the
    // frame cannot be made.
    zv::IMpxFrame* bufferAsMpxFrame(const unsigned char* payload, uint64_t length);
    // Expands the whole 8-byte units of source (a 32-bit little-endian repeat minus one and
    // four data bytes) into destination, writing only while the output position is below
    // size - 5, and stops at a repeat above 400,000. The number of bytes written.
    static uint64_t decompress(const unsigned char* source, uint64_t length, unsigned char* destination,
                               uint64_t size);

private:
    using Guard = SyncHold;

    // The bytes [start, end) of complete frame index. 0, or -1005 when there is no such frame
    // in the buffer.
    int frameRange(uint32_t index, uint64_t* start, uint64_t* end);
    // The marker search: scans from where the last search could not finish, rewrites the
    // header of every frame a marker ends and records it. Callers hold the lock (or own the
    // object alone). The number of frames completed.
    uint32_t scanMarkers();
    // Serial bytes a payload decodes into, and payload bytes that can matter for it.
    uint64_t serialSize() const;
    uint64_t usefulPayloadSize() const;

    ThreadSyncObject sync;
    zv::IDataMgr* dataMgr;
    zv::IMpxFrame* loadedFrame = nullptr;
    zv::IDev* dev = nullptr;
    std::string lastError;
    Buffer<unsigned char> streamBuff;
    // Start offset of each complete frame in the stream buffer.
    std::vector<uint64_t> frameIndex;
    // Index entries on their way to the file.
    Buffer<uint64_t> scratch;
    Event newFrame;
    uint64_t bytesWritten = 0;
    uint32_t savedFrameCount = 0;
    // Start of the frame being received, which is also the end of the last complete one.
    uint64_t frameStart = 0;
    // First position whose marker test may still change: the last bytes of the previous
    // announcement could not hold a whole marker yet. Keeps each search to the new bytes.
    uint64_t scanFrom = 0;
    uint32_t chipCount;
};
