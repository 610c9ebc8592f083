// The registry of the process's data objects.
#pragma once

#include <cstdint>
#include <map>

#include "threads.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"

namespace zv {

// Hands out data identifiers (from 1000, never twice while the counter counts up) and keeps
// every registered object under its identifier. It does not own the objects: their reference
// counts decide their life, and an object removes itself when its last reference goes, so
// the manager must outlive every object registered with it. Any thread; every operation
// holds the manager's recursive lock.
class DataMgr {
public:
    DataMgr();
    virtual ~DataMgr();

    DataMgr(const DataMgr&) = delete;
    DataMgr& operator=(const DataMgr&) = delete;

    // A new frame of width x height of type, initialised and registered, holding one
    // reference for the caller; null when init fails (no identifier is used up then).
    IMpxFrame* createFrame(uint32_t width, uint32_t height, uint8_t type);
    // Removes the entry under the object's dataID() if there is one; never destroys or
    // unlocks the object. Always 0.
    int32_t removeData(const IData* data);
    // Registers the object under the next identifier, tells it the identifier and writes it
    // to *id when id is not null. 0.
    int32_t addData(IData* data, uint32_t* id = nullptr);
    // Number of registered objects.
    uint32_t getDataCount();

private:
    struct Guard {
        explicit Guard(ThreadSyncObject& sync) : sync(sync) { sync.lock(ZV_TIMEOUT_INFINITE); }
        ~Guard() { sync.unlock(); }
        ThreadSyncObject& sync;
    };

    ThreadSyncObject sync;
    std::map<uint32_t, IData*> dataTable;
    uint32_t nextDataId = 1000;
};

} // namespace zv
