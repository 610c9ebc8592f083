// Typed parameters: a named value of one element type (or a fixed-length array of them)
// that devices, hardware libraries, filters and plug-ins publish for browsers, scripts and
// configuration files, and the lists that own them.
//
// A parameter lives only inside its list (IParamMgr): the list creates it, owns it and
// deletes it on remove(), clear(), deserializeFromBuffer() and destroy(); a pointer handed
// out by the list is valid until then. Neither parameters nor lists take a lock: a caller
// that shares a list between threads serialises its calls. Change functions and listeners
// of "Parameter Changed" run on the calling thread, inside the setter or getter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/containers.h"

// Flags of a parameter. The parameter acts only on ZV_PAR_SAVETOSTG; the others tell
// parameter browsers how to show it.
#define ZV_PAR_READONLY    0x01u // shown read-only; the setters do not check it
#define ZV_PAR_SAVETOSTG   0x02u // saved to and loaded from settings stores
#define ZV_PAR_HAS_ALIASES 0x04u // the value is chosen among its alias names
#define ZV_PAR_GUI_HIDDEN  0x08u // not shown by parameter browsers

// Size of the buffer an alias function fills when asked for the current alias.
#define ZV_PAR_ALIAS_LEN 1024
// The one event of a parameter list; the value is the changed parameter's address.
#define ZV_PAR_EVENT_VALUE_CHANGED "Parameter Changed"

namespace zv {

class IByteBuff;
class IParam;
class ISettings;

// Consulted by the parameter around typed access. read = true: before a typed read, so the
// owner can first store the current hardware value; non-zero ends the read with that code.
// read = false: after a typed write or setString stored the new value; non-zero refuses it
// and the previous value is put back. While it runs the parameter's change function is
// switched off, so typed reads and writes from inside it reach the value directly.
using ParamChangeFunc = int (*)(IParam* param, bool read, long user);
// Replaces the alias table lookup. read = true: fill alias (ZV_PAR_ALIAS_LEN bytes, zeroed)
// with the current alias name; read = false: set the value named by alias. Non-zero fails.
using ParamAliasFunc = int (*)(IParam* param, char* alias, bool read, long user);
// Listener of a list's event: the event value and the user datum given at registration.
using EventListenerFunc = void (*)(long value, long user);

// One parameter. Element types are the _DataType codes 0-11 (char, byte, i16, u16, i32,
// u32, i64, u64, float, double, BOOL as a 32-bit integer, zero-terminated string).
// The interface has no virtual destructor: the owning list deletes its parameters.
class IParam {
public:
    // The parameter's name, unique in its list; owned by the parameter.
    virtual const char* name() const = 0;
    // Free text for users; owned by the parameter.
    virtual const char* description() const = 0;
    // The _DataType code of the elements.
    virtual uint32_t type() const = 0;
    // Length of the value buffer in bytes (a string's text with its terminating zero).
    virtual uint64_t byteSize() const = 0;
    virtual uint32_t itemCount() const = 0;
    // The value buffer (byteSize() bytes), after consulting the change function; null when
    // the change function refuses the read or the parameter holds no bytes. Valid until the
    // next write of the value or the parameter's end. Writing through it fires no event.
    virtual void* getRaw() = 0;
    // Resizes the caller's buffer to byteSize() and copies the value into it, without the
    // change function. 0; -1005 for a null buffer.
    virtual int getRawCopy(IByteBuff* buffer) = 0;

    // The single value when the parameter is exactly of the getter's type and holds at most
    // one item; otherwise 0 (no conversion between types). A change function that refuses
    // the read makes the getter return its code converted to the getter's type. getBOOL
    // never consults the change function.
    virtual char getChar() = 0;
    virtual uint8_t getByte() = 0;
    virtual bool getBOOL() = 0;
    virtual int16_t getI16() = 0;
    virtual uint16_t getU16() = 0;
    virtual int32_t getI32() = 0;
    virtual uint32_t getU32() = 0;
    virtual int64_t getI64() = 0;
    virtual uint64_t getU64() = 0;
    virtual float getFloat() = 0;
    virtual double getDouble() = 0;
    // Fills the caller's string with the value as text: a single string's text, otherwise
    // every item followed by one blank ("5 ", "TRUE "). 0 (nothing set for 0 items); -1005
    // for a null string; the change function's code when it refuses the read.
    virtual int getIString(IString* value) = 0;

    // Replaces the value by exactly byteSize() bytes and fires "Parameter Changed" (when
    // eventing is on); the change function is not consulted. 0; -1005 for null bytes or a
    // length other than byteSize().
    virtual int setRaw(const void* bytes, uint64_t length) = 0;
    // Store a single value of exactly the parameter's type, fire "Parameter Changed" (when
    // eventing is on; also when the owner then refuses) and consult the change function.
    // 0 (also when the parameter holds no bytes); -1023 for another type, more than one
    // item or a value buffer too short for one item; the change function's code when it
    // refuses (the previous value is back).
    virtual int setChar(char value) = 0;
    virtual int setByte(uint8_t value) = 0;
    virtual int setBOOL(bool value) = 0;
    virtual int setI16(int16_t value) = 0;
    virtual int setU16(uint16_t value) = 0;
    virtual int setI32(int32_t value) = 0;
    virtual int setU32(uint32_t value) = 0;
    virtual int setI64(int64_t value) = 0;
    virtual int setU64(uint64_t value) = 0;
    virtual int setFloat(float value) = 0;
    virtual int setDouble(double value) = 0;
    // Sets the value from text: a single string takes the text (resized to it, event fired);
    // other types parse white-space separated items into the existing buffer (no event; a
    // text that does not parse leaves the items before the fault written). Then the change
    // function decides. 0; -1005 for a null text; the change function's code on refusal
    // (the previous value and size are back).
    virtual int setString(const char* text) = 0;

    // The ZV_PAR_ flags.
    virtual void setFlags(uint32_t flags) = 0;
    virtual uint32_t flags() const = 0;
    // Exchanges the change function (null removes it) and its user datum.
    virtual void setChangeFunction(ParamChangeFunc func, long user) = 0;

    // Appends the alias names to the caller's list, in the order they were added.
    virtual void getAliasValuesList(IStrList* list) = 0;
    // Adds a name for a numeric value. 0; -1005 for a null name or one already present.
    virtual int addAliasValue(const char* name, double value) = 0;
    // Sets the value named by the alias: through the alias function when one is set (-1018
    // when it fails), else through the typed setter of the parameter's type. 0; -1005 for
    // an unknown name; the setter's code when it refuses the value.
    virtual int setAliasValue(const char* name) = 0;
    // Fills the caller's string with the alias of the current value: from the alias
    // function when one is set (-1018 when it fails), else the alphabetically first alias
    // whose value equals the current one. 0; -1005 for a null string or no matching alias.
    virtual int getAliasValueStr(IString* value) = 0;
    // Exchanges the alias function (null removes it) and its user datum.
    virtual void setAliasFunction(ParamAliasFunc func, long user) = 0;
    // Suspends (false) or resumes (true) the change function without forgetting it.
    virtual void enableChangeFunction(bool enable) = 0;
    // The change function and its user datum; either out-pointer may be null.
    virtual void changeFunction(ParamChangeFunc* func, long* user) = 0;

    // Bytes serializeToBuffer writes: name and description lengths + byteSize() + 15.
    virtual uint64_t serializeSize() const = 0;
    // Writes the parameter's record (little-endian: total size u32, name length + 1 u16,
    // name and zero, description length + 1 u16, description and zero, type u8, item count
    // u32, value bytes). 0; -1004 when length is below serializeSize(); -1005 for a null
    // buffer, a name or description of 65535 bytes or more, or a record above 4 GiB.
    virtual int serializeToBuffer(void* buffer, uint64_t length) const = 0;
    // Replaces name, description, type, item count and value from one record, reading no
    // byte past length or past the record's declared total (the buffer is never written).
    // Flags, functions, aliases, eventing and list membership stay; no event, no change
    // function. 0; -1004 when length is below the declared total; -1038 when the total does
    // not cover the fields or the type is not 0-11 (nothing changes on failure).
    virtual int deserializeFromBuffer(const void* buffer, uint64_t length) = 0;
    // Switches the firing of "Parameter Changed" on writes (off when created). 0.
    virtual int enableEventing(bool enable) = 0;

    // Conveniences compiled into the caller, so the strings are allocated in its library.
    std::string getString()
    {
        String text;
        getIString(&text);
        return text.str();
    }
    std::vector<std::string> getAliasValues()
    {
        StrList names;
        getAliasValuesList(&names);
        return names.vect();
    }
    std::string getAliasValue()
    {
        String alias;
        getAliasValueStr(&alias);
        return alias.str();
    }

protected:
    ~IParam() = default;
};

// A list of parameters under unique, non-empty names, in creation order, with the
// synchronous event "Parameter Changed". Made by IZarvo::createParamMgr (or by a library
// for its own devices) and ended by its owner with destroy().
class IParamMgr {
public:
    // Creates a parameter of type (0-11) holding count items, copied from value when given
    // (count bytes for char, the text for a string, which then holds one item sized to the
    // text) and zero-filled otherwise, with its change function and flags. The new
    // parameter, owned by the list; null for a bad type, a null or empty name, a name
    // already present or a value too large to allocate.
    virtual IParam* create(const char* name, const char* description, int type, uint32_t count,
                           const void* value, ParamChangeFunc func, long user, uint32_t flags) = 0;
    // create() for one item of the type (BOOL given as int, a string as its text).
    virtual IParam* createChar(const char* name, const char* description, char value, ParamChangeFunc func,
                               long user, uint32_t flags) = 0;
    virtual IParam* createByte(const char* name, const char* description, uint8_t value, ParamChangeFunc func,
                               long user, uint32_t flags) = 0;
    virtual IParam* createBOOL(const char* name, const char* description, int value, ParamChangeFunc func,
                               long user, uint32_t flags) = 0;
    virtual IParam* createI16(const char* name, const char* description, int16_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createU16(const char* name, const char* description, uint16_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createI32(const char* name, const char* description, int32_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createU32(const char* name, const char* description, uint32_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createI64(const char* name, const char* description, int64_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createU64(const char* name, const char* description, uint64_t value, ParamChangeFunc func,
                              long user, uint32_t flags) = 0;
    virtual IParam* createFloat(const char* name, const char* description, float value, ParamChangeFunc func,
                                long user, uint32_t flags) = 0;
    virtual IParam* createDouble(const char* name, const char* description, double value, ParamChangeFunc func,
                                 long user, uint32_t flags) = 0;
    virtual IParam* createString(const char* name, const char* description, const char* value,
                                 ParamChangeFunc func, long user, uint32_t flags) = 0;

    // The parameter of that name, or null.
    virtual IParam* get(const char* name) = 0;
    virtual bool hasParam(const char* name) const = 0;
    // Deletes the list's parameter of the given parameter's name. 0; -1016 when the list
    // holds no parameter of that name (or param is null).
    virtual int remove(const IParam* param) = 0;
    // Deletes every parameter. 0.
    virtual int clear() = 0;
    virtual uint32_t count() const = 0;
    // Appends (never clears first) the parameters in creation order; the list keeps them.
    virtual void paramList(IPtrList<IParam*>* list) = 0;

    // Saves or loads every parameter flagged ZV_PAR_SAVETOSTG as one key of the section,
    // in name order; a load runs the setters (events, change functions) even for a missing
    // key, which re-stores the current value. Results of single parameters are ignored. 0.
    virtual int saveToSettings(ISettings* settings, const char* section) = 0;
    virtual int loadFromSettings(ISettings* settings, const char* section) = 0;

    // Bytes of the "PARM" block: 12 + every record's serializeSize().
    virtual uint64_t serializeSize() const = 0;
    // Writes "PARM", the block size minus 4 and the record count (u32 little-endian), then
    // the records in creation order. 0; -1004 when length is below serializeSize(); -1005
    // for a null buffer or a block above 4 GiB; a record's code, which ends the writing.
    virtual int serializeToBuffer(void* buffer, uint64_t length) const = 0;
    // Clears the list and recreates its parameters from a "PARM" block, never reading past
    // length nor writing into the buffer. Recreated parameters carry no flags, change or
    // alias functions, and eventing is off. 0; -1004 for 11 bytes or less or a length
    // below the block's declared size + 4 (the list is then unchanged); -1018 when a record
    // is corrupt, truncated or repeats a name (the parameters read before it stay).
    virtual int deserializeFromBuffer(const void* buffer, uint64_t length) = 0;
    // Deletes the list and all its parameters; the pointer is invalid afterwards. 0.
    virtual int destroy() = 0;

    // Adds or removes a listener of the list's event (ZV_PAR_EVENT_VALUE_CHANGED); listeners
    // receive the changed parameter's address as the value. registerEvent: the listener id
    // (> 0) or -1002 for an unknown event; unregisterEvent: 0, -1002 for an unknown event,
    // -1003 when no listener with that function and datum is registered.
    virtual int registerEvent(const char* name, EventListenerFunc func, long user) = 0;
    virtual int unregisterEvent(const char* name, EventListenerFunc func, long user) = 0;

protected:
    ~IParamMgr() = default;
};

} // namespace zv
