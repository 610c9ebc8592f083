// Timepix2: no operations of its own; its mask bit is 1 when masked and its test bit 1 when on.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

// The configuration bits are bits 0-6; bit 7 is not interpreted and survives a reset.
class Tpx2PixCfg : public PlainPixCfgChip<_TPX2PixCfg, ITpx2PixCfg, ZV_PIXCFG_TPX2, 31, 0x7F> {
public:
    using PlainPixCfgChip::PlainPixCfgChip;
};

} // namespace zv
