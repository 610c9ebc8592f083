// Whatever an X-ray generator or tube controller may answer: the generator's reply text cut
// into pieces and read as a value, and the tube controller's monitor answer. A value is
// only taken from a second piece that starts with a number; a monitor record only from
// exactly nine fields.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hvsupply.h"
#include "strutils.h"
#include "xtube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = str::split(std::string(text.c_str()), ",", true);
    long value = 0;
    if (HwHvsupply::replyValue(pieces, &value)) {
        const char* p = pieces[1].c_str();
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '-' || *p == '+')
            ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            abort();
    }
    HwHvsupply::getChecksum(text);
    HwHvsupply::buildFrame(int(size % 14) - 1, text);
    for (const std::string& line : str::split(text, "\n")) {
        HwXtube::MonitorRecord record;
        record.hvMonitor = -7;
        const bool taken = HwXtube::parseMonitor(line, &record);
        if (taken != (str::split(line, ",").size() == 9))
            abort();
        if (!taken && record.hvMonitor != -7)
            abort();
    }
    return 0;
}
