// The board faults that every FTDI board's tests put at a series' first frame (armed on the
// board's start command, see Chip::armFaults): each must fail at most that series, with its
// reason, and leave the next series working at once.
#pragma once

#include <vector>

#include "ftdisim.h"

namespace ftdisim {

struct SeriesFault {
    const char* what;
    Faults faults;
};

inline std::vector<SeriesFault> seriesFaults()
{
    std::vector<SeriesFault> out;
    Faults f;
    f.readError = -7;
    f.readErrorCount = 3;
    out.push_back({"USB errors", f});
    f = Faults();
    f.stallMs = 3000;
    out.push_back({"stall", f});
    f = Faults();
    f.dropReplies = 3;
    out.push_back({"dropped replies", f});
    f = Faults();
    f.corruptOffset = 1;
    f.corruptMask = 0x5A;
    out.push_back({"corrupt reply", f});
    f = Faults();
    f.shortReplies = 3;
    out.push_back({"short replies", f});
    return out;
}

} // namespace ftdisim
