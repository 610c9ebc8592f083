// Timepix3 pixel events: the data object of data-driven acquisitions and of ".t3p" and
// ".t3pa" files.
#pragma once

#include <atomic>
#include <cstdint>

#include "threads.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"

// This build holds no events yet: the object is an empty, reference-counted data object
// (format ZV_DATAFORMAT_TPX3_PIXELS) whose load reads nothing and succeeds, and which holds
// no metadata.
class Tpx3Pixels : public zv::ITpx3Pixels {
public:
    // An empty object that takes the data manager from core (null core: none). The
    // constructor does not register it.
    explicit Tpx3Pixels(zv::IZarvo* core);
    virtual ~Tpx3Pixels();

    Tpx3Pixels(const Tpx3Pixels&) = delete;
    Tpx3Pixels& operator=(const Tpx3Pixels&) = delete;

    uint32_t dataFormat() override;
    uint32_t dataFormatUID() override;
    bool canCastToDataFormat(uint32_t format) override;
    int lock(uint32_t timeoutMs) override;
    int unlock() override;
    bool isLocked() override;
    void incRefCount() override;
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override;
    // Stores the identifier. 0.
    int setDataID(uint32_t id) override;
    // Reads nothing. 0.
    int load(const char* path, uint32_t index) override;
    // -1026: pixel files cannot be written yet.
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
    uint64_t frameCount() override;
    zv::IMpxFrame* asIMpxFrame(uint32_t index) override;
    zv::IDev* device() override;
    void setDevice(zv::IDev* device) override;
    void onEvent(int32_t eventCode) override;
    // With other references left drops one and returns -1; the last one removes the object
    // from the data manager and deletes it.
    int destroy() override;

    // ITpx3Pixels: no events are held. rawPixels answers -1004 for any count above 0;
    // pixels copies nothing; previewMpxFrame gives null.
    int rawPixels(zv::_RawTpx3Pixel* buffer, uint64_t count) override;
    int pixels(zv::_Tpx3Pixel* buffer, uint64_t count) override;
    uint64_t pixelCount() override;
    uint64_t totalPixelCount() override;
    zv::IMpxFrame* previewMpxFrame() override;
    void setFadeWindowSize(double seconds) override;
    double fadeWindowSize() override;
    void setFrameType(int frameType) override;
    int frameType() override;

private:
    int unsupported(const char* operation);

    zv::IZarvo* core;
    zv::IDataMgr* dataMgr;
    zv::IDev* dev = nullptr;
    uint32_t dataId = 0;
    ThreadSyncObject sync;
    std::atomic<int32_t> refCnt{1};
    double fadeSeconds = 1.0;
    int previewType = ZV_TPX3_FRAMETYPE_SUM;
};
