// Lists the boards the kit serves to a process started with ZV_FP_SIM_BOARDS and
// ZV_FP_SIM_TRACE, one "serial|device ID" line each, then writes a register of the first.
#include "fpdev.h"

#include <cstdio>

int main()
{
    std::vector<FPDevInfo> boards = FPDev::listDevicesInfo();
    for (const FPDevInfo& b : boards)
        std::printf("%s|%s\n", b.serial.c_str(), b.deviceID.c_str());
    if (!boards.empty()) {
        FPDev dev;
        if (dev.open(boards[0].serial, nullptr) == 0) {
            std::printf("write %d\n", dev.writeRegister(0x02000001, 100800000));
            dev.close();
        }
    }
    return 0;
}
