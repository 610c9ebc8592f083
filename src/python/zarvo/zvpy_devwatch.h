// Device wrappers know when their device has gone: the binding listens to the core's
// "DeviceRemoved" and is told when the core ends, and a wrapper made before either refuses
// to call its device (ValueError) instead of reaching freed memory. The listener takes no
// GIL: it only notes the device under a lock of its own.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IZarvo.h"

namespace zvpy {

// Listens to the core's "DeviceRemoved" (the core must be initialised). The core's answer.
// Call it without the GIL (it takes the core's event lock for a moment).
int watchDeviceRemovals(zv::IZarvo* core);
// Every device wrapper made so far has gone stale: the core is ending.
void devicesGone();

} // namespace zvpy
