// A device that a data object keeps beyond one call (the device a frame or a pixel list came
// from).
#pragma once

#include <cstdint>

#include "devmgr.h"

namespace zv {

class IDev;

// The device's address together with the id the device manager listed it under when it was
// given. The address is followed only while the device is still listed under that id: once
// its removal has begun the data object answers no device, and a later device at the same
// address is never taken for it. A device that no manager lists (a core that never started,
// as in tests of stub devices) is kept as given, its owner answering for its life.
// Not locked: the owner sets it under its own lock.
class DeviceRef {
public:
    // Keeps device (null forgets it).
    void set(IDev* device);
    // The device while it is still listed under its id (or was never listed); else null.
    IDev* get() const;
    // The device held for one call (see DeviceHold), empty once it went; unmanaged devices
    // give an empty hold too, so check unmanaged() before reading through the address.
    DeviceHold hold() const;
    // Whether the device was given while no manager ran (nothing to check it against).
    bool unmanaged() const { return dev && !managed; }
    // The address as given, for comparisons only: never followed.
    const IDev* address() const { return dev; }

private:
    IDev* dev = nullptr;
    uint32_t id = 0;
    bool listed = false;
    // A manager was running when the device was given: a device it did not list then was
    // on its way out (or never its own) and is never followed.
    bool managed = false;
};

} // namespace zv
