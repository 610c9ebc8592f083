// A device for tests of code that only holds or asks devices: every zv::IDev operation
// answers a harmless default (0, false, null, empty text). Fakes derive from it and override
// what their test looks at.
#pragma once

#include "zv/IDev.h"

// Every override returns at once and records nothing, so two calls never influence each other:
// after lockDevice() returns 0, isDeviceLocked() still says false. A fake that needs matching
// answers must override both sides of such a pair. Status codes are 0, which reads as success,
// while object queries give null, so code under test has to cope with a device that has no
// parameters, settings or menu. The text queries go through one private helper that clears the
// caller's string.
struct IdleIDev : zv::IDev {
    int restartDevice() override { return 0; }
    int deviceType() override { return 0; }
    // The struct is left as the caller passed it; a test that reads its fields must fill them
    // itself or override this.
    int deviceInfo(zv::_DevInfo*) override { return 0; }
    bool isBusy() override { return false; }
    int registerEvent(const char*, zv::DevEventFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::DevEventFunc, long) override { return 0; }
    int registerLogEvent(zv::DevLogFunc, long) override { return 0; }
    int unregisterLogEvent(zv::DevLogFunc, long) override { return 0; }
    int fullNameStr(zv::IString* name) override { return setEmpty(name); }
    int deviceIDStr(zv::IString* id) override { return setEmpty(id); }
    int lockDevice() override { return 0; }
    int unlockDevice(bool) override { return 0; }
    bool isDeviceLocked() override { return false; }
    bool isConnected() override { return false; }
    int reconnect() override { return 0; }
    zv::IParamMgr* parameters() override { return nullptr; }
    int loadFactoryConfig() override { return 0; }
    int loadConfigFromFile(const char*) override { return 0; }
    int saveConfigToFile(const char*) override { return 0; }
    int loadConfigFromSettings(zv::ISettings*) override { return 0; }
    int saveConfigToSettings(zv::ISettings*) override { return 0; }
    int defaultConfigFileNameString(zv::IString* path) override { return setEmpty(path); }
    bool hasDefaultConfig() override { return false; }
    zv::ISettings* userSettings() override { return nullptr; }
    zv::IObject* privateInterface() override { return nullptr; }
    zv::IMenuItem* menu() override { return nullptr; }
    // The last argument is not written, so a caller's variable keeps its earlier value although
    // the call reports success.
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::DevMenuFunc, unsigned long long,
                    uint32_t*) override
    {
        return 0;
    }
    int removeMenuItem(uint32_t) override { return 0; }
    int lastErrorString(zv::IString* text) override { return setEmpty(text); }
    int deviceStatusTextString(zv::IString* text) override { return setEmpty(text); }
    int deviceStatus() override { return 0; }
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    int destroy() override { return 0; }
    int executeCE(uint16_t, void**, void*) override { return 0; }
    void* statusCE() override { return nullptr; }
    void* lastDataCE() override { return nullptr; }
    int destroyCE() override { return 0; }

    // Virtual, so a fake deleted through an IdleIDev pointer runs its own destructor; destroy()
    // above frees nothing.
    virtual ~IdleIDev() = default;

private:
    // Overwrites whatever the string held, so reused strings show no stale text. A null pointer is
    // skipped and still gives 0.
    static int setEmpty(zv::IString* text)
    {
        if (text)
            text->set("");
        return 0;
    }
};
