// The core's pixel-device base class.
#pragma once

#include <cstdint>

#include "data/multichiplayout.h"
#include "devices/dev.h"
#include "zv/IDev.h"
#include "zv/IMpxPixCfg.h"

namespace zv {

// Every pixel device of the core derives from DevMpx, and a data object is a device frame
// only when its device is one (a run-time type test on the IDev pointer). The type
// information is therefore visible across libraries: a test against a hidden copy would
// never match.
class ZV_TYPE_VISIBLE DevMpx : public Dev {
public:
    // The hardware device belongs to its library.
    explicit DevMpx(IHwDev* hwDev = nullptr);
    virtual ~DevMpx();

    DevMpx(const DevMpx&) = delete;
    DevMpx& operator=(const DevMpx&) = delete;

    // Number of chips of the device. Never fails.
    virtual uint32_t chipCount();
    // The device's own pixel configuration; it belongs to the device and stays valid while
    // the device lives.
    virtual IMpxPixCfg* pixCfg() = 0;

    // The placement and rotation of the chips in the assembled image; frames convert through
    // it while they hold their own lock, the device changes it under the device's lock.
    const MultiChipLayout* multiChipLayout() const { return &chipsLayout; }

protected:
    MultiChipLayout chipsLayout;
    // Copied from the hardware information when the device is initialised.
    uint32_t chipCnt = 0;
};

} // namespace zv
