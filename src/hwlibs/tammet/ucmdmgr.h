// Command manager of the ostrel-family firmware of the Tammet readout: the 6-byte frames of
// FrameCmdMgr with this firmware's command names.
#pragma once

#include "framecmdmgr.h"

namespace HwTammet {

// Names of the Medipix2 firmware's commands by code (82 entries; "Unknown" where none).
extern const char* const MPX2CMDTABLE[82];

class UCmdMgr : public FrameCmdMgr {
public:
    static constexpr size_t kNames = 82;

    // Borrows the transport, the log (may be null) and the name table (kNames entries).
    UCmdMgr(FtdiDev* transport, FileLog* log, const char* const* names) : FrameCmdMgr(transport, log, names, kNames) {}
};

} // namespace HwTammet
