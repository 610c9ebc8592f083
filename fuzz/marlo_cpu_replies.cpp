// The network readout's board CPU as the device reads it: the input's first byte picks the
// firmware slot the CPU names and the header status; the rest is cut into the replies of the
// manager's requests in turn (version, status text, device information, value names and
// values), then published as parameters; finally the input is a CPU firmware file that the
// manager loads through the same fake transfer, which acknowledges every chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "brncpu.h"
#include "fuzzscratch.h"
#include "params/parammgr.h"

namespace {

class FeedCpu : public HwMarlo::IBCpuMgrMpx3 {
public:
    FeedCpu(const uint8_t* data, size_t size) : IBCpuMgrMpx3(nullptr), mData(data), mSize(size) {}
    bool answerFirmware = false;
    uint32_t slot = kLowerSlot;

    int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) override
    {
        if (answerFirmware) {
            std::memset(reply, 0, size);
            const uint8_t code = request[0];
            if (code == REQ_FW_SLOT)
                putLe32(reply + 2, slot);
            else if (code == REQ_FW_HEADER && size >= 14)
                putLe32(reply + 10, 0xABCD0000u);
            else if (code == REQ_FW_CHUNK_STATUS || code == REQ_FW_COMPLETE) {
                reply[2] = request[1];
                reply[4] = 0xCD;
                reply[5] = 0xAB;
            }
            if (received)
                *received = size;
            return 0;
        }
        const size_t n = std::min(size, mSize - mAt);
        if (n)
            std::memcpy(reply, mData + mAt, n);
        mAt += n;
        if (received)
            *received = n;
        return 0;
    }
    void logCommand(const char*) override {}

protected:
    void waitMs(int) override {}

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

int change(zv::IParam*, bool, long)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FeedCpu cpu(data + 1, size - 1);
    cpu.getVersion();
    cpu.getStatusText();
    cpu.getDeviceInfo();
    zv::ParamMgr params;
    cpu.dumpValuesAndCreateParams(&params, change, 0);
    cpu.dumpValuesToParams(&params);
    cpu.valueIndex("Temp");

    // The file: the whole input after the first byte; a large one would only take longer.
    if (size > 65536)
        return 0;
    const std::string path = fuzzscratch::dir("marlo_cpu") + "/fw.bin";
    fuzzscratch::writeFile(path, data + 1, size - 1);
    cpu.answerFirmware = true;
    cpu.slot = (data[0] & 1) ? FeedCpu::kUpperSlot : FeedCpu::kLowerSlot;
    try {
        cpu.loadFw(path, [](double*, const char*) {});
    } catch (const std::string&) {
    }
    return 0;
}
