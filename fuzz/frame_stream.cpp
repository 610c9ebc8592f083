// The 6-byte frame reader of the old readout firmwares (FrameCmdMgr::receiveFrame with
// resynchronisation) over any byte stream a readout may send, served by the chip simulator in
// reads of any size: every frame it accepts is valid, appears in the stream after the frame
// accepted before it, and the reader ends when the stream does. Input: read limit, then the
// stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "framecmdmgr.h"
#include "ftdidev.h"
#include "ftdisim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const long readLimit = long(data[0] % 8) + 1;
    const std::vector<uint8_t> stream(data + 1, data + size);

    ftdisim::reset();
    FtdiDev::mNameToVidPid.clear();
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Fuzz");
    ftdisim::plug(chip);
    FtdiDev dev("Fuzz", false);
    if (dev.openDevice(false, 0) != 0)
        abort();
    ftdisim::Faults faults;
    faults.readLimit = readLimit;
    chip->setFaults(faults);
    FrameCmdMgr mgr(&dev, nullptr, nullptr, 0);
    mgr.resync = true;

    chip->reply(stream);
    auto from = stream.begin();
    for (size_t reads = 0; reads <= stream.size(); ++reads) {
        unsigned char frame[6] = {};
        const int rc = mgr.receiveFrame(frame, 0.002);
        if (rc == 1)
            break;
        if (rc != 0)
            continue;
        if (!FrameCmdMgr::isValid(frame))
            abort();
        const auto found = std::search(from, stream.end(), frame, frame + 6);
        if (found == stream.end())
            abort();
        from = found + 6;
    }
    if (chip->pending() != 0)
        abort();
    dev.closeDevice();
    ftdisim::reset();
    return 0;
}
