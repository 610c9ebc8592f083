// Implementation base of a hardware library's one library object: it keeps the core object,
// the devices the library created (owned until close), the library's parameter list and the
// library event function, and gives default bodies for the zv::IHwLib operations.
//
// Every library has exactly one static object of its derived class and exports it through
//
//     extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib();
//
// No lock of its own: the core makes its calls (open, deviceList, refreshDevices, close)
// one at a time.
#pragma once

#include <vector>

#include "zv/IHwDev.h"
#include "zv/IHwLib.h"

class AHwLib : public zv::IHwLib {
public:
    // Stores the core object. 0. Derived libraries call it first, then do their own work.
    int open(zv::IZarvo* core) override;
    // closeDevice then destroy on every device, in creation order (results of closeDevice
    // are not examined); the list is empty afterwards. 0.
    int close() override;
    // Appends every device, in creation order, to the caller's list (not cleared first). 0.
    int deviceList(zv::IPtrList<zv::IHwDev*>* devices) override;
    // Nothing to look for in the base. 0.
    int refreshDevices() override;
    // Stores the function and its datum; a later call replaces both.
    void setLibEventFunc(zv::HwLibEventFunc func, void* user) override;
    // The library's parameter list, or null when the derived library made none.
    zv::IParamMgr* parameters() override;

    // Frees only the list: the devices are released by close.
    ~AHwLib() override = default;

protected:
    // Reports a library event (ZV_HWLIBEVT_) about a device to the core, when a function is
    // set.
    void raiseLibEvent(uint32_t event, zv::IHwDev* device);

    zv::IZarvo* core = nullptr;
    // Owned: released only by close.
    std::vector<zv::IHwDev*> devices;
    zv::IParamMgr* params = nullptr;
    zv::HwLibEventFunc libEventFunc = nullptr;
    void* libEventUser = nullptr;
};
