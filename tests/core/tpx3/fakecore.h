// A core object for the pixel-event tests: it hands out the data manager it is given and
// keeps every log message, so tests can check the exact texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "zv/IZarvo.h"

namespace zv::tpx3stub {

struct FakeCore : IZarvo {
    int logMsg(const char* module, uint32_t flags, const char* format, ...) override
    {
        char text[8192];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.push_back(text);
        modules.push_back(module ? module : "(null)");
        return 0;
    }
    IDataMgr* dataMgr() override { return mgr; }

    std::string last() const { return messages.empty() ? "" : messages.back(); }

    IDataMgr* mgr = nullptr;
    std::vector<std::string> messages;
    std::vector<std::string> modules;

    int zarvoAPIVersion() override { return 0; }
    const char* zarvoVersion() const override { return nullptr; }
    int reservedSlot1() override { return 0; }
    uint32_t deviceCount() override { return 0; }
    int refreshDevices() override { return 0; }
    IDev* device(uint32_t) override { return nullptr; }
    void deviceList(IPtrList<IDev*>*) override {}
    void deviceListByType(IPtrList<IDev*>*, int) override {}
    void deviceListMpx2(IPtrList<IDev*>*) override {}
    void deviceListMpx3(IPtrList<IDev*>*) override {}
    void deviceListTpx3(IPtrList<IDev*>*) override {}
    void deviceListTpx2(IPtrList<IDev*>*) override {}
    void pluginList(IPtrList<IPlugin*>*) override {}
    IPlugin* plugin(const char*) override { return nullptr; }
    IParamMgr* createParamMgr() override { return nullptr; }
    ISettings* createSettings(const char*, int) override { return nullptr; }
    ISettings* createPluginSettings(const char*, IDev*, int) override { return nullptr; }
    ISettings* zarvoSettings() const override { return nullptr; }
    IMenuItem* zarvoMenu() const override { return nullptr; }
    IDataFilterMgr* filterMgr() override { return nullptr; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, MenuItemFunc, unsigned long long, uint32_t*) override { return 0; }
    int removeMenuItem(uint32_t) override { return 0; }
    int registerEvent(const char*, EventListenerFunc, long) override { return 0; }
    int unregisterEvent(const char*, EventListenerFunc, long) override { return 0; }
    int registerLogEvent(LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(LogEventFunc, long) override { return 0; }
    int registerExtSettings(IExtSettings*) override { return 0; }
    int unregisterExtSettings(IExtSettings*) override { return 0; }
    IGUI* gui() const override { return nullptr; }
    const char* configsDir() override { return nullptr; }
    const char* logsDir() override { return nullptr; }
    const char* appDir() override { return nullptr; }
    const char* appDataDir() override { return nullptr; }
    const char* factoryDataDir() override { return nullptr; }
    int reservedSlot2() override { return 0; }
    int reservedSlot3() override { return 0; }
    int reservedSlot4() override { return 0; }
    void getCommandLineArgumentsList(IStrList*) override {}
    int exitZarvo() override { return 0; }
};

} // namespace zv::tpx3stub
