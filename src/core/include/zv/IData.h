// Base interface of every data object: frames, multi-frames, pixel lists.
//
// Data objects are created through the data manager, which gives each a data identifier and
// registers it. They are reference counted: the creator holds the first reference, and the
// last destroy() or decRefCount() removes the object from the manager and deletes it. Every
// object has a recursive lock owned by one thread at a time; callers that share an object
// with other threads hold that lock (lock/unlock) while they use pointers it handed out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/IMetaData.h"
#include "zv/containers.h"

#ifndef ZV_DATAFORMAT_FRAME
#define ZV_DATAFORMAT_FRAME 1
#endif
#ifndef ZV_DATAFORMAT_TPX3_PIXELS
#define ZV_DATAFORMAT_TPX3_PIXELS 3
#endif
#ifndef ZV_DATAFORMAT_TPX_PIXELS
#define ZV_DATAFORMAT_TPX_PIXELS 4
#endif
#ifndef ZV_DATAFORMAT_MULTIFRAME
#define ZV_DATAFORMAT_MULTIFRAME 5
#endif

// Time-out in milliseconds with which the data manager's locked look-ups take an object.
#ifndef ZV_DEFAULT_LOCK_TIMEOUT
#define ZV_DEFAULT_LOCK_TIMEOUT 500
#endif

namespace zv {

class IDev;
class IMpxFrame;

// Results of type int are 0 or a negative error code; the object keeps the text of a failure
// in the core log. Any thread may call any operation.
class IData {
public:
    // The data format (ZV_DATAFORMAT_*) of the object.
    virtual uint32_t dataFormat() = 0;
    // The identifier of the object's format; for the core's frames the same as dataFormat().
    virtual uint32_t dataFormatUID() = 0;
    // Whether the object can be used as data of that format.
    virtual bool canCastToDataFormat(uint32_t format) = 0;

    // Takes the object's lock for the calling thread, waiting at most timeoutMs
    // (0xFFFFFFFF: no limit). The owner may lock again; each lock needs its own unlock.
    // 0, or -1019 on time-out.
    virtual int lock(uint32_t timeoutMs) = 0;
    // Releases one level of the calling thread's lock. 0; -1018 when the object is not
    // locked or the calling thread does not own the lock.
    virtual int unlock() = 0;
    // Whether any thread holds the lock.
    virtual bool isLocked() = 0;

    // Adds a reference.
    virtual void incRefCount() = 0;
    // Drops a reference; the last one deletes the object (the pointer is then invalid).
    virtual void decRefCount() = 0;
    virtual uint32_t refCount() = 0;

    // The identifier the data manager gave the object.
    virtual uint32_t dataID() = 0;
    // Stores a new identifier; used by the data manager. 0.
    virtual int setDataID(uint32_t id) = 0;

    // Fills the object from data object number index of a file. 0 or a negative code.
    virtual int load(const char* path, uint32_t index) = 0;
    // Saves the object to a file of the given type (flags depend on the type). 0 or a
    // negative code. An existing file is appended to by the multi-frame types (".h5", ".zmf",
    // ".clog", ".plog") and the Timepix3 pixel files (".t3p", ".t3pa", ".t3r"): what is saved
    // follows the frames or events it holds. It is replaced by the single-frame types (".txt",
    // ".zbf", ".png"). A ".bmf" file is replaced by an object's first save and appended to by
    // its later ones (only the frames added since).
    virtual int save(const char* path, uint32_t fileType, uint32_t flags) = 0;

    // Number of metadata items.
    virtual uint32_t metaDataCount() = 0;
    // Appends the items' names in byte-wise name order. 0; -1005 for a null list.
    virtual int metaDataNamesList(IStrList* names) = 0;
    virtual bool hasMetaData(const char* name) = 0;
    // The item, owned by the object (valid until removed or replaced), or null (-1016 in
    // the log).
    virtual IMetaData* metaData(const char* name) = 0;
    // Adds a new item with copies of name, description and count value bytes (zeros when
    // bytes is null). 0; -1005 for a type code of 12 or more; -1028 when the name exists.
    virtual int addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes,
                            uint64_t count) = 0;
    // 0; -1016 when there is no such item.
    virtual int removeMetaData(const char* name) = 0;
    // Removes every item. 0.
    virtual int removeAllMetaData() = 0;
    // Copies the item's value bytes to destination (size bytes of room). 0; -1005 for a null
    // destination; -1016 for a missing item; -1004 when the item is larger than size.
    virtual int metaDataRaw(const char* name, void* destination, uint64_t size) = 0;
    // Replaces the item's value by count bytes; name, description and type stay. 0; -1005
    // for null bytes; -1016 for a missing item.
    virtual int setMetaDataRaw(const char* name, const void* bytes, uint64_t count) = 0;

    // Number of frames the object holds.
    virtual uint64_t frameCount() = 0;
    // Frame number index of the object (for a frame: the frame itself, no new reference).
    virtual IMpxFrame* asIMpxFrame(uint32_t index) = 0;
    // The device the data came from, or null; the object never keeps the device alive.
    virtual IDev* device() = 0;
    virtual void setDevice(IDev* device) = 0;
    // Notification of a step of an acquisition (ZV_DATAEVENT_*).
    virtual void onEvent(int32_t eventCode) = 0;
    // Releases the caller's reference: with other references left it drops one and returns
    // -1; the last one removes the object from the data manager, deletes it and returns 0.
    virtual int destroy() = 0;

    // Compiled into the caller, so the strings are allocated in the caller's library.
    std::vector<std::string> metaDataNames()
    {
        StrList names;
        metaDataNamesList(&names);
        return names.vect();
    }

protected:
    ~IData() = default;
};

} // namespace zv
