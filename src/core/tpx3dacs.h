// The Timepix3 DAC set. Only its process-wide coarse coefficient exists so far; the main
// configuration sets it at every start-up.
#pragma once

namespace zv {

class Tpx3Dacs {
public:
    // Used when the DACs with the indices 6 and 7 are set; key Tpx3CoarseCoeff of the main
    // settings replaces it at start-up.
    static double mTpx3CoarseCoeff;
};

} // namespace zv
