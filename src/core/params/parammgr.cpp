#include "params/parammgr.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "params/lebytes.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace zv {

namespace {

// Tag, block size minus 4 and record count.
constexpr uint64_t kHeaderSize = 12;

} // namespace

ParamMgr::ParamMgr()
{
    mEvents.createEvent(ZV_PAR_EVENT_VALUE_CHANGED, &mChangedEventId, EVENT_SYNC);
}

ParamMgr::~ParamMgr() = default;

IParam* ParamMgr::create(const char* name, const char* description, int type, uint32_t count, const void* value,
                         ParamChangeFunc func, long user, uint32_t flags)
{
    if (type < 0 || type >= int(DT_UNKNOWN) || !name || !*name || mParams.count(name))
        return nullptr;
    std::unique_ptr<Param> param;
    try {
        param = std::make_unique<Param>(name, description, uint32_t(type), count, value, func, user, &mEvents,
                                        mChangedEventId);
    } catch (const std::bad_alloc&) {
        // An item count the memory cannot hold is the caller's bad argument, not a crash.
        return nullptr;
    }
    param->setFlags(flags);
    Param* raw = param.get();
    mParams.emplace(name, std::move(param));
    mOrder.emplace_back(name);
    return raw;
}

IParam* ParamMgr::createChar(const char* name, const char* description, char value, ParamChangeFunc func, long user,
                             uint32_t flags)
{
    return create(name, description, DT_CHAR, 1, &value, func, user, flags);
}

IParam* ParamMgr::createByte(const char* name, const char* description, uint8_t value, ParamChangeFunc func,
                             long user, uint32_t flags)
{
    return create(name, description, DT_BYTE, 1, &value, func, user, flags);
}

IParam* ParamMgr::createBOOL(const char* name, const char* description, int value, ParamChangeFunc func, long user,
                             uint32_t flags)
{
    int32_t stored = value;
    return create(name, description, DT_BOOL, 1, &stored, func, user, flags);
}

IParam* ParamMgr::createI16(const char* name, const char* description, int16_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_I16, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU16(const char* name, const char* description, uint16_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_U16, 1, &value, func, user, flags);
}

IParam* ParamMgr::createI32(const char* name, const char* description, int32_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_I32, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU32(const char* name, const char* description, uint32_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_U32, 1, &value, func, user, flags);
}

IParam* ParamMgr::createI64(const char* name, const char* description, int64_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_I64, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU64(const char* name, const char* description, uint64_t value, ParamChangeFunc func,
                            long user, uint32_t flags)
{
    return create(name, description, DT_U64, 1, &value, func, user, flags);
}

IParam* ParamMgr::createFloat(const char* name, const char* description, float value, ParamChangeFunc func,
                              long user, uint32_t flags)
{
    return create(name, description, DT_FLOAT, 1, &value, func, user, flags);
}

IParam* ParamMgr::createDouble(const char* name, const char* description, double value, ParamChangeFunc func,
                               long user, uint32_t flags)
{
    return create(name, description, DT_DOUBLE, 1, &value, func, user, flags);
}

IParam* ParamMgr::createString(const char* name, const char* description, const char* value, ParamChangeFunc func,
                               long user, uint32_t flags)
{
    return create(name, description, DT_STRING, 1, value, func, user, flags);
}

IParam* ParamMgr::get(const char* name)
{
    if (!name)
        return nullptr;
    auto it = mParams.find(name);
    return it == mParams.end() ? nullptr : it->second.get();
}

bool ParamMgr::hasParam(const char* name) const
{
    return name && mParams.count(name) != 0;
}

int ParamMgr::remove(const IParam* param)
{
    if (!param)
        return ZV_ERR_METADATA_NOT_FOUND;
    // Copied: the name belongs to the parameter that is about to be deleted.
    const std::string name = param->name();
    auto it = mParams.find(name);
    if (it == mParams.end())
        return ZV_ERR_METADATA_NOT_FOUND;
    auto pos = std::find(mOrder.begin(), mOrder.end(), name);
    if (pos != mOrder.end())
        mOrder.erase(pos);
    mParams.erase(it);
    return 0;
}

int ParamMgr::clear()
{
    mParams.clear();
    mOrder.clear();
    return 0;
}

void ParamMgr::paramList(IPtrList<IParam*>* list)
{
    if (!list)
        return;
    for (const std::string& name : mOrder) {
        auto it = mParams.find(name);
        if (it != mParams.end())
            list->add(it->second.get());
    }
}

int ParamMgr::saveToSettings(ISettings* settings, const char* section)
{
    for (auto& entry : mParams)
        entry.second->saveToSettings(settings, section);
    return 0;
}

int ParamMgr::loadFromSettings(ISettings* settings, const char* section)
{
    for (auto& entry : mParams)
        entry.second->loadFromSettings(settings, section);
    return 0;
}

uint64_t ParamMgr::serializeSize() const
{
    uint64_t size = kHeaderSize;
    for (const auto& entry : mParams)
        size += entry.second->serializeSize();
    return size;
}

int ParamMgr::serializeToBuffer(void* buffer, uint64_t length) const
{
    const uint64_t size = serializeSize();
    if (length < size)
        return ZV_ERR_BUFFER_SMALL;
    if (!buffer || size - 4 > UINT32_MAX)
        return ZV_ERR_INVALID_ARG;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, "PARM", 4);
    le::writeU32(out + 4, uint32_t(size - 4));
    le::writeU32(out + 8, uint32_t(mParams.size()));
    uint64_t offset = kHeaderSize;
    for (const std::string& name : mOrder) {
        auto it = mParams.find(name);
        if (it == mParams.end())
            continue;
        const uint64_t recordSize = it->second->serializeSize();
        int rc = it->second->serializeToBuffer(out + offset, recordSize);
        if (rc != 0)
            return rc;
        offset += recordSize;
    }
    return 0;
}

int ParamMgr::deserializeFromBuffer(const void* buffer, uint64_t length)
{
    if (!buffer || length < kHeaderSize)
        return ZV_ERR_BUFFER_SMALL;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    // The tag is not checked; the size fields decide what is read.
    if (length < uint64_t(le::readU32(in + 4)) + 4)
        return ZV_ERR_BUFFER_SMALL;
    const uint32_t records = le::readU32(in + 8);
    clear();

    uint64_t consumed = kHeaderSize;
    for (uint32_t i = 0; i < records; ++i) {
        std::unique_ptr<Param> param;
        try {
            const uint8_t zero = 0;
            param = std::make_unique<Param>("param", "desc", DT_BYTE, 1, &zero, nullptr, 0, &mEvents,
                                            mChangedEventId);
            if (param->deserializeFromBuffer(in + consumed, length - consumed) != 0)
                return ZV_ERR_OPERATION_FAILED;
        } catch (const std::bad_alloc&) {
            return ZV_ERR_OPERATION_FAILED;
        }
        // The names stay unique and non-empty here as in create(): a repeated name would
        // leave two parameters under one key.
        const std::string name = param->name();
        if (name.empty() || mParams.count(name))
            return ZV_ERR_OPERATION_FAILED;
        // The declared total, not the parameter's own size: a name cut at an inner zero makes
        // the parameter shorter than its record.
        consumed += le::readU32(in + consumed);
        mOrder.push_back(name);
        mParams.emplace(name, std::move(param));
    }
    return 0;
}

int ParamMgr::destroy()
{
    delete this;
    return 0;
}

int ParamMgr::registerEvent(const char* name, EventListenerFunc func, long user)
{
    return mEvents.addEventListener(name, func, user);
}

int ParamMgr::unregisterEvent(const char* name, EventListenerFunc func, long user)
{
    return mEvents.removeEventListener(name, func, user);
}

std::vector<std::string> ParamMgr::paramsKeys() const
{
    return mOrder;
}

} // namespace zv
