// A Medipix3 device of the core's interfaces that answers every call with zero, null or
// nothing, for tests that override the few calls they look at: the pixel-device defaults of
// the core tests' idle device, with those of the Medipix3 family added.
#pragma once

#include "../../core/idledevmpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"

namespace romtest {

using namespace zv;

class StubDevMpx3Base : public testidle::IdleDevMpxOf<IDevMpx3> {
public:
    virtual ~StubDevMpx3Base() = default;
    double threshold(int, int, unsigned) override { return {}; }
    int setThreshold(int, int, double, unsigned) override { return {}; }
    int thresholdRange(int, int, unsigned, double*, double*, double*) override { return {}; }
    int setMinThresholdNoise(int, int, double) override { return {}; }
    bool isThresholdCalibrated(int, int) override { return {}; }
    int setThresholdCalibCoeffs(int, int, int, int, double*, size_t) override { return {}; }
    int thresholdCalibCoeffs(int, int, int, int, double*, size_t) override { return {}; }
    int thresholdCalibCoeffNamesList(IStrList*) override { return {}; }
    int setDacsRaw(const uint16_t*, size_t, int) override { return {}; }
    int readMatrix(uint32_t*, size_t) override { return {}; }
    int doSimpleTestPulseAcquisition(unsigned, double, double, double) override { return {}; }
    void testPulseLimits(uint32_t*, double*, double*, double*) override {  }
    bool isColorModeSupported() override { return {}; }
    bool isColorModeEnabled() override { return {}; }
    int setColorMode(bool) override { return {}; }
    bool isChargeSummingEnabled() override { return {}; }
    int setChargeSumming(bool) override { return {}; }
    bool isContinuousReadWriteEnabled() override { return {}; }
    int setContinuousReadWrite(bool) override { return {}; }
    uint8_t counterDepth() override { return {}; }
    int setCounterDepth(uint8_t) override { return {}; }
    uint8_t selectedCounter() override { return {}; }
    int setSelectCounter(uint8_t) override { return {}; }
    uint8_t columnBlock() override { return {}; }
    int setColumnBlock(uint8_t) override { return {}; }
    uint8_t rowBlock() override { return {}; }
    int setRowBlock(uint8_t) override { return {}; }
    uint8_t gain() override { return {}; }
    int setGain(uint8_t) override { return {}; }
    bool isEqualizeEnabled() override { return {}; }
    int setEqualize(bool) override { return {}; }
    bool isDiscCsmSpmEnabled() override { return {}; }
    int setDiscCsmSpm(bool) override { return {}; }
    int operationMode() override { return {}; }
    int setOperationMode(int) override { return {}; }
    IMpxDacs* dacsMode(int) override { return {}; }
    int setDacsMode(int, const IMpxDacs*) override { return {}; }
    IMpxDacs* createCopyOfDacsMode(int) override { return {}; }
    IMpxPixCfg* pixCfgMode(int) override { return {}; }
    IMpxPixCfg* createCopyOfPixCfgMode(int) override { return {}; }
    int setPixCfgMode(int, const IMpxPixCfg*) override { return {}; }
    bool isFWReverted() override { return {}; }
    int confirmFWReversion(bool) override { return {}; }
};

} // namespace romtest
