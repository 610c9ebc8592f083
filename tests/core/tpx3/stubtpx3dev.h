// A Timepix3 device for the pixel-event tests: every operation of zv::IDevTpx3 (with those of
// zv::IDevMpx and zv::IDev) answers a harmless default; StubTpx3Dev overrides what the
// pixel-event object asks of a device and exposes it as public knobs.
#pragma once

#include <cstdint>

#include "../idledevmpx.h"
#include "devices/devmpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"

namespace zv::tpx3stub {

// Supplies fixed answers for a Timepix3 device interface: 0, false or null from the functions
// here, with output pointers left unwritten, so a caller has to initialise whatever it reads back.
// StubTpx3Dev replaces some of these answers with plain fields that a test sets before handing the
// device over, and records calibration calls in two more. MultiChipTpx3Dev joins that stub to
// DevMpx and overrides again what has to be one answer for both bases. Its constructor sets the
// chip count, the layout and the pixel size together, and these have to stay in step.
struct IdleTpx3Dev : testidle::IdleDevMpxOf<IDevTpx3> {
    double threshold(int, unsigned) override { return 0; }
    int setThreshold(int, double, unsigned) override { return 0; }
    int thresholdRange(int, unsigned, double*, double*, double*) override { return 0; }
    int setMinThresholdNoise(int, double) override { return 0; }
    bool isThresholdCalibrated(int) override { return false; }
    int setThresholdCalibCoeffs(int, double, double) override { return 0; }
    int thresholdCalibCoeffs(int, double*, double*) override { return 0; }
    int readMatrix(uint64_t*, size_t) override { return 0; }
    int doSimpleTestPulseAcquisition(unsigned, double, uint8_t, bool, uint8_t*) override { return 0; }
    double testPulseLimits(unsigned*, double*, uint8_t*, unsigned*) override { return 0; }
    ITpx3Pixels* lastAcqPixelsRefInc() override { return nullptr; }
    ITpx3Clusters* lastAcqClustersRefInc() override { return nullptr; }
    uint8_t operationMode() override { return 0; }
    int setOperationMode(uint8_t) override { return 0; }
    uint8_t VCO() override { return 0; }
    int setVCO(uint8_t) override { return 0; }
    uint8_t grayCounter() override { return 0; }
    int setGrayCounter(uint8_t) override { return 0; }
    int setConvertToaTime(bool) override { return 0; }
    bool isConvertToaTimeEnabled() override { return false; }
    double temperature() override { return 0; }
    bool isUsingCalibration() override { return false; }
    int useCalibration(bool) override { return 0; }
    bool hasCalibration() override { return false; }
    int setCalibrationDataAbct(int, const double*, const double*, const double*, const double*) override { return 0; }
    int timeWalkCorrCoeffs(int, double*, double*, double*, double*, double*) override { return 0; }
    int setTimeWalkCorrCoeffs(int, double, double, double, double, double) override { return 0; }
    int calibrationDataAbct(int, double*, double*, double*, double*) override { return 0; }
    int calibrateFrame(IMpxFrame*) override { return 0; }
    int calibratePixels(_Tpx3Pixel*, size_t, bool) override { return 0; }
    double getShutterStartTime() override { return 0; }
    double getShutterEndTime() override { return 0; }

    virtual ~IdleTpx3Dev() = default;
};

// What the pixel-event object reads: size, operation mode, ToA conversion and calibration.
struct StubTpx3Dev : IdleTpx3Dev {
    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    uint32_t width() override { return w; }
    uint32_t height() override { return h; }
    uint32_t pixelCount() override { return w * h; }
    // Integer division by the 65536 pixels of a 256 x 256 chip: 512 x 256 gives 2, while anything
    // smaller than one chip gives 0.
    uint32_t chipCount() override { return w * h / 65536; }
    uint8_t operationMode() override { return mode; }
    bool isConvertToaTimeEnabled() override { return convert; }
    bool hasCalibration() override { return calibrated; }
    bool isUsingCalibration() override { return usingCalibration; }
    // Leaves the frame's data alone and reports success; a test learns from the two recorded
    // fields how often and with which frame it was called.
    int calibrateFrame(IMpxFrame* frame) override
    {
        ++calibrateCalls;
        lastCalibrated = frame;
        return 0;
    }

    // Set together with h, in multiples of 256, or chipCount() rounds down and no longer matches
    // pixelCount().
    uint32_t w = 256;
    uint32_t h = 256;
    uint8_t mode = ZV_TPX3_OPM_TOATOT;
    bool convert = true;
    bool calibrated = false;
    bool usingCalibration = false;
    int calibrateCalls = 0;
    // A bare pointer without a reference of its own: fit for comparing with an expected frame, but
    // not for use once that frame may have been released.
    IMpxFrame* lastCalibrated = nullptr;
};

// A Timepix3 device of several chips that frames recognise as a pixel device, so that they
// rearrange chip-by-chip data into its layout.
struct MultiChipTpx3Dev : DevMpx, StubTpx3Dev {
    // Fills the inherited chip count and layout as well as the stub's size. For 2 chips across and
    // 1 down, chipCnt is 2, w is 512 and h is 256, so pixelCount() is 131072.
    MultiChipTpx3Dev(uint32_t chipsAcross, uint32_t chipsDown)
    {
        chipCnt = chipsAcross * chipsDown;
        chipsLayout.setLayout(chipsAcross, chipsDown, nullptr, nullptr);
        w = chipsAcross * 256;
        h = chipsDown * 256;
    }
    IMpxPixCfg* pixCfg() override { return nullptr; }
    // The cast picks the IDevTpx3 base, so the returned IDev belongs to the stub's side of the
    // object.
    IDev* idev() override { return static_cast<IDevTpx3*>(this); }
    int defaultConfigFileNameString(IString*) override { return 0; }
    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    // Answers from chipCnt instead of the stub's w * h / 65536. The two agree after construction,
    // but a later change of w or h does not reach chipCnt.
    uint32_t chipCount() override { return chipCnt; }
    MultiChipLayout& layout() { return chipsLayout; }
};

} // namespace zv::tpx3stub
