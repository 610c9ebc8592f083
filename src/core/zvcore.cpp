#include "zvcore.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "namelock.h"
#include "datamgr.h"
#include "devmgr.h"
#include "filtermgr.h"
#include "menumgr.h"
#include "params/parammgr.h"
#include "pluginmgr.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsXml.h"
#include "settings/inisettings.h"
#include "tpx3dacs.h"
#include "updatemgr.h"
#include "zv/IDev.h"
#include "strutils.h"
#include "zverrors.h"

namespace fs = std::filesystem;

namespace zv {

bool ZvCore::mIsSDK = false;

// Constructed when the library is loaded, before any entry point can run.
ZvCore zvCore;

namespace {

constexpr const char* VERSION_NUMBER = "1.8.4";
constexpr const char* BUILD_ID = "55cb1927";
constexpr const char* BUILD_DATE_CODE = "250831";
constexpr const char* BUILD_COMPILE_DATE = "Aug 31 2025";

bool pathExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The text before the last "/", or "" when there is none.
std::string parentDir(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The platform's resolution (links, "." and ".." removed) when the path exists; a path that
// does not exist yet (a logs directory about to be created) is made absolute against the
// working directory and cleaned of "." and ".." by its text.
std::string absolutePath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved))
        return resolved;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        return path;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Creates one directory level with mode 0700 when it is missing; failures are not
// reported (the start goes on and logs what it can).
void makeDir(const std::string& path)
{
    if (!path.empty() && !isDirectory(path))
        mkdir(path.c_str(), 0700);
}

std::string generationDir(const std::string& logsDir, long generation)
{
    char text[32];
    snprintf(text, sizeof(text), "%ld", generation);
    return logsDir + "/" + "logs" + text;
}

// Moves every entry that is not a directory from one folder into another under the same
// name, replacing what is there. Failures are ignored.
void moveFiles(const std::string& from, const std::string& to, const std::vector<std::string>& excluded)
{
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_directory(typeError))
            continue;
        files.push_back(it->path());
    }
    for (const fs::path& file : files) {
        std::string name = file.filename().string();
        if (std::find(excluded.begin(), excluded.end(), from + "/" + name) != excluded.end())
            continue;
        // The folder's claim and lock files stay with the folder: a claim moved away with
        // the old logs would let a second core in while this one runs.
        if (name == FolderClaim::kFileName || name == NameLock::kFileName)
            continue;
        std::error_code renameError;
        fs::rename(file, fs::path(to) / name, renameError);
    }
}

} // namespace

std::string getAppDataDir()
{
    const char* dataHome = getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome)
        return dataHome;
    const char* home = getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share";
    return std::string();
}

ZvCore::ZvCore()
{
    char text[128];
    snprintf(text, sizeof(text), "%s Build %s (%s)", VERSION_NUMBER, BUILD_ID, BUILD_DATE_CODE);
    mVersion = text;
    // The process's locale belongs to the host: every number the core writes or reads is
    // formatted in the "C" locale where it is written or read (cnumbers.h).
}

ZvCore::~ZvCore()
{
    // At the process's end. A core whose exit never ran (the host never called zvExit) still
    // has its plug-ins' log listeners, whose windows may be gone by now: nothing that the
    // managers log while they go is delivered to them.
    if (mRunning) {
        std::lock_guard<std::mutex> guard(mListLock);
        for (const std::shared_ptr<LogCallback>& callback : mLogCallbacks)
            callback->removed = true;
        mLogCallbacks.clear();
    }
    freeManagers();
}

// ---------------------------------------------------------------------------------------
// Start-up

void ZvCore::prepareAppDir()
{
    std::string libraryPath;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&zvGetZarvo), &info) && info.dli_fname) {
        // The loader reports the path as it was opened, possibly relative to a working
        // directory that the host changes later, so make it absolute. Links are kept: an
        // installation may link the library from elsewhere, and its ini file lies beside
        // the link.
        libraryPath = info.dli_fname;
        if (!libraryPath.empty() && libraryPath[0] != '/') {
            std::error_code error;
            fs::path absolute = fs::absolute(libraryPath, error);
            if (!error)
                libraryPath = absolute.lexically_normal().string();
        }
    }
    mAppDir = parentDir(libraryPath);
    if (!pathExists(mAppDir + "/zarvo.ini")) {
        std::string parent = parentDir(mAppDir);
        if (pathExists(parent + "/zarvo.ini"))
            mAppDir = parent;
    }
    mAppDataDir = mAppDir;
    mIniPath = mAppDir + "/zarvo.ini";
}

void ZvCore::parseArguments(int argc, char** argv)
{
    mArguments.clear();
    if (argc < 1 || !argv)
        return;
    for (int i = 0; i < argc; ++i)
        mArguments.push_back(argv[i] ? argv[i] : "");
    // A "-i" in last place has no name after it and is ignored. Argument 0 counts too: a
    // host that loads the core (the Python module) hands over only the options.
    for (int i = 0; i + 1 < argc; ++i) {
        if (mArguments[i] == "-i")
            mIniPath = mArguments[i + 1];
    }
}

int ZvCore::loadSettings()
{
    if (!mSettings) {
        std::unique_ptr<SettingsIni> first(new SettingsIni(mIniPath.c_str()));
        int result = first->load();
        if (result != 0)
            return result;
        mUseAppDataDir = first->getBool("Settings", "UseAppDataDir", false);
        bool iniInAppDataDir = first->getBool("Settings", "ZarvoIniInAppDataDir", false);
        std::string appDataDir = first->getString("Settings", "AppDataDir", "");
        std::string zarvoIni = first->getString("Settings", "ZarvoIni", "");
        if (mUseAppDataDir) {
            // Without a per-user folder the directory would land in the file-system root;
            // stay beside the application instead.
            std::string base = getAppDataDir();
            if (!base.empty())
                mAppDataDir = base + "/" + mAppName;
        }
        if (!appDataDir.empty())
            mAppDataDir = absolutePath(appDataDir);
        if (iniInAppDataDir)
            mIniPath = mAppDataDir + "/zarvo.ini";
        if (!zarvoIni.empty())
            mIniPath = zarvoIni;
        mSettings = new SettingsIni(mIniPath.c_str());
    }
    // The file named by ZarvoIni or the application-data directory may not exist; the core
    // then runs on the defaults.
    mSettings->load();

    mLogsDir = mAppDataDir + "/logs";
    mConfigsDir = mAppDataDir + "/configs";
    mFactoryDir = mAppDir + "/factory";
    std::string configsDir = mSettings->getString("Settings", "ConfigsDir", mDefaultConfigsDir.c_str());
    std::string logsDir = mSettings->getString("Settings", "LogsDir", mDefaultLogsDir.c_str());
    std::string factoryDir = mSettings->getString("Settings", "FactoryDir", "");
    if (!configsDir.empty())
        mConfigsDir = absolutePath(configsDir);
    if (!logsDir.empty())
        mLogsDir = absolutePath(logsDir);
    if (!factoryDir.empty())
        mFactoryDir = absolutePath(factoryDir);

    mSplash = mSettings->getBool("Settings", "Splash", mSplash);
    mLogToStdout = mSettings->getBool("Settings", "LogToStdout", mLogToStdout);
    mLogStackTrace = mSettings->getBool("Settings", "LogStackTrace", mLogStackTrace);
    mSaveSettings = mSettings->getBool("Settings", "SaveSettings", mSaveSettings);
    mLeaveOldLogs = mSettings->getBool("Settings", "LogLeaveOldLogs", mLeaveOldLogs);
    mLogRotateCount = mSettings->getInt("Settings", "LogRotateCount", mLogRotateCount);
    mCApiLog = mSettings->getBool("Settings", "CApiLog", mCApiLog);
    Tpx3Dacs::mTpx3CoarseCoeff = mSettings->getDouble("Settings", "Tpx3CoarseCoeff", Tpx3Dacs::mTpx3CoarseCoeff);
    return 0;
}

int ZvCore::createCoreEvent(const char* name, uint32_t* id)
{
    return mEventMgr.createEvent(name, id, EVENT_SYNC);
}

void ZvCore::initManagers()
{
    if (mDevMgr)
        return;
    // The order fixes the ids of the core events, which clients may keep: "FiltersChanged"
    // 1, "NewDevice" 2, "DeviceRemoved" 3, "MenuChanged" 4, "Exit" 5.
    mDataMgr = new DataMgr();
    mFilterMgr = new FilterMgr(this, &mEventMgr);
    // Reads the server settings and the configuration directory, known by now.
    mUpdateMgr = new Refresher(this);
    mMenuMgr = new MenuMgr();
    mDevMgr = new DevMgr();
    mPluginMgr = new PluginMgr(nullptr);
    mMenuMgr->changeCallback = &ZvCore::onMenuChangedWrapper;
    mMenuMgr->changeUserValue = reinterpret_cast<unsigned long long>(this);
    createCoreEvent(ZV_EVENT_MENU_CHANGED, &mMenuChangedEventId);
    createCoreEvent(ZV_EVENT_EXIT, &mExitEventId);
    mDevMgr->gui = mGui;
    mPluginMgr->gui = mGui;
    mUpdateMgr->setGui(mGui);
    if (mIsSDK)
        mDevMgr->fileDeviceWhenNoDevs = false;
}

void ZvCore::loadManagersSettings()
{
    const bool frameStats = mSettings && mSettings->getBool("Settings", "LogFrameStats", false);
    if (mDevMgr)
        mDevMgr->loadSettings(mSettings);
    if (mDataMgr)
        mDataMgr->setLogFrameStats(frameStats);
}

void ZvCore::initSplash()
{
    if (!mSplash || !mGui)
        return;
    char text[128];
    mGui->showSplash(true);
    snprintf(text, sizeof(text), "%s (%s)", VERSION_NUMBER, BUILD_DATE_CODE);
    mGui->setSplashVersion(text);
    snprintf(text, sizeof(text), "%s", BUILD_DATE_CODE);
    mGui->setSplashBuild(text);
    mGui->setSplashMessage("Initializing core...");
}

void ZvCore::copyIniFilesToAppDataDir()
{
    if (!mUseAppDataDir)
        return;
    std::error_code error;
    for (fs::directory_iterator it(mAppDir, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_directory(typeError))
            continue;
        std::string name = it->path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ini") != 0)
            continue;
        if (name.find("zarvo.ini") != std::string::npos)
            continue;
        std::string target = mAppDataDir + "/" + name;
        if (pathExists(target))
            continue;
        std::error_code copyError;
        fs::copy_file(it->path(), target, copyError);
    }
}

void ZvCore::rotateLogs(const std::vector<std::string>& excluded)
{
    const long count = mLogRotateCount;
    if (count == 0)
        return;

    std::string oldest = generationDir(mLogsDir, count);
    if (isDirectory(oldest)) {
        std::error_code error;
        if (mLeaveOldLogs) {
            std::string previous = generationDir(mLogsDir, count - 1);
            if (isDirectory(previous)) {
                moveFiles(previous, oldest, {});
                fs::remove_all(previous, error);
            }
        } else {
            fs::remove_all(oldest, error);
        }
    }

    // Shift every generation from 1 to count-1 up by one, the oldest first. Only the
    // generations that exist are visited, so a huge LogRotateCount costs nothing.
    std::vector<long> generations;
    std::error_code error;
    for (fs::directory_iterator it(mLogsDir, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() < 5 || name.compare(0, 4, "logs") != 0)
            continue;
        std::string digits = name.substr(4);
        if (digits.size() > 18 || digits[0] == '0' ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        long generation = std::stol(digits);
        if (generation >= 1 && generation < count)
            generations.push_back(generation);
    }
    std::sort(generations.rbegin(), generations.rend());
    for (long generation : generations) {
        std::error_code renameError;
        fs::rename(generationDir(mLogsDir, generation), generationDir(mLogsDir, generation + 1), renameError);
    }

    std::string newest = generationDir(mLogsDir, 1);
    makeDir(newest);
    moveFiles(mLogsDir, newest, excluded);
}

void ZvCore::logRuntime(bool start)
{
    ZvLog runtime(mRuntimeLogPath, true, false, false, false);
    const char* module = start ? "init" : "exit";
    runtime.log(module, "Zarvo (%s, %s)", mVersion.c_str(), BUILD_COMPILE_DATE);
    if (!mDevMgr)
        return;
    // Each device held while it is read: a Quit during the start-up removes them meanwhile.
    for (uint32_t i = 0;; ++i) {
        DeviceHold hold = mDevMgr->holdDeviceAt(i);
        if (!hold)
            break;
        IDev* device = hold.device();
        _DevInfo info{};
        device->deviceInfo(&info);
        runtime.log(module, "%s (device=%s, ser=%d) ", device->fullName().c_str(), info.name ? info.name : "",
                    static_cast<int>(info.serial));
    }
}

int ZvCore::initialize(int argc, char** argv)
{
    {
        std::lock_guard<std::mutex> hold(mStartLock);
        mStartThread = std::this_thread::get_id();
        mStarting = true;
    }
    const int result = startUp(argc, argv);
    bool quitAsked;
    {
        std::lock_guard<std::mutex> hold(mStartLock);
        mStarting = false;
        quitAsked = std::exchange(mQuitWhileStarting, false);
    }
    // A Quit chosen while the start-up still ran (its menus and windows are live before it
    // ends) is carried out now, on the GUI thread like any other.
    if (quitAsked) {
        if (mGui)
            mGui->runInGuiThread(&ZvCore::onQuit, reinterpret_cast<unsigned long long>(this), false);
        else
            exit();
    }
    return result;
}

int ZvCore::startUp(int argc, char** argv)
{
    mExiting = false;
    mExitWaitingForLoops = false;
    mStartError.clear();
    prepareAppDir();
    parseArguments(argc, argv);
    if (loadSettings() != 0)
        return ZV_ERR_INI_NOT_FOUND;
    // Before anything is written: a core already on these folders keeps its log and its
    // devices' configuration files to itself.
    makeDir(mAppDataDir);
    makeDir(mLogsDir);
    makeDir(mConfigsDir);
    if (int claimed = claimFolders(); claimed != 0) {
        fprintf(stderr, "%s\n", mStartError.c_str());
        mSettings->destroy();
        mSettings = nullptr;
        return claimed;
    }

    initManagers();
    // A start after a shutdown that kept the managers: the shutdown check withdrew the GUI
    // from the update manager, which may call it again now.
    mUpdateMgr->setGui(mGui);
    loadManagersSettings();
    initSplash();

    std::string logPath = mLogsDir + "/" + "log.log";
    mRuntimeLogPath = mLogsDir + "/" + "runtime.log";
    copyIniFilesToAppDataDir();
    rotateLogs({mRuntimeLogPath});

    // A start after a shutdown that kept the managers opens the log anew.
    ZvLog* previousLog;
    bool logOpened = false;
    {
        auto* log = new ZvLog(logPath, true, mLogToStdout, true, true);
        logOpened = log->opened();
        std::lock_guard<std::mutex> hold(mLogLock);
        previousLog = mLog;
        mLog = log;
    }
    delete previousLog;
    checkWritableFolders(logPath, logOpened);

    mDevMgr->loadHwLibraries(mSettings);
    mPluginMgr->loadPlugins(mSettings);
    // After the plug-ins' initialize, in which they register their filters.
    mFilterMgr->onStart();
    createMenus();
    mRunning = true;
    mPluginMgr->startPlugins();
    if (mSplash && mGui)
        mGui->showSplash(false);
    mDevMgr->checkDevicesHasDefaultConfiguration();
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::mutex> guard(mListLock);
        warnings = mFolderWarnings;
        mFolderWarningsLogged = true;
    }
    for (const std::string& warning : warnings)
        zvLogMsg(0, "%s", warning.c_str());
    logRuntime(true);
    // Runs on a thread of its own; nothing waits for the server.
    mUpdateMgr->checkUpdates(0);
    return 0;
}

int ZvCore::claimFolders()
{
    // Claimed anew at every start: the settings may have moved the folders since the last.
    mLogsClaim.release();
    mConfigsClaim.release();
    struct Wanted {
        const std::string& folder;
        FolderClaim& claim;
    };
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const Wanted& wanted : {Wanted{mLogsDir, mLogsClaim}, Wanted{mConfigsDir, mConfigsClaim}}) {
        // One folder for both (LogsDir and ConfigsDir alike) is claimed once.
        struct stat info {};
        if (::stat(wanted.folder.c_str(), &info) == 0) {
            const std::pair<dev_t, ino_t> id(info.st_dev, info.st_ino);
            if (std::find(seen.begin(), seen.end(), id) != seen.end())
                continue;
            seen.push_back(id);
        }
        // A folder that cannot be opened, written or locked is not claimed: the start goes on
        // (a folder this user may only read is shared by every reader, and written by none).
        if (wanted.claim.claim(wanted.folder) != FolderClaim::Result::Taken)
            continue;
        const long pid = wanted.claim.holderPid();
        const std::string holder = pid > 0 ? str::format(" (user %s, pid %ld)", wanted.claim.holderUser().c_str(), pid)
                                           : str::format(" (user %s)", wanted.claim.holderUser().c_str());
        mStartError = str::format("The folder %s of the configuration %s is in use by another Zarvo process%s: "
                                  "quit it first",
                                  wanted.folder.c_str(), mIniPath.c_str(), holder.c_str());
        mLogsClaim.release();
        mConfigsClaim.release();
        return ZV_ERR_ALREADY_LOCKED;
    }
    return 0;
}

void ZvCore::checkWritableFolders(const std::string& logPath, bool logOpened)
{
    std::vector<std::string> warnings;
    std::vector<std::string> checked, failed;
    // A folder inside one that failed is not named again: the outer one is the cause.
    const auto insideFailed = [&](const std::string& folder) {
        return std::any_of(failed.begin(), failed.end(), [&](const std::string& outer) {
            return folder.size() > outer.size() && folder.compare(0, outer.size(), outer) == 0 &&
                   folder[outer.size()] == '/';
        });
    };
    for (const std::string& folder : {mAppDataDir, mLogsDir, mConfigsDir}) {
        if (folder.empty() || std::find(checked.begin(), checked.end(), folder) != checked.end() ||
            insideFailed(folder))
            continue;
        checked.push_back(folder);
        struct stat st;
        int err = 0;
        if (::stat(folder.c_str(), &st) != 0)
            err = errno;
        else if (!S_ISDIR(st.st_mode))
            err = ENOTDIR;
        else if (::access(folder.c_str(), W_OK | X_OK) != 0)
            err = errno;
        if (err != 0) {
            failed.push_back(folder);
            warnings.push_back(str::format("Cannot write to folder %s (%s)", folder.c_str(), strerror(err)));
        }
    }
    // The folder may be fine and the file still not (a folder or a device at its name).
    if (!logOpened && warnings.empty())
        warnings.push_back(str::format("Cannot write the log file %s", logPath.c_str()));
    for (const std::string& warning : warnings)
        fprintf(stderr, "%s\n", warning.c_str());
    std::lock_guard<std::mutex> guard(mListLock);
    mFolderWarnings = std::move(warnings);
    mFolderWarningsLogged = false;
}

void ZvCore::createMenus()
{
    auto user = reinterpret_cast<unsigned long long>(this);
    mMenuMgr->add(MODULE_NAME, ZV_MENU_SEPARATOR, "", 0, 0, nullptr, user, nullptr);
    mMenuMgr->add(MODULE_NAME, "Add Plugin...", "", 0, 0, &ZvCore::onAddPlugin, user, nullptr);
    mMenuMgr->add(MODULE_NAME, "Refresh Devices", "", 0, 0, &ZvCore::onRefreshDevices, user, nullptr);
    mMenuMgr->add(MODULE_NAME, ZV_MENU_SEPARATOR, "", 0, 0, nullptr, user, nullptr);
    mMenuMgr->add(MODULE_NAME, "About", "", 0, 0, &ZvCore::onAbout, user, nullptr);
    mMenuMgr->add(MODULE_NAME, "Quit", "", 0, 0, &ZvCore::onQuit, user, nullptr);
    refreshGuiMenu();
}

void ZvCore::refreshGuiMenu()
{
    if (mGui && mMenuMgr)
        mGui->setMenu(mMenuMgr->rootMenu());
}

void ZvCore::onMenuChangedWrapper(unsigned long long user)
{
    auto* core = reinterpret_cast<ZvCore*>(user);
    core->mEventMgr.setEvent(core->mMenuChangedEventId, 0);
}

void ZvCore::onAddPlugin(unsigned long long user)
{
    auto* core = reinterpret_cast<ZvCore*>(user);
    if (!core->mGui)
        return;
    char path[512] = {0};
    std::string start = core->mAppDir + "/" + "plugins";
    if (core->mGui->showOpenFileDialog("Add plugin", start.c_str(), "Plugins (*.dll *.so)", path) != 0)
        return;
    // The GUI fills at most the 512 bytes; never read past them.
    path[sizeof(path) - 1] = '\0';
    zvLogMsg(0, "Add plugin %s", path);
    if (core->mPluginMgr && core->mPluginMgr->addPlugin(path) != 0) {
        char text[600];
        snprintf(text, sizeof(text), "Could not load plugin \"%s\"", path);
        core->mGui->showMessageBox("Add Plugin", text, ZV_MSGBOX_ICON_CRITICAL);
    }
}

void ZvCore::onRefreshDevices(unsigned long long user)
{
    auto* core = reinterpret_cast<ZvCore*>(user);
    if (core->mDevMgr)
        core->mDevMgr->refreshDevices();
}

void ZvCore::onAbout(unsigned long long user)
{
    auto* core = reinterpret_cast<ZvCore*>(user);
    if (core->mGui)
        core->mGui->showAboutBox(VERSION_NUMBER, "", "", BUILD_ID, BUILD_COMPILE_DATE);
}

void ZvCore::onQuit(unsigned long long user)
{
    reinterpret_cast<ZvCore*>(user)->exit();
}

// ---------------------------------------------------------------------------------------
// Shutdown

void ZvCore::exit(bool deferrable)
{
    {
        // The exit frees what the start-up still uses: a Quit from another thread waits for
        // the start-up's end, without blocking the thread it came from.
        std::lock_guard<std::mutex> hold(mStartLock);
        if (mStarting && mStartThread != std::this_thread::get_id()) {
            mQuitWhileStarting = true;
            return;
        }
    }
    // From here on a job that the exit ends is logged, never asked about.
    mExiting = true;
    // Every road to the exit ends here. The plug-ins' close deletes windows, and a slot of
    // one of them may be below a modal loop on the GUI thread (a file dialog, a box): asked
    // on the GUI thread, the modal windows are closed and the shutdown runs once their loops
    // have returned into those slots, which an exit on the stack above them cannot wait for.
    // Asked on another thread (a script's, a plug-in's, the remote control's) it is the same
    // shutdown, on the GUI thread, where the windows save their settings as at Quit; the
    // thread does not wait for it, as the plug-ins' close may wait for that very thread. A
    // GUI whose loop has already ended drops the request, and the host's own exit call after
    // its loop runs the shutdown.
    if (deferrable && mRunning && mGui) {
        if (mExitWaitingForLoops.exchange(true))
            return;
        mGui->runOutsideModalLoops(&ZvCore::onExitOutsideModalLoops, reinterpret_cast<unsigned long long>(this), false);
        return;
    }
    exitNow();
}

void ZvCore::onExitOutsideModalLoops(unsigned long long user)
{
    auto* core = reinterpret_cast<ZvCore*>(user);
    core->exitNow();
    core->mExitWaitingForLoops = false;
}

void ZvCore::onModalLoopsEnded(unsigned long long) {}

void ZvCore::exitNow()
{
    if (mRunning) {
        mEventMgr.setEvent(mExitEventId, 0);
        // Only logs its result: the exit callback below may end the GUI before the server
        // answers.
        if (mUpdateMgr)
            mUpdateMgr->checkUpdates(1);
        logRuntime(false);
    }
    if (mDevMgr)
        mDevMgr->closeDevices();
    // The exchange makes the rest run once per running period, also when the menu's "Quit"
    // and the host's zvExit meet.
    if (!mRunning.exchange(false))
        return;
    if (mExitCallback)
        mExitCallback();
    // Before the plug-ins close: their filters save their settings while they still work.
    if (mFilterMgr)
        mFilterMgr->onExit();
    // Asked on another thread (a script's, the remote control's, the host's after its loop
    // ended): the GUI thread closes its modal windows and their loops return before any
    // plug-in deletes a window; bounded by the GUI services.
    if (mGui && !mGui->isGuiThread())
        mGui->runOutsideModalLoops(&ZvCore::onModalLoopsEnded, 0, true);
    if (mPluginMgr)
        mPluginMgr->closePlugins();
    if (mDevMgr)
        mDevMgr->closeHwLibraries();
    if (mSettings) {
        mSettings->destroy();
        mSettings = nullptr;
    }
}

void ZvCore::freeManagers()
{
    // A run given up on at the exit is still inside a hardware library, which reaches the data
    // manager, the parameters and the log through the core when it returns: the managers stay
    // to the process's end, as the libraries do. A later start of the core uses them again.
    if (runLeftInside()) {
        zvLogMsg(0, "An abandoned acquisition is still inside a hardware library: the core's managers stay.");
        return;
    }
    mEventMgr.clear();
    // The filters and their destroy() live in the plug-in libraries, so they go before the
    // plug-in manager unloads them. After a shutdown the filter manager holds none; without
    // one (the library unloaded while the core still ran) they would be destroyed through
    // code that is no longer mapped.
    delete mFilterMgr;
    mFilterMgr = nullptr;
    delete mPluginMgr;
    mPluginMgr = nullptr;
    delete mDevMgr;
    mDevMgr = nullptr;
    // Data objects unregister themselves when they end, so the manager goes after the
    // devices and plug-ins that may still hold some.
    delete mDataMgr;
    mDataMgr = nullptr;
    delete mMenuMgr;
    mMenuMgr = nullptr;
    // A check still running keeps its own copies and no longer calls the GUI.
    delete mUpdateMgr;
    mUpdateMgr = nullptr;
    if (mSettings) {
        mSettings->destroy();
        mSettings = nullptr;
    }
    closeLog();
    // Last: the log and the configuration files are written no more.
    mLogsClaim.release();
    mConfigsClaim.release();
}

void ZvCore::closeLog()
{
    if (!mLog)
        return;
    zvLogMsg(0, "Log closed.");
    ZvLog* closing;
    {
        std::lock_guard<std::mutex> hold(mLogLock);
        closing = mLog;
        mLog = nullptr;
    }
    delete closing;
}

// ---------------------------------------------------------------------------------------
// IZarvo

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
    if (flags & ZV_LOGFLG_SPLASH_MSG) {
        if (mDevMgr)
            mDevMgr->setDeviceSplashMsg(text.c_str());
        return 0;
    }
    LogTextCapture::note(text);
    {
        std::lock_guard<std::mutex> hold(mLogLock);
        if (mLog)
            mLog->logStr(module, text);
    }
    if ((flags & ZV_LOGFLG_NO_CALLBACKS) || !mRunning)
        return 0;
    std::vector<std::shared_ptr<LogCallback>> callbacks;
    {
        std::lock_guard<std::mutex> guard(mListLock);
        callbacks = mLogCallbacks;
    }
    if (callbacks.empty())
        return 0;
    std::string line = std::string(module) + ": " + text;
    for (const std::shared_ptr<LogCallback>& callback : callbacks)
        deliverLog(callback, line);
    return 0;
}

void ZvCore::deliverLog(const std::shared_ptr<LogCallback>& callback, const std::string& line)
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(mListLock);
        // Removed after this delivery copied the list: its plug-in may be unloaded by now.
        if (callback->removed)
            return;
        callback->callers.push_back(self);
    }
    // Leaves the callback also when it throws, so that its removal never waits for ever.
    struct Leave {
        ZvCore* core;
        LogCallback* callback;
        std::thread::id self;
        ~Leave()
        {
            std::lock_guard<std::mutex> guard(core->mListLock);
            auto& callers = callback->callers;
            callers.erase(std::find(callers.begin(), callers.end(), self));
            if (callback->removed)
                core->mLogCallbackReturned.notify_all();
        }
    } leave{this, callback.get(), self};
    callback->func(0, line.c_str(), callback->user);
}

size_t ZvCore::waitingLogRemovals() const
{
    std::lock_guard<std::mutex> guard(mListLock);
    return mWaitingLogRemovals;
}

uint32_t ZvCore::deviceCount() { return mDevMgr ? mDevMgr->getDeviceCount() : 0; }
int ZvCore::refreshDevices() { return mDevMgr ? mDevMgr->refreshDevices() : 0; }
IDev* ZvCore::device(uint32_t deviceId) { return mDevMgr ? mDevMgr->getDevice(deviceId) : nullptr; }

int ZvCore::holdDevice(IDev* device, void** hold)
{
    DeviceHold held = mDevMgr ? mDevMgr->holdDevice(device) : DeviceHold();
    *hold = held.intoToken();
    return *hold ? 0 : ZV_ERR_NOT_FOUND;
}

void ZvCore::releaseDeviceHold(void* hold) { DeviceHold::fromToken(hold).release(); }

int ZvCore::holdDeviceForJob(IDev* device, uint32_t waitMs, void** hold)
{
    DeviceHold held = mDevMgr ? mDevMgr->holdDeviceForJob(device, waitMs) : DeviceHold();
    *hold = held.intoToken();
    return *hold ? 0 : ZV_ERR_NOT_FOUND;
}

void ZvCore::deviceList(IPtrList<IDev*>* list)
{
    if (mDevMgr)
        mDevMgr->getDeviceList(list);
}

void ZvCore::deviceListByType(IPtrList<IDev*>* list, int deviceType)
{
    if (mDevMgr)
        mDevMgr->getDeviceList(list, deviceType);
}

void ZvCore::deviceListMpx2(IPtrList<IDev*>* list) { deviceListByType(list, 1); }
void ZvCore::deviceListMpx3(IPtrList<IDev*>* list) { deviceListByType(list, 2); }
void ZvCore::deviceListTpx3(IPtrList<IDev*>* list) { deviceListByType(list, 3); }
void ZvCore::deviceListTpx2(IPtrList<IDev*>* list) { deviceListByType(list, 4); }

void ZvCore::pluginList(IPtrList<IPlugin*>* list)
{
    if (mPluginMgr)
        mPluginMgr->getPluginList(list);
}

IPlugin* ZvCore::plugin(const char* name) { return mPluginMgr ? mPluginMgr->getPluginByName(name) : nullptr; }

IParamMgr* ZvCore::createParamMgr() { return new ParamMgr(); }

ISettings* ZvCore::createSettings(const char* path, int type)
{
    switch (type) {
    case ZV_STGTYPE_INI:
        return new SettingsIni(path);
    case ZV_STGTYPE_MCF:
        return new SettingsMcf(path);
    case ZV_STGTYPE_BIN:
        return new SettingsBin(path);
    case ZV_STGTYPE_H5: {
        IExtSettings* format = getExtSettingsByExtension("h5");
        return format ? format->createSettings(path) : nullptr;
    }
    case ZV_STGTYPE_EXT: {
        IExtSettings* format = getExtSettingsByFilePath(path);
        return format ? format->createSettings(path) : nullptr;
    }
    default:
        return new SettingsXml(path);
    }
}

ISettings* ZvCore::createPluginSettings(const char* pluginName, IDev* device, int type)
{
    std::string base = mConfigsDir + "/" + (pluginName ? pluginName : "");
    if (device)
        base += "_" + device->deviceID();
    switch (type) {
    case ZV_STGTYPE_INI:
        return new SettingsIni((base + ".ini").c_str());
    case ZV_STGTYPE_BIN:
        return new SettingsBin((base + ".zbc").c_str());
    case ZV_STGTYPE_H5: {
        IExtSettings* format = getExtSettingsByExtension("h5");
        return format ? format->createSettings((base + ".h5").c_str()) : nullptr;
    }
    case ZV_STGTYPE_EXT: {
        IExtSettings* format = nullptr;
        {
            std::lock_guard<std::mutex> guard(mListLock);
            if (!mExtSettings.empty())
                format = mExtSettings.front();
        }
        if (!format) {
            zvLogMsg(0, "No external settings available.");
            return nullptr;
        }
        const char* extension = format->extension();
        return format->createSettings((base + "." + (extension ? extension : "")).c_str());
    }
    default:
        // Plug-in settings have no MCF form: that type, like any unknown one, is kept as XML.
        return new SettingsXml((base + ".xml").c_str());
    }
}
ISettings* ZvCore::zarvoSettings() const { return mSettings; }
IMenuItem* ZvCore::zarvoMenu() const { return mMenuMgr ? mMenuMgr->rootMenu() : nullptr; }
IDataMgr* ZvCore::dataMgr() { return mDataMgr; }
IDataFilterMgr* ZvCore::filterMgr() { return mFilterMgr; }

int ZvCore::addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags, int index,
                        MenuItemFunc func, unsigned long long user, uint32_t* itemId)
{
    if (!mMenuMgr)
        return ZV_ERR_NOT_SUPPORTED;
    return mMenuMgr->add(module, name, menuPath, flags, index, func, user, itemId);
}

int ZvCore::removeMenuItem(uint32_t itemId)
{
    if (!mMenuMgr)
        return ZV_ERR_NOT_SUPPORTED;
    return mMenuMgr->remove(itemId);
}

int ZvCore::registerEvent(const char* name, EventListenerFunc func, long user)
{
    return mEventMgr.addEventListener(name, func, user);
}

int ZvCore::unregisterEvent(const char* name, EventListenerFunc func, long user)
{
    return mEventMgr.removeEventListener(name, func, user);
}

int ZvCore::registerLogEvent(LogEventFunc func, long user)
{
    auto callback = std::make_shared<LogCallback>();
    callback->func = func;
    callback->user = user;
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::mutex> guard(mListLock);
        mLogCallbacks.push_back(callback);
        if (mFolderWarningsLogged)
            warnings = mFolderWarnings;
    }
    // What the start could not write is told to a listener that came later too: a device
    // window's Messages panel opens after the start.
    for (const std::string& warning : warnings)
        deliverLog(callback, std::string(MODULE_NAME) + ": " + warning);
    return 0;
}

int ZvCore::unregisterLogEvent(LogEventFunc func, long user)
{
    std::unique_lock<std::mutex> lock(mListLock);
    auto it = std::find_if(mLogCallbacks.begin(), mLogCallbacks.end(),
                           [&](const std::shared_ptr<LogCallback>& entry) { return entry->func == func && entry->user == user; });
    if (it == mLogCallbacks.end())
        return ZV_ERR_NOT_FOUND;
    std::shared_ptr<LogCallback> removed = *it;
    mLogCallbacks.erase(it);
    removed->removed = true;
    // Deliveries on other threads may have entered the callback before it was removed; the
    // plug-in unloads its code once this returns. A call on this thread is the caller itself
    // (the callback removing itself) and cannot be waited for.
    const std::thread::id self = std::this_thread::get_id();
    auto othersInside = [&] {
        return std::any_of(removed->callers.begin(), removed->callers.end(),
                           [&](std::thread::id caller) { return caller != self; });
    };
    if (othersInside()) {
        ++mWaitingLogRemovals;
        mLogCallbackReturned.wait(lock, [&] { return !othersInside(); });
        --mWaitingLogRemovals;
    }
    return 0;
}

int ZvCore::registerExtSettings(IExtSettings* settings)
{
    {
        std::lock_guard<std::mutex> guard(mListLock);
        if (std::find(mExtSettings.begin(), mExtSettings.end(), settings) == mExtSettings.end()) {
            mExtSettings.push_back(settings);
            return 0;
        }
    }
    zvLogMsg(0, "External settings already exists.");
    return ZV_ERR_ALREADY_EXISTS;
}

int ZvCore::unregisterExtSettings(IExtSettings* settings)
{
    {
        std::lock_guard<std::mutex> guard(mListLock);
        auto it = std::find(mExtSettings.begin(), mExtSettings.end(), settings);
        if (it != mExtSettings.end()) {
            mExtSettings.erase(it);
            return 0;
        }
    }
    zvLogMsg(0, "External settings not found.");
    return ZV_ERR_NOT_FOUND;
}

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

int ZvCore::closeDevicesForExit()
{
    mExiting = true;
    if (mDevMgr)
        mDevMgr->closeDevices();
    return 0;
}

bool ZvCore::runLeftInside() const { return mDevMgr && mDevMgr->runGivenUpInside(); }

void ZvCore::setGui(IGUI* gui)
{
    mGui = gui;
    if (mUpdateMgr)
        mUpdateMgr->setGui(gui);
}

IExtSettings* ZvCore::getExtSettingsByExtension(const char* extension)
{
    std::string wanted = extension ? extension : "";
    std::vector<IExtSettings*> formats;
    {
        std::lock_guard<std::mutex> guard(mListLock);
        formats = mExtSettings;
    }
    for (IExtSettings* format : formats) {
        const char* served = format->extension();
        if (served && wanted == served)
            return format;
    }
    return nullptr;
}

IExtSettings* ZvCore::getExtSettingsByFilePath(const char* path)
{
    std::string text = path ? path : "";
    size_t dot = text.rfind('.');
    size_t slash = text.rfind('/');
    std::string extension;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        extension = text.substr(dot + 1);
    return getExtSettingsByExtension(extension.c_str());
}

void ZvCore::setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names)
{
    if (mDevMgr)
        mDevMgr->setStaticHwLibraries(libs, names);
}

void ZvCore::setAddFileDeviceWhenNoDevs(bool add)
{
    if (mDevMgr)
        mDevMgr->fileDeviceWhenNoDevs = add;
}

} // namespace zv

// ---------------------------------------------------------------------------------------
// Host entry points

extern "C" {

int zvInitialize(int argc, char** argv) { return zv::zvCore.initialize(argc, argv); }

int zvCloseDevices() { return zv::zvCore.closeDevicesForExit(); }
bool zvRunLeftInside() { return zv::zvCore.runLeftInside(); }

void zvCloseLog() { zv::zvCore.closeLog(); }

int zvExit(int keep)
{
    zv::zvCore.exit(false);
    if (keep == 0)
        zv::zvCore.freeManagers();
    return 0;
}

zv::IZarvo* zvGetZarvo() { return &zv::zvCore; }
bool zvIsRunning() { return zv::zvCore.isRunning(); }
void zvSetGui(zv::IGUI* gui) { zv::zvCore.setGui(gui); }
void zvRegisterExitCallback(void (*callback)()) { zv::zvCore.setExitCallback(callback); }
const char* zvStartError() { return zv::zvCore.startError().c_str(); }

} // extern "C"
