// Whatever a bias source may answer: the byte-framed reply of a command (read through the
// FTDI transport over the chip simulator), and the same bytes as text-protocol replies, as
// readout lines of the old source and as the carriage-return lines of the X-ray sources
// (read through the transport with small bounds). A reply that is accepted must have been
// long enough, a bounded one no longer than its bound; nothing may crash or read past a
// buffer. Input: the command code (first byte, modulo 7), then the reply stream.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ftdidev.h"
#include "ftdisim.h"
#include "kilovolt.h"
#include "strutils.h"
#include "textproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint32_t kReplyLength[7] = {0, 0, 30, 1, 8, 0, 6};
    const uint8_t code = uint8_t(data[0] % 7);
    const std::vector<uint8_t> stream(data + 1, data + size);

    ftdisim::reset();
    FtdiDev::mNameToVidPid.clear();
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Fuzz");
    ftdisim::plug(chip);
    FtdiDev dev("Fuzz", false);
    if (dev.openDevice(false, 0) != 0)
        abort();
    chip->reply(stream);
    HwKilovolt::CmdMgr commands(&dev, nullptr, HwKilovolt::CMDTABLE, HwKilovolt::CMDTABLE_SIZE);
    uint8_t reply[32] = {0};
    const int rc = commands.receive(code, reply, kReplyLength[code], 0.01);
    if (rc > 0 || (rc == 0 && stream.size() < 1 + kReplyLength[code] + 2))
        abort();

    chip->clearReplies();
    chip->reply(stream);
    std::vector<std::string> crLines;
    const size_t maxBytes = 64;
    const int crRc = textproto::readCrLines(&dev, nullptr, &crLines, maxBytes, 0.005);
    if (crRc != 0 && crRc != textproto::kReplyTooLong && crRc != textproto::kReplyTooSlow)
        abort();
    size_t crBytes = 0;
    for (const std::string& line : crLines) {
        if (line.empty() || line.find('\r') != std::string::npos)
            abort();
        crBytes += line.size();
    }
    if (crBytes > maxBytes)
        abort();
    dev.closeDevice();

    const std::string text(stream.begin(), stream.end());
    std::vector<std::string> lines;
    for (std::string& piece : str::split(text, ")", true))
        lines.push_back(piece + ")");
    const std::vector<std::string> items = textproto::replyItems(lines);
    for (size_t count = 1; count <= 5; ++count)
        if (textproto::checkItems(items, count) == 0 && items.size() != count)
            abort();
    for (const std::string& item : items) {
        textproto::signed16(item);
        str::hexToUnsigned(item);
    }
    for (const std::string& line : str::split(text, "\n")) {
        uint32_t fields[10];
        if (HwKilovolt::HvDevOld::parseReadout(line, fields)) {
            HwKilovolt::HvDevOld::outputVolts(fields, 0);
            HwKilovolt::HvDevOld::outputVolts(fields, 1);
        }
    }
    return 0;
}
