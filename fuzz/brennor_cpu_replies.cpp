// The board CPU's reply blocks as the Brennor devices read them: the input is cut into the
// replies of one manager's requests in turn (version, status, status text, value names and
// values, read again while their counts differ), then published as parameters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brennorcmdmgr.h"
#include "ibcpumgr.h"
#include "params/parammgr.h"

namespace {

class FeedCpu : public IBCpuMgr<BrennorCmdMgr> {
public:
    FeedCpu(const uint8_t* data, size_t size) : IBCpuMgr<BrennorCmdMgr>(nullptr), mData(data), mSize(size) {}
    int sendReceiveSpi(const unsigned char*, unsigned char* reply, size_t size, size_t* received) override
    {
        const size_t n = std::min(size, mSize - mAt);
        if (n)
            std::memcpy(reply, mData + mAt, n);
        mAt += n;
        if (received)
            *received = n;
        return 0;
    }
    void logCommand(const char*) override {}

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
    FeedCpu cpu(data, size);
    cpu.getVersion();
    cpu.getStatus();
    cpu.getStatusText();
    zv::ParamMgr params;
    cpu.dumpValuesAndCreateParams(&params, change, 0);
    cpu.dumpValuesToParams(&params);
    cpu.valueIndex("*BiasSet");
    return 0;
}
