// The board-information replies are whatever a peer on the network sends: any 56 bytes
// must give a record whose texts have their fixed shapes, and any other length nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devices/netreadout/marloproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MarloDevInfo info;
    const int rc = marlo::parseDeviceInfo("192.0.2.7", data, size, info);
    if (size != marlo::INFO_AND_GUID_SIZE) {
        if (rc != -1 || !info.address.empty() || info.presence != 0)
            abort();
        return 0;
    }
    if (rc != 0 || info.address != "192.0.2.7")
        abort();
    if (info.guidHex.size() != 48 || info.guidStr.size() > 16 || info.serial > 0xFFFFFF)
        abort();
    if (std::memcmp(info.guid, data + 40, 16) != 0)
        abort();
    for (char c : info.guidStr)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '?'))
            abort();
    if (info.guidHex != guidToHex(info.guid) || info.guidStr != guidToStr(info.guid))
        abort();
    return 0;
}
