// Abstract base of Timepix3 devices (zv::IHwDevTpx3): device type 3, chip type 4, 64-bit
// frames, data-driven acquisitions and pixel data besides frames. Its settings file is the
// fourth constructor text; the log name may be set apart from the device name
// (logNameOverride); initDevice starts from "not connected, no chip". It keeps a status with
// its text (setDeviceStatus) and offers the change function its subclasses register for
// their parameters. See achipdev.h for what it shares.
#pragma once

#include "achipdev.h"
#include "zv/IHwDevTpx3.h"

class ATpx3Dev : public AChipDev<zv::IHwDevTpx3> {
public:
    ATpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath);

    int devTpx3Info(zv::_devTpx3Info* out) override;
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int readMatrix(uint64_t*, size_t) override { return 0; }
    // Keeps a copy. 0.
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int readPixelCfg(uint8_t*, size_t) override { return 0; }
    int setDac(uint32_t, uint32_t, uint16_t) override { return 0; }
    int senseDac(uint32_t, uint32_t) override { return 0; }
    int setGeneralConfig(zv::_tpx3GeneralConfig) override { return 0; }
    int setTestPulseCfg(uint32_t, double, uint8_t, bool, bool, const uint8_t*) override { return 0; }
    double temperature() override { return 0.0; }
    double getShutterStartTime() override { return 0.0; }
    double getShutterEndTime() override { return 0.0; }

    // Stores status and text and reports event 8 (the status) through the dispatcher,
    // synchronously.
    virtual void setDeviceStatus(int code, const char* text);
    // Called for a parameter before it is read and after it was written. Empty in the base.
    virtual void onReadParam(zv::IParam*) {}
    virtual void onWriteParam(zv::IParam*) {}

    // The change function subclasses register for their parameters, with the device as user
    // datum: read true goes to onReadParam, false to onWriteParam. 0.
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;

    zv::_devTpx3Info tpx3Info{65535, 0.000408, 15, 900000};
};
