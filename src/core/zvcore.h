// The process-wide core object behind zv::IZarvo, and the host entry points that start and
// stop it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventmgr.h"
#include "folderclaim.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zvlog.h"

namespace zv {

class DataMgr;
class DevMgr;
class FilterMgr;
class MenuMgr;
class PluginMgr;
class Refresher;
class IHwLib;

// The one core object of the process (zv::zvCore), constructed when the library is loaded.
// Start-up (initialize) and shutdown (exit, freeManagers) run on the host's threads; the
// host must not run them concurrently with each other.
class ZvCore : public IZarvo {
public:
    // Set by the C API before it starts the core: no file device by default, no GUI.
    static bool mIsSDK;
    // Module name under which the core logs.
    static constexpr const char* MODULE_NAME = "core";

    ZvCore();

    // IZarvo
    int zarvoAPIVersion() override;
    const char* zarvoVersion() const override;
    int reservedSlot1() override;
    int logMsg(const char* module, uint32_t flags, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    uint32_t deviceCount() override;
    int refreshDevices() override;
    IDev* device(uint32_t deviceId) override;
    void deviceList(IPtrList<IDev*>* list) override;
    void deviceListByType(IPtrList<IDev*>* list, int deviceType) override;
    void deviceListMpx2(IPtrList<IDev*>* list) override;
    void deviceListMpx3(IPtrList<IDev*>* list) override;
    void deviceListTpx3(IPtrList<IDev*>* list) override;
    void deviceListTpx2(IPtrList<IDev*>* list) override;
    void pluginList(IPtrList<IPlugin*>* list) override;
    IPlugin* plugin(const char* name) override;
    IParamMgr* createParamMgr() override;
    ISettings* createSettings(const char* path, int type) override;
    ISettings* createPluginSettings(const char* pluginName, IDev* device, int type) override;
    ISettings* zarvoSettings() const override;
    IMenuItem* zarvoMenu() const override;
    IDataMgr* dataMgr() override;
    IDataFilterMgr* filterMgr() override;
    int addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags, int index,
                    MenuItemFunc func, unsigned long long user, uint32_t* itemId) override;
    int removeMenuItem(uint32_t itemId) override;
    int registerEvent(const char* name, EventListenerFunc func, long user) override;
    int unregisterEvent(const char* name, EventListenerFunc func, long user) override;
    int registerLogEvent(LogEventFunc func, long user) override;
    // Returns only when no other thread is still inside the removed callback, so that the
    // caller may unload its code right after; the caller must therefore not hold a lock that
    // the callback takes. A call of it on this very thread (a callback removing itself) is
    // not waited for.
    int unregisterLogEvent(LogEventFunc func, long user) override;
    int registerExtSettings(IExtSettings* settings) override;
    int unregisterExtSettings(IExtSettings* settings) override;
    IGUI* gui() const override;
    const char* configsDir() override;
    const char* logsDir() override;
    const char* appDir() override;
    const char* appDataDir() override;
    const char* factoryDataDir() override;
    int reservedSlot2() override;
    int reservedSlot3() override;
    int reservedSlot4() override;
    void getCommandLineArgumentsList(IStrList* list) override;
    int exitZarvo() override;
    // zvCloseDevices: the devices' part of the exit, on any thread. 0.
    int closeDevicesForExit();
    // Whether the exit left a run inside a hardware library (see DevMgr::runGivenUpInside).
    bool runLeftInside() const;
    int holdDevice(IDev* device, void** hold) override;
    void releaseDeviceHold(void* hold) override;
    int holdDeviceForJob(IDev* device, uint32_t waitMs, void** hold) override;
    bool isExiting() const override { return mExiting; }

    // Own virtual operations, after the interface's.
    // Runs freeManagers first.
    virtual ~ZvCore();
    // Stores the GUI services (null: no GUI); the managers take it when they are created.
    // The update check follows a later change at once, so that a host that withdraws its
    // GUI is never called back from a check still running; a message box such a check
    // shows at that moment is waited for, except on the GUI thread itself.
    virtual void setGui(IGUI* gui);
    // The start-up. 0, or -1042 when the main ini file cannot be loaded (nothing created).
    virtual int initialize(int argc, char** argv);
    // The message path of logMsg and zvLogMsg. Always 0.
    virtual int logMsgV(const char* module, uint32_t flags, const char* format, va_list args);

    // The shutdown; a second call only closes the devices again. On the GUI thread inside a
    // modal loop the modal windows are closed and the shutdown runs once their loops have
    // returned (exitNow), after this has returned; with deferrable false (the host's zvExit,
    // which frees the managers right after) it runs at once.
    void exit(bool deferrable = true);
    // Frees what initialize created, so that a later initialize starts from scratch.
    void freeManagers();
    // Writes the log's last line and closes its file (a process that ends without freeing
    // the managers).
    void closeLog();

    bool isRunning() const { return mRunning; }
    // Called once per running period by exit(); null removes it.
    void setExitCallback(void (*callback)()) { mExitCallback = callback; }

    // For code inside the core.
    IExtSettings* getExtSettingsByFilePath(const char* path);
    IExtSettings* getExtSettingsByExtension(const char* extension);
    void setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names);
    void setAddFileDeviceWhenNoDevs(bool add);
    void loadManagersSettings();
    // How many unregisterLogEvent calls are waiting for their callback to return on another
    // thread; lets tests hold a callback until its removal is waiting for it.
    size_t waitingLogRemovals() const;
    // Hands the root of the core menu to the GUI again (when there is one).
    void refreshGuiMenu();
    // Change callback of the core menu: fires "MenuChanged" with 0. user: the core object.
    static void onMenuChangedWrapper(unsigned long long user);
    // The core never writes the main settings store itself.
    void saveSettings() {}
    bool logStackTrace() const { return mLogStackTrace; }
    bool saveSettingsOnExit() const { return mSaveSettings; }
    bool cApiLog() const { return mCApiLog; }
    bool useAppDataDir() const { return mUseAppDataDir; }
    int32_t logRotateCount() const { return mLogRotateCount; }
    bool logLeaveOldLogs() const { return mLeaveOldLogs; }
    bool splash() const { return mSplash; }
    bool logToStdout() const { return mLogToStdout; }
    const std::string& mainIniPath() const { return mIniPath; }
    const std::string& runtimeLogPath() const { return mRuntimeLogPath; }
    // Why the last start-up failed ("The folder ... is in use by another Zarvo process (user
    // U, pid N): quit it first"), or empty. Set by the start-up only, read by its host afterwards.
    const std::string& startError() const { return mStartError; }
    DevMgr* devMgr() const { return mDevMgr; }
    // The core's named events; code inside the core creates its events here.
    EventMgrN& eventMgr() { return mEventMgr; }
    // Creates a synchronous core event and writes its id to *id. 0, or -1001.
    int createCoreEvent(const char* name, uint32_t* id);
    PluginMgr* pluginMgr() const { return mPluginMgr; }
    // Defaults of ConfigsDir and LogsDir, set by the C API before the start-up.
    void setDefaultConfigsDir(const std::string& dir) { mDefaultConfigsDir = dir; }
    void setDefaultLogsDir(const std::string& dir) { mDefaultLogsDir = dir; }

private:
    struct LogCallback {
        LogEventFunc func;
        long user;
        // Set when unregistered: a delivery that copied the list before does not call it.
        bool removed = false;
        // The threads inside it now, once per call (a callback that logs again may be in
        // it several times on one thread).
        std::vector<std::thread::id> callers;
    };

    // Calls one callback of a delivery unless it was removed meanwhile; its removal waits
    // for the call. Takes mListLock only around the call, never during it.
    void deliverLog(const std::shared_ptr<LogCallback>& callback, const std::string& line);

    void prepareAppDir();
    void parseArguments(int argc, char** argv);
    int loadSettings();
    void initManagers();
    void initSplash();
    void copyIniFilesToAppDataDir();
    void rotateLogs(const std::vector<std::string>& excluded);
    // The folders the core writes (application data, logs, configurations) and the log file
    // checked once they were made: each one that cannot be written is said on standard error
    // at once and kept for the core log and its listeners, which get it once running.
    void checkWritableFolders(const std::string& logPath, bool logOpened);
    void logRuntime(bool start);
    void createMenus();

    // Callbacks of the core menu; user is the core object. They run on the GUI thread.
    static void onAddPlugin(unsigned long long user);
    static void onRefreshDevices(unsigned long long user);
    static void onAbout(unsigned long long user);
    static void onQuit(unsigned long long user);
    // The shutdown proper (exit), and its call from the GUI services once the modal loops
    // have returned.
    void exitNow();
    static void onExitOutsideModalLoops(unsigned long long user);
    static void onModalLoopsEnded(unsigned long long user);
    // The steps of initialize.
    int startUp(int argc, char** argv);

    // Guards mLogCallbacks (with the callers and removal marks of the entries) and
    // mExtSettings: plug-ins register from their own threads while others log. Callbacks
    // are called from a copy, never under the lock, so that a callback may log or
    // unregister itself; a removal waits on mLogCallbackReturned for calls on other threads.
    mutable std::mutex mListLock;
    std::condition_variable mLogCallbackReturned;
    std::vector<std::shared_ptr<LogCallback>> mLogCallbacks;
    size_t mWaitingLogRemovals = 0;
    std::vector<IExtSettings*> mExtSettings;
    // The start's texts about folders that cannot be written; a listener registered later
    // (a device window's Messages panel) is handed them too. Under mListLock.
    std::vector<std::string> mFolderWarnings;
    bool mFolderWarningsLogged = false;
    std::vector<std::string> mArguments;
    // Guards the log object itself (ZvLog serialises its lines): threads nobody waits for,
    // such as an update check whose reply comes late, may be writing a line while a start
    // replaces the log or the shutdown frees it. Held for one line at a time, never while
    // log callbacks run. Only the thread that starts and frees the core changes mLog.
    std::mutex mLogLock;
    ZvLog* mLog = nullptr;
    DataMgr* mDataMgr = nullptr;
    FilterMgr* mFilterMgr = nullptr;
    Refresher* mUpdateMgr = nullptr;
    ISettings* mSettings = nullptr;
    DevMgr* mDevMgr = nullptr;
    PluginMgr* mPluginMgr = nullptr;
    MenuMgr* mMenuMgr = nullptr;
    IGUI* mGui = nullptr;
    void (*mExitCallback)() = nullptr;
    EventMgrN mEventMgr;
    uint32_t mMenuChangedEventId = 0;
    uint32_t mExitEventId = 0;
    std::string mLogsDir = "./logs";
    std::string mAppDir = ".";
    std::string mAppDataDir = ".";
    std::string mFactoryDir = "factory";
    std::string mConfigsDir = "./configs";
    std::string mVersion;
    std::string mIniPath = "./zarvo.ini";
    std::string mAppName = "ZarvoPro";
    std::string mRuntimeLogPath;
    std::atomic<bool> mRunning{false};
    // From the beginning of an exit (or of the host's close of the devices for one) to the
    // next start-up.
    std::atomic<bool> mExiting{false};
    // An exit asked on the GUI thread waits for the modal loops to return.
    std::atomic<bool> mExitWaitingForLoops{false};
    // The start-up's state: while it runs on mStartThread, an exit asked from elsewhere is
    // remembered and carried out at its end.
    std::mutex mStartLock;
    std::thread::id mStartThread;
    bool mStarting = false;
    bool mQuitWhileStarting = false;
    bool mSplash = true;
    bool mLogToStdout = false;
    bool mLogStackTrace = true;
    bool mSaveSettings = true;
    bool mLeaveOldLogs = true;
    bool mUseAppDataDir = false;
    int32_t mLogRotateCount = 10;
    bool mCApiLog = false;
    std::string mDefaultConfigsDir;
    std::string mDefaultLogsDir;
    // The logs and configuration folders, held from the start-up to freeManagers so that no
    // other core on the same configuration rotates or writes them meanwhile.
    FolderClaim mLogsClaim;
    FolderClaim mConfigsClaim;
    std::string mStartError;
    // Claims the logs and configuration folders; 0, or ZV_ERR_ALREADY_LOCKED with the reason
    // in mStartError.
    int claimFolders();
};

extern ZvCore zvCore;

// The platform's per-user application-data directory, or "" when there is none.
std::string getAppDataDir();

} // namespace zv

// Host entry points, looked up by name after loading the core library.
extern "C" {
__attribute__((visibility("default"))) int zvInitialize(int argc, char** argv);
__attribute__((visibility("default"))) int zvExit(int keep);
// The exit's close of every device, ahead of the exit and on any thread (a host keeps its
// window drawing meanwhile): new runs are refused, running ones aborted and all waited for
// once, at most some seconds together; a run still inside then is abandoned. The exit that
// follows finds the devices closed and does not wait for them again. 0.
__attribute__((visibility("default"))) int zvCloseDevices();
// After the exit: whether a run given up on is still inside a hardware library. A host then
// ends its process without the static destructors, which would free that library's state
// under the run.
__attribute__((visibility("default"))) bool zvRunLeftInside();
// After an exit that keeps the managers (zvExit(1)) where the process ends without its static
// destructors: the log's last line is written and the file closed. Later messages go to the
// listeners only.
__attribute__((visibility("default"))) void zvCloseLog();
__attribute__((visibility("default"))) zv::IZarvo* zvGetZarvo();
__attribute__((visibility("default"))) bool zvIsRunning();
__attribute__((visibility("default"))) void zvSetGui(zv::IGUI* gui);
__attribute__((visibility("default"))) void zvRegisterExitCallback(void (*callback)());
// Why the last zvInitialize failed, or "" (valid until the next zvInitialize).
__attribute__((visibility("default"))) const char* zvStartError();
}
