#include "devices/devmpx.h"

namespace zv {

// Out of line so that the class's type information lives in the core library alone.
DevMpx::DevMpx(IHwDev* hwDev) : Dev(hwDev) {}

DevMpx::~DevMpx() = default;

uint32_t DevMpx::chipCount()
{
    return chipCnt;
}

} // namespace zv
