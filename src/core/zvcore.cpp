#include "zvcore.h"

#include <clocale>
#include <cstdio>

#include "zverrors.h"

namespace zv {

bool ZvCore::mIsSDK = false;

// Constructed when the library is loaded, before any entry point can run.
ZvCore zvCore;

namespace {

constexpr const char* VERSION_NUMBER = "1.8.4";
constexpr const char* BUILD_ID = "55cb1927";
constexpr const char* BUILD_DATE_CODE = "250831";

} // namespace

ZvCore::ZvCore()
{
    char text[128];
    snprintf(text, sizeof(text), "%s Build %s (%s)", VERSION_NUMBER, BUILD_ID, BUILD_DATE_CODE);
    mVersion = text;
    // Configuration and data files are written with "." as the decimal point whatever the
    // user's locale.
    setlocale(LC_NUMERIC, "C");
}

ZvCore::~ZvCore()
{
    freeManagers();
}

int ZvCore::zarvoAPIVersion() { return ZV_API_VERSION; }
const char* ZvCore::zarvoVersion() const { return mVersion.c_str(); }
int ZvCore::reservedSlot1() { return ZV_ERR_NOT_SUPPORTED; }
int ZvCore::reservedSlot2() { return ZV_ERR_NOT_SUPPORTED; }
int ZvCore::reservedSlot3() { return ZV_ERR_NOT_SUPPORTED; }
int ZvCore::reservedSlot4() { return ZV_ERR_NOT_SUPPORTED; }

int ZvCore::logMsg(const char* module, uint32_t flags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logMsgV(module ? module : MODULE_NAME, flags, format, args);
    va_end(args);
    return 0;
}

int ZvCore::logMsgV(const char* module, uint32_t flags, const char* format, va_list args)
{
    std::string text = formatLogText(format, args);
    if (!module)
        module = MODULE_NAME;
    if (mLog)
        mLog->logStr(module, text);
    if ((flags & ZV_LOGFLG_NO_CALLBACKS) || !mRunning)
        return 0;
    std::vector<LogCallback> callbacks;
    {
        std::lock_guard<std::mutex> guard(mListLock);
        callbacks = mLogCallbacks;
    }
    if (callbacks.empty())
        return 0;
    std::string line = std::string(module) + ": " + text;
    for (const LogCallback& callback : callbacks)
        callback.func(0, line.c_str(), callback.user);
    return 0;
}

uint32_t ZvCore::deviceCount() { return 0; }
int ZvCore::refreshDevices() { return 0; }
IDev* ZvCore::device(uint32_t) { return nullptr; }
void ZvCore::deviceList(IPtrList<IDev*>*) {}
void ZvCore::deviceListByType(IPtrList<IDev*>*, int) {}
void ZvCore::deviceListMpx2(IPtrList<IDev*>* list) { deviceListByType(list, 1); }
void ZvCore::deviceListMpx3(IPtrList<IDev*>* list) { deviceListByType(list, 2); }
void ZvCore::deviceListTpx3(IPtrList<IDev*>* list) { deviceListByType(list, 3); }
void ZvCore::deviceListTpx2(IPtrList<IDev*>* list) { deviceListByType(list, 4); }
void ZvCore::pluginList(IPtrList<IPlugin*>*) {}
IPlugin* ZvCore::plugin(const char*) { return nullptr; }
IParamMgr* ZvCore::createParamMgr() { return nullptr; }
ISettings* ZvCore::createSettings(const char*, int) { return nullptr; }
ISettings* ZvCore::createPluginSettings(const char*, IDev*, int) { return nullptr; }
ISettings* ZvCore::zarvoSettings() const { return mSettings; }
IMenuItem* ZvCore::zarvoMenu() const { return nullptr; }
IDataMgr* ZvCore::dataMgr() { return nullptr; }
IDataFilterMgr* ZvCore::filterMgr() { return nullptr; }
int ZvCore::addMenuItem(const char*, const char*, const char*, uint32_t, int, MenuItemFunc, unsigned long long,
                        uint32_t*)
{
    return ZV_ERR_NOT_SUPPORTED;
}
int ZvCore::removeMenuItem(uint32_t) { return ZV_ERR_NOT_SUPPORTED; }
int ZvCore::registerEvent(const char*, EventListenerFunc, long) { return ZV_ERR_EVENT_UNKNOWN; }
int ZvCore::unregisterEvent(const char*, EventListenerFunc, long) { return ZV_ERR_EVENT_UNKNOWN; }

int ZvCore::registerLogEvent(LogEventFunc func, long user)
{
    std::lock_guard<std::mutex> guard(mListLock);
    mLogCallbacks.push_back({func, user});
    return 0;
}

int ZvCore::unregisterLogEvent(LogEventFunc func, long user)
{
    std::lock_guard<std::mutex> guard(mListLock);
    for (auto it = mLogCallbacks.begin(); it != mLogCallbacks.end(); ++it) {
        if (it->func == func && it->user == user) {
            mLogCallbacks.erase(it);
            return 0;
        }
    }
    return ZV_ERR_NOT_FOUND;
}

int ZvCore::registerExtSettings(IExtSettings*) { return ZV_ERR_NOT_SUPPORTED; }
int ZvCore::unregisterExtSettings(IExtSettings*) { return ZV_ERR_NOT_SUPPORTED; }
IGUI* ZvCore::gui() const { return mGui; }
const char* ZvCore::configsDir() { return mConfigsDir.c_str(); }
const char* ZvCore::logsDir() { return mLogsDir.c_str(); }
const char* ZvCore::appDir() { return mAppDir.c_str(); }
const char* ZvCore::appDataDir() { return mAppDataDir.c_str(); }
const char* ZvCore::factoryDataDir() { return mFactoryDir.c_str(); }

void ZvCore::getCommandLineArgumentsList(IStrList* list)
{
    if (!list)
        return;
    for (const std::string& argument : mArguments)
        list->add(argument.c_str());
}

int ZvCore::exitZarvo()
{
    exit();
    return 0;
}

void ZvCore::setGui(IGUI* gui) { mGui = gui; }

int ZvCore::initialize(int, char**) { return ZV_ERR_INI_NOT_FOUND; }

void ZvCore::exit() { mRunning = false; }

void ZvCore::freeManagers()
{
    if (mLog) {
        zvLogMsg(0, "Log closed.");
        delete mLog;
        mLog = nullptr;
    }
}

IExtSettings* ZvCore::getExtSettingsByFilePath(const char*) { return nullptr; }
IExtSettings* ZvCore::getExtSettingsByExtension(const char*) { return nullptr; }
void ZvCore::setStaticHwLibraries(const std::vector<IHwLib*>&, const std::vector<std::string>&) {}
void ZvCore::setAddFileDeviceWhenNoDevs(bool) {}
void ZvCore::loadManagersSettings() {}

std::string getAppDataDir() { return std::string(); }

} // namespace zv

extern "C" {

int zvInitialize(int argc, char** argv) { return zv::zvCore.initialize(argc, argv); }

int zvExit(int keep)
{
    zv::zvCore.exit();
    if (keep == 0)
        zv::zvCore.freeManagers();
    return 0;
}

zv::IZarvo* zvGetZarvo() { return &zv::zvCore; }
bool zvIsRunning() { return zv::zvCore.isRunning(); }
void zvSetGui(zv::IGUI* gui) { zv::zvCore.setGui(gui); }
void zvRegisterExitCallback(void (*callback)()) { zv::zvCore.setExitCallback(callback); }

} // extern "C"
