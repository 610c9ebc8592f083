/*
 * Turns a directory or a numbered series of files into one replay list and walks through it frame
 * by frame. setData builds the list and puts the position before the first frame; prepareNextData
 * then moves the pair fileIndex / frameIndex, and lastData loads the frame the pair points at, so
 * a step has to come before a load. The data manager decides which files hold frames and how many,
 * and does the loading. HwLib owns the devices from open to close and hands out bare pointers to
 * them.
 */
#include "devices/filedev/hwfiledev.h"
#include "cnumbers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "filelog.h"
#include "filenameidx.h"
#include "fileutils.h"
#include "inifile.h"
#include "strutils.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zverrors.h"
#include "zvlog.h"

namespace HwFileDev {

namespace {

constexpr int ERR_NO_MORE_FRAMES = -1032;

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Where the extension starts (the last '.' after the last '/'), or the path's length.
size_t extensionStart(const std::string& path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path.size();
    return dot;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Hardware device

Mpx2Dev::Mpx2Dev(zv::IZarvo* core, const std::string& logDir, const std::string& iniPath, uint32_t index)
    : core(core), logDir(logDir), iniPath(iniPath)
{
    info.name = "FileDevice";
    info.type = ZV_DEVINFO_TYPE_FILEDEV;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = index;
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    if (core) {
        params = core->createParamMgr();
        inDevParams = core->createParamMgr();
    }
}

Mpx2Dev::~Mpx2Dev()
{
    delete log;
    if (params)
        params->destroy();
    if (inDevParams)
        inDevParams->destroy();
}

zv::IDataMgr* Mpx2Dev::dataMgr() const { return core ? core->dataMgr() : nullptr; }

int Mpx2Dev::deviceType() { return ZV_DEVTYPE_DATADEV; }

int Mpx2Dev::devInfo(zv::_DevInfo* record)
{
    if (record)
        *record = info;
    return 0;
}

int Mpx2Dev::initDevice()
{
    if (!log) {
        std::string path = logDir + "/filedev_" + std::to_string(info.serial) + ".log";
        log = new FileLog(path, true, false, false, false);
        log->logLevel = LL_DBG;
    }
    connected = true;
    return 0;
}

int Mpx2Dev::closeDevice()
{
    delete log;
    log = nullptr;
    connected = false;
    return 0;
}

bool Mpx2Dev::isConnected() { return connected; }
bool Mpx2Dev::isBusy() { return busy; }

void Mpx2Dev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    eventFunc = func;
    eventUser = user;
}

void Mpx2Dev::setLogMsgFunc(zv::HwLogMsgFunc func, void* user)
{
    logFunc = func;
    logUser = user;
}

zv::IParamMgr* Mpx2Dev::parameters() { return params; }
zv::IParamMgr* Mpx2Dev::inDeviceConfigParameters() { return inDevParams; }
const char* Mpx2Dev::lastError() { return lastErrorText.c_str(); }
const char* Mpx2Dev::deviceName() { return name.c_str(); }
zv::IObject* Mpx2Dev::privateInterface() { return nullptr; }
const char* Mpx2Dev::deviceStatusText() { return ""; }
int Mpx2Dev::deviceStatus() { return 0; }
void Mpx2Dev::setIDevice(zv::IDev*) {}

int Mpx2Dev::sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) { return ZV_ERR_NOT_SUPPORTED; }
int Mpx2Dev::receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) { return ZV_ERR_NOT_SUPPORTED; }

// The device frees itself, so it must have been made with new, as HwLib::open does, and no pointer
// to it may be used afterwards.
void Mpx2Dev::destroy() { delete this; }

int Mpx2Dev::executeCE(uint16_t, void**, void*) { return 0; }
void* Mpx2Dev::statusCE() { return params; }
void* Mpx2Dev::lastDataCE() { return nullptr; }
void Mpx2Dev::destroyCE() {}

// Formats the text in two passes: vsnprintf with no buffer gives the length, then the text is
// written into a string of that size. The first pass uses up its va_list, hence the copy. The log
// function receives level 1 except for codes 2 and 3, which pass through as the level.
int Mpx2Dev::logError(int code, const char* format, ...)
{
    const cnum::Scope numbers;
    va_list args;
    va_start(args, format);
    va_list probe;
    va_copy(probe, args);
    int length = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    if (log)
        log->log(code, LL_ERR, "%s (%d)", text.c_str(), code);
    if (logFunc) {
        uint32_t level = 1;
        if (code == 2 || code == 3)
            level = static_cast<uint32_t>(code);
        logFunc(level, text.c_str(), logUser);
    }
    lastErrorText = text;
    return code;
}

// ---------------------------------------------------------------------------------------
// Replay list and position

int Mpx2Dev::setData(const char* path)
{
    // The position goes back first, so whatever the outcome, the next prepareNextData starts from
    // the top of the list.
    fileIndex = -1;
    frameIndex = -1;
    totalFrames = 0;
    if (!path)
        return logError(ZV_ERR_INVALID_ARG, "Invalid argument. Path cannot be NULL");
    std::string target(path);
    int result = isDirectory(target) ? loadDirectory(target) : loadSeries(target);
    // A failed directory listing also ends here with an empty list, so the caller gets
    // ZV_ERR_NO_DATA and the last error loses the text loadDirectory wrote.
    if (dataFiles.empty())
        return logError(ZV_ERR_NO_DATA, "No frames found.");
    return result;
}

int Mpx2Dev::loadDirectory(const std::string& dir)
{
    dataFiles.clear();
    std::vector<std::string> paths;
    if (listFilesInDir(dir.c_str(), "*.*", true, true, paths) != 0)
        return logError(ZV_ERR_INVALID_ARG, "Could not list files in directory %s", dir.c_str());
    if (paths.empty())
        return logError(ZV_ERR_INVALID_ARG, "No data files in directory %s", dir.c_str());
    addFrameFiles(std::move(paths));
    return 0;
}

int Mpx2Dev::loadSeries(const std::string& first)
{
    dataFiles.clear();
    std::string idx = getFileNameIdxStr(first.c_str());
    std::string base = getFileNameWithoutIdx(first.c_str());
    size_t extAt = extensionStart(base);
    std::string stem = base.substr(0, extAt);
    std::string ext = base.substr(extAt);

    // The next names keep the first name's width, so that a series written with leading
    // zeros ("run_00", "run_01") is found whole; a number too long to count on ends the
    // series at the first file.
    long long value = -1;
    bool countable = true;
    if (!idx.empty()) {
        errno = 0;
        // For "09" this is 9 and the width is 2, so the next name carries "10"; past 99 the number
        // simply grows to "100". A name without a number starts at -1, which makes 0 the first
        // number tried.
        value = std::strtoll(idx.c_str(), nullptr, 10);
        countable = errno == 0 && value < 999999999999999999LL;
    }
    int width = idx.empty() ? 1 : static_cast<int>(idx.size());

    std::vector<std::string> candidates;
    std::string current = first;
    // The first gap ends the series, so "run_3" is not found when "run_2" is missing.
    while (exists(current)) {
        candidates.push_back(current);
        if (!countable)
            break;
        ++value;
        current = stem + str::format("%0*lld", width, value) + ext;
    }
    addFrameFiles(std::move(candidates));
    return 0;
}

void Mpx2Dev::addFrameFiles(std::vector<std::string> paths)
{
    // Sorting puts a file before companions that add ".dsc" or ".idx" to its full name, which lets
    // the loop compare with the last kept path alone. The order is by text, so "f10" comes before
    // "f9" in a directory without leading zeros.
    std::sort(paths.begin(), paths.end());
    zv::IDataMgr* mgr = dataMgr();
    std::string lastKept;
    for (const std::string& path : paths) {
        if (path == lastKept + ".dsc" || path == lastKept + ".idx")
            continue;
        // Set before the frame check, so that the companions of a file that holds no frames are
        // dropped as well.
        lastKept = path;
        if (!mgr || !mgr->isFrameFile(path.c_str()))
            continue;
        uint32_t count = mgr->frameCountInFile(path.c_str());
        totalFrames += count;
        dataFiles.push_back(DataFileInfo{path, count});
    }
}

// Steps through the frames of a file and then on to the next file. With files of 2 and 1 frames
// the positions are 0/0, 0/1 and 1/0; the fourth call returns -1032 and puts the position back
// before the start, so a fifth call begins the replay again.
int Mpx2Dev::prepareNextData()
{
    if (fileIndex < 0) {
        if (dataFiles.empty())
            return logError(ZV_ERR_NO_DATA, "No frames set");
        fileIndex = 0;
        frameIndex = 0;
        return 0;
    }
    ++frameIndex;
    if (frameIndex < static_cast<int64_t>(dataFiles[static_cast<size_t>(fileIndex)].frameCount))
        return 0;
    frameIndex = 0;
    ++fileIndex;
    if (fileIndex < static_cast<int64_t>(dataFiles.size()))
        return 0;
    fileIndex = -1;
    frameIndex = -1;
    return ERR_NO_MORE_FRAMES;
}

// Looks ahead without moving. Before the first step, and again after the end was reached, the
// answer is true for a non-empty list because prepareNextData would start from the top. On the
// last frame of a file it depends on whether another file follows.
bool Mpx2Dev::isNextData()
{
    if (dataFiles.empty())
        return false;
    if (fileIndex < 0)
        return true;
    int64_t next = frameIndex + 1;
    int64_t count = dataFiles[static_cast<size_t>(fileIndex)].frameCount;
    return next < count || (next == count && fileIndex + 1 < static_cast<int64_t>(dataFiles.size()));
}

zv::IData* Mpx2Dev::lastData()
{
    // A null result without a logged error means that no step was taken yet or that there is no
    // data manager; a failed load logs its reason.
    if (fileIndex < 0)
        return nullptr;
    zv::IDataMgr* mgr = dataMgr();
    if (!mgr)
        return nullptr;
    const DataFileInfo& file = dataFiles[static_cast<size_t>(fileIndex)];
    // The loaders write their reasons only to the core log.
    zv::LogTextCapture capture;
    zv::IData* frame = mgr->loadFrame(file.path.c_str(), static_cast<uint32_t>(frameIndex));
    if (!frame) {
        const std::string& reason = capture.lastText();
        logError(ZV_ERR_READ_FILE, "Cannot load frame %lld of file %s (%s)", static_cast<long long>(frameIndex),
                 file.path.c_str(), reason.empty() ? "the file cannot be read as a frame file" : reason.c_str());
    }
    return frame;
}

int Mpx2Dev::currentFile(zv::IString* path)
{
    if (path)
        path->set(fileIndex < 0 ? "" : dataFiles[static_cast<size_t>(fileIndex)].path.c_str());
    return 0;
}

uint32_t Mpx2Dev::frameCount() { return totalFrames; }

// Counts within the current file, not over the whole list, and gives 0 both on the first frame and
// before the first step; currentFile tells the two apart by its empty path.
uint32_t Mpx2Dev::currentFrameIndex() { return frameIndex < 0 ? 0 : static_cast<uint32_t>(frameIndex); }

// ---------------------------------------------------------------------------------------
// Library

HwLib::~HwLib() = default;

int HwLib::open(zv::IZarvo* coreObject)
{
    core = coreObject;
    IniFile ini("./filedev.ini", "=");
    ini.load();
    // Each is a device of its own: a count an edit made huge would make them without end.
    constexpr long kMaxDevices = 64;
    const long wanted = ini.getInt("Settings", "Count", 1);
    deviceCount = wanted;
    if (wanted > kMaxDevices) {
        if (core)
            core->logMsg("filedev", 0, "./filedev.ini: Count %ld is out of range (at most %ld); one device is used",
                         wanted, kMaxDevices);
        deviceCount = 1;
    }
    // A count of zero or less gives no devices. A device that fails to start ends the loop, and
    // the ones made before it stay in use.
    for (long i = 0; i < deviceCount; ++i) {
        auto* device = new Mpx2Dev(core, "./logs", "./filedev.ini", static_cast<uint32_t>(i));
        if (device->initDevice() != 0) {
            device->destroy();
            break;
        }
        devices.push_back(device);
    }
    return 0;
}

// Pointers that deviceList gave out are dead after this call, since destroy deletes the devices.
int HwLib::close()
{
    for (Mpx2Dev* device : devices) {
        device->closeDevice();
        device->destroy();
    }
    devices.clear();
    return 0;
}

int HwLib::deviceList(zv::IPtrList<zv::IHwDev*>* list)
{
    if (list)
        for (Mpx2Dev* device : devices)
            list->add(device);
    return 0;
}

int HwLib::refreshDevices() { return 0; }

void HwLib::setLibEventFunc(zv::HwLibEventFunc func, void* user)
{
    libEventFunc = func;
    libEventUser = user;
}

zv::IParamMgr* HwLib::parameters() { return nullptr; }

zv::IHwLib* getFileDev()
{
    static HwLib library;
    return &library;
}

} // namespace HwFileDev
