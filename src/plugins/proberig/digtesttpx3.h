// The digital test of a Timepix3 device: the device writes a random pattern into the chips'
// pixel configuration and reads it back (IDevMpx::doDigitalTest); pixels whose bits came back
// changed are bad. The test passes when fewer pixels than its setting "maxCountBadPixels" are
// bad and, with expected results loaded, when its results match them. Filed under
// "DIGTEST".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aproberig.h"

namespace zv {
class IDevTpx3;
class IMpxFrame;
} // namespace zv

class DigTestTpx3 : public AProberig {
public:
    explicit DigTestTpx3(zv::IDevTpx3* device);
    // Releases the bad-pixel frame of the last run.
    ~DigTestTpx3() override;

    // Takes "maxCountBadPixels" from the settings list when it holds it; "can not load params,
    // because non was given/set" without a list, "can not load params: <why>" when it is no
    // int.
    void readParams() override;
    // One run on the calling thread (blocks for the device's test). A device that fails ends
    // the run with its code and text (logged and thrown): counts, frame and results are then
    // cleared and the test is not successful.
    void start() override;
    // A run cannot be cut short.
    void abort() override {}
    bool check() override;
    void createResults() override;
    void createParams() override;
    void createCheckIntervals() override;
    std::string defaultKey() override { return "DIGTEST"; }

    virtual uint32_t getCountGoodPixels() { return countGoodPixels; }
    virtual uint32_t getCountBadPixels() { return countBadPixels; }
    // The bad-pixel frame of the last run (1 for a bad pixel), or null; the test keeps it.
    virtual zv::IMpxFrame* getFrameBadPixels() { return frameBadPixels; }
    // The frame's values as doubles, or null (with a warning) before a run; count (may be
    // null) receives their number. The values belong to the test and stay valid until the
    // next call, run or the test's end.
    virtual double* getFrameBadPixelsData(size_t* count);
    // A copy of the same values; "data of bad pixel frame are nulltr or 0 dataSize:<n>" when
    // there are none.
    virtual std::vector<double> getFrameBadPixelsDataVec();
    virtual void setMaxCountBadPixels(int value);

private:
    void releaseFrame();

    int maxCountBadPixels = 0;
    uint32_t countGoodPixels = 0;
    uint32_t countBadPixels = 0;
    zv::IMpxFrame* frameBadPixels = nullptr;
    std::vector<double> frameValues;
};
