// The core's parameter list: owns its parameters by name, keeps their creation order and
// fires "Parameter Changed" through its own event manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventmgr.h"
#include "params/param.h"
#include "zv/IParam.h"

namespace zv {

// Two containers describe the same set: the map owns the parameters and finds them by name, and
// the vector keeps the order, which the map loses because it sorts its keys. Code that adds or
// drops a name has to change both, or count(), which reads the map, disagrees with a walk over
// mOrder.
class ParamMgr : public IParamMgr {
public:
    // An empty list whose event manager holds the synchronous "Parameter Changed".
    ParamMgr();

    // The value comes as an untyped pointer with a type code and an element count, so the compiler
    // cannot notice a type that does not fit the data. The typed forms below take a single value
    // directly and leave no such gap.
    IParam* create(const char* name, const char* description, int type, uint32_t count, const void* value,
                   ParamChangeFunc func, long user, uint32_t flags) override;
    IParam* createChar(const char* name, const char* description, char value, ParamChangeFunc func, long user,
                       uint32_t flags) override;
    IParam* createByte(const char* name, const char* description, uint8_t value, ParamChangeFunc func, long user,
                       uint32_t flags) override;
    IParam* createBOOL(const char* name, const char* description, int value, ParamChangeFunc func, long user,
                       uint32_t flags) override;
    IParam* createI16(const char* name, const char* description, int16_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createU16(const char* name, const char* description, uint16_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createI32(const char* name, const char* description, int32_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createU32(const char* name, const char* description, uint32_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createI64(const char* name, const char* description, int64_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createU64(const char* name, const char* description, uint64_t value, ParamChangeFunc func, long user,
                      uint32_t flags) override;
    IParam* createFloat(const char* name, const char* description, float value, ParamChangeFunc func, long user,
                        uint32_t flags) override;
    IParam* createDouble(const char* name, const char* description, double value, ParamChangeFunc func, long user,
                         uint32_t flags) override;
    IParam* createString(const char* name, const char* description, const char* value, ParamChangeFunc func,
                         long user, uint32_t flags) override;
    IParam* get(const char* name) override;
    bool hasParam(const char* name) const override;
    int remove(const IParam* param) override;
    int clear() override;
    // Reads the map, not mOrder, and narrows the size to 32 bits.
    uint32_t count() const override { return static_cast<uint32_t>(mParams.size()); }
    void paramList(IPtrList<IParam*>* list) override;
    int saveToSettings(ISettings* settings, const char* section) override;
    int loadFromSettings(ISettings* settings, const char* section) override;
    uint64_t serializeSize() const override;
    int serializeToBuffer(void* buffer, uint64_t length) const override;
    int deserializeFromBuffer(const void* buffer, uint64_t length) override;
    int destroy() override;
    int registerEvent(const char* name, EventListenerFunc func, long user) override;
    int unregisterEvent(const char* name, EventListenerFunc func, long user) override;

    virtual ~ParamMgr();

    // The names in creation order, for callers inside the core.
    virtual std::vector<std::string> paramsKeys() const;

private:
    // Declared first so that it outlives the parameters, which hold a pointer to it.
    EventMgrN mEvents;
    // Stays 0 until an id is stored here.
    uint32_t mChangedEventId = 0;
    // The map holds owning pointers, so a Param keeps its address while other names come and go,
    // and erasing its entry deletes it. Any IParam* to that object is dangling from then on. A
    // name can appear only once as a key.
    std::map<std::string, std::unique_ptr<Param>> mParams;
    // Names only, no ownership. A name left here after its map entry is gone would make an ordered
    // walk look up a parameter that no longer exists.
    std::vector<std::string> mOrder;
};

} // namespace zv
