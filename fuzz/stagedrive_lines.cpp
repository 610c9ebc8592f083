// Feeds arbitrary bytes as the text stream of a motor-controller link: every line goes
// through the reply/report decoder, the reply matching and the value-text decoders.
#include <cstdint>
#include <string>

#include "stagedrive.h"
#include "hexascii.h"
#include "strutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // The bound is inclusive so that empty input, or what follows a final line feed, still runs as
    // an empty line: "a\n" gives "a", then "" at start 2.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        HwStagedrive::Response r;
        if (HwStagedrive::parseLine(line, &r)) {
            // 31 characters and a terminating NUL just fill 32 bytes, the size of the array
            // decodeResponseBuff gets below.
            if (r.text.size() > 31)
                __builtin_trap();
            HwStagedrive::hexValue(r.text, true);
            HwStagedrive::hexValue(r.text, false);
            double v = 0;
            HwStagedrive::hexToDouble(r.text, &v);
            str::hexToAscii(r.text);
            HwStagedrive::FtdiModule::isAsyncMessage(line, r.address, r.motor, r.number);
        }
        // Lines that parseLine refused reach the calls from here on too.
        HwStagedrive::FtdiModule::isAsyncMessage(line, 12, 0, -1);
        int a, m, n;
        int32_t value;
        HwStagedrive::FtdiModule::decodeResponseNum(line, &a, &m, &n, &value);
        char buffer[32];
        HwStagedrive::FtdiModule::decodeResponseBuff(line, &a, &m, &n, buffer);
        // After the last line end is text.size(), so this steps past it and the loop ends.
        start = end + 1;
    }
    return 0;
}
