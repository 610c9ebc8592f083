#include "ibflash.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "strutils.h"
#include "typedvalues.h"

namespace {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kNameSize = 25;
// Name, type and value size.
constexpr uint32_t kRecordHead = 30;
// Values of this many bytes or fewer are stored in the record.
constexpr uint32_t kInlineMax = 10;
// Bytes of the first read: one transfer of 1024 bytes with the 4 command bytes.
constexpr uint32_t kFirstRead = 1020;
constexpr uint32_t kChunk = 1024;

uint32_t getBE32(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

} // namespace

int parseIBFlashRecords(const uint8_t* block, uint32_t blockSize, uint32_t recordsSize,
                        std::vector<IBFlashRecord>* records)
{
    records->clear();
    if (blockSize > IBFLASH_MAX_BLOCK || recordsSize > blockSize)
        return IBFLASH_ERR_INCONSISTENT;
    const uint64_t end = uint64_t(kHeaderSize) + recordsSize;
    const uint64_t valueAreaSize = uint64_t(blockSize) - recordsSize;
    std::vector<IBFlashRecord> found;
    uint64_t at = kHeaderSize;
    while (at < end) {
        if (end - at < kRecordHead)
            return IBFLASH_ERR_INCONSISTENT;
        const uint8_t* record = block + at;
        IBFlashRecord r;
        r.name.assign(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), kNameSize));
        r.type = record[kNameSize];
        r.valueSize = getBE32(record + kNameSize + 1);
        if (r.type > DT_STRING)
            return IBFLASH_ERR_INCONSISTENT;
        if (r.valueSize <= kInlineMax) {
            if (end - at < uint64_t(kRecordHead) + r.valueSize)
                return IBFLASH_ERR_INCONSISTENT;
            r.valueAt = at + kRecordHead;
            at += kRecordHead + r.valueSize;
        } else {
            if (end - at < uint64_t(kRecordHead) + 4)
                return IBFLASH_ERR_INCONSISTENT;
            const uint64_t offset = getBE32(record + kRecordHead);
            if (offset + r.valueSize > valueAreaSize)
                return IBFLASH_ERR_INCONSISTENT;
            r.valueAt = end + offset;
            at += kRecordHead + 4;
        }
        found.push_back(std::move(r));
    }
    *records = std::move(found);
    return 0;
}

namespace {

// Live flash objects by the key their parameters carry as user value. A parameter may outlive
// its flash object (and the flash object its parameter list), so the change function finds the
// object here and does nothing once it is gone; keys are never reused.
std::mutex gLiveMutex;
std::map<long, IBFlashCore*> gLive;
long gNextKey = 1;

} // namespace

IBFlashCore::IBFlashCore()
{
    std::lock_guard<std::mutex> hold(gLiveMutex);
    mKey = gNextKey++;
    gLive[mKey] = this;
}

IBFlashCore::~IBFlashCore()
{
    std::lock_guard<std::mutex> hold(gLiveMutex);
    gLive.erase(mKey);
}

int IBFlashCore::flashReadData(unsigned char* destination, uint32_t count, uint32_t address)
{
    std::vector<unsigned char> command(std::min(count, kChunk) + 4, 0);
    std::vector<unsigned char> received(command.size(), 0);
    for (uint64_t done = 0; done < count; done += kChunk) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(kChunk, count - done));
        const uint32_t chunkAddress = uint32_t(address + done);
        std::fill(command.begin(), command.end(), 0);
        // Serial-flash READ with a 24-bit address.
        command[0] = 0x03;
        command[1] = static_cast<unsigned char>(chunkAddress >> 16);
        command[2] = static_cast<unsigned char>(chunkAddress >> 8);
        command[3] = static_cast<unsigned char>(chunkAddress);
        char status[32];
        std::snprintf(status, sizeof(status), "Reading %04X...", chunkAddress);
        mStatus = status;
        const int rc = flashReadWrite(command.data(), received.data(), chunk + 4, nullptr);
        if (rc != 0)
            return rc;
        std::memcpy(destination + done, received.data() + 4, chunk);
    }
    mStatus = "Read";
    return 0;
}

int IBFlashCore::loadParameters(zv::IParamMgr* params, bool readAll)
{
    mParams = params;
    unsigned char first[kFirstRead] = {};
    if (flashReadData(first, kFirstRead, 0) != 0)
        return IBFLASH_ERR_READ;
    if (std::memcmp(first, "IBMD", 4) != 0)
        return IBFLASH_ERR_NO_BLOCK;
    if (getBE32(first + 4) != 1)
        return IBFLASH_ERR_VERSION;
    const uint32_t blockSize = getBE32(first + 8);
    const uint32_t recordsSize = getBE32(first + 12);
    if (blockSize > IBFLASH_MAX_BLOCK || recordsSize > blockSize)
        return IBFLASH_ERR_INCONSISTENT;

    std::vector<uint8_t> block;
    try {
        block.assign(uint64_t(blockSize) + kHeaderSize, 0);
    } catch (const std::bad_alloc&) {
        return IBFLASH_ERR_READ;
    }
    const uint32_t recordsEnd = kHeaderSize + recordsSize;
    if (readAll) {
        if (flashReadData(block.data(), uint32_t(block.size()), 0) != 0)
            return IBFLASH_ERR_READ;
    } else if (recordsEnd <= kFirstRead) {
        std::memcpy(block.data(), first, recordsEnd);
    } else if (flashReadData(block.data(), recordsEnd, 0) != 0) {
        return IBFLASH_ERR_READ;
    }

    std::vector<IBFlashRecord> records;
    if (int rc = parseIBFlashRecords(block.data(), blockSize, recordsSize, &records); rc != 0)
        return rc;
    // Without the value area, a long value that lands in a parameter already there (from an
    // earlier load, or a name the block holds twice) would be written as zeros that no later
    // read mends, since that parameter need not be one that fetches: such a block is read
    // whole now, once, however many records it has of that kind.
    if (!readAll && params) {
        std::set<std::string> seen;
        for (const IBFlashRecord& r : records) {
            const bool existing = !seen.insert(r.name).second || params->hasParam(r.name.c_str());
            if (existing && r.valueAt >= recordsEnd && r.valueSize > 0) {
                readAll = true;
                break;
            }
        }
        if (readAll && flashReadData(block.data(), uint32_t(block.size()), 0) != 0)
            return IBFLASH_ERR_READ;
    }
    mVersion = 1;
    if (!params)
        return 0;
    for (const IBFlashRecord& r : records) {
        const uint8_t* value = block.data() + r.valueAt;
        if (params->hasParam(r.name.c_str())) {
            zv::IParam* param = params->get(r.name.c_str());
            // A parameter takes whole values of its own size: the stored bytes it has room
            // for.
            if (param && param->byteSize() <= r.valueSize)
                param->setRaw(value, param->byteSize());
            continue;
        }
        const uint32_t count = r.valueSize / uint32_t(sizeofType[r.type]);
        // A text parameter made from a value would take the text up to its terminator, which
        // a stored value need not have: it is made empty and given the bytes.
        const bool text = r.type == DT_STRING;
        zv::IParam* param = params->create(r.name.c_str(), r.name.c_str(), r.type, count, text ? nullptr : value,
                                           &IBFlashCore::paramReadSetFuncWrapper, mKey,
                                           ZV_PAR_READONLY);
        if (!param)
            continue;
        if (text && param->byteSize() <= r.valueSize)
            param->setRaw(value, param->byteSize());
    }
    if (readAll)
        mAllLoaded = true;
    return 0;
}

int IBFlashCore::paramReadSetFuncWrapper(zv::IParam* param, bool read, long user)
{
    if (!read || !param || param->byteSize() <= kInlineMax)
        return 0;
    IBFlashCore* flash = nullptr;
    {
        std::lock_guard<std::mutex> hold(gLiveMutex);
        auto it = gLive.find(user);
        if (it != gLive.end())
            flash = it->second;
    }
    if (flash && !flash->mAllLoaded)
        flash->loadParameters(flash->mParams, true);
    return 0;
}

void reportFlashParameters(zv::IParamMgr* params, IBBiasParams* bias, FileLog* log,
                           std::vector<std::string>* lines)
{
    if (!params)
        return;
    zv::PtrList<zv::IParam*> list;
    params->paramList(&list);
    for (zv::IParam* param : list.vect()) {
        const std::string line = param->byteSize() > kInlineMax
                                     ? str::format("Param[%s] = <BIGDATA>", param->name())
                                     : str::format("Param[%s] = %s", param->name(), param->getString().c_str());
        if (log)
            log->log(0, LL_MSG, line);
        if (lines)
            lines->push_back(line);
    }
    if (bias)
        bias->readFlashParameters(params);
    if (params->count() == 0 && log)
        log->log(LL_MSG, "No parameters in IB Flash.");
}
