// The bias-module driver over a module whose answers are the input, six bytes each, in the
// order the driver asks; an answer cut short by the end of the input is a failed read.
// Every step of start-up, sensing and the single reads runs on whatever comes back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "biasmod.h"

namespace {

struct InputModule : BiasMod {
    const uint8_t* data;
    size_t size;
    size_t used = 0;
    InputModule(const uint8_t* d, size_t n) : data(d), size(n) {}
    int writeData(const uint8_t*) override { return 0; }
    int readData(uint8_t* answer) override
    {
        if (size - used < 6)
            return -1;
        std::memcpy(answer, data + used, 6);
        used += 6;
        return 0;
    }

protected:
    void waitMs(int) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InputModule module(data, size);
    module.initialize();
    module.updateSense();
    uint8_t mode = 0, status = 0, d[4];
    module.readFrame(&mode, &status, &d[0], &d[1], &d[2], &d[3]);
    BiasMod::getStatusBitsString(status);
    module.readFirmware();
    module.readCalibDate();
    return 0;
}
