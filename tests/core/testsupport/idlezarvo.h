// A core object for tests of code that only asks the core for a few things: every zv::IZarvo
// operation answers a harmless default (0, null, nothing listed). Fakes derive from it and
// override what their test looks at (usually the log and the data manager).
#pragma once

#include <cstdint>

#include "zv/IZarvo.h"

// Holds no state, so a fake that derives from it pays for nothing it does not override. An answer
// of 0 also reads as success to code that checks return codes, so a call made here seems to work
// although it did nothing.
struct IdleZarvo : zv::IZarvo {
    int zarvoAPIVersion() override { return 0; }
    const char* zarvoVersion() const override { return nullptr; }
    int reservedSlot1() override { return 0; }
    // Drops the message without reading the variable arguments, so a test that checks messages has
    // to override it.
    int logMsg(const char*, uint32_t, const char*, ...) override { return 0; }
    // Agrees with device(), which answers null for each index: a loop over the count never asks
    // for a device.
    uint32_t deviceCount() override { return 0; }
    int refreshDevices() override { return 0; }
    zv::IDev* device(uint32_t) override { return nullptr; }
    // The list stays as the caller passed it; entries already in it are not removed.
    void deviceList(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListByType(zv::IPtrList<zv::IDev*>*, int) override {}
    void deviceListMpx2(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListMpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx2(zv::IPtrList<zv::IDev*>*) override {}
    void pluginList(zv::IPtrList<zv::IPlugin*>*) override {}
    zv::IPlugin* plugin(const char*) override { return nullptr; }
    zv::IParamMgr* createParamMgr() override { return nullptr; }
    zv::ISettings* createSettings(const char*, int) override { return nullptr; }
    zv::ISettings* createPluginSettings(const char*, zv::IDev*, int) override { return nullptr; }
    zv::ISettings* zarvoSettings() const override { return nullptr; }
    zv::IMenuItem* zarvoMenu() const override { return nullptr; }
    zv::IDataMgr* dataMgr() override { return nullptr; }
    zv::IDataFilterMgr* filterMgr() override { return nullptr; }
    // Answers 0 without writing through the last pointer, so the caller's variable keeps the value
    // it had before the call.
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return 0;
    }
    int removeMenuItem(uint32_t) override { return 0; }
    // The listener is not kept, so it is never called; a test that needs events overrides this.
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return 0; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return 0; }
    zv::IGUI* gui() const override { return nullptr; }
    // Null, not an empty string: code that builds a std::string from a folder needs an override,
    // as RecordingCore has for three of them.
    const char* configsDir() override { return nullptr; }
    const char* logsDir() override { return nullptr; }
    const char* appDir() override { return nullptr; }
    const char* appDataDir() override { return nullptr; }
    const char* factoryDataDir() override { return nullptr; }
    int reservedSlot2() override { return 0; }
    int reservedSlot3() override { return 0; }
    int reservedSlot4() override { return 0; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }
};
