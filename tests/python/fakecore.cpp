// A stand-in for zvcore.so that lets the module's loader meet the cores it must survive: one
// that never reports its exit, one that reports it from another thread, one that ends by
// itself, and (built with FAKECORE_NO_INITIALIZE) one without an initialisation entry. The
// environment variable FAKECORE_EXIT picks the exit: "never", "thread", or anything else for
// the callback inside zvExit. deviceCount() ends the core by itself (the exit callback runs
// and zvExit is no longer needed).
#include "zv/IZarvo.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void (*gExitCallback)() = nullptr;

class FakeZarvo : public zv::IZarvo {
public:
    int zarvoAPIVersion() override { return 1840; }
    const char* zarvoVersion() const override { return "fake"; }
    int reservedSlot1() override { return -1026; }
    int logMsg(const char*, uint32_t, const char*, ...) override { return 0; }
    uint32_t deviceCount() override
    {
        if (gExitCallback)
            gExitCallback();
        return 0;
    }
    int refreshDevices() override { return 0; }
    zv::IDev* device(uint32_t) override { return nullptr; }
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
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return -1026;
    }
    int removeMenuItem(uint32_t) override { return -1026; }
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return -1002; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return -1002; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return 0; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return 0; }
    zv::IGUI* gui() const override { return nullptr; }
    const char* configsDir() override { return ""; }
    const char* logsDir() override { return ""; }
    const char* appDir() override { return ""; }
    const char* appDataDir() override { return ""; }
    const char* factoryDataDir() override { return ""; }
    int reservedSlot2() override { return -1026; }
    int reservedSlot3() override { return -1026; }
    int reservedSlot4() override { return -1026; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }
};

FakeZarvo gZarvo;

const char* exitMode()
{
    const char* mode = std::getenv("FAKECORE_EXIT");
    return mode ? mode : "";
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) zv::IZarvo* zvGetZarvo() { return &gZarvo; }

__attribute__((visibility("default"))) void zvRegisterExitCallback(void (*callback)()) { gExitCallback = callback; }

#ifndef FAKECORE_NO_INITIALIZE
__attribute__((visibility("default"))) int zvInitialize(int, char**) { return 0; }
#endif

__attribute__((visibility("default"))) int zvExit(int)
{
    if (std::strcmp(exitMode(), "never") == 0)
        return 0;
    if (std::strcmp(exitMode(), "thread") == 0) {
        // Reported later from a thread of the core's own, which needs the GIL meanwhile.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (gExitCallback)
                gExitCallback();
        }).detach();
        return 0;
    }
    if (gExitCallback)
        gExitCallback();
    return 0;
}

} // extern "C"
