/*
 * Implements a data object that holds no events: queries answer as for an empty set, and a few
 * setters store a value that only their getters return. The object starts with one reference, and
 * both decRefCount and destroy can end its life, the former by calling the latter. Operations it
 * cannot carry out go through one helper that logs the name and returns an error code.
 */
#include "tpx3pixels.h"

#include "zverrors.h"

// Inside the initializers core means the parameter, so the null test does not depend on member
// order. Both pointers are borrowed: the destructor releases neither.
Tpx3Pixels::Tpx3Pixels(zv::IZarvo* core) : core(core), dataMgr(core ? core->dataMgr() : nullptr) {}

Tpx3Pixels::~Tpx3Pixels() = default;

int Tpx3Pixels::unsupported(const char* operation)
{
    if (core)
        core->logMsg("core", 0, "Timepix3 pixels: %s is not supported.", operation);
    return ZV_ERR_NOT_SUPPORTED;
}

uint32_t Tpx3Pixels::dataFormat()
{
    return ZV_DATAFORMAT_TPX3_PIXELS;
}

uint32_t Tpx3Pixels::dataFormatUID()
{
    return ZV_DFUID_TPX3_PIXELS;
}

bool Tpx3Pixels::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_TPX3_PIXELS;
}

int Tpx3Pixels::lock(uint32_t timeoutMs)
{
    // The methods here do not take this lock themselves; a caller that needs several calls to
    // belong together holds it around them.
    return sync.lock(timeoutMs) ? 0 : ZV_ERR_ALREADY_LOCKED;
}

int Tpx3Pixels::unlock()
{
    return sync.unlock() ? 0 : ZV_ERR_OPERATION_FAILED;
}

bool Tpx3Pixels::isLocked()
{
    return sync.isLocked();
}

void Tpx3Pixels::incRefCount()
{
    ++refCnt;
}

void Tpx3Pixels::decRefCount()
{
    // At zero destroy finds no count above 1 and goes straight to deletion, so the reference is
    // not dropped twice.
    if (--refCnt < 1)
        destroy();
}

uint32_t Tpx3Pixels::refCount()
{
    // The counter is signed; a value below zero is reported as 0 instead of a huge unsigned
    // number.
    const int32_t count = refCnt.load();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint32_t Tpx3Pixels::dataID()
{
    return dataId;
}

int Tpx3Pixels::setDataID(uint32_t id)
{
    dataId = id;
    return 0;
}

int Tpx3Pixels::load(const char*, uint32_t)
{
    return 0;
}

int Tpx3Pixels::save(const char*, uint32_t, uint32_t)
{
    return unsupported("save");
}

uint32_t Tpx3Pixels::metaDataCount()
{
    return 0;
}

int Tpx3Pixels::metaDataNamesList(zv::IStrList* names)
{
    return names ? 0 : ZV_ERR_INVALID_ARG;
}

bool Tpx3Pixels::hasMetaData(const char*)
{
    return false;
}

zv::IMetaData* Tpx3Pixels::metaData(const char*)
{
    return nullptr;
}

int Tpx3Pixels::addMetaData(const char*, const char*, uint8_t, const void*, uint64_t)
{
    return unsupported("addMetaData");
}

int Tpx3Pixels::removeMetaData(const char*)
{
    return ZV_ERR_METADATA_NOT_FOUND;
}

int Tpx3Pixels::removeAllMetaData()
{
    return 0;
}

int Tpx3Pixels::metaDataRaw(const char*, void*, uint64_t)
{
    return ZV_ERR_METADATA_NOT_FOUND;
}

int Tpx3Pixels::setMetaDataRaw(const char*, const void*, uint64_t)
{
    return ZV_ERR_METADATA_NOT_FOUND;
}

uint64_t Tpx3Pixels::frameCount()
{
    return 0;
}

zv::IMpxFrame* Tpx3Pixels::asIMpxFrame(uint32_t)
{
    return nullptr;
}

zv::IDev* Tpx3Pixels::device()
{
    return dev;
}

void Tpx3Pixels::setDevice(zv::IDev* device)
{
    dev = device;
}

void Tpx3Pixels::onEvent(int32_t) {}

int Tpx3Pixels::destroy()
{
    // With a count of 3 this leaves 2 and the object lives on. At 1 or less it falls through to
    // deletion.
    if (refCnt.load() > 1) {
        --refCnt;
        return -1;
    }
    // Has to come before the delete, while the pointer given to the manager is still valid. After
    // the delete no member may be touched.
    if (dataMgr)
        dataMgr->removeData(this);
    delete this;
    return 0;
}

int Tpx3Pixels::rawPixels(zv::_RawTpx3Pixel* buffer, uint64_t count)
{
    // A null buffer is refused even for a count of 0.
    return (!buffer || count > 0) ? ZV_ERR_BUFFER_SMALL : 0;
}

int Tpx3Pixels::pixels(zv::_Tpx3Pixel* buffer, uint64_t)
{
    // Success does not mean that anything was written: the count is ignored and the buffer keeps
    // its content, so callers rely on pixelCount.
    return buffer ? 0 : ZV_ERR_BUFFER_SMALL;
}

uint64_t Tpx3Pixels::pixelCount()
{
    return 0;
}

uint64_t Tpx3Pixels::totalPixelCount()
{
    return 0;
}

zv::IMpxFrame* Tpx3Pixels::previewMpxFrame()
{
    return nullptr;
}

void Tpx3Pixels::setFadeWindowSize(double seconds)
{
    fadeSeconds = seconds;
}

double Tpx3Pixels::fadeWindowSize()
{
    return fadeSeconds;
}

void Tpx3Pixels::setFrameType(int type)
{
    previewType = type;
}

int Tpx3Pixels::frameType()
{
    return previewType;
}
