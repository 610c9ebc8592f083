#include "tpx3dacs.h"

namespace zv {

double Tpx3Dacs::mTpx3CoarseCoeff = 160.0;

} // namespace zv
