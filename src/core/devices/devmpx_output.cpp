// Output files of the pixel device's acquisitions: the output type, the numbering of series
// and frames in the names (continuing a numbering found on disk), directories, the
// before-save callbacks and the choice of saver.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "datamgr.h"
#include "devices/devmpx.h"
#include "fileutils.h"
#include "data/mpxframefile.h"
#include "heldfolder.h"
#include "outputnames.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace zv {

namespace {

bool pathExists(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

// Frame digits of an output name: none when the frames share one file or are summed, none
// for a lone frame (unless series must be told apart), else enough for the count.
uint32_t frameDigitsFor(bool singleFile, uint32_t count, uint32_t repeatCount, bool integral)
{
    if (integral)
        return 0;
    if (count == 1)
        return (singleFile || repeatCount == 1) ? 0 : 1;
    return singleFile ? 0 : decimalDigits(count);
}

// What most likely kept a file from being written, as a tail for the failure's message: the
// folder it goes to is missing or is not a folder, or cannot be written to; "" when the folder
// looks fine.
std::string saveFailureReason(const std::string& name)
{
    const std::string dir = getFileDir(name);
    if (dir.empty())
        return std::string();
    struct stat info;
    if (stat(dir.c_str(), &info) != 0)
        return ": the folder " + dir + " does not exist and could not be made";
    if (!S_ISDIR(info.st_mode))
        return ": " + dir + " is not a folder";
    if (access(dir.c_str(), W_OK) != 0)
        return ": the folder " + dir + " cannot be written to";
    return std::string();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Before-save callbacks

int DevMpx::registerBeforeSaveDataEvent(BeforeSaveDataFunc func, long user)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (!func)
        return logError(ZV_ERR_INVALID_ARG, "Function pointer cannot be NULL");
    std::lock_guard<std::mutex> lock(callbackLock);
    beforeSaveCallbacks.emplace_back(func, user);
    return 0;
}

int DevMpx::unregisterBeforeSaveDataEvent(BeforeSaveDataFunc func, long user)
{
    // The device mutex alone, without the admission to the hardware: a callback must be
    // removable also from a device whose hardware was handed back.
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS))
        return logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_MUTEX_TEXT);
    struct Unlock {
        ThreadSyncObject& mutex;
        ~Unlock() { mutex.unlock(); }
    } unlock{devMutex};
    std::lock_guard<std::mutex> lock(callbackLock);
    for (auto it = beforeSaveCallbacks.begin(); it != beforeSaveCallbacks.end(); ++it) {
        if (it->first == func && it->second == user) {
            beforeSaveCallbacks.erase(it);
            return 0;
        }
    }
    return logError(ZV_ERR_NOT_FOUND, "Event not found.");
}

// ---------------------------------------------------------------------------------------
// Types and names

int DevMpx::checkAcqInfoFileType()
{
    AcqInfo& acq = acqRecord();
    if (acq.outputType != ZV_FTYPE_AUTODETECT || acq.fileName.empty())
        return 0;
    uint32_t type = dataMgr ? dataMgr->fileTypeIDFromFileName(acq.fileName.c_str()) : 0;
    acq.outputType = type;
    if (type == 0)
        return logError(ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file %s", acq.fileName.c_str());
    if (info.type == ZV_DEVINFO_TYPE_KAVLO && type == ZV_FTYPE_TPX3_RAW_DATA)
        return logError(ZV_ERR_FILE_TYPE_DETECT, "Raw data pixel format t3r can not be used for kavlo.");
    return 0;
}

bool DevMpx::isSingleFileType(uint32_t fileType, const char* fileName)
{
    if (!fileName || !*fileName || !dataMgr)
        return false;
    IFileType* type = acqRecord().outputType == ZV_FTYPE_AUTODETECT ? dataMgr->fileTypeFromFileName(fileName)
                                                                  : dataMgr->fileTypeFromID(fileType);
    return type && type->isMultiDataInSingleFileSupported();
}

void DevMpx::prepareRepeatIndex()
{
    AcqInfo& acq = acqRecord();
    bool single = isSingleFileType(acq.outputType, acq.fileName.c_str());
    if (acq.repeatCount == 0)
        acq.repeatDigits = 1;
    else if (acq.repeatDigits == 0 && acq.repeatCount != 1)
        acq.repeatDigits = decimalDigits(acq.repeatCount);
    acq.repeatIndex = 0;
    if (!(acq.repeatFlags & ZV_REPEAT_CONTINUE_SERIES) || acq.repeatCount < 2 || acq.fileName.empty())
        return;
    // The probe is the very name the first frame of the series would be written to, so a
    // series found on disk is never written over.
    uint32_t frameDigits = frameDigitsFor(single, acq.count, acq.repeatCount, acq.integral);
    bool inDirectory = (acq.repeatFlags & ZV_REPEAT_DIR) != 0;
    for (;;) {
        std::string probe = getRepeatAcqIndexFileName(acq.fileName, acq.repeatIndex, acq.repeatDigits, inDirectory,
                                                      0, frameDigits, acq.count);
        if (inDirectory)
            probe = getFileDir(probe);
        if (!pathExists(probe))
            break;
        acq.repeatIndex += 1;
        // Series until stopped stay so: the largest count would wrap to 0, which names files
        // without a series index.
        if (acq.repeatCount != 0xFFFFFFFFu)
            acq.repeatCount += 1;
    }
}

std::string DevMpx::getOutputFileName()
{
    AcqInfo& acq = acqRecord();
    bool single = isSingleFileType(acq.outputType, acq.fileName.c_str());
    uint32_t frameDigits = frameDigitsFor(single, acq.count, acq.repeatCount, acq.integral);
    uint32_t seriesDigits = (acq.repeatCount == 0 || (acq.repeatFlags & ZV_REPEAT_SAMEFILE)) ? 0 : acq.repeatDigits;
    return getRepeatAcqIndexFileName(acq.fileName, acq.repeatIndex, seriesDigits,
                                     (acq.repeatFlags & ZV_REPEAT_DIR) != 0, acq.frameIndex, frameDigits, acq.count);
}

// ---------------------------------------------------------------------------------------
// Saving

namespace {

// Whether a save of type and flags to name writes its files anew (single-frame files and
// pictures), so that nothing of the files already there is continued; multi-frame files, logs
// and the types of plug-ins may append.
bool writesAnew(const DataMgr* dataMgr, uint32_t type, uint32_t flags, const std::string& name)
{
    if (flags & MpxFrameFile::kSaveAppend)
        return false;
    if (type == ZV_FTYPE_ASCII_FRAME || type == ZV_FTYPE_BINARY_FRAME || type == ZV_FTYPE_PNG)
        return true;
    if (type != ZV_FTYPE_AUTODETECT || (dataMgr && dataMgr->fileTypeIDFromFileName(name.c_str()) > ZV_FTYPE_EXTERNAL))
        return false;
    const size_t dot = extensionDot(name);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return ext == ZV_EXT_ASCII_FRAME || ext == ZV_EXT_BINARY_FRAME || ext == ZV_EXT_PNG;
}

} // namespace

int DevMpx::saveData()
{
    AcqInfo& acq = acqRecord();
    if (acq.fileName.empty())
        return 0;
    std::string name = getOutputFileName();
    if (name.empty())
        return logError(ZV_ERR_INVALID_ARG, "Output file name is too long (%s)", acq.fileName.c_str());
    IData* data = lastAcqDataRefInc();
    if (!data)
        return logError(ZV_ERR_NOT_FOUND, "Device last acquisition frame does not exist.");

    std::vector<std::pair<BeforeSaveDataFunc, long>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbackLock);
        callbacks = beforeSaveCallbacks;
    }
    for (const auto& [func, user] : callbacks)
        func(data, user);

    // A name in a held folder is made relative to that folder's descriptor, through a
    // private folder, never through a link; any other name is written as it is.
    int heldFolder = -1;
    std::string relative;
    const bool held = splitHeldFolderPath(name, heldFolder, relative);
    if (!held && !pathExists(getFileDir(name))) {
        std::string target = getFileNameWithoutSubPath(name.c_str());
        for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
            if (slash > 0)
                mkdir(target.substr(0, slash + 1).c_str(), 0700);
        }
    }

    auto saveTo = [&](const std::string& path) -> int {
        MpxFrameFile::takeLastFailure();
        int result = 0;
        const char* failure = nullptr;
        if (acq.outputType > ZV_FTYPE_EXTERNAL) {
            IFileType* type = dataMgr ? dataMgr->fileTypeFromID(acq.outputType) : nullptr;
            if (!type)
                return logError(ZV_ERR_NOT_FOUND, "File type (%u) not supported.", acq.outputType);
            if (!type->isDataFormatSupported(data->dataFormat()))
                return logError(ZV_ERR_NOT_FOUND, "Data format (%u) not supported by file type (%u).",
                                data->dataFormat(), acq.outputType);
            result = type->saveData(data, path.c_str(), acq.outputFlags);
            failure = "Cannot save data to file %s (rc=%d)%s";
        } else if (data->dataFormat() == ZV_DATAFORMAT_FRAME || acq.outputType == ZV_FTYPE_CLUSTER_LOG) {
            IMpxFrame* frame = lastAcqFrameRefInc();
            if (!frame)
                return logError(ZV_ERR_NOT_FOUND, "Device last acquisition frame does not exist.");
            result = frame->save(path.c_str(), acq.outputType, acq.outputFlags);
            frame->decRefCount();
            failure = acq.outputType == ZV_FTYPE_NONE ? "Saving failed - ZV_FTYPE_NONE used %s (rc=%d)%s"
                                                      : "Cannot save data to file %s (rc=%d)%s";
        } else if (acq.outputType != ZV_FTYPE_ASCII_FRAME && acq.outputType != ZV_FTYPE_BINARY_FRAME &&
                   acq.outputType != ZV_FTYPE_MULTI_FRAME) {
            result = data->save(path.c_str(), acq.outputType, 0);
            failure = "Cannot save data to file %s (rc=%d)%s";
        } else {
            IMpxFrame* frame = acqFrameRefInc(acq.frameIndex);
            if (!frame)
                return logError(ZV_ERR_NOT_FOUND, "Device last acquisition frame does not exist.");
            result = frame->save(path.c_str(), acq.outputType, acq.outputFlags);
            frame->decRefCount();
            failure = "Cannot save data to file %s (rc=%d)%s";
        }
        if (result != 0) {
            // A folder that is missing or closed says it plainly; otherwise the writer's own
            // report names the system's reason (a full disk, say). Either goes into the
            // device's last error, where a script reads why its save failed.
            const std::string written = MpxFrameFile::takeLastFailure();
            std::string reason = saveFailureReason(path);
            if (reason.empty() && !written.empty())
                reason = ": " + written;
            logError(ZV_ERR_ACQ_FAILED, failure, path.c_str(), result, reason.c_str());
        }
        return result;
    };

    int result = 0;
    if (held) {
        std::string error;
        result = saveInHeldFolder(heldFolder, relative, saveTo, error,
                                  !writesAnew(dataMgr, acq.outputType, acq.outputFlags, relative));
        // The file as the held folder's user named it, where it was named.
        std::string folderName;
        const std::string shown = heldFolderName(heldFolder, folderName) && !folderName.empty()
                                      ? folderName + "/" + relative
                                      : relative;
        if (!error.empty())
            logError(result != 0 ? result : ZV_ERR_ACQ_FAILED, "Cannot save data to file %s in its folder: %s",
                     shown.c_str(), error.c_str());
    } else {
        result = saveTo(name);
    }
    data->decRefCount();
    return result;
}

} // namespace zv
