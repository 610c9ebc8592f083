// Timepix3: no operations of its own; its mask bit is 1 when masked and its test bit 1 when on.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

// The configuration bits are bits 0-5; bits 6-7 are not interpreted and survive a reset.
class Tpx3PixCfg : public PlainPixCfgChip<_TPX3PixCfg, ITpx3PixCfg, ZV_PIXCFG_TPX3, 15, 0x3F> {
public:
    using PlainPixCfgChip::PlainPixCfgChip;
};

} // namespace zv
