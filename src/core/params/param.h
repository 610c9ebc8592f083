// The core's parameter: a named value buffer with its type, the owner's change function,
// alias names and the event of the list that made it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zv/IParam.h"

class EventMgrN;

namespace zv {

class ISettings;

class Param : public IParam {
public:
    // type must be 0-11 (the list checks it). value: count items to copy, or for a string
    // the text, which sizes the buffer and makes the count 1; null zero-fills count items.
    // events/eventId: the list's event manager and its "Parameter Changed" (not owned; null
    // for a parameter outside any list). Raises std::bad_alloc when the buffer cannot be
    // allocated.
    Param(const char* name, const char* description, uint32_t type, uint32_t count, const void* value,
          ParamChangeFunc func, long user, EventMgrN* events, uint32_t eventId);

    const char* name() const override { return mName.c_str(); }
    const char* description() const override { return mDescription.c_str(); }
    uint32_t type() const override { return mType; }
    uint64_t byteSize() const override { return mValue.size(); }
    uint32_t itemCount() const override { return mCount; }
    void* getRaw() override;
    int getRawCopy(IByteBuff* buffer) override;
    char getChar() override;
    uint8_t getByte() override;
    bool getBOOL() override;
    int16_t getI16() override;
    uint16_t getU16() override;
    int32_t getI32() override;
    uint32_t getU32() override;
    int64_t getI64() override;
    uint64_t getU64() override;
    float getFloat() override;
    double getDouble() override;
    int getIString(IString* value) override;
    int setRaw(const void* bytes, uint64_t length) override;
    int setChar(char value) override;
    int setByte(uint8_t value) override;
    int setBOOL(bool value) override;
    int setI16(int16_t value) override;
    int setU16(uint16_t value) override;
    int setI32(int32_t value) override;
    int setU32(uint32_t value) override;
    int setI64(int64_t value) override;
    int setU64(uint64_t value) override;
    int setFloat(float value) override;
    int setDouble(double value) override;
    int setString(const char* text) override;
    void setFlags(uint32_t flags) override { mFlags = flags; }
    uint32_t flags() const override { return mFlags; }
    void setChangeFunction(ParamChangeFunc func, long user) override;
    void getAliasValuesList(IStrList* list) override;
    int addAliasValue(const char* name, double value) override;
    int setAliasValue(const char* name) override;
    int getAliasValueStr(IString* value) override;
    void setAliasFunction(ParamAliasFunc func, long user) override;
    void enableChangeFunction(bool enable) override { mChangeEnabled = enable; }
    void changeFunction(ParamChangeFunc* func, long* user) override;
    uint64_t serializeSize() const override;
    int serializeToBuffer(void* buffer, uint64_t length) const override;
    int deserializeFromBuffer(const void* buffer, uint64_t length) override;
    int enableEventing(bool enable) override;

    virtual ~Param();

    // Writes the value as one key named like the parameter into section, or reads it back
    // (a missing key re-stores the current value through the setter). Only with a store and
    // ZV_PAR_SAVETOSTG set. 0.
    virtual int saveToSettings(ISettings* settings, const char* section);
    virtual int loadFromSettings(ISettings* settings, const char* section);

private:
    // Calls the change function with the function switched off meanwhile, so that typed
    // access from inside it does not call it again. 0 when there is none or it is disabled.
    int consultChange(bool read);
    void fireChanged();
    // Items the value buffer really holds: a deserialised record may declare more items
    // than it brought bytes, and nothing may read or write past the buffer.
    uint64_t heldItems() const;
    // A single string's text, cut at the buffer's end when it lacks its zero.
    std::string textValue() const;
    template <typename T>
    T readSingle(uint32_t type);
    template <typename T>
    int writeSingle(uint32_t type, T value);
    // The current value as a number, for finding its alias.
    double valueAsDouble();

    std::string mName;
    std::string mDescription;
    uint32_t mType;
    uint32_t mCount;
    std::vector<uint8_t> mValue;
    uint32_t mFlags = 0;
    ParamChangeFunc mChangeFunc;
    long mChangeUser;
    bool mChangeEnabled = true;
    ParamAliasFunc mAliasFunc = nullptr;
    long mAliasUser = 0;
    std::map<std::string, double> mAliases;
    std::vector<std::string> mAliasOrder;
    bool mEventing = false;
    EventMgrN* mEvents;
    uint32_t mEventId;
};

} // namespace zv
