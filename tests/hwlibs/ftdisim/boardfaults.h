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

// Every fault kind of the campaign: the series faults above, and replies that come twice,
// replies to no command, line noise before a reply, and a board that streams noise for a
// while (shorter than a resync's bound, so the link can be brought back in step).
inline std::vector<SeriesFault> campaignFaults()
{
    std::vector<SeriesFault> out = seriesFaults();
    Faults f;
    f.dropReplies = 1;
    out.push_back({"one dropped reply", f});
    f = Faults();
    f.duplicateReplies = 2;
    out.push_back({"duplicated replies", f});
    f = Faults();
    f.foreignReplies = 2;
    out.push_back({"foreign replies", f});
    f = Faults();
    f.garbageBytes = 37;
    out.push_back({"garbage", f});
    f = Faults();
    f.chatter = std::string("\x55\x13\xAA\x00\xF0noise", 10);
    f.chatterMs = 400;
    out.push_back({"noise stream", f});
    return out;
}

// Where in a series a fault of the campaign comes.
enum class FaultPoint { Start, MidRun, Stop };
inline const char* faultPointName(FaultPoint p)
{
    return p == FaultPoint::Start ? "at the start" : p == FaultPoint::MidRun ? "mid-run" : "at the stop";
}

} // namespace ftdisim
