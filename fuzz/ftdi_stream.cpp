// The FTDI transport's stream scanners over any byte stream a device may send, served by the
// chip simulator in reads of any size: skipAllUntilPattern must end exactly where a plain
// search finds the pattern's first end, and receiveAllUntilPattern must never write past its
// buffer. Input: pattern length (1-16), read limit, the pattern, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ftdidev.h"
#include "ftdisim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t patternLength = size_t(data[0] % 16) + 1;
    const long readLimit = long(data[1]) * 37 + 1;
    if (size < 2 + patternLength)
        return 0;
    const std::vector<uint8_t> pattern(data + 2, data + 2 + patternLength);
    const std::vector<uint8_t> stream(data + 2 + patternLength, data + size);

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

    chip->reply(stream);
    const int skipped = dev.skipAllUntilPattern(pattern.data(), pattern.size(), 0.005);
    const auto found = std::search(stream.begin(), stream.end(), pattern.begin(), pattern.end());
    if (found == stream.end()) {
        if (skipped >= 0)
            abort();
    } else if (skipped != int(found - stream.begin() + long(patternLength))) {
        abort();
    }

    chip->clearReplies();
    chip->reply(stream);
    std::vector<unsigned char> buffer(stream.size() / 2 + 1);
    const int received = dev.receiveAllUntilPattern(buffer.data(), buffer.size(), pattern.data(), pattern.size(), 0.005);
    if (received < 0 || size_t(received) > buffer.size())
        abort();
    dev.closeDevice();
    ftdisim::reset();
    return 0;
}
